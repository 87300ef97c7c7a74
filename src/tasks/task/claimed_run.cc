/*
 * Takes a claimed task from its first check to the Outcome the dispatcher reads. Execute turns
 * away retired and already cancelled tasks, then sends local job types to RunLocalJob and the rest
 * to RunProviderTask, which runs the route attempts and ends in SaveResult or HandleFailure.
 * Either of those may park the task instead of ending it. Two flags travel along the provider
 * path: applied, whether the reported state is in the row, and accepted, whether the provider took
 * the request. The session is asked for a lost lease after the long waits and before the result is
 * saved, since another worker may own the row by then.
 */
#include "tasks/task/claimed_run.h"

#include <boost/json.hpp>
#include <span>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "library/resource/task_completions.h"
#include "providers/failure/errors.h"
#include "providers/failure/provider_text.h"
#include "providers/failure/stored.h"
#include "providers/failure/task_diagnostics.h"
#include "providers/modelcatalog/routing/route_attempt.h"
#include "store/repository/tasks/media_recovery_store.h"
#include "store/repository/tasks/task_completion.h"
#include "store/repository/tasks/task_progress.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/task/admission_rules.h"
#include "tasks/task/local_timeline_jobs.h"

namespace zolvex::task {
namespace {

using namespace std::chrono_literals;
using taskruntime::Outcome;

// Counted from the moment of parking: a video parked at 12:00:00 is due for its next poll at
// 12:00:15.
constexpr Duration kClaimedVideoPollDelay = 15s;
constexpr char kClaimedExecErrorMessage[] = "后台任务处理失败";
// The stage of a request that was sent and whose result nothing can ask
// for again.
constexpr std::string_view kStageSentResultLost = "已发给服务商，结果无法取回";

// The braces fill Outcome by position, so applied and accepted, both bool, could be swapped
// without a compile error.
Outcome ClaimedOutcome(std::string_view kind, std::optional<Error> err, bool applied,
                       bool accepted) {
  return {std::string(kind), std::move(err), applied, accepted};
}

// Lets an outcome carry a write's error beside a kind that is not a failure, such as a completed
// run whose delivery went wrong.
std::optional<Error> ClaimedErrorOf(const Status& st) {
  if (st) return std::nullopt;
  return st.error();
}

// An id made of blanks counts as no job. The answer can change during a run, because the attempt
// loop works on the same task object and may fill in the id.
bool ClaimedHasProviderJob(const model::Task& task) {
  return !Trim(task.provider_request_id).empty();
}

Error ClaimedPrefixed(std::string prefix, const Error& cause) {
  return Error::WithIdentity(Error::New(prefix + cause.Text()), cause);
}

// Matches by prefix, so "video_seedance" gets the video text just as "zadavu_video" does, while a
// type with neither prefix, such as "timeline_render", gets the general one.
std::string ClaimedTimeoutText(std::string_view type) {
  if (type.starts_with("zadavu_video") || type.starts_with("video_")) {
    return "视频生成等待超时，请稍后到任务中心查看或重试。";
  }
  if (type.starts_with("zadavu_image")) return "图片生成等待超时，请稍后重试。";
  return "任务执行超时，请稍后重试。";
}

}  // namespace

// The retired check stands before the start entry, so a refused task has no "后端任务开始处理" in its log;
// a task found cancelled has one, because that check comes after it.
Outcome ClaimedRun::Execute(taskruntime::Session& session) const {
  // The provider path changes stage, progress and recovery outcome on this copy; session.Task()
  // keeps the values of the claim.
  model::Task task = session.Task();
  if (RetiredAgentTask(&task)) {
    Status refused =
        p_.terminal.Refuse(task, "功能已下线", "Agent 能力已下线，请在画布中手动创建节点并生成");
    return ClaimedOutcome(taskruntime::kOutcomeRejected, ClaimedErrorOf(refused),
                          refused.has_value(), false);
  }
  Log(task, model::kTaskLogInfo, "后端任务开始处理", "");
  // The user may cancel between the claim and this point, so the row is read again. If the read
  // fails, the run goes on with the claimed copy.
  if (auto stored = repository::Task(p_.repo, task.id);
      stored && stored->status == model::kTaskStatusCancelled) {
    // Applied is true whatever the handler answers, because the row already says cancelled; a
    // handler error only travels along in the outcome.
    Status st = p_.terminal.HandleAlreadyCancelled(*stored);
    return ClaimedOutcome(taskruntime::kOutcomeCancelled, ClaimedErrorOf(st), true, false);
  }
  if (IsLocalJobType(task.type)) return RunLocalJob(session);
  return RunProviderTask(session, task);
}

bool ClaimedRun::IsLocalJob(const model::Task& task) const { return IsLocalJobType(task.type); }

void ClaimedRun::OnExecutionError(const model::Task& task, const Error& err) const {
  auto row = repository::LoadTaskByID(p_.repo, task.id);
  // Only a row known to have succeeded suppresses the entry. A failed read does not, so the error
  // is still logged when the store cannot say how the task stands.
  if (row && row->status == model::kTaskStatusSucceeded) return;
  (void)p_.generation.Log(task.user_id, task.id, model::kTaskLogError, kClaimedExecErrorMessage,
                          failure::DiagnosticSummary(err.Text()));
}

// The result is dropped on purpose: a log entry that cannot be written must not change how the run
// ends. The detail is sanitised here, so callers pass it raw.
void ClaimedRun::Log(const model::Task& task, std::string_view level, std::string_view message,
                     std::string_view detail) const {
  (void)p_.generation.Log(task.user_id, task.id, level, message,
                          failure::SanitizeTaskDiagnostics(detail));
}

// A local step that overran the claim's time limit would stay running and
// be claimed again, to overrun again: it ends failed under the lease with
// the timeout text instead. The write does not use the expired context.
Outcome ClaimedRun::RunLocalJob(taskruntime::Session& session) const {
  Outcome out = SpecialTaskOutcome(session, p_.local_jobs);
  // A lost lease and a cancellation come back as other kinds and leave here untouched, so the
  // timeout write below is made only for a deadline met while the lease was held.
  if (out.kind != taskruntime::kOutcomeFailed || !out.err || !out.err->Is(kErrDeadlineExceeded)) {
    return out;
  }
  const model::Task& task = session.Task();
  const TaskGeneration& gen = p_.generation;
  // FailTimelineTask wants a plain log function, so the level is fixed to info here. The captured
  // generation outlives the run.
  LocalJobLogFn log_info = [&gen](std::string_view user_id, std::string_view task_id,
                                  std::string_view message, std::string_view detail) {
    return gen.Log(user_id, task_id, model::kTaskLogInfo, message, detail);
  };
  Status written =
      FailTimelineTask(p_.repo, log_info, task, "执行超时", ClaimedTimeoutText(task.type));
  // Both answers are failed and differ in applied. When the text was stored, the outcome still
  // carries the deadline error, not the text shown to the user.
  if (!written) return ClaimedOutcome(taskruntime::kOutcomeFailed, written.error(), false, false);
  return ClaimedOutcome(taskruntime::kOutcomeFailed, out.err, true, false);
}

Outcome ClaimedRun::RunProviderTask(taskruntime::Session& session, model::Task& task) const {
  const zolvex::Context& ctx = session.Context();
  // Decides what the user sees before the route starts: "video_seedance" shows "正在连接上游" at 0,
  // "zadavu_text" shows "调用生成模型" at 35.
  const bool media = task.type == model::kTaskTypeCanvasImage ||
                     task.type == model::kTaskTypeCanvasVideo || task.type.starts_with("video_");
  task.stage = media ? "正在连接上游" : "调用生成模型";
  task.progress = media ? 0 : 35;
  // Goes out under the lease and before any route is begun. If it fails, the run stops without a
  // provider call, which is what the error text promises.
  Status progress = repository::UpdateTaskProgressForLease(
      p_.repo.WithContext(ctx), task.id, task.lease_owner, task.stage, task.progress);
  if (!progress) {
    return ClaimedOutcome(taskruntime::kOutcomeFailed,
                          ClaimedPrefixed("更新任务进度失败，任务暂未调用上游：", progress.error()),
                          false, false);
  }

  MaybeRouteAttempt attempt = p_.routes.Begin(task);
  if (!attempt) {
    // A stop because an earlier send may have reached the provider is no
    // preparation failure: its stage says the request left and its outcome
    // is unknown, as any uncertain submission's does, whether the route
    // bookkeeping refused to send again or a managed create that left
    // cannot be followed. One whose result nothing can ask for again ends
    // as unrecoverable at once.
    const bool uncertain = modelcatalog::IsDispatchUncertain(attempt.error()) ||
                           attempt.error().As<failure::ImageRecoveryError>() != nullptr;
    std::string_view stage = uncertain ? model::kTaskStageSubmissionUnknown : "路由准备失败";
    if (modelcatalog::IsUnrecoverableDispatch(attempt.error())) {
      // Set before MarkPreparationFailure, the only row write on this path; set afterwards, it
      // would stay in memory and the row would not say that the result is lost.
      task.recovery_outcome = std::string(model::kRecoveryOutcomeUnrecoverable);
      stage = kStageSentResultLost;
    }
    // The failure happened at the earlier send, not at the "正在连接上游"
    // this run wrote a moment ago: the diagnostics keep where it was.
    if (uncertain) task.stage = std::string(stage);
    Status written = p_.terminal.MarkPreparationFailure(task, stage, attempt.error());
    // Accepted is false even for an uncertain stop: here the kind alone carries the doubt about
    // the earlier send.
    return ClaimedOutcome(uncertain ? taskruntime::kOutcomeUncertain : taskruntime::kOutcomeFailed,
                          ClaimedErrorOf(written), TerminalWriteApplied(written, attempt.error()),
                          false);
  }
  zolvex::Result<RouteExecution> exec =
      ExecuteRouteAttemptLoop(ctx, task, std::move(*attempt), p_.routes, p_.generation, p_.clock);
  // An error of the Result itself ends the run with no terminal write, hence applied is false. A
  // generation that failed arrives in exec->err instead and goes through HandleFailure, which
  // settles or parks the row.
  if (!exec) {
    const bool uncertain = modelcatalog::IsDispatchUncertain(exec.error());
    return ClaimedOutcome(uncertain ? taskruntime::kOutcomeUncertain : taskruntime::kOutcomeFailed,
                          exec.error(), false, ClaimedHasProviderJob(task));
  }
  if (session.Lost()) return LeaseLostOutcome(session, ClaimedHasProviderJob(task));

  // Fixed before the steps below can set a failure: a result that came back but could not be
  // persisted reaches HandleFailure with obtained true. A result also proves acceptance when the
  // provider answered at once and left no job id.
  const bool obtained = exec->succeeded;
  const bool accepted = obtained || ClaimedHasProviderJob(task);
  std::optional<Error> failure = exec->err;
  generation::JsonMap result = std::move(exec->result);
  if (!failure) {
    // The returned map replaces the provider's, so the turnaround step and the saved JSON both
    // work from the persisted form.
    auto persisted = p_.generation.PersistGeneratedMedia(result, task);
    if (persisted) {
      result = std::move(*persisted);
    } else {
      failure = persisted.error();
    }
  }
  if (!failure && p_.turnarounds != nullptr) {
    auto bound = p_.turnarounds->FinalizeCharacterTurnaround(result.get(), task);
    if (!bound) failure = bound.error();
  }
  if (failure) return HandleFailure(session, task, *failure, obtained, accepted);
  return SaveResult(session, task, result, exec->zadavu_ops, accepted);
}

// Answers suspended even if the deferral could not be written; applied and the error then tell the
// dispatcher. ParkVideo differs and answers failed in that case.
Outcome ClaimedRun::ParkForImageRecovery(const model::Task& task) const {
  Status parked = p_.generation.DeferImageRecovery(task);
  return ClaimedOutcome(taskruntime::kOutcomeSuspended, ClaimedErrorOf(parked), parked.has_value(),
                        true);
}

// The provider's video job runs on: the task stays running without a lease
// and is claimed again once its next poll is due.
Outcome ClaimedRun::ParkVideo(model::Task& task, const Error& failure) const {
  // The texts start as those of a broken download and are replaced for the other two reasons. A
  // plain deadline error is neither pending nor a download, so it gives "后台仍在生成".
  const bool pending = failure.As<failure::StatePendingError>() != nullptr;
  const bool download = failure.As<failure::VideoDownloadError>() != nullptr;
  std::string_view stage = "正在取回生成结果";
  std::string_view message = "视频已生成，下载暂时中断，将继续取回原任务结果";
  if (pending) {
    stage = "等待上游任务同步";
    message = "上游任务状态暂未同步，将继续回查原任务";
  } else if (!download) {
    stage = "后台仍在生成";
    message = "前台等待结束，上游视频仍在生成，将继续回查原任务";
  }
  // The span stays empty when the task has no diagnostics. It points into the local array, which
  // lives until the function returns and so covers the repository call.
  std::optional<model::TaskFailureDiagnostics> diagnostics[1];
  std::span<const std::optional<model::TaskFailureDiagnostics>> given;
  if (task.failure_diagnostics) {
    task.failure_diagnostics->execution_result = std::string(model::kExecutionResultPending);
    diagnostics[0] = failure::SanitizeTaskDiagnostics(task.failure_diagnostics);
    given = diagnostics;
  }
  Status parked = repository::DeferRunningTaskForProviderPoll(p_.repo, task.id, task.lease_owner,
                                                              stage, kClaimedVideoPollDelay, given);
  if (!parked) return ClaimedOutcome(taskruntime::kOutcomeFailed, parked.error(), false, true);
  Log(task, model::kTaskLogInfo, message, task.poll_stage);
  return ClaimedOutcome(taskruntime::kOutcomeSuspended, std::nullopt, true, true);
}

// The order matters: lost lease, image recovery, video parking, and only then a terminal failure.
// The parking rules look at the type of the original error, which the replacement texts further
// down would erase.
Outcome ClaimedRun::HandleFailure(taskruntime::Session& session, model::Task& task, Error failure,
                                  bool obtained, bool accepted) const {
  if (session.Lost()) {
    std::optional<Error> lost = session.LostErr();
    Log(task, model::kTaskLogWarn, "任务租约失效，等待其他 worker 恢复",
        lost ? lost->Text() : std::string());
    return LeaseLostOutcome(session, accepted);
  }
  std::optional<std::string> plain;
  // Input that cannot be decrypted only rules out video parking; the failure is still settled
  // below.
  if (auto opened = p_.generation.DecryptInputJSON(task.input_json)) plain = std::move(*opened);
  if (p_.generation.ShouldDeferImageRecovery(failure, obtained, task)) {
    return ParkForImageRecovery(task);
  }
  // One clock reading serves the parking rule and the sync expiry, so a task near the limit is not
  // judged at two different times.
  const TimePoint now = p_.clock.Now();
  const TaskGeneration& gen = p_.generation;
  const ResolveProviderConfigFn resolve = [&gen](const generation::Config& config) {
    return gen.ResolveProviderConfig(config);
  };
  if (plain &&
      ShouldDeferVideoProviderTask(session.Context(), *plain, failure, resolve, task, now)) {
    return ParkVideo(task, failure);
  }
  if (NewAPIChannel2TaskSyncExpired(failure, now, task)) {
    failure = Error::New("上游任务长时间未同步，已停止自动查询，请确认渠道任务状态后重试。");
  }
  // The new error no longer answers to the deadline. An ImageRecoveryError keeps its type, because
  // ExecutionFailureOutcome needs it to report the run as uncertain.
  if (failure.Is(kErrDeadlineExceeded) && !failure.As<failure::ImageRecoveryError>()) {
    failure = Error::New(ClaimedTimeoutText(task.type));
  }
  // A stage the run wrote meanwhile ("正在取回生成结果", ...) says where it
  // failed better than the one it started with.
  if (auto stored = repository::Task(p_.repo, task.id);
      stored && stored->status == model::kTaskStatusRunning && !Trim(stored->stage).empty()) {
    task.stage = stored->stage;
  }
  Outcome out =
      ExecutionFailureOutcome(p_.terminal, task, failure, obtained, accepted, p_.generation);
  // Closes the recovery only once the failure is in the row. The copy names no lease owner, as the
  // run has ended, and a failed close is ignored because the outcome already stands.
  if (out.applied && task.recovery_outcome && !task.recovery_outcome->empty()) {
    model::Task unleased = task;
    unleased.lease_owner.clear();
    // The same split as in ExecutionFailureOutcome: an image upscale takes the video way. Change
    // both conditions together.
    if (task.type == model::kTaskTypeCanvasImage && !task.IsUpscale()) {
      (void)repository::FinishFailedImageRecovery(p_.repo, unleased, task.recovery_outcome,
                                                  std::nullopt);
    } else {
      (void)repository::FinishFailedVideoRecovery(p_.repo, unleased, task.recovery_outcome,
                                                  std::nullopt);
    }
  }
  return out;
}

Outcome ClaimedRun::SaveResult(taskruntime::Session& session, model::Task& task,
                               const generation::JsonMap& result,
                               const std::vector<generation::JsonMap>& ops, bool accepted) const {
  // The user may have cancelled while the provider worked. The row is read before the save so that
  // a late result is dropped and not stored over the cancellation.
  auto stored = repository::Task(p_.repo, task.id);
  if (!stored) return ClaimedOutcome(taskruntime::kOutcomeFailed, stored.error(), false, accepted);
  if (stored->status == model::kTaskStatusCancelled) {
    Status dropped = p_.terminal.HandleCancelledResult(*stored);
    return ClaimedOutcome(taskruntime::kOutcomeCancelled, ClaimedErrorOf(dropped), true, accepted);
  }
  // A missing map is written as the JSON text null, and a missing entry in the list below as a
  // JSON null, which keeps the positions of the other operations.
  const std::string result_json = result.get() ? WriteJson(*result.get()) : std::string("null");
  json::array op_list;
  for (const generation::JsonMap& op : ops) {
    op_list.push_back(op.get() ? json::value(*op.get()) : json::value());
  }
  const std::string ops_json = WriteJson(op_list);
  if (session.Lost()) return LeaseLostOutcome(session, true);
  Status saved = p_.completions.Save(task, result_json, ops_json, !ops.empty());
  if (saved) {
    // The task is saved by now, so an error from HandleSuccess is reported beside completed and
    // does not turn the run into a failure.
    Status after = p_.terminal.HandleSuccess(task);
    return ClaimedOutcome(taskruntime::kOutcomeCompleted, ClaimedErrorOf(after), true, true);
  }
  // Obtained is passed as true: the result was in hand and only its save failed, which the
  // recovery rule may treat as worth another try.
  if (p_.generation.ShouldDeferImageRecovery(saved.error(), true, task)) {
    return ParkForImageRecovery(task);
  }
  return PersistenceFailureOutcome(p_.terminal, task, saved.error(), true);
}
// Execute chooses the road by this list. A new local type left out of it would go to a provider.
bool IsLocalJobType(std::string_view type) {
  return type == model::kTaskTypeTimelineTranscription || type == model::kTaskTypeTimelineRender ||
         type == model::kTaskTypeDepthCapture || type == model::kTaskTypeCanvasMediaTransform;
}

Outcome SpecialTaskOutcome(taskruntime::Session& session, const LocalJobs* jobs) {
  Status st = jobs != nullptr ? jobs->Run(session.Task(), session.Context())
                              : Status(Fail(kErrLocalJobNotAvailable));
  // Asked before the job's own status, because a job may fail just because its lease went; the
  // outcome must then name the lease, not the job's error.
  if (session.Lost()) return LeaseLostOutcome(session, false);
  if (!st) {
    return ClaimedOutcome(
        st.error().Is(kErrCanceled) ? taskruntime::kOutcomeCancelled : taskruntime::kOutcomeFailed,
        st.error(), false, false);
  }
  return ClaimedOutcome(taskruntime::kOutcomeCompleted, std::nullopt, true, false);
}

Outcome LeaseLostOutcome(const taskruntime::Session& session, bool provider_accepted) {
  const Error cause = session.LostErr().value_or(taskruntime::kErrLeaseLost);
  return ClaimedOutcome(
      provider_accepted ? taskruntime::kOutcomeUncertain : taskruntime::kOutcomeLeaseLost,
      taskruntime::LeaseLostResultError(cause), false, provider_accepted);
}

Outcome ExecutionFailureOutcome(const taskruntime::Terminal& terminal, model::Task& task,
                                const Error& failure, bool provider_result_obtained,
                                bool provider_accepted, const TaskGeneration& generation) {
  // A plain image asks the generation whether its job ended; upscales and other types go by the
  // error's type. The outcome is set on the caller's task, where HandleFailure reads it to close
  // the recovery.
  if (task.type == model::kTaskTypeCanvasImage && !task.IsUpscale()) {
    if (generation.ImageTaskEnded(failure)) {
      task.recovery_outcome = std::string(model::kRecoveryOutcomeNoResult);
    }
  } else if (failure::IsTerminalMediaTaskError(failure) ||
             failure.As<failure::ProviderTaskEndedError>() != nullptr) {
    // The managed service settled the job (it failed, or its result cannot
    // make what was asked), or the provider answered that its job failed or
    // was cancelled: asking again gives the same answer, so the task is
    // settled on this answer and no background retrieval follows. An
    // unsettled charge is still collected.
    task.recovery_outcome = std::string(model::kRecoveryOutcomeNoResult);
  }
  Status written = terminal.HandleExecutionFailure(task, failure, provider_result_obtained);
  // A cancellation ends in one of three ways: written to the row, stopped with nothing written, or
  // a write that failed otherwise, which falls through to the general mapping below.
  if (failure.Is(kErrCanceled)) {
    if (written) {
      return ClaimedOutcome(taskruntime::kOutcomeCancelled, std::nullopt, true, provider_accepted);
    }
    if (written.error().Is(taskruntime::kErrRunStoppedWithoutWrite)) {
      // Stopped by something other than the user: the row waits for its
      // lease, and a job the provider holds is followed up by the next run.
      return ClaimedOutcome(
          provider_accepted ? taskruntime::kOutcomeUncertain : taskruntime::kOutcomeCancelled,
          written.error(), false, provider_accepted);
    }
  }
  const bool uncertain =
      failure.As<failure::ImageRecoveryError>() || failure.As<failure::SubmissionUnknownError>();
  return ClaimedOutcome(uncertain ? taskruntime::kOutcomeUncertain : taskruntime::kOutcomeFailed,
                        ClaimedErrorOf(written), TerminalWriteApplied(written, failure),
                        provider_accepted);
}

Outcome PersistenceFailureOutcome(const taskruntime::Terminal& terminal, model::Task& task,
                                  const Error& err, bool provider_accepted) {
  auto [cancelled, written] = terminal.HandleResultPersistenceFailure(task, err);
  if (cancelled) {
    // A cancellation counts as applied only if the write reports no error; the failed case below
    // also accepts a writer that returns the failure it stored.
    return ClaimedOutcome(taskruntime::kOutcomeCancelled, ClaimedErrorOf(written),
                          written.has_value(), provider_accepted);
  }
  return ClaimedOutcome(taskruntime::kOutcomeFailed, ClaimedErrorOf(written),
                        TerminalWriteApplied(written, err), provider_accepted);
}

bool TerminalWriteApplied(const Status& write, const std::optional<Error>& cause) {
  if (write) return true;
  const Error& err = write.error();
  if (!cause) return false;
  // Must come before the Is test, as a joined error can hold the cause among its parts. "上游返回 500"
  // joined with "disk full" gives false; the same cause wrapped once in "context" passes on and
  // gives true.
  if (err.Cause() == nullptr && err.Causes().size() > 1) return false;  // the store failed too
  return err.Is(*cause);
}

}  // namespace zolvex::task
