/*
 * Checks which way each retry and cancel goes, by giving RetryAndCancel recording hooks over rows
 * in a real store. Each hook that acts on a task or wakes the delivery appends a line to calls_,
 * so a test compares the order of the calls as well as the choice. A test stores its rows with
 * PutTask, builds the flow from Deps() and steers the hooks through the fixture's fields.
 */
#include "tasks/task/retry_and_cancel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/kernel/app_error.h"
#include "store/repository/tasks/task_test_fixture.h"
#include "tasks/task/admission_errors.h"
#include "tasks/task/service.h"

namespace zolvex::task {
namespace {

// The view a client gets: the stored row with a mark, so an answer shows
// it went through the presenter.
class MarkingPresenter final : public Presenter {
 public:
  std::optional<model::Task> Task(const model::Task& task) const override {
    model::Task shown = task;
    shown.prompt = "presented";
    return shown;
  }
};

// Succeeded and failed tasks of u1 in a real store, under a task service
// with only a presenter: whatever reaches the service's own retry or
// cancel is refused with its "任务服务不可用", so a test tells which way a
// request went.
class RetryAndCancelTest : public repository::TaskStoreTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, as the service below is built over repo_.
    TaskStoreTest::SetUp();
    // With no runtime set, Service::Retry and Service::Cancel both stop at their dependency
    // checks, before they look for the task. The refusal is therefore the same whether or not the
    // row exists.
    Dependencies d;
    d.present = std::make_shared<MarkingPresenter>();
    tasks_ = std::make_unique<Service>(std::make_shared<RepoStore>(repo_), std::move(d));
  }
  RetryAndCancel::Deps Deps() {
    RetryAndCancel::Deps d;
    d.tasks = tasks_.get();
    d.repo = repo_;
    // The hooks capture this and read the fields when called, so a test may change draining_,
    // resume_refusal_ or accepted_ after the flow is built.
    d.draining = [this] { return draining_; };
    d.pause_delivery = [this](const model::Task& t, std::string_view stage) {
      calls_.push_back("pause " + t.id + " " + std::string(stage));
      model::Task paused = t;
      // Changes a copy and leaves the store alone. After the cancel of "done" its stored stage is
      // still empty, which is why a later retry of it reaches the service and not the resume hook.
      paused.stage = std::string(stage);
      return Result<model::Task>(paused);
    };
    d.resume_delivery = [this](const model::Task& t) -> Result<model::Task> {
      // Recorded before the refusal is looked at, so a refused resume still shows in calls_.
      calls_.push_back("resume " + t.id);
      if (resume_refusal_) return Fail(*resume_refusal_);
      model::Task resumed = t;
      resumed.stage = "正在取回结果";
      return resumed;
    };
    d.wake_delivery = [this] { calls_.push_back("wake"); };
    d.complete_accepted_image = [this](const model::Task& t) -> std::optional<Result<model::Task>> {
      calls_.push_back("accepted " + t.id);
      return accepted_;
    };
    return d;
  }
  void PutTask(const std::string& id, std::string_view status, std::string stage = "",
               std::string type = "zadavu_video") {
    model::Task t = NewTask(id, status);
    t.type = std::move(type);
    t.stage = std::move(stage);
    Put(t);
  }
  // Compares the message, so a 409 from a hook gives false. Presented can fail with the same
  // message, but not here, since MarkingPresenter returns a view for every task.
  static bool ReachedTheTaskService(const Result<model::Task>& got) {
    if (got) return false;
    const AppError* a = FindAppError(got.error());
    return a != nullptr && a->message == kServiceUnavailableMessage;
  }

  std::unique_ptr<Service> tasks_;
  bool draining_ = false;
  std::optional<Error> resume_refusal_;
  // Empty stands for a task without a full answer; a held error stands for a completion that was
  // tried and failed.
  std::optional<Result<model::Task>> accepted_;
  std::vector<std::string> calls_;
};

TEST_F(RetryAndCancelTest, ASucceededTasksDeliveryIsPausedAndResumedInsteadOfItsJob) {
  PutTask("done", model::kTaskStatusSucceeded);
  PutTask("paused", model::kTaskStatusSucceeded, std::string(model::kTaskStageDeliveryPaused));
  PutTask("late", model::kTaskStatusSucceeded, std::string(model::kTaskStageDeliveryTimedOut));
  const RetryAndCancel flow(Deps());

  auto paused = flow.Cancel(Context::Background(), "u1", "done");
  ASSERT_TRUE(paused) << paused.error().Text();
  EXPECT_EQ(paused->stage, model::kTaskStageDeliveryPaused);
  EXPECT_EQ(paused->prompt, "presented");
  for (const char* id : {"paused", "late"}) {
    auto resumed = flow.Retry("u1", id);
    ASSERT_TRUE(resumed) << resumed.error().Text();
    EXPECT_EQ(resumed->stage, "正在取回结果");
    EXPECT_EQ(resumed->prompt, "presented");
  }
  // Pins the order too: each wake follows its own resume, and the cancel wakes nothing.
  EXPECT_EQ(calls_, (std::vector<std::string>{"pause done delivery_paused", "resume paused", "wake",
                                              "resume late", "wake"}));

  // A refused resume wakes nothing; a delivery that is not paused is the
  // service's retry.
  calls_.clear();
  resume_refusal_ = NewAppError(409, "正在停止取回，请稍后再试");
  auto refused = flow.Retry("u1", "paused");
  ASSERT_FALSE(refused);
  EXPECT_EQ(FindAppError(refused.error())->status, 409);
  EXPECT_TRUE(ReachedTheTaskService(flow.Retry("u1", "done")));
  // One entry for two retries: the refused resume is recorded without a wake, and the retry of
  // "done" touched no hook.
  EXPECT_EQ(calls_, (std::vector<std::string>{"resume paused"}));
}

TEST_F(RetryAndCancelTest, WhileDrainingEveryRetryIsTheTaskServicesEvenAPausedDelivery) {
  PutTask("paused", model::kTaskStatusSucceeded, std::string(model::kTaskStageDeliveryPaused));
  draining_ = true;
  const RetryAndCancel flow(Deps());
  // The same row resumes in the test above, so draining_ alone makes the difference here.
  EXPECT_TRUE(ReachedTheTaskService(flow.Retry("u1", "paused")));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(RetryAndCancelTest, AFailedImageIsCompletedFromItsProvidersAnswerWhenThereIsOne) {
  PutTask("img", model::kTaskStatusFailed, "", std::string(model::kTaskTypeCanvasImage));
  PutTask("vid", model::kTaskStatusFailed);
  const RetryAndCancel flow(Deps());

  model::Task completed = NewTask("img", model::kTaskStatusSucceeded);
  accepted_ = Result<model::Task>(completed);
  auto got = flow.Retry("u1", "img");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, model::kTaskStatusSucceeded);
  EXPECT_EQ(got->prompt, "presented");

  // A held error has to come back unchanged; falling through to the service would show its refusal
  // text instead.
  accepted_ = Result<model::Task>(Fail(Error::New("the receipt's outcome is unknown")));
  auto unknown = flow.Retry("u1", "img");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "the receipt's outcome is unknown");

  // No full answer: generated again by the service; a video never asks.
  accepted_.reset();
  // "img" is still failed in the store, because the earlier completion was just returned by the
  // hook and not written.
  EXPECT_TRUE(ReachedTheTaskService(flow.Retry("u1", "img")));
  EXPECT_TRUE(ReachedTheTaskService(flow.Retry("u1", "vid")));
  // Three entries for four retries: "img" asked once each for a completed, a failed and an empty
  // answer, and "vid" not at all.
  EXPECT_EQ(calls_, (std::vector<std::string>{"accepted img", "accepted img", "accepted img"}));
  // A task of another user is left to the service's own answer.
  EXPECT_TRUE(ReachedTheTaskService(flow.Cancel(Context::Background(), "u2", "img")));
}

}  // namespace
}  // namespace zolvex::task
