// The appearance routes (public branding settings and their media files,
// no identity asked) and the diagnostics routes (environment check, bundle
// preview and export, for the workspace owner).
#pragma once

#include "app/handler/ports.h"
#include "app/handler/services.h"
#include "system/http/router.h"

namespace zolvex::handler {

// The settings and the files come from the services' appearance service,
// the files' bytes through the services' resource store.
void RegisterDesktopAppearanceRoutes(http::Group& api, const Services* services);
// The bundles come from the request's runtime dependencies.
void RegisterDiagnosticsRoutes(http::Group& api, const Services* services);

}  // namespace zolvex::handler
