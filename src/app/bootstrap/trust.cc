/*
 * Decides which requests may reach the local API and under which identity. OuterRouter sorts them
 * by path, client header, owner token and loopback address, then marks the request and sends it to
 * the router, hands it to the inner handler or refuses it. The launch token wrapper leaves a mark
 * in the request context that DesktopAuthenticated reads later. The origin rules serve the CORS
 * middleware, which decides what a browser page may read. The helpers compare text and hold no
 * state; tokens and settings are captured when each handler is built.
 */
#include "app/bootstrap/trust.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <boost/json.hpp>

#include "app/bootstrap/media_tickets.h"
#include "app/handler/agent_access.h"
#include "app/handler/business_gateway.h"
#include "app/handler/guards.h"
#include "app/handler/mcp_activity.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"

namespace zolvex::bootstrap {
namespace {

struct DesktopMark {
  bool authenticated = false;
};

// CRYPTO_memcmp takes the same time wherever the first difference lies, but needs equal lengths,
// so those are compared first. Two empty strings count as equal, which is why callers test for an
// empty token themselves.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The router's own refusals: compact, keys code, reason, msg.
void Refuse(http::ResponseWriter& w, std::string_view reason, std::string_view msg) {
  std::string body = "{\"code\":403,\"reason\":";
  AppendJsonString(body, reason);
  body += ",\"msg\":";
  AppendJsonString(body, msg);
  body += "}";
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(403);
  w.Write(body);
}

std::vector<std::string> SplitOrigins(const std::string& value) {
  std::vector<std::string> out;
  size_t i = 0;
  // "<=" gives the text after the last comma its turn, and i then passes the end. Blank pieces are
  // dropped, so "a, ,b" yields "a" and "b".
  while (i <= value.size()) {
    size_t comma = value.find(',', i);
    if (comma == std::string::npos) comma = value.size();
    std::string piece = Trim(std::string_view(value).substr(i, comma - i));
    if (!piece.empty()) out.push_back(piece);
    i = comma + 1;
  }
  return out;
}

bool SegmentOk(std::string_view s) { return !s.empty() && s.find('/') == std::string_view::npos; }

// "/prefix/<segment>/suffix" with one non-empty segment between.
bool OneSegmentBetween(std::string_view path, std::string_view prefix, std::string_view suffix) {
  // The length test stops prefix and suffix from sharing a "/": "/api/ops/orders/approve" has 23
  // characters against 16 + 8, and without the test the subtraction below would wrap. An empty
  // suffix means that the segment ends the path.
  if (!path.starts_with(prefix) || !path.ends_with(suffix) ||
      path.size() < prefix.size() + suffix.size()) {
    return false;
  }
  return SegmentOk(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

// Routes whose own first check refuses every request that carries a
// non-blank client header, whoever else it claims to be: credential
// management, the page's session and the approvals. Their refusal says why
// (only the owner or the page manages clients, approves, ...), which the
// router's generic one does not, and letting such a request reach them
// admits nothing more.
bool RouteRefusesEveryClient(std::string_view method, std::string_view path) {
  if (path == "/api/agent-clients") return method == "GET" || method == "POST";
  if (path == "/api/agent-clients/integrations") return method == "POST";
  if (method == "DELETE") {
    return OneSegmentBetween(path, "/api/agent-clients/integrations/", "") ||
           OneSegmentBetween(path, "/api/agent-clients/", "");
  }
  if (method == "PATCH") return path == "/api/assistant/settings";
  if (method != "POST") return false;
  if (path == "/api/assistant/ui-session") return true;
  if (OneSegmentBetween(path, "/api/ops/orders/", "/approve")) return true;
  if (OneSegmentBetween(path, "/api/assistant/generation-orders/", "/approve")) return true;
  constexpr std::string_view kTurns = "/api/assistant/turns/";
  if (!path.starts_with(kTurns)) return false;
  std::string_view rest = path.substr(kTurns.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || !SegmentOk(rest.substr(0, slash))) return false;
  // Keeps the slash, so "t1/proposals/p1/production" becomes "/proposals/p1/production" and the
  // prefixes below can match.
  rest = rest.substr(slash);
  return OneSegmentBetween(rest, "/proposals/", "/production") ||
         OneSegmentBetween(rest, "/script-proposals/", "/run");
}

}  // namespace

Result<std::string> NewLaunchToken() { return RandomHex(32); }

// Accepts exactly 64 lower-case hex digits; upper-case digits are refused.
bool IsLaunchTokenForm(std::string_view token) {
  return token.size() == 64 &&
         token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

http::HandlerFunc RequireLaunchToken(http::HandlerFunc next, std::string launch_token) {
  return [next = std::move(next), token = std::move(launch_token)](http::Request& r,
                                                                   http::ResponseWriter& w) {
    // A browser's preflight cannot carry the token header, and liveness must answer without one.
    // Neither is marked as authenticated on this path.
    if (r.method == "OPTIONS" || r.path == "/api/health/live") return next(r, w);
    // With an empty token no request matches, so all but the two exemptions above are refused.
    if (!token.empty() && ConstantTimeEqual(r.Header("X-Desktop-Token"), token)) {
      r.ctx = r.ctx.WithValue(DesktopMark{true});
      return next(r, w);
    }
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(403);
    w.Write(
        "{\"code\":403,\"data\":null,\"msg\":\"桌面运行时授权无效\",\"reason\":\"desktop_token_"
        "required\"}\n");
  };
}

bool DesktopAuthenticated(const http::Request& request) {
  // The value is found by its type, which is private to this file, so code elsewhere cannot set
  // the mark under the same type.
  const DesktopMark* mark = request.ctx.Value<DesktopMark>();
  return mark != nullptr && mark->authenticated;
}

std::function<bool(const http::Request&)> DesktopTrust(std::string launch_token,
                                                       std::string ui_bootstrap_token) {
  std::string launch = Trim(launch_token);
  // Returns an empty function, which callers must test for before calling, since invoking it
  // throws.
  if (launch.empty()) return nullptr;
  return [launch, ui = std::move(ui_bootstrap_token)](const http::Request& r) {
    // Both headers must match. The test of ui keeps a missing header from equalling an unset
    // token.
    return ConstantTimeEqual(r.Header("X-Desktop-Token"), launch) && !ui.empty() &&
           ConstantTimeEqual(r.Header("X-Zolvex-UI-Bootstrap"), ui);
  };
}

bool IsAllowedDesktopOrigin(std::string_view origin_in, const EnvLookup& env) {
  std::string origin = Trim(origin_in);
  if (origin.empty()) return false;
  if (origin == kWebViewOrigin) return true;
  // Listed origins match as whole strings, ignoring case; a port or trailing "/" in the list must
  // appear in the origin too. They may name hosts that the rules below would refuse.
  std::string lower = ToLowerAscii(origin);
  for (const auto& listed : SplitOrigins(env(kEnvZolvexAllowedOrigins))) {
    if (ToLowerAscii(listed) == lower) return true;
  }
  size_t sep = origin.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  std::string scheme = ToLowerAscii(origin.substr(0, sep));
  std::string rest = origin.substr(sep + 3);
  if (rest.find_first_of("@?#") != std::string::npos) return false;
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  // A bare trailing "/" is accepted, but any longer path is not an origin.
  if (slash != std::string::npos && rest.substr(slash) != "/") return false;
  std::string host;
  // An IPv6 host contains colons, so it is taken from its brackets: "[::1]:5173" gives "::1". The
  // port is not examined in either form.
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  host = ToLowerAscii(host);
  if (host.empty()) return false;
  if (scheme == "http" || scheme == "https") {
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
  }
  return scheme == "zolvex" && host == "app";
}

http::Middleware DesktopCorsMiddleware(EnvLookup env) {
  return [env = std::move(env)](http::Request& r, http::ResponseWriter& w,
                                const http::HandlerFunc& next) {
    std::string origin = Trim(r.Header("Origin"));
    bool preflight = r.method == "OPTIONS";
    if (!origin.empty() && !IsAllowedDesktopOrigin(origin, env)) {
      // A refused preflight ends here. Other requests go on without CORS headers, so the browser
      // withholds the answer from the page although the handler runs.
      if (preflight) {
        w.WriteHeader(403);
        return;
      }
      return next(r, w);
    }
    auto& h = w.Header();
    if (!origin.empty()) {
      // The origin is echoed because browsers reject "*" together with credentials. Vary then
      // keeps a cache from serving one origin's answer to another.
      h.Set("Access-Control-Allow-Origin", origin);
      h.Set("Access-Control-Allow-Credentials", "true");
      h.Set("Vary",
            "Origin, Access-Control-Request-Method, Access-Control-Request-Headers, "
            "Access-Control-Request-Private-Network");
    }
    if (ToLowerAscii(Trim(r.Header("Access-Control-Request-Private-Network"))) == "true") {
      h.Set("Access-Control-Allow-Private-Network", "true");
    }
    h.Set("Access-Control-Allow-Headers",
          "Accept, Authorization, Content-Type, Traceparent, X-Desktop-Token, "
          "X-Zolvex-UI-Bootstrap, X-Zolvex-Ui-Session, X-Zolvex-Observer-Mode, X-Doride-Trace-ID, "
          "X-Idempotency-Key, X-Doride-Scene, X-Doride-Upstream-URL, X-Doride-Upstream-Format, "
          "X-Doride-Upstream-Base-URL, X-Doride-Upstream-Headers");
    h.Set("Access-Control-Expose-Headers",
          "X-Request-ID, X-Doride-Trace-ID, X-Diagnostic-Bundle-ID, X-Diagnostic-Schema-Version, "
          "X-Doride-Failure-Category");
    h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    // Each OPTIONS request that gets this far is answered here, even one without an Origin, and
    // next is not called.
    if (preflight) {
      w.WriteHeader(204);
      return;
    }
    next(r, w);
  };
}

bool IsLoopbackRemote(std::string_view remote_addr) {
  std::string host(remote_addr);
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close != std::string::npos) host = host.substr(0, close + 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(host.begin());
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool IsOpsEntryPath(std::string_view method, std::string_view path) {
  if (method == "GET") {
    return path == "/api/ops" || path == "/api/ops/orders" || path == "/api/ops/external-writes";
  }
  if (method != "POST") return false;
  auto between = [&](std::string_view prefix,
                     std::string_view suffix) -> std::optional<std::string_view> {
    if (!path.starts_with(prefix) || !path.ends_with(suffix) ||
        path.size() < prefix.size() + suffix.size()) {
      return std::nullopt;
    }
    return path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  };
  if (auto seg = between("/api/ops/orders/", "/approve"); seg && SegmentOk(*seg)) return true;
  if (auto seg = between("/api/ops/external-writes/", "/undo"); seg && SegmentOk(*seg)) return true;
  // "clients" is left out because Serve admits that path for the owner alone, whereas the paths
  // accepted here are open to registered clients as well.
  if (auto seg = between("/api/ops/", ""); seg && SegmentOk(*seg) && *seg != "clients") return true;
  return false;
}

// The order of the branches is the policy: media first, then catalogued tools, client
// registration, operations paths and last everything else. The first branch that settles a request
// ends it, so moving one changes who is admitted.
void OuterRouter::Serve(http::Request& r, http::ResponseWriter& w) const {
  if (r.path.size() > 6 && r.path.starts_with("/media/")) {
    if (o_.media) return o_.media(r, w);
    return ServeLoopbackMediaTicket(r, w, nullptr);
  }
  const std::string client_id = r.Header("X-Zolvex-Client");
  // Runs only where a branch asks for it. The registry gets the client id with the Authorization
  // value, stripped of a leading "Bearer ".
  auto client = [&]() -> std::optional<agentops::ClientRegistration> {
    if (!o_.registry) return std::nullopt;
    std::string auth = r.Header("Authorization");
    if (auth.starts_with("Bearer ")) auth.erase(0, 7);
    return o_.registry->Lookup(client_id, Trim(auth));
  };
  // A request that names a client is never taken for the owner, even if it carries the owner token
  // as well.
  auto owner = [&] {
    return client_id.empty() &&
           handler::OwnerTokenMatches(o_.data_dir, Trim(r.Header("X-Zolvex-Owner"))) &&
           handler::IsLoopbackRequest(r);
  };
  auto pass_router = [&] { o_.router->Serve(r, w); };
  bool desktop_token_ok = o_.launch_token.empty() || r.Header("X-Desktop-Token") == o_.launch_token;
  bool loopback = IsLoopbackRemote(r.remote_addr);

  // Off loopback, tool stays null, and the request falls through to the later branches.
  const handler::BusinessTool* tool =
      o_.catalog != nullptr && loopback ? o_.catalog->Match(r.method, r.path) : nullptr;
  if (tool != nullptr) {
    if (auto reg = client()) {
      bool read_only = reg->mode == "read-only";
      // A read-only client may call only tools that are themselves marked read-only; the refusal
      // comes before any identity is attached.
      if (read_only && !tool->read_only) return Refuse(w, "read_only_client", "此连接仅支持读取");
      // The assistant's headers and a client registration are two different identities, so a
      // request carrying both is refused instead of one being chosen.
      if (!r.Header("X-Zolvex-Agent-Turn").empty() || !r.Header("X-Zolvex-Agent-Token").empty() ||
          !handler::IsLoopbackRequest(r)) {
        return Refuse(w, "invalid_external_identity", "外部调用不能使用助手身份");
      }
      handler::WithMCPClient(r, reg->kind, tool);
      handler::WithExternalBusinessPrincipal(r, read_only);
      return pass_router();
    }
    if (owner()) {
      // The owner token does not replace the launch token where one is configured; such a request
      // goes to the inner handler without the owner mark.
      if (!desktop_token_ok) return o_.inner(r, w);
      handler::MarkOwnerTokenMatched(r, o_.data_dir);
      handler::WithMCPClient(r, "local", tool);
      handler::WithExternalBusinessPrincipal(r, false);
      return pass_router();
    }
  }
  // The owner's client registration, for the command-line program against
  // a running desktop; the route itself checks loopback and the owner
  // token again.
  if (loopback && r.path == "/api/ops/clients" && (r.method == "GET" || r.method == "POST") &&
      owner()) {
    return pass_router();
  }
  if (loopback && IsOpsEntryPath(r.method, r.path)) {
    // No tool is attached on these paths, hence the null. If neither client nor owner is
    // recognised, the request goes on to the checks below.
    if (auto reg = client()) {
      handler::WithMCPClient(r, reg->kind, nullptr);
      return pass_router();
    }
    if (owner()) {
      handler::MarkOwnerTokenMatched(r, o_.data_dir);
      handler::WithMCPClient(r, "local", nullptr);
      return pass_router();
    }
  }
  if (client_id.empty()) return o_.inner(r, w);
  if (!desktop_token_ok) return o_.inner(r, w);
  // A client the registry does not know, on an operations entry path: the
  // operations routes refuse it themselves, naming the client credentials.
  // Not when it also presents an assistant host token, which those routes
  // would take over the client header.
  const bool named_client = !Trim(client_id).empty();
  const bool unknown_client_on_ops = loopback && IsOpsEntryPath(r.method, r.path) &&
                                     Trim(r.Header("X-Zolvex-Agent-Token")).empty();
  if (named_client && (RouteRefusesEveryClient(r.method, r.path) || unknown_client_on_ops)) {
    return o_.inner(r, w);
  }
  Refuse(w, "external_business_forbidden", "该接口不支持外部调用");
}

}  // namespace zolvex::bootstrap
