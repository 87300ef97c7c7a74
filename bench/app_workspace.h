// The application object with the workspace services the composition root
// builds before it, in the root's order, for benchmarks that drive the
// application itself rather than the whole program. The services live as
// long as the object and go after the application.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "app/app/diagnostics_glue.h"
#include "app/app/platform_bridge.h"
#include "app/app/plugin_bridges.h"
#include "app/app/resource_glue.h"
#include "app/app/runtime.h"
#include "app/app/service.h"
#include "base/kernel/clock.h"
#include "library/prompts/service.h"

namespace zolvex::bench {

class AppWorkspace {
 public:
  // `options` names the repository, data folder, mode and the rest; the
  // services below the application are filled in here.
  explicit AppWorkspace(app::ServiceOptions options)
      : runtime_(app::RuntimeOptions{options.clock, options.log}) {
    const Clock& clock = options.clock != nullptr ? *options.clock : RealClock();
    const bool local = options.mode == "local";
    platform_ = app::NewWorkspacePlatform(options.repo, local, clock);
    resources_ = std::make_unique<app::WorkspaceResources>(
        app::WorkspaceResources::Deps{.runtime = &runtime_,
                                      .repo = options.repo,
                                      .data_dir = options.data_dir,
                                      .local_mode = local,
                                      .clock = &clock,
                                      .tools = options.tools,
                                      .appearance = options.appearance,
                                      .log = options.log});
    canvas_ = resources_->NewCanvasStore();
    diagnostics_ = std::make_unique<app::WorkspaceDiagnostics>(
        app::WorkspaceDiagnostics::Deps{.repo = options.repo,
                                        .data_dir = options.data_dir,
                                        .local_mode = local,
                                        .webview_profile_dir = options.webview_profile_dir,
                                        .clock = &clock,
                                        .appearance = options.appearance,
                                        .log = options.log});
    options.diagnostics = diagnostics_.get();
    plugins_ = std::make_unique<app::WorkspacePlugins>(
        app::WorkspacePlugins::Deps{.runtime = &runtime_,
                                    .repo = options.repo,
                                    .data_dir = options.data_dir,
                                    .clock = &clock,
                                    .platform = platform_.get(),
                                    .places = std::nullopt,
                                    .official_updates = true,
                                    .log = options.log});
    options.plugins = plugins_.get();
    if (!options.prompts) {
      options.prompts =
          std::make_shared<const prompts::Service>(options.repo.value_or(repository::Repository()));
    }
    options.runtime = &runtime_;
    options.platform = platform_.get();
    options.resources = resources_.get();
    options.canvas = &*canvas_;
    service_ = std::make_unique<app::Service>(std::move(options));
  }

  app::Service& service() { return *service_; }
  app::Runtime& runtime() { return runtime_; }
  app::WorkspaceResources& resources() { return *resources_; }

 private:
  app::Runtime runtime_;
  std::unique_ptr<platform::Service> platform_;
  std::unique_ptr<app::WorkspaceResources> resources_;
  std::optional<canvas::Service> canvas_;
  std::unique_ptr<app::WorkspaceDiagnostics> diagnostics_;
  std::unique_ptr<app::WorkspacePlugins> plugins_;
  std::unique_ptr<app::Service> service_;
};

}  // namespace zolvex::bench
