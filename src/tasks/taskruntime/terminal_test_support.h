// The outputs of a succeeded task as two functions, for tests that record
// or refuse the delivery and the project registration.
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

}  // namespace zolvex::taskruntime
