// The handler behind the window's custom scheme for every request the
// embedded front-end files cannot answer: the page's API calls go to the
// backend's outer router in process (as a loopback caller with the launch
// token, and the UI bootstrap token for an eligible page request),
// "/resources/" links become API paths, and "/__desktop/runtime-config"
// shows the boot state (GET) or retries a failed boot (POST). API calls
// while the workspace is not ready answer 503 and start a boot when idle.
#pragma once

#include "desktop/desktopshell/desktop_app.h"
#include "system/http/handler.h"

namespace zolvex::desktopshell {

inline constexpr char kRuntimeConfigPath[] = "/__desktop/runtime-config";

bool IsTrustedDesktopAssetAPIRequest(const http::Request& request, const EnvLookup& env);
bool ShouldInjectUIBootstrapToken(const http::Request& request, const EnvLookup& env);

class DesktopAssetHandler final : public http::Handler {
 public:
  explicit DesktopAssetHandler(DesktopApp& app) : app_(app) {}
  void Serve(http::Request& request, http::ResponseWriter& writer) const override;

 private:
  DesktopApp& app_;
};

}  // namespace zolvex::desktopshell
