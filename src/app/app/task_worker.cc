// The task worker of the application service: the terminal writer, the
// route attempts and the local jobs over the service's parts, the claimed
// run over them, and the dispatcher that hands each claim to it.
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "agents/project/task_outcomes.h"
#include "app/app/application.h"
#include "app/app/generation_road.h"
#include "app/app/local_media_jobs.h"
#include "app/app/service_steps.h"
#include "app/app/task_road.h"
#include "app/app/workspace_platform.h"
#include "library/resource/task_completions.h"
#include "tasks/taskbinding/task_output_delivery.h"
#include "tasks/taskruntime/adapters.h"
#include "tasks/textreplay/service.h"

namespace zolvex::app {
namespace {

constexpr Duration kTaskSlotTTL = std::chrono::seconds(60);
constexpr int kTaskMaxSlots = 999;
// A slow database must not hold a run's start for long.
constexpr Duration kExecutionPolicyReadLimit = std::chrono::seconds(3);

// The completion save of a workspace that has none: every save answers
// that the workspace is not initialised.
class UnavailableCompletions final : public resource::Completions {
 public:
  Status Save(model::Task&, std::string_view, std::string_view, bool) const override {
    return Fail(WorkspaceNotInitialized());
  }
};

const resource::Completions& CompletionsOr(const resource::TaskCompletions* completions) {
  static const UnavailableCompletions unavailable;
  if (completions == nullptr) return unavailable;
  return *completions;
}

// The terminal writer: the row through the repository; the task log, the
// failure words and what it leaves behind through the road; streamed text
// through the text replay store; a succeeded task to its outputs.
taskruntime::TerminalDependencies TerminalOf(const GenerationRoad& road,
                                             const repository::Repository& repo,
                                             const taskruntime::TerminalOutputs* outputs) {
  taskruntime::TerminalDependencies td;
  td.repository = repo;
  // A build without the text replay store has no streamed text to
  // finalise; asking for it would log a failure for every task.
  if (auto replay = road.TextReplay()) td.replay = *replay;
  td.logger = &road;
  td.failures = &road;
  td.outputs = outputs;
  td.clock = &road.clock();
  return td;
}

}  // namespace

TaskWorker::TaskWorker(const ServiceOptions& o, app::WorkspaceRuntime& runtime,
                       repository::Repository repo, TaskWorkerRoad road, Logger log)
    : options_(o),
      repo_(std::move(repo)),
      terminal_(TerminalOf(road.generation, repo_, road.outputs)),
      routes_(ServiceRouteBookkeeping(o, road.generation, repo_)),
      local_jobs_(o, road.depth_capture, repo_, road.generation, road.outputs),
      claimed_(task::ClaimedRunParts{.repo = repo_,
                                     .terminal = terminal_,
                                     .generation = road.generation,
                                     .routes = routes_,
                                     .completions = CompletionsOr(road.completions),
                                     .local_jobs = &local_jobs_,
                                     .turnarounds = o.project_outcomes,
                                     .clock = road.generation.clock()}) {
  // The road is built first and outlives the worker, which is built last.
  taskruntime::Dependencies d;
  d.worker = taskruntime::WorkerHostFor(runtime.BackgroundWorkers());
  d.repository = taskruntime::RepositoryAdapter(repo_);
  d.coordinator =
      taskruntime::SlotCoordinatorAdapter(o.platform->GetCoordinator(), repo_.SingleProcess());
  // The dispatcher asks the worker's policy and hands each claim to the
  // claimed run; the runtime cancels a run the user stops.
  d.policy = this;
  d.executor = &claimed_;
  d.cancels = &runtime;
  d.log = log;
  d.config.worker_id = runtime.WorkerID();
  d.config.slot_ttl = kTaskSlotTTL;
  d.config.max_slots = kTaskMaxSlots;
  d.config.single_process = repo_.SingleProcess();
  d.clock = &road.generation.clock();
  runtime_ = std::make_unique<taskruntime::Dispatcher>(std::move(d));
}

TaskWorker::~TaskWorker() {
  if (runtime_) runtime_->Close();
}

zolvex::Result<int> TaskWorker::WorkerConcurrency(const Context&) const {
  ZX_ASSIGN_OR_RETURN(platform::RuntimeTaskPolicy policy,
                      options_.platform->RuntimeConcurrencySetting());
  return policy.worker_concurrency;
}

zolvex::Result<Duration> TaskWorker::ExecutionTimeout(const Context&,
                                                      std::string_view task_type) const {
  const Context bounded = Context::Background().WithTimeout(kExecutionPolicyReadLimit);
  auto policy = WorkspaceRuntimePolicy(repo_.WithContext(bounded), options_.mode == "local");
  bounded.Cancel();
  if (!policy) return Fail(policy.error());
  const platform::RuntimeTaskPolicy& t = policy->task;
  // The storyboard minutes have no type of their own here.
  return task::TaskExecutionTimeoutWithMinutes(task_type, t.video_timeout_minutes,
                                               t.image_timeout_minutes, t.audio_timeout_minutes,
                                               t.text_timeout_minutes, t.default_timeout_minutes);
}

Status TaskWorker::ProcessNextTask(const Context& ctx) {
  taskruntime::Outcome out = runtime_->ProcessOne(ctx);
  if (out.err) return Fail(*out.err);
  return Ok();
}

// ---- The service's task steps

std::shared_ptr<const task::Service> BuildTasks(const ServiceOptions& o, WorkspaceRuntime& runtime,
                                                const GenerationRoad& road,
                                                const taskdelivery::Deliverer& deliverer) {
  return NewTaskDomain(TaskDomainParts{.options = o, .road = road, .deliverer = deliverer}, runtime,
                       o.repo);
}

std::unique_ptr<TaskWorker> BuildTaskWorker(const ServiceOptions& o, WorkspaceRuntime& runtime,
                                            const GenerationRoad& road,
                                            const resource::TaskCompletions* completions,
                                            depthcapture::Service* depth_capture,
                                            const taskbinding::TaskOutputDelivery* outputs) {
  if (!o.repo) return nullptr;
  TaskWorkerRoad parts{.generation = road,
                       .outputs = outputs,
                       .completions = completions,
                       .depth_capture = depth_capture};
  auto worker = std::make_unique<TaskWorker>(o, runtime, *o.repo, parts, o.log);
  // One dispatch pass per tick as a counted loop pass, so a storage
  // migration waits for a claim in flight and a paused worker claims
  // nothing; the runs it starts are worker jobs.
  TaskWorker* held = worker.get();
  runtime.FillLoop(LoopSlot::kTaskDispatcher,
                   LoopSpec{"task dispatcher",
                            Duration::zero(),
                            held->Dispatcher().config().dispatch_interval,
                            [held](const Context& ctx) { held->Dispatcher().Dispatch(ctx); },
                            {}});
  return worker;
}

// ---- The service's task members

const task::Service& Application::TaskService() { return *task_service_; }

}  // namespace zolvex::app
