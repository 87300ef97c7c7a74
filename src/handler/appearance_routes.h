// The appearance routes (public branding settings and their media files,
// no identity asked) and the diagnostics routes (environment check, bundle
// preview and export, for the workspace owner).
#pragma once

#include "handler/ports.h"
#include "http/router.h"

namespace zolvex::handler {

void RegisterDesktopAppearanceRoutes(http::Group& api, AppearanceAssets* assets);
void RegisterDiagnosticsRoutes(http::Group& api, WorkspaceOwners* owners);

}  // namespace zolvex::handler
