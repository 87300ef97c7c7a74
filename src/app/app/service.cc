#include "app/app/service.h"

#include <fmt/format.h>

#include <vector>

#include "agents/ops/task_bind_run.h"
#include "agents/project/service.h"
#include "app/app/generation_road.h"
#include "app/app/provider_cancellation.h"
#include "app/app/service_steps.h"
#include "app/app/task_road.h"
#include "app/app/workspace_diagnostics.h"
#include "app/app/workspace_platform.h"
#include "app/app/workspace_plugins.h"
#include "base/kernel/random.h"
#include "base/kernel/utf8.h"
#include "base/localcrypto/local_crypto.h"
#include "library/asset/service.h"
#include "providers/modelcatalog/routing/route_catalog.h"
#include "providers/plugins/service.h"
#include "store/platformstore/repository_ports.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/depthcapture/service.h"
#include "tasks/taskbinding/task_output_delivery.h"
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
  // The workspace's services, once each and in the order they depend on
  // one another: each step uses only what the steps before it built, both
  // while it is built and when its calls run.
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
  // The deliverer stores outputs through the road's media; the task views
  // of every later step project its deliveries.
  DeliveryParts delivery = BuildDelivery(*this, options_, runtime_, *clock_, *generation_road_);
  deliverer_ = std::move(delivery.deliverer);
  downloads_ = std::move(delivery.downloads);
  // Admission needs the road and the deliverer's views, and neither the
  // recoveries nor the worker.
  task_service_ = BuildTasks(*this, runtime_, options_.repo);
  // Retry, cancel and the media tools admit through the task service.
  TaskRequestParts requests =
      BuildTaskRequests(options_, runtime_, *generation_road_, *downloads_, delivery_wakeup_,
                        ResourceService(), *task_service_);
  retry_cancel_ = std::move(requests.retry_cancel);
  upscale_erase_ = std::move(requests.upscale_erase);
  // The operations registry binds a call's domain over the members above
  // (canvas, repository, road, task service, retry and cancel) when the
  // call runs.
  operations_ = BuildOperations(*this, options_);
  // The output binding runs its binds through the registry.
  OutputBindingParts binding = BuildOutputBinding(options_, runtime_, *deliverer_, *operations_);
  bind_operations_ = std::move(binding.bind_operations);
  output_binder_ = std::move(binding.output_binder);
  task_outputs_ = std::move(binding.task_outputs);
  // The recoveries of failed tasks deliver and bind what they recover,
  // through the deliverer and the binding above.
  if (options_.repo) {
    RecoveryParts recoveries =
        BuildRecoveries(*this, options_, runtime_, *generation_road_, *downloads_, *task_outputs_);
    failed_videos_ = std::move(recoveries.failed_videos);
    failed_images_ = std::move(recoveries.failed_images);
    result_recovery_ = std::move(recoveries.result_recovery);
  }
  // The workflow runs create, retry and cancel tasks and recover a cut
  // upscale through the recoveries.
  workflows_ = BuildWorkflows(options_, runtime_, *generation_road_, *deliverer_, *task_service_,
                              *retry_cancel_, *upscale_erase_, result_recovery_.get());
  // Depth capture stores its results through the resource service and
  // delivers its tasks through the deliverer and the binding.
  depth_capture_ = BuildDepthCapture(*this, options_);
  // Last the worker, whose runs reach every step above, and its
  // dispatcher's loop slot.
  task_worker_ = BuildTaskWorker(*this, options_, runtime_, task_outputs_.get());
  if (options_.repo) {
    // The worker's other loops, whose passes reach the steps above. The
    // delivery recovery retries deliveries, binds and the failed tasks'
    // recoveries.
    LoopSpec delivery;
    delivery.name = "generation delivery recovery";
    delivery.run = [this](const Context& ctx, const LoopPassRunner& runner) {
      RunDeliveryRecovery(ctx, runner);
    };
    runtime_.FillLoop(LoopSlot::kDeliveryRecovery, std::move(delivery));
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
