/*
 * Drives the dispatcher over a fixture task store and a clock that moves only when a test moves
 * it. A test puts rows, builds the ports with Deps, swaps single ports to inject a failure, and
 * then takes one task inline with ProcessOne or goes through a Worker with Dispatch or StartLoop.
 * Gates hold runs open while the row, the lease and the log lines are checked. Before moving the
 * clock past a renewal or tick, a test first waits until the timer or loop sleeps on it. The last
 * two tests check the rules of Outcome and Session alone, without a store.
 */
#include "tasks/taskruntime/dispatcher.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "base/platform/coordinator.h"
#include "base/platform/worker.h"
#include "base/testing/gate.h"
#include "store/repository/tasks/task_queue.h"
#include "tasks/taskruntime/adapters.h"
#include "tasks/taskruntime/runtime_test_fixture.h"

namespace zolvex::taskruntime {
namespace {

// A run that waits for its context to end, as a provider call would (at
// most 10 s, so a test that fails does not hang).
void WaitForTheContext(Session& s) {
  // The mutex and condition variable are local and nobody notifies them, and the predicate is
  // never true, so only the end of the context or the deadline ends the wait. The deadline is on
  // the real steady clock: advancing clock_ cannot trip it.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  s.Context().Wait(
      cv, lock, [] { return false; }, std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

using namespace std::chrono_literals;
using model::Task;

class RuntimeTest : public RuntimeTestBase {
 protected:
  // The default age puts the row ten seconds in the past, so it is due at once; tests with several
  // rows use different ages to fix which one is the oldest.
  void PutQueued(std::string id, Duration age = -10s) {
    Put(NewTask(std::move(id), model::kTaskStatusQueued, age));
  }

  // Ports over the fixture's file; the executor is the test's.
  Dependencies Deps(std::function<Outcome(Session&)> execute) {
    // The result holds pointers to the fixture's policy_, executor_ and clock_, not copies. A test
    // may therefore replace policy_.execution_timeout or executor_.execute after this call, and a
    // second call replaces the executor function for every Dispatcher already built from the
    // fixture. No worker host is set here; tests that use Dispatch or StartLoop add one.
    Dependencies d;
    d.repository = RepositoryAdapter(repo_);
    // The coordinator and the single-process flag are read now, so a test that changes either must
    // do so before it calls Deps.
    d.coordinator = SlotCoordinatorAdapter(coordinator_, repo_.SingleProcess());
    // Reads limit_ on every call, so a test can change the worker limit without building the ports
    // again.
    policy_.worker_concurrency = [this](const zolvex::Context&) -> Result<int> { return limit_; };
    policy_.execution_timeout = [](const zolvex::Context&, std::string_view) -> Result<Duration> {
      return Duration(10min);
    };
    d.policy = &policy_;
    executor_.execute = std::move(execute);
    d.executor = &executor_;
    d.log = LogSink();
    d.config.worker_id = "0123456789abcdef0123456789abcdef";
    d.config.single_process = repo_.SingleProcess();
    d.clock = &clock_;
    return d;
  }

  int RunningRows() {
    return static_cast<int>(Count("SELECT COUNT(*) FROM tasks WHERE status = 'running'"));
  }

  std::shared_ptr<platform::Coordinator> coordinator_ =
      std::make_shared<platform::Coordinator>(clock_);
  // Atomic because the policy function reads it on whichever thread runs the dispatch pass.
  std::atomic<int> limit_{5};
  FunctionPolicy policy_;
  FunctionExecutor executor_;
  FunctionCancels cancels_;
};

// The fields are kind, error, applied and provider_accepted. It reports the end state as applied
// although nothing wrote it, so after such a run the row still reads "running" with the claim's
// lease.
Outcome Applied() { return {std::string(kOutcomeCompleted), std::nullopt, true, true}; }

TEST_F(RuntimeTest, AClaimWritesItsStageProgressAndLeaseAndTheRunSeesThem) {
  PutQueued("t1");
  // The clock stands still during the run, so the lease end can be compared exactly with this time
  // plus 45 s.
  const TimePoint claimed_at = clock_.Now();
  std::optional<Task> seen;
  Dispatcher rt(Deps([&](Session& s) {
    seen = s.Task();
    return Applied();
  }));
  Outcome out = rt.ProcessOne(zolvex::Context::Background());
  EXPECT_EQ(out.kind, kOutcomeCompleted);
  EXPECT_FALSE(out.err.has_value());
  ASSERT_TRUE(seen);
  Task row = Load("t1");
  // Both the copy handed to the run and the stored row are checked: the run must see the values
  // after the claim, not those of the queued row.
  for (const Task* t : {&*seen, &row}) {
    EXPECT_EQ(t->status, "running");
    EXPECT_EQ(t->stage, "后端接管任务");
    EXPECT_EQ(t->progress, 15);
    EXPECT_EQ(t->attempts, 1);
    EXPECT_EQ(t->lease_expires_at, claimed_at + 45s);
    EXPECT_EQ(t->started_at, claimed_at);
  }
  // An inline run's owner is the worker id, ":" and a fresh id.
  EXPECT_TRUE(std::regex_match(row.lease_owner,
                               std::regex("0123456789abcdef0123456789abcdef:[0-9a-f]{32}")))
      << row.lease_owner;
}

TEST_F(RuntimeTest, ADispatchedRunIsLeasedToItsWorkerSlot) {
  PutQueued("t1");
  platform::Worker worker([](std::string_view) {});
  worker.Start();
  Dependencies d = Deps([](Session&) { return Applied(); });
  d.worker = WorkerHostFor(worker);
  std::string owner;
  // Takes effect although d is already built, because d.executor points to executor_.
  executor_.execute = [&](Session& s) {
    owner = s.Task().lease_owner;
    return Applied();
  };
  Dispatcher rt(std::move(d));
  rt.Dispatch(zolvex::Context::Background());
  // Stop comes before owner is read: the run writes it on a worker thread, and it has finished
  // once Stop succeeds.
  ASSERT_TRUE(worker.Stop(zolvex::Context::Background()));
  EXPECT_TRUE(owner.starts_with(coordinator_->InstanceID() + ":")) << owner;
  EXPECT_EQ(Load("t1").lease_owner, owner);
  // The run's slot went back with it.
  auto free_slot = coordinator_->AcquireLease(zolvex::Context::Background(), "workers", 1, 60s);
  // With a limit of 1 a slot is granted only if no other is live, so a run that kept its slot
  // would show here. The result can succeed and still hold a null lease, hence the second check.
  ASSERT_TRUE(free_slot);
  EXPECT_NE(*free_slot, nullptr);
}

// The lease of a run runs out while renewal cannot extend it: the store
// answers that the lease is gone, or times out on every try until the
// lease has passed. Either way the completed result is not saved and the
// row stays as the claim left it.
TEST_F(RuntimeTest, ALostLeaseStopsTheRunAndTheResultIsNotSaved) {
  struct Case {
    const char* name;
    bool renewal_times_out;
    bool provider_accepted;
    std::string_view want_kind;
  };
  // In the first and third case the real store is asked at 46 s about a lease that ended at 45 s.
  // In the second the store is never reached. The accepted flag alone turns the result from
  // lease_lost into uncertain, since a job may then exist at the provider.
  const Case cases[] = {
      {"store refuses", false, false, kOutcomeLeaseLost},
      {"store times out", true, false, kOutcomeLeaseLost},
      {"provider accepted", false, true, kOutcomeUncertain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM tasks");
    PutQueued("t1");
    const TimePoint claimed_at = clock_.Now();
    std::atomic<int> renewals{0};
    testing::Gate started;
    Dependencies d = Deps([&](Session& s) {
      started.Open();
      WaitForTheContext(s);
      return Outcome{std::string(kOutcomeCompleted), std::nullopt, false, c.provider_accepted};
    });
    Repository::ClaimFn claim = d.repository->claim_next;
    auto store_renew = d.repository->renew_lease;
    // store_renew is captured by value because this assignment overwrites the member it was copied
    // from.
    d.repository->renew_lease = [&, store_renew](const zolvex::Context& ctx, std::string_view id,
                                                 std::string_view owner, Duration lease) -> Status {
      ++renewals;
      if (c.renewal_times_out) return Fail(Error::Wrap("renew task lease", kErrDeadlineExceeded));
      return store_renew(ctx, id, owner, lease);
    };
    Dispatcher rt(std::move(d));
    Outcome out;
    std::jthread run([&] { out = rt.ProcessOne(zolvex::Context::Background()); });
    ASSERT_TRUE(started.Wait());
    // The renewal timer must already sleep on the clock; if the clock moved first, the timer would
    // start its wait from the later time and the renewal would not fall due as planned.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    if (c.renewal_times_out) {
      // While the lease is still ahead a time-out is tried again.
      clock_.Advance(15s);
      // At 15 s the lease has 30 s left, so the time-out is no loss yet: the timer goes back to
      // sleep and the run goes on.
      ASSERT_TRUE(Eventually([&] { return renewals.load() >= 1; }));
      ASSERT_TRUE(clock_.WaitForSleepers(1));
      EXPECT_FALSE(Load("t1").completed_at.has_value());
    }
    // One second past the 45 s lease. The run is blocked on its context, so the join below returns
    // promptly only if the loss cancels that context.
    clock_.Set(claimed_at + 46s);
    run.join();

    EXPECT_EQ(out.kind, c.want_kind);
    EXPECT_FALSE(out.applied);
    EXPECT_EQ(out.provider_accepted, c.provider_accepted);
    ASSERT_TRUE(out.err);
    EXPECT_TRUE(out.err->Is(kErrLeaseLost));
    EXPECT_TRUE(out.err->Text().starts_with("任务租约失效，停止保存上游结果：任务租约已失效"))
        << out.err->Text();
    if (c.renewal_times_out) {
      // One try at 15 s and at least one more after the clock reached 46 s.
      EXPECT_GE(renewals.load(), 2);
    }
    // The dispatcher must not write an end state or clear the lease here: the row keeps its claim
    // values, and the lapsed lease is what makes it due again.
    Task row = Load("t1");
    EXPECT_EQ(row.status, "running");
    EXPECT_EQ(row.stage, "后端接管任务");
    EXPECT_EQ(row.progress, 15);
    EXPECT_EQ(row.lease_expires_at, claimed_at + 45s);
    EXPECT_FALSE(row.completed_at.has_value());
    EXPECT_TRUE(row.result_json.empty());
  }
}

TEST_F(RuntimeTest, RenewalExtendsTheLeaseOfEveryRunFromOneTimer) {
  PutQueued("t1", -20s);
  PutQueued("t2", -10s);
  platform::Worker worker([](std::string_view) {});
  worker.Start();
  testing::Gate release;
  std::atomic<int> running{0};
  Dependencies d = Deps([&](Session&) {
    ++running;
    release.Wait();
    return Applied();
  });
  d.worker = WorkerHostFor(worker);
  Dispatcher rt(std::move(d));
  rt.Dispatch(zolvex::Context::Background());
  ASSERT_TRUE(Eventually([&] { return running.load() == 2; }));
  // Two runs are active, yet one sleeper is enough to wait for, as a single timer serves both.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(15s);
  // Taken after the advance: renewal counts the 45 s from the moment it happens, so the lease now
  // ends 60 s after the claim, not 45 s.
  const TimePoint want = clock_.Now() + 45s;
  EXPECT_TRUE(Eventually(
      [&] { return Load("t1").lease_expires_at == want && Load("t2").lease_expires_at == want; }));
  // The runs wait on the gate and do not watch their context, so it has to open before Stop waits
  // for them.
  release.Open();
  ASSERT_TRUE(worker.Stop(zolvex::Context::Background()));
}

TEST_F(RuntimeTest, SingleProcessNeverClaimsItsOwnRunAgainAndTakesTheLeaseBack) {
  // Must precede Deps, which copies the mode into both the coordinator adapter and the config.
  repo_.SetSingleProcess(true);
  PutQueued("t1");
  std::atomic<bool> busy{true};
  std::atomic<int> renewals{0};
  testing::Gate started, release;
  Dependencies d = Deps([&](Session&) {
    started.Open();
    release.Wait();
    return Applied();
  });
  auto store_renew = d.repository->renew_lease;
  d.repository->renew_lease = [&, store_renew](const zolvex::Context& ctx, std::string_view id,
                                               std::string_view owner, Duration lease) -> Status {
    ++renewals;
    // A plain failure, neither a lost lease nor a time-out: the run stays alive and renewal is
    // tried again, even after the lease has passed.
    if (busy.load()) return Fail("database is locked");
    return store_renew(ctx, id, owner, lease);
  };
  Dispatcher rt(std::move(d));
  Outcome first;
  std::jthread run([&] { first = rt.ProcessOne(zolvex::Context::Background()); });
  ASSERT_TRUE(started.Wait());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The database stays busy past the lease: the row is due by its lease,
  // yet this runtime does not claim what it is running.
  clock_.Advance(50s);
  ASSERT_TRUE(Eventually([&] { return renewals.load() >= 1; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // At 50 s the lease that ended at 45 s no longer protects the row. An empty kind means that
  // nothing was claimed, and attempts staying at 1 shows that the row was not touched.
  Outcome second = rt.ProcessOne(zolvex::Context::Background());
  EXPECT_TRUE(second.kind.empty());
  EXPECT_FALSE(second.err.has_value());
  EXPECT_EQ(Load("t1").attempts, 1);

  busy = false;
  // The count is taken after the store works again, so a rise proves a new try. The clock then
  // stands at 65 s and the renewed lease ends at 110 s.
  const int before = renewals.load();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(15s);
  ASSERT_TRUE(Eventually([&] { return renewals.load() > before; }));
  EXPECT_TRUE(Eventually([&] { return Load("t1").lease_expires_at > clock_.Now(); }));
  EXPECT_EQ(Load("t1").lease_expires_at, clock_.Now() + 45s);
  release.Open();
  run.join();
  EXPECT_EQ(first.kind, kOutcomeCompleted);
}

TEST_F(RuntimeTest, APassTakesNoMoreRunsThanItsSlots) {
  struct Case {
    int policy_limit;
    int max_slots;
    int held_elsewhere;  // live worker slots the coordinator already counts
    int want_running;
  };
  // Five tasks are queued each time. With a policy limit of 5 and 3 slots, 3 run; a policy limit
  // of 0 runs none; with a limit of 2 and 2 slots already held, none is left however high
  // max_slots is.
  const Case cases[] = {
      {5, 3, 0, 3},
      {0, 3, 0, 0},
      {2, 999, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.policy_limit << "/" << c.max_slots << "/" << c.held_elsewhere);
    Exec("DELETE FROM tasks");
    for (int i = 0; i < 5; ++i) PutQueued("t" + std::to_string(i), -Duration(10s) + i * 1s);
    // A new coordinator for each case, so slots of the case before do not count. It has to be in
    // place before Deps hands it to the adapter.
    coordinator_ = std::make_shared<platform::Coordinator>(clock_);
    std::vector<std::shared_ptr<platform::SlotLease>> held;
    for (int i = 0; i < c.held_elsewhere; ++i) {
      held.push_back(*coordinator_->AcquireLease(zolvex::Context::Background(), "workers",
                                                 c.held_elsewhere, 60s));
    }
    limit_ = c.policy_limit;
    platform::Worker worker([](std::string_view) {});
    worker.Start();
    testing::Gate release;
    std::atomic<int> started{0};
    Dependencies d = Deps([&](Session&) {
      ++started;
      release.Wait();
      return Applied();
    });
    d.worker = WorkerHostFor(worker);
    d.config.max_slots = c.max_slots;
    Dispatcher rt(std::move(d));
    rt.Dispatch(zolvex::Context::Background());
    // Claims are made within the pass, so the rows can be counted as soon as Dispatch returns; the
    // runs start on worker threads and have to be awaited. The closed gate keeps them from ending
    // and giving slots back meanwhile.
    EXPECT_EQ(RunningRows(), c.want_running);
    EXPECT_TRUE(Eventually([&] { return started.load() == c.want_running; }));
    release.Open();
    ASSERT_TRUE(worker.Stop(zolvex::Context::Background()));
    // Having no free slot, or a limit of 0, is a normal state and must not be logged as a pause.
    for (const std::string& line : Lines()) {
      EXPECT_FALSE(line.starts_with("task dispatch paused")) << line;
    }
  }
}

TEST_F(RuntimeTest, TheLoopFindsANewTaskOnItsNextTickAndRunsOnceAtATime) {
  platform::Worker worker([](std::string_view) {});
  worker.Start();
  std::atomic<int> runs{0};
  Dependencies d = Deps([&](Session&) {
    ++runs;
    return Applied();
  });
  d.worker = WorkerHostFor(worker);
  Dispatcher rt(std::move(d));
  ASSERT_TRUE(rt.StartLoop());
  // The first loop still runs, so a second start is refused rather than adding a second claimer.
  EXPECT_FALSE(rt.StartLoop());
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the first pass found nothing
  PutQueued("t1", 0s);
  // One dispatch interval, so exactly one more pass becomes due.
  clock_.Advance(2s);
  EXPECT_TRUE(Eventually([&] { return runs.load() == 1; }));
  ASSERT_TRUE(worker.Stop(zolvex::Context::Background()));
  // The claim names the pass that took it: the loop's second.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"task claimed: task=t1 type=image attempts=1 pass=2 "
                                               "worker_id=0123456789abcdef0123456789abcdef"}));
  // The loop ended with the host's context; a new one may start.
  worker.Start();
  EXPECT_TRUE(rt.StartLoop());
  ASSERT_TRUE(worker.Stop(zolvex::Context::Background()));
}

TEST_F(RuntimeTest, AClosedRuntimeClaimsAndRunsNothing) {
  PutQueued("t1");
  platform::Worker worker([](std::string_view) {});
  worker.Start();
  std::atomic<int> runs{0};
  Dependencies d = Deps([&](Session&) {
    ++runs;
    return Applied();
  });
  d.worker = WorkerHostFor(worker);
  Dispatcher rt(std::move(d));
  rt.Close();
  Outcome out = rt.ProcessOne(zolvex::Context::Background());
  // ProcessOne reports the closed runtime to its caller as a failed outcome, while Dispatch
  // returns nothing and StartLoop gives false. None of them touches the row.
  EXPECT_EQ(out.kind, kOutcomeFailed);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->Text(), "任务运行时已关闭");
  rt.Dispatch(zolvex::Context::Background());
  EXPECT_FALSE(rt.StartLoop());
  ASSERT_TRUE(worker.Stop(zolvex::Context::Background()));
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(Load("t1").status, "queued");
}

TEST_F(RuntimeTest, MissingPortsPauseThePassWithTheirLine) {
  PutQueued("t1");
  platform::Worker worker([](std::string_view) {});
  worker.Start();
  Dependencies d = Deps([](Session&) { return Applied(); });
  d.worker = WorkerHostFor(worker);
  d.policy = nullptr;
  // Built from a copy of d, so the changes to d below do not reach this dispatcher.
  Dispatcher no_policy(d);
  no_policy.Dispatch(zolvex::Context::Background());
  // Called only to get the pointer to the fixture's policy back; the rest of the returned ports is
  // dropped.
  d.policy = Deps([](Session&) { return Applied(); }).policy;
  d.coordinator.reset();
  Dispatcher no_coordinator(d);
  no_coordinator.Dispatch(zolvex::Context::Background());
  ASSERT_TRUE(worker.Stop(zolvex::Context::Background()));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "task dispatch paused: stage=runtime_policy "
                         "worker_id=0123456789abcdef0123456789abcdef error=调度策略未初始化",
                         "task dispatch paused: stage=global_slot "
                         "worker_id=0123456789abcdef0123456789abcdef error=运行时协调器未初始化"}));
  EXPECT_EQ(Load("t1").status, "queued");
}

// A stop that cancels the pass's context while it asks for a slot ends the
// pass quietly: the slot fails with the cancelled context, and a stop is
// not a pause of the dispatch.
TEST_F(RuntimeTest, AStopDuringAPassLogsNoPause) {
  PutQueued("t1");
  platform::Worker worker([](std::string_view) {});
  worker.Start();
  Dependencies d = Deps([](Session&) { return Applied(); });
  d.worker = WorkerHostFor(worker);
  zolvex::Context pass = zolvex::Context::Background().WithCancel();
  auto slots = d.coordinator->acquire_lease;
  // Cancelling inside the port hits the moment when the pass is already asking for a slot; a
  // context cancelled before Dispatch might end the pass earlier and miss this path.
  d.coordinator->acquire_lease = [&, slots](const zolvex::Context& ctx, std::string_view scope,
                                            int limit, Duration ttl) {
    pass.Cancel();
    return slots(ctx, scope, limit, ttl);
  };
  Dispatcher rt(std::move(d));
  rt.Dispatch(pass);
  ASSERT_TRUE(worker.Stop(zolvex::Context::Background()));
  EXPECT_EQ(Lines(), std::vector<std::string>{});
  EXPECT_EQ(Load("t1").status, "queued");
}

// A runtime policy that cannot be read must not turn into a claim every
// tick: the lease is kept, the task comes back once it has run out, and the
// third claim in a row ends the task with the policy's error.
TEST_F(RuntimeTest, AnUnreadablePolicyWaitsForTheLeaseAndEndsTheTaskAtTheCap) {
  PutQueued("t1");
  std::atomic<int> runs{0};
  Dependencies d = Deps([&](Session&) {
    ++runs;
    return Applied();
  });
  policy_.execution_timeout = [](const zolvex::Context&, std::string_view) -> Result<Duration> {
    return Fail("读取运行策略失败：database is locked");
  };
  Dispatcher rt(std::move(d));

  // Claims fall at 0 s, 45 s and 90 s. The first two leave the row running under its lease, and
  // the third writes "failed" and clears the lease.
  for (int claim = 1; claim <= kPolicyFailureClaimLimit; ++claim) {
    SCOPED_TRACE(claim);
    const TimePoint claimed_at = clock_.Now();
    Outcome out = rt.ProcessOne(zolvex::Context::Background());
    EXPECT_EQ(out.kind, kOutcomeFailed);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->Text(), "读取运行策略失败：database is locked");
    Task row = Load("t1");
    EXPECT_EQ(row.attempts, claim);
    if (claim < kPolicyFailureClaimLimit) {
      EXPECT_FALSE(out.applied);
      EXPECT_EQ(row.status, "running");
      EXPECT_EQ(row.lease_expires_at, claimed_at + 45s);
      // Not due again before the lease has run out.
      clock_.Advance(2s);
      Outcome again = rt.ProcessOne(zolvex::Context::Background());
      EXPECT_TRUE(again.kind.empty());
      EXPECT_EQ(Load("t1").attempts, claim);
      // Exactly the end of the lease, not a second later: a lease counts as run out at its end
      // time.
      clock_.Set(claimed_at + 45s);
    } else {
      EXPECT_TRUE(out.applied);
      EXPECT_EQ(row.status, "failed");
      EXPECT_EQ(row.stage, "任务失败");
      EXPECT_EQ(row.error, "读取运行策略失败：database is locked");
      EXPECT_TRUE(row.lease_owner.empty());
      EXPECT_FALSE(row.lease_expires_at.has_value());
    }
  }
  EXPECT_EQ(runs.load(), 0);
}

// A local job whose runs keep ending without their end state (here: the
// lease lost every time) is claimed again once its lease has run out, but
// not without end: the claim after the third such run fails the task.
TEST_F(RuntimeTest, ALocalJobThatNeverEndsIsNotClaimedForever) {
  Task local = NewTask("t1", model::kTaskStatusQueued, -10s);
  local.type = "timeline_render";
  Put(local);
  std::atomic<int> runs{0};
  Dependencies d = Deps([&](Session&) {
    ++runs;
    // Not applied, so the run counts as unended although the executor returned normally.
    return Outcome{std::string(kOutcomeLeaseLost), Error::New("任务租约已失效"), false, false};
  });
  executor_.local_job = [](const Task& t) { return t.type == "timeline_render"; };
  Dispatcher rt(std::move(d));

  // With a limit of 3 the claims fall at 0, 46, 92 and 138 s. The first three run and report
  // lease_lost; the fourth ends the task without calling the executor, so attempts reaches 4 while
  // runs stays at 3.
  for (int claim = 1; claim <= kUnendedLocalRunLimit + 1; ++claim) {
    SCOPED_TRACE(claim);
    Outcome out = rt.ProcessOne(zolvex::Context::Background());
    EXPECT_EQ(out.kind, claim <= kUnendedLocalRunLimit ? kOutcomeLeaseLost : kOutcomeFailed);
    clock_.Advance(46s);
  }
  EXPECT_EQ(runs.load(), kUnendedLocalRunLimit);
  Task row = Load("t1");
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.stage, "任务失败");
  EXPECT_EQ(row.error, kMsgLocalRunsInterrupted);
  EXPECT_EQ(row.attempts, kUnendedLocalRunLimit + 1);
  EXPECT_TRUE(row.lease_owner.empty());
}

// What clears the count: a retry (a new route run) and a run whose end
// reached the row; a provider task is never counted.
TEST_F(RuntimeTest, ARetryOrAnEndedRunStartsTheCountOver) {
  Task local = NewTask("t1", model::kTaskStatusQueued, -10s);
  local.type = "zadavu_media_transform";
  Put(local);
  Task provider = NewTask("t2", model::kTaskStatusQueued, -5s);
  provider.type = "zadavu_image";
  Put(provider);
  // The outcomes of t1's runs in order: "u" unended, "e" ended.
  std::string script;
  std::atomic<size_t> next{0};
  Dependencies d = Deps([&](Session& s) {
    // The id is tested first, so t2's runs use up no letter of the script. Reading past its end
    // would throw, which exposes a run of t1 too many.
    const bool ended = s.Task().id == "t1" && script.at(next++) == 'e';
    if (ended) return Applied();  // the fake writes nothing: the row stays running
    return Outcome{std::string(kOutcomeFailed), Error::New("task state changed concurrently"),
                   false, false};
  });
  executor_.local_job = [](const Task& t) { return t.type == "zadavu_media_transform"; };
  Dispatcher rt(std::move(d));
  // Two claims take both tasks, because the first one claimed is under its lease when the second
  // claim looks. Moving on 46 s then lets both leases run out for the next round.
  auto claim_both = [&] {
    for (int i = 0; i < 2; ++i) (void)rt.ProcessOne(zolvex::Context::Background());
    clock_.Advance(46s);
  };
  // The count of t1 reaches 3, starts over with the retry, reaches 2, is cleared by "e" and
  // reaches 3 again. If the retry did not reset it, the fourth claim would fail the task; if "e"
  // did not, the task would fail before the last letters were used.
  script =
      "uuu"
      "uu"
      "e"
      "uuu";
  for (int i = 0; i < 3; ++i) claim_both();
  // A retry queues it again under its next route run.
  Exec(
      "UPDATE tasks SET status = 'queued', lease_owner = '', lease_expires_at = NULL, "
      "route_run = route_run + 1 WHERE id = 't1'");
  for (int i = 0; i < 6; ++i) claim_both();
  EXPECT_EQ(next.load(), script.size());
  EXPECT_EQ(Load("t1").status, "running");
  EXPECT_EQ(Load("t2").status, "running");
  // Three rounds and then six, each with one claim of t2. Its nine unended runs never fail it,
  // because local_job is false for its type.
  EXPECT_EQ(Load("t2").attempts, 9);
  // Three unended runs since the ended one: the next claim fails it.
  claim_both();
  // The tenth claim of t1 ended the task without a run, so no further letter was read.
  EXPECT_EQ(next.load(), script.size());
  EXPECT_EQ(Load("t1").status, "failed");
  EXPECT_EQ(Load("t1").error, kMsgLocalRunsInterrupted);
  EXPECT_EQ(Load("t2").status, "running");
  EXPECT_EQ(Load("t2").error, "");
}

TEST_F(RuntimeTest, TheCancelRegistryStopsTheRun) {
  PutQueued("t1");
  std::mutex mu;
  std::map<std::string, zolvex::Context> registered;
  std::vector<std::string> unregistered;
  testing::Gate started;
  Dependencies d = Deps([&](Session& s) {
    started.Open();
    WaitForTheContext(s);
    return Outcome{std::string(kOutcomeCancelled), s.Context().Err().error(), true, false};
  });
  // Keeps the run's context under the task id, as a cancel request would need it. Cancelling the
  // stored copy ends the context the run is waiting on.
  cancels_.register_run = [&](std::string_view id, const zolvex::Context& run) {
    std::lock_guard lock(mu);
    registered.insert_or_assign(std::string(id), run);
  };
  cancels_.unregister_run = [&](std::string_view id) {
    std::lock_guard lock(mu);
    unregistered.emplace_back(id);
  };
  d.cancels = &cancels_;
  Dispatcher rt(std::move(d));
  Outcome out;
  std::jthread run([&] { out = rt.ProcessOne(zolvex::Context::Background()); });
  // Once the executor has been entered the run must already be registered, otherwise a cancel
  // arriving this early would find nothing to stop.
  ASSERT_TRUE(started.Wait());
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(registered.contains("t1"));
    registered.at("t1").Cancel();
  }
  run.join();
  EXPECT_EQ(out.kind, kOutcomeCancelled);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->Is(kErrCanceled));
  // One entry only: the run is taken out of the registry once, also when it was cancelled.
  EXPECT_EQ(unregistered, (std::vector<std::string>{"t1"}));
}

TEST(OutcomeTest, ResubmittableOnlyWhenNothingCanExistUpstream) {
  struct Case {
    std::string_view kind;
    bool accepted;
    bool want;
  };
  // A failed run may be sent again only if the provider did not accept it. Uncertain, suspended
  // and lease_lost are refused even with the flag unset, because the flag cannot then rule out a
  // job upstream.
  const Case cases[] = {
      {kOutcomeFailed, false, true},     {kOutcomeFailed, true, false},
      {kOutcomeUncertain, false, false}, {kOutcomeSuspended, false, false},
      {kOutcomeLeaseLost, false, false}, {kOutcomeCompleted, true, false},
      {kOutcomeRejected, false, true},   {kOutcomeCancelled, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.accepted ? " accepted" : ""));
    EXPECT_EQ(Resubmittable({std::string(c.kind), std::nullopt, false, c.accepted}), c.want);
  }
}

TEST(SessionTest, OnlyTheFirstLossCountsAndAlwaysMeansALostLease) {
  Session s(zolvex::Context::Background(), Task{});
  EXPECT_FALSE(s.Lost());
  s.MarkLost(Error::Wrap("renew", kErrDeadlineExceeded));
  // A later loss must not replace the first reason; the text below still names the time-out.
  s.MarkLost(std::nullopt);
  ASSERT_TRUE(s.Lost());
  std::optional<Error> lost = s.LostErr();
  ASSERT_TRUE(lost);
  // The cause survives as text only. Its identity is dropped, so code that tests for a deadline
  // does not mistake a failed renewal for the run's own time limit.
  EXPECT_EQ(lost->Text(), "任务租约已失效: renew: context deadline exceeded");
  EXPECT_TRUE(lost->Is(kErrLeaseLost));
  // The renewal's own time-out is not the run's deadline.
  EXPECT_FALSE(lost->Is(kErrDeadlineExceeded));

  Session plain(zolvex::Context::Background(), Task{});
  plain.MarkLost(std::nullopt);
  EXPECT_TRUE(plain.LostErr()->Is(kErrLeaseLost));
  EXPECT_EQ(plain.LostErr()->Text(), "任务租约已失效");

  Session wrapped(zolvex::Context::Background(), Task{});
  // This error already carries the lost-lease identity, so MarkLost keeps it unchanged instead of
  // putting the same message in front a second time.
  Error already = Error::WithIdentity(Error::Wrap("任务租约已失效", Error::New("task lease lost")),
                                      kErrLeaseLost);
  wrapped.MarkLost(already);
  EXPECT_TRUE(wrapped.LostErr()->SameAs(already));
}

}  // namespace
}  // namespace zolvex::taskruntime
