/*
 * Takes a claimed task from its first checks to an Outcome, working on a local copy of the
 * session's task. Retired, cancelled and local jobs leave early; a provider generation writes its
 * starting stage, opens a route attempt, runs it, and then ends in ClaimedResult or
 * ClaimedFailure. Those two look for a lost lease before they write, and may park the task instead
 * of ending it. The helpers receive the copy by reference and set its stage, diagnostics and
 * recovery outcome before the terminal writer reads them, so the order of these steps matters.
 */
#include "tasks/task/claimed_execution.h"

#include <boost/json.hpp>
#include <span>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/failure/stored.h"
#include "providers/failure/task_diagnostics.h"
#include "providers/modelcatalog/routing/route_attempt.h"
#include "store/repository/tasks/media_recovery_store.h"
#include "store/repository/tasks/task_completion.h"
#include "store/repository/tasks/task_progress.h"
#include "tasks/task/local_timeline_jobs.h"

namespace zolvex::task {
namespace {

using namespace std::chrono_literals;
using taskruntime::Outcome;

constexpr Duration kClaimedVideoPollDelay = 15s;
// The stage of a request that was sent and whose result nothing can ask
// for again.
constexpr std::string_view kStageSentResultLost = "已发给服务商，结果无法取回";

// The two flags stand side by side and are easy to swap: applied says that the task row holds this
// outcome, accepted that a provider job exists or may exist.
Outcome ClaimedOutcome(std::string_view kind, std::optional<Error> err, bool applied,
                       bool accepted) {
  return {std::string(kind), std::move(err), applied, accepted};
}

std::optional<Error> ClaimedErrorOf(const Status& st) {
  if (st) return std::nullopt;
  return st.error();
}

// An id of blanks only counts as no job.
bool ClaimedHasProviderJob(const model::Task& task) {
  return !Trim(task.provider_request_id).empty();
}

// Puts the prefix in the text but passes the cause on as the identity, so that callers can still
// test for the original error.
Error ClaimedPrefixed(std::string prefix, const Error& cause) {
  return Error::WithIdentity(Error::New(prefix + cause.Text()), cause);
}

// The answer when a port that the run cannot do without is not filled: the terminal writer, the
// route ports or the save.
Error ClaimedServiceUnavailable() {
  AppError e = NewAppError(500, "任务服务不可用");
  e.reason = "internal";
  return e;
}

// Best effort: a failed log write is dropped and does not change the run. The detail is sanitized
// here, so callers may hand over raw error text.
void ClaimedLog(const ClaimedTaskDeps& deps, const model::Task& task, std::string_view level,
                std::string_view message, std::string_view detail) {
  if (!deps.log) return;
  (void)deps.log(task.user_id, task.id, level, message, failure::SanitizeTaskDiagnostics(detail));
}

// Returns the address of a member of deps, valid as long as deps is. It is non-null for a local
// type even when that port is empty, and null means a provider generation. The types must stay the
// same as in IsLocalJobType.
const LocalJobFn* ClaimedLocalJob(const ClaimedTaskDeps& deps, std::string_view type) {
  if (type == model::kTaskTypeTimelineTranscription) return &deps.process_timeline_transcription;
  if (type == model::kTaskTypeTimelineRender) return &deps.process_timeline_render;
  if (type == model::kTaskTypeDepthCapture) return &deps.process_depth_capture;
  if (type == model::kTaskTypeCanvasMediaTransform) return &deps.process_zadavu_media;
  return nullptr;
}

std::string ClaimedTimeoutText(std::string_view type) {
  if (type.starts_with("zadavu_video") || type.starts_with("video_")) {
    return "视频生成等待超时，请稍后到任务中心查看或重试。";
  }
  if (type.starts_with("zadavu_image")) return "图片生成等待超时，请稍后重试。";
  return "任务执行超时，请稍后重试。";
}

// A local step that overran the claim's time limit would stay running and
// be claimed again, to overrun again: it ends failed under the lease with
// the timeout text instead. The write does not use the expired context.
Outcome LocalJobOutcome(taskruntime::Session& session, const ClaimedTaskDeps& deps,
                        const LocalJobFn& job) {
  // Only a failure by deadline is rewritten. A lost lease has its own outcome kind and passes
  // through, so no write follows it.
  Outcome out = SpecialTaskOutcome(session, job);
  if (out.kind != taskruntime::kOutcomeFailed || !out.err || !out.err->Is(kErrDeadlineExceeded)) {
    return out;
  }
  const model::Task& task = session.Task();
  LocalJobLogFn log_info;
  // Adapts the log port to the narrower signature by fixing the level to info. Without a log port
  // the function stays empty.
  if (deps.log) {
    log_info = [&deps](std::string_view user_id, std::string_view task_id, std::string_view message,
                       std::string_view detail) {
      return deps.log(user_id, task_id, model::kTaskLogInfo, message, detail);
    };
  }
  Status written =
      FailTimelineTask(deps.repo, log_info, task, "执行超时", ClaimedTimeoutText(task.type));
  // When the write fails the row was not ended, so its error replaces the timeout and applied is
  // false.
  if (!written) return ClaimedOutcome(taskruntime::kOutcomeFailed, written.error(), false, false);
  return ClaimedOutcome(taskruntime::kOutcomeFailed, out.err, true, false);
}

// Needs both ports: a yes from the first is of no use when nothing can do the parking.
bool ClaimedDefersImage(const ClaimedTaskDeps& deps, const Error& failure, bool obtained,
                        const model::Task& task) {
  return deps.should_defer_image_recovery && deps.defer_image_recovery &&
         deps.should_defer_image_recovery(failure, obtained, task);
}

// The kind stays suspended even when parking fails; the error and applied = false tell the two
// apart.
Outcome ClaimedParkForImageRecovery(const ClaimedTaskDeps& deps, const model::Task& task) {
  Status parked = deps.defer_image_recovery(task);
  return ClaimedOutcome(taskruntime::kOutcomeSuspended, ClaimedErrorOf(parked), parked.has_value(),
                        true);
}

// The provider's video job runs on: the task stays running without a lease
// and is claimed again once its next poll is due.
Outcome ClaimedParkVideo(const ClaimedTaskDeps& deps, model::Task& task, const Error& failure) {
  // Pending wins over download. A failure that is neither means that the wait here ended while the
  // provider still works, which gives the third pair of texts.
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
  // A single-element array, so that a span can be made over it. The span stays empty when the task
  // has no diagnostics, which passes no entry at all rather than an empty one.
  std::optional<model::TaskFailureDiagnostics> diagnostics[1];
  std::span<const std::optional<model::TaskFailureDiagnostics>> given;
  if (task.failure_diagnostics) {
    // The job has not failed yet, so the diagnostics are marked pending before they are sanitized
    // and stored.
    task.failure_diagnostics->execution_result = std::string(model::kExecutionResultPending);
    diagnostics[0] = failure::SanitizeTaskDiagnostics(task.failure_diagnostics);
    given = diagnostics;
  }
  Status parked = repository::DeferRunningTaskForProviderPoll(deps.repo, task.id, task.lease_owner,
                                                              stage, kClaimedVideoPollDelay, given);
  if (!parked) return ClaimedOutcome(taskruntime::kOutcomeFailed, parked.error(), false, true);
  ClaimedLog(deps, task, model::kTaskLogInfo, message, task.poll_stage);
  return ClaimedOutcome(taskruntime::kOutcomeSuspended, std::nullopt, true, true);
}

// Decides what a failed run becomes, and the order counts: lease first, then image recovery, then
// video parking, and only then a terminal failure. Both parking rules must see the failure with
// its original type, so the rewording into user texts comes after them.
Outcome ClaimedFailure(taskruntime::Session& session, const ClaimedTaskDeps& deps,
                       model::Task& task, Error failure, bool obtained, bool accepted) {
  if (session.Lost()) {
    std::optional<Error> lost = session.LostErr();
    ClaimedLog(deps, task, model::kTaskLogWarn, "任务租约失效，等待其他 worker 恢复",
               lost ? lost->Text() : std::string());
    return LeaseLostOutcome(session, accepted);
  }
  // Stays empty when decryption fails. The video parking below is then skipped and the failure
  // goes on to the terminal writer.
  std::optional<std::string> plain;
  if (deps.decrypt_input_json) {
    if (auto opened = deps.decrypt_input_json(task.input_json)) plain = std::move(*opened);
  } else {
    plain = task.input_json;
  }
  if (ClaimedDefersImage(deps, failure, obtained, task))
    return ClaimedParkForImageRecovery(deps, task);
  const TimePoint now = (deps.clock ? *deps.clock : RealClock()).Now();
  if (plain && ShouldDeferVideoProviderTask(session.Context(), *plain, failure,
                                            deps.resolve_provider_config, task, now)) {
    return ClaimedParkVideo(deps, task, failure);
  }
  // The new error is built from text alone, so the type checks that follow no longer see the
  // original failure.
  if (NewAPIChannel2TaskSyncExpired(failure, now, task)) {
    failure = Error::New("上游任务长时间未同步，已停止自动查询，请确认渠道任务状态后重试。");
  }
  // An ImageRecoveryError keeps its type even on a timeout, because ExecutionFailureOutcome reads
  // that type to report the run as uncertain.
  if (failure.Is(kErrDeadlineExceeded) && !failure.As<failure::ImageRecoveryError>()) {
    failure = Error::New(ClaimedTimeoutText(task.type));
  }
  // A stage the run wrote meanwhile ("正在取回生成结果", ...) says where it
  // failed better than the one it started with.
  if (auto stored = repository::Task(deps.repo, task.id);
      stored && stored->status == model::kTaskStatusRunning && !Trim(stored->stage).empty()) {
    task.stage = stored->stage;
  }
  Outcome out = ExecutionFailureOutcome(*deps.terminal, task, failure, obtained, accepted,
                                        deps.image_task_ended);
  // Runs only once the failure is on the row. It works on a copy without lease owner, leaving task
  // as it was, and ignores its own errors, since the outcome already describes the terminal write.
  if (out.applied && task.recovery_outcome && !task.recovery_outcome->empty()) {
    model::Task unleased = task;
    unleased.lease_owner.clear();
    // The same split as in ExecutionFailureOutcome: an upscale of an image is settled with the
    // video jobs, not with the images.
    if (task.type == model::kTaskTypeCanvasImage && !task.IsUpscale()) {
      (void)repository::FinishFailedImageRecovery(deps.repo, unleased, task.recovery_outcome,
                                                  std::nullopt);
    } else {
      (void)repository::FinishFailedVideoRecovery(deps.repo, unleased, task.recovery_outcome,
                                                  std::nullopt);
    }
  }
  return out;
}

Outcome ClaimedResult(taskruntime::Session& session, const ClaimedTaskDeps& deps, model::Task& task,
                      const generation::JsonMap& result,
                      const std::vector<generation::JsonMap>& ops, bool accepted) {
  // Read again because the user may have cancelled while the provider was working; the local copy
  // would not show it.
  auto stored = repository::Task(deps.repo, task.id);
  if (!stored) return ClaimedOutcome(taskruntime::kOutcomeFailed, stored.error(), false, accepted);
  if (stored->status == model::kTaskStatusCancelled) {
    Status dropped = deps.terminal->HandleCancelledResult(*stored);
    // Applied is true even if dropping the result failed, as the row already says cancelled.
    return ClaimedOutcome(taskruntime::kOutcomeCancelled, ClaimedErrorOf(dropped), true, accepted);
  }
  const std::string result_json = result.get() ? WriteJson(*result.get()) : std::string("null");
  json::array op_list;
  for (const generation::JsonMap& op : ops) {
    // An empty operation becomes a JSON null, which keeps the number and positions: one filled and
    // one empty entry give an array of two.
    op_list.push_back(op.get() ? json::value(*op.get()) : json::value());
  }
  const std::string ops_json = WriteJson(op_list);
  // The last look at the lease before the save. A result exists by now, so accepted is given as
  // true and the outcome becomes uncertain.
  if (session.Lost()) return LeaseLostOutcome(session, true);
  Status saved = deps.save_completion
                     ? deps.save_completion(task, result_json, ops_json, !ops.empty())
                     : Status(Fail(ClaimedServiceUnavailable()));
  if (saved) {
    // The row is already saved as succeeded, so an error from this step is carried along without
    // changing the completed kind.
    Status after = deps.terminal->HandleSuccess(task);
    return ClaimedOutcome(taskruntime::kOutcomeCompleted, ClaimedErrorOf(after), true, true);
  }
  // An image whose result could not be saved may still be parked to be retrieved again; otherwise
  // the failed save ends the task.
  if (ClaimedDefersImage(deps, saved.error(), true, task))
    return ClaimedParkForImageRecovery(deps, task);
  return PersistenceFailureOutcome(*deps.terminal, task, saved.error(), true);
}

}  // namespace

Outcome ExecuteClaimedTask(taskruntime::Session& session, const ClaimedTaskDeps& deps) {
  // A copy, so the changes to stage, progress and recovery outcome below do not touch the
  // session's own task.
  model::Task task = session.Task();
  const zolvex::Context& ctx = session.Context();
  if (!deps.terminal)
    return ClaimedOutcome(taskruntime::kOutcomeFailed, ClaimedServiceUnavailable(), false, false);
  const taskruntime::Terminal& terminal = *deps.terminal;

  if (deps.retired_agent_task && deps.retired_agent_task(task)) {
    Status refused =
        terminal.Refuse(task, "功能已下线", "Agent 能力已下线，请在画布中手动创建节点并生成");
    return ClaimedOutcome(taskruntime::kOutcomeRejected, ClaimedErrorOf(refused),
                          refused.has_value(), false);
  }
  ClaimedLog(deps, task, model::kTaskLogInfo, "后端任务开始处理", "");
  // Catches a cancel made between the claim and this point, before anything is sent. A failed read
  // is not an error here: the run simply goes on.
  if (auto stored = repository::Task(deps.repo, task.id);
      stored && stored->status == model::kTaskStatusCancelled) {
    Status st = terminal.HandleAlreadyCancelled(*stored);
    return ClaimedOutcome(taskruntime::kOutcomeCancelled, ClaimedErrorOf(st), true, false);
  }
  // Local jobs leave before the stage and route steps, which belong to provider generations.
  if (const LocalJobFn* job = ClaimedLocalJob(deps, task.type))
    return LocalJobOutcome(session, deps, *job);

  // Media tasks start at 0 percent with a connecting stage, other generations at 35 with a model
  // call stage.
  const bool media = task.type == model::kTaskTypeCanvasImage ||
                     task.type == model::kTaskTypeCanvasVideo || task.type.starts_with("video_");
  task.stage = media ? "正在连接上游" : "调用生成模型";
  task.progress = media ? 0 : 35;
  // Written under the lease before the provider is contacted. If it fails the run stops with
  // nothing sent, so accepted is false.
  Status progress = repository::UpdateTaskProgressForLease(
      deps.repo.WithContext(ctx), task.id, task.lease_owner, task.stage, task.progress);
  if (!progress) {
    return ClaimedOutcome(taskruntime::kOutcomeFailed,
                          ClaimedPrefixed("更新任务进度失败，任务暂未调用上游：", progress.error()),
                          false, false);
  }

  // Both ports are tested together, so no attempt is opened that could not be run.
  MaybeRouteAttempt attempt = deps.begin_route_attempt && deps.execute_route
                                  ? deps.begin_route_attempt(task)
                                  : MaybeRouteAttempt(Fail(ClaimedServiceUnavailable()));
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
      task.recovery_outcome = std::string(model::kRecoveryOutcomeUnrecoverable);
      stage = kStageSentResultLost;
    }
    // The failure happened at the earlier send, not at the "正在连接上游"
    // this run wrote a moment ago: the diagnostics keep where it was.
    if (uncertain) task.stage = std::string(stage);
    Status written = terminal.MarkPreparationFailure(task, stage, attempt.error());
    // Accepted stays false even for an uncertain stop; here the kind alone says that a provider
    // job may exist.
    return ClaimedOutcome(uncertain ? taskruntime::kOutcomeUncertain : taskruntime::kOutcomeFailed,
                          ClaimedErrorOf(written), TerminalWriteApplied(written, attempt.error()),
                          false);
  }
  zolvex::Result<RouteExecution> exec = deps.execute_route(ctx, task, std::move(*attempt));
  // No terminal write is made for the loop's own error, hence applied is false and the row keeps
  // the state it has.
  if (!exec) {
    const bool uncertain = modelcatalog::IsDispatchUncertain(exec.error());
    return ClaimedOutcome(uncertain ? taskruntime::kOutcomeUncertain : taskruntime::kOutcomeFailed,
                          exec.error(), false, ClaimedHasProviderJob(task));
  }
  if (session.Lost()) return LeaseLostOutcome(session, ClaimedHasProviderJob(task));

  const bool obtained = exec->succeeded;
  // A failed run can still be accepted: with a provider request id on the task, obtained is false
  // and accepted true. Later steps use this to tell a job worth following from one that never
  // started.
  const bool accepted = obtained || ClaimedHasProviderJob(task);
  std::optional<Error> failure = exec->err;
  generation::JsonMap result = std::move(exec->result);
  // Media are stored before the turnaround is bound, so the binding works on the persisted result.
  // An error in either step becomes the failure while obtained stays true, which tells
  // ClaimedFailure that the provider did deliver.
  if (!failure && deps.persist_generated_media) {
    auto persisted = deps.persist_generated_media(result, task);
    if (persisted) {
      result = std::move(*persisted);
    } else {
      failure = persisted.error();
    }
  }
  if (!failure && deps.finalize_character_turnaround) {
    auto bound = deps.finalize_character_turnaround(result, task);
    // Only an error counts; a false answer means that there was nothing to bind.
    if (!bound) failure = bound.error();
  }
  if (failure) return ClaimedFailure(session, deps, task, *failure, obtained, accepted);
  return ClaimedResult(session, deps, task, result, exec->zadavu_ops, accepted);
}

bool IsLocalJobType(std::string_view type) {
  return type == model::kTaskTypeTimelineTranscription || type == model::kTaskTypeTimelineRender ||
         type == model::kTaskTypeDepthCapture || type == model::kTaskTypeCanvasMediaTransform;
}

Outcome SpecialTaskOutcome(taskruntime::Session& session, const LocalJobFn& job) {
  Status st = job ? job(session.Task(), session.Context()) : Status(Fail(kErrLocalJobNotAvailable));
  // Checked before the job's own status, so even a job that succeeded is reported as lease lost.
  if (session.Lost()) return LeaseLostOutcome(session, false);
  if (!st) {
    return ClaimedOutcome(
        st.error().Is(kErrCanceled) ? taskruntime::kOutcomeCancelled : taskruntime::kOutcomeFailed,
        st.error(), false, false);
  }
  return ClaimedOutcome(taskruntime::kOutcomeCompleted, std::nullopt, true, false);
}

Outcome LeaseLostOutcome(const taskruntime::Session& session, bool provider_accepted) {
  // Falls back to the general lease error when the session recorded no cause.
  const Error cause = session.LostErr().value_or(taskruntime::kErrLeaseLost);
  return ClaimedOutcome(
      provider_accepted ? taskruntime::kOutcomeUncertain : taskruntime::kOutcomeLeaseLost,
      taskruntime::LeaseLostResultError(cause), false, provider_accepted);
}

Outcome ExecutionFailureOutcome(const taskruntime::Terminal& terminal, model::Task& task,
                                const Error& failure, bool provider_result_obtained,
                                bool provider_accepted,
                                const std::function<bool(const Error&)>& image_ended) {
  // For plain images the port decides whether the job ended without a result; without the port the
  // outcome stays as it was.
  if (task.type == model::kTaskTypeCanvasImage && !task.IsUpscale()) {
    if (image_ended && image_ended(failure)) {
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
  // Comes after recovery_outcome is set, because the writer receives the task with it.
  Status written = terminal.HandleExecutionFailure(task, failure, provider_result_obtained);
  // A cancel has three ends: written, it is cancelled and applied; stopped without a write, the
  // row is left alone and the kind depends on accepted; with any other write error it falls
  // through to the general mapping below.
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
  // These two failure types leave open whether the provider made a result, so the run is reported
  // as uncertain rather than failed.
  const bool uncertain =
      failure.As<failure::ImageRecoveryError>() || failure.As<failure::SubmissionUnknownError>();
  return ClaimedOutcome(uncertain ? taskruntime::kOutcomeUncertain : taskruntime::kOutcomeFailed,
                        ClaimedErrorOf(written), TerminalWriteApplied(written, failure),
                        provider_accepted);
}

Outcome PersistenceFailureOutcome(const taskruntime::Terminal& terminal, model::Task& task,
                                  const Error& err, bool provider_accepted) {
  // The writer also reports whether the task turned out to be cancelled, in which case the save
  // error no longer decides the kind.
  auto [cancelled, written] = terminal.HandleResultPersistenceFailure(task, err);
  if (cancelled) {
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
  // A joined error has no single cause but several parts. For a timeout joined with a store error,
  // Is would still match the timeout and wrongly give true, so this test has to come first. The
  // timeout returned alone passes on and gives true.
  if (err.Cause() == nullptr && err.Causes().size() > 1) return false;  // the store failed too
  return err.Is(*cause);
}

}  // namespace zolvex::task
