/*
 * Wakes a sleeper by cancelling the child context it sleeps on, and lets state under mu_ tell why
 * the sleep ended. Signal sets pending_, which Wait and TryTake consume, and raises signals_,
 * which Watch compares with its own earlier reading.
 */
#include "library/resource/wake_queue.h"

namespace zolvex::resource {

void WakeQueue::Signal() {
  std::lock_guard lock(mu_);
  pending_ = true;
  ++signals_;
  if (waiter_) waiter_->Cancel();
  for (auto& [id, watcher] : watchers_) watcher.Cancel();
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
    // Set under the same lock as the pending_ check, so a Signal cannot fall between the two and
    // leave the sleep uncancelled.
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

WakeQueue::Event WakeQueue::Watch(const Context& ctx, const Clock& clock, TimePoint until) {
  Context wait_ctx = ctx.WithCancel();
  uint64_t id = 0, seen = 0;
  {
    std::lock_guard lock(mu_);
    if (ctx.Done()) return Event::kDone;
    id = next_watcher_++;
    seen = signals_;
    watchers_.emplace(id, wait_ctx);
  }
  (void)clock.SleepUntil(wait_ctx, until);
  std::lock_guard lock(mu_);
  watchers_.erase(id);
  if (ctx.Done()) return Event::kDone;
  // With signals_ at 5 on entry, one Signal makes it 6 and gives kSignal, even if Wait has already
  // cleared pending_.
  return signals_ != seen ? Event::kSignal : Event::kTime;
}

size_t WakeQueue::Watchers() {
  std::lock_guard lock(mu_);
  return watchers_.size();
}

}  // namespace zolvex::resource
