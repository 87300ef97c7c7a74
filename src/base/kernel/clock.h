// Clock is the one source of wall-clock time. Everything that stores,
// compares or waits on a time takes a Clock, so tests can move a fake clock
// (see base/testing/fake_clock.h) across lease expiries and poll times instead of
// sleeping. SystemClock reads the real clock; it is the only place in the
// program that does.
//
// Implementations are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace zolvex {

class Context;

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Blocks until the clock reaches `until` or ctx is done; true when the
  // time was reached.
  virtual bool SleepUntil(const Context& ctx, TimePoint until) const = 0;
  // A wait that reaches past the last instant a time point can name ends
  // there, rather than wrapping into the past and ending at once.
  bool SleepFor(const Context& ctx, Duration d) const;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override;
  bool SleepUntil(const Context& ctx, TimePoint until) const override;
};

// The process-wide real clock.
const Clock& RealClock();

// The instant `seconds` after `from` (before it when negative), held at the
// ends of what a TimePoint can name instead of wrapping past them. A count
// of seconds read from outside, such as a service's "expires in" or a Unix
// time, can be any 64-bit number.
TimePoint SecondsAfter(TimePoint from, int64_t seconds);

}  // namespace zolvex
