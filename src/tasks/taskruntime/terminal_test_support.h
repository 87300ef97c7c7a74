// The terminal writer's classes as functions, for tests that record or
// refuse the delivery and the project registration, store or record the
// task log, or finalise the streamed text.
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

}  // namespace zolvex::taskruntime
