/*
 * Holds a time that changes only through Set and Advance. One mutex guards the time and the
 * sleeper records, and one condition variable serves both directions: it wakes sleepers when the
 * time moves and waiting tests when a sleeper arrives. A test should wait for its sleeper before
 * advancing, or code that computes its deadline after the move will sleep beyond it.
 */
#include "base/testing/fake_clock.h"

#include "base/kernel/context.h"

namespace zolvex::testing {

FakeClock::FakeClock()
    : FakeClock(TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) +
                          std::chrono::hours(3) + std::chrono::minutes(4) +
                          std::chrono::seconds(5))) {}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::SleepUntil(const Context& ctx, TimePoint until) const {
  std::unique_lock lock(mu_);
  ++sleepers_;
  ++sleeps_;
  // Several sleepers may share a deadline, so the iterator is kept: erasing by value would remove
  // the others' entries too.
  auto deadline = deadlines_.insert(until);
  cv_.notify_all();
  bool reached = ctx.Wait(cv_, lock, [&] { return now_ >= until || ctx.Done(); });
  deadlines_.erase(deadline);
  --sleepers_;
  // A context that is done gives false even when the time was also reached.
  return reached && now_ >= until && !ctx.Done();
}

void FakeClock::Set(TimePoint t) {
  std::lock_guard lock(mu_);
  now_ = t;
  cv_.notify_all();
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  cv_.notify_all();
}

int FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

int64_t FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

bool FakeClock::WaitForSleepers(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return sleepers_ >= n; });
}

bool FakeClock::WaitForSleeperUntil(TimePoint until, int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return static_cast<int>(deadlines_.count(until)) >= n; });
}

int FakeClock::SleepersUntil(TimePoint until) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(deadlines_.count(until));
}

}  // namespace zolvex::testing
