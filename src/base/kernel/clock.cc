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
    if (ctx.Done()) return false;
    auto now = std::chrono::system_clock::now();
    if (now >= until) return true;
    auto slice = std::min<std::chrono::nanoseconds>(until - now, std::chrono::seconds(1));
    ctx.Wait(
        cv, lock, [] { return false; }, std::chrono::steady_clock::now() + slice);
  }
}

bool Clock::SleepFor(const Context& ctx, Duration d) const {
  const TimePoint now = Now();
  TimePoint::rep until = 0;
  if (__builtin_add_overflow(now.time_since_epoch().count(),
                             std::chrono::duration_cast<TimePoint::duration>(d).count(), &until)) {
    return SleepUntil(ctx, d < Duration::zero() ? TimePoint::min() : TimePoint::max());
  }
  return SleepUntil(ctx, TimePoint(TimePoint::duration(until)));
}

TimePoint SecondsAfter(TimePoint from, int64_t seconds) {
  using Tick = TimePoint::duration;
  static_assert(Tick::period::num == 1);
  int64_t step = 0, sum = 0;
  if (__builtin_mul_overflow(seconds, int64_t{Tick::period::den}, &step) ||
      __builtin_add_overflow(int64_t{from.time_since_epoch().count()}, step, &sum)) {
    return seconds < 0 ? TimePoint::min() : TimePoint::max();
  }
  return TimePoint(Tick(sum));
}

const Clock& RealClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace zolvex
