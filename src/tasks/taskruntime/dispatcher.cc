/*
 * Claims due tasks and runs each one under a renewed lease. A pass takes a slot, claims a task
 * with the slot's token as owner, marks it active, counts it and hands it to the worker, and every
 * early exit gives back what was taken so far. RunClaimed then asks the policy for a time limit,
 * registers the session for renewal and cancellation, and calls the executor. The active ids and
 * the per-task failure counts are shared between runs and are touched only under mu_. ProcessOne
 * takes the same road on the calling thread, without a slot.
 */
#include "tasks/taskruntime/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/kernel/logger.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"

namespace zolvex::taskruntime {

// Zero and negative durations count as unset, as does a slot count of 0 or less, so the rest of
// the dispatcher can rely on positive values.
Config WithDefaults(Config c) {
  if (c.slot_scope.empty()) c.slot_scope = std::string(kDefaultSlotScope);
  auto unset = [](Duration d) { return d <= Duration::zero(); };
  if (unset(c.slot_ttl)) c.slot_ttl = kDefaultSlotTTL;
  if (unset(c.task_lease_ttl)) c.task_lease_ttl = kDefaultTaskLeaseTTL;
  if (unset(c.claim_timeout)) c.claim_timeout = kDefaultClaimTimeout;
  if (unset(c.renew_interval)) c.renew_interval = kDefaultRenewInterval;
  if (unset(c.dispatch_interval)) c.dispatch_interval = kDefaultDispatchInterval;
  if (c.max_slots <= 0) c.max_slots = kDefaultMaxSlots;
  if (!c.new_owner) {
    // Copied because the closure outlives `c`. With worker id "w1" each call gives "w1:" and a new
    // id; a blank worker id gives the new id alone.
    const std::string worker_id = c.worker_id;
    c.new_owner = [worker_id]() -> std::string {
      if (Trim(worker_id).empty()) return NewID();
      return worker_id + ":" + NewID();
    };
  }
  return c;
}

Outcome FinishOutcome(const Session& session, Outcome outcome) {
  std::optional<Error> lost = session.LostErr();
  // A lost lease changes only a completed outcome that was not applied. Applied results stand, and
  // failures and cancellations keep their own kind.
  if (!lost || outcome.applied || outcome.kind != kOutcomeCompleted) return outcome;
  // Once the provider has accepted the request, the work may exist there, so the result is
  // uncertain rather than simply lost.
  outcome.kind = std::string(outcome.provider_accepted ? kOutcomeUncertain : kOutcomeLeaseLost);
  outcome.applied = false;
  outcome.err = LeaseLostResultError(*lost);
  return outcome;
}

// A counting semaphore of capacity MaxSlots: its size is the number of runs
// that the loop (or Dispatch call) owning it has started and not finished.
class Dispatcher::SlotCounter {
 public:
  explicit SlotCounter(int capacity) : capacity_(capacity) {}
  int Size() {
    std::lock_guard lock(mu_);
    return size_;
  }
  // Blocks until a place is free or ctx ends, and an ended ctx wins even if a place is free. In
  // Pass a place is already there: Size() was below a cap no larger than the capacity, and only
  // the pass itself reserves on its counter.
  bool Reserve(const zolvex::Context& ctx) {
    if (ctx.Done()) return false;
    std::unique_lock lock(mu_);
    if (!ctx.Wait(cv_, lock, [&] { return size_ < capacity_ || ctx.Done(); }) || ctx.Done()) {
      return false;
    }
    ++size_;
    return true;
  }
  void Free() {
    {
      std::lock_guard lock(mu_);
      --size_;
    }
    cv_.notify_all();
  }

 private:
  const int capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int size_ = 0;  // guarded by mu_
};

// cfg_, clock_ and renewals_ are built from members before them, so the class has to declare the
// four in this order.
Dispatcher::Dispatcher(Dependencies deps)
    : deps_(std::move(deps)),
      cfg_(WithDefaults(deps_.config)),
      clock_(deps_.clock ? *deps_.clock : RealClock()),
      renewals_(clock_, cfg_, deps_.repository) {}

// Close() only sets a flag and waits for nothing. The loop and the runs hold this object's
// address, so they must have ended before it is destroyed.
Dispatcher::~Dispatcher() { Close(); }

std::pair<std::optional<zolvex::Context>, bool> Dispatcher::Start() {
  if (Closed() || !deps_.worker) return {std::nullopt, false};
  auto [ctx, started] = deps_.worker->start();
  // Tried even when start() reports false; the returned flag is true only if both steps succeeded.
  const bool looped = StartLoop();
  return {ctx, started && looped};
}

bool Dispatcher::StartLoop() {
  if (Closed() || !deps_.worker) return false;
  bool expected = false;
  // StartLoop and RunLoop share this flag, so at most one loop runs per dispatcher and a second
  // call gets false.
  if (!looping_.compare_exchange_strong(expected, true)) return false;
  const bool accepted =
      deps_.worker->go_loop([this](const zolvex::Context& ctx) { LoopBody(ctx); });
  // No loop will run to clear the flag, so it is cleared here; otherwise every later start would
  // be refused.
  if (!accepted) looping_.store(false);
  return accepted;
}

bool Dispatcher::RunLoop(const zolvex::Context& ctx) {
  bool expected = false;
  if (!looping_.compare_exchange_strong(expected, true)) return false;
  LoopBody(ctx);
  return true;
}

void Dispatcher::LoopBody(const zolvex::Context& ctx) {
  // Shared because a run may finish after the loop has returned and still has to free its place.
  auto counter = std::make_shared<SlotCounter>(cfg_.max_slots);
  Pass(ctx, counter);
  TimePoint next = clock_.Now() + cfg_.dispatch_interval;
  while (clock_.SleepUntil(ctx, next)) {
    Pass(ctx, counter);
    next += cfg_.dispatch_interval;
    const TimePoint now = clock_.Now();
    // With a 2 s interval, a pass due at 10 s that ends at 17 s leaves next at 12 s, which is
    // past, so it becomes 19 s: the phase starts afresh from now.
    if (next <= now) next = now + cfg_.dispatch_interval;  // missed ticks are dropped
  }
  looping_.store(false);
}

void Dispatcher::Close() { closed_.store(true); }

void Dispatcher::Dispatch(const zolvex::Context& ctx) {
  // This counter is new, so runs started by the loop or by another Dispatch call do not count
  // against it.
  Pass(ctx, std::make_shared<SlotCounter>(cfg_.max_slots));
}

void Dispatcher::Log(std::string_view stage, const Error& err) const {
  const std::string line = fmt::format("task dispatch paused: stage={} worker_id={} error={}",
                                       stage, cfg_.worker_id, err.Text());
  deps_.log.WithComponent("taskruntime").Warn(line);
}

void Dispatcher::Pass(const zolvex::Context& ctx, const std::shared_ptr<SlotCounter>& counter) {
  auto stopped = [&] {
    return Closed() || ctx.Done() || !deps_.worker || deps_.worker->is_draining();
  };
  const int64_t pass = passes_.fetch_add(1) + 1;
  if (stopped()) return;
  if (!deps_.policy) {
    Log("runtime_policy", Error::New(kMsgPolicyMissing));
    return;
  }
  // Asked anew in each pass, so a changed limit applies from the next one. Runs already started
  // are not stopped by a lower limit.
  Result<int> limit = deps_.policy->WorkerConcurrency(ctx);
  if (!limit) {
    Log("runtime_policy", limit.error());
    return;
  }
  if (*limit <= 0) return;
  // A policy limit of 8 with max_slots 3 gives 3; a limit of 2 gives 2.
  const int cap = std::min(*limit, cfg_.max_slots);
  while (counter->Size() < cap) {
    if (stopped()) return;
    if (!deps_.coordinator) {
      Log("global_slot", Error::New(kMsgCoordinatorMissing));
      return;
    }
    // The slot comes before the task, so no task is claimed, and no attempt spent, when there is
    // no slot to run it in.
    auto slot = deps_.coordinator->acquire_lease(ctx, cfg_.slot_scope, cap, cfg_.slot_ttl);
    if (!slot) {
      // A pass the stop cut short is not a pause of the dispatch.
      if (!stopped()) Log("global_slot", slot.error());
      return;
    }
    if (!slot->has_value()) return;
    SlotLease lease = std::move(**slot);
    auto release_slot = [&lease] {
      if (lease.release) lease.release();
    };

    // The timeout bounds the claim alone; the run below gets a context of its own.
    const zolvex::Context claim_ctx = ctx.WithTimeout(cfg_.claim_timeout);
    Result<std::optional<model::Task>> claimed = ClaimNext(claim_ctx, lease.token);
    claim_ctx.Cancel();
    // An empty queue and a failed claim both give the slot back and end the pass, but only the
    // failure is logged.
    if (!claimed || !claimed->has_value()) {
      release_slot();
      if (!claimed && !stopped()) Log("claim", claimed.error());
      return;
    }
    const model::Task task = std::move(**claimed);
    deps_.log.WithComponent("taskruntime")
        .Info(fmt::format("task claimed: task={} type={} attempts={} pass={} worker_id={}", task.id,
                          task.type, task.attempts, pass, cfg_.worker_id));
    // In single-process mode false means that a run of this task is already under way here.
    if (!MarkActive(task.id)) {
      release_slot();
      ReleaseTaskLease(task);
      return;
    }
    if (!counter->Reserve(ctx)) {
      UnmarkActive(task.id);
      release_slot();
      ReleaseTaskLease(task);
      return;
    }
    // task, lease and counter are captured by value, since the pass's own copies are gone by the
    // time the worker runs this.
    const bool accepted = deps_.worker->go_task([this, task, lease, counter] {
      // Frees what the pass took for this run on every way out, a throwing
      // executor included.
      struct Done {
        Dispatcher* rt;
        const model::Task& task;
        const SlotLease& lease;
        const std::shared_ptr<SlotCounter>& counter;
        ~Done() {
          rt->UnmarkActive(task.id);
          counter->Free();
          if (lease.release) lease.release();
        }
      } done{this, task, lease, counter};
      // Runs under the background context, so the end of the loop's context does not cut off a
      // started task; its execution limit still does.
      Outcome out = RunClaimed(zolvex::Context::Background(), task, lease);
      if (out.err && deps_.executor) deps_.executor->OnExecutionError(task, *out.err);
    });
    // The closure never ran, so its Done never existed: the active mark, the count, the slot and
    // the task lease are all returned here.
    if (!accepted) {
      UnmarkActive(task.id);
      counter->Free();
      release_slot();
      ReleaseTaskLease(task);
      return;
    }
  }
}

Result<std::optional<model::Task>> Dispatcher::ClaimNext(const zolvex::Context& ctx,
                                                         std::string_view owner) {
  const Repository& repo = *deps_.repository;
  if (cfg_.single_process && repo.claim_next_excluding) {
    // Keeps the queue from handing out a task whose lease ran out while it is still running in
    // this process.
    const std::vector<std::string> active = ActiveTaskIDs();
    return repo.claim_next_excluding(ctx, owner, cfg_.task_lease_ttl, active);
  }
  return repo.claim_next(ctx, owner, cfg_.task_lease_ttl);
}

// An empty queue gives a default Outcome without an error; a failed claim gives one with an error
// and an empty kind.
Outcome Dispatcher::ProcessOne(const zolvex::Context& ctx) {
  if (Closed()) return {std::string(kOutcomeFailed), Error::New(kMsgRuntimeClosed)};
  if (!deps_.repository) return {std::string(kOutcomeFailed), Error::New(kMsgRepositoryMissing)};
  Result<std::optional<model::Task>> claimed = ClaimNext(ctx, cfg_.new_owner());
  if (!claimed) return {.kind = {}, .err = claimed.error()};
  if (!claimed->has_value()) return {};
  const model::Task task = std::move(**claimed);
  if (!MarkActive(task.id)) {
    ReleaseTaskLease(task);
    return {};
  }
  Outcome out = RunClaimed(ctx, task, std::nullopt);
  UnmarkActive(task.id);
  return out;
}

Outcome Dispatcher::RunClaimed(const zolvex::Context& ctx, const model::Task& task,
                               std::optional<SlotLease> slot) {
  if (Closed()) {
    ReleaseTaskLease(task);
    return {std::string(kOutcomeFailed), Error::New(kMsgRuntimeClosed)};
  }
  Duration limit = kDefaultExecutionLimit;
  if (deps_.policy) {
    // Asked under the background context, so that an ending `ctx` is not counted as a policy
    // failure against the task.
    Result<Duration> timeout =
        deps_.policy->ExecutionTimeout(zolvex::Context::Background(), task.type);
    if (!timeout) return PolicyFailure(task, timeout.error());
    limit = *timeout;
    std::lock_guard lock(mu_);
    // A good answer clears the count, so only failures in a row lead to the limit.
    policy_failures_.erase(task.id);
  }
  const bool local = deps_.executor && deps_.executor->IsLocalJob(task);
  // Checked before the run: with a limit of 3, say, three unended runs are made and the next claim
  // ends the task instead of executing it. Without fail_claimed the task could not be ended, so it
  // runs again.
  if (local && deps_.repository && deps_.repository->fail_claimed &&
      UnendedLocalRuns(task) >= kUnendedLocalRunLimit) {
    return EndInterruptedLocalTask(task);
  }
  const zolvex::Context run_ctx = ctx.WithTimeout(limit);
  Session session(run_ctx, task);
  // Registered before Execute, so that a cancel can reach the run from its beginning.
  if (deps_.cancels) deps_.cancels->RegisterRun(task.id, run_ctx);
  const uint64_t renewal = renewals_.Add({.session = &session,
                                          .task_id = task.id,
                                          .lease_owner = task.lease_owner,
                                          .lease_expires_at = task.lease_expires_at,
                                          .slot = std::move(slot)});
  // The timer holds the session's address: it must be gone before the
  // session is, however the executor leaves.
  struct Cleanup {
    Dispatcher* rt;
    uint64_t renewal;
    const std::string& task_id;
    const zolvex::Context& run_ctx;
    ~Cleanup() {
      rt->renewals_.Remove(renewal);
      if (rt->deps_.cancels) rt->deps_.cancels->UnregisterRun(task_id);
      run_ctx.Cancel();
    }
  } cleanup{this, renewal, task.id, run_ctx};
  if (!deps_.executor) {
    return {std::string(kOutcomeFailed), Error::New(kMsgExecutorMissing)};
  }
  Outcome out = FinishOutcome(session, deps_.executor->Execute(session));
  if (local) CountLocalRun(task, out);
  return out;
}

int Dispatcher::UnendedLocalRuns(const model::Task& task) {
  std::lock_guard lock(mu_);
  auto it = local_runs_.find(task.id);
  if (it == local_runs_.end()) return 0;
  // The count belongs to one route_run. A task that comes back with another starts from 0, and the
  // old entry is dropped.
  if (it->second.route_run != task.route_run) {
    local_runs_.erase(it);
    return 0;
  }
  return it->second.unended;
}

void Dispatcher::CountLocalRun(const model::Task& task, const Outcome& outcome) {
  std::lock_guard lock(mu_);
  // An applied or cancelled outcome ends the series; any other outcome adds one unended run.
  if (outcome.applied || outcome.kind == kOutcomeCancelled) {
    local_runs_.erase(task.id);
    return;
  }
  LocalRuns& runs = local_runs_[task.id];
  if (runs.route_run != task.route_run) runs = {.route_run = task.route_run, .unended = 0};
  ++runs.unended;
}

Outcome Dispatcher::EndInterruptedLocalTask(const model::Task& task) {
  Outcome out{std::string(kOutcomeFailed), Error::New(kMsgLocalRunsInterrupted)};
  Status failed = deps_.repository->fail_claimed(task, kMsgLocalRunsInterrupted);
  // If the store refuses, the count stays at the limit, so the next claim tries to end the task
  // again rather than run it.
  if (!failed) {
    out.err = Error::Join({*out.err, failed.error()});
    return out;
  }
  {
    std::lock_guard lock(mu_);
    local_runs_.erase(task.id);
  }
  out.applied = true;
  return out;
}

Outcome Dispatcher::PolicyFailure(const model::Task& task, const Error& err) {
  int failures = 0;
  {
    std::lock_guard lock(mu_);
    failures = ++policy_failures_[task.id];
    // Erased before the store is asked, so if ending the task fails, the count begins again at 1.
    if (failures >= kPolicyFailureClaimLimit) policy_failures_.erase(task.id);
  }
  Outcome out{std::string(kOutcomeFailed), err};
  if (failures < kPolicyFailureClaimLimit || !deps_.repository || !deps_.repository->fail_claimed) {
    // The lease is kept: the task is due again once it has run out rather
    // than on the next tick, which would claim it every two seconds and
    // count an attempt each time.
    return out;
  }
  Status failed = deps_.repository->fail_claimed(task, err.Text());
  if (!failed) {
    out.err = Error::Join({err, failed.error()});
    return out;
  }
  out.applied = true;
  return out;
}

void Dispatcher::ReleaseTaskLease(const model::Task& task) {
  // The result is dropped on purpose: a lease that could not be released still runs out by itself.
  if (deps_.repository && deps_.repository->release_lease) {
    (void)deps_.repository->release_lease(task.id, task.lease_owner);
  }
}

bool Dispatcher::MarkActive(const std::string& id) {
  // With several processes the store's leases alone keep runs apart; active_ then stays empty.
  if (!cfg_.single_process) return true;
  std::lock_guard lock(mu_);
  return active_.insert(id).second;
}

void Dispatcher::UnmarkActive(const std::string& id) {
  if (!cfg_.single_process) return;
  std::lock_guard lock(mu_);
  active_.erase(id);
}

std::vector<std::string> Dispatcher::ActiveTaskIDs() {
  // Returns a copy, so the claim that uses it runs without holding mu_.
  std::lock_guard lock(mu_);
  return {active_.begin(), active_.end()};
}

}  // namespace zolvex::taskruntime
