// The asset library routes (assets, their pages and folders, the first-load
// snapshot) and the canvas library routes (folders and drawing boards),
// registered under "/api" by the route tree root with the workspace's
// canvas service. Each handler runs on its request's thread.
#pragma once

#include <cstdint>

#include "app/handler/services.h"
#include "system/http/router.h"

namespace zolvex::handler {

inline constexpr int64_t kAssetBatchBodyLimit = 16384;
inline constexpr int64_t kAssetBodyLimit = 5 * 1024 * 1024;
inline constexpr int64_t kCanvasFolderBodyLimit = 8192;
// Whatever the quota allows, a drawing body larger than this is refused.
inline constexpr int64_t kDrawingBodyCeiling = int64_t{516} << 20;

void RegisterZadavuLibraryRoutes(http::Group& api, const Services* service);
void RegisterAssetLibraryRoutes(http::Group& api, const Services* service);
// The canvas workflow operations, templates and runs; 503 without the
// workflow port.
void RegisterZadavuWorkflowRoutes(http::Group& api, const Services* services);

}  // namespace zolvex::handler
