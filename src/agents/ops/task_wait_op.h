// `task.wait`: waits, for at most 25 s, until up to 8 tasks reach an end
// state, and says for each whether its outputs are saved; optionally also
// whether they are already in one canvas node. A wait that runs out is no
// failure: it answers the tasks as they stand with `pending` set. Runs
// without a transaction, so each pass sees what other writers committed.
#pragma once

#include <boost/json/value.hpp>
#include <string_view>

#include "agents/ops/registry.h"
#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "store/model/task_records.h"

namespace zolvex::ops {

// Optional domain capability: the clock of the wait and its pause between
// passes, which may end early when a delivery wakes the waiters. Pause
// answers false when the request ended.
class TaskWaitPacer {
 public:
  virtual ~TaskWaitPacer() = default;
  virtual const Clock& TaskWaitClock() = 0;
  virtual bool PauseTaskWait(const Context& ctx, TimePoint until) = 0;
};

// The wait state of one task and its reason ("completed"/"saved", ...).
std::pair<std::string, std::string> TaskWaitStateOf(const model::Task& task);

Result<boost::json::value> OpTaskWait(OpContext& ctx, std::string_view params);

}  // namespace zolvex::ops
