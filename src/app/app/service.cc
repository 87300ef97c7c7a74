#include "app/app/service.h"

#include <fmt/format.h>

#include <vector>

#include "agents/project/service.h"
#include "app/app/diagnostics_glue.h"
#include "app/app/generation_road.h"
#include "app/app/platform_bridge.h"
#include "app/app/plugin_bridges.h"
#include "app/app/provider_cancellation.h"
#include "base/kernel/random.h"
#include "base/kernel/utf8.h"
#include "base/localcrypto/local_crypto.h"
#include "library/asset/service.h"
#include "providers/modelcatalog/routing/route_catalog.h"
#include "providers/plugins/service.h"
#include "store/platformstore/repository_ports.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/depthcapture/service.h"
#include "workbench/canvas/checks.h"
#include "workbench/canvas/host.h"
#include "workbench/canvasworkflow/workspace_workflows.h"

namespace zolvex::app {

Service::Service(ServiceOptions options)
    : options_(std::move(options)),
      runtime_(*options_.runtime),
      clock_(options_.clock != nullptr ? options_.clock : &RealClock()),
      coordinator_(options_.platform->GetCoordinator()) {
  plugin_runtime_ = options_.plugins->SharedRuntime();
  // The workspace's services, once each and in this order; a step may use
  // what the steps before it built.
  // The generation road reads only what the builder handed in; everything
  // below binds calls through it.
  generation_road_ = std::make_unique<GenerationRoad>(
      GenerationRoad::Deps{.repo = options_.repo,
                           .data_dir = options_.data_dir,
                           .local_mode = IsLocalMode(),
                           .clock = clock_,
                           .log = options_.log,
                           .runtime = &runtime_,
                           .platform = options_.platform,
                           .resources = &ResourceService(),
                           .plugins = options_.plugins,
                           .diagnostics = options_.diagnostics,
                           .text_replay = options_.text_replay,
                           .managed = options_.managed,
                           .prompts = options_.prompts,
                           .bind_media_client = options_.bind_media_client,
                           .completion = ImageCompletion()});
  BuildDelivery();
  // The recoveries of failed tasks, and the user's recovery over them,
  // read tasks through the deliverer's views.
  BuildRecoveries();
  BuildTasks();  // takes the dispatcher's loop slot
  // Retry, cancel and the media tools admit through the task service.
  BuildTaskRequests();
  // The workflow templates and the output binding reach the platform, the
  // resources, the deliverer and the task service only when used; they
  // come last so that everything they reach is there.
  BuildWorkflows();
  BuildOutputBinding();
  // Depth capture stores its results through the resource service and its
  // tasks through the task service, both built above.
  BuildDepthCapture();
  // The operations registry binds a call's domain over this service when
  // the call runs, so it needs every member above in place: it comes last.
  BuildOperations();
  if (options_.repo) {
    // The scheduler keeps its own loop under the worker; this slot only
    // starts it, once per worker start.
    LoopSpec workflows;
    workflows.name = "workflow scheduler start";
    workflows.run = [this](const Context& ctx, const LoopPassRunner&) {
      workflows_->StartScheduler(ctx);
    };
    runtime_.FillLoop(LoopSlot::kWorkflowScheduler, std::move(workflows));
    runtime_.FillLoop(LoopSlot::kProviderCancellation,
                      ProviderCancellationLoop(*this, runtime_.WorkerID(), *options_.repo));
  }
}

Service::~Service() {
  // The worker joins whatever still runs before the members it uses go.
  runtime_.JoinWorker();
}

void Service::WriteLog(std::string_view line) const {
  options_.log.WithComponent("app").Warn(line);
}

// ---- Task log rows

Status Service::Log(std::string_view user_id, std::string_view task_id, std::string_view level,
                    std::string_view message, std::string_view payload) {
  return generation_road_->Log(user_id, task_id, level, message, payload);
}

// ---- Provider call log and policy

zolvex::Result<platform::RuntimePolicySetting> Service::RuntimePolicy() {
  return generation_road_->RuntimePolicy();
}

Status Service::LogAPICall(model::ApiCallLog row) {
  return generation_road_->LogAPICall(std::move(row));
}

// ---- Identity

}  // namespace zolvex::app
