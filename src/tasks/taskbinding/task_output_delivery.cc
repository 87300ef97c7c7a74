#include "tasks/taskbinding/task_output_delivery.h"

#include <fmt/format.h>

#include "base/kernel/fail_point.h"
#include "tasks/taskbinding/output_binder.h"
#include "tasks/taskdelivery/deliverer.h"

namespace zolvex::taskbinding {

Status TaskOutputDelivery::DeliverSucceededTask(const model::Task& task) const {
  // A crash here leaves a saved completion that nothing has delivered yet.
  FailPoint("delivery.before_start");
  Status delivered = deps_.deliverer->Deliver(task);
  // A crash here leaves a delivered output that no node shows yet: the
  // next run's recovery owes its bind.
  FailPoint("bind.before_first");
  // The binding pass steps over outputs that are not ready yet; the slow
  // pass binds them once a later delivery stores them.
  if (Status bound = deps_.binder->BindTask(task.id); !bound) {
    deps_.log.Warn(fmt::format("generation canvas bind recovery paused: worker_id={} error={}",
                               deps_.worker_id, bound.error().Text()));
  }
  return delivered;
}

Status TaskOutputDelivery::RegisterTaskOutput(const model::Task& task) const {
  if (deps_.outcomes == nullptr) return Ok();
  return deps_.outcomes->RegisterTaskOutput(task);
}

}  // namespace zolvex::taskbinding
