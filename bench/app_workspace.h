// The application object with the workspace services the composition root
// builds before it, through the root's own builder, for benchmarks that
// drive the application itself rather than the whole program. The services
// live as long as the object and go after the application.
#pragma once

#include <memory>
#include <utility>

#include "app/app/application.h"
#include "app/app/builder.h"
#include "app/app/runtime.h"
#include "app/app/workspace_resources.h"

namespace zolvex::bench {

class AppWorkspace {
 public:
  // `options` names the repository, data folder, mode and the rest; the
  // services below the application are filled in here.
  explicit AppWorkspace(app::ServiceOptions options)
      : runtime_(app::RuntimeOptions{options.clock, options.log}) {
    options.runtime = &runtime_;
    app::BuildFoundation(foundation_, options);
    service_ = app::BuildApplication(app_services_, std::move(options));
  }

  app::Application& service() { return *service_; }
  app::WorkspaceRuntime& runtime() { return runtime_; }
  app::WorkspaceResources& resources() { return *foundation_.resources; }

 private:
  app::WorkspaceRuntime runtime_;
  app::Foundation foundation_;
  app::AppServices app_services_;
  std::unique_ptr<app::Application> service_;
};

}  // namespace zolvex::bench
