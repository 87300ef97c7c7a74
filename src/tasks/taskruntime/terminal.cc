/*
 * Brings a claimed task to its end. The failure paths fill status, stage, error text and code in
 * the record, and MarkTerminalState stores them on condition that the row is still running under
 * the same lease owner. The replay draft is finalized as failed only after that write succeeded,
 * so a run that lost its row does not touch the draft. A row found cancelled keeps that state, and
 * the success path writes no task state itself: it re-reads the row and hands it to the outputs
 * port. The failures, logger, replay and outputs ports may each be null, which skips their part.
 */
#include "tasks/taskruntime/terminal.h"

#include <span>

#include "base/kernel/context.h"
#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/failure/stored.h"
#include "providers/failure/task_diagnostics.h"
#include "store/repository/core/store_errors.h"

namespace zolvex::taskruntime {
namespace {

constexpr std::string_view kStageResultNotSaved = "任务结果保存失败";
constexpr std::string_view kReplayMergeFailed = "文本回放草稿归并失败";
constexpr std::string_view kReplayWindowFailed = "文本回放窗口更新失败";
constexpr std::string_view kCodeRequestNotSent = "request_not_sent";
constexpr std::string_view kCodeSubmissionUncertain = "submission_uncertain";

// "<prefix><cause text>", the cause reachable.
Error Prefixed(std::string prefix, const Error& cause) {
  return Error::WithIdentity(Error::New(prefix + cause.Text()), cause);
}

}  // namespace

Terminal::Terminal(TerminalDependencies deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : RealClock()) {}

std::string Terminal::UserMessage(const Error& err) const {
  return deps_.failures != nullptr ? deps_.failures->UserFacingMessage(err) : err.Text();
}

void Terminal::CaptureFailure(model::Task& task, const Error& err,
                              std::string_view category) const {
  if (deps_.failures != nullptr) deps_.failures->CaptureFailure(task, err, category);
}

void Terminal::LogFailedAttempt(const model::Task& task, const Error& err) const {
  if (deps_.failures != nullptr) deps_.failures->LogFailedAttempt(task, err);
}

void Terminal::Log(const model::Task& task, std::string_view level, std::string_view message,
                   std::string_view payload) const {
  // Logging is best effort: the result is dropped, so a log row that cannot be written does not
  // change how the task ends. Only the payload goes through the sanitizer here, not the message.
  if (deps_.logger == nullptr) return;
  (void)deps_.logger->Log(task.user_id, task.id, level, message,
                          failure::SanitizeTaskDiagnostics(payload));
}

void Terminal::FinalizeReplay(const model::Task& task, std::string_view status,
                              std::string_view failure_message) const {
  if (deps_.replay == nullptr) return;
  // A failure becomes a log row and is not returned, so the outcome reported by the callers does
  // not depend on the draft.
  Status st = deps_.replay->FinalizeTaskTextReplay(task.id, status);
  if (!st) Log(task, model::kTaskLogError, failure_message, st.error().Text());
}

std::string Terminal::PersistedFailureCode(const Error& err, std::string_view stage) const {
  // The stage outranks the error: these two stages have fixed codes whatever the error is, so
  // callers must settle the stage before asking for the code. Other stages take the code from the
  // failures port, or an empty one without it.
  if (stage == failure::kStageNotSubmitted) return std::string(kCodeRequestNotSent);
  if (stage == failure::kStageSubmissionUnknown) return std::string(kCodeSubmissionUncertain);
  return deps_.failures != nullptr ? deps_.failures->FailureErrorCode(err) : std::string();
}

// The record is changed before the write, so after a failed return it may show an end that the row
// does not have. Without with_recovery_outcome the update gets an empty recovery outcome, even
// when the record holds one.
Status Terminal::MarkTerminalState(model::Task& task, bool with_recovery_outcome) const {
  task.completed_at = clock_.Now();
  // What is stored passes the diagnostics gate, and the record in memory
  // stays what the row holds.
  task.failure_diagnostics = failure::SanitizeTaskDiagnostics(task.failure_diagnostics);
  if (!deps_.repository) {
    return Fail(Prefixed("写入任务终态失败：", Error::New("任务仓库未初始化")));
  }
  // Backing storage for the span in the update; it has to live until the call returns.
  const std::optional<model::TaskFailureDiagnostics> diagnostics[] = {task.failure_diagnostics};
  Result<bool> changed = repository::UpdateTaskTerminalState(
      *deps_.repository,
      {.task_id = task.id,
       .lease_owner = task.lease_owner,
       .expected_status = model::kTaskStatusRunning,
       .status = task.status,
       .stage = task.stage,
       .error = task.error,
       .error_code = task.error_code,
       .completed_at = *task.completed_at,
       .diagnostics = std::span(diagnostics),
       .recovery_outcome =
           with_recovery_outcome ? task.recovery_outcome : std::optional<std::string>()});
  if (!changed) return Fail(Prefixed("写入任务终态失败：", changed.error()));
  // The store worked but the row no longer matched. The separate error lets
  // HandleResultPersistenceFailure look for a cancel instead of treating it as a store fault.
  if (!*changed) return Fail(repository::kErrTaskStateChanged);
  return Ok();
}

Status Terminal::MarkPreparationFailure(model::Task& task, std::string_view stage,
                                        const Error& err) const {
  // Runs before the write because it gets the mutable record: whatever it sets there is stored by
  // MarkTerminalState.
  CaptureFailure(task, err, "unknown");
  LogFailedAttempt(task, err);
  task.status = std::string(model::kTaskStatusFailed);
  task.stage = std::string(stage);
  task.error = UserMessage(err);
  task.error_code = PersistedFailureCode(err, stage);
  Status written = MarkTerminalState(task, true);
  if (!written) return Fail(Error::Join({err, written.error()}));
  // A text whose earlier run streamed part of an answer before it was cut
  // keeps that part as its draft, as any other failed end does.
  FinalizeReplay(task, model::kTaskStatusFailed, kReplayMergeFailed);
  // The cause is returned even though the failed state was stored, so this method never answers
  // Ok; a write error is joined to the cause above.
  return Fail(err);
}

// Unlike MarkPreparationFailure, this returns just the result of the write, so Ok means that the
// refusal is stored. The record's error code is left as it was, and no replay draft is finalized.
Status Terminal::Refuse(model::Task& task, std::string_view stage, std::string_view message) const {
  LogFailedAttempt(task, Error::New(std::string(message)));
  task.status = std::string(model::kTaskStatusFailed);
  task.stage = std::string(stage);
  task.error = std::string(message);
  return MarkTerminalState(task);
}

Status Terminal::HandleExecutionFailure(model::Task& task, const Error& err,
                                        bool local_result) const {
  if (err.Is(kErrCanceled)) {
    // The user's cancel writes "cancelled" before it stops the run; any
    // other cancellation (a drain, a lost lease) must not end a task whose
    // provider may hold a result, so the row is left to its lease.
    if (!deps_.repository) return Fail(kErrRunStoppedWithoutWrite);
    Result<model::Task> row = repository::Task(*deps_.repository, task.id);
    if (row && row->status == model::kTaskStatusCancelled) return HandleAlreadyCancelled(*row);
    if (!row) {
      // The read error adds its text while the identity stays kErrRunStoppedWithoutWrite, so
      // callers can test for one error whether or not the row could be read.
      return Fail(Error::WithIdentity(Error::Wrap(kErrRunStoppedWithoutWrite.Text(), row.error()),
                                      kErrRunStoppedWithoutWrite));
    }
    return Fail(kErrRunStoppedWithoutWrite);
  }
  CaptureFailure(task, err, local_result ? "local_result" : "unknown");
  task.status = std::string(model::kTaskStatusFailed);
  LogFailedAttempt(task, err);
  std::string stage(kStageTaskFailed);
  // Tested first, so an error that also carries a not-sent cause still counts as uncertain. The
  // second branch also needs a blank provider_request_id: a RequestNotSentError on a task with id
  // "r1" keeps the general failed stage, while with "  " it gets the not-submitted stage and the
  // code "request_not_sent".
  if (err.As<failure::ImageRecoveryError>() || err.As<failure::SubmissionUnknownError>()) {
    stage = std::string(failure::kStageSubmissionUnknown);
  } else if (Trim(task.provider_request_id).empty() &&
             (err.As<failure::ProtocolPreparationError>() ||
              err.As<failure::RequestNotSentError>())) {
    // Nothing that could start a provider job left: the transport marks a
    // request not sent only when none of it was written.
    stage = std::string(failure::kStageNotSubmitted);
  }
  task.stage = stage;
  task.error = UserMessage(err);
  task.error_code = PersistedFailureCode(err, stage);
  Status written = MarkTerminalState(task);
  // A row that moved meanwhile ends here, before its draft is finalized as failed.
  if (!written) return Fail(Error::Join({err, written.error()}));
  FinalizeReplay(task, model::kTaskStatusFailed, kReplayMergeFailed);
  Log(task, model::kTaskLogError, "任务处理失败", task.error);
  return Fail(err);
}

// The row already holds its end state, so only the draft and the log follow, and Ok tells the
// caller that nothing failed.
Status Terminal::HandleAlreadyCancelled(model::Task row) const {
  FinalizeReplay(row, model::kTaskStatusCancelled, kReplayMergeFailed);
  Log(row, model::kTaskLogWarn, "任务已取消，worker 已停止执行", "");
  return Ok();
}

Status Terminal::HandleCancelledResult(model::Task row) const {
  FinalizeReplay(row, model::kTaskStatusCancelled, kReplayMergeFailed);
  Log(row, model::kTaskLogWarn, "任务已取消，丢弃生成结果", "");
  return Ok();
}

// The flag is true only when the row turned out to be cancelled and the result was dropped; each
// failure comes back with false and an error.
std::pair<bool, Status> Terminal::HandleResultPersistenceFailure(model::Task& task,
                                                                 const Error& err) const {
  if (err.Is(repository::kErrTaskStateChanged) && deps_.repository) {
    Result<model::Task> row = repository::Task(*deps_.repository, task.id);
    if (row && row->status == model::kTaskStatusCancelled) {
      return {true, HandleCancelledResult(*row)};
    }
  }
  // Also reached when the row changed in some other way or could not be read; the conditional
  // write then decides whether the failure may be stored.
  task.status = std::string(model::kTaskStatusFailed);
  CaptureFailure(task, err, "local_result");
  task.stage = std::string(kStageResultNotSaved);
  task.error = UserMessage(err);
  task.error_code = PersistedFailureCode(err, kStageResultNotSaved);
  Status written = MarkTerminalState(task);
  if (!written) return {false, Fail(Error::Join({err, written.error()}))};
  FinalizeReplay(task, model::kTaskStatusFailed, kReplayMergeFailed);
  Log(task, model::kTaskLogError, "任务结果保存失败", task.error);
  return {false, Fail(err)};
}

Status Terminal::HandleSuccess(model::Task& task) const {
  FinalizeReplay(task, model::kTaskStatusSucceeded, kReplayWindowFailed);
  std::optional<Error> result;
  // A null repository is turned into a failed read, so both cases share the logging and the error
  // below.
  Result<model::Task> row = deps_.repository ? repository::Task(*deps_.repository, task.id)
                                             : Result<model::Task>(Fail("任务仓库未初始化"));
  if (!row) {
    Log(task, model::kTaskLogError, "任务成功但读取任务产物失败", row.error().Text());
    result = Prefixed("任务成功后读取任务产物失败：", row.error());
  } else {
    if (deps_.outputs != nullptr) {
      Status delivered = deps_.outputs->DeliverSucceededTask(*row);
      if (!delivered) {
        Log(task, model::kTaskLogError, "任务成功但结果交付失败", delivered.error().Text());
        result = Prefixed("任务成功后的结果交付失败：", delivered.error());
      }
      // Tried even when the delivery failed, since the two are independent; if both fail, the
      // errors are joined and each has its own log row.
      Status registered = deps_.outputs->RegisterTaskOutput(*row);
      if (!registered) {
        Log(task, model::kTaskLogError, "任务成功但项目产物登记失败", registered.error().Text());
        Error reg = Prefixed("任务成功后的项目产物登记失败：", registered.error());
        result = result ? Error::Join({*result, reg}) : reg;
      }
    }
  }
  if (!result) {
    Log(task, model::kTaskLogInfo, "任务完成，结果已持久化", "");
    return Ok();
  }
  // Reports a failed follow-up step only: the task's stored state is not changed here.
  return Fail(*result);
}

}  // namespace zolvex::taskruntime
