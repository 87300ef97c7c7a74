// The backend's own health under "/api": liveness, start-up, readiness and
// version. One status record per runtime; Start marks it started, Close
// marks it draining. Each request takes its own snapshot (one "SELECT 1"
// and one schema check on the shared connection); liveness touches
// neither, so it answers while the database is busy.
//
// The flags are atomic; any thread.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>

#include "app/app/runtime.h"
#include "app/app/workspace_plugins.h"
#include "store/sqldb/db.h"
#include "system/http/router.h"

namespace zolvex::bootstrap {

class SystemStatus {
 public:
  SystemStatus(sqldb::Db* db, app::WorkspaceRuntime* runtime, const app::WorkspacePlugins* plugins)
      : db_(db), runtime_(runtime), plugins_(plugins) {}

  void MarkStarted() { started_ = true; }
  // Sets draining and lets the workspace's worker begin draining.
  void BeginDrain();
  // status, ready, started, draining, activeWorkerTasks, build, schema, checks.
  boost::json::object Snapshot(const Context& ctx) const;
  bool Ready(const Context& ctx) const;

 private:
  sqldb::Db* db_;
  app::WorkspaceRuntime* runtime_;
  const app::WorkspacePlugins* plugins_;
  std::atomic<bool> started_{false};
  std::atomic<bool> draining_{false};
};

void RegisterSystemStatusRoutes(http::Group& api, const SystemStatus& status);

}  // namespace zolvex::bootstrap
