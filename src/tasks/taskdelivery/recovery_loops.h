// RunSplitLoops drives the two delivery recovery jobs of a workspace: a
// fast one on a short ticker and a slow one on a long ticker that also runs
// on every wake-up signal, so a freshly completed or resumed task is
// delivered at once instead of at the next tick. Signals merge while a job
// runs: any number of them cause one more slow run.
//
// Runs on the calling thread until ctx ends; the jobs run there one at a
// time, to their end, and never beside each other. All waits read the
// given clock.
#pragma once

#include <functional>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "library/resource/wake_queue.h"

namespace zolvex::taskdelivery {

struct SplitLoopJobs {
  // 0 or less: the fast job runs only at start.
  Duration fast_interval{};
  // 0 or less: 30 s.
  Duration slow_interval{};
  // While it returns true no job runs; the loop keeps ticking.
  std::function<bool()> paused;
  std::function<void()> fast;
  std::function<void()> slow;
  // Runs one job (the background worker's pass accounting); a plain call
  // when empty.
  std::function<void(const std::function<void()>&)> run_pass;
};

void RunSplitLoops(const Context& ctx, const Clock& clock, resource::WakeQueue& wakeup,
                   const SplitLoopJobs& jobs);

}  // namespace zolvex::taskdelivery
