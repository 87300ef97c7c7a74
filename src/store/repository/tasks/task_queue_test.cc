/*
 * Exercises the lease cycle of the task queue: claim, renew, reacquire, release, and the release
 * at startup of leases left by a dead process. Each test stores rows with chosen creation, lease
 * and poll times relative to the test clock, calls the queue and reads the rows back, so the
 * bounds of "due" are hit to the millisecond. Claims change the rows they return, which is why
 * several tests simply claim until nothing is left and compare the order. The startup test also
 * goes through the recovery, cancellation and deletion claims, since their leases are dropped by
 * the same call.
 */
#include "store/repository/tasks/task_queue.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "store/repository/resources/resource_deletion_jobs.h"
#include "store/repository/tasks/provider_cancellation.h"
#include "store/repository/tasks/task_progress.h"
#include "store/repository/tasks/task_test_fixture.h"

namespace zolvex::repository {
namespace {

using namespace std::chrono_literals;
using model::Task;

// Long enough that a claimed row stays out of reach for the rest of a test unless the clock is
// advanced or the lease released.
constexpr Duration kQueueLease = 45s;

class TaskQueueTest : public TaskStoreTest {};

// An empty table and a table of ended tasks must both look like an idle queue: a successful result
// holding nullopt, not an error.
TEST_F(TaskQueueTest, NothingDueGivesNoTaskAndNoError) {
  auto none = ClaimNextTask(repo_, "w1", kQueueLease);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());
  for (std::string_view s : model::kTerminalTaskStatuses) Put(NewTask(std::string(s), s));
  none = ClaimNextTask(repo_, "w1", kQueueLease);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());
}

// Lease expiry and poll time are both inclusive, so a value equal to now is due and one a
// millisecond later is not. The two conditions are joined by AND: a parked row has no lease, yet
// its poll time still holds it back.
TEST_F(TaskQueueTest, DueRowsAreDecidedAtTheBoundOfNow) {
  struct Case {
    const char* name;
    std::string_view status;
    std::optional<Duration> lease_left;  // expiry relative to now
    std::optional<Duration> poll_in;     // next poll relative to now
    bool due;
  };
  const Case cases[] = {
      {"queued", model::kTaskStatusQueued, std::nullopt, std::nullopt, true},
      {"running without lease", model::kTaskStatusRunning, std::nullopt, std::nullopt, true},
      {"running lease ends now", model::kTaskStatusRunning, 0ms, std::nullopt, true},
      {"running lease 1ms left", model::kTaskStatusRunning, 1ms, std::nullopt, false},
      {"queued poll later", model::kTaskStatusQueued, std::nullopt, 1ms, false},
      {"queued poll now", model::kTaskStatusQueued, std::nullopt, 0ms, true},
      {"parked running", model::kTaskStatusRunning, std::nullopt, 15s, false},
      {"succeeded", model::kTaskStatusSucceeded, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM tasks");
    Task t = NewTask("t", c.status);
    if (c.lease_left) {
      // The owner is set for realism only; the claim condition reads the expiry and never the
      // owner.
      t.lease_owner = "old";
      t.lease_expires_at = clock_.Now() + *c.lease_left;
    }
    if (c.poll_in) t.next_poll_at = clock_.Now() + *c.poll_in;
    Put(t);
    auto got = ClaimNextTask(repo_, "w1", kQueueLease);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->has_value(), c.due);
  }
}

TEST_F(TaskQueueTest, ClaimTakesTheOldestDueRowAndWritesTheLease) {
  // Carries values that differ from what a claim writes, so each column shows whether it was reset
  // or kept: progress goes from 70 to 15 and attempts from 1 to 2, while started_at stays because
  // the update only fills it when it is NULL.
  Task old_running = NewTask("old", model::kTaskStatusRunning, -10s);
  old_running.stage = "上游生成中";
  old_running.progress = 70;
  old_running.attempts = 1;
  old_running.started_at = clock_.Now() - 9s;
  old_running.lease_owner = "gone";
  old_running.lease_expires_at = clock_.Now() - 1s;
  Put(old_running);
  Put(NewTask("new", model::kTaskStatusQueued, -5s));

  auto got = ClaimNextTask(repo_, "w1", kQueueLease);
  ASSERT_TRUE(got && got->has_value());
  const Task& t = **got;
  EXPECT_EQ(t.id, "old");
  EXPECT_EQ(t.status, "running");
  EXPECT_EQ(t.stage, "后端接管任务");
  EXPECT_EQ(t.progress, 15);
  EXPECT_EQ(t.attempts, 2);
  EXPECT_EQ(t.started_at, old_running.started_at);
  EXPECT_EQ(t.lease_owner, "w1");
  EXPECT_EQ(t.lease_expires_at, clock_.Now() + kQueueLease);
  EXPECT_FALSE(t.next_poll_at.has_value());

  // The older row now has a live lease, so the next claim falls to the queued one. It never ran,
  // so its attempts become 1 and its start time is now.
  got = ClaimNextTask(repo_, "w2", kQueueLease);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->id, "new");
  EXPECT_EQ((*got)->attempts, 1);
  EXPECT_EQ((*got)->started_at, clock_.Now());
  EXPECT_EQ((*got)->progress, 15);
  EXPECT_EQ((*got)->stage, "后端接管任务");
}

// The claim takes the oldest row from each of three branches (queued, running without a lease,
// running with a lapsed one) and then the oldest of those. By creation the rows are live -4s,
// queued-old -3s, lapsed -2s, unleased -1s and queued-new 0s; the first is passed over because its
// lease has 1s left.
TEST_F(TaskQueueTest, ClaimOrderRunsByCreationAcrossQueuedAndLapsedRows) {
  Task live = NewTask("live", model::kTaskStatusRunning, -4s);
  live.lease_owner = "w0";
  live.lease_expires_at = clock_.Now() + 1s;
  Put(live);
  Task lapsed = NewTask("lapsed", model::kTaskStatusRunning, -2s);
  lapsed.lease_owner = "w0";
  lapsed.lease_expires_at = clock_.Now() - 1s;
  Put(lapsed);
  Put(NewTask("unleased", model::kTaskStatusRunning, -1s));
  Put(NewTask("queued-old", model::kTaskStatusQueued, -3s));
  Put(NewTask("queued-new", model::kTaskStatusQueued, 0s));
  std::vector<std::string> order;
  // Ends because each claimed row gets a 45s lease while the clock stands still, so no row comes
  // up twice.
  for (;;) {
    auto got = ClaimNextTask(repo_, "w1", kQueueLease);
    ASSERT_TRUE(got) << got.error().Text();
    if (!got->has_value()) break;
    order.push_back((*got)->id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"queued-old", "lapsed", "unleased", "queued-new"}));
}

TEST_F(TaskQueueTest, SkippedIdsAreNeverClaimed) {
  Put(NewTask("a", model::kTaskStatusQueued, -2s));
  Put(NewTask("b", model::kTaskStatusQueued, -1s));
  // An id that matches no row, like x here, has no effect on the claim.
  const std::vector<std::string> skip = {"a", "x"};
  auto got = ClaimNextTask(repo_, "w1", kQueueLease, skip);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->id, "b");
  // Row b is leased since the first claim and a is skipped though due, so nothing remains.
  got = ClaimNextTask(repo_, "w1", kQueueLease, std::vector<std::string>{"a"});
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST_F(TaskQueueTest, ExpiredLeaseIsLostForRenewButReacquiredByItsOwner) {
  Put(NewTask("t"));
  ASSERT_TRUE(ClaimNextTask(repo_, "w1", kQueueLease).value().has_value());
  // Renewal counts from now, not from the old expiry: claimed at 0s the lease ends at 45s, and
  // renewed at 10s it ends at 55s.
  clock_.Advance(10s);
  ASSERT_TRUE(RenewTaskLease(repo_, "t", "w1", kQueueLease));
  EXPECT_EQ(Load("t").lease_expires_at, clock_.Now() + kQueueLease);

  clock_.Advance(kQueueLease);  // exactly at expiry: no longer live
  auto lost = RenewTaskLease(repo_, "t", "w1", kQueueLease);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(kErrTaskLeaseLost));
  EXPECT_EQ(lost.error().Text(), "task lease lost");
  // The refused renewal left the old expiry in place, which is the current moment.
  EXPECT_EQ(Load("t").lease_expires_at, clock_.Now());

  // Reacquiring ignores the expiry but not the owner, and a blank owner is turned down before any
  // statement runs.
  EXPECT_TRUE(ReacquireTaskLease(repo_, "t", "w2", kQueueLease).error().Is(kErrTaskLeaseLost));
  EXPECT_TRUE(ReacquireTaskLease(repo_, "t", "  ", kQueueLease).error().Is(kErrTaskLeaseLost));
  ASSERT_TRUE(ReacquireTaskLease(repo_, "t", "w1", kQueueLease));
  EXPECT_EQ(Load("t").lease_expires_at, clock_.Now() + kQueueLease);
}

TEST_F(TaskQueueTest, RenewByAnotherOwnerOrOfAFinishedTaskIsLost) {
  Put(NewTask("t"));
  ASSERT_TRUE(ClaimNextTask(repo_, "w1", kQueueLease).value().has_value());
  EXPECT_TRUE(RenewTaskLease(repo_, "t", "w2", kQueueLease).error().Is(kErrTaskLeaseLost));
  // The row still names w1 with a live lease, so the status alone makes both calls fail.
  Exec("UPDATE tasks SET status = 'succeeded'");
  EXPECT_TRUE(RenewTaskLease(repo_, "t", "w1", kQueueLease).error().Is(kErrTaskLeaseLost));
  EXPECT_TRUE(ReacquireTaskLease(repo_, "t", "w1", kQueueLease).error().Is(kErrTaskLeaseLost));
}

TEST_F(TaskQueueTest, ReleaseMakesTheTaskDueAgainAndIgnoresOtherOwners) {
  Put(NewTask("t"));
  ASSERT_TRUE(ClaimNextTask(repo_, "w1", kQueueLease).value().has_value());
  // Reports success although it matched no row; the lease of w1 must survive it, as the failed
  // claim by w2 confirms.
  ASSERT_TRUE(ReleaseTaskLease(repo_, "t", "w2"));
  EXPECT_EQ(Load("t").lease_owner, "w1");
  EXPECT_FALSE(ClaimNextTask(repo_, "w2", kQueueLease).value().has_value());

  ASSERT_TRUE(ReleaseTaskLease(repo_, "t", "w1"));
  Task t = Load("t");
  // A release does not put the task back to queued. It is due again through the branch for running
  // rows without a lease, and the next claim counts a second attempt.
  EXPECT_EQ(t.status, "running");
  EXPECT_EQ(t.lease_owner, "");
  EXPECT_FALSE(t.lease_expires_at.has_value());
  auto again = ClaimNextTask(repo_, "w2", kQueueLease);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->attempts, 2);
}

// Every column of one row by name, as text ("NULL" for a NULL).
std::map<std::string, std::string> StoredRow(sqldb::Db& db, std::string_view table,
                                             std::string_view id) {
  // Columns are taken from the result by name instead of from a fixed list, so a column added to
  // the table later is compared too.
  std::map<std::string, std::string> row;
  auto read = db.Query("SELECT * FROM \"" + std::string(table) + "\" WHERE id = ?",
                       {std::string(id)}, [&](const sqldb::Stmt& st) -> Status {
                         for (int c = 0; c < st.ColumnCount(); ++c) {
                           const sqldb::Value v = st.Get(c);
                           // Writing NULL out as a word keeps it apart from an empty string, which
                           // matters for lease_owner and lease_expires_at.
                           row[std::string(st.ColumnName(c))] = v.is_null() ? "NULL" : v.AsText();
                         }
                         return Ok();
                       });
  EXPECT_TRUE(read) << read.error().Text();
  // The callback runs per row, so an empty map means the id was not found.
  EXPECT_FALSE(row.empty()) << table << " " << id;
  return row;
}

// Works by snapshot: store the rows, copy every column, release, and compare each row with its
// copy plus the few changes allowed. Afterwards each kind of claimer must get its freed row.
TEST_F(TaskQueueTest, ReleaseOfEarlierRunsFreesEveryLeaseAndKeepsTheRestOfTheRows) {
  // What a killed program leaves: tasks its worker slots ran (one of them
  // waiting in its run for a later poll), a manual recovery of a failed task (10
  // minutes), a cancellation check of a cancelled one, a deletion job being
  // processed; and rows nobody held (a task parked for its next poll, a
  // queued and an ended one, a pending deletion job).
  struct Case {
    const char* id;
    std::string_view status;
    const char* owner;                   // "" for none
    std::optional<Duration> lease_left;  // expiry relative to now
    std::optional<Duration> poll_in;     // next poll relative to now
    bool released;
  };
  const Case cases[] = {
      {"slot-live", model::kTaskStatusRunning, "inst-a:slot-1", 30s, std::nullopt, true},
      {"slot-lapsed", model::kTaskStatusRunning, "inst-a:slot-2", -5s, std::nullopt, true},
      {"slot-polls-later", model::kTaskStatusRunning, "inst-a:slot-3", 40s, 20s, true},
      {"parked", model::kTaskStatusRunning, "", std::nullopt, 15s, false},
      {"recovering", model::kTaskStatusFailed, "manual-recovery:r1", 10min, 5min, true},
      {"cancel-check", model::kTaskStatusCancelled, "inst-a:cancel", 60s, std::nullopt, true},
      {"queued", model::kTaskStatusQueued, "", std::nullopt, std::nullopt, false},
      {"done", model::kTaskStatusSucceeded, "", std::nullopt, std::nullopt, false},
  };
  // Spaces the rows one second apart in table order, from -100s on, which fixes the order the
  // claims at the end must follow.
  int age = 0;
  for (const Case& c : cases) {
    Task t = NewTask(c.id, c.status, std::chrono::seconds(-100 + age++));
    t.stage = "上游生成中";
    t.progress = 70;
    t.attempts = 3;
    t.route_run = 2;
    t.started_at = clock_.Now() - 50s;
    t.lease_owner = c.owner;
    if (c.lease_left) t.lease_expires_at = clock_.Now() + *c.lease_left;
    if (c.poll_in) t.next_poll_at = clock_.Now() + *c.poll_in;
    // The next check is already past, so once the release has dropped the lease nothing else
    // delays the cancellation claim.
    if (c.status == model::kTaskStatusCancelled) {
      t.provider_cancel_status = "requested";
      t.provider_cancel_attempts = 2;
      t.provider_cancel_requested_at = clock_.Now() - 40s;
      t.provider_cancel_next_check_at = clock_.Now() - 1s;
    }
    Put(t);
  }
  auto job = [&](std::string id, std::string_view status, const char* owner,
                 std::optional<Duration> lease_left, Duration attempt_in) {
    model::ResourceDeletionJob j;
    j.id = std::move(id);
    j.user_id = "u1";
    j.resource_id = "r-" + j.id;
    j.object_key = "k/" + j.id;
    j.status = std::string(status);
    j.attempts = 2;
    j.last_error = "timeout";
    // The held job is already due for its next attempt and the waiting one is an hour away, so
    // only the held one can be claimed at the end.
    j.next_attempt_at = clock_.Now() + attempt_in;
    j.lease_owner = owner;
    if (lease_left) j.lease_expires_at = clock_.Now() + *lease_left;
    j.created_at = j.updated_at = clock_.Now() - 60s;
    auto st = Create(repo_, j);
    ASSERT_TRUE(st) << st.error().Text();
  };
  job("held", model::kResourceDeletionStatusProcessing, "inst-a:deleter", 120s, -1s);
  job("waiting", model::kResourceDeletionStatusPending, "", std::nullopt, 1h);

  std::map<std::string, std::map<std::string, std::string>> before;
  for (const Case& c : cases) before[c.id] = StoredRow(*db_, "tasks", c.id);
  for (const char* j : {"held", "waiting"}) {
    before[j] = StoredRow(*db_, "resource_deletion_jobs", j);
  }

  // Without this step the new updated_at could equal the stored one, and the check that it changed
  // would fail. It is short enough to leave the live leases unexpired.
  clock_.Advance(1s);
  auto released = ReleaseLeasesOfEarlierRuns(repo_);
  ASSERT_TRUE(released) << released.error().Text();
  // Three slot rows, then the recovery and the cancellation check, then the held job make 6. The
  // lapsed slot counts as well, because a row is held when it names an owner or an expiry, whether
  // or not that time has passed.
  EXPECT_EQ(released->running_tasks, 3);
  EXPECT_EQ(released->ended_tasks, 2);
  EXPECT_EQ(released->deletion_jobs, 1);
  EXPECT_EQ(released->Total(), 6);

  // A released row differs only in its lease, now gone, and its update
  // time, and a held running row also in its next poll, which nothing waits
  // for any more; a row nobody held is not written at all.
  auto expect_released = [&](std::string_view table, const std::string& id, bool was_held) {
    SCOPED_TRACE(id);
    std::map<std::string, std::string> after = StoredRow(*db_, table, id);
    std::map<std::string, std::string> want = before[id];
    if (was_held) {
      want["lease_owner"] = "";
      want["lease_expires_at"] = "NULL";
      // Limited to running tasks: the failed row under recovery was held too but must keep its
      // poll time five minutes ahead.
      if (table == "tasks" && want["status"] == model::kTaskStatusRunning) {
        want["next_poll_at"] = "NULL";
      }
      EXPECT_NE(after["updated_at"], want["updated_at"]);
      // Takes over the actual value once it is known to differ, so the loop below can compare all
      // columns alike.
      want["updated_at"] = after["updated_at"];
    }
    for (const auto& [column, value] : want) {
      EXPECT_EQ(after[column], value) << column;
    }
  };
  for (const Case& c : cases) expect_released("tasks", c.id, c.released);
  expect_released("resource_deletion_jobs", "held", true);
  expect_released("resource_deletion_jobs", "waiting", false);
  // A second open finds nothing left to release.
  auto again = ReleaseLeasesOfEarlierRuns(repo_);
  // The first call left no owner and no expiry behind, so repeating it matches nothing.
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Total(), 0);

  // And each is due to its own claimer at once: the dispatcher takes the
  // held running rows in creation order, the one that waited for a poll
  // among them, and then the queued one, never the row parked without a
  // lease before its poll; a new manual recovery, the cancellation
  // check and the deletion worker take theirs.
  std::vector<std::string> claimed;
  for (;;) {
    auto next = ClaimNextTask(repo_, "inst-b:slot", kQueueLease);
    ASSERT_TRUE(next) << next.error().Text();
    if (!*next) break;
    claimed.push_back((*next)->id);
    // Every row that can be claimed here was stored with 3 attempts. The release adds none; the
    // claim does.
    EXPECT_EQ((*next)->attempts, 4);
  }
  EXPECT_EQ(claimed,
            (std::vector<std::string>{"slot-live", "slot-lapsed", "slot-polls-later", "queued"}));
  // The earlier recovery's lease would have run for almost ten more minutes, so this succeeds only
  // because the release dropped it.
  EXPECT_TRUE(
      ClaimFailedTaskProviderRecovery(repo_, "recovering", "u1", "manual-recovery:r2", 10min));
  // Likewise, about 59 seconds of the old check's lease were left.
  auto check = ClaimNextTaskProviderCancellation(repo_, "inst-b:cancel", 60s);
  ASSERT_TRUE(check) << check.error().Text();
  ASSERT_TRUE(check->has_value());
  EXPECT_EQ((*check)->id, "cancel-check");
  auto deletion = ClaimNextResourceDeletionJob(repo_, "inst-b:deleter", 120s);
  ASSERT_TRUE(deletion) << deletion.error().Text();
  ASSERT_TRUE(deletion->has_value());
  EXPECT_EQ((*deletion)->id, "held");
  // Stored with 2 attempts; the third comes from this claim and not from the release.
  EXPECT_EQ((*deletion)->attempts, 3);
}

// Eight workers drain one queue together. The claim takes the write lock before it reads, so two
// workers cannot pick the same row.
TEST_F(TaskQueueTest, ConcurrentClaimsTakeEachTaskOnce) {
  constexpr int kTasks = 1000;
  constexpr int kWorkers = 8;
  // One transaction for all inserts avoids a commit per row.
  ASSERT_TRUE(repo_.Transaction([&](const Repository& tx) -> Status {
    for (int i = 0; i < kTasks; ++i) {
      // Creation times run ahead of the clock, which does no harm: the claim only sorts by
      // created_at and never compares it with now.
      Task t =
          NewTask("t" + std::to_string(i), model::kTaskStatusQueued, std::chrono::milliseconds(i));
      ZX_RETURN_IF_ERROR(Create(tx, t));
    }
    return Ok();
  }));
  auto owner_of = ClaimConcurrently(
      kWorkers, [&](const std::string& owner) -> Result<std::optional<std::string>> {
        ZX_ASSIGN_OR_RETURN(auto task, ClaimNextTask(repo_, owner, kQueueLease));
        // An empty result tells the helper that this worker found nothing due.
        if (!task) return std::nullopt;
        return task->id;
      });
  EXPECT_EQ(owner_of.size(), static_cast<size_t>(kTasks));
  // Checks the rows themselves: a task claimed twice would have attempts 2 and drop out of the
  // count.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE status = 'running' AND attempts = 1"), kTasks);
}

}  // namespace
}  // namespace zolvex::repository
