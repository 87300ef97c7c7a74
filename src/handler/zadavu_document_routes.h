// The canvas document routes (list, load, save against a revision, delete,
// history and restore) and the revision stream of an open canvas,
// registered under "/api" by the route tree root when the application
// service offers ZadavuDocumentRouteService. Each handler runs on its
// request's thread; a stream holds its request until the client leaves.
#pragma once

#include <cstdint>

#include "canvas/service.h"
#include "handler/ports.h"
#include "http/router.h"
#include "kernel/clock.h"

namespace zolvex::handler {

// The port of the canvas document routes. The canvas service decides
// revisions and conflicts; the routes cap bodies, limit write frequency,
// check paths against documents and write the save log lines.
class ZadavuDocumentRouteService : public virtual WorkspaceOwners, public virtual RuntimePolicies {
 public:
  // The canvas service; nullptr when the workspace has none.
  virtual const canvas::Service* ZadavuService() = 0;
  // 0..512 MB, 0 meaning no limit.
  virtual int64_t ZadavuDocumentLimitMB() = 0;
  // What the revision stream's check and keep-alive timers wait on.
  virtual const Clock& ZadavuStreamClock() = 0;
};

// A save body is never read past this, whatever the document limit.
inline constexpr int64_t kZadavuSaveBodyCeiling = int64_t{516} << 20;
inline constexpr int64_t kZadavuRestoreBodyLimit = 1024;
inline constexpr Duration kZadavuStreamCheckPeriod = std::chrono::seconds(1);
inline constexpr Duration kZadavuStreamKeepAlivePeriod = std::chrono::seconds(15);

// The save body cap for a document limit of `limit_mb`.
int64_t ZadavuSaveBodyLimit(int64_t limit_mb);

void RegisterZadavuDocumentRoutes(http::Group& api, ZadavuDocumentRouteService* service);

}  // namespace zolvex::handler
