/*
 * Drives a real WorkspaceRuntime and its worker threads through start, drain, stop, storage
 * migration and task cancellation. Loops sleep on a fake clock, so a later pass comes only when a
 * test advances it, while gates hold a pass or job at a known point. Atomic counters tell the test
 * thread how far the loops have come, and Eventually polls them. Deadlines given to contexts run
 * beside that clock, as short real waits. A held gate must be opened before the final StopWorker,
 * which has no deadline and would wait for the held work.
 */
#include "app/app/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/app/service_test_support.h"
#include "base/kernel/app_error.h"
#include "base/testing/fake_clock.h"
#include "base/testing/gate.h"

namespace zolvex::app {
namespace {

using testsupport::Eventually;

class RuntimeTest : public ::testing::Test {
 protected:
  // Each test makes its runtime after the state its loops reach, so the
  // runtime's end joins them first.
  std::unique_ptr<WorkspaceRuntime> NewRuntime() {
    return std::make_unique<WorkspaceRuntime>(RuntimeOptions{&clock_, {}});
  }
  // A loop whose pass counts its runs and, while `hold` is set, waits on it.
  LoopSpec CountingLoop(std::string name, std::atomic<int>* runs, testing::Gate* hold = nullptr,
                        Duration period = std::chrono::hours(1)) {
    // With no first delay, RunLoop makes the first pass at once. The empty last field leaves `run`
    // unset, which selects the ticker path.
    return LoopSpec{std::move(name),
                    Duration::zero(),
                    period,
                    [runs, hold](const Context&) {
                      // Counted before the wait, so a count of 1 means the pass has begun, even
                      // while the gate still holds it.
                      runs->fetch_add(1);
                      if (hold) hold->Wait();
                    },
                    {}};
  }

  // Owned by the fixture, so it outlives the runtime each test keeps as a local, which holds only
  // a pointer to it.
  testing::FakeClock clock_;
};

TEST_F(RuntimeTest, AFilledSlotKeepsItsLoop) {
  std::atomic<int> first{0}, second{0};
  auto runtime = NewRuntime();
  runtime->FillLoop(LoopSlot::kTaskDispatcher, CountingLoop("first", &first));
  runtime->FillLoop(LoopSlot::kTaskDispatcher, CountingLoop("second", &second));
  runtime->StartWorker();
  ASSERT_TRUE(Eventually([&] { return first.load() == 1; }));
  ASSERT_TRUE(runtime->StopWorker(Context::Background()));
  // Read after the stop has ended every loop, so no late pass could still raise it.
  EXPECT_EQ(second.load(), 0);
}

TEST_F(RuntimeTest, StartJobsRunBesideTheLoopsAtEveryStart) {
  std::atomic<int> runs{0};
  auto runtime = NewRuntime();
  runtime->AddStartJob("job", [&](const Context& ctx) {
    // Counts once per start: nobody advances the clock, so the sleep below ends only when a stop
    // ends the context.
    runs.fetch_add(1);
    (void)clock_.SleepFor(ctx, std::chrono::hours(24));
  });
  runtime->StartWorker();
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  // Not a counted pass: a migration does not wait for it.
  EXPECT_EQ(runtime->LoopPassesInFlight(), 0);
  ASSERT_TRUE(runtime->StopWorker(Context::Background()));
  runtime->StartWorker();
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }));
  ASSERT_TRUE(runtime->StopWorker(Context::Background()));
}

TEST_F(RuntimeTest, MigrationResumesTheWorkerWhenTheDownloadDoesNotPause) {
  auto runtime = NewRuntime();
  runtime->StartWorker();
  auto refused = runtime->PrepareStorageMigration(
      Context::Background(), [](const Context&) -> Status { return Fail("still writing"); });
  ASSERT_FALSE(refused);
  ASSERT_NE(FindAppError(refused.error()), nullptr);
  EXPECT_EQ(FindAppError(refused.error())->status, 409);
  EXPECT_EQ(refused.error().Text(),
            "组件下载尚未暂停，迁移未开始，当前工作区仍可使用。请稍后重试\n\nstill writing");
  // By the time the callback failed the worker was already paused, and IsDraining reports a pause
  // too; false here shows that it was resumed.
  EXPECT_FALSE(runtime->IsDraining());
  ASSERT_TRUE(runtime->StopWorker(Context::Background()));
}

TEST_F(RuntimeTest, SecondStartStartsEachLoopOnce) {
  constexpr auto kPeriod = std::chrono::hours(1) + std::chrono::seconds(7);
  std::atomic<int> first{0}, last{0};
  auto runtime = NewRuntime();
  runtime->FillLoop(LoopSlot::kTextReplayCleanup, CountingLoop("first", &first, nullptr, kPeriod));
  runtime->FillLoop(LoopSlot::kResourceDeletion, CountingLoop("last", &last, nullptr, kPeriod));
  runtime->StartWorker();
  // The worker is already running, so this call returns before it reaches the loops and start
  // jobs.
  runtime->StartWorker();
  // Both loops sleep towards their next pass once their first one ran.
  const TimePoint next = clock_.Now() + kPeriod;
  ASSERT_TRUE(clock_.WaitForSleeperUntil(next, 2));
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(last.load(), 1);
  // The loops share one period and so one wake time. A loop started twice would show up here as an
  // extra sleeper.
  EXPECT_EQ(clock_.SleepersUntil(next), 2);
  clock_.Advance(kPeriod);
  ASSERT_TRUE(Eventually([&] { return first.load() == 2 && last.load() == 2; }));
  ASSERT_TRUE(runtime->StopWorker(Context::Background()));
}

TEST_F(RuntimeTest, DrainRefusesLoopsJobsAndDownloads) {
  auto runtime = NewRuntime();
  runtime->StartWorker();
  // Registered while the gate is open, so the drain has a running download to cancel as well as
  // new ones to refuse.
  ASSERT_TRUE(runtime->BeginResultDownload("t1:0", [] {}));
  runtime->BeginDrain();
  EXPECT_TRUE(runtime->IsDraining());
  EXPECT_FALSE(runtime->BackgroundWorkers().GoLoop([](const Context&) {}));
  EXPECT_FALSE(runtime->BackgroundWorkers().GoTask([] {}));
  EXPECT_FALSE(runtime->BeginResultDownload("t2:0", [] {}));
  ASSERT_TRUE(runtime->StopWorker(Context::Background()));
  // A start after a completed stop reopens the download gate along with the worker, so the key
  // refused above is now accepted.
  runtime->StartWorker();
  EXPECT_FALSE(runtime->IsDraining());
  EXPECT_TRUE(runtime->BeginResultDownload("t2:0", [] {}));
  ASSERT_TRUE(runtime->StopWorker(Context::Background()));
}

TEST_F(RuntimeTest, StartAfterAStopCutShortRunsTheLoopsAgain) {
  std::atomic<int> runs{0};
  auto runtime = NewRuntime();
  runtime->FillLoop(LoopSlot::kTaskDispatcher, CountingLoop("dispatch", &runs));
  runtime->StartWorker();
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  testing::Gate release;
  std::atomic<bool> job_done{false};
  // The job waits on the gate and takes no context, so cancelling cannot end it; only opening the
  // gate lets a stop finish.
  ASSERT_TRUE(runtime->BackgroundWorkers().GoTask([&] {
    release.Wait();
    job_done = true;
  }));

  // The 50 ms limit ends well before the 3 s drain grace. Since the caller's context is then done,
  // StopWorker skips its second wait, marks the stop unfinished and returns the deadline error.
  auto stopped =
      runtime->StopWorker(Context::Background().WithTimeout(std::chrono::milliseconds(50)));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(kErrDeadlineExceeded));
  EXPECT_FALSE(job_done.load());

  // The job still runs: a start now must not pretend the worker is back.
  runtime->StartWorker();
  EXPECT_TRUE(runtime->IsDraining());
  EXPECT_EQ(runs.load(), 1);

  release.Open();
  ASSERT_TRUE(Eventually([&] { return job_done.load() && runtime->ActiveWorkerTasks() == 0; }));
  // The loops that the stop cut short end on their own threads after the
  // job; a start succeeds once the last of them is gone.
  ASSERT_TRUE(Eventually([&] {
    // Safe to repeat: while the old stop cannot finish, StartWorker logs and returns before
    // starting anything, so no loop is started twice.
    runtime->StartWorker();
    return !runtime->IsDraining();
  }));
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }));
  EXPECT_TRUE(runtime->BackgroundWorkers().GoTask([] {}));
  ASSERT_TRUE(runtime->StopWorker(Context::Background()));
}

TEST_F(RuntimeTest, MigrationRefusedWhileAJobRuns) {
  auto runtime = NewRuntime();
  runtime->StartWorker();
  testing::Gate release;
  ASSERT_TRUE(runtime->BackgroundWorkers().GoTask([&] { release.Wait(); }));
  auto refused = runtime->PrepareStorageMigration(Context::Background(), {});
  // The refusal comes from PauseIfIdle, before anything is paused, so the worker is still not
  // draining and needs no resume.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "仍有 1 个后台任务正在运行，请先在画布任务面板取消或等待完成，再迁移。"
            "当前目录未更改，项目和素材仍可使用");
  EXPECT_FALSE(runtime->IsDraining());
  release.Open();
  ASSERT_TRUE(runtime->StopWorker(Context::Background()));
}

TEST_F(RuntimeTest, MigrationWaitsForTheLoopPassInFlight) {
  std::atomic<int> runs{0};
  testing::Gate hold;
  auto runtime = NewRuntime();
  runtime->FillLoop(LoopSlot::kTextReplayCleanup, CountingLoop("slow", &runs, &hold));
  runtime->StartWorker();
  // The slow pass holds, and it is the only pass.
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1 && runtime->LoopPassesInFlight() == 1; }));

  // Runs on its own thread because the call blocks until the held pass ends, and this thread has
  // to open the gate.
  auto pending = std::async(std::launch::async, [&] {
    return runtime->PrepareStorageMigration(Context::Background(), {});
  });
  // Paused, so no new work starts, but still waiting for the pass.
  ASSERT_TRUE(Eventually([&] { return runtime->IsDraining(); }));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // Ending the pass lowers the in-flight count from 1 to 0 and signals the condition that the
  // migration waits on.
  hold.Open();
  auto resume = pending.get();
  ASSERT_TRUE(resume) << resume.error().Text();
  EXPECT_EQ(runtime->LoopPassesInFlight(), 0);
  EXPECT_TRUE(runtime->IsDraining());
  // The pause lasts until the returned function is called; a migration that dropped it would leave
  // the worker refusing jobs.
  EXPECT_FALSE(runtime->BackgroundWorkers().GoTask([] {}));
  (*resume)();
  EXPECT_FALSE(runtime->IsDraining());
  ASSERT_TRUE(runtime->StopWorker(Context::Background()));
}

// A loop with its own schedule: each unit of its work is a counted pass,
// and a unit offered while the worker is paused does not run.
TEST_F(RuntimeTest, EventLoopUnitsAreCountedPassesAndWaitOutAPause) {
  constexpr auto kOwnPeriod = std::chrono::minutes(7) + std::chrono::seconds(3);
  std::atomic<int> offered{0}, ran{0};
  testing::Gate hold;
  auto runtime = NewRuntime();
  {
    LoopSpec spec;
    spec.name = "own schedule";
    spec.run = [&](const Context& ctx, const LoopPassRunner& runner) {
      // Offers one unit at once, then one per period. SleepFor returns false when the context
      // ends, which ends the loop.
      do {
        runner([&] {
          // fetch_add returns the old value, so only the first unit sees 0 and waits; later units
          // pass straight through.
          if (ran.fetch_add(1) == 0) hold.Wait();
        });
        // Raised whether or not the unit ran, so offered and ran drift apart when the runner skips
        // one.
        offered.fetch_add(1);
      } while (clock_.SleepFor(ctx, kOwnPeriod));
    };
    runtime->FillLoop(LoopSlot::kResourceDeletion, std::move(spec));
  }
  runtime->StartWorker();
  // The held pass is this loop's.
  ASSERT_TRUE(Eventually([&] { return ran.load() == 1 && runtime->LoopPassesInFlight() >= 1; }));
  auto pending = std::async(std::launch::async, [&] {
    return runtime->PrepareStorageMigration(Context::Background(), {});
  });
  ASSERT_TRUE(Eventually([&] { return runtime->IsDraining(); }));
  hold.Open();
  auto resume = pending.get();
  ASSERT_TRUE(resume) << resume.error().Text();
  ASSERT_TRUE(Eventually([&] { return offered.load() == 1; }));
  // The loop must be asleep before the clock moves; otherwise it would start a full period from
  // the new time and miss this advance.
  ASSERT_TRUE(clock_.WaitForSleeperUntil(clock_.Now() + kOwnPeriod));
  clock_.Advance(kOwnPeriod);
  ASSERT_TRUE(Eventually([&] { return offered.load() == 2; }));
  // The second unit was offered during the pause: RunPass returned without calling it, leaving
  // offered at 2 and ran at 1.
  EXPECT_EQ(ran.load(), 1);
  (*resume)();
  ASSERT_TRUE(clock_.WaitForSleeperUntil(clock_.Now() + kOwnPeriod));
  clock_.Advance(kOwnPeriod);
  ASSERT_TRUE(Eventually([&] { return ran.load() == 2; }));
  ASSERT_TRUE(runtime->StopWorker(Context::Background()));
}

TEST_F(RuntimeTest, MigrationGivesUpWithItsContextAndUnpauses) {
  std::atomic<int> runs{0};
  testing::Gate hold;
  auto runtime = NewRuntime();
  runtime->FillLoop(LoopSlot::kTextReplayCleanup, CountingLoop("slow", &runs, &hold));
  runtime->StartWorker();
  // The slow pass holds, and it is the only pass.
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1 && runtime->LoopPassesInFlight() == 1; }));
  // The pass never ends within 30 ms, so the wait fails, the worker is resumed and the context's
  // own error comes back instead of a 409.
  auto result = runtime->PrepareStorageMigration(
      Context::Background().WithTimeout(std::chrono::milliseconds(30)), {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(kErrDeadlineExceeded));
  EXPECT_FALSE(runtime->IsDraining());
  hold.Open();
  ASSERT_TRUE(runtime->StopWorker(Context::Background()));
}

TEST_F(RuntimeTest, CancellingATaskStopsOnlyItsOwnDownloads) {
  std::vector<std::string> cancelled;  // outlives the runtime, whose stop cancels too
  auto runtime = NewRuntime();
  runtime->StartWorker();
  runtime->RegisterActiveTask("t1", [&] { cancelled.push_back("run t1"); });
  // In key order "t10:0" comes before "t1:0", since '0' sorts below ':'. The search from "t1:"
  // therefore starts past it and meets just the two keys of t1.
  for (std::string key : {"t1:0", "t1:1", "t10:0"}) {
    ASSERT_TRUE(runtime->BeginResultDownload(key, [&cancelled, key] { cancelled.push_back(key); }));
  }
  runtime->CancelActiveTask("t1");
  // The execution is cancelled first, then its downloads in key order.
  EXPECT_EQ(cancelled, (std::vector<std::string>{"run t1", "t1:0", "t1:1"}));
  runtime->UnregisterActiveTask("t1");
  cancelled.clear();
  // Cancelling removes no download from the registry, only EndResultDownload does, so both are
  // cancelled again while the unregistered run is not.
  runtime->CancelActiveTask("t1");
  EXPECT_EQ(cancelled, (std::vector<std::string>{"t1:0", "t1:1"}));
  ASSERT_TRUE(runtime->StopWorker(Context::Background()));
}

}  // namespace
}  // namespace zolvex::app
