/*
 * Sends HTTP/1.1 requests to a peer on this machine over a Unix socket or loopback TCP, and names
 * and locks down the socket path. A request enters at Open, which parses the URL, has Dial choose
 * and check the peer, writes the request and reads the answer's head. The descriptor then belongs
 * to an EndpointStream, whose Next pulls the body from the same parser and buffer. Destroying the
 * stream ends the exchange: after a whole answer the descriptor goes to the shared KeptConnections
 * under the name Dial gave the peer, otherwise it is closed. RoundTrip is Open followed by
 * ReadAll.
 */
#include "system/localipc/agent_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <filesystem>

#include "base/kernel/environment_names.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "system/localipc/deadline_stream.h"

namespace zolvex::localipc {
namespace {

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;

// Closes its descriptor on every return path. To hand the descriptor on, copy the number and set
// `fd` to -1; the struct itself must not be copied, or both copies would close the same number.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Compares the text exactly and looks up no name, so other spellings and other loopback addresses
// are refused.
bool IsLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// `host` only chooses between IPv4 and IPv6; the address dialled is a constant, so "localhost"
// needs no resolver. The descriptor goes into `out` before connecting, so the caller's OwnedFd
// closes it on failure.
Status ConnectLoopback(const Context& ctx, std::string_view host, int port, OwnedFd& out) {
  const bool v6 = host == "[::1]" || host == "::1";
  // Non-blocking, so that connect returns at once and the wait below can follow the context.
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::Errno("socket"));
  out.fd = fd;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 && errno != EINPROGRESS) return Fail(Error::Errno("connect"));
  if (rc != 0) {
    // A context without a time limit would let the wait run on, so kDialTimeout bounds it then.
    Context bounded = ctx.Remaining() ? ctx : ctx.WithTimeout(kDialTimeout);
    for (;;) {
      if (bounded.Done()) return Fail(Error::FromErrno(ETIMEDOUT, "connect"));
      pollfd p{fd, POLLOUT, 0};
      // Short waits of 20 ms let the loop notice soon that the context is done. A timeout or EINTR
      // just goes round again.
      int r = ::poll(&p, 1, 20);
      if (r < 0 && errno != EINTR) return Fail(Error::Errno("connect"));
      if (r > 0) break;
    }
    // Writable means the attempt is over, not that it succeeded; SO_ERROR holds its result.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(Error::FromErrno(err, "connect"));
  }
  return Ok();
}

}  // namespace

// The two folders give different names: the named one takes 16 characters of the random id, the
// run folder the whole id and this process's pid. A named folder that yields no valid address is
// passed over without an error.
std::string AgentHostEndpoint(const EnvLookup& env) {
  auto id = RandomHex(12);
  if (!id) return "";
  const std::string dir = Trim(env(kEnvZolvexAgentIPCDir));
  if (!dir.empty()) {
    std::string path = (fs::path(dir) / ("zolvex-agent-" + id->substr(0, 16) + ".sock")).string();
    if (ValidateEndpoint(path)) return path;
  }
  auto folder = RunFolder(env);
  if (!folder) return "";
  std::string path =
      (fs::path(*folder) / ("zolvex-agent-" + *id + "-" + std::to_string(::getpid()) + ".sock"))
          .string();
  return ValidateEndpoint(path) ? path : "";
}

Status TightenEndpointSecurity(std::string_view raw) {
  const std::string path = Trim(raw);
  if (!ValidateEndpoint(path)) return Fail("无效的本地命名管道地址: " + path);
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link fails the socket test below even if it
  // points to a socket. The errno stays in the error, which lets IsTransientPlatformSecurityError
  // recognise a missing file.
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::Errno("lstat " + path));
  if (!S_ISSOCK(st.st_mode)) return Fail("local IPC endpoint is not a socket: " + path);
  if (st.st_uid != ::geteuid()) {
    return Fail("local IPC endpoint is not owned by the current user (owner=" +
                std::to_string(st.st_uid) + " want=" + std::to_string(::geteuid()) + ")");
  }
  // On Linux, connecting to a socket file needs write permission on it, so 0600 shuts out other
  // ordinary users.
  if (::chmod(path.c_str(), 0600) != 0) return Fail(Error::Errno("chmod " + path));
  return Ok();
}

// ENOENT means no socket file yet, ECONNREFUSED a file nobody listens on. Failures made from text
// alone, such as a wrong owner, carry no errno and count as final.
bool IsTransientPlatformSecurityError(const Error& error) {
  return error.HasErrno(ENOENT) || error.HasErrno(ECONNREFUSED);
}

// For a connected client, SO_PEERCRED reports the process that called listen on the socket, as
// recorded at that moment.
Status VerifyPeerProcess(const Connection& connection, pid_t pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(connection.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(Error::Errno("unable to verify the socket owner"));
  }
  if (cred.pid != pid) {
    return Fail("local IPC endpoint is served by another process (pid=" + std::to_string(cred.pid) +
                " want=" + std::to_string(pid) + ")");
  }
  return Ok();
}

namespace {

// The context finds its value by type. This type is local to this file, so the value is set and
// read only through the two functions below.
struct RequiredEndpoint {
  std::string endpoint;
};

struct Target {
  std::string path;  // the URL's path and query
  std::string host;  // the URL's host
  std::string authority;
  // Stays 0 when the URL names no port. No default is filled in, and Dial refuses 0 for TCP, so
  // such a URL works only over a socket.
  int port = 0;
};

Result<Target> ParseTarget(const std::string& raw) {
  auto url = boost::urls::parse_uri(raw);
  if (!url || url->scheme() != "http") return Fail(kErrInvalidEndpoint);
  Target t;
  t.path = std::string(url->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (url->has_query()) t.path += "?" + std::string(url->encoded_query());
  t.host = std::string(url->encoded_host());
  t.authority = std::string(url->encoded_host_and_port());
  t.port = url->has_port() ? url->port_number() : 0;
  return t;
}

}  // namespace

Context WithRequiredEndpoint(const Context& ctx, std::string_view endpoint) {
  std::string trimmed = Trim(endpoint);
  if (trimmed.empty()) return ctx;
  // Only blankness is checked here. An invalid address is stored as well, and Dial refuses it
  // instead of taking another route.
  return ctx.WithValue(RequiredEndpoint{std::move(trimmed)});
}

std::optional<std::string> RequiredEndpointFromContext(const Context& ctx) {
  const auto* v = ctx.Value<RequiredEndpoint>();
  if (v == nullptr || Trim(v->endpoint).empty()) return std::nullopt;
  return Trim(v->endpoint);
}

KeptConnections::~KeptConnections() {
  for (const Entry& e : idle_) ::close(e.fd);
}

// The caller holds mu_. No timer runs: an expired connection stays open until the next Take or
// Give comes through here.
void KeptConnections::DropExpiredLocked(std::chrono::steady_clock::time_point now) {
  std::erase_if(idle_, [now](const Entry& e) {
    if (e.until > now) return false;
    ::close(e.fd);
    return true;
  });
}

int KeptConnections::Take(const std::string& peer) {
  std::unique_lock lock(mu_);
  DropExpiredLocked(std::chrono::steady_clock::now());
  // The newest first: it has lain idle the shortest time.
  for (auto it = idle_.rbegin(); it != idle_.rend();) {
    if (it->peer != peer) {
      ++it;
      continue;
    }
    const int fd = it->fd;
    // `std::next(it).base()` is the forward iterator to the element `it` names. The erase
    // invalidates `it`, so after a dead connection the search starts again from the newest.
    idle_.erase(std::next(it).base());
    // An idle connection has nothing to read: anything there (its end, a
    // reset, stray bytes) means the server is done with it.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 0) return fd;
    ::close(fd);
    it = idle_.rbegin();
  }
  return -1;
}

// Takes ownership of `fd` in every case, so the caller must not use or close it afterwards. When
// the pool is full, the newcomer is closed and the older ones stay.
void KeptConnections::Give(const std::string& peer, int fd,
                           std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  DropExpiredLocked(now);
  if (until <= now || idle_.size() >= max_idle_) {
    ::close(fd);
    return;
  }
  idle_.push_back({peer, fd, until});
}

size_t KeptConnections::Idle() const {
  std::unique_lock lock(mu_);
  return idle_.size();
}

// "max=100, Timeout=10" is lowered, "timeout=" is found at offset 9, the digits from 17 give 10,
// and the result is 9 seconds. Whatever the server says, the result is at most one minute.
std::chrono::milliseconds KeptIdleFor(std::string_view connection, std::string_view keep_alive) {
  using std::chrono::milliseconds;
  if (ToLowerAscii(connection).find("close") != std::string::npos) return milliseconds(0);
  const std::string lower = ToLowerAscii(keep_alive);
  const size_t at = lower.find("timeout=");
  if (at == std::string::npos) return KeptConnections::kIdleWithoutWord;
  long seconds = 0;
  size_t i = at + 8;
  // The bound on `seconds` stops the loop after at most six significant digits, so a long number
  // cannot overflow.
  for (; i < lower.size() && lower[i] >= '0' && lower[i] <= '9' && seconds < 100000; ++i) {
    seconds = seconds * 10 + (lower[i] - '0');
  }
  if (i == at + 8 || seconds <= 1) return milliseconds(0);
  // A second short of the server's word: its timer and ours start a
  // little apart, and a request must never meet the server's close.
  return std::min<milliseconds>(std::chrono::seconds(seconds - 1), std::chrono::minutes(1));
}

struct EndpointStream::Impl {
  OwnedFd conn;
  Context ctx = Context::Background();
  // Holds bytes read beyond what the parser has used. The head and body reads must share it, or
  // body bytes that came with the head would be lost.
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Set at the end and on failure alike. A failure is reported once and later calls to Next give
  // "", so callers must stop at the first error.
  bool ended = false;
  bool broken = false;  // a read failed or the connection ended
  // Where the connection goes once the answer is whole, and for how long.
  std::shared_ptr<KeptConnections> kept;
  std::string peer;
  std::chrono::milliseconds idle{0};
};

EndpointStream::EndpointStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EndpointStream::~EndpointStream() {
  if (!impl_) return;
  Impl& s = *impl_;
  // Only a connection whose answer was read to its last byte, with nothing
  // after it, is fit for the next request.
  if (s.kept && s.conn.fd >= 0 && !s.broken && s.idle.count() > 0 && s.parser.is_done() &&
      s.parser.keep_alive() && s.buffer.size() == 0) {
    s.kept->Give(s.peer, s.conn.fd, std::chrono::steady_clock::now() + s.idle);
    // The pool owns the number now and may already have closed it, so OwnedFd must not close it
    // again.
    s.conn.fd = -1;
  }
}

std::string EndpointStream::Header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (ToLowerAscii(key) == ToLowerAscii(name)) return value;
  }
  return "";
}

// Reads until there is something to return, because "" is reserved for the end and a read may
// bring only chunk framing. Swapping the body out keeps the parser from gathering the whole answer
// in memory.
Result<std::string> EndpointStream::Next() {
  Impl& s = *impl_;
  for (;;) {
    // Checked before the end, so that bytes which came with the last read are still delivered.
    if (!s.parser.get().body().empty()) {
      std::string piece;
      piece.swap(s.parser.get().body());
      return piece;
    }
    if (s.ended || s.parser.is_done()) {
      s.ended = true;
      return std::string();
    }
    boost::system::error_code ec;
    DeadlineStream stream(s.conn.fd, s.ctx);
    bhttp::read_some(stream, s.buffer, s.parser, ec);
    if (ec) s.broken = true;
    if (ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof ||
        ec == bhttp::error::partial_message) {
      // A body that ends with the connection is whole; one cut short of
      // its declared length is not.
      if (ec == bhttp::error::partial_message ||
          (s.parser.content_length() && !s.parser.is_done())) {
        s.ended = true;
        return Fail("read response: the answer ended early");
      }
      s.ended = true;
      continue;
    }
    if (ec) {
      s.ended = true;
      return Fail("read response: " + ec.message());
    }
  }
}

Result<std::string> EndpointStream::ReadAll(size_t limit) {
  std::string out;
  // Stops as soon as the limit is reached, even if the end of the body has not been parsed; the
  // connection is then closed, not kept. The last piece may overshoot: a first piece of 100 bytes
  // with a limit of 10 is cut below.
  while (out.size() < limit) {
    ZX_ASSIGN_OR_RETURN(std::string piece, Next());
    if (piece.empty()) break;
    out += piece;
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Tries the context's required endpoint, then the resolver's choice, then loopback. The caller
// owns the descriptor returned. `*peer` is set even for a new connection, because the stream later
// files it under that name.
Result<int> EndpointHTTPTransport::Dial(const Context& ctx, std::string_view host, int port,
                                        bool reuse, std::string* peer, bool* reused) const {
  const uid_t uid = options_.expected_uid.value_or(::geteuid());
  *reused = false;
  // A kept connection passed the same peer's checks when it was dialled.
  auto kept = [&](std::string name) -> int {
    *peer = std::move(name);
    if (!reuse || !options_.kept) return -1;
    const int fd = options_.kept->Take(*peer);
    *reused = fd >= 0;
    return fd;
  };
  // The name holds the uid, pid and path, so a connection checked for one process is not given to
  // a request that requires another.
  auto dial_socket = [&](const std::string& path, pid_t pid) -> Result<int> {
    if (int fd = kept("unix " + std::to_string(uid) + " " + std::to_string(pid) + " " + path);
        fd >= 0)
      return fd;
    // The peer's uid is checked on connect, before anything is written.
    ZX_ASSIGN_OR_RETURN(Connection dialled, DialContextAs(ctx, path, uid));
    if (pid > 0) ZX_RETURN_IF_ERROR(VerifyPeerProcess(dialled, pid));
    // The duplicate refers to the same connection and belongs to the caller, independent of
    // `dialled`, which ends with this scope.
    int fd = ::dup(dialled.fd());
    if (fd < 0) return Fail(Error::Errno("dup"));
    return fd;
  };
  auto dial_loopback = [&]() -> Result<int> {
    if (!IsLoopbackHost(host) || port <= 0) return Fail(kErrInvalidEndpoint);
    if (int fd = kept("tcp " + std::string(host) + ":" + std::to_string(port)); fd >= 0) return fd;
    OwnedFd conn;
    ZX_RETURN_IF_ERROR(ConnectLoopback(ctx, host, port, conn));
    int fd = conn.fd;
    conn.fd = -1;
    return fd;
  };

  if (auto required = RequiredEndpointFromContext(ctx)) {
    if (!ValidateEndpoint(*required)) return Fail(kErrInvalidEndpoint);
    // Returns whether or not the dial worked, so no fallback follows. With pid 0 the peer's user
    // is checked but not its process.
    return dial_socket(*required, 0);
  }
  EndpointChoice choice = options_.resolve ? options_.resolve() : EndpointChoice{};
  choice.endpoint = Trim(choice.endpoint);
  // An invalid address is treated like a blank one: fallback if allowed, otherwise the endpoint is
  // unavailable.
  if (!choice.endpoint.empty() && ValidateEndpoint(choice.endpoint)) {
    auto fd = dial_socket(choice.endpoint, choice.peer_pid);
    if (fd || !choice.allow_fallback) return fd;
  } else if (!choice.allow_fallback) {
    return Fail(kErrEndpointUnavailable);
  }
  return dial_loopback();
}

Result<std::unique_ptr<EndpointStream>> EndpointHTTPTransport::Open(
    const Context& ctx, const EndpointRequest& request) const {
  ZX_ASSIGN_OR_RETURN(Target target, ParseTarget(request.url));
  auto verb = bhttp::string_to_verb(request.method);
  if (verb == bhttp::verb::unknown) return Fail("invalid request method: " + request.method);

  auto impl = std::make_unique<EndpointStream::Impl>();

  bhttp::request<bhttp::string_body> req;
  req.method(verb);
  req.target(target.path);
  req.version(11);
  req.set(bhttp::field::host, target.authority);
  if (!options_.kept) req.set(bhttp::field::connection, "close");
  // Set after Host and Connection, so the caller's values replace them; a name given twice keeps
  // its last value. prepare_payload comes last because it derives the length header from the
  // finished body.
  for (const auto& [name, value] : request.headers) req.set(name, value);
  req.body() = request.body;
  req.prepare_payload();

  const auto header_timeout =
      request.header_timeout.count() > 0 ? request.header_timeout : options_.header_timeout;
  // The limit is set before the dial, so time spent dialling counts against it, though Dial itself
  // gets the plain `ctx`.
  Context header_ctx = header_timeout.count() > 0 ? ctx.WithTimeout(header_timeout) : ctx;
  boost::system::error_code ec;
  // Runs at most twice: the second pass asks for a new connection, and a write failure there is
  // returned.
  for (bool reuse = true;;) {
    bool reused = false;
    ZX_ASSIGN_OR_RETURN(impl->conn.fd,
                        Dial(ctx, target.host, target.port, reuse, &impl->peer, &reused));
    DeadlineStream stream(impl->conn.fd, header_ctx);
    bhttp::write(stream, req, ec);
    if (!ec) break;
    // Not one byte reached a kept connection: its server had closed it
    // after the check, and never saw this request. Anything more and the
    // server may have read it, so it is not sent again.
    if (!reused || stream.written() > 0) return Fail("write request: " + ec.message());
    ::close(impl->conn.fd);
    // Cleared because the next Dial may fail, and the destructor would then close the old number a
    // second time.
    impl->conn.fd = -1;
    reuse = false;
  }
  impl->parser.body_limit(boost::none);
  {
    DeadlineStream stream(impl->conn.fd, header_ctx);
    bhttp::read_header(stream, impl->buffer, impl->parser, ec);
    if (ec) return Fail("read response: " + ec.message());
  }
  // From here the body's reads follow the caller's context alone; the header limit no longer
  // applies.
  impl->ctx = ctx;
  if (options_.kept) {
    const auto& head = impl->parser.get();
    impl->kept = options_.kept;
    const auto connection = head[bhttp::field::connection];
    const auto keep_alive = head[bhttp::field::keep_alive];
    impl->idle = KeptIdleFor(std::string_view(connection.data(), connection.size()),
                             std::string_view(keep_alive.data(), keep_alive.size()));
  }
  std::unique_ptr<EndpointStream> out(new EndpointStream(std::move(impl)));
  auto& parsed = out->impl_->parser.get();
  out->status_ = static_cast<int>(parsed.result_int());
  for (const auto& field : parsed) {
    out->headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return out;
}

Result<EndpointResponse> EndpointHTTPTransport::RoundTrip(const Context& ctx,
                                                          const EndpointRequest& request) const {
  // The stream lives until this function returns, and its destructor is what gives the connection
  // back to the pool.
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<EndpointStream> stream, Open(ctx, request));
  EndpointResponse out;
  out.status = stream->status();
  out.headers = stream->headers();
  ZX_ASSIGN_OR_RETURN(out.body, stream->ReadAll(request.body_limit));
  return out;
}

EndpointHTTPTransport NewEndpointHTTPTransport(EndpointResolver resolve,
                                               std::chrono::milliseconds header_timeout) {
  TransportOptions options;
  options.resolve = std::move(resolve);
  options.header_timeout = header_timeout;
  return EndpointHTTPTransport(std::move(options));
}

EndpointHTTPTransport NewDynamicHTTPTransport(std::function<std::string()> endpoint,
                                              bool allow_fallback,
                                              std::chrono::milliseconds header_timeout) {
  return NewEndpointHTTPTransport(
      [endpoint = std::move(endpoint), allow_fallback] {
        // Called for each request, so the endpoint may change between requests.
        return EndpointChoice{endpoint ? endpoint() : std::string(), allow_fallback, 0};
      },
      header_timeout);
}

Result<EndpointResponse> EndpointRoundTrip(const Context& ctx, const EndpointTarget& target,
                                           const EndpointRequest& request) {
  // Checked here because Dial would report an invalid address as unavailable, not as invalid.
  if (!Trim(target.pipe_path).empty() && !ValidateEndpoint(Trim(target.pipe_path))) {
    return Fail(kErrInvalidEndpoint);
  }
  const std::string pipe = Trim(target.pipe_path);
  // A named socket never falls back: the peer checks are the point of it.
  EndpointChoice choice{pipe, pipe.empty() && target.allow_fallback, target.peer_pid};
  return NewEndpointHTTPTransport([choice] { return choice; }, {}).RoundTrip(ctx, request);
}

}  // namespace zolvex::localipc
