/*
 * A single loop thread picks the entry with the earliest due time, sleeps until then and takes one
 * renewal step for it. Sleep and step run without mu_, so Add never waits for the store. Add,
 * Remove and the destructor signal both cv_ and the wake_ context, because the loop may be blocked
 * on either.
 */
#include "tasks/taskruntime/renewal_timer.h"

#include <algorithm>

namespace zolvex::taskruntime {
namespace {

using namespace std::chrono_literals;

// Keeps a third of a nearly spent lease from turning into a tight loop: with 9 ms left the retry
// waits 5 ms, not 3.
constexpr Duration kRetryFloor = 5ms;

}  // namespace

RenewalTimer::RenewalTimer(const Clock& clock, Config config, std::optional<Repository> repository)
    : clock_(clock), config_(std::move(config)), repository_(std::move(repository)) {}

RenewalTimer::~RenewalTimer() {
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) return;
    thread_.request_stop();
    wake_.Cancel();
  }
  cv_.notify_all();
  thread_.join();
}

void RenewalTimer::WakeLocked() {
  wake_.Cancel();
  cv_.notify_all();
}

uint64_t RenewalTimer::Add(Run run) {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  const uint64_t id = next_id_++;
  Entry entry;
  entry.tracked_expiry = run.lease_expires_at && *run.lease_expires_at != TimePoint{}
                             ? *run.lease_expires_at
                             : now + config_.task_lease_ttl;
  entry.next_tick = now + config_.renew_interval;
  entry.run = std::move(run);
  // Loop keeps a reference to an entry while mu_ is free; std::map leaves it valid when other runs
  // come and go.
  entries_.emplace(id, std::move(entry));
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }
  WakeLocked();
  return id;
}

void RenewalTimer::Remove(uint64_t id) {
  std::unique_lock lock(mu_);
  // Erasing during a step would leave Loop writing to a destroyed entry. A renew function must not
  // call this for its own run, as the wait would never end.
  cv_.wait(lock, [&] {
    auto it = entries_.find(id);
    return it == entries_.end() || !it->second.stepping;
  });
  entries_.erase(id);
  WakeLocked();
}

void RenewalTimer::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    std::optional<TimePoint> earliest;
    Entry* due_entry = nullptr;
    for (auto& [id, e] : entries_) {
      if (e.finished || e.stepping) continue;
      TimePoint due = e.retry_at ? std::min(e.next_tick, *e.retry_at) : e.next_tick;
      if (!earliest || due < *earliest) {
        earliest = due;
        due_entry = &e;
      }
    }
    if (!earliest) {
      cv_.wait(lock, stop, [&] {
        return std::any_of(entries_.begin(), entries_.end(), [](const auto& kv) {
          return !kv.second.finished && !kv.second.stepping;
        });
      });
      continue;
    }
    const TimePoint now = clock_.Now();
    if (*earliest > now) {
      zolvex::Context wake = wake_;
      lock.unlock();
      clock_.SleepUntil(wake, *earliest);
      lock.lock();
      // A cancelled context stays cancelled, so without a new one every later sleep would return
      // at once and the loop would spin.
      if (wake_.Done()) wake_ = zolvex::Context::Background().WithCancel();
      continue;
    }
    // The ticker and a pending retry both stay armed; whichever fired is
    // consumed, and a tick missed while a step ran is dropped.
    Entry& e = *due_entry;
    if (e.retry_at && *e.retry_at <= now) e.retry_at.reset();
    if (e.next_tick <= now) {
      e.next_tick += config_.renew_interval;
      // With a 15 s interval, a tick due at 30 s and handled at 32 s moves to 45 s; handled at 50
      // s it moves to 65 s.
      if (e.next_tick <= now) e.next_tick = now + config_.renew_interval;
    }
    e.stepping = true;
    lock.unlock();
    const bool go_on = !e.run.session->Context().Done() && Step(e);
    lock.lock();
    e.stepping = false;
    if (!go_on) e.finished = true;
    cv_.notify_all();
  }
}

bool RenewalTimer::Step(Entry& e) {
  const zolvex::Context& run_ctx = e.run.session->Context();
  const Duration ttl = config_.task_lease_ttl;
  TimePoint now = clock_.Now();
  // The store call is bounded by a Context deadline (deadlines run on the
  // monotonic clock); its length comes from the lease as the Clock sees it.
  Duration limit = kRenewalStepLimit;
  if (!config_.single_process) {
    const Duration left = e.tracked_expiry - now;
    // With 3 s left the call gets 3 s instead of 5; a lease already past its expiry keeps the full
    // limit.
    if (left > Duration::zero() && left < limit) limit = left;
  }
  const zolvex::Context step = run_ctx.WithTimeout(limit);
  Status st = Ok();
  if (e.run.slot && e.run.slot->renew) st = e.run.slot->renew(step);
  if (st && repository_ && repository_->renew_lease) {
    st = repository_->renew_lease(step, e.run.task_id, e.run.lease_owner, ttl);
  }
  step.Cancel();
  now = clock_.Now();
  if (st) {
    e.tracked_expiry = now + ttl;
    e.retry_at.reset();
    return true;
  }
  const Error& err = st.error();
  if (config_.single_process) {
    // Nobody else claims from this file, so anything short of a lost lease
    // (a busy store, most often) is worth another try.
    if (!run_ctx.Done() && !err.Is(kErrLeaseLost)) {
      e.retry_at = now + std::min(config_.renew_interval, std::max(ttl / 3, kRetryFloor));
      return true;
    }
  } else if (!run_ctx.Done() && err.Is(kErrDeadlineExceeded) && !err.Is(kErrLeaseLost) &&
             now < e.tracked_expiry) {
    // Only a time-out before the expiry is retried here. With 30 s left and the default interval
    // the retry comes in 10 s, with 3 s left in 1 s.
    const Duration left = e.tracked_expiry - now;
    e.retry_at = now + std::min(config_.renew_interval, std::max(left / 3, kRetryFloor));
    return true;
  }
  // Marked before the cancel, so a run woken by its context already finds the lost flag set.
  e.run.session->MarkLost(err);
  run_ctx.Cancel();
  return false;
}

}  // namespace zolvex::taskruntime
