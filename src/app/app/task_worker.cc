// The task worker of the application service: the dispatcher built with the
// service's configuration and ports, the terminal writer, and the
// execution of each claimed task with the service's functions.
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "agents/project/task_outcomes.h"
#include "app/app/application.h"
#include "app/app/generation_binding.h"
#include "app/app/generation_road.h"
#include "app/app/local_media_jobs.h"
#include "app/app/service_steps.h"
#include "app/app/task_road.h"
#include "app/app/user_facing.h"
#include "app/app/workspace_diagnostics.h"
#include "app/app/workspace_platform.h"
#include "base/localcrypto/task_codec.h"
#include "diagnostics/supporttrace/recorder.h"
#include "library/resource/task_completions.h"
#include "providers/failure/provider_text.h"
#include "providers/failure/stored.h"
#include "providers/generation/transport/request_evidence.h"
#include "providers/generation/transport/runtime_binding.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/mediaattempt/service.h"
#include "tasks/task/admission_rules.h"
#include "tasks/task/execution_rules.h"
#include "tasks/taskbinding/task_output_delivery.h"
#include "tasks/taskruntime/adapters.h"
#include "tasks/textreplay/service.h"

namespace zolvex::app {
namespace {

constexpr Duration kTaskSlotTTL = std::chrono::seconds(60);
constexpr int kTaskMaxSlots = 999;
// A slow database must not hold a run's start for long.
constexpr Duration kExecutionPolicyReadLimit = std::chrono::seconds(3);

constexpr char kExecErrorMessage[] = "后台任务处理失败";

using TaskLogFn = std::function<Status(std::string_view, std::string_view, std::string_view,
                                       std::string_view, std::string_view)>;

}  // namespace

TaskWorker::TaskWorker(const ServiceOptions& o, app::WorkspaceRuntime& runtime,
                       WorkspaceDiagnostics& diagnostics, repository::Repository repo,
                       TaskWorkerRoad road, Logger log)
    : options_(o), road_(road.generation), repo_(std::move(repo)) {
  // The road is built first and outlives the worker, which is built last.
  const GenerationRoad& gen = road.generation;
  const Clock* clock = &gen.clock();
  const localcrypto::TaskCodec codec{o.data_dir.string()};
  auto decrypt = [codec](std::string_view text) { return codec.DecryptInputJSON(text); };
  TaskLogFn task_log = [&gen](std::string_view user_id, std::string_view task_id,
                              std::string_view level, std::string_view message,
                              std::string_view payload) {
    return gen.Log(user_id, task_id, level, message, payload);
  };

  // The generation of one route attempt.
  generation_.start_trace = [&diagnostics](const Context& ctx, const model::Task& task) {
    supporttrace::Started span = StartTaskSpan(diagnostics, ctx, "generation.execute", task);
    return std::pair<Context, std::function<void(std::string_view)>>(span.ctx, span.end);
  };
  generation_.failure_reason = [](const std::optional<Error>& err) {
    return SupportFailureReason(err ? &*err : nullptr);
  };
  generation_.validate_type = [](std::string_view type) { return task::ValidateType(type); };
  generation_.decrypt_input_json = decrypt;
  generation_.build_runtime = [&gen](const Context& ctx, const model::Task& task) {
    return gen.Binding().BindTask(ctx, task);
  };
  generation_.generate = [&gen](const Context& ctx, std::string_view user_id,
                                std::string_view project_id, std::string_view type,
                                std::string_view prompt, std::string_view input) {
    return gen.ProcessZadavuGenerationTask(ctx, user_id, project_id, type, prompt, input);
  };
  // A task run again under the same attempt resends its frozen image
  // request instead of building a new one.
  generation_.recover_image_submission = [&gen](const Context& ctx, const model::Task& task) {
    mediaattempt::ResumedSubmission resumed = gen.MediaAttempts().RecoverImageSubmission(ctx, task);
    return task::RecoveredImage{.handled = resumed.handled, .result = std::move(resumed.result)};
  };

  // The route attempt loop over the service's route bookkeeping.
  task::BindRouteBookkeeping(ServiceRouteBookkeeping(o, gen, repo_), loop_);
  loop_.process = [this](const Context& ctx, model::Task task) {
    return ProcessTask(ctx, std::move(task));
  };
  loop_.log = task_log;
  loop_.with_submission_key = [](const Context& ctx, const model::RouteAttempt* attempt) {
    if (attempt == nullptr) return ctx;
    return WithProviderSubmissionKey(ctx, *attempt);
  };
  loop_.clock = clock;

  // The terminal writer.
  taskruntime::TerminalDependencies td;
  td.repository = repo_;
  // A build without the text replay store has no streamed text to
  // finalise; asking for it would log a failure for every task.
  if (auto replay = gen.TextReplay()) td.replay = *replay;
  // The road writes the task log rows, words a failure and records what
  // it leaves behind; it outlives the worker.
  td.logger = &gen;
  td.failures = &gen;
  td.outputs = road.outputs;
  td.clock = clock;
  terminal_ = std::make_unique<taskruntime::Terminal>(std::move(td));

  // Claimed execution.
  claimed_.repo = repo_;
  claimed_.terminal = terminal_.get();
  claimed_.log = task_log;
  claimed_.begin_route_attempt =
      task::BeginRouteAttemptPort(ServiceRouteBookkeeping(o, gen, repo_));
  claimed_.execute_route = [this](const Context& ctx, model::Task& task,
                                  std::optional<model::RouteAttempt> attempt) {
    return task::ExecuteRouteAttemptLoop(ctx, task, std::move(attempt), loop_);
  };
  claimed_.persist_generated_media = [&gen](generation::JsonMap result, const model::Task& task) {
    return gen.PersistTaskGeneratedMediaResult(std::move(result), task);
  };
  claimed_.decrypt_input_json = decrypt;
  claimed_.finalize_character_turnaround =
      [outcomes = o.project_outcomes](const generation::JsonMap& result, const model::Task& task) {
        return outcomes->FinalizeCharacterTurnaround(result.get(), task);
      };
  claimed_.resolve_provider_config = [&gen](const generation::Config& config) {
    return gen.ResolveProviderConfig(config);
  };
  // An image the provider may have made is parked for recovery, never
  // failed; only a failure that proves no job ended the task.
  claimed_.should_defer_image_recovery = [&gen](const Error& err, bool obtained,
                                                const model::Task& task) {
    return gen.MediaAttempts().ShouldDeferImageRecovery(err, obtained, task);
  };
  claimed_.defer_image_recovery = [&gen](const model::Task& task) {
    return gen.MediaAttempts().DeferImageRecovery(task);
  };
  claimed_.image_task_ended = [](const Error& err) { return mediaattempt::ImageTaskEnded(err); };
  // The one completion save, built before the worker.
  claimed_.save_completion = [completions = road.completions](
                                 model::Task& task, std::string_view result_json,
                                 std::string_view raw, bool keep_raw) -> Status {
    if (completions == nullptr) return Fail(WorkspaceNotInitialized());
    return completions->Save(task, result_json, raw, keep_raw);
  };
  claimed_.retired_agent_task = [](const model::Task& task) {
    return task::RetiredAgentTask(&task);
  };
  claimed_.clock = clock;
  BindServiceLocalMediaJobs(o, road.depth_capture, repo_, road.outputs, claimed_);

  // The dispatcher.
  taskruntime::Dependencies d;
  d.worker = taskruntime::WorkerHostFor(runtime.BackgroundWorkers());
  d.repository = taskruntime::RepositoryAdapter(repo_);
  d.coordinator =
      taskruntime::SlotCoordinatorAdapter(o.platform->GetCoordinator(), repo_.SingleProcess());
  // The worker asks the policy and runs each claim; the runtime cancels a
  // run the user stops.
  d.policy = this;
  d.executor = this;
  d.cancels = &runtime;
  d.log = log;
  d.config.worker_id = runtime.WorkerID();
  d.config.slot_ttl = kTaskSlotTTL;
  d.config.max_slots = kTaskMaxSlots;
  d.config.single_process = repo_.SingleProcess();
  d.clock = clock;
  runtime_ = std::make_unique<taskruntime::Dispatcher>(std::move(d));
}

TaskWorker::~TaskWorker() {
  if (runtime_) runtime_->Close();
}

taskruntime::Outcome TaskWorker::Execute(taskruntime::Session& session) const {
  return task::ExecuteClaimedTask(session, claimed_);
}

bool TaskWorker::IsLocalJob(const model::Task& task) const {
  return task::IsLocalJobType(task.type);
}

zolvex::Result<task::GenerationOutput> TaskWorker::ProcessTask(const Context& ctx,
                                                               model::Task task) const {
  return task::ProcessGenerationTask(ctx, generation_, std::move(task));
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

void TaskWorker::OnExecutionError(const model::Task& task, const Error& err) const {
  auto row = repository::LoadTaskByID(repo_, task.id);
  if (row && row->status == model::kTaskStatusSucceeded) return;
  (void)road_.Log(task.user_id, task.id, model::kTaskLogError, kExecErrorMessage,
                  failure::DiagnosticSummary(err.Text()));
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
  auto worker = std::make_unique<TaskWorker>(o, runtime, *o.diagnostics, *o.repo, parts, o.log);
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
