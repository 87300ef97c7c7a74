// What the managed package's tests share: a clock whose sleeps return at
// once and move it on, keeping every wait it was asked for.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"

namespace zolvex::managed {

class RecordingClock final : public Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepUntil(const Context& ctx, TimePoint until) const override {
    std::lock_guard lock(mu_);
    if (ctx.Done()) return false;
    waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - now_));
    if (until > now_) now_ = until;
    return true;
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  mutable TimePoint now_ = TimePoint(std::chrono::seconds(1800000000));
  mutable std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace zolvex::managed
