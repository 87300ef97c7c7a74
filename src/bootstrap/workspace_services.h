// The services of one open workspace, built by one function, eagerly and
// in one fixed order, before anything is served: the appearance settings
// (the application reads its brand and referenced files from them), the
// application service with its domain services in their own order
// (assets, uploads, deletion, playback, canvas, platform, diagnostics with
// the support trace; later the task road), the prompt templates, the
// provider configuration store, the managed account service (which the
// application's credential port is bound to), and last what the route tree
// is handed:
// the request scope, the route ports over the services above and the
// runtime dependencies. Nothing is built on first use, so what a request
// meets never depends on which request came first.
//
// Owned by the runtime's state. The services are safe from any thread; the
// object itself is built and destroyed by the owner thread, and its
// destructor closes the application service after everything built over it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "handler/request_context.h"
#include "handler/services.h"
#include "kernel/error.h"
#include "kernel/logger.h"
#include "repository/core/repository.h"

namespace zolvex::app {
class Service;
}
namespace zolvex::assistantruntime {
class Host;
}
namespace zolvex::workspace {
class Owners;
}
namespace zolvex::managed {
class Service;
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
};

class WorkspaceServices {
 public:
  // Fails when the application cannot run on this workspace, or the
  // provider configuration of the data folder cannot be loaded.
  static Result<std::unique_ptr<WorkspaceServices>> Build(WorkspaceServicesConfig config);
  ~WorkspaceServices();
  WorkspaceServices(const WorkspaceServices&) = delete;
  WorkspaceServices& operator=(const WorkspaceServices&) = delete;

  app::Service& App();
  // The owners of the workspace rows: who the local workspace and each
  // workspace act for.
  const workspace::Owners& Owners() const;
  // The managed account service; closed by the runtime's Close before the
  // application.
  managed::Service& Managed();
  // What the route tree calls; lives as long as this object.
  const handler::Services& Routes() const;
  // The runtime dependencies of the route tree, without the desktop trust
  // (the runtime adds it once its tokens exist).
  handler::RuntimeDependencies Dependencies() const;

  struct Parts;

 private:
  explicit WorkspaceServices(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> p_;
};

}  // namespace zolvex::bootstrap
