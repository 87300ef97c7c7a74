#include "resource/wake_queue.h"

namespace zolvex::resource {

void WakeQueue::Signal() {
  std::lock_guard lock(mu_);
  pending_ = true;
  if (waiter_) waiter_->Cancel();
}

bool WakeQueue::TryTake() {
  std::lock_guard lock(mu_);
  bool had = pending_;
  pending_ = false;
  return had;
}

WakeQueue::Event WakeQueue::Wait(const Context& ctx, const Clock& clock, TimePoint until) {
  Context wait_ctx = ctx.WithCancel();
  {
    std::lock_guard lock(mu_);
    if (pending_) {
      pending_ = false;
      return Event::kSignal;
    }
    if (ctx.Done()) return Event::kDone;
    waiter_ = wait_ctx;
  }
  bool reached = clock.SleepUntil(wait_ctx, until);
  std::lock_guard lock(mu_);
  waiter_.reset();
  if (ctx.Done()) return Event::kDone;
  if (pending_) {
    pending_ = false;
    return Event::kSignal;
  }
  // A wait can only end early through ctx or a signal; anything else means
  // the time has come.
  (void)reached;
  return Event::kTime;
}

}  // namespace zolvex::resource
