#include "repository/tasks/task_queue.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "repository/tasks/task_test_fixture.h"

namespace zolvex::repository {
namespace {

using namespace std::chrono_literals;
using model::Task;

constexpr Duration kQueueLease = 45s;

class TaskQueueTest : public TaskStoreTest {};

TEST_F(TaskQueueTest, NothingDueGivesNoTaskAndNoError) {
  auto none = ClaimNextTask(repo_, "w1", kQueueLease);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());
  for (std::string_view s : model::kTerminalTaskStatuses) Put(NewTask(std::string(s), s));
  none = ClaimNextTask(repo_, "w1", kQueueLease);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());
}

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

  got = ClaimNextTask(repo_, "w2", kQueueLease);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->id, "new");
  EXPECT_EQ((*got)->attempts, 1);
  EXPECT_EQ((*got)->started_at, clock_.Now());
  EXPECT_EQ((*got)->progress, 15);
  EXPECT_EQ((*got)->stage, "后端接管任务");
}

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
  const std::vector<std::string> skip = {"a", "x"};
  auto got = ClaimNextTask(repo_, "w1", kQueueLease, skip);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->id, "b");
  got = ClaimNextTask(repo_, "w1", kQueueLease, std::vector<std::string>{"a"});
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST_F(TaskQueueTest, ExpiredLeaseIsLostForRenewButReacquiredByItsOwner) {
  Put(NewTask("t"));
  ASSERT_TRUE(ClaimNextTask(repo_, "w1", kQueueLease).value().has_value());
  clock_.Advance(10s);
  ASSERT_TRUE(RenewTaskLease(repo_, "t", "w1", kQueueLease));
  EXPECT_EQ(Load("t").lease_expires_at, clock_.Now() + kQueueLease);

  clock_.Advance(kQueueLease);  // exactly at expiry: no longer live
  auto lost = RenewTaskLease(repo_, "t", "w1", kQueueLease);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(kErrTaskLeaseLost));
  EXPECT_EQ(lost.error().Text(), "task lease lost");
  EXPECT_EQ(Load("t").lease_expires_at, clock_.Now());

  EXPECT_TRUE(ReacquireTaskLease(repo_, "t", "w2", kQueueLease).error().Is(kErrTaskLeaseLost));
  EXPECT_TRUE(ReacquireTaskLease(repo_, "t", "  ", kQueueLease).error().Is(kErrTaskLeaseLost));
  ASSERT_TRUE(ReacquireTaskLease(repo_, "t", "w1", kQueueLease));
  EXPECT_EQ(Load("t").lease_expires_at, clock_.Now() + kQueueLease);
}

TEST_F(TaskQueueTest, RenewByAnotherOwnerOrOfAFinishedTaskIsLost) {
  Put(NewTask("t"));
  ASSERT_TRUE(ClaimNextTask(repo_, "w1", kQueueLease).value().has_value());
  EXPECT_TRUE(RenewTaskLease(repo_, "t", "w2", kQueueLease).error().Is(kErrTaskLeaseLost));
  Exec("UPDATE tasks SET status = 'succeeded'");
  EXPECT_TRUE(RenewTaskLease(repo_, "t", "w1", kQueueLease).error().Is(kErrTaskLeaseLost));
  EXPECT_TRUE(ReacquireTaskLease(repo_, "t", "w1", kQueueLease).error().Is(kErrTaskLeaseLost));
}

TEST_F(TaskQueueTest, ReleaseMakesTheTaskDueAgainAndIgnoresOtherOwners) {
  Put(NewTask("t"));
  ASSERT_TRUE(ClaimNextTask(repo_, "w1", kQueueLease).value().has_value());
  ASSERT_TRUE(ReleaseTaskLease(repo_, "t", "w2"));
  EXPECT_EQ(Load("t").lease_owner, "w1");
  EXPECT_FALSE(ClaimNextTask(repo_, "w2", kQueueLease).value().has_value());

  ASSERT_TRUE(ReleaseTaskLease(repo_, "t", "w1"));
  Task t = Load("t");
  EXPECT_EQ(t.status, "running");
  EXPECT_EQ(t.lease_owner, "");
  EXPECT_FALSE(t.lease_expires_at.has_value());
  auto again = ClaimNextTask(repo_, "w2", kQueueLease);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->attempts, 2);
}

TEST_F(TaskQueueTest, ConcurrentClaimsTakeEachTaskOnce) {
  constexpr int kTasks = 1000;
  constexpr int kWorkers = 8;
  ASSERT_TRUE(repo_.Transaction([&](const Repository& tx) -> Status {
    for (int i = 0; i < kTasks; ++i) {
      Task t =
          NewTask("t" + std::to_string(i), model::kTaskStatusQueued, std::chrono::milliseconds(i));
      ZX_RETURN_IF_ERROR(Create(tx, t));
    }
    return Ok();
  }));
  auto owner_of = ClaimConcurrently(
      kWorkers, [&](const std::string& owner) -> Result<std::optional<std::string>> {
        ZX_ASSIGN_OR_RETURN(auto task, ClaimNextTask(repo_, owner, kQueueLease));
        if (!task) return std::nullopt;
        return task->id;
      });
  EXPECT_EQ(owner_of.size(), static_cast<size_t>(kTasks));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE status = 'running' AND attempts = 1"), kTasks);
}

}  // namespace
}  // namespace zolvex::repository
