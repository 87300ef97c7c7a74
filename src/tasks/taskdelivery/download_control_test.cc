/*
 * These tests drive a DownloadControl over a test store and a clock that moves when a test
 * advances it. Begin opens a window for a key such as "T:0", the window's finish closes it with an
 * error or nullopt, and Pause and Resume move the task's stored stage. The tests then compare
 * three views of the same download: its context, the recorded deadline and the task row. Nothing
 * is fetched, as the tests finish each window themselves.
 */
#include "tasks/taskdelivery/download_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "base/kernel/app_error.h"
#include "store/model/task_records.h"
#include "store/repository/core/test_store.h"
#include "store/repository/tasks/delivery_stage_store.h"
#include "store/repository/tasks/task_effect_store.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/taskdelivery/delivery_stages.h"

namespace zolvex::taskdelivery {
namespace {

// The workspace as two functions: whether it drains, and the span of a
// download; the reasons are the built-in ones.
struct FunctionHost final : DownloadHost {
  // An unset function counts as not draining, so a host built without one, as in the span test,
  // accepts begins.
  std::function<bool()> draining;
  std::function<DownloadSpan(const Context&, const model::Task&)> start_trace;
  bool Draining() const override { return draining && draining(); }
  // Without a start_trace the download runs on the parent context and has an empty end function.
  DownloadSpan StartTrace(const Context& parent, const model::Task& task) const override {
    if (start_trace) return start_trace(parent, task);
    return DownloadSpan{.ctx = parent, .end = {}};
  }
  std::string FailureReason(const Error& err) const override { return DownloadReasonOf(err); }
};

using namespace std::chrono_literals;

class DownloadControlTest : public repository::StoreTest {
 protected:
  // The host's function reads the flag at the time of each call, so a test can switch draining on
  // and off after the control was built.
  void SetUp() override {
    StoreTest::SetUp();
    host_->draining = [this] { return draining_.load(); };
    control_ = std::make_unique<DownloadControl>(DownloadControlOptions{
        .repo = repo_, .host = host_, .deliverer = nullptr, .clock = &clock_});
  }
  // The row is a task whose generation succeeded and whose results are still being delivered.
  // Delivery progress lives in the stage alone, which is why later checks expect the status to
  // stay succeeded.
  model::Task Put(std::string id, std::string stage = std::string(kStageFetchingResults)) {
    model::Task t;
    t.id = std::move(id);
    t.user_id = "u";
    t.type = "zadavu_image";
    t.status = std::string(model::kTaskStatusSucceeded);
    t.stage = std::move(stage);
    t.result_json = R"({"images":[{"url":"http://127.0.0.1:9/a.png"}]})";
    t.input_json = "{}";
    EXPECT_TRUE(repository::Create(repo_, t));
    return t;
  }
  // A failed load is recorded as a test failure and yields an empty task, so the caller's next
  // comparison fails instead of reading an absent value.
  model::Task Load(std::string_view id) {
    auto t = repository::LoadTaskByID(repo_, id, "u");
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : model::Task{};
  }
  Result<DownloadWindow> Begin(std::string_view key, Duration timeout = 15min) {
    return control_->Begin(Context::Background(), "u", key, timeout);
  }

  // Declared before the control, the flag and the host outlive it, because members are destroyed
  // in reverse order.
  std::atomic<bool> draining_{false};
  std::shared_ptr<FunctionHost> host_ = std::make_shared<FunctionHost>();
  std::unique_ptr<DownloadControl> control_;
};

TEST_F(DownloadControlTest, AFailedAttemptKeepsItsDeadlineAndASuccessDropsIt) {
  Put("T");
  auto first = Begin("T:0");
  ASSERT_TRUE(first) << first.error().Text();
  // Reading the clock after Begin gives the same instant Begin saw, since time moves only through
  // Advance; that allows an exact comparison.
  const TimePoint deadline = clock_.Now() + 15min;
  EXPECT_EQ(control_->Deadline("T:0"), deadline);
  first->finish(Error::New("connection reset"));

  // The second Begin also asks for 15 minutes but inherits the first deadline: 15 minus the 10
  // that passed leaves 5. If each attempt restarted the timer, a download that keeps failing would
  // never time out.
  clock_.Advance(10min);
  auto second = Begin("T:0");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(control_->Deadline("T:0"), deadline);
  const auto left = second->ctx.Remaining();
  ASSERT_TRUE(left);
  EXPECT_LE(*left, 5min);
  EXPECT_GT(*left, 4min);
  second->finish(std::nullopt);
  EXPECT_FALSE(control_->Deadline("T:0"));
  // Finishing ends the window's context as well, on success too, so work still holding that
  // context sees it done.
  EXPECT_TRUE(second->ctx.Done());
}

TEST_F(DownloadControlTest, APassedDeadlinePausesTheTaskAsTimedOut) {
  Put("T");
  auto first = Begin("T:0");
  ASSERT_TRUE(first);
  first->finish(Error::New("connection reset"));
  // Sixteen minutes pass the recorded 15, yet Begin still succeeds. It hands out a window whose
  // context is already done, and finishing that window with the context's error is what moves the
  // stage to timed out.
  clock_.Advance(16min);
  auto late = Begin("T:0");
  ASSERT_TRUE(late) << late.error().Text();
  ASSERT_TRUE(late->ctx.Done());
  late->finish(late->ctx.Err().error());
  const model::Task t = Load("T");
  EXPECT_EQ(t.status, model::kTaskStatusSucceeded);
  EXPECT_EQ(t.stage, model::kTaskStageDeliveryTimedOut);
  // Paused: no download of it begins until it is resumed.
  auto refused = Begin("T:0");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrCanceled));
}

TEST_F(DownloadControlTest, PauseStopsOnlyTheTasksOwnDownloadsAndResumeWaitsForThem) {
  // The ids are chosen so that "T1" is a prefix of "T10": matching keys by the bare id would stop
  // the other task's download too.
  const model::Task t1 = Put("T1");
  Put("T10");
  auto a = Begin("T1:0");
  auto b = Begin("T1:1");
  auto other = Begin("T10:0");
  ASSERT_TRUE(a && b && other);

  auto paused = control_->Pause(t1, model::kTaskStageDeliveryPaused);
  ASSERT_TRUE(paused) << paused.error().Text();
  EXPECT_EQ(paused->stage, model::kTaskStageDeliveryPaused);
  EXPECT_EQ(Load("T1").status, model::kTaskStatusSucceeded);
  EXPECT_EQ(Load("T1").stage, model::kTaskStageDeliveryPaused);
  EXPECT_TRUE(a->ctx.Done());
  EXPECT_TRUE(b->ctx.Done());
  EXPECT_FALSE(other->ctx.Done());
  // Pausing also drops the deadline, so a resumed download is not charged for the time spent
  // paused.
  EXPECT_FALSE(control_->Deadline("T1:0"));
  EXPECT_TRUE(control_->Deadline("T10:0"));

  // Still unwinding: the resume is refused until both downloads finish.
  a->finish(a->ctx.Err().error());
  auto early = control_->Resume(Load("T1"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "正在停止取回，请稍后再试");
  ASSERT_NE(FindAppError(early.error()), nullptr);
  // The 409 is marked retryable because the refusal ends by itself once the last window, here
  // "T1:1", is finished.
  EXPECT_EQ(FindAppError(early.error())->status, 409);
  EXPECT_TRUE(FindAppError(early.error())->retryable);

  b->finish(b->ctx.Err().error());
  // A pending settle effect stands in for a scheduled retry. Resume has to delete it along with
  // restoring the stage, which the count of 0 checks.
  model::TaskEffect backoff;
  backoff.user_id = "u";
  backoff.task_id = "T1";
  backoff.kind = std::string(model::kTaskEffectDeliverySettled);
  backoff.status = "pending";
  ASSERT_TRUE(repository::UpsertTaskEffect(repo_, backoff));
  auto resumed = control_->Resume(Load("T1"));
  ASSERT_TRUE(resumed) << resumed.error().Text();
  EXPECT_EQ(Load("T1").stage, kStageFetchingResults);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_effects WHERE task_id = 'T1'"), 0);
  EXPECT_TRUE(Begin("T1:0"));
}

TEST_F(DownloadControlTest, StoppingOrDrainingRefusesBeginsAndResumes) {
  // T is already paused, so its resume can only be refused because of the draining or stopped
  // state; U supplies an open download for Stop to cancel.
  const model::Task t = Put("T", std::string(model::kTaskStageDeliveryPaused));
  Put("U");
  auto running = Begin("U:0");
  ASSERT_TRUE(running);

  draining_ = true;
  auto resume = control_->Resume(t);
  ASSERT_FALSE(resume);
  EXPECT_EQ(resume.error().Text(), "服务正在维护，暂不接受任务重试");
  EXPECT_EQ(FindAppError(resume.error())->status, 503);
  EXPECT_TRUE(Begin("U:1").error().Is(kErrCanceled));
  draining_ = false;

  // Draining is off again here, so the refusals that follow come from Stop alone.
  control_->Stop();
  EXPECT_TRUE(running->ctx.Done());
  EXPECT_TRUE(Begin("U:1").error().Is(kErrCanceled));
  EXPECT_EQ(control_->Resume(t).error().Text(), "服务正在维护，暂不接受任务重试");
  running->finish(running->ctx.Err().error());
}

TEST_F(DownloadControlTest, AKeyWithoutATaskIsRefused) {
  // A key needs the task id, a colon and an index; a bare "T" is refused for its form, with an
  // error other than the cancellation used for paused tasks.
  auto got = Begin("T");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "generation delivery identity is invalid");
}

// Each download is one "generation.download" span of its task, ended once
// with the reason of how the download ended.
TEST_F(DownloadControlTest, EachDownloadIsOneSpanEndedWithItsReason) {
  std::vector<std::string> opened;
  std::vector<std::string> ended;
  // The host's function captures this by reference, so setting it later changes what the next
  // begin meets.
  bool pause_while_opening = false;
  auto host = std::make_shared<FunctionHost>();
  host->start_trace = [&](const Context& parent, const model::Task& task) {
    opened.push_back(task.id);
    // A pause that lands between the two reads of the task.
    if (pause_while_opening) {
      EXPECT_TRUE(repository::SetSucceededTaskStage(repo_, task.user_id, task.id,
                                                    model::kTaskStageDeliveryPaused));
    }
    return DownloadSpan{.ctx = parent,
                        .end = [&](std::string_view reason) { ended.emplace_back(reason); }};
  };
  DownloadControl control(
      DownloadControlOptions{.repo = repo_, .host = host, .deliverer = nullptr, .clock = &clock_});
  Put("T");
  auto begin = [&] { return control.Begin(Context::Background(), "u", "T:0", 15min); };

  auto ok = begin();
  ASSERT_TRUE(ok) << ok.error().Text();
  ok->finish(std::nullopt);
  auto failed = begin();
  ASSERT_TRUE(failed);
  failed->finish(Error::New("connection reset"));
  // The failed second attempt left its 15 minute deadline in place, so the third window opens
  // already expired.
  clock_.Advance(16min);
  auto late = begin();
  ASSERT_TRUE(late);
  // The download's own error names a read failure; the span says why the
  // window ended.
  late->finish(Error::New("read failed"));
  EXPECT_EQ(opened, (std::vector<std::string>{"T", "T", "T"}));
  EXPECT_EQ(ended, (std::vector<std::string>{"", "operation_failed", "deadline_exceeded"}));

  // The deadline pause above left the task timed out; resumed, then paused
  // while its span opens, the begin is refused and the span says so.
  ASSERT_TRUE(repository::SetSucceededTaskStage(repo_, "u", "T", kStageFetchingResults));
  pause_while_opening = true;
  auto refused = begin();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrCanceled));
  EXPECT_EQ(ended.back(), "download_not_started");
  // The count shows that the refused begin ended its span exactly once: three finished windows
  // plus this one.
  EXPECT_EQ(ended.size(), 4u);
}

// Pause, resume and begin of one task from three threads: the registry
// mutex is taken before the database and never inside a transaction, so
// none of them can wait on another forever.
TEST_F(DownloadControlTest, PauseResumeAndBeginNeverDeadlock) {
  const model::Task t = Put("T");
  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable_any cv;
  // The step is copied into the thread because the parameter is gone once run returns.
  auto run = [&](auto step) {
    return std::jthread([&, step] {
      for (int i = 0; i < 1000; ++i) step();
    });
  };
  {
    // Results are ignored because refusals are expected here, for instance a Resume while a window
    // is still open.
    std::jthread pause = run([&] { (void)control_->Pause(t, model::kTaskStageDeliveryPaused); });
    std::jthread resume = run([&] { (void)control_->Resume(t); });
    std::jthread begin = run([&] {
      auto w = Begin("T:0");
      if (w) w->finish(std::nullopt);
    });
    // Deadlocked threads could never be joined, so after 120 seconds the watchdog aborts the
    // process rather than let the test hang. Leaving the scope requests a stop, which also wakes
    // its wait.
    std::jthread watchdog([&](std::stop_token stop) {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, stop, 120s, [&] { return done.load(); })) {
        if (!stop.stop_requested()) {
          ADD_FAILURE() << "pause, resume and begin deadlocked";
          std::abort();
        }
      }
    });
    pause.join();
    resume.join();
    begin.join();
    done = true;
    cv.notify_all();
  }
  const model::Task after = Load("T");
  // The final stage depends on which thread came last, so only the status is certain.
  EXPECT_EQ(after.status, model::kTaskStatusSucceeded);
}

}  // namespace
}  // namespace zolvex::taskdelivery
