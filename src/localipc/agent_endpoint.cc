/*
 * Picks and guards the agent host's socket path and carries one HTTP exchange over a Unix socket
 * or loopback TCP. AgentHostEndpoint names a path, and TightenEndpointSecurity checks what was
 * bound there, with IsTransientPlatformSecurityError telling which failures merit another try.
 * EndpointRoundTrip first settles on one connected descriptor, through DialContext or
 * ConnectLoopback, then writes the request and reads the answer on it. The functions share no
 * mutable state.
 */
#include "localipc/agent_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <filesystem>

#include "kernel/random.h"
#include "kernel/text.h"
#include "localipc/deadline_stream.h"

namespace zolvex::localipc {
namespace {

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;

struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

bool IsLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

Status ConnectLoopback(const Context& ctx, std::string_view host, int port, OwnedFd& out) {
  const bool v6 = host == "[::1]" || host == "::1";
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
    Context bounded = ctx.Remaining() ? ctx : ctx.WithTimeout(kDialTimeout);
    for (;;) {
      if (bounded.Done()) return Fail(Error::FromErrno(ETIMEDOUT, "connect"));
      pollfd p{fd, POLLOUT, 0};
      // Waits in slices of 20 ms, so the loop looks at the context again even while the socket
      // stays silent.
      int r = ::poll(&p, 1, 20);
      if (r < 0 && errno != EINTR) return Fail(Error::Errno("connect"));
      if (r > 0) break;
    }
    // Readiness means the attempt has ended, not that it succeeded; SO_ERROR holds the outcome,
    // such as ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(Error::FromErrno(err, "connect"));
  }
  return Ok();
}

}  // namespace

std::string AgentHostEndpoint(const EnvLookup& env) {
  auto id = RandomHex(12);
  if (!id) return "";
  const std::string dir = Trim(env(kAgentIPCDirVariable));
  if (!dir.empty()) {
    // The named folder gets the short form, 16 characters of the id and no pid. A path that
    // ValidateEndpoint refuses falls through to the run folder.
    std::string path = (fs::path(dir) / ("zolvex-agent-" + id->substr(0, 16) + ".sock")).string();
    if (ValidateEndpoint(path)) return path;
  }
  auto folder = RunFolder(env);
  if (!folder) return "";
  std::string path = (fs::path(*folder) / ("zolvex-agent-" + *id + "-" +
                                           std::to_string(::getpid()) + ".sock"))
                         .string();
  return ValidateEndpoint(path) ? path : "";
}

Status TightenEndpointSecurity(std::string_view raw) {
  const std::string path = Trim(raw);
  if (!ValidateEndpoint(path)) return Fail("无效的本地命名管道地址: " + path);
  struct stat st {};
  // lstat keeps a link from passing as the socket it points to. The errno stays in the error, so a
  // missing path reads as transient to the caller.
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::Errno("lstat " + path));
  if (!S_ISSOCK(st.st_mode)) return Fail("local IPC endpoint is not a socket: " + path);
  if (st.st_uid != ::geteuid()) {
    return Fail("local IPC endpoint is not owned by the current user (owner=" +
                std::to_string(st.st_uid) + " want=" + std::to_string(::geteuid()) + ")");
  }
  if (::chmod(path.c_str(), 0600) != 0) return Fail(Error::Errno("chmod " + path));
  return Ok();
}

bool IsTransientPlatformSecurityError(const Error& error) {
  return error.HasErrno(ENOENT) || error.HasErrno(ECONNREFUSED);
}

Status VerifyPeerProcess(const Connection& connection, pid_t pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // On the client's side of a Unix stream socket, SO_PEERCRED gives the pid recorded when the
  // server called listen.
  if (::getsockopt(connection.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(Error::Errno("unable to verify the socket owner"));
  }
  if (cred.pid != pid) {
    return Fail("local IPC endpoint is served by another process (pid=" +
                std::to_string(cred.pid) + " want=" + std::to_string(pid) + ")");
  }
  return Ok();
}

Result<EndpointResponse> EndpointRoundTrip(const Context& ctx, const EndpointTarget& target,
                                           const EndpointRequest& request) {
  auto url = boost::urls::parse_uri(request.url);
  if (!url || url->scheme() != "http") return Fail("invalid local IPC endpoint");
  std::string target_path = std::string(url->encoded_path());
  if (target_path.empty()) target_path = "/";
  if (url->has_query()) target_path += "?" + std::string(url->encoded_query());

  OwnedFd conn;
  const std::string pipe = Trim(target.pipe_path);
  if (!pipe.empty()) {
    if (!ValidateEndpoint(pipe)) return Fail("invalid local IPC endpoint");
    // DialContext checks the peer's uid before anything is written.
    ZX_ASSIGN_OR_RETURN(Connection dialled, DialContext(ctx, pipe));
    if (target.peer_pid > 0) ZX_RETURN_IF_ERROR(VerifyPeerProcess(dialled, target.peer_pid));
    // The duplicate belongs to conn and stays open past the end of this block, where dialled goes
    // out of scope.
    conn.fd = ::dup(dialled.fd());
    if (conn.fd < 0) return Fail(Error::Errno("dup"));
  } else {
    // Reached only when no socket path was given; a socket that fails to dial does not fall back
    // to TCP.
    if (!target.allow_fallback) return Fail(kErrEndpointUnavailable);
    const std::string host = std::string(url->encoded_host());
    if (!IsLoopbackHost(host) || !url->has_port()) return Fail("invalid local IPC endpoint");
    ZX_RETURN_IF_ERROR(ConnectLoopback(ctx, host, url->port_number(), conn));
  }

  bhttp::request<bhttp::string_body> req;
  auto verb = bhttp::string_to_verb(request.method);
  if (verb == bhttp::verb::unknown) return Fail("invalid request method: " + request.method);
  req.method(verb);
  req.target(target_path);
  req.version(11);
  req.set(bhttp::field::host, std::string(url->encoded_host_and_port()));
  req.set(bhttp::field::connection, "close");
  // Set last, so a caller's Host or Connection header replaces the one above. A name given twice
  // keeps its last value.
  for (const auto& [name, value] : request.headers) req.set(name, value);
  req.body() = request.body;
  req.prepare_payload();

  Context header_ctx =
      request.header_timeout.count() > 0 ? ctx.WithTimeout(request.header_timeout) : ctx;
  boost::system::error_code ec;
  {
    DeadlineStream stream(conn.fd, header_ctx);
    bhttp::write(stream, req, ec);
    if (ec) return Fail("write request: " + ec.message());
  }
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // The parser's own limit would turn a long body into an error; the loop below stops at
  // body_limit instead.
  parser.body_limit(boost::none);
  {
    DeadlineStream stream(conn.fd, header_ctx);
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec) return Fail("read response: " + ec.message());
  }
  EndpointResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  DeadlineStream stream(conn.fd, ctx);
  // A read may overshoot: with a limit of 10 and a 100-byte body, more than 10 bytes can be there
  // when the loop stops, and the resize cuts them to 10. A limit of 0 reads no body.
  while (!parser.is_done() && parser.get().body().size() < request.body_limit) {
    bhttp::read_some(stream, buffer, parser, ec);
    if (ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof) break;
    if (ec) return Fail("read response: " + ec.message());
  }
  out.body = std::move(parser.get().body());
  if (out.body.size() > request.body_limit) out.body.resize(request.body_limit);
  return out;
}

}  // namespace zolvex::localipc
