#include "system/outbound/transport.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>

#include "base/httpstatus/status_text.h"
#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "system/outbound/errors.h"
#include "system/outbound/network_condition.h"
#include "system/outbound/url.h"

namespace zolvex::outbound {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr size_t kMaxIdleHandles = 100;
constexpr size_t kMaxIdlePerOrigin = 20;
constexpr auto kIdleTimeout = std::chrono::seconds(90);
// libcurl's connect time-out covers the TCP connect and the TLS handshake
// (15 s each).
constexpr long kConnectTimeoutMs = 30000;
constexpr long kHappyEyeballsMs = 250;
constexpr long kReceiveBuffer = 128 * 1024;
constexpr long kUploadBuffer = 1024 * 1024;
// Headers libcurl writes unless told not to; Accept first, as every request
// switches it off.
constexpr const char* kManagedHeaders[] = {"Accept", "Expect", "Content-Type"};

struct FreshConnectionMarker {};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next) {
    list.release();
    list.reset(next);
  }
}

bool SameAddress(const IpAddress& a, const IpAddress& b) { return a.Unmap() == b.Unmap(); }

// A view, so a header line is copied once, into the header it becomes.
std::string_view StripSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The announced length as strtoll reads the whole text (a sign, leading
// white space, a value beyond its range), or `none` when the text is not one
// number or is negative. Plain digits that cannot overflow, what servers
// send, are read without the copy strtoll needs for its terminator.
int64_t ContentLength(std::string_view text, int64_t none) {
  if (text.size() <= 18 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t v = 0;
    for (char c : text) v = v * 10 + (c - '0');
    return v;
  }
  const std::string copy(text);
  char* end = nullptr;
  long long v = std::strtoll(copy.c_str(), &end, 10);
  return end && *end == '\0' && v >= 0 ? v : none;
}

// Everything the callbacks of one transfer need.
struct Transfer {
  const Context* ctx = nullptr;
  const HttpRequest* request = nullptr;
  ResponseSink* sink = nullptr;
  const TargetPolicy* policy = nullptr;
  TargetKind kind = TargetKind::kOutbound;
  OwnPorts* own_ports = nullptr;
  TransportTrace* trace = nullptr;
  CURL* easy = nullptr;
  bool https = false;
  bool proxied = false;
  std::string host;  // the URL's host
  std::vector<IpAddress> allowed;
  std::optional<Error> error;  // set by a callback that stopped the transfer
  // The longest TLS handshake (zero: only the connect limit), the sockets
  // this transfer opened, when one was first seen connected, and whether
  // the connection is ready (the handshake is over).
  std::chrono::steady_clock::duration handshake_limit{};
  std::vector<int> sockets;
  std::optional<SteadyTime> connected_at;
  bool handshake_done = false;

  int64_t body_sent = 0;  // bytes handed out of a streamed body

  HttpResponse head;
  std::vector<Headers::Entry> raw;
  bool in_head = false;
  bool head_done = false;

  void Phase(TransportTrace::Phase p) const {
    if (trace) trace->SetPhase(p);
  }
};

// One easy handle in its own multi handle. The multi handle owns the
// connection cache, so a handle that goes back to the pool keeps its
// connection for the next request to the same origin.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  SteadyTime idle_since;
  // The handle holds the transport's fixed options and nothing of its last
  // call that the next one does not set again (it was a plain GET). Any
  // other call leaves method and body options behind, so the next call
  // resets the handle first.
  bool settled = false;
  // The state of the handle's current call, where the callbacks' data
  // options point from the moment the handle is configured: a pooled call
  // hands its state over instead of pointing libcurl at it again.
  Transfer transfer;
  char errbuf[CURL_ERROR_SIZE] = {};
  // The request header list of the handle's last call and the lines it was
  // built from: a poll sends the same lines call after call, so the list
  // (two allocations per line in libcurl) is built again only when they or
  // the flags that shape it change.
  Slist headers;
  std::vector<Headers::Entry> header_lines;
  // The request URL's text that libcurl's URL option was last set from.
  std::string url_text;
  bool headers_built = false;
  bool headers_bodiless = false;
  bool headers_close = false;

  Handle() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2L);
  }
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

Status CheckOwnPort(const Transfer& t, const IpAddress& ip, uint16_t port) {
  if (t.own_ports && ip.IsLoopback() && t.own_ports->Contains(port)) {
    return Fail(BadAuthRequest("不允许访问本程序自身的服务端口"));
  }
  return Ok();
}

curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto ip = IpAddress::FromSockaddr(&address->addr);
  if (!ip) {
    t->error = Error::New("outbound connection to an unknown address family refused");
    return CURL_SOCKET_BAD;
  }
  uint16_t port = 0;
  if (address->family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_port);
  } else if (address->family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_port);
  }
  bool allowed = std::any_of(t->allowed.begin(), t->allowed.end(),
                             [&](const IpAddress& a) { return SameAddress(a, *ip); });
  if (!allowed) {
    t->error = Error::New("outbound host has no validated addresses");
    return CURL_SOCKET_BAD;
  }
  if (Status own = CheckOwnPort(*t, *ip, port); !own) {
    t->error = own.error();
    return CURL_SOCKET_BAD;
  }
  t->Phase(TransportTrace::Phase::kConnect);
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) {
    t->error = Error::Errno("socket");
    return CURL_SOCKET_BAD;
  }
  t->sockets.push_back(fd);
  return fd;
}

// Runs once a connection (new or pooled) is ready, before the request is
// written: a pooled connection is held to the policy as it stands now.
int Prereq(void* clientp, char* primary_ip, char*, int primary_port, int) {
  auto* t = static_cast<Transfer*>(clientp);
  t->handshake_done = true;
  auto ip = IpAddress::Parse(primary_ip ? primary_ip : "");
  if (!ip) {
    t->error = Error::New("outbound connection without a known address refused");
    return CURL_PREREQFUNC_ABORT;
  }
  if (Status own = CheckOwnPort(*t, *ip, static_cast<uint16_t>(primary_port)); !own) {
    t->error = own.error();
    return CURL_PREREQFUNC_ABORT;
  }
  if (!t->proxied) {
    if (Status s = t->policy->CheckAddresses(t->kind, t->host, std::span(&*ip, 1)); !s) {
      t->error = s.error();
      return CURL_PREREQFUNC_ABORT;
    }
  }
  // Nothing of the request has been written until this returns, so a
  // refusal above or a failed hook leaves the trace unconnected.
  if (t->request->before_write) {
    if (Status s = t->request->before_write(); !s) {
      t->error = s.error();
      return CURL_PREREQFUNC_ABORT;
    }
  }
  if (t->trace) {
    t->trace->MarkConnected();
    t->Phase(TransportTrace::Phase::kRequest);
  }
  return CURL_PREREQFUNC_OK;
}

// The codes of a failed handshake. A refused certificate can end the
// transfer before the progress callback ever saw the connected socket, so
// the phase is settled from the code as well.
bool HandshakeFailure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

int Progress(void* clientp, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(clientp);
  if (t->ctx->Done()) return 1;
  if (t->trace) {
    auto phase = t->trace->phase();
    if (phase == TransportTrace::Phase::kConnect && t->https) {
      curl_off_t connected = 0;
      curl_easy_getinfo(t->easy, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected > 0) t->Phase(TransportTrace::Phase::kTls);
    } else if (phase == TransportTrace::Phase::kRequest && ulnow >= ultotal) {
      t->Phase(TransportTrace::Phase::kResponseWait);
    }
  }
  return 0;
}

int SockOpt(void* clientp, curl_socket_t, curlsocktype) {
  static_cast<Transfer*>(clientp)->Phase(TransportTrace::Phase::kConnect);
  return CURL_SOCKOPT_OK;
}

size_t OnHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * n;
  std::string_view line(data, len);
  t->Phase(TransportTrace::Phase::kResponse);
  if (line.starts_with("HTTP/")) {
    t->head = HttpResponse{};
    t->raw.clear();
    // Most answers carry a handful of headers: one allocation for them.
    if (t->raw.capacity() == 0) t->raw.reserve(8);
    t->in_head = true;
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : StripSpace(line.substr(sp + 1));
    size_t sp2 = rest.find(' ');
    // The leading digits are the code (libcurl has checked the line).
    std::string_view code = rest.substr(0, sp2);
    int status = 0;
    std::from_chars(code.data(), code.data() + code.size(), status);
    t->head.status = status;
    t->head.reason = sp2 == std::string_view::npos ? "" : StripSpace(rest.substr(sp2 + 1));
    if (t->head.reason.empty())
      t->head.reason = std::string(httpstatus::HttpStatusText(t->head.status));
    return len;
  }
  if (!t->in_head) return len;
  std::string_view trimmed = line;
  while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == '\n')) {
    trimmed.remove_suffix(1);
  }
  if (trimmed.empty()) {
    t->in_head = false;
    // Interim answers (100 Continue, 103 Early Hints) are not the response.
    if (t->head.status >= 100 && t->head.status < 200) return len;
    // The lines become the headers as they are, without a copy per entry.
    t->head.headers = Headers(std::move(t->raw));
    t->raw = {};
    if (std::string_view found = t->head.headers.Find("Content-Length"); !found.empty()) {
      t->head.content_length = ContentLength(found, t->head.content_length);
    }
    t->head.url = t->request->url;
    t->head_done = true;
    if (Status s = t->sink->OnResponse(t->head); !s) {
      t->error = s.error();
      return 0;
    }
    return len;
  }
  if (trimmed.front() == ' ' || trimmed.front() == '\t') {
    // An obsolete folded line continues the previous header.
    if (!t->raw.empty()) t->raw.back().second.append(" ").append(StripSpace(trimmed));
    return len;
  }
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return len;
  t->raw.emplace_back(trimmed.substr(0, colon), StripSpace(trimmed.substr(colon + 1)));
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * n;
  if (!t->head_done) return len;
  if (Status s = t->sink->OnBody(std::string_view(data, len)); !s) {
    t->error = s.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// Feeds a streamed body to libcurl, never past its announced length.
size_t ReadBody(char* buffer, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  if (t->ctx->Done()) return CURL_READFUNC_ABORT;
  const int64_t left = t->request->body_length - t->body_sent;
  if (left <= 0) return 0;
  size_t want = std::min<size_t>(size * n, static_cast<size_t>(left));
  Result<size_t> got = t->request->body_reader->Read(std::span<char>(buffer, want));
  if (!got) {
    t->error = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0 || *got > want) {
    t->error = *got == 0 ? kErrShortRequestBody
                         : Error::New("request body reader returned more than it was asked");
    return CURL_READFUNC_ABORT;
  }
  t->body_sent += static_cast<int64_t>(*got);
  return *got;
}

Error TransferErrorText(CURLcode code, long os_errno, const char* errbuf) {
  std::string detail = errbuf && errbuf[0] ? errbuf : curl_easy_strerror(code);
  switch (code) {
    case CURLE_PARTIAL_FILE:
      return Error::Wrap(detail, kErrUnexpectedEOF);
    case CURLE_GOT_NOTHING:
      return Error::Wrap(detail, kErrEOF);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_COULDNT_CONNECT:
      if (os_errno != 0) return Error::FromErrno(static_cast<int>(os_errno), detail);
      break;
    default:
      break;
  }
  return Error::New(detail);
}

Error TransferError(CURLcode code, CURL* easy, const char* errbuf, bool proxied) {
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  long connect_status = 0;
  if (proxied) curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_status);
  Error e = WithDialFailure(WithNetworkCondition(TransferErrorText(code, os_errno, errbuf), code,
                                                 static_cast<int>(os_errno)),
                            code);
  return WithTransferFailure(std::move(e), TransferFailureKindFor(code, static_cast<int>(os_errno),
                                                                  proxied, connect_status));
}

// Built in one buffer, the host lower-cased in place: the key is made on
// every call. The buffer is the calling thread's own and is reused: most
// calls only look the key up, and only a new handle keeps a copy of it. The
// key is read before anything else on the thread can make another.
const std::string& OriginKey(const ParsedURL& u, const std::optional<std::string>& proxy) {
  thread_local std::string key;
  char port[8];
  const auto port_end = std::to_chars(port, port + sizeof port, u.port_number).ptr;
  key.clear();
  key.reserve(u.scheme.size() + 3 + u.host.size() + 2 + 1 + (port_end - port) + 1 +
              (proxy ? proxy->size() : 0));
  key.append(u.scheme).append("://");
  const size_t host_at = key.size();
  u.AppendHostForAuthority(key);
  ToLowerAsciiInPlace(key, host_at);
  key.append(":").append(port, port_end).append("|");
  if (proxy) key.append(*proxy);
  return key;
}

// libcurl resolves the target itself through a socks5:// proxy; socks5h://
// hands the name to the proxy, which is what a proxy is for here.
std::string CurlProxy(const std::string& proxy) {
  if (ToLowerAscii(proxy).starts_with("socks5://")) return "socks5h://" + proxy.substr(9);
  return proxy;
}

}  // namespace

struct Transport::Pool {
  std::mutex mu;
  std::deque<std::unique_ptr<Handle>> idle;

  std::unique_ptr<Handle> Take(const std::string& key) {
    std::lock_guard lock(mu);
    auto now = std::chrono::steady_clock::now();
    std::erase_if(
        idle, [&](const std::unique_ptr<Handle>& h) { return now - h->idle_since > kIdleTimeout; });
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->key == key) {
        std::unique_ptr<Handle> h = std::move(*it);
        idle.erase(std::next(it).base());
        return h;
      }
    }
    return nullptr;
  }

  void Put(std::unique_ptr<Handle> h) {
    h->idle_since = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    size_t same = std::count_if(idle.begin(), idle.end(),
                                [&](const std::unique_ptr<Handle>& o) { return o->key == h->key; });
    if (same >= kMaxIdlePerOrigin) {
      auto oldest = std::find_if(idle.begin(), idle.end(), [&](const std::unique_ptr<Handle>& o) {
        return o->key == h->key;
      });
      idle.erase(oldest);
    }
    idle.push_back(std::move(h));
    while (idle.size() > kMaxIdleHandles) idle.pop_front();
  }
};

void OwnPorts::Add(uint16_t port) {
  std::lock_guard lock(mu_);
  ports_.insert(port);
}

void OwnPorts::Remove(uint16_t port) {
  std::lock_guard lock(mu_);
  auto it = ports_.find(port);
  if (it != ports_.end()) ports_.erase(it);
}

bool OwnPorts::Contains(uint16_t port) const {
  std::lock_guard lock(mu_);
  return ports_.contains(port);
}

OwnPorts& OwnListenPorts() {
  static OwnPorts* ports = new OwnPorts();
  return *ports;
}

Context WithFreshConnection(const Context& ctx) { return ctx.WithValue(FreshConnectionMarker{}); }

bool RequiresFreshConnection(const Context& ctx) {
  return ctx.Value<FreshConnectionMarker>() != nullptr;
}

HttpRequest TransportTrace::Attach(HttpRequest request) {
  SetPhase(Phase::kNone);
  request.trace = this;
  return request;
}

TransportTrace::Outcome TransportTrace::Result(const Error* error) const {
  static constexpr const char* kNames[] = {"",        "dns",           "connect", "tls",
                                           "request", "response_wait", "response"};
  Outcome out;
  out.connected = connected_.load(std::memory_order_relaxed);
  out.phase = kNames[static_cast<int>(phase())];
  if (error && error->As<DNSResolutionError>()) out.phase = "dns";
  return out;
}

bool IsConnectionInterrupted(const Error& error) {
  if (error.HasErrno(ECONNRESET) || error.HasErrno(ECONNABORTED) || error.HasErrno(EPIPE)) {
    return true;
  }
  // Errors relayed from Windows peers keep their socket error codes.
  return error.Walk([](const Error& link) {
    const auto* win = link.OwnDetail<WindowsErrorCode>();
    return win != nullptr && (win->code == 10054 || win->code == 10053);
  });
}

std::vector<IpAddress> OrderDialAddresses(const std::vector<IpAddress>& addresses) {
  if (addresses.empty()) return {};
  std::vector<IpAddress> out = {addresses.front()};
  bool first_v4 = addresses.front().Is4();
  for (size_t i = 1; i < addresses.size(); ++i) {
    if (addresses[i].Is4() != first_v4) out.push_back(addresses[i]);
  }
  for (size_t i = 1; i < addresses.size(); ++i) {
    if (addresses[i].Is4() == first_v4) out.push_back(addresses[i]);
  }
  return out;
}

Transport::Transport(TransportOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()), proxy_(options_.proxy) {
  GlobalInit();
  if (!options_.policy) options_.policy = std::make_shared<TargetPolicy>();
}

Transport::~Transport() = default;

std::string Transport::NetworkRoute(const HttpRequest& request) const {
  auto proxy = proxy_.Proxy(request.url);
  return proxy && proxy->has_value() ? "proxy" : "direct";
}

namespace {

// Writes the lookup results into libcurl's resolve list, so the connection
// goes only to addresses the policy has seen (a literal address needs none).
void PinAddresses(Slist& resolve, const std::string& host, const std::string& port,
                  const std::vector<IpAddress>& addresses) {
  if (IpAddress::Parse(host)) return;
  std::string line = host + ":" + port + ":";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) line += ",";
    line += addresses[i].ToHostString();
  }
  Append(resolve, "-" + host + ":" + port);
  Append(resolve, line);
}

// Step 1: the addresses the transfer may dial. Without a proxy they are the
// target's, checked by the policy; through a proxy they are the proxy's, and
// the proxy resolves the target's name.
Status ResolveDialTargets(const Context& ctx, const TargetPolicy& policy, TargetKind kind,
                          const ParsedURL& target, const std::optional<std::string>& proxy,
                          Transfer& t, Slist& resolve) {
  if (!proxy) {
    t.Phase(TransportTrace::Phase::kDns);
    ZX_ASSIGN_OR_RETURN(std::vector<IpAddress> addresses, policy.Resolve(ctx, kind, target.host));
    t.Phase(TransportTrace::Phase::kConnect);
    // One address (a literal, a local name) is its own order: the lookup's
    // vector is kept instead of copied.
    t.allowed = addresses.size() <= 1 ? std::move(addresses) : OrderDialAddresses(addresses);
    PinAddresses(resolve, target.host, std::to_string(target.port_number), t.allowed);
    return Ok();
  }
  // The proxy resolves names; an address written into the URL, in any
  // spelling a resolver reads as one ("127.1" too), is still held to the
  // policy, since no lookup is needed to know it.
  if (auto literal = NumericHostAddress(ResolverHostName(target.host))) {
    ZX_RETURN_IF_ERROR(policy.CheckAddresses(kind, target.host, std::span(&*literal, 1)));
  }
  auto proxy_url = ParseURL(*proxy);
  if (!proxy_url || proxy_url->host.empty()) return Fail(Error::New("invalid proxy address"));
  uint16_t proxy_port = proxy_url->port_number;
  if (proxy_url->port.empty()) {
    proxy_port = proxy_url->scheme.starts_with("socks") ? 1080
                 : proxy_url->scheme == "https"         ? 443
                                                        : 80;
  }
  t.Phase(TransportTrace::Phase::kDns);
  std::vector<IpAddress> proxy_addresses;
  if (auto literal = IpAddress::Parse(proxy_url->host)) {
    proxy_addresses = {*literal};
  } else {
    auto found = policy.lookup()(ctx, proxy_url->host);
    if (!found) {
      if (ctx.Done()) return Fail(ctx.Err().error());
      return Fail(NewDNSResolutionError(found.error()));
    }
    proxy_addresses = std::move(*found);
  }
  t.Phase(TransportTrace::Phase::kConnect);
  t.allowed = OrderDialAddresses(proxy_addresses);
  PinAddresses(resolve, proxy_url->host, std::to_string(proxy_port), t.allowed);
  return Ok();
}

// Step 2a: the options that stay the same for every call of a transport's
// handle. They are set once, when the handle is new or has been reset, so
// a pooled call is spared libcurl's reset and some thirty setopt calls. The
// proxy is one of them: a handle is kept per origin and proxy.
void ConfigureHandle(Handle& handle, const TransportOptions& options, bool fresh,
                     const std::string& curl_proxy) {
  CURL* easy = handle.easy;
  Transfer* t = &handle.transfer;
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, kHappyEyeballsMs);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!options.test_ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options.test_ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   fresh ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  if (fresh) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, SockOpt);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, Prereq);
  curl_easy_setopt(easy, CURLOPT_PROXY, curl_proxy.c_str());
  if (curl_proxy.empty()) {
    // Without a proxy every name a transfer dials is pinned by the call
    // itself (pinned entries never expire) and an address needs no lookup,
    // so the cache's time-out has nothing to drop; left on, libcurl walks
    // every slot of the multi handle's name cache at each transfer to prune
    // it. Through a proxy libcurl may look a name up on its own (socks4),
    // and that answer keeps its time-out.
    curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, -1L);
  }
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle.errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, t);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, t);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, t);
}

// Step 2b: what each call sets anew, on a kept handle too: the pinned
// addresses and reuse. Every pointer handed over here lives until the
// transfer ends.
void ConfigureCall(CURL* easy, bool close, const Slist& resolve) {
  curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, close ? 1L : 0L);
}

// A streamed body is read once: libcurl may not rewind it to send it again
// (after an authentication round or a dropped connection, say).
int RefuseBodySeek(void*, curl_off_t, int) { return CURL_SEEKFUNC_CANTSEEK; }

// Step 3: the method and the body.
void ConfigureMethod(CURL* easy, const HttpRequest& request, std::string_view method, Transfer& t) {
  if (request.body_reader) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    // libcurl copies the text it is given.
    if (method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, RefuseBodySeek);
    // Large bodies (storage parts of tens of MiB) go out in fewer, larger
    // reads and sends.
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::max<int64_t>(request.body_length, 0)));
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (method != "POST" || request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    }
    if (method == "POST" || !request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }
}

// Step 4: the request headers. Headers libcurl would add on its own are
// switched off unless the caller set them; framing headers are libcurl's to
// write. libcurl adds Expect and Content-Type only to a request with a body
// (or a POST), so a bodiless GET or HEAD needs only Accept switched off:
// every entry is one more allocation here and one more line libcurl scans
// for each header it considers.
Slist RequestHeaders(const HttpRequest& request, bool bodiless, bool close) {
  Slist headers;
  for (const auto& [name, value] : request.headers.entries()) {
    std::string lower = ToLowerAscii(name);
    if (lower == "host" || lower == "content-length" || lower == "transfer-encoding" ||
        lower == "connection") {
      continue;
    }
    Append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  const std::span<const char* const> managed =
      bodiless ? std::span<const char* const>(kManagedHeaders).first(1)
               : std::span<const char* const>(kManagedHeaders);
  for (const char* name : managed) {
    if (!request.headers.Has(name)) Append(headers, std::string(name) + ":");
  }
  if (close) Append(headers, "Connection: close");
  return headers;
}

// A peer that accepts the connection but never finishes the handshake is
// given up once the handshake has run longer than its limit, counted from
// the first look that finds one of the transfer's sockets connected
// (libcurl reports its connect time only once the handshake is over too). A
// connection taken from the pool opens no socket and is secured already.
bool HandshakeOverdue(Transfer& t) {
  if (t.handshake_limit <= std::chrono::steady_clock::duration::zero() || !t.https ||
      t.handshake_done) {
    return false;
  }
  curl_off_t secured = 0;
  curl_easy_getinfo(t.easy, CURLINFO_APPCONNECT_TIME_T, &secured);
  if (secured > 0) {
    t.handshake_done = true;
    return false;
  }
  SteadyTime now = std::chrono::steady_clock::now();
  if (!t.connected_at) {
    for (int fd : t.sockets) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        t.connected_at = now;
        break;
      }
    }
    return false;
  }
  return now - *t.connected_at > t.handshake_limit;
}

// Step 5: runs the transfer until it ends, fails or the context ends; a
// cancelled context wakes the poll at once. Nullopt when it did not end.
std::optional<CURLcode> Perform(const Context& ctx, CURLM* multi, CURL* easy, Transfer& t) {
  curl_multi_add_handle(multi, easy);
  std::optional<CURLcode> done;
  {
    std::stop_callback wake(ctx.StopToken(), [multi] { curl_multi_wakeup(multi); });
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) done = msg->data.result;
      }
      if (done || mc != CURLM_OK) break;
      if (ctx.Done()) break;
      if (HandshakeOverdue(t)) {
        t.error = WithTransferFailure(WithNetworkCondition(Error::New("TLS handshake timed out"),
                                                           CURLE_OPERATION_TIMEDOUT, 0),
                                      TransferFailureKind::kTimeout);
        break;
      }
      int64_t max_wait = 1000;
      if (!t.handshake_done && t.handshake_limit > std::chrono::steady_clock::duration::zero()) {
        // Look often enough to end an overdue handshake near its limit.
        max_wait = std::clamp<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(t.handshake_limit).count() / 4,
            10, 1000);
      }
      int wait_ms = static_cast<int>(max_wait);
      if (auto left = ctx.Remaining()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1;
        wait_ms = static_cast<int>(std::clamp<int64_t>(ms, 1, max_wait));
      }
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }
  curl_multi_remove_handle(multi, easy);
  // Options that point at this call's data must not outlive it (the error
  // buffer, the transfer state and the header list live with the handle).
  curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
  return done;
}

// Step 6: the outcome. A callback's own error wins, then the context's end,
// then libcurl's code.
Status TransferOutcome(const Context& ctx, const Transfer& t, std::optional<CURLcode> done,
                       CURL* easy, const char* errbuf) {
  if (t.error) return Fail(*t.error);
  if (done && HandshakeFailure(*done) && t.trace &&
      t.trace->phase() == TransportTrace::Phase::kConnect) {
    t.Phase(TransportTrace::Phase::kTls);
  }
  if (!done) {
    return ctx.Done() ? Fail(ctx.Err().error()) : Fail(Error::New("outbound transfer failed"));
  }
  if (*done != CURLE_OK) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    return Fail(TransferError(*done, easy, errbuf, t.proxied));
  }
  return Ok();
}

}  // namespace

Status Transport::RoundTrip(const Context& ctx, const HttpRequest& request,
                            ResponseSink& sink) const {
  ZX_RETURN_IF_ERROR(ctx.Err());
  auto parsed = ParseURL(request.url);
  if (!parsed || parsed->host.empty()) return Fail(Error::New("invalid request URL"));
  // Views, so each test against a literal is a length and a memcmp.
  const std::string_view scheme = parsed->scheme;
  if (scheme != "http" && scheme != "https") {
    return Fail(Error::New("unsupported protocol scheme \"" + parsed->scheme + "\""));
  }
  ZX_ASSIGN_OR_RETURN(std::optional<std::string> proxy, proxy_.Proxy(request.url));

  Transfer t;
  t.ctx = &ctx;
  t.request = &request;
  t.sink = &sink;
  t.policy = options_.policy.get();
  t.kind = options_.kind;
  t.own_ports = options_.own_ports;
  t.trace = request.trace;
  t.https = scheme == "https";
  t.proxied = proxy.has_value();
  t.host = parsed->host;
  t.handshake_limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      options_.tls_handshake_timeout);

  Slist resolve;
  ZX_RETURN_IF_ERROR(
      ResolveDialTargets(ctx, *options_.policy, options_.kind, *parsed, proxy, t, resolve));

  const bool fresh = options_.fresh;
  const bool close = fresh || request.close;
  const std::string& key = OriginKey(*parsed, proxy);
  std::unique_ptr<Handle> handle = fresh ? nullptr : pool_->Take(key);
  // A pooled handle was found by this very key.
  if (!handle) {
    handle = std::make_unique<Handle>();
    handle->key = key;
  }
  CURL* easy = handle->easy;
  t.easy = easy;
  handle->transfer = std::move(t);
  Transfer& call = handle->transfer;
  handle->errbuf[0] = '\0';
  const bool kept = handle->settled;
  if (!kept) {
    curl_easy_reset(easy);
    ConfigureHandle(*handle, options_, fresh, proxy ? CurlProxy(*proxy) : std::string());
  }

  // libcurl keeps its own copy of the URL until the handle is reset, and the
  // address sent follows from the request's text alone, so a kept handle
  // called with the same text again (a poll) sets nothing.
  if (!kept || handle->url_text != request.url) {
    curl_easy_setopt(easy, CURLOPT_URL, parsed->RequestURL().c_str());
    handle->url_text = request.url;
  }
  ConfigureCall(easy, close, resolve);
  const std::string_view method =
      request.method.empty() ? std::string_view("GET") : std::string_view(request.method);
  ConfigureMethod(easy, request, method, call);
  handle->settled = !request.body_reader && method == "GET" && request.body.empty();
  const bool bodiless =
      !request.body_reader && request.body.empty() && (method == "GET" || method == "HEAD");
  if (!handle->headers_built || handle->headers_bodiless != bodiless ||
      handle->headers_close != close || handle->header_lines != request.headers.entries()) {
    handle->headers = RequestHeaders(request, bodiless, close);
    handle->header_lines = request.headers.entries();
    handle->headers_built = true;
    handle->headers_bodiless = bodiless;
    handle->headers_close = close;
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle->headers.get());

  std::optional<CURLcode> done = Perform(ctx, handle->multi, easy, call);
  Status result = TransferOutcome(ctx, call, done, easy, handle->errbuf);
  if (!fresh && done && *done == CURLE_OK) pool_->Put(std::move(handle));
  return result;
}

}  // namespace zolvex::outbound
