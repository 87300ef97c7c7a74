// Application is the builder's record of an open workspace's task road
// and the flows over it. BuildApplication (app/app/builder.h) builds each
// part with a step of app/app/service_steps.h, in the order they depend on
// one another, and makes the record last, handing it every part it built
// (ApplicationParts); the record keeps what each step returned as one
// member:
// the generation road, which reads only what was handed in; the deliverer
// of task outputs; the task service; retry, cancel and the media tools; the
// operations registry; the output binding, which binds through it; the
// recoveries of failed tasks, which deliver and bind; the canvas
// workflows, which recover through them; depth capture; last the task
// worker with its dispatcher, whose runs reach all of these. Nothing here
// is built on first use or replaced. The reads below hand those parts, and
// the services and settings the builder handed in (ServiceOptions), to the
// composition root, the routes and the flows that still reach them.
// Members whose domain is not part of this build answer NotBuilt
// (base/kernel/not_built.h), never a pretended success.
//
// Threading contract. Every method may be called from any thread at once.
// The runtime's locks are taken in the runtime's order (runtime.h).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app/runtime.h"
#include "app/app/service_options.h"
#include "app/app/service_steps.h"
#include "app/app/workspace_basics.h"
#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/platform/runtime_policy.h"
#include "library/resource/wake_queue.h"
#include "store/model/task_records.h"

namespace zolvex::mediaattempt {
class Completion;
}
namespace zolvex::plugins {
class PluginRuntime;
}

namespace zolvex::app {

class OperationSession;  // app/app/operation_session.h

struct AppServices;

// What the builder built for the record, in its order; the record takes it
// whole (BuildApplication, app/app/builder.cc).
struct ApplicationParts {
  std::unique_ptr<resource::WakeQueue> delivery_wakeup;
  std::unique_ptr<GenerationRoad> generation_road;
  DeliveryParts delivery;
  std::unique_ptr<resource::TaskCompletions> completions;
  std::shared_ptr<const task::Service> task_service;
  TaskRequestParts requests;
  OperationParts operations;
  OutputBindingParts binding;
  RecoveryParts recoveries;
  std::unique_ptr<canvasworkflow::WorkspaceWorkflows> workflows;
  std::shared_ptr<depthcapture::Service> depth_capture;
  std::unique_ptr<TaskWorker> task_worker;
};

class Application {
 public:
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  bool IsLocalMode() const { return options_.mode == "local"; }
  const std::filesystem::path& DataDir() const { return options_.data_dir; }
  const Clock& GetClock() const { return *clock_; }
  // The services and settings the builder handed in.
  const ServiceOptions& Options() const { return options_; }

  // ---- Resources
  // The resource service handed in, for the flows still inside the
  // application; everyone else holds it from the composition root.
  asset::Service& ResourceService();
  // The one save of a task's success within the storage quota, which
  // wakes the delivery pass once saved; none without a repository.
  const resource::TaskCompletions* Completions() const { return completions_.get(); }
  // The delivery pass's wake-up (room for one signal).
  resource::WakeQueue& DeliveryWakeup() { return *delivery_wakeup_; }

  // ---- Operations
  // The registry through which this service runs its own operations (task
  // output binds, message attach), filled with the default table when the
  // service is built and only read afterwards.
  ops::Registry& OperationRegistry();
  // What the registry's operation sessions are bound over.
  const OperationSessionParts& OperationSessions() const { return *operations_.sessions; }

  // ---- The generation road
  // The generation runtime, its configuration resolution, progress
  // registries and image attempts; built first, never replaced.
  const GenerationRoad& Generation() const { return *generation_road_; }

  // What every succeeded task is owed: its outputs put into the asset
  // library (an output that could not be stored is recorded for the
  // recovery pass and its error returned), bound, and recorded with its
  // project; none without a repository.
  const taskbinding::TaskOutputDelivery* TaskOutputs() const { return binding_.task_outputs.get(); }

  // The workspace's one deliverer, built with the service.
  taskdelivery::Deliverer& GenerationDeliverer();
  // The result downloads' deadlines, pause and resume, built with the
  // deliverer; its windows also pass the result download gate above.
  taskdelivery::DownloadControl& GenerationDownloads();

  // ---- Tasks
  // The task service: admission through this workspace's catalogue, sealed
  // secrets, scope rule, storage quota and worker. Built with the service.
  const task::Service& TaskService();
  // The task worker with its dispatcher, whose ProcessNextTask claims one
  // due task and runs it on the caller's thread, beside the dispatcher
  // loop; none without a repository.
  TaskWorker* Worker() const { return task_worker_.get(); }

  // ---- The task road's flows (app/app/task_flows.cc), built once each
  // The user's recovery of a task's result (POST /tasks/:id/recover) and
  // the recoveries of failed tasks it owns: its Videos() are those of
  // failed video, upscale, erase and managed audio tasks, with the
  // provider query. None without a repository.
  const task::ResultRecovery* Recoveries() const;
  // The user's retry and cancel, which pause and resume a succeeded task's
  // delivery.
  const task::RetryAndCancel& RetryCancel() const;
  // The managed media tools: upscaling and smart erasing.
  const managed::UpscaleAndErase& ManagedTools() const;
  // The placement of delivered outputs into their canvas nodes and
  // conversation messages; none without a repository.
  taskbinding::OutputBinder* OutputBinding();

  // ---- Canvas workflows (app/app/workflow_host.cc)
  // The workspace's canvas workflows: the presented catalogue, the
  // template store and run services over it, built with the service over
  // its task road and the runtime's worker and workflow mutex; no
  // templates or runs without a repository.
  canvasworkflow::WorkspaceWorkflows& Workflows();

  // ---- Depth capture
  // The depth capture service, built with the service over the data
  // folder, the media port of this service and the task port of the task
  // worker; the desktop shell and the composition root reach its
  // downloadable components through it too.
  std::shared_ptr<depthcapture::Service> DepthCapture();

 private:
  // Only the builder makes the record, once every part is built: the
  // settings the parts keep a reference to, and the parts.
  friend std::unique_ptr<Application> BuildApplication(AppServices& into, ServiceOptions o);
  Application(std::unique_ptr<ServiceOptions> settings, ApplicationParts parts);

  repository::Repository& Repo() { return *options_.repo; }

  std::unique_ptr<ServiceOptions> settings_;
  ServiceOptions& options_;
  WorkspaceRuntime& runtime_;
  const Clock* clock_;
  std::shared_ptr<platform::Coordinator> coordinator_;
  // First built and last gone: every member below may reach it.
  std::unique_ptr<GenerationRoad> generation_road_;
  // The plug-ins' runtime, null when it did not open; set at construction.
  std::shared_ptr<plugins::PluginRuntime> plugin_runtime_;
  std::unique_ptr<canvasworkflow::WorkspaceWorkflows> workflows_;
  std::shared_ptr<depthcapture::Service> depth_capture_;
  std::unique_ptr<resource::WakeQueue> delivery_wakeup_;

  // What each step of app/app/service_steps.h returns, kept as it returns
  // it; never replaced. Shared pointers' deleters are made where they are
  // built.
  DeliveryParts delivery_;
  OperationParts operations_;
  OutputBindingParts binding_;
  std::unique_ptr<resource::TaskCompletions> completions_;
  RecoveryParts recoveries_;  // none without a repository
  TaskRequestParts requests_;

  // The task service and the worker with its dispatcher. Last, so they go
  // first: the dispatcher's renewal timer is joined before anything it
  // reads.
  std::shared_ptr<const task::Service> task_service_;
  std::unique_ptr<TaskWorker> task_worker_;
};

}  // namespace zolvex::app
