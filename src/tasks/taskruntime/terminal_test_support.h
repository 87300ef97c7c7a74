// The terminal writer's classes as functions, for tests that record or
// refuse the delivery and the project registration, store or record the
// task log, finalise the streamed text, or word and record a failure.
#pragma once

#include <functional>

#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "tasks/taskruntime/terminal.h"

namespace zolvex::taskruntime {

struct FunctionOutputs final : TerminalOutputs {
  std::function<Status(const model::Task&)> deliver = [](const model::Task&) {
    return Status(Ok());
  };
  std::function<Status(const model::Task&)> register_output = [](const model::Task&) {
    return Status(Ok());
  };
  Status DeliverSucceededTask(const model::Task& task) const override { return deliver(task); }
  Status RegisterTaskOutput(const model::Task& task) const override {
    return register_output(task);
  }
};

// Logs nothing until `log` is set.
struct FunctionLogger final : TerminalLogger {
  std::function<Status(std::string_view, std::string_view, std::string_view, std::string_view,
                       std::string_view)>
      log;
  Status Log(std::string_view user_id, std::string_view task_id, std::string_view level,
             std::string_view message, std::string_view payload) const override {
    if (!log) return Ok();
    return log(user_id, task_id, level, message, payload);
  }
};

struct FunctionReplay final : TerminalReplay {
  std::function<Status(std::string_view task_id, std::string_view status)> finalize;
  Status FinalizeTaskTextReplay(std::string_view task_id, std::string_view status) const override {
    if (!finalize) return Ok();
    return finalize(task_id, status);
  }
};

// Words a failure by its text and stores no code until the functions are
// set; records nothing.
struct FunctionFailures final : TerminalFailures {
  std::function<std::string(const Error&)> user_facing_message;
  std::function<std::string(const Error&)> failure_error_code;
  std::function<void(model::Task&, const Error&, std::string_view)> capture_failure;
  std::function<void(const model::Task&, const Error&)> log_failed_attempt;
  std::string UserFacingMessage(const Error& err) const override {
    return user_facing_message ? user_facing_message(err) : err.Text();
  }
  std::string FailureErrorCode(const Error& err) const override {
    return failure_error_code ? failure_error_code(err) : std::string();
  }
  void CaptureFailure(model::Task& task, const Error& err,
                      std::string_view category) const override {
    if (capture_failure) capture_failure(task, err, category);
  }
  void LogFailedAttempt(const model::Task& task, const Error& err) const override {
    if (log_failed_attempt) log_failed_attempt(task, err);
  }
};

}  // namespace zolvex::taskruntime
