#include "app/app/workspace.h"

#include <utility>

#include "app/app/diagnostics_glue.h"
#include "app/app/platform_bridge.h"
#include "app/app/playback_glue.h"
#include "app/app/plugin_bridges.h"
#include "app/app/resource_glue.h"
#include "library/prompts/service.h"

namespace zolvex::app {

Foundation::Foundation() = default;
Foundation::~Foundation() = default;

void BuildFoundation(Foundation& into, ServiceOptions& o, FoundationPlugins plugins) {
  const Clock& clock = o.clock != nullptr ? *o.clock : RealClock();
  const bool local = o.mode == "local";
  // The platform (switches, limits, rates and slots) reads only the
  // settings: the request scope, the application and its task worker ask
  // it, so it comes first.
  into.platform = NewWorkspacePlatform(o.repo, local, clock);
  o.platform = into.platform.get();
  // The resource store (file quota, assets, uploads, deletion outbox): its
  // clean-up spares the files the appearance settings name, so the caller
  // builds those before; its deletion loop takes the runtime's last slot.
  into.resources =
      std::make_unique<WorkspaceResources>(WorkspaceResources::Deps{.runtime = o.runtime,
                                                                    .repo = o.repo,
                                                                    .data_dir = o.data_dir,
                                                                    .local_mode = local,
                                                                    .clock = o.clock,
                                                                    .tools = o.tools,
                                                                    .appearance = o.appearance,
                                                                    .log = o.log});
  o.resources = into.resources.get();
  // The canvas store shares the resource store's lock, quotas and deletion.
  into.canvas = into.resources->NewCanvasStore();
  o.canvas = &*into.canvas;
  // The playback copies run as worker jobs of the runtime.
  into.playback = std::make_unique<PlaybackCopies>(*o.runtime, o.repo, o.data_dir, o.log);
  // The support trace and the diagnostic bundles name the brand the
  // appearance settings give now.
  into.diagnostics = std::make_unique<WorkspaceDiagnostics>(
      WorkspaceDiagnostics::Deps{.repo = o.repo,
                                 .data_dir = o.data_dir,
                                 .local_mode = local,
                                 .webview_profile_dir = o.webview_profile_dir,
                                 .clock = o.clock,
                                 .appearance = o.appearance,
                                 .log = o.log});
  o.diagnostics = into.diagnostics.get();
  // The plug-ins (the runtime over the repository's plug-in store, the
  // protocol registry over it) read the platform's switch and keep the
  // official plug-ins current as a start job of the runtime.
  into.plugins = std::make_unique<WorkspacePlugins>(
      WorkspacePlugins::Deps{.runtime = o.runtime,
                             .repo = o.repo,
                             .data_dir = o.data_dir,
                             .clock = o.clock,
                             .platform = into.platform.get(),
                             .places = std::move(plugins.places),
                             .official_updates = plugins.official_updates,
                             .log = o.log});
  o.plugins = into.plugins.get();
  // The prompt service, which the generation road compiles templates
  // through and the routes answer with.
  if (!o.prompts) {
    o.prompts = std::make_shared<const prompts::Service>(o.repo.value_or(repository::Repository()));
  }
  into.prompts = o.prompts;
}

std::unique_ptr<Service> BuildApplication(ServiceOptions o) {
  return std::make_unique<Service>(std::move(o));
}

}  // namespace zolvex::app
