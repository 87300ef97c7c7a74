/*
 * Checks what a user is told when asking for an image task's result, and which ports are called on
 * the way. Tasks are rows in the fixture's store, while delivery and recovery are scripted and
 * write their calls to calls_. Most expectations compare one flattened answer string and then the
 * whole call list, so an extra or misplaced call fails the test too. The last test puts the same
 * image recovery behind ResultRecovery.
 */
#include "tasks/task/image_recovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/kernel/app_error.h"
#include "store/repository/tasks/task_progress.h"
#include "store/repository/tasks/task_test_fixture.h"
#include "tasks/task/failed_video_query.h"
#include "tasks/task/result_recovery.h"

namespace zolvex::task {
namespace {

// Failed and succeeded image tasks of u1 in a real store; the image
// attempts' recovery is scripted: it may complete the task in the store.
class FailedImageRecoveryTest : public repository::TaskStoreTest {
 protected:
  // The lambdas read the fixture's members when they are called, so a test can change recheck_,
  // complete_ or step_error_ after the recovery object has been built.
  FailedImageRecovery::Deps Deps() {
    FailedImageRecovery::Deps d;
    d.repo = repo_;
    d.deliver = [this](const model::Task& t) -> Status {
      calls_.push_back("deliver " + t.id + " " + t.status);
      return Ok();
    };
    d.needs_recheck = [this](const model::Task&) { return recheck_; };
    d.recover = [this](const Context&, const model::Task& t) -> Status {
      calls_.push_back("recover " + t.id);
      // The row is completed before the error is returned, so a script with both members set would
      // play a step that restores the task and still reports a failure.
      if (complete_) Exec("UPDATE tasks SET status = 'succeeded' WHERE id = ?", {t.id});
      if (step_error_) return Fail(*step_error_);
      return Ok();
    };
    return d;
  }
  // Without an outcome the task has no conclusion, which makes a failed one open to recovery.
  void PutImage(const std::string& id, std::string_view status,
                std::optional<std::string> outcome = std::nullopt) {
    model::Task t = NewTask(id, status);
    t.type = std::string(model::kTaskTypeCanvasImage);
    t.recovery_outcome = std::move(outcome);
    Put(t);
  }
  // Flattens an answer into one string: "ok succeeded" for a task, "400 text" for an AppError with
  // its status, and "plain text" for an error that carries no status.
  static std::string Said(const Result<model::Task>& got) {
    if (got) return "ok " + got->status;
    const AppError* a = FindAppError(got.error());
    return a ? std::to_string(a->status) + " " + a->message : "plain " + got.error().Text();
  }

  bool recheck_ = false;
  bool complete_ = false;
  std::optional<Error> step_error_;
  std::vector<std::string> calls_;
};

TEST_F(FailedImageRecoveryTest, AnOpenImageIsRecoveredAndDeliveredOnceItIsRestored) {
  PutImage("done", model::kTaskStatusSucceeded);
  PutImage("open", model::kTaskStatusFailed);
  const FailedImageRecovery recovery(Deps());

  // The padded ids check that both are trimmed before the lookup.
  EXPECT_EQ(Said(recovery.RecoverForUser(Context::Background(), " u1 ", " done ")), "ok succeeded");
  EXPECT_EQ(Said(recovery.RecoverForUser(Context::Background(), "u1", "open")),
            "400 原图片任务仍在处理中，请稍后取回原结果");
  // The same open task is asked for twice: the first step leaves it failed and answers 400, the
  // second completes it and so leads to a delivery.
  complete_ = true;
  EXPECT_EQ(Said(recovery.RecoverForUser(Context::Background(), "u1", "open")), "ok succeeded");
  EXPECT_EQ(calls_, (std::vector<std::string>{"deliver done succeeded", "recover open",
                                              "recover open", "deliver open succeeded"}));
}

TEST_F(FailedImageRecoveryTest, AConcludedImageSaysWhyUnlessItsSettlementIsStillDue) {
  PutImage("concluded", model::kTaskStatusFailed, std::string(model::kRecoveryOutcomeNoResult));
  const FailedImageRecovery recovery(Deps());
  // With a recorded outcome and recheck_ false, the answer comes from the row alone, without a
  // recovery step.
  EXPECT_EQ(Said(recovery.RecoverForUser(Context::Background(), "u1", "concluded")),
            "400 原图片任务没有可恢复的上游回执，请根据任务结论重新生成");
  EXPECT_TRUE(calls_.empty());
  // A managed submission due a recheck is asked again.
  recheck_ = true;
  (void)recovery.RecoverForUser(Context::Background(), "u1", "concluded");
  EXPECT_EQ(calls_, (std::vector<std::string>{"recover concluded"}));
}

TEST_F(FailedImageRecoveryTest, AFailedStepAnswersItsErrorAndAHeldLeaseIsBusy) {
  PutImage("open", model::kTaskStatusFailed);
  const FailedImageRecovery recovery(Deps());
  // complete_ stays false here, so the row is still failed after the step and the step's own error
  // decides the answer. The running-recovery error becomes a 409, while other errors pass through
  // unchanged.
  step_error_ = repository::kErrTaskProviderRecoveryRunning;
  EXPECT_EQ(Said(recovery.RecoverForUser(Context::Background(), "u1", "open")),
            std::string("409 ") + kMsgProviderQueryRunning);
  step_error_ = Error::New("provider unreachable");
  EXPECT_EQ(Said(recovery.RecoverForUser(Context::Background(), "u1", "open")),
            "plain provider unreachable");
  // Another user's task is the store's not-found, and nothing is asked.
  calls_.clear();
  auto foreign = recovery.RecoverForUser(Context::Background(), "u2", "open");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(repository::kErrNotFound));
  EXPECT_TRUE(calls_.empty());
}

// A succeeded task whose stage is the timed-out delivery goes through resume_delivery and then
// deliver, whereas the plain "done" task goes straight to deliver.
TEST_F(FailedImageRecoveryTest, TheResultRecoveryResumesAPausedDownloadBeforeDeliveringAgain) {
  model::Task paused = NewTask("paused", model::kTaskStatusSucceeded);
  paused.stage = std::string(model::kTaskStageDeliveryTimedOut);
  Put(paused);
  Put(NewTask("done", model::kTaskStatusSucceeded));
  PutImage("open", model::kTaskStatusFailed);
  const FailedImageRecovery images(Deps());
  ResultRecovery::Deps d;
  d.repo = repo_;
  // ResultRecovery gets only a pointer. images is declared before recovery in this test, so it is
  // destroyed after it.
  d.images = &images;
  d.resume_delivery = [this](const model::Task& t) -> Result<model::Task> {
    calls_.push_back("resume " + t.id);
    return t;
  };
  d.deliver = [this](const model::Task& t) -> Status {
    calls_.push_back("deliver " + t.id);
    return Ok();
  };
  const ResultRecovery recovery(std::move(d));
  const ResultRecovery* port = &recovery;
  ASSERT_TRUE(port->ResumeDelivery(Context::Background(), "u1", "paused"));
  ASSERT_TRUE(port->ResumeDelivery(Context::Background(), "u1", "done"));
  (void)port->RecoverImage(Context::Background(), "u1", "open");
  EXPECT_EQ(calls_, (std::vector<std::string>{"resume paused", "deliver paused", "deliver done",
                                              "recover open"}));
  // Without the video recovery its requests are refused, never pretended.
  auto video = port->RecoverVideoOrUpscale(Context::Background(), "u1", "open");
  ASSERT_FALSE(video);
  EXPECT_EQ(FindAppError(video.error())->status, 500);
}

}  // namespace
}  // namespace zolvex::task
