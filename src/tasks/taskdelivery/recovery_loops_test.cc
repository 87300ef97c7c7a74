/*
 * Drives RunSplitLoops on a thread of its own against a fake clock, so ticks come only when a test
 * advances it. The jobs count their runs in atomics, which the test thread polls through
 * Eventually, while Idle waits until the loop sleeps on the clock again. A test therefore advances
 * or signals, waits for the count it expects and then idles before it checks that nothing else
 * ran.
 */
#include "tasks/taskdelivery/recovery_loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/testing/fake_clock.h"

namespace zolvex::taskdelivery {
namespace {

using namespace std::chrono_literals;

// Waits up to 10 s for the loop thread to reach a state.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

class RecoveryLoopsTest : public ::testing::Test {
 protected:
  // Cancelling comes first because the loop ends only with its context; the join would otherwise
  // wait forever. Tests that start no thread, or have joined it, skip the join.
  ~RecoveryLoopsTest() override {
    ctx_.Cancel();
    if (loop_.joinable()) loop_.join();
  }
  void Start(SplitLoopJobs jobs) {
    loop_ = std::jthread([this, jobs = std::move(jobs)] {
      RunSplitLoops(ctx_, clock_, wakeup_, jobs);
      returned_ = true;
    });
  }
  SplitLoopJobs Counting(Duration fast, Duration slow) {
    SplitLoopJobs j;
    j.fast_interval = fast;
    j.slow_interval = slow;
    j.fast = [this] { ++fast_runs_; };
    j.slow = [this] { ++slow_runs_; };
    return j;
  }
  // The loop is back waiting on the clock.
  void Idle() { ASSERT_TRUE(clock_.WaitForSleepers(1)); }

  testing::FakeClock clock_;
  resource::WakeQueue wakeup_;
  Context ctx_ = Context::Background().WithCancel();
  std::atomic<int> fast_runs_{0};
  std::atomic<int> slow_runs_{0};
  std::atomic<bool> returned_{false};
  std::jthread loop_;
};

TEST_F(RecoveryLoopsTest, SignalsDuringASlowRunMergeIntoOneMoreRun) {
  SplitLoopJobs jobs = Counting(5s, 30s);
  // The ten signals arrive inside the first slow run, so they merge: one run at start plus one for
  // the signals makes two.
  jobs.slow = [this] {
    if (++slow_runs_ == 1) {
      for (int i = 0; i < 10; ++i) wakeup_.Signal();
    }
  };
  Start(jobs);
  Idle();
  EXPECT_EQ(fast_runs_, 1);
  EXPECT_EQ(slow_runs_, 2);
}

TEST_F(RecoveryLoopsTest, EachJobFollowsItsOwnTicker) {
  Start(Counting(5s, 0s));
  Idle();
  ASSERT_EQ(fast_runs_, 1);
  ASSERT_EQ(slow_runs_, 1);
  clock_.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return fast_runs_ == 2; }));
  // Waiting for the loop to sleep again shows that the 5 s wake-up is fully handled, so the slow
  // count below is final.
  Idle();
  EXPECT_EQ(slow_runs_, 1);
  // No interval given: the slow ticker takes 30 s.
  clock_.Advance(25s);
  ASSERT_TRUE(Eventually([&] { return slow_runs_ == 2; }));
  Idle();
  // A wake-up runs the slow job and leaves the ticks where they were.
  wakeup_.Signal();
  ASSERT_TRUE(Eventually([&] { return slow_runs_ == 3; }));
}

TEST_F(RecoveryLoopsTest, WithoutAFastIntervalTheFastJobRunsOnlyAtStart) {
  Start(Counting(0s, 30s));
  Idle();
  clock_.Advance(30s);
  ASSERT_TRUE(Eventually([&] { return slow_runs_ == 2; }));
  EXPECT_EQ(fast_runs_, 1);
}

TEST_F(RecoveryLoopsTest, WhilePausedNothingRunsAndTheLoopStillEnds) {
  SplitLoopJobs jobs = Counting(5s, 30s);
  jobs.paused = [] { return true; };
  Start(jobs);
  Idle();
  wakeup_.Signal();
  clock_.Advance(30s);
  Idle();
  EXPECT_EQ(fast_runs_, 0);
  EXPECT_EQ(slow_runs_, 0);
  ctx_.Cancel();
  // Joining before the check guarantees that the thread has stored returned_.
  loop_.join();
  EXPECT_TRUE(returned_);
}

TEST_F(RecoveryLoopsTest, AnEndedContextRunsNothing) {
  ctx_.Cancel();
  RunSplitLoops(ctx_, clock_, wakeup_, Counting(5s, 30s));
  EXPECT_EQ(fast_runs_, 0);
  EXPECT_EQ(slow_runs_, 0);
}

}  // namespace
}  // namespace zolvex::taskdelivery
