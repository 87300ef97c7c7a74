/*
 * Exercises a Worker through its whole life: admission of one-off tasks and loops, draining,
 * pausing, stopping, restarting and destruction. The usual path is Start, then GoTask or GoLoop,
 * whose bool tells whether the work was admitted, then Stop, which has to wait for admitted work
 * before the results are read. Gates order the threads, so a check about running work is made
 * after that work has signalled that it runs. Flags and counters captured by reference are atomic
 * because worker threads write them while the test thread may read.
 */
#include "base/platform/worker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/gate.h"

namespace zolvex::platform {
namespace {

using std::chrono::seconds;

using ::zolvex::testing::Gate;

// Blocks until the context ends.
void WaitForEnd(const Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is constantly false and nobody notifies this local condition variable, so the
  // end of the context is what releases the wait.
  ctx.Wait(cv, lock, [] { return false; });
}

// Polls a condition until it holds or ten seconds pass.
template <class Pred>
bool Eventually(Pred pred) {
  auto limit = std::chrono::steady_clock::now() + seconds(10);
  // The condition is tested before the clock, so one that already holds succeeds without any
  // delay.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// Done before it is handed over: a Stop given this context has no time to wait for anything.
Context CancelledContext() {
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  return ctx;
}

TEST(WorkerTest, RefusesWorkBeforeStart) {
  Worker w;
  std::atomic<bool> ran{false};
  EXPECT_FALSE(w.GoTask([&] { ran = true; }));
  EXPECT_FALSE(w.GoLoop([&](const Context&) { ran = true; }));
  EXPECT_FALSE(w.GetContext().has_value());
  // Stopping a worker that was never started succeeds, and the flag read afterwards shows that
  // refused work is dropped, not kept for a later start.
  EXPECT_TRUE(w.Stop(Context::Background()).has_value());
  EXPECT_FALSE(ran.load());
}

TEST(WorkerTest, StartTwiceReturnsTheSameContext) {
  Worker w;
  auto [first, started] = w.Start();
  EXPECT_TRUE(started);
  auto [second, again] = w.Start();
  EXPECT_FALSE(again);
  // Equal stop tokens share one stop state: the second Start did not replace the context that
  // running loops may already hold.
  EXPECT_TRUE(first.StopToken() == second.StopToken());
  EXPECT_FALSE(second.Done());
}

TEST(WorkerTest, DrainCancelsLoopsAndRefusesNewWork) {
  Worker w;
  w.Start();
  Gate loop_running;
  std::atomic<bool> loop_saw_end{false};
  ASSERT_TRUE(w.GoLoop([&](const Context& ctx) {
    loop_running.Open();
    WaitForEnd(ctx);
    loop_saw_end = ctx.Err().error().Is(kErrCanceled);
  }));
  // The case is about a loop caught in the middle of its wait, so the drain must not begin before
  // the loop runs.
  ASSERT_TRUE(loop_running.Wait());
  w.BeginDrain();
  EXPECT_TRUE(w.IsDraining());
  EXPECT_FALSE(w.GoTask([] {}));
  EXPECT_FALSE(w.GoLoop([](const Context&) {}));
  // Stop returns after the loop has ended, which settles loop_saw_end before it is read.
  ASSERT_TRUE(w.Stop(Context::Background()).has_value());
  EXPECT_TRUE(loop_saw_end.load());
  EXPECT_FALSE(w.GetContext().has_value());
}

TEST(WorkerTest, PausesOnlyWhenNoTaskRuns) {
  Worker w;
  w.Start();
  Gate task_running, finish;
  ASSERT_TRUE(w.GoTask([&] {
    task_running.Open();
    finish.Wait();
  }));
  ASSERT_TRUE(task_running.Wait());
  // The task is held at the finish gate, so the worker cannot be idle here.
  EXPECT_FALSE(w.PauseIfIdle());
  finish.Open();
  // Opening the gate only lets the task go on; the count falls a little later on another thread,
  // hence the polling.
  ASSERT_TRUE(Eventually([&] { return w.ActiveTaskCount() == 0; }));
  EXPECT_TRUE(w.PauseIfIdle());
  EXPECT_TRUE(w.IsDraining());
  std::atomic<bool> ran{false};
  EXPECT_FALSE(w.GoTask([&] { ran = true; }));
  // A pause leaves the context live.
  EXPECT_FALSE(w.GetContext()->Done());
  w.Resume();
  EXPECT_FALSE(w.IsDraining());
  EXPECT_TRUE(w.GoTask([&] { ran = true; }));
  ASSERT_TRUE(w.Stop(Context::Background()).has_value());
  EXPECT_TRUE(ran.load());
}

TEST(WorkerTest, CountsOneOffTasksButNotLoops) {
  Worker w;
  w.Start();
  Gate loop_running, task_running, finish;
  ASSERT_TRUE(w.GoLoop([&](const Context& ctx) {
    loop_running.Open();
    WaitForEnd(ctx);
  }));
  ASSERT_TRUE(w.GoTask([&] {
    task_running.Open();
    finish.Wait();
  }));
  ASSERT_TRUE(loop_running.Wait());
  ASSERT_TRUE(task_running.Wait());
  // Two pieces of work are running at this point, one loop and one task, and the count is 1.
  EXPECT_EQ(w.ActiveTaskCount(), 1);
  finish.Open();
  ASSERT_TRUE(w.Stop(Context::Background()).has_value());
  EXPECT_EQ(w.ActiveTaskCount(), 0);
}

// Nothing placed after the task call would run in this case, so the count returns to 0 only if it
// is lowered during unwinding.
TEST(WorkerTest, ATaskThatUnwindsIsStillAccountedFor) {
  Worker w;
  w.Start();
  // Thread exit unwinds the task's stack without returning from it.
  ASSERT_TRUE(w.GoTask([] { pthread_exit(nullptr); }));
  ASSERT_TRUE(w.Stop(Context::Background()).has_value());
  EXPECT_EQ(w.ActiveTaskCount(), 0);
}

TEST(WorkerTest, AThrowingLoopIsLoggedAndCountedWhileOthersRunOn) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink can be called from several worker threads, so the mutex guards the vector. Both are
  // declared before the worker and therefore outlive it.
  Worker w([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  w.Start();
  std::atomic<int> rounds{0};
  ASSERT_TRUE(w.GoLoop("steady", [&](const Context& ctx) {
    while (!ctx.Done()) {
      ++rounds;
      std::this_thread::yield();
    }
  }));
  ASSERT_TRUE(w.GoLoop("flaky", [&](const Context&) { throw std::runtime_error("disk gone"); }));
  ASSERT_TRUE(w.GoTask("one-off", [] { throw 42; }));
  // The two failures are the runtime_error of the loop and the int thrown by the task; the count
  // covers both kinds of work.
  ASSERT_TRUE(Eventually([&] { return w.FailedRunCount() == 2; }));
  // The steady loop goes on after both failures, and new work is admitted.
  const int seen = rounds.load();
  EXPECT_TRUE(Eventually([&] { return rounds.load() > seen + 100; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(w.GoTask([&] { ran = true; }));
  ASSERT_TRUE(w.Stop(Context::Background()).has_value());
  EXPECT_TRUE(ran);
  EXPECT_EQ(w.ActiveTaskCount(), 0);
  EXPECT_EQ(w.FailedRunCount(), 2);
  std::lock_guard lock(mu);
  // The failing runs are on different threads and may log in either order; sorting makes the
  // comparison independent of that.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"flaky failed: disk gone",
                                             "one-off failed: an exception that is not a "
                                             "std::exception"}));
}

TEST(WorkerTest, StopThatRunsOutLeavesTheWorkerDrainingUntilItsWorkEnds) {
  Worker w;
  w.Start();
  Gate loop_running, finish;
  ASSERT_TRUE(w.GoLoop([&](const Context&) {
    loop_running.Open();
    finish.Wait();  // ignores its context
  }));
  ASSERT_TRUE(loop_running.Wait());
  // The loop still sits at the finish gate, so this Stop gives up with its own context's error
  // while the worker's context is already cancelled.
  Status early = w.Stop(CancelledContext());
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().Is(kErrCanceled));
  EXPECT_TRUE(w.IsDraining());
  ASSERT_TRUE(w.GetContext().has_value());
  EXPECT_TRUE(w.GetContext()->Done());
  // Still draining: a new start hands back the cancelled context.
  auto [ctx, started] = w.Start();
  EXPECT_FALSE(started);
  EXPECT_TRUE(ctx.Done());
  finish.Open();
  // With the gate open the loop can return, and a second Stop completes what the first one left
  // undone.
  EXPECT_TRUE(w.Stop(Context::Background()).has_value());
  EXPECT_FALSE(w.GetContext().has_value());
}

TEST(WorkerTest, StartsAfreshAfterStop) {
  Worker w;
  auto [first, started] = w.Start();
  ASSERT_TRUE(w.Stop(Context::Background()).has_value());
  // The test's own copy of the first context still reports its end, while the restart below brings
  // a live one.
  EXPECT_TRUE(first.Done());
  auto [second, restarted] = w.Start();
  EXPECT_TRUE(restarted);
  EXPECT_FALSE(second.Done());
  EXPECT_FALSE(w.IsDraining());
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(w.GoTask([&] { ran.fetch_add(1); }));
  ASSERT_TRUE(w.Stop(Context::Background()).has_value());
  // Stop waits for all 50 admitted tasks, including those that had not begun when it was called.
  EXPECT_EQ(ran.load(), 50);
}

TEST(WorkerTest, TasksMayAdmitMoreWork) {
  Worker w;
  w.Start();
  std::atomic<bool> inner{false};
  Gate done;
  ASSERT_TRUE(w.GoTask([&] {
    EXPECT_TRUE(w.GoTask([&] {
      inner = true;
      done.Open();
    }));
  }));
  // The inner task must be admitted before Stop is called: a draining worker refuses new work, and
  // the inner expectation would fail.
  ASSERT_TRUE(done.Wait());
  ASSERT_TRUE(w.Stop(Context::Background()).has_value());
  EXPECT_TRUE(inner.load());
}

TEST(WorkerTest, NothingOutlivesTheWorker) {
  std::atomic<bool> loop_ended{false};
  std::atomic<bool> task_ended{false};
  // Flags and gates live outside the block because the worker's threads use them until its
  // destructor has finished.
  Gate running, task_running;
  {
    Worker w;
    w.Start();
    ASSERT_TRUE(w.GoLoop([&](const Context& ctx) {
      running.Open();
      WaitForEnd(ctx);
      loop_ended = true;
    }));
    ASSERT_TRUE(w.GoTask([&] {
      task_running.Open();
      // Finishes only after the worker began to go away.
      WaitForEnd(*w.GetContext());
      task_ended = true;
    }));
    ASSERT_TRUE(running.Wait());
    ASSERT_TRUE(task_running.Wait());
  }
  // Both flags are set after a wait on the worker's context, so the destructor must have ended
  // that context first and then waited for the threads.
  EXPECT_TRUE(loop_ended.load());
  EXPECT_TRUE(task_ended.load());
}

}  // namespace
}  // namespace zolvex::platform
