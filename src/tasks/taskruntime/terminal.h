// Terminal is the one place where a claimed task's run ends: it writes the
// final status, stage, error text, error code, completion time and failure
// diagnostics of the row under the run's lease, finalises the task's text
// replay, writes the task log line that tells the user what happened and,
// for a succeeded task, starts the delivery of its outputs and the
// registration of project outputs.
//
// Every write is guarded by the run's lease owner and the status "running"
// (and an unexpired lease outside single-process mode); a guard that
// matches no row comes back as repository::kErrTaskStateChanged and nothing
// retries it. A failed or missed write leaves the task record changed in
// memory only, finalises nothing and writes no log line.
//
// A cancellation of the run that did not come from the user (a drain or a
// lost lease stops the run; the user's cancel always writes the row first)
// writes nothing: the row keeps its lease until it runs out and the task is
// claimed again, so a result the provider may already hold is not thrown
// away. Such a call answers kErrRunStoppedWithoutWrite.
//
// Diagnostics are stored through failure::SanitizeTaskDiagnostics and every
// error text that reaches a log line through its text form.
//
// Threading contract: Terminal holds no mutable state and is shared by all
// runs; each call works on its caller's task record. Its ports must be safe
// for concurrent calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/tasks/task_completion.h"

namespace zolvex::taskruntime {

// The stage of a task that failed while it ran.
inline constexpr std::string_view kStageTaskFailed = "任务失败";

inline const Error kErrRunStoppedWithoutWrite =
    Error::New("任务运行被中止，任务状态保持不变，租约到期后重新接管");

// The streamed text of a task, finalised once the run ends; implemented by
// the text replay store (textreplay::Service). Called from any thread at
// once.
class TerminalReplay {
 public:
  virtual ~TerminalReplay() = default;
  // Finalises the task's streamed text; an error is only logged.
  virtual Status FinalizeTaskTextReplay(std::string_view task_id,
                                        std::string_view status) const = 0;
};

// The task log the writer tells the user through; implemented by the
// generation road that owns the workspace's task log rows. Called from any
// thread at once.
class TerminalLogger {
 public:
  virtual ~TerminalLogger() = default;
  // Appends a task log line; the error is ignored.
  virtual Status Log(std::string_view user_id, std::string_view task_id, std::string_view level,
                     std::string_view message, std::string_view payload) const = 0;
};

// What a succeeded task is owed once its row says so, implemented by the
// package that owns it (taskbinding::TaskOutputDelivery); called from any
// thread at once.
class TerminalOutputs {
 public:
  virtual ~TerminalOutputs() = default;
  // Delivers the outputs of a succeeded task and binds them into nodes.
  virtual Status DeliverSucceededTask(const model::Task& task) const = 0;
  // Registers the output of a succeeded project task with its project.
  virtual Status RegisterTaskOutput(const model::Task& task) const = 0;
};

// How the writer words a failure for the user and records what it
// leaves behind; implemented by the generation road, which owns the
// failure texts and the provider call log. Called from any thread at once.
class TerminalFailures {
 public:
  virtual ~TerminalFailures() = default;
  // The text the user reads for the failure.
  virtual std::string UserFacingMessage(const Error& err) const = 0;
  // The error code stored with the failure ("" for none).
  virtual std::string FailureErrorCode(const Error& err) const = 0;
  // Records failure diagnostics on the task in memory ("local_result" or
  // "unknown" as the category word).
  virtual void CaptureFailure(model::Task& task, const Error& err,
                              std::string_view category) const = 0;
  // Makes sure the failed provider attempt has its call log.
  virtual void LogFailedAttempt(const model::Task& task, const Error& err) const = 0;
};

// Every member may be absent: without the repository nothing is written
// (a write answers "任务仓库未初始化"), a missing port is skipped, and
// without the failure words the error's text is the message and no code
// is stored.
struct TerminalDependencies {
  // Reads of the task row and its guarded terminal write.
  std::optional<repository::Repository> repository;
  // The four below outlive the terminal writer: from a run's end to its
  // outputs' bind, the writer calls classes, never functions handed in.
  const TerminalReplay* replay = nullptr;
  const TerminalLogger* logger = nullptr;
  const TerminalOutputs* outputs = nullptr;
  const TerminalFailures* failures = nullptr;
  // The completion time; the real clock when null. Must outlive the writer.
  const Clock* clock = nullptr;
};

class Terminal {
 public:
  explicit Terminal(TerminalDependencies deps);

  // The route could not be prepared, or the earlier send cannot be
  // followed up; nothing new was sent. A recovery outcome the task carries
  // is written with the end. Returns `err` after a successful write, else
  // `err` joined with the write's error.
  Status MarkPreparationFailure(model::Task& task, std::string_view stage, const Error& err) const;
  // Refused before any work; the error code stays as it is.
  Status Refuse(model::Task& task, std::string_view stage, std::string_view message) const;
  // The run failed or was cancelled. Returns the failure after a
  // successful write; nothing for a written cancellation.
  Status HandleExecutionFailure(model::Task& task, const Error& err, bool local_result) const;
  Status HandleAlreadyCancelled(model::Task row) const;
  // A result arrived for a cancelled task; it is dropped.
  Status HandleCancelledResult(model::Task row) const;
  // The result could not be saved; true when the row turned out cancelled.
  std::pair<bool, Status> HandleResultPersistenceFailure(model::Task& task, const Error& err) const;
  // The succeeded state is already written: finalise, deliver, register
  // and log. Neither a delivery nor a registration failure changes the
  // task's status.
  Status HandleSuccess(model::Task& task) const;

 private:
  Status MarkTerminalState(model::Task& task, bool with_recovery_outcome = false) const;
  std::string PersistedFailureCode(const Error& err, std::string_view stage) const;
  void FinalizeReplay(const model::Task& task, std::string_view status,
                      std::string_view failure_message) const;
  void Log(const model::Task& task, std::string_view level, std::string_view message,
           std::string_view payload) const;
  std::string UserMessage(const Error& err) const;
  void CaptureFailure(model::Task& task, const Error& err, std::string_view category) const;
  void LogFailedAttempt(const model::Task& task, const Error& err) const;

  TerminalDependencies deps_;
  const Clock& clock_;
};

}  // namespace zolvex::taskruntime
