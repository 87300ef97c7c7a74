/*
 * Runs the fast and the slow job once, then waits on the wake queue until the nearer of two
 * deadlines and runs what fell due. A signal runs the slow job and moves neither deadline. Every
 * job goes through one wrapper, which drops it when it is empty, when ctx has ended or while the
 * jobs are paused.
 */
#include "tasks/taskdelivery/recovery_loops.h"

#include <algorithm>
#include <optional>

namespace zolvex::taskdelivery {
namespace {

constexpr Duration kDefaultSlowInterval = std::chrono::seconds(30);

// The next tick after `now`: ticks that fell due while a job ran collapse
// into the one just taken, and the ticker keeps its phase.
TimePoint NextTick(TimePoint tick, Duration every, TimePoint now) {
  while (tick <= now) tick += every;
  // With tick 5 s, every 5 s and now 17 s this gives 20 s. `every` must be above zero or the loop
  // would not end; both callers pass such a value.
  return tick;
}

}  // namespace

void RunSplitLoops(const Context& ctx, const Clock& clock, resource::WakeQueue& wakeup,
                   const SplitLoopJobs& jobs) {
  auto run = [&](const std::function<void()>& job) {
    if (!job || ctx.Done()) return;
    if (jobs.paused && jobs.paused()) return;
    if (jobs.run_pass) {
      jobs.run_pass(job);
    } else {
      job();
    }
  };
  if (ctx.Done()) return;
  run(jobs.fast);
  run(jobs.slow);

  const Duration slow_every =
      jobs.slow_interval > Duration::zero() ? jobs.slow_interval : kDefaultSlowInterval;
  const bool fast_ticks = jobs.fast && jobs.fast_interval > Duration::zero();
  const TimePoint start = clock.Now();
  TimePoint next_slow = start + slow_every;
  std::optional<TimePoint> next_fast;
  if (fast_ticks) next_fast = start + jobs.fast_interval;

  while (!ctx.Done()) {
    const TimePoint until = next_fast ? std::min(*next_fast, next_slow) : next_slow;
    switch (wakeup.Wait(ctx, clock, until)) {
      case resource::WakeQueue::Event::kDone:
        return;
      case resource::WakeQueue::Event::kSignal:
        run(jobs.slow);
        break;
      case resource::WakeQueue::Event::kTime: {
        const TimePoint now = clock.Now();
        if (next_fast && *next_fast <= now) {
          run(jobs.fast);
          // The clock is read again because the job may have run past further ticks.
          next_fast = NextTick(*next_fast, jobs.fast_interval, clock.Now());
        }
        if (next_slow <= now) {
          run(jobs.slow);
          next_slow = NextTick(next_slow, slow_every, clock.Now());
        }
        break;
      }
    }
  }
}

}  // namespace zolvex::taskdelivery
