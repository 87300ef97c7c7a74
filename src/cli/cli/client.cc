// The workspace client: finds the running desktop for every request, sends
// the caller's credentials and reads the reply envelope.
//
// The workspace is local IPC, so requests do not go through the outbound
// layer: a descriptor that names a socket is dialled there only (with the
// peer-owner check), anything else over loopback TCP. One connection per
// request, HTTP/1.1 with Boost.Beast, no proxy, no redirect following and
// one 60 s bound for the whole exchange.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <chrono>

#include "base/httpstatus/status_text.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"
#include "base/kernel/owner_only.h"
#include "base/kernel/text.h"
#include "cli/cli/internal.h"
#include "system/localipc/agent_endpoint.h"
#include "system/localipc/deadline_stream.h"
#include "system/localipc/localipc.h"
#include "system/runtimeinfo/runtimeinfo.h"

namespace zolvex::cli {
namespace {

namespace http = boost::beast::http;
namespace asio = boost::asio;

constexpr auto kRequestTimeout = std::chrono::seconds(60);
// Caps the wait for one address; ConnectTcp shortens it further when less of the request's time is
// left.
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr char kNotFoundMessage[] =
    "未发现运行中的 Zolvex 工作区。请先打开 Zolvex；若使用自定义目录，请检查 "
    "ZOLVEX_DATA_DIR；独立服务请显式设置 ZOLVEX_BASE_URL";

std::string Env(const EnvLookup& env, std::string_view name) { return Trim(env(name)); }

// Reads a credential file only when this user alone owns it; anything else
// reads as empty.
std::string ReadOwnerOnlyFile(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link at the end of the path fail to open. The ownership check then
  // runs on the open descriptor, so the file that was checked is the file that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  if (CheckOwnerOnly(fd)) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A read error drops what was read so far, so half a token is never returned. The loop also
      // stops once the text passes 65536 bytes: a file of exactly that size is accepted, one byte
      // more makes the result empty.
      if (n < 0) text.clear();
      if (n <= 0 || text.size() > 65536) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (text.size() > 65536) return {};
  return Trim(text);
}

// Closes its descriptor at the end of the scope; -1 means it holds none. Pass it by reference,
// since a copy would close the same descriptor a second time.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Tries the resolved addresses in order and hands the first connected socket to out, which then
// owns it and closes it. The socket stays non-blocking. If none connects, the error of the last
// attempt is returned.
Status ConnectTcp(const Context& ctx, const std::string& host, uint16_t port, Fd& out) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Fail(std::string("解析地址失败: ") + ::gai_strerror(rc));
  }
  Error last = Error::New("没有可用的地址");
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = Error::Errno("socket");
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      auto left = ctx.Remaining();
      // With 45 s of the request left the wait is 30 s; with 12 s left it is 12 s. A spent
      // deadline is clamped to 0 because poll takes a negative timeout as no limit.
      auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
          left ? std::min<std::chrono::nanoseconds>(*left, kConnectTimeout) : kConnectTimeout);
      pollfd p{fd, POLLOUT, 0};
      int r;
      do r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(bound.count(), 0)));
      while (r < 0 && errno == EINTR);
      // A writable socket only shows that the attempt has ended; SO_ERROR tells whether it
      // succeeded. The outcome is put back into errno so that Error::Errno below reports this
      // attempt's cause, a timeout included.
      int err = 0;
      socklen_t len = sizeof err;
      if (r == 0) {
        err = ETIMEDOUT;
      } else if (r < 0) {
        err = errno;
      } else {
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc == 0) {
      // The request goes out in two writes (head, body): without this the
      // body waits for the acknowledgement of the head.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::freeaddrinfo(found);
      out.fd = fd;
      return Ok();
    }
    last = Error::Errno("connect");
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return Fail(last);
}

struct BaseParts {
  std::string scheme;
  std::string host;  // without brackets
  std::string authority;
  uint16_t port = 0;
  std::string path;
};

Result<BaseParts> SplitBase(std::string_view address) {
  auto u = boost::urls::parse_uri(address);
  if (!u) return Fail(Refuse(2, "invalid_base_url", "工作区地址不是合法 URL"));
  BaseParts p;
  p.scheme = ToLowerAscii(u->scheme());
  if (p.scheme != "http" && p.scheme != "https") {
    return Fail(Refuse(2, "invalid_base_url", "工作区地址不是合法 URL"));
  }
  if (u->has_userinfo()) {
    return Fail(Refuse(2, "credentials_in_url", "拒绝对带凭据的 URL 发请求"));
  }
  if (u->host_type() == boost::urls::host_type::ipv6) {
    p.host = u->host_ipv6_address().to_string();
  } else {
    p.host = std::string(u->encoded_host());
  }
  p.authority = std::string(u->encoded_host_and_port());
  p.port = u->has_port() ? u->port_number() : (p.scheme == "https" ? 443 : 80);
  p.path = std::string(u->encoded_path());
  return p;
}

}  // namespace

std::string PathSegment(std::string_view s) { return Escape(s, false); }
std::string QueryValue(std::string_view s) { return Escape(s, true); }

// Encodes one byte at a time, so non-ASCII text comes out as the escapes of its UTF-8 bytes. The
// value "a b/c" becomes a+b%2Fc in a query and a%20b%2Fc in a path. A literal plus is kept in a
// path but becomes %2B in a query, where a bare plus stands for a space.
std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (!query && !keep)
      keep = std::string_view("$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Status ValidateBaseUrl(std::string_view address) {
  if (address.empty()) return Ok();
  ZX_ASSIGN_OR_RETURN(BaseParts p, SplitBase(address));
  if (p.host == "127.0.0.1" || p.host == "localhost" || p.host == "::1") return Ok();
  return Fail(Refuse(2, "base_url_not_local", "首版仅支持连接本机工作区，拒绝 " + p.host));
}

namespace {

// Where the user gets a credential: the outside-agents page of the
// desktop program.
constexpr char kClientTokenRefused[] =
    "客户端令牌无效：工作区不认识 ZOLVEX_CLIENT_ID 与 ZOLVEX_CLIENT_TOKEN（或 "
    "ZOLVEX_CLIENT_TOKEN_FILE）给出的凭据，可能已被撤销。请在 Zolvex 的「外部 Agent」页重新登记"
    "这个客户端或重新一键接入";
constexpr char kClientTokenMissing[] =
    "客户端令牌为空：设置了 ZOLVEX_CLIENT_ID，但 ZOLVEX_CLIENT_TOKEN 为空或 "
    "ZOLVEX_CLIENT_TOKEN_FILE 读不到。令牌在 Zolvex 的「外部 Agent」页登记客户端时给出";
constexpr char kCredentialsMissing[] =
    "没有提供凭据：请在 Zolvex 的「外部 Agent」页登记一个客户端，把 ZOLVEX_CLIENT_ID 与 "
    "ZOLVEX_CLIENT_TOKEN（或 ZOLVEX_CLIENT_TOKEN_FILE）设进环境；本机的所有者也可以设置 "
    "ZOLVEX_OWNER_TOKEN（工作区数据目录中 agent_owner_token 文件的内容）";
constexpr char kOwnerTokenWrong[] =
    "所有者令牌无效：ZOLVEX_OWNER_TOKEN 与本工作区数据目录中的 agent_owner_token 不一致。请改用"
    "该文件的内容，或在 Zolvex 的「外部 Agent」页登记客户端，改用 ZOLVEX_CLIENT_ID 与 "
    "ZOLVEX_CLIENT_TOKEN。";
constexpr char kOwnerTokenNotAccepted[] =
    "这个接口不接受所有者令牌：ZOLVEX_OWNER_TOKEN 只能调用操作（ops）、生成单与外部写入；"
    "业务接口请在 Zolvex 的「外部 Agent」页登记客户端，用 ZOLVEX_CLIENT_ID 与 "
    "ZOLVEX_CLIENT_TOKEN 调用";
// Used when the owner's file cannot be read here, so the two causes cannot be told apart.
constexpr char kOwnerTokenRefused[] =
    "工作区没有接受 ZOLVEX_OWNER_TOKEN：所有者令牌不对（应是工作区数据目录中 agent_owner_token "
    "文件的内容），或这个接口只接受登记的客户端（在 Zolvex 的「外部 Agent」页登记）";

}  // namespace

// Turns an HTTP status, or the code of an envelope, into the program's own error code: 409 gives
// 4, and a status without a case, such as 500, gives 1. An empty message falls back to the status
// text, and details are both appended to the message and kept on their own.
Error MapEnvelopeError(int status, std::string reason, std::string msg, std::string details) {
  int code = 1;
  switch (status) {
    case 400:
      code = 8;
      break;
    case 401:
    case 403:
    case 429:
      code = 6;
      break;
    case 404:
      code = 3;
      break;
    case 409:
      code = 4;
      break;
    case 412:
      code = 5;
      break;
    case 415:
      code = 7;
      break;
    default:
      break;
  }
  if (msg.empty()) msg = std::string(httpstatus::HttpStatusText(status));
  if (!details.empty()) msg += " " + details;
  return Refuse(code, std::move(reason), std::move(msg), std::move(details));
}

// A failed discovery is no error here, so a client can be made before the desktop runs. An address
// from the environment fixes the endpoint for the client's life; otherwise CurrentEndpoint looks
// it up again for each request.
Result<std::unique_ptr<Client>> Client::New(const EnvLookup& env) {
  std::unique_ptr<Client> c(new Client(env));
  std::string address = Env(env, kEnvZolvexBaseURL);
  c->fixed_base_url_ = !address.empty();
  if (!c->fixed_base_url_) {
    if (auto info = runtimeinfo::Discover(env, "")) address = info->base_url;
  }
  ZX_RETURN_IF_ERROR(ValidateBaseUrl(address));
  while (!address.empty() && address.back() == '/') address.pop_back();
  c->base_url_ = address;
  c->client_id_ = Env(env, kEnvZolvexClientID);
  std::string token_file = Env(env, kEnvZolvexClientTokenFile);
  // A named token file takes the place of the token variable even when it cannot be read: the
  // token is then empty, with no fallback to the variable.
  c->token_ = token_file.empty() ? Env(env, kEnvZolvexClientToken) : ReadOwnerOnlyFile(token_file);
  c->owner_token_ = Env(env, kEnvZolvexOwnerToken);
  c->desktop_token_ = Env(env, kEnvZolvexDesktopToken);
  return c;
}

// Returns the base address and the socket path, both empty when no usable workspace is found.
// Discovery runs again on each call, so a desktop restarted on another port is found by a
// long-lived client. A fixed address has no socket path, which sends Exchange over TCP.
std::pair<std::string, std::string> Client::CurrentEndpoint() {
  std::lock_guard lock(mu_);
  if (fixed_base_url_) return {base_url_, ""};
  base_url_.clear();
  auto info = runtimeinfo::Discover(env_, "");
  if (!info || !ValidateBaseUrl(info->base_url)) return {"", ""};
  std::string base = info->base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  base_url_ = base;
  return {base, Trim(info->pipe_path)};
}

std::string Client::BaseSource() {
  if (fixed_base_url_) return kEnvZolvexBaseURL;
  auto info = runtimeinfo::Discover(env_, "");
  if (info && ValidateBaseUrl(info->base_url)) return "运行中的桌面工作区";
  return "未发现运行中的工作区";
}

// Fills the owner token from the data directory only when no client ID, client token or owner
// token is set and none of the three agent variables holds a value. Call it before the request
// that needs it; an unreadable file leaves the token empty and is not reported.
void Client::EnsureLocalOwnerToken() {
  if (!client_id_.empty() || !token_.empty() || !owner_token_.empty()) return;
  for (const char* name :
       {kEnvZolvexAgentToken, kEnvZolvexAgentTurn, kEnvZolvexAgentDesktopToken}) {
    if (!Env(env_, name).empty()) return;
  }
  auto dir = runtimeinfo::DefaultDataDir(env_);
  if (!dir || Trim(*dir).empty()) return;
  std::string token = ReadOwnerOnlyFile(Trim(*dir) + "/agent_owner_token");
  if (!token.empty()) owner_token_ = token;
}

// Resolves the endpoint once, builds one request and sends it by socket or TCP. A reply of
// whatever HTTP status counts as success here, and Do judges the status; an error means that there
// is no complete reply.
Result<Client::Reply> Client::Exchange(const Context& parent, const Request& r) {
  auto [base, pipe] = CurrentEndpoint();
  if (base.empty()) return Fail(Refuse(9, "runtime_not_found", kNotFoundMessage));
  auto transport_failed = [&](const std::string& why) {
    return Fail(Refuse(9, "transport_failed", "无法连接本地工作区 " + base + "：" + why));
  };
  auto parts = SplitBase(base);
  if (!parts) return Fail(Refuse(2, "bad_request", parts.error().Text()));
  auto verb = http::string_to_verb(r.method);
  if (verb == http::verb::unknown) {
    return Fail(Refuse(2, "bad_request", "无效的请求方法: " + std::string(r.method)));
  }
  http::request<http::string_body> req{verb, parts->path + std::string(r.path), 11};
  req.set(http::field::host, parts->authority);
  req.set(http::field::connection, "close");
  req.set(http::field::content_type, r.content_type);
  if (serving_mcp_.load()) req.set("X-Zolvex-MCP", "1");
  if (!client_id_.empty() || r.always_send_client) {
    req.set("X-Zolvex-Client", client_id_);
    req.set(http::field::authorization, "Bearer " + token_);
  }
  if (!owner_token_.empty()) req.set("X-Zolvex-Owner", owner_token_);
  if (!desktop_token_.empty()) req.set("X-Desktop-Token", desktop_token_);
  // Applied last, so a header given by the caller replaces one of the same name set above.
  for (const auto& [name, value] : r.headers) req.set(name, value);
  if (r.body) req.body() = *r.body;
  req.prepare_payload();

  Context ctx = parent.WithTimeout(kRequestTimeout);
  Reply reply;
  if (!pipe.empty()) {
    // The socket the descriptor names is the only way in: no TCP fallback,
    // and its server must run as this user before a byte goes out.
    localipc::EndpointRequest out;
    out.method = std::string(r.method);
    out.url = "http://" + parts->authority + parts->path + std::string(r.path);
    // The headers built above are copied so that both routes send the same credentials. Host is
    // left out, as the URL carries it.
    for (const auto& field : req) {
      if (field.name() == http::field::host || field.name() == http::field::connection) continue;
      out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    out.body = std::move(req.body());
    // One byte over the limit is allowed through, so that a reply of exactly reply_limit bytes can
    // be told from a longer one, which is refused below.
    out.body_limit = r.reply_limit + 1;
    auto transport = localipc::NewDynamicHTTPTransport(nullptr, false, {});
    auto answer = transport.Open(localipc::WithRequiredEndpoint(ctx, pipe), out);
    if (!answer) return transport_failed(answer.error().Text());
    auto body_text = (*answer)->ReadAll(r.reply_limit + 1);
    if (!body_text) return Fail(Refuse(9, "read_failed", body_text.error().Text()));
    if (body_text->size() > r.reply_limit) return Fail(kErrReplyTooLarge);
    reply.status = (*answer)->status();
    reply.content_type = (*answer)->Header("Content-Type");
    reply.body = std::move(*body_text);
  } else {
    Fd conn;
    if (parts->scheme != "http") return transport_failed("本机工作区只支持 http 地址");
    if (auto st = ConnectTcp(ctx, parts->host, parts->port, conn); !st) {
      return transport_failed(st.error().Text());
    }
    localipc::DeadlineStream stream(conn.fd, ctx);
    boost::system::error_code ec;
    http::write(stream, req, ec);
    if (ec) return transport_failed(ec.message());
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(r.reply_limit);
    http::read(stream, buffer, parser, ec);
    if (ec == http::error::body_limit) return Fail(kErrReplyTooLarge);
    // A failure before the headers are complete counts as no connection; one after them means that
    // the workspace answered but its body could not be read, and is reported as read_failed.
    if (ec && !parser.is_header_done()) return transport_failed(ec.message());
    if (ec) return Fail(Refuse(9, "read_failed", ec.message()));
    reply.status = static_cast<int>(parser.get().result_int());
    reply.content_type = std::string(parser.get()[http::field::content_type]);
    reply.body = std::move(parser.get().body());
  }
  return reply;
}

// Unwraps the envelope: a 200 reply {"code":0,"data":{"a":1}} returns {"a":1}. A 200 with another
// code, say 409, is refused just as HTTP status 409 would be. A reply of 200 without data is
// invalid whatever its code, while a data of null is passed on as null.
Result<std::string> Client::Do(const Context& parent, std::string_view method,
                               std::string_view path, std::optional<std::string> body) {
  Request r;
  r.method = method;
  r.path = path;
  r.body = std::move(body);
  auto reply = Exchange(parent, r);
  if (!reply && reply.error().Is(kErrReplyTooLarge)) {
    return Fail(Refuse(1, "response_too_large",
                       "工作区返回的结果超过 24 MiB，请缩小媒体检查区间或减少检查模式"));
  }
  if (!reply) return Fail(reply.error());
  const int status = reply->status;
  const std::string& text = reply->body;

  auto envelope = ParseJsonObject(text);
  if (status == 200) {
    const boost::json::value* data = envelope ? envelope->if_contains("data") : nullptr;
    if (data == nullptr) {
      return Fail(Refuse(1, "invalid_envelope", Trim(std::string_view(text).substr(0, 200))));
    }
    // A missing or non-integer code counts as 0, which is success.
    int64_t code = 0;
    if (const auto* c = envelope->if_contains("code"); c != nullptr && c->is_int64()) {
      code = c->as_int64();
    }
    if (code != 0) {
      return Fail(Refusal(static_cast<int>(code), EnvelopeText(*envelope, "reason"),
                          EnvelopeText(*envelope, "msg"), EnvelopeDetails(*envelope)));
    }
    return WriteJson(*data);
  }
  if (!envelope) return Fail(MapEnvelopeError(status, "", "", ""));
  return Fail(Refusal(status, EnvelopeText(*envelope, "reason"), EnvelopeText(*envelope, "msg"),
                      EnvelopeDetails(*envelope)));
}

// Only a 403 with reason desktop_token_required, from a client that holds no desktop token, gets a
// text of its own. The client ID is looked at before the owner token, so with both set the
// client's credentials are named. The status stays 403, so the code is 6 in each of these cases.
Error Client::Refusal(int status, std::string reason, std::string msg, std::string details) const {
  // The gate answers every caller it cannot place with the desktop's own
  // text, which this program never sends; say instead which credential
  // it did send, or that it sent none, and where to get one.
  if (status != 403 || reason != "desktop_token_required" || !desktop_token_.empty()) {
    return MapEnvelopeError(status, std::move(reason), std::move(msg), std::move(details));
  }
  auto refused = [&](const char* why, const char* text) {
    return MapEnvelopeError(status, why, text, std::move(details));
  };
  if (!client_id_.empty()) {
    return refused("client_token_invalid",
                   token_.empty() ? kClientTokenMissing : kClientTokenRefused);
  }
  if (owner_token_.empty()) return refused("credentials_missing", kCredentialsMissing);
  // The owner's file, where this program can read it, tells a wrong token
  // from a right one on a route that does not take it.
  std::string stored;
  if (auto dir = runtimeinfo::DefaultDataDir(env_); dir && !Trim(*dir).empty()) {
    stored = ReadOwnerOnlyFile(Trim(*dir) + "/agent_owner_token");
  }
  if (stored.empty()) return refused("owner_token_refused", kOwnerTokenRefused);
  if (stored != owner_token_) return refused("owner_token_invalid", kOwnerTokenWrong);
  return refused("owner_token_not_accepted", kOwnerTokenNotAccepted);
}

std::string EnvelopeText(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Missing, empty or non-object details give an empty string, which keeps MapEnvelopeError from
// adding to the message. Keys are sorted, so equal details print the same text.
std::string EnvelopeDetails(const boost::json::object& o) {
  const auto* v = o.if_contains("details");
  if (v == nullptr || !v->is_object() || v->as_object().empty()) return std::string();
  return WriteJson(*v, {.sort_keys = true});
}

// One malformed entry fails the whole listing, and does so before the read_only filter, so a bad
// write operation also fails a read-only listing. A missing or null ops member is an empty list.
Result<std::vector<OpDescriptor>> Client::ListOps(const Context& ctx, bool read_only) {
  ZX_ASSIGN_OR_RETURN(std::string data, Do(ctx, "GET", "/ops", std::nullopt));
  auto bad = [](const std::string& why) { return Fail(Refuse(1, "invalid_ops_payload", why)); };
  auto parsed = ParseJsonObject(data);
  if (!parsed) return bad(parsed.error().Text());
  std::vector<OpDescriptor> out;
  const auto* ops = parsed->if_contains("ops");
  if (ops == nullptr || ops->is_null()) return out;
  if (!ops->is_array()) return bad("ops 不是数组");
  for (const auto& item : ops->as_array()) {
    if (!item.is_object()) return bad("操作描述不是对象");
    const auto& o = item.as_object();
    OpDescriptor d;
    // Both helpers return false only for a value of the wrong type; an absent or null field keeps
    // the default of d.
    auto text = [&](std::string_view key, std::string& into) {
      const auto* v = o.if_contains(key);
      if (v == nullptr || v->is_null()) return true;
      if (!v->is_string()) return false;
      into = std::string(v->as_string());
      return true;
    };
    auto flag = [&](std::string_view key, bool& into) {
      const auto* v = o.if_contains(key);
      if (v == nullptr || v->is_null()) return true;
      if (!v->is_bool()) return false;
      into = v->as_bool();
      return true;
    };
    if (!text("id", d.id) || !text("summary", d.summary) || !text("scope", d.scope) ||
        !flag("readOnly", d.read_only) || !flag("submitsGeneration", d.submits_generation)) {
      return bad("操作描述的字段类型不对");
    }
    if (const auto* p = o.if_contains("params")) d.params = WriteJson(*p);
    if (read_only && !d.read_only) continue;
    out.push_back(std::move(d));
  }
  return out;
}

// Builds the body by hand: key is escaped, params is pasted in as it stands and must be valid
// JSON. Operation zadavu.get with an empty key and {"zadavuId":"c1"} posts
// {"opId":"","params":{"zadavuId":"c1"}} to /ops/zadavu.get.
Result<std::string> Client::CallOp(const Context& ctx, std::string_view op, std::string_view key,
                                   std::string_view params) {
  std::string body = "{\"opId\":";
  AppendJsonString(body, key);
  body += ",\"params\":";
  body += params;
  body += "}";
  return Do(ctx, "POST", "/ops/" + PathSegment(op), std::move(body));
}

}  // namespace zolvex::cli
