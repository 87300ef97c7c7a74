/*
 * Answers the page's requests that reach the shell, either itself or by passing them to the
 * running backend. A request is first rewritten if it names a resource, then sorted into boot
 * state, API or not found, and checked by its origin headers before it can read state or start a
 * boot. API calls do not wait for a boot: they get a 503 until the runtime is there, then go on
 * with the headers the backend expects.
 */
#include "desktop/desktopshell/asset_handler.h"

#include <boost/json.hpp>

#include "app/bootstrap/trust.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::desktopshell {
namespace {

void WriteShellJson(http::ResponseWriter& w, int status, const boost::json::value& body) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(WriteJson(body) + "\n");
}

// The failure envelope, keys in alphabetical order.
void WriteShellFailure(http::ResponseWriter& w, int status, boost::json::object* details,
                       std::string_view msg, std::string_view reason) {
  boost::json::object o;
  o["code"] = status;
  o["data"] = nullptr;
  // The caller's object is moved from here, so it must not be read after the call. Without details
  // the key is left out, while data is present as null.
  if (details != nullptr) o["details"] = std::move(*details);
  o["msg"] = msg;
  o["reason"] = reason;
  WriteShellJson(w, status, o);
}

void WriteUntrustedDesktopOrigin(http::ResponseWriter& w) {
  WriteShellFailure(w, 403, nullptr, "不受信任的页面来源无法访问本地接口", "untrusted_origin");
}

void WriteStateJson(http::ResponseWriter& w, const DesktopStartupState& s) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(StartupStateJson(s) + "\n");
}

// The slash matters: /api and /api/x match, /apix does not.
bool IsApiPath(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

}  // namespace

// Each header can only refuse a request. An absent one decides nothing, so a request with neither
// passes, while a Sec-Fetch-Site of cross-site fails whatever its Origin.
bool IsTrustedDesktopAssetAPIRequest(const http::Request& request, const EnvLookup& env) {
  std::string site = ToLowerAscii(Trim(request.Header("Sec-Fetch-Site")));
  if (!site.empty() && site != "same-origin") return false;
  std::string origin = Trim(request.Header("Origin"));
  return origin.empty() || bootstrap::IsAllowedDesktopOrigin(origin, env);
}

// Stricter than the check above: one header must speak for the request, so one with neither gets
// false. Serve asks only after that check has passed.
bool ShouldInjectUIBootstrapToken(const http::Request& request, const EnvLookup& env) {
  std::string origin = Trim(request.Header("Origin"));
  if (!origin.empty() && bootstrap::IsAllowedDesktopOrigin(origin, env)) return true;
  return ToLowerAscii(Trim(request.Header("Sec-Fetch-Site"))) == "same-origin";
}

void DesktopAssetHandler::Serve(http::Request& request, http::ResponseWriter& w) const {
  http::Request r = request;
  if (r.path.starts_with("/resources/")) {
    // The copy r is changed, not the caller's request. /resources/a.png?x=1 becomes path
    // /api/resources/a.png and target /api/resources/a.png?x=1, so all three fields must change
    // together.
    r.path = "/api" + r.path;
    r.raw_path = "/api" + r.raw_path;
    r.target = r.raw_path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  }
  const EnvLookup& env = app_.env();
  bool trusted = IsTrustedDesktopAssetAPIRequest(r, env);
  if (!IsApiPath(r.path)) {
    if (r.path != kRuntimeConfigPath || (r.method != "GET" && r.method != "POST")) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(404);
      w.Write("404 page not found\n");
      return;
    }
    if (!trusted) {
      WriteUntrustedDesktopOrigin(w);
      return;
    }
    DesktopStartupState s;
    if (r.method == "POST") {
      s = app_.RetryStartup();
    } else {
      s = app_.StartupStateSnapshot(true);
      if (s.state == "idle") s = app_.EnsureBootStarted();
    }
    WriteStateJson(w, s);
    return;
  }
  if (!trusted) {
    WriteUntrustedDesktopOrigin(w);
    return;
  }
  DesktopStartupState s = app_.StartupStateSnapshot(false);
  if (s.state == "idle") s = app_.EnsureBootStarted();
  // The shared pointer keeps the runtime alive for the whole request even if Stop drops the
  // backend meanwhile. A runtime gone since the snapshot gives null and ends in the 503 below.
  std::shared_ptr<bootstrap::DesktopRuntime> rt = s.state == "ready" ? app_.runtime() : nullptr;
  if (!rt) {
    if (s.state == "starting") {
      boost::json::object details;
      details["detail"] = s.detail;
      details["phase"] = s.phase;
      WriteShellFailure(w, 503, &details, "本地工作区正在启动", "workspace_starting");
      return;
    }
    boost::json::object details;
    details["phase"] = s.phase;
    WriteShellFailure(w, 503, &details, s.error.empty() ? "本地工作区启动失败" : s.error,
                      s.reason.empty() ? "workspace_start_failed" : s.reason);
    return;
  }
  r.remote_addr = "127.0.0.1:0";
  std::string host = rt->BaseURL();
  if (host.starts_with("http://")) host.erase(0, 7);
  if (host.ends_with("/api")) host.resize(host.size() - 4);
  if (host.empty()) host = "127.0.0.1";
  r.headers.Set("Host", host);
  r.headers.Set("X-Desktop-Token", rt->LaunchToken());
  if (!rt->UIBootstrapToken().empty() && !r.headers.Has("X-Zolvex-UI-Bootstrap") &&
      ShouldInjectUIBootstrapToken(r, env)) {
    r.headers.Set("X-Zolvex-UI-Bootstrap", rt->UIBootstrapToken());
  }
  rt->Handler().Serve(r, w);
}

}  // namespace zolvex::desktopshell
