// FakeClock is a Clock that moves only when a test says so. Sleepers wake
// when Advance or Set passes their time, so tests cross lease expiries and
// poll times without waiting. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "base/kernel/clock.h"

namespace zolvex::testing {

class FakeClock final : public Clock {
 public:
  // Starts at 2026-01-02 03:04:05 UTC unless told otherwise.
  FakeClock();
  explicit FakeClock(TimePoint start);

  TimePoint Now() const override;
  bool SleepUntil(const Context& ctx, TimePoint until) const override;

  void Set(TimePoint t);
  void Advance(Duration d);
  // Number of callers blocked in SleepUntil right now.
  int Sleepers() const;
  // Number of calls of SleepUntil so far, finished or not.
  int64_t Sleeps() const;
  // Waits (in real time, bounded) until at least n callers sleep.
  bool WaitForSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits (in real time, bounded) until at least n callers sleep towards
  // exactly `until`: for a test that must know its own sleepers are asleep
  // while other loops come and go.
  bool WaitForSleeperUntil(TimePoint until, int n = 1,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Number of callers sleeping towards exactly `until` right now.
  int SleepersUntil(TimePoint until) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  TimePoint now_;
  mutable int sleepers_ = 0;
  mutable std::multiset<TimePoint> deadlines_;
  mutable int64_t sleeps_ = 0;
};

}  // namespace zolvex::testing
