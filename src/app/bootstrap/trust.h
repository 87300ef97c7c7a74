// Who is calling: the launch-token gate of the desktop page, the desktop
// trust check of the page's own UI, the page origins that may call the
// backend, the desktop CORS middleware and the outer request router that
// every request passes first (loopback TCP, the workspace socket and the
// shell's in-process calls alike).
//
// Everything here reads only values fixed when the runtime opened; safe
// from any number of request threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agents/agentops/client_registry.h"
#include "app/handler/business_catalog.h"
#include "base/kernel/env.h"
#include "system/http/handler.h"

namespace zolvex::bootstrap {

// The web view's own origin (the custom scheme of the embedded page).
inline constexpr char kWebViewOrigin[] = "zolvex://app";

// 64 lower-case hex characters from 32 random bytes.
Result<std::string> NewLaunchToken();
bool IsLaunchTokenForm(std::string_view token);

// Passes preflights and GET "/api/health/live" unmarked, marks requests
// with the launch token as desktop-authenticated, refuses the rest with
// 403 "desktop_token_required".
http::HandlerFunc RequireLaunchToken(http::HandlerFunc next, std::string launch_token);
bool DesktopAuthenticated(const http::Request& request);

// None when the launch token is blank.
std::function<bool(const http::Request&)> DesktopTrust(std::string launch_token,
                                                       std::string ui_bootstrap_token);

bool IsAllowedDesktopOrigin(std::string_view origin, const EnvLookup& env = ProcessEnv());
http::Middleware DesktopCorsMiddleware(EnvLookup env = ProcessEnv());

bool IsLoopbackRemote(std::string_view remote_addr);
bool IsOpsEntryPath(std::string_view method, std::string_view path);

// Serves "/media/..." (nothing else is checked there).
using MediaHandler = std::function<void(http::Request&, http::ResponseWriter&)>;

struct OuterRouterOptions {
  std::filesystem::path data_dir;  // of the owner token
  const handler::BusinessCatalog* catalog = nullptr;
  std::shared_ptr<const agentops::ClientRegistry> registry;
  const http::Handler* router = nullptr;  // the HTTP router itself
  std::string launch_token;
  http::HandlerFunc inner;  // the router behind the gate, or the router
  MediaHandler media;
};

class OuterRouter final : public http::Handler {
 public:
  explicit OuterRouter(OuterRouterOptions options) : o_(std::move(options)) {}
  void Serve(http::Request& request, http::ResponseWriter& writer) const override;

 private:
  OuterRouterOptions o_;
};

}  // namespace zolvex::bootstrap
