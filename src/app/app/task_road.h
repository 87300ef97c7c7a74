// The application service's side of the task road, inside the package: the
// adapters that give the task service its ports (the task domain), and the
// task worker, which builds the dispatcher and the terminal writer of the
// service and runs each claimed task through its route attempts.
//
// The generation road's own steps (the generation call, the binding of a
// task's call runtime, the submission key, provider configuration) reach
// the worker through its TaskGeneration, and what a succeeded task is owed
// as the terminal outputs; the service builds the worker over its road and
// its own outputs, a test may derive from RoadGeneration to drive the rest
// of the road against a provider on loopback.
//
// Threading contract: everything here is built once by the service and
// then only read; the adapters and the worker's ports may be called from
// any thread at once. The Application must outlive what is built over it.
#pragma once

// providers/generation/json_map.h needs the complete object type before it.
#include <boost/json/object.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "app/app/application.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "providers/generation/json_map.h"
#include "providers/generation/types.h"
#include "store/model/catalogue_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/task/claimed_execution.h"
#include "tasks/task/generation_task.h"
#include "tasks/task/route_attempt_loop.h"
#include "tasks/task/service.h"
#include "tasks/taskruntime/runtime.h"
#include "tasks/taskruntime/terminal.h"

namespace zolvex::app {

// The generation road as the task worker runs a claimed task through it.
// Every member may be called from any thread at once.
class TaskGeneration {
 public:
  virtual ~TaskGeneration() = default;
  // One generation call (user id, project id, task type, prompt, the
  // opened input JSON).
  virtual zolvex::Result<generation::JsonMap> Generate(const Context& ctx, std::string_view user_id,
                                                       std::string_view project_id,
                                                       std::string_view type,
                                                       std::string_view prompt,
                                                       std::string_view input_json) const = 0;
  // The call runtime of the task's run, with what ends it.
  virtual std::pair<Context, std::function<void()>> BindRuntime(const Context& ctx,
                                                                const model::Task& task) const = 0;
  // The context of a route attempt's provider submission.
  virtual Context WithSubmissionKey(const Context& ctx,
                                    const model::RouteAttempt& attempt) const = 0;
  // The provider configuration with its channel's credentials resolved.
  virtual zolvex::Result<generation::Config> ResolveProviderConfig(
      const generation::Config& config) const = 0;
};

// The workspace's generation road as the worker's TaskGeneration; the road
// outlives it.
class RoadGeneration : public TaskGeneration {
 public:
  explicit RoadGeneration(const GenerationRoad& road) : road_(road) {}

  zolvex::Result<generation::JsonMap> Generate(const Context& ctx, std::string_view user_id,
                                               std::string_view project_id, std::string_view type,
                                               std::string_view prompt,
                                               std::string_view input_json) const override;
  std::pair<Context, std::function<void()>> BindRuntime(const Context& ctx,
                                                        const model::Task& task) const override;
  Context WithSubmissionKey(const Context& ctx, const model::RouteAttempt& attempt) const override;
  zolvex::Result<generation::Config> ResolveProviderConfig(
      const generation::Config& config) const override;

 protected:
  const GenerationRoad& road() const { return road_; }

 private:
  const GenerationRoad& road_;
};

// What the worker runs a task through: the road's generation, which the
// worker owns, and what a succeeded task is owed (delivery, bind, project
// record), which outlives the worker.
struct TaskWorkerRoad {
  std::unique_ptr<const TaskGeneration> generation;
  const taskruntime::TerminalOutputs* outputs = nullptr;
};

// Every port of task admission filled from the service and the workspace
// runtime, over the repository when there is one (without it the project
// check, the insert and the provider control stay unset).
task::Dependencies ServiceTaskDependencies(Application& s, app::WorkspaceRuntime& runtime,
                                           const std::optional<repository::Repository>& repo);

// The task service over the repository's task store with every port filled
// from the service; without a repository it answers "任务服务不可用".
std::shared_ptr<const task::Service> NewTaskDomain(Application& s, app::WorkspaceRuntime& runtime,
                                                   std::optional<repository::Repository> repo);

// The client views of tasks: each read projects the task's deliveries
// (with the live download progress of a running one) and presents it
// without its secrets.
std::shared_ptr<const task::Presenter> ServiceTaskViewPresenter(
    Application& s, const std::optional<repository::Repository>& repo);

// The workspace runtime as the runtime port of task admission: its drain,
// the stop of a local wait and its worker pool.
std::shared_ptr<const task::RuntimePort> ServiceTaskRuntime(app::WorkspaceRuntime& runtime);

// The capability check of a task input against the model it names: the
// video capability resolved through the repository and the local model
// configuration, image and audio against the channel model row.
Status ValidateTaskInputCapability(Application& s, const repository::Repository& repo,
                                   boost::json::object& input);

// A routed task's channel of the user's configuration, named by id, gets
// its address, key and headers from the sealed configuration, as a task
// that names the channel itself does; any other input is left alone.
Status ApplyRoutedLocalChannel(Application& s, boost::json::object& input);

// The route bookkeeping of the service: its router, the route store over
// the repository, the task codec of the data folder and the capability
// check above.
task::RouteBookkeeping ServiceRouteBookkeeping(Application& s, const repository::Repository& repo);

// The coordinator of the service and its dispatcher on the workspace
// runtime's worker. The dispatcher's configuration: the runtime's worker id, slot scope "workers"
// with 60 s slots, 999 slots, the repository's single-process flag, the 45 s lease, 15 s renewal, 5
// s claim limit and 2 s tick of the runtime.
class TaskWorker {
 public:
  // `log` is the process log of the dispatcher and the call log hooks.
  // `diagnostics` holds the support trace the runs' spans go to.
  TaskWorker(Application& s, app::WorkspaceRuntime& runtime, WorkspaceDiagnostics& diagnostics,
             repository::Repository repo, TaskWorkerRoad road, Logger log);
  ~TaskWorker();
  TaskWorker(const TaskWorker&) = delete;
  TaskWorker& operator=(const TaskWorker&) = delete;

  taskruntime::Dispatcher& Dispatcher() { return *runtime_; }
  const taskruntime::Terminal& Terminal() const { return *terminal_; }

  // One claimed task: ExecuteClaimedTask with the worker's ports.
  taskruntime::Outcome ExecuteClaimed(taskruntime::Session& session) const;
  // The generation of one route attempt.
  zolvex::Result<task::GenerationOutput> ProcessTask(const Context& ctx, model::Task task) const;
  // One claim and run on the caller's thread; only its error.
  Status ProcessNextTask();

  // The dispatcher's policy: the worker concurrency of the runtime policy
  // (read through the platform's cache) and the time limit of a run of the
  // type, read afresh within 3 s.
  zolvex::Result<int> WorkerConcurrency() const;
  zolvex::Result<Duration> ExecutionTimeout(std::string_view task_type) const;

  // The run-error hook of the dispatcher: unless the task has succeeded
  // meanwhile, the task log row "后台任务处理失败" with the error's
  // diagnostic summary.
  void OnExecutionError(const model::Task& task, const Error& err) const;

 private:
  Application& s_;
  repository::Repository repo_;
  std::unique_ptr<const TaskGeneration> road_generation_;
  task::GenerationTaskPorts generation_;
  task::RouteAttemptLoopPorts loop_;
  task::ClaimedTaskDeps claimed_;
  std::unique_ptr<taskruntime::Terminal> terminal_;
  // Last: its renewal timer is joined before the ports it calls go.
  std::unique_ptr<taskruntime::Dispatcher> runtime_;
};

// The dispatcher's tick when its configuration gives none.
inline constexpr Duration kTaskDispatchTick = taskruntime::kDefaultDispatchInterval;

}  // namespace zolvex::app
