// The canvas document routes (list, load, save against a revision, delete,
// history and restore) and the revision stream of an open canvas,
// registered under "/api" by the route tree root with the workspace's
// canvas service, which decides revisions and conflicts; the routes cap
// bodies, limit write frequency, check paths against documents and write
// the save log lines. Each handler runs on its request's thread; a stream
// over a socket is detached from its request and timed with every other
// open one on one thread (RevisionFeed) on the services' clock, until the
// client leaves.
#pragma once

#include <cstdint>

#include "app/handler/services.h"
#include "base/kernel/clock.h"
#include "system/http/router.h"
#include "workbench/canvas/service.h"

namespace zolvex::handler {

// A save body is never read past this, whatever the document limit.
inline constexpr int64_t kCanvasSaveBodyCeiling = int64_t{516} << 20;
inline constexpr int64_t kCanvasRestoreBodyLimit = 1024;
inline constexpr Duration kCanvasStreamCheckPeriod = std::chrono::seconds(1);
inline constexpr Duration kCanvasStreamKeepAlivePeriod = std::chrono::seconds(15);

// The save body cap for a document limit of `limit_mb`.
int64_t CanvasSaveBodyLimit(int64_t limit_mb);

void RegisterCanvasDocumentRoutes(http::Group& api, const Services* service);

}  // namespace zolvex::handler
