// Dispatcher is the task dispatcher: it turns queued task rows into running
// work. Its loop ticks every dispatch interval on the injected Clock; on
// each tick it takes worker slots from the slot coordinator, claims the
// oldest due task for each slot under a task lease (the slot's token is
// the lease owner) and hands every claimed task, with a Session, to the
// executor port on a task of the background worker. One renewal timer
// extends the slot and the task lease of every run; when renewal fails for
// good the run's session is marked lost and its context cancelled.
//
// What a run does is the executor's business; the runtime only turns a
// "completed" outcome that was not applied after a lost lease into
// "uncertain" or "lease_lost". It never releases the lease of a run that
// has started: the terminal write clears it, and a lost or abandoned lease
// simply runs out.
//
// A run whose execution limit cannot be read (the runtime policy) keeps its
// lease, so the task is claimed again only once the lease has run out, not
// on the next tick; the kPolicyFailureClaimLimit-th such claim in a row ends
// the task "failed" with the policy's error text.
//
// A local job (Executor::IsLocalJob) left running by a run that did not
// end it (its lease was lost, its own write met a moved row) is claimed
// again once its lease has run out, so the job can finish: a render finds
// its stored file, a step continues. The runs of one local task that end
// so are counted in memory per task and route run (a retry starts a new
// route run, and so a new count; the row's attempts run on across retries
// and cannot tell); the claim after the kUnendedLocalRunLimit-th in a row
// ends the task "failed" with kMsgLocalRunsInterrupted instead of starting
// a job that never ends once more. A run whose end reached the row, or that
// was cancelled, clears the count; a restart of the program starts over,
// since running again after a crash is the recovery these jobs are built
// for.
//
// Each claim of a pass is logged with the pass's number since the
// dispatcher was made (the first pass is 1), so a log tells which tick took
// up work left by a run before a restart.
//
// Threading contract: Start, StartLoop, Close, Dispatch and ProcessOne may
// be called from any thread. One dispatch loop runs at a time (the looping
// flag); claims of one loop are strictly serial. The active-task set (kept
// in single-process mode), the policy failure counts and the counts of
// unended local runs sit behind mu_.
// The runtime must outlive every run it started and the loop: stop the
// background worker before destroying it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "tasks/taskruntime/ports.h"
#include "tasks/taskruntime/renewal_timer.h"
#include "tasks/taskruntime/session.h"

namespace zolvex::taskruntime {

inline constexpr char kMsgRuntimeClosed[] = "任务运行时已关闭";
inline constexpr char kMsgRepositoryMissing[] = "任务仓库未初始化";
inline constexpr char kMsgExecutorMissing[] = "任务执行器未初始化";
inline constexpr char kMsgPolicyMissing[] = "调度策略未初始化";
inline constexpr char kMsgCoordinatorMissing[] = "运行时协调器未初始化";
inline constexpr char kMsgLocalRunsInterrupted[] =
    "本地处理多次中断未能完成，已停止自动重试，请稍后重试。";

class Dispatcher {
 public:
  // New: copies the ports, applies the defaults. Nothing starts.
  explicit Dispatcher(Dependencies deps);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Starts the worker host and the loop. The host's context, with true only
  // when this call started the host and the loop; none and false without a
  // host or once closed.
  std::pair<std::optional<zolvex::Context>, bool> Start();
  // Starts the dispatch loop on the host once; false when closed, without a
  // host, while a loop runs, or when the host refuses.
  bool StartLoop();
  // The dispatch loop on the caller's thread until ctx ends (false at once,
  // doing nothing, while another loop runs).
  bool RunLoop(const zolvex::Context& ctx);
  // Stops new claims and runs; runs in progress continue.
  void Close();
  bool Closed() const { return closed_.load(); }
  // One dispatch pass outside the loop, with slots of its own.
  void Dispatch(const zolvex::Context& ctx);
  // Claims and runs one task on the caller's thread, without a worker slot
  // and whatever the host is doing.
  Outcome ProcessOne(const zolvex::Context& ctx);

  const Config& config() const { return cfg_; }

 private:
  // The runs one loop (or one Dispatch) has started, bounded by MaxSlots.
  class SlotCounter;

  // The loop's body; looping_ is already set and is cleared on return.
  void LoopBody(const zolvex::Context& ctx);
  void Pass(const zolvex::Context& ctx, const std::shared_ptr<SlotCounter>& counter);
  Result<std::optional<model::Task>> ClaimNext(const zolvex::Context& ctx, std::string_view owner);
  Outcome RunClaimed(const zolvex::Context& ctx, const model::Task& task,
                     std::optional<SlotLease> slot);
  // The outcome of a run whose execution limit could not be read.
  Outcome PolicyFailure(const model::Task& task, const Error& err);
  // The task's unended local runs in a row, for its route run.
  int UnendedLocalRuns(const model::Task& task);
  void CountLocalRun(const model::Task& task, const Outcome& outcome);
  // Ends a local task whose runs keep ending unfinished.
  Outcome EndInterruptedLocalTask(const model::Task& task);
  void ReleaseTaskLease(const model::Task& task);
  bool MarkActive(const std::string& id);
  void UnmarkActive(const std::string& id);
  std::vector<std::string> ActiveTaskIDs();
  void Log(std::string_view stage, const Error& err) const;

  Dependencies deps_;
  const Config cfg_;
  const Clock& clock_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> looping_{false};
  std::atomic<int64_t> passes_{0};

  std::mutex mu_;
  std::set<std::string, std::less<>> active_;                // guarded by mu_; single-process mode
  std::map<std::string, int, std::less<>> policy_failures_;  // guarded by mu_
  struct LocalRuns {
    int64_t route_run = 0;
    int unended = 0;
  };
  std::map<std::string, LocalRuns, std::less<>> local_runs_;  // guarded by mu_

  RenewalTimer renewals_;
};

// The runtime's handling of a run's outcome: a lost lease turns a
// "completed" that was not applied into "uncertain" (the provider accepted
// the job) or "lease_lost", with LeaseLostResultError.
Outcome FinishOutcome(const Session& session, Outcome outcome);

}  // namespace zolvex::taskruntime
