// WakeQueue is a signal with room for one: senders never wait, and any
// number of signals sent between two waits merge into one. The deletion
// worker's loop waits on it together with its timers, so an asset deletion
// that has just queued jobs makes the loop drain them without delay.
//
// Signal may be called from any thread. Wait is for one waiter at a time
// (the loop); a second concurrent waiter is a misuse. Watch is for any
// number of watchers at once: each wakes on the next signal without taking
// it, so the loop that Waits still finds it pending.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"

namespace zolvex::resource {

class WakeQueue {
 public:
  enum class Event { kSignal, kTime, kDone };

  // Puts a signal in, or keeps the one already there.
  void Signal();
  // Takes the pending signal, if any, without waiting.
  bool TryTake();
  // Waits for the first of: a signal (taken), `until` on the clock, the end
  // of ctx. A signal already pending wins over a time already passed.
  Event Wait(const Context& ctx, const Clock& clock, TimePoint until);
  // Waits for the first of: a signal sent after the call began (left
  // pending for Wait), `until` on the clock, the end of ctx.
  Event Watch(const Context& ctx, const Clock& clock, TimePoint until);
  // Watchers waiting right now (for tests and benchmarks).
  size_t Watchers();

 private:
  std::mutex mu_;
  bool pending_ = false;
  std::optional<Context> waiter_;  // cancelled by Signal to end the wait
  uint64_t signals_ = 0;           // signals sent so far, for the watchers
  uint64_t next_watcher_ = 0;
  std::map<uint64_t, Context> watchers_;  // each cancelled by Signal
};

}  // namespace zolvex::resource
