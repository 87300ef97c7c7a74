// How a claimed run ends a local job: a step past the claim's time
// limit is failed under the lease instead of being left running.
#include <gtest/gtest.h>

#include <memory>

#include "store/repository/tasks/task_queue.h"
#include "store/repository/tasks/task_test_fixture.h"
#include "tasks/task/claimed_run.h"
#include "tasks/task/claimed_run_test_support.h"
#include "tasks/taskruntime/adapters.h"
#include "tasks/taskruntime/terminal_test_support.h"

namespace zolvex::task {
namespace {

using namespace std::chrono_literals;

// Runs a claimed local job through ClaimedRun and a real Terminal on the fixture's store, so that
// the tests can compare the returned outcome with the row left behind.
class LocalJobOutcomeTest : public repository::TaskStoreTest {
 protected:
  void SetUp() override {
    // The base set-up goes first, since the lines below build on the fixture's repository.
    TaskStoreTest::SetUp();
    taskruntime::TerminalDependencies td;
    td.repository = repo_;
    logger_.log = TaskLogRows();
    td.logger = &logger_;
    failures_.user_facing_message = [](const Error& e) { return e.Text(); };
    td.failures = &failures_;
    td.clock = &clock_;
    terminal_ = std::make_unique<taskruntime::Terminal>(std::move(td));
    generation_.log = TaskLogRows();
  }
  // Stores a queued task and claims it through the queue as worker "w-a" with a 45 second lease,
  // so the run holds a real lease. A failed EXPECT does not end the test, hence the empty task
  // instead of reading a claim that is not there.
  model::Task Claim(std::string type) {
    model::Task t = NewTask("t1", model::kTaskStatusQueued, -10s);
    t.type = std::move(type);
    Put(t);
    auto claimed = repository::ClaimNextTask(repo_, "w-a", 45s);
    EXPECT_TRUE(claimed && claimed->has_value());
    return claimed && claimed->has_value() ? **claimed : model::Task{};
  }

  // terminal_ is given pointers to logger_ and failures_. They are declared before it, so they are
  // destroyed after it.
  taskruntime::FunctionLogger logger_;
  taskruntime::FunctionFailures failures_;
  std::unique_ptr<taskruntime::Terminal> terminal_;
  FunctionGeneration generation_;
  FunctionRouteAttempts routes_;
  FunctionCompletions completions_;
  FunctionLocalJobs local_jobs_;

  taskruntime::Outcome Run(taskruntime::Session& session) {
    const ClaimedRun run(ClaimedRunParts{.repo = repo_,
                                         .terminal = *terminal_,
                                         .generation = generation_,
                                         .routes = routes_,
                                         .completions = completions_,
                                         .local_jobs = &local_jobs_,
                                         .clock = clock_});
    return run.Execute(session);
  }
};

TEST_F(LocalJobOutcomeTest, AStepPastItsDeadlineEndsFailedUnderTheLease) {
  local_jobs_.timeline_render = [](const model::Task&, const Context& ctx) -> Status {
    return ctx.Err();  // the render ran until the claim's time was up
  };
  const model::Task claimed = Claim("timeline_render");
  // A zero timeout puts the deadline in the past at once, so the job's ctx.Err() reports it
  // without the test having to wait.
  taskruntime::Session session(Context::Background().WithTimeout(0ns), claimed);
  taskruntime::Outcome out = Run(session);
  EXPECT_EQ(out.kind, taskruntime::kOutcomeFailed);
  EXPECT_TRUE(out.applied);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->Is(kErrDeadlineExceeded));
  // The row is read from the store to show that the failure was written, that the user sees the
  // timeout text, and that the lease owner was cleared with it.
  const model::Task row = Load("t1");
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error, "任务执行超时，请稍后重试。");
  EXPECT_EQ(row.lease_owner, "");
}

// The counterpart of the deadline case: the outcome is still failed, but applied is false and the
// row stays "running", because the run writes no terminal state for an ordinary job error.
TEST_F(LocalJobOutcomeTest, OtherJobErrorsLeaveTheRowForTheJobsOwnWrites) {
  local_jobs_.timeline_render = [](const model::Task&, const Context&) -> Status {
    return Fail("更新转写进度失败: task state changed concurrently");
  };
  const model::Task claimed = Claim("timeline_render");
  taskruntime::Session session(Context::Background(), claimed);
  taskruntime::Outcome out = Run(session);
  EXPECT_EQ(out.kind, taskruntime::kOutcomeFailed);
  EXPECT_FALSE(out.applied);
  EXPECT_EQ(Load("t1").status, "running");
}

}  // namespace
}  // namespace zolvex::task
