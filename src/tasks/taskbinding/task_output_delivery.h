// TaskOutputDelivery is what a succeeded task is owed once its row says
// so: its outputs delivered into the asset library, then bound into the
// nodes and messages they were made for, and its project's record of them.
// A bind that fails is only logged; the recovery's slow pass binds what is
// still owed. The terminal writer, the recoveries and depth capture hand
// every succeeded task to the workspace's one instance.
//
// Built once by the workspace after the deliverer and the binder, which
// outlive it; safe from any thread at once.
#pragma once

#include <string>
#include <utility>

#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "store/model/task_records.h"
#include "tasks/taskbinding/binder_ports.h"
#include "tasks/taskruntime/terminal.h"

namespace zolvex::taskdelivery {
class Deliverer;
}

namespace zolvex::taskbinding {

class OutputBinder;

class TaskOutputDelivery final : public taskruntime::TerminalOutputs {
 public:
  struct Deps {
    const taskdelivery::Deliverer* deliverer = nullptr;
    const OutputBinder* binder = nullptr;
    // None: nothing is registered with a project.
    const ProjectOutputs* outcomes = nullptr;
    // Takes the line of a bind that failed, with the worker's id.
    Logger log;
    std::string worker_id;
  };

  explicit TaskOutputDelivery(Deps deps) : deps_(std::move(deps)) {}

  // Delivers the task's outputs, then binds them; only the delivery's error
  // comes back.
  Status DeliverSucceededTask(const model::Task& task) const override;
  // Registers a workflow step's output with its step.
  Status RegisterTaskOutput(const model::Task& task) const override;

 private:
  Deps deps_;
};

}  // namespace zolvex::taskbinding
