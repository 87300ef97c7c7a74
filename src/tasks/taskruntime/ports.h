// The ports of the task dispatcher: the records of function values over
// the store, the slot coordinator and the background worker (adapters.h
// fills them), the classes it hands a claimed run to and asks about one
// (the executor, the policy, the cancel registry), the dispatcher's
// configuration and the record New takes.
//
// A port is absent when its std::optional is empty or its pointer null; an
// operation of a present record must be set unless its comment says it may
// be empty.
// Threading contract: the dispatcher calls every port from its loop, from
// the runs it starts and from its renewal timer at once, so each function
// must be safe for concurrent calls.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "store/model/task_records.h"
#include "tasks/taskruntime/session.h"

namespace zolvex::taskruntime {

// The background worker the dispatcher runs on.
struct WorkerHost {
  // The host's context, and whether this call started the host.
  std::function<std::pair<zolvex::Context, bool>()> start;
  // Runs the loop on a new thread with the host's context; false when the
  // host is not started, draining or paused.
  std::function<bool(std::function<void(const zolvex::Context&)>)> go_loop;
  // Runs a one-off task, counted as active; false in the same states.
  std::function<bool(std::function<void()>)> go_task;
  std::function<bool()> is_draining;
  // May be empty: the dispatcher never calls them.
  std::function<void()> begin_drain;
  std::function<Status(const zolvex::Context&)> stop;
};

// The task queue.
struct Repository {
  using ClaimFn = std::function<Result<std::optional<model::Task>>(
      const zolvex::Context&, std::string_view owner, Duration lease)>;
  using ClaimExcludingFn = std::function<Result<std::optional<model::Task>>(
      const zolvex::Context&, std::string_view owner, Duration lease,
      std::span<const std::string> exclude)>;

  // The oldest due task for `owner`, or none.
  ClaimFn claim_next;
  // The same, never one of `exclude`. May be empty; used in single-process
  // mode when set.
  ClaimExcludingFn claim_next_excluding;
  // Errors that mean the lease is gone wrap kErrLeaseLost.
  std::function<Status(const zolvex::Context&, std::string_view task_id, std::string_view owner,
                       Duration lease)>
      renew_lease;
  std::function<Status(std::string_view task_id, std::string_view owner)> release_lease;
  // Ends the claimed task "failed" with the message under its lease. May be
  // empty: a task whose runs cannot start is then left to its lease.
  std::function<Status(const model::Task& task, std::string_view message)> fail_claimed;
};

// One lease of the slot coordinator.
struct SlotLease {
  std::string token;
  // Errors that mean the slot is gone wrap kErrLeaseLost.
  std::function<Status(const zolvex::Context&)> renew;
  // Safe to call more than once.
  std::function<void()> release;
};

struct Coordinator {
  // A lease, or none when the scope already holds `limit` live leases.
  std::function<Result<std::optional<SlotLease>>(const zolvex::Context&, std::string_view scope,
                                                 int limit, Duration ttl)>
      acquire_lease;
};

// How many runs may go at once and how long one may take; implemented by
// the application's task worker over the runtime policy.
class Policy {
 public:
  virtual ~Policy() = default;
  virtual Result<int> WorkerConcurrency(const zolvex::Context& ctx) const = 0;
  virtual Result<Duration> ExecutionTimeout(const zolvex::Context& ctx,
                                            std::string_view task_type) const = 0;
};

// What the dispatcher hands each claimed task to: the claimed run
// (task::ClaimedRun) in the program.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs the session's task and tells how the run ended.
  virtual Outcome Execute(Session& session) const = 0;
  // Whether the task is a local job, whose run writes its own end state
  // (its unended runs are counted against kUnendedLocalRunLimit).
  virtual bool IsLocalJob(const model::Task& task) const = 0;
  // A dispatched run ended with the error.
  virtual void OnExecutionError(const model::Task& task, const Error& err) const = 0;
};

// Lets a task's cancellation elsewhere stop its run: each run's context is
// registered under its task id while it runs; implemented by the workspace
// runtime, whose cancel of a task cancels that context.
class CancelRegistry {
 public:
  virtual ~CancelRegistry() = default;
  virtual void RegisterRun(std::string_view task_id, const zolvex::Context& run) = 0;
  virtual void UnregisterRun(std::string_view task_id) = 0;
};

// A duration or count that is zero or negative counts as unset.
struct Config {
  std::string worker_id;
  std::string slot_scope;  // "workers" when empty
  Duration slot_ttl{};     // 60 s
  Duration task_lease_ttl{};
  Duration claim_timeout{};
  Duration renew_interval{};
  Duration dispatch_interval{};
  int max_slots = 0;  // 999
  bool single_process = false;
  // Lease owners of inline runs; by default the untrimmed worker id, ":"
  // and a fresh id when the trimmed worker id is not blank, else a fresh id.
  std::function<std::string()> new_owner;
};

inline constexpr std::string_view kDefaultSlotScope = "workers";
inline constexpr Duration kDefaultSlotTTL = std::chrono::seconds(60);
inline constexpr Duration kDefaultTaskLeaseTTL = std::chrono::seconds(45);
inline constexpr Duration kDefaultClaimTimeout = std::chrono::seconds(5);
inline constexpr Duration kDefaultRenewInterval = std::chrono::seconds(15);
inline constexpr Duration kDefaultDispatchInterval = std::chrono::seconds(2);
inline constexpr int kDefaultMaxSlots = 999;
// The execution limit of a run when there is no policy port.
inline constexpr Duration kDefaultExecutionLimit = std::chrono::minutes(15);
// A renewal step never waits longer than this for the store.
inline constexpr Duration kRenewalStepLimit = std::chrono::seconds(5);
// Claims in a row of one task whose execution limit could not be read; the
// last of them ends the task "failed" with the policy's error text instead
// of leaving it to another lease.
inline constexpr int kPolicyFailureClaimLimit = 3;

// Runs in a row of one local job (Executor::IsLocalJob) that ended
// without their end state reaching the row (a lost lease, a write that met
// a moved row): the claim after the last of them ends the task "failed"
// with kMsgLocalRunsInterrupted instead of starting the job once more.
inline constexpr int kUnendedLocalRunLimit = 3;

// Unset values take the defaults above.
Config WithDefaults(Config config);

struct Dependencies {
  std::optional<WorkerHost> worker;
  std::optional<Repository> repository;
  std::optional<Coordinator> coordinator;
  // The three below are absent when null and must outlive the runtime.
  const Policy* policy = nullptr;
  const Executor* executor = nullptr;
  CancelRegistry* cancels = nullptr;
  // The process log.
  Logger log;
  Config config;
  // Every time the dispatcher compares, waits for or hands to a lease; the
  // real clock when null. Must outlive the runtime.
  const Clock* clock = nullptr;
};

}  // namespace zolvex::taskruntime
