// The one timer that keeps the leases of every run of a dispatcher alive.
// Each run registers its session, lease owner and worker slot; every renew
// interval on the dispatcher's Clock the timer extends the slot and then
// the task lease, retries a failure that may pass (a busy store before the
// lease runs out), and when renewal fails for good marks the session lost
// and cancels the run's context, so that no result is saved under a lease
// that another worker may now hold.
//
// The steps of all runs are taken one after another on the timer's thread,
// started with the first run and joined by the destructor; a run holds no
// thread of its own for its lease. The thread outlives a drain of the
// background worker on purpose: a drain stops new claims, not the runs in
// progress, and those keep their leases until they end.
//
// Threading contract: Add and Remove may be called from any thread; Remove
// waits while a step of that run is under way, so after it returns the
// timer no longer touches the run. The destructor must not race Add.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "tasks/taskruntime/ports.h"
#include "tasks/taskruntime/session.h"

namespace zolvex::taskruntime {

class RenewalTimer {
 public:
  struct Run {
    Session* session = nullptr;  // must stay valid until Remove returns
    std::string task_id;
    std::string lease_owner;
    // The claimed row's lease expiry; none: now + the task lease.
    std::optional<TimePoint> lease_expires_at;
    std::optional<SlotLease> slot;
  };

  // `config` must have its defaults applied.
  RenewalTimer(const Clock& clock, Config config, std::optional<Repository> repository);
  ~RenewalTimer();
  RenewalTimer(const RenewalTimer&) = delete;
  RenewalTimer& operator=(const RenewalTimer&) = delete;

  uint64_t Add(Run run);
  void Remove(uint64_t id);

 private:
  struct Entry {
    Run run;
    TimePoint tracked_expiry{};
    TimePoint next_tick{};
    std::optional<TimePoint> retry_at;
    bool stepping = false;
    bool finished = false;  // lost, or the run's context ended: no more steps
  };

  void Loop(std::stop_token stop);
  // One renewal step; false when the run must not be renewed any more.
  bool Step(Entry& entry);
  void WakeLocked();

  const Clock& clock_;
  const Config config_;
  const std::optional<Repository> repository_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<uint64_t, Entry> entries_;                                  // guarded by mu_
  uint64_t next_id_ = 1;                                               // guarded by mu_
  zolvex::Context wake_ = zolvex::Context::Background().WithCancel();  // guarded by mu_
  std::jthread thread_;  // started by the first Add, under mu_
};

}  // namespace zolvex::taskruntime
