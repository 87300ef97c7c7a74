/*
 * Decides from a request's addresses, headers and credentials whether it may reach local or
 * owner-only operations. The loopback check is the base: it joins the Host header, the remote
 * address and the Origin, and the owner and desktop checks build on it. The Require functions
 * write the 403 themselves when they return false, so a caller has to return then without writing
 * an answer of its own. Nothing is cached here; settings and tokens are consulted anew on each
 * call.
 */
#include "app/handler/guards.h"

#include <cstdlib>

#include "app/handler/business_gateway.h"
#include "app/handler/request_context.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

// The remote address of calls without a TCP peer.
constexpr std::string_view kInProcessRemote = "127.0.0.1:0";

void Forbid(http::Request& r, http::ResponseWriter& w, std::string_view message) {
  http::Fail(r, w, 403, message);
}

// Host and port split the way an address "host:port" or "[v6]:port" reads;
// the whole text when it does not split.
std::string HostPart(std::string_view text) {
  // "localhost:5173" gives "localhost" and "[::1]:80" gives "[::1]", with the brackets kept.
  std::string t(text);
  if (!t.empty() && t.front() == '[') {
    size_t close = t.find(']');
    if (close != std::string::npos && close + 1 < t.size() && t[close + 1] == ':') {
      return t.substr(0, close + 1);
    }
    return t;
  }
  size_t colon = t.rfind(':');
  // Only a single colon separates a port. A bare "::1" has more than one and is returned whole,
  // not cut to ":".
  if (colon != std::string::npos && t.find(':') == colon) return t.substr(0, colon);
  return t;
}

// "scheme://host[:port]" of an origin, or "" when it is not one.
std::string OriginHostPort(std::string_view origin, std::string* scheme) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return {};
  *scheme = ToLowerAscii(origin.substr(0, sep));
  std::string_view rest = origin.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  return std::string(rest.substr(0, end));
}

bool OriginAllowed(const http::Request& request) {
  std::string origin = Trim(request.Header("Origin"));
  // Browsers leave Origin out of plain same-origin GETs, and many other clients never send it, so
  // its absence is no refusal.
  if (origin.empty()) return true;
  // The web view's page is not an http origin; only the composition root,
  // which marks the desktop's requests, can tell it.
  const Services* deps = ServicesOf(request);
  if (deps != nullptr && deps->desktop_page_origin && deps->desktop_page_origin(request)) {
    return true;
  }
  std::string scheme;
  std::string host_port = OriginHostPort(origin, &scheme);
  if (host_port.empty() || (scheme != "http" && scheme != "https")) return false;
  if (ToLowerAscii(host_port) == ToLowerAscii(request.Header("Host"))) return true;
  auto strip = [](std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return ToLowerAscii(s);
  };
  for (const std::string& allowed : AllowedOrigins()) {
    // Compares the whole origin including its scheme, ignoring case and trailing slashes on both
    // sides.
    if (strip(allowed) == strip(origin)) return true;
  }
  return false;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string h = HostPart(host);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.erase(h.begin());
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.pop_back();
  h = ToLowerAscii(h);
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

bool IsLoopbackRequest(const http::Request& request) {
  return IsLoopbackHost(request.Header("Host")) && IsLoopbackHost(request.remote_addr) &&
         OriginAllowed(request);
}

// Reads a comma-separated list, trims each piece and drops blank ones: "a, ,b" gives "a" and "b".
// An unset variable gives an empty list.
std::vector<std::string> AllowedOrigins() {
  std::vector<std::string> out;
  const char* raw = std::getenv(kEnvZolvexAllowedOrigins);
  if (raw == nullptr) return out;
  std::string_view value(raw);
  size_t i = 0;
  while (i <= value.size()) {
    size_t comma = value.find(',', i);
    if (comma == std::string_view::npos) comma = value.size();
    std::string piece = Trim(value.substr(i, comma - i));
    if (!piece.empty()) out.push_back(piece);
    i = comma + 1;
  }
  return out;
}

// The loopback test comes first, so the trust callback is asked only about local requests. Without
// a callback the answer is no.
bool TrustedDesktopUI(const http::Request& request) {
  if (!IsLoopbackRequest(request)) return false;
  const Services* deps = ServicesOf(request);
  if (deps == nullptr || !deps->desktop_trust) return false;
  return deps->desktop_trust(request);
}

bool RequireOwner(http::Request& request, http::ResponseWriter& writer,
                  const std::filesystem::path& data_dir) {
  if (!IsLoopbackRequest(request)) {
    Forbid(request, writer, "只接受本机同源请求");
    return false;
  }
  if (!OwnerTokenMatches(data_dir, Trim(request.Header("X-Zolvex-Owner")))) {
    Forbid(request, writer, "该操作需要 owner 凭据");
    return false;
  }
  return true;
}

bool RequireDesktopUITrust(http::Request& request, http::ResponseWriter& writer,
                           const std::filesystem::path& data_dir,
                           const std::function<bool(const http::Request&)>& desktop_trust) {
  // Comes before the credentials, so a request that names itself a client is refused here even
  // with a valid owner token.
  if (!Trim(request.Header("X-Zolvex-Client")).empty()) {
    Forbid(request, writer, "外部客户端不能管理客户端凭据");
    return false;
  }
  if (!IsLoopbackRequest(request)) {
    Forbid(request, writer, "只接受本机同源请求");
    return false;
  }
  // Either proof is enough: the owner token of this data directory or the desktop callback.
  if (OwnerTokenMatches(data_dir, Trim(request.Header("X-Zolvex-Owner")))) return true;
  if (desktop_trust && desktop_trust(request)) return true;
  Forbid(request, writer, "管理客户端凭据需要 owner 凭据或桌面界面");
  return false;
}

bool RequireTrustedDesktopWritePrincipal(http::Request& request, http::ResponseWriter& writer,
                                         std::string_view refusal) {
  // A recognised external connection is decided here alone, by its read_only flag, and needs no
  // loopback or owner token.
  if (auto principal = ExternalBusiness(request)) {
    if (!principal->read_only) return true;
    Forbid(request, writer, "此连接仅支持读取");
    return false;
  }
  // The header is present but no external principal was found for it, so the request must not fall
  // through to the local rules.
  if (!Trim(request.Header("X-Zolvex-Client")).empty()) {
    Forbid(request, writer, refusal);
    return false;
  }
  const Services* deps = ServicesOf(request);
  if (deps == nullptr || !deps->desktop_trust) {
    // Loopback TCP is open to every user of the machine: without a launch
    // token a write from there must show the owner token. The workspace
    // socket checks its peer's uid, and in-process calls are this program.
    if (request.peer_uid.has_value() || request.remote_addr == kInProcessRemote) return true;
    auto workspace = CurrentWorkspace(request);
    // The token is compared only when there is a workspace with a data directory to check it
    // against, and only for loopback requests.
    if (workspace && !workspace->data_dir.empty() && IsLoopbackRequest(request) &&
        OwnerTokenMatches(workspace->data_dir, Trim(request.Header("X-Zolvex-Owner")))) {
      return true;
    }
    Forbid(request, writer, refusal);
    return false;
  }
  // With a trust callback in place it alone decides for local callers; the owner token is not
  // consulted on this path.
  if (TrustedDesktopUI(request)) return true;
  Forbid(request, writer, refusal);
  return false;
}

}  // namespace zolvex::handler
