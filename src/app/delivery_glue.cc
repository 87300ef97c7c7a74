#include "app/service.h"
#include "kernel/not_built.h"

namespace zolvex::app {

Status Service::DeliverSucceededTask(const model::Task&) {
  return Fail(NotBuilt("task output delivery"));
}

}  // namespace zolvex::app
