// The application object with the workspace services the composition root
// builds before it, in the root's order, for benchmarks that drive the
// application itself rather than the whole program. The services live as
// long as the object and go after the application.
#pragma once

#include <memory>
#include <utility>

#include "app/platform_bridge.h"
#include "app/runtime.h"
#include "app/service.h"
#include "kernel/clock.h"

namespace zolvex::bench {

class AppWorkspace {
 public:
  // `options` names the repository, data folder, mode and the rest; the
  // services below the application are filled in here.
  explicit AppWorkspace(app::ServiceOptions options)
      : runtime_(app::RuntimeOptions{options.clock, options.log}) {
    const Clock& clock = options.clock != nullptr ? *options.clock : RealClock();
    platform_ = app::NewWorkspacePlatform(options.repo, options.mode == "local", clock);
    options.runtime = &runtime_;
    options.platform = platform_.get();
    service_ = std::make_unique<app::Service>(std::move(options));
  }

  app::Service& service() { return *service_; }
  app::Runtime& runtime() { return runtime_; }

 private:
  app::Runtime runtime_;
  std::unique_ptr<platform::Service> platform_;
  std::unique_ptr<app::Service> service_;
};

}  // namespace zolvex::bench
