// The services of one open workspace, built by one function, eagerly and
// in one fixed order, before anything is served: the workspace runtime
// (background worker, loops, shared locks) first, then the appearance
// settings, the services below the application through the application's
// builder (app/app/workspace.h: the platform, the resource store with the
// canvas store over it, the playback copies, the diagnostics, the plug-ins
// and the prompt service), the text replay store, the provider
// configuration store, the managed account service and the skills library,
// then the application service over all of them through the same builder,
// and last what the route tree is handed: the request scope,
// the route ports over the services above and the runtime dependencies.
// docs/ARCHITECTURE.md ("Composition") gives the reason for each place.
// Nothing is built on first use, so what a request meets never depends on
// which request came first.
//
// Owned by the runtime's state. The services are safe from any thread; the
// object itself is built and destroyed by the owner thread, and its
// destructor joins the runtime's worker before any service goes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/handler/request_context.h"
#include "app/handler/services.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "store/repository/core/repository.h"

namespace zolvex::app {
class PlaybackCopies;
class WorkspaceDiagnostics;
class WorkspacePlugins;
class WorkspaceRuntime;
class Application;
}  // namespace zolvex::app
namespace zolvex::workspace {
class Owners;
}
namespace zolvex::managed {
class Service;
}
namespace zolvex::assistantruntime {
class Host;
}

namespace zolvex::sqldb {
class ReaderPool;
}

namespace zolvex::bootstrap {

struct WorkspaceServicesConfig {
  repository::Repository repo;
  std::filesystem::path data_dir;
  std::string webview_profile_dir;
  // The process log.
  Logger log;
  // The agent host of this moment, made once the local server listens;
  // none before and after. The assistant's continuations are submitted to
  // it, so none run while there is none.
  std::function<assistantruntime::Host*()> assistant_host;
  // Read connections of the workspace file for the operations' reads.
  std::shared_ptr<sqldb::ReaderPool> readers;
};

class WorkspaceServices {
 public:
  // Fails when the application cannot run on this workspace, or the
  // provider configuration of the data folder cannot be loaded.
  static Result<std::unique_ptr<WorkspaceServices>> Build(WorkspaceServicesConfig config);
  ~WorkspaceServices();
  WorkspaceServices(const WorkspaceServices&) = delete;
  WorkspaceServices& operator=(const WorkspaceServices&) = delete;

  // The workspace's background worker, loops and shared locks, built
  // before every service.
  app::WorkspaceRuntime& AppRuntime();
  // The playback copies, whose recovery the runtime runs at start.
  app::PlaybackCopies& Playback();
  // The support trace and the diagnostic bundles; the runtime's close
  // closes the trace.
  app::WorkspaceDiagnostics& Diagnostics();
  // The plug-ins, whose access check the saved-file writers and the health
  // routes ask too.
  app::WorkspacePlugins& Plugins();
  app::Application& App();
  // The owners of the workspace rows: who the local workspace and each
  // workspace act for.
  const workspace::Owners& Owners() const;
  // The managed account service; closed by the runtime's Close before the
  // application.
  managed::Service& Managed();
  // What the route tree calls; lives as long as this object. The desktop's
  // trust and the agent host are left for the runtime to add, once its
  // tokens and listener exist and before anything is served.
  const handler::Services& Routes() const;
  handler::Services& Routes();

  struct Parts;

 private:
  explicit WorkspaceServices(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> p_;
};

}  // namespace zolvex::bootstrap
