// The steps that build the task road and the flows over it, one function
// each, beside the adapters it builds. BuildApplication (app/app/
// builder.cc) calls them in the order they depend on one another and
// keeps what each returns in its record, app::Application; a step is
// handed, by reference, only what the steps before it built, so its
// parameters are its place in that order (builder.cc gives the reason
// for each). No step is handed the record itself.
//
// Threading contract: the steps run once, on the builder's thread.
#pragma once

#include <memory>
#include <optional>

#include "app/app/runtime.h"
#include "store/repository/core/repository.h"

namespace zolvex {
class Clock;
}
namespace zolvex::asset {
class Service;
}
namespace zolvex::resource {
class TaskCompletions;
class WakeQueue;
}  // namespace zolvex::resource
namespace zolvex::canvasworkflow {
struct CompileHostConfig;
}
namespace zolvex::managed {
class UpscaleAndErase;
}
namespace zolvex::depthcapture {
class Service;
}
namespace zolvex::canvasworkflow {
class WorkspaceWorkflows;
}
namespace zolvex::task {
class FailedImageRecovery;
class FailedVideoRecovery;
class ResultRecovery;
class RetryAndCancel;
class Service;
}  // namespace zolvex::task
namespace zolvex::ops {
class Registry;
class TaskBindOperations;
}  // namespace zolvex::ops
namespace zolvex::taskdelivery {
class Deliverer;
class DownloadControl;
}  // namespace zolvex::taskdelivery
namespace zolvex::taskbinding {
class OutputBinder;
class TaskOutputDelivery;
}  // namespace zolvex::taskbinding

namespace zolvex::app {

class GenerationRoad;    // app/app/generation_road.h
class WorkspaceRuntime;  // app/app/runtime.h
class TaskWorker;        // app/app/task_road.h
struct ServiceOptions;
struct OperationSessionParts;  // app/app/operation_session.h

// The deliverer of task outputs and the result downloads' control.
struct DeliveryParts {
  std::shared_ptr<taskdelivery::Deliverer> deliverer;
  std::shared_ptr<taskdelivery::DownloadControl> downloads;
};
// The deliverer stores outputs through the road's media and the resource
// store; its media port opens result downloads through the download control
// built with it. Fills `o.completion.prepare_result` from the road when the
// builder left it unset. (generation_delivery.cc)
DeliveryParts BuildDelivery(ServiceOptions& o, WorkspaceRuntime& runtime, const Clock& clock,
                            GenerationRoad& road);

// The one save of a task's success within the storage quota, which wakes
// the delivery pass: over the road (its runtime policy, and the compile
// port whose workflow source a canvas generation's save records) and the
// result preparation the delivery step filled in; none without a
// repository. (workspace_resources.cc)
std::unique_ptr<resource::TaskCompletions> BuildCompletions(const ServiceOptions& o,
                                                            WorkspaceRuntime& runtime,
                                                            const Clock& clock,
                                                            const GenerationRoad& road,
                                                            resource::WakeQueue& delivery_wakeup);
// The workflows' compile port configuration over the road and the settings
// handed in. (workflow_host.cc)
canvasworkflow::CompileHostConfig WorkflowCompileConfig(const ServiceOptions& o,
                                                        const GenerationRoad& road);

// The task service over the repository's task store; its ports reach the
// road and the deliverer's views. (task_worker.cc)
std::shared_ptr<const task::Service> BuildTasks(const ServiceOptions& o, WorkspaceRuntime& runtime,
                                                const GenerationRoad& road,
                                                const taskdelivery::Deliverer& deliverer);

// The user's retry and cancel and the managed media tools, which admit
// through the task service. (task_flows.cc)
struct TaskRequestParts {
  std::shared_ptr<task::RetryAndCancel> retry_cancel;
  std::shared_ptr<managed::UpscaleAndErase> upscale_erase;
};
TaskRequestParts BuildTaskRequests(const ServiceOptions& o, WorkspaceRuntime& runtime,
                                   GenerationRoad& road, taskdelivery::DownloadControl& downloads,
                                   resource::WakeQueue& delivery_wakeup, asset::Service& resources,
                                   const task::Service& tasks);

// The operations registry with the default table, and the parts its
// calls' sessions are bound over when a call runs (each a part built
// before this step, by reference). (operation_session.cc)
struct OperationParts {
  std::shared_ptr<const OperationSessionParts> sessions;
  std::shared_ptr<ops::Registry> registry;  // binds over `sessions`
};
OperationParts BuildOperations(OperationSessionParts sessions, const ServiceOptions& o);

// The placement of outputs and failures into nodes and messages, through
// the registry, and what every succeeded task is owed; none without a
// repository. (task_flows.cc)
struct OutputBindingParts {
  std::unique_ptr<ops::TaskBindOperations> bind_operations;
  std::shared_ptr<taskbinding::OutputBinder> output_binder;
  std::unique_ptr<taskbinding::TaskOutputDelivery> task_outputs;
};
OutputBindingParts BuildOutputBinding(const ServiceOptions& o, WorkspaceRuntime& runtime,
                                      taskdelivery::Deliverer& deliverer,
                                      ops::Registry& operations);

// The recoveries of failed tasks and the user's recovery over them, which
// save through the completions and deliver and bind through the parts
// above; none without a repository. (task_flows.cc)
struct RecoveryParts {
  std::shared_ptr<task::FailedVideoRecovery> failed_videos;
  std::shared_ptr<task::FailedImageRecovery> failed_images;
  std::shared_ptr<const task::ResultRecovery> result_recovery;
};
RecoveryParts BuildRecoveries(const ServiceOptions& o, WorkspaceRuntime& runtime,
                              const Clock& clock, GenerationRoad& road,
                              const taskdelivery::Deliverer& deliverer,
                              taskdelivery::DownloadControl& downloads, const task::Service& tasks,
                              const resource::TaskCompletions& completions,
                              const taskbinding::TaskOutputDelivery& outputs);

// The canvas workflows: templates, the runtime's workflow mutex and the
// recipe host, whose runs create, retry, cancel and recover tasks.
// (workflow_host.cc)
std::unique_ptr<canvasworkflow::WorkspaceWorkflows> BuildWorkflows(
    const ServiceOptions& o, WorkspaceRuntime& runtime, GenerationRoad& road,
    const taskdelivery::Deliverer& deliverer, const task::Service& tasks,
    const task::RetryAndCancel& retry_cancel, const managed::UpscaleAndErase& tools,
    const task::ResultRecovery* recoveries);

// Depth capture with its media port over the resource service and its task
// port, which logs through the road and delivers through the task outputs
// (none without a repository). (depth_capture_ports.cc)
std::shared_ptr<depthcapture::Service> BuildDepthCapture(
    const ServiceOptions& o, asset::Service& resources, const GenerationRoad& road,
    const taskbinding::TaskOutputDelivery* outputs);

// The task worker over the road, the completions, depth capture and the
// outputs it is owed, and its dispatcher's loop slot; none without a
// repository. (task_worker.cc)
std::unique_ptr<TaskWorker> BuildTaskWorker(const ServiceOptions& o, WorkspaceRuntime& runtime,
                                            const GenerationRoad& road,
                                            const resource::TaskCompletions* completions,
                                            depthcapture::Service* depth_capture,
                                            const taskbinding::TaskOutputDelivery* outputs);

// What the delivery recovery loop's passes reach, each built before the
// builder fills the loop's slot: the settings (the data folder, the log,
// the assistant's continuations and idle turns), the runtime, the road's
// image attempts, the delivery wake-up, the deliverer, the output binder
// and the failed videos' recovery (none without a repository).
struct DeliveryRecoveryParts {
  const ServiceOptions& settings;
  WorkspaceRuntime& runtime;
  const Clock& clock;
  const GenerationRoad& road;
  resource::WakeQueue& wakeup;
  taskdelivery::Deliverer& deliverer;
  taskbinding::OutputBinder& binder;
  task::FailedVideoRecovery* failed_videos;
};
// The loop's run: sweeps what a run that died left behind, then the fast
// passes (failed images and videos, the assistant's continuations) and the
// slow ones (idle turns, incomplete deliveries, pending binds and failure
// write-backs) until `ctx` ends. (generation_delivery.cc)
void RunDeliveryRecovery(const DeliveryRecoveryParts& p, const Context& ctx,
                         const LoopPassRunner& runner);

}  // namespace zolvex::app
