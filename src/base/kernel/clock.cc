/*
 * Reads the wall clock, waits on it and adds to instants without wrapping. SleepFor turns its
 * duration into an instant with HeldAfter and passes it to the virtual SleepUntil, so a derived
 * clock decides both what now is and how to wait.
 */
#include "base/kernel/clock.h"

#include <condition_variable>
#include <mutex>

#include "base/kernel/context.h"

namespace zolvex {

TimePoint SystemClock::Now() const { return std::chrono::system_clock::now(); }

bool SystemClock::SleepUntil(const Context& ctx, TimePoint until) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Wall time can jump; wait in slices on the monotonic clock and re-check.
  while (true) {
    // Tested before the time, so a context that is done gives false even when `until` has passed.
    if (ctx.Done()) return false;
    auto now = std::chrono::system_clock::now();
    if (now >= until) return true;
    auto slice = std::min<std::chrono::nanoseconds>(until - now, std::chrono::seconds(1));
    // The predicate never holds, so the wait ends by slice, deadline or cancellation; the loop
    // then finds out which.
    ctx.Wait(
        cv, lock, [] { return false; }, std::chrono::steady_clock::now() + slice);
  }
}

namespace {

using Tick = TimePoint::duration;

// `from` plus `ticks`, held at the ends of what a time point can name.
TimePoint HeldAfter(TimePoint from, Tick::rep ticks) {
  Tick::rep sum = 0;
  // A sum overflows only when both terms have the same sign, so the sign of `ticks` tells which
  // end was passed.
  if (__builtin_add_overflow(from.time_since_epoch().count(), ticks, &sum)) {
    return ticks < 0 ? TimePoint::min() : TimePoint::max();
  }
  return TimePoint(Tick(sum));
}

}  // namespace

bool Clock::SleepFor(const Context& ctx, Duration d) const {
  return SleepUntil(ctx, HeldAfter(Now(), std::chrono::duration_cast<Tick>(d).count()));
}

TimePoint SecondsAfter(TimePoint from, int64_t seconds) {
  // Multiplying by `den` alone is right only while a tick is a whole fraction of a second.
  static_assert(Tick::period::num == 1);
  Tick::rep ticks = 0;
  if (__builtin_mul_overflow(seconds, Tick::rep{Tick::period::den}, &ticks)) {
    return seconds < 0 ? TimePoint::min() : TimePoint::max();
  }
  return HeldAfter(from, ticks);
}

const Clock& RealClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace zolvex
