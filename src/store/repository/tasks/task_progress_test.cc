/*
 * Checks the writes on running and failed tasks by making one call at a time and reading the
 * stored row back. Most tests start from a row claimed through ClaimNextTask, so the lease under
 * test is one the queue itself wrote, and time moves by clock_.Advance, which lets expiries be
 * compared exactly. A refused leased write shows up as kErrTaskStateChanged, while an unleased
 * write reports success even when it matched no row, so there only the reloaded row tells what
 * happened.
 */
#include "store/repository/tasks/task_progress.h"

#include "store/repository/tasks/task_queue.h"
#include "store/repository/tasks/task_test_fixture.h"

namespace zolvex::repository {
namespace {

using namespace std::chrono_literals;
using model::Task;

// Doubles as the advance of the expired cases, which therefore land exactly on the expiry rather
// than past it.
constexpr Duration kProgressLease = 45s;

class TaskProgressTest : public TaskStoreTest {
 protected:
  // A running task claimed by w1.
  void PutClaimed(std::string id = "t") {
    Put(NewTask(std::move(id)));
    // The claim leaves progress 15 and attempts 1, which the parking test counts on.
    auto got = ClaimNextTask(repo_, "w1", kProgressLease);
    ASSERT_TRUE(got && got->has_value());
  }
};

TEST_F(TaskProgressTest, LeasedWritesNeedALiveLeaseOfTheOwner) {
  struct Case {
    const char* name;
    std::string owner;
    Duration advance;
    bool single_process;
    bool ok;
  };
  // A lease taken at T ends at T+45s, and at that very moment it no longer counts as live.
  // Single-process mode lifts the expiry test for the same owner.
  const Case cases[] = {
      {"owner, live", "w1", 0s, false, true},
      {"other owner", "w2", 0s, false, false},
      {"empty owner on a leased row", "", 0s, false, false},
      {"owner, expired", "w1", kProgressLease, false, false},
      {"owner, expired, single process", "w1", kProgressLease, true, true},
  };
  using Write = std::function<Status(const Repository&, const std::string&)>;
  // Each write stores a stage other than the one the claim set, so an unchanged stage proves that
  // a refused call wrote nothing.
  const std::pair<const char*, Write> writes[] = {
      {"progress",
       [](const Repository& r, const std::string& o) {
         return UpdateTaskProgressForLease(r, "t", o, "s", 40);
       }},
      {"stage", [](const Repository& r,
                   const std::string& o) { return UpdateTaskStageForLease(r, "t", o, "s"); }},
      {"defer",
       [](const Repository& r, const std::string& o) {
         return DeferRunningTaskForProviderPoll(r, "t", o, "后台仍在生成", 15s);
       }},
  };
  for (const auto& [write_name, write] : writes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(write_name) + ": " + c.name);
      // Every combination needs a fresh row: the id is reused, and a successful defer gives the
      // lease away. The claim has to come before the advance, since the clock is not set back
      // between cases.
      Exec("DELETE FROM tasks");
      PutClaimed();
      clock_.Advance(c.advance);
      Repository repo = repo_;
      repo.SetSingleProcess(c.single_process);
      const std::string before = Load("t").stage;
      auto st = write(repo, c.owner);
      if (c.ok) {
        EXPECT_TRUE(st) << st.error().Text();
      } else {
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().Is(kErrTaskStateChanged));
        EXPECT_EQ(Load("t").stage, before);
      }
    }
  }
}

// An empty owner is no wildcard: it stands for a row that nobody holds, and the row must still be
// running.
TEST_F(TaskProgressTest, EmptyOwnerWritesOnlyAnUnleasedRow) {
  Task t = NewTask("t", model::kTaskStatusRunning);
  Put(t);
  ASSERT_TRUE(UpdateTaskProgressForLease(repo_, "t", "", "prep", 20));
  EXPECT_EQ(Load("t").progress, 20);
  // No owner may be stored as '' or as NULL, and the guard has to accept both.
  Exec("UPDATE tasks SET lease_owner = NULL");
  EXPECT_TRUE(UpdateTaskStageForLease(repo_, "t", "", "prep2"));
  Exec("UPDATE tasks SET status = 'queued'");
  EXPECT_TRUE(UpdateTaskStageForLease(repo_, "t", "", "x").error().Is(kErrTaskStateChanged));
}

TEST_F(TaskProgressTest, ParkedTaskWaitsForItsPollTime) {
  PutClaimed();
  const model::TaskFailureDiagnostics diag{.summary = "slow"};
  // Only the first entry counts; the empty second one must not erase it.
  const std::optional<model::TaskFailureDiagnostics> diags[] = {diag, std::nullopt};
  ASSERT_TRUE(DeferRunningTaskForProviderPoll(repo_, "t", "w1", "等待上游任务同步", 15s, diags));
  Task t = Load("t");
  // A parked task stays running without a lease, so next_poll_at alone keeps claimers away.
  EXPECT_EQ(t.status, "running");
  EXPECT_EQ(t.stage, "等待上游任务同步");
  EXPECT_EQ(t.lease_owner, "");
  EXPECT_FALSE(t.lease_expires_at.has_value());
  EXPECT_EQ(t.next_poll_at, clock_.Now() + 15s);
  ASSERT_TRUE(t.failure_diagnostics.has_value());
  EXPECT_EQ(t.failure_diagnostics->summary, "slow");

  // One millisecond before the poll time the row is not due; at the exact time it is, because the
  // claim compares with <=.
  clock_.Advance(15s - 1ms);
  EXPECT_FALSE(ClaimNextTask(repo_, "w2", kProgressLease).value().has_value());
  clock_.Advance(1ms);
  auto again = ClaimNextTask(repo_, "w2", kProgressLease);
  ASSERT_TRUE(again && again->has_value());
  // Taking a parked task again counts as a new attempt, the first being the claim in PutClaimed.
  EXPECT_EQ((*again)->attempts, 2);
  EXPECT_EQ((*again)->progress, 15);

  // Parking again without diagnostics keeps the stored ones.
  ASSERT_TRUE(DeferRunningTaskForProviderPoll(repo_, "t", "w2", "后台仍在生成", 15s));
  ASSERT_TRUE(Load("t").failure_diagnostics.has_value());
}

TEST_F(TaskProgressTest, ProviderStateNeverClearsTheRequestID) {
  PutClaimed();
  ASSERT_TRUE(UpdateTaskProviderState(repo_, "t", " req-1 ", "polling", clock_.Now() + 1min));
  Task t = Load("t");
  // The id is stored without its surrounding blanks.
  EXPECT_EQ(t.provider_request_id, "req-1");
  EXPECT_EQ(t.poll_stage, "polling");
  EXPECT_EQ(t.next_poll_at, clock_.Now() + 1min);

  // In the same call a blank id is left out of the write, while the empty stage and the missing
  // time do clear their columns.
  ASSERT_TRUE(UpdateTaskProviderState(repo_, "t", "   ", "", std::nullopt));
  t = Load("t");
  EXPECT_EQ(t.provider_request_id, "req-1");
  EXPECT_EQ(t.poll_stage, "");
  EXPECT_FALSE(t.next_poll_at.has_value());
  EXPECT_TRUE(UpdateTaskProviderState(repo_, "missing", "r", "", std::nullopt));
}

TEST_F(TaskProgressTest, ProviderProgressIsClampedAndNeverGoesBack) {
  PutClaimed();
  ASSERT_TRUE(UpdateTaskProgress(repo_, "t", "生成中", 40));
  struct Step {
    int report;
    int stored;
  };
  // A report of 30 loses to the stored 40, 150 is cut to 100, and -5 becomes 0, which loses to
  // 100. The stage is written even when the number stays.
  for (Step s : {Step{30, 40}, Step{150, 100}, Step{-5, 100}}) {
    ASSERT_TRUE(UpdateTaskProviderProgress(repo_, "t", s.report));
    Task t = Load("t");
    EXPECT_EQ(t.progress, s.stored) << s.report;
    EXPECT_EQ(t.stage, "上游生成中");
  }
  Exec("DELETE FROM tasks");
  Put(NewTask("fresh", model::kTaskStatusRunning));
  ASSERT_TRUE(UpdateTaskProviderProgress(repo_, "fresh", -5));
  EXPECT_EQ(Load("fresh").progress, 0);
  // On a task that is no longer running both writes succeed without touching the row, so a late
  // provider report cannot change an ended task.
  Exec("UPDATE tasks SET status = 'failed', stage = 'x'");
  ASSERT_TRUE(UpdateTaskProviderProgress(repo_, "fresh", 50));
  ASSERT_TRUE(UpdateTaskProgress(repo_, "fresh", "y", 60));
  EXPECT_EQ(Load("fresh").stage, "x");
}

TEST_F(TaskProgressTest, RecoveryLeaseKeepsASecondRecoveryOut) {
  Task t = NewTask("t", model::kTaskStatusFailed);
  t.lease_owner = "w1";  // the worker's lease left by a failed completion
  t.lease_expires_at = clock_.Now() + 30s;
  Put(t);
  // The worker's lease still has 30s left but lacks the recovery prefix, so it does not block a
  // recovery.
  ASSERT_TRUE(ClaimFailedTaskProviderRecovery(repo_, "t", "u1", "manual-recovery:a", 10min));
  EXPECT_EQ(Load("t").lease_owner, "manual-recovery:a");
  auto second = ClaimFailedTaskProviderRecovery(repo_, "t", "", "manual-recovery:b", 10min);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrTaskProviderRecoveryRunning));
  EXPECT_EQ(second.error().Text(), "task provider recovery is already running");

  // The first recovery's lease ends exactly now, so another may take over; the blank user id means
  // no user check.
  clock_.Advance(10min);
  ASSERT_TRUE(ClaimFailedTaskProviderRecovery(repo_, "t", "  ", "manual-recovery:b", 10min));
  EXPECT_EQ(Load("t").lease_owner, "manual-recovery:b");

  // A late release by the replaced recovery must not free the lease of its successor.
  ASSERT_TRUE(ReleaseTaskProviderRecovery(repo_, "t", "manual-recovery:a"));
  EXPECT_EQ(Load("t").lease_owner, "manual-recovery:b");
  ASSERT_TRUE(ReleaseTaskProviderRecovery(repo_, "t", "manual-recovery:b"));
  EXPECT_EQ(Load("t").lease_owner, "");
  EXPECT_FALSE(Load("t").lease_expires_at.has_value());
  EXPECT_EQ(Load("t").status, "failed");

  // The row is unleased and failed by now, so the wrong user is the only reason for this refusal.
  // A running task and an unknown id below give the same error.
  EXPECT_TRUE(ClaimFailedTaskProviderRecovery(repo_, "t", "u2", "manual-recovery:c", 10min)
                  .error()
                  .Is(kErrTaskProviderRecoveryRunning));
  Put(NewTask("running", model::kTaskStatusRunning));
  EXPECT_TRUE(ClaimFailedTaskProviderRecovery(repo_, "running", "", "manual-recovery:c", 10min)
                  .error()
                  .Is(kErrTaskProviderRecoveryRunning));
  EXPECT_TRUE(ClaimFailedTaskProviderRecovery(repo_, "nope", "", "manual-recovery:c", 10min)
                  .error()
                  .Is(kErrTaskProviderRecoveryRunning));
}

}  // namespace
}  // namespace zolvex::repository
