// The application service's side of the task road, inside the package: the
// adapters that give the task service its ports (the task domain), and the
// task worker, which builds the dispatcher, the terminal writer and the
// claimed run (task::ClaimedRun) the dispatcher hands each claim to.
//
// The task service's ports reach the settings, the road and the deliverer
// (TaskDomainParts); the worker's claimed run generates through the
// generation road, saves through the completions and hands a succeeded
// task to the terminal outputs, each held by reference (TaskWorkerRoad).
// The builder builds both over its own parts.
//
// Threading contract: everything here is built once by the builder and
// then only read; the adapters and the worker's ports may be called from
// any thread at once. What they are built over must outlive them.
#pragma once

// providers/generation/json_map.h needs the complete object type before it.
#include <boost/json/object.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "app/app/application.h"
#include "app/app/local_media_jobs.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "providers/generation/json_map.h"
#include "providers/generation/types.h"
#include "store/model/catalogue_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/task/claimed_run.h"
#include "tasks/task/generation_task.h"
#include "tasks/task/route_attempt_loop.h"
#include "tasks/task/service.h"
#include "tasks/taskruntime/dispatcher.h"
#include "tasks/taskruntime/terminal.h"

namespace zolvex::app {

// What the worker runs a task through, by reference: the generation road
// (the claimed run's task::TaskGeneration, and the terminal writer's task
// log and failure words), built first, and what a succeeded task is owed
// (delivery, bind, project record); both outlive the worker. A test
// that needs a provider call of its own gives the road an image runner
// (ServiceOptions::image_runner) and drives the rest of the road.
struct TaskWorkerRoad {
  const GenerationRoad& generation;
  const taskruntime::TerminalOutputs* outputs = nullptr;
  // The one completion save and depth capture, built before the worker;
  // a run that reaches one that is absent answers that the workspace is
  // not initialised.
  const resource::TaskCompletions* completions = nullptr;
  depthcapture::Service* depth_capture = nullptr;
};

// What the task service's ports reach, by reference: the settings and
// services the builder handed in, the generation road and the deliverer,
// all built before the task service and outliving it.
struct TaskDomainParts {
  const ServiceOptions& options;
  const GenerationRoad& road;
  const taskdelivery::Deliverer& deliverer;
};

// Every port of task admission filled from those parts and the workspace
// runtime, over the repository when there is one (without it the project
// check, the insert and the provider control stay unset).
task::Dependencies ServiceTaskDependencies(const TaskDomainParts& p, app::WorkspaceRuntime& runtime,
                                           const std::optional<repository::Repository>& repo);

// The task service over the repository's task store with every port filled
// from the parts; without a repository it answers "任务服务不可用".
std::shared_ptr<const task::Service> NewTaskDomain(const TaskDomainParts& p,
                                                   app::WorkspaceRuntime& runtime,
                                                   std::optional<repository::Repository> repo);

// The client views of tasks: each read projects the task's deliveries
// (with the live download progress of a running one) and presents it
// without its secrets.
std::shared_ptr<const task::Presenter> ServiceTaskViewPresenter(
    const managed::Service* managed, const GenerationRoad& road,
    const taskdelivery::Deliverer& deliverer, const std::optional<repository::Repository>& repo);

// The task service's reads over a read connection: a task's row, its
// stored outputs and its dispatch evidence are all read through `reader`,
// so reads that run side by side do not queue on the writing connection.
// It answers Get and GetEach as the service does; it admits and changes
// nothing.
std::shared_ptr<const task::Service> ReadOnlyTaskService(const TaskDomainParts& p,
                                                         const repository::Repository& reader);

// The workspace runtime as the runtime port of task admission: its drain,
// the stop of a local wait and its worker pool.
std::shared_ptr<const task::RuntimePort> ServiceTaskRuntime(app::WorkspaceRuntime& runtime);

// The capability check of a task input against the model it names: the
// video capability resolved through the repository and the local model
// configuration, image and audio against the channel model row.
Status ValidateTaskInputCapability(const GenerationRoad& road, const repository::Repository& repo,
                                   boost::json::object& input);

// A routed task's channel of the user's configuration, named by id, gets
// its address, key and headers from the sealed configuration, as a task
// that names the channel itself does; any other input is left alone.
Status ApplyRoutedLocalChannel(const GenerationRoad& road, boost::json::object& input);

// The route bookkeeping of the service: its router, the route store over
// the repository, the task codec of the data folder and the capability
// check above.
task::RouteBookkeeping ServiceRouteBookkeeping(const ServiceOptions& o, const GenerationRoad& road,
                                               const repository::Repository& repo);

// The task worker: the dispatcher on the workspace runtime's worker, the
// terminal writer, the route attempts over the service's router and store,
// the local jobs, and the claimed run (task::ClaimedRun) over them, which
// the dispatcher hands each claim to. The dispatcher's configuration: the
// runtime's worker id, slot scope "workers" with 60 s slots, 999 slots, the
// repository's single-process flag, the 45 s lease, 15 s renewal, 5 s
// claim limit and 2 s tick of the runtime. The worker itself answers the
// dispatcher's policy.
class TaskWorker final : public taskruntime::Policy {
 public:
  // `log` is the process log of the dispatcher. `o` holds the settings and
  // services the builder handed in; it and every part of `road` outlive
  // the worker.
  TaskWorker(const ServiceOptions& o, app::WorkspaceRuntime& runtime, repository::Repository repo,
             TaskWorkerRoad road, Logger log);
  ~TaskWorker() override;
  TaskWorker(const TaskWorker&) = delete;
  TaskWorker& operator=(const TaskWorker&) = delete;

  taskruntime::Dispatcher& Dispatcher() { return *runtime_; }
  const taskruntime::Terminal& Terminal() const { return terminal_; }
  // The claimed run the dispatcher hands each claim to.
  const task::ClaimedRun& Run() const { return claimed_; }
  // One claim and run on the caller's thread, under `ctx`; only its error.
  Status ProcessNextTask(const Context& ctx = Context::Background());

  // The dispatcher's policy: the worker concurrency of the runtime policy
  // (read through the platform's cache) and the time limit of a run of the
  // type, read afresh within 3 s.
  zolvex::Result<int> WorkerConcurrency(const Context& ctx) const override;
  zolvex::Result<Duration> ExecutionTimeout(const Context& ctx,
                                            std::string_view task_type) const override;

 private:
  const ServiceOptions& options_;
  repository::Repository repo_;
  taskruntime::Terminal terminal_;
  task::StoredRouteAttempts routes_;
  LocalMediaJobs local_jobs_;
  task::ClaimedRun claimed_;
  // Last: its renewal timer is joined before the parts it calls go.
  std::unique_ptr<taskruntime::Dispatcher> runtime_;
};

// The dispatcher's tick when its configuration gives none.
inline constexpr Duration kTaskDispatchTick = taskruntime::kDefaultDispatchInterval;

}  // namespace zolvex::app
