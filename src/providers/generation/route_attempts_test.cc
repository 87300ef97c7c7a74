/*
 * Checks, on a test store, how a task's route attempts are begun, finished and followed by
 * another. Most tests store an attempt as an earlier run would have left it, or let the code
 * create one, then compare the returned attempt with the stored rows. The dispatch state links the
 * cases: it tells whether a request has left, was refused, was accepted or has an open outcome,
 * and so whether the task may send, must resume or has to stop. The table tests delete their
 * attempts after each case, because all cases share one task id and run.
 */
#include "providers/generation/route_attempts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/kernel/context.h"
#include "providers/failure/errors.h"
#include "providers/failure/stored.h"
#include "providers/modelcatalog/routing/route_attempt.h"
#include "providers/modelcatalog/routing/route_test_models.h"
#include "store/repository/catalogue/logical_model_store.h"
#include "store/repository/core/test_store.h"
#include "store/repository/tasks/image_submission_store.h"

namespace zolvex::generation {
namespace {

// The store and router are built anew for each test. No hook is set here, so a test assigns just
// those whose calls or answers it wants to control.
class RouteAttemptsTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    // The base set-up runs first because the store is built on repo_, which belongs to the base
    // fixture.
    StoreTest::SetUp();
    store_.emplace(repo_);
    router_ = modelcatalog::NewRouter(nullptr, clock_, nullptr);
  }

  // An attempt stored as an earlier run left it.
  model::RouteAttempt Earlier(std::string channel_id, std::string_view dispatch_state,
                              std::string provider_request_id, int number = 1) {
    model::RouteAttempt a;
    // ASSERT macros need a void function, so this one uses EXPECT and goes on after a failure; the
    // empty id below stands in when none could be drawn.
    auto id = store_->NextPrefixedID("ATTEMPT");
    EXPECT_TRUE(id);
    a.id = id ? *id : "";
    // Task id, run and channel model match DirectTask, so the attempt belongs to the task that a
    // test then begins.
    a.task_id = "task1";
    a.route_run = 1;
    a.attempt_number = number;
    a.channel_model_id = "cm1";
    a.channel_id = std::move(channel_id);
    a.status = model::kRouteAttemptFailed;
    a.dispatch_state = dispatch_state;
    a.provider_request_id = std::move(provider_request_id);
    a.started_at = clock_.Now();
    auto created = store_->CreateRouteAttempt(a);
    EXPECT_TRUE(created) << created.error().Text();
    // This is a copy of what was stored. A test that changes it has to call SaveRouteAttempt
    // before the code under test can see the change.
    return a;
  }

  // Builds the task in memory and writes no row. It names its channel model itself and leaves the
  // logical model empty, which makes it a direct task; tests change type, operation or logical
  // model as needed.
  static model::Task DirectTask(int attempts, std::string provider_request_id) {
    model::Task t;
    t.id = "task1";
    t.user_id = "u1";
    t.type = "zadavu_video";
    t.channel_model_id = "cm1";
    t.route_run = 1;
    t.attempts = attempts;
    t.provider_request_id = std::move(provider_request_id);
    return t;
  }

  // Reads run 1 only, so attempts of a later run are not counted. A read error is recorded and
  // gives an empty list, which then fails the callers' size checks too.
  std::vector<model::RouteAttempt> StoredAttempts() {
    auto all = store_->RouteAttempts("task1", 1);
    EXPECT_TRUE(all) << all.error().Text();
    return all ? *all : std::vector<model::RouteAttempt>{};
  }

  std::optional<modelcatalog::RepoRouteStore> store_;
  std::unique_ptr<modelcatalog::Router> router_;
  TaskRouteAttemptHooks hooks_;
};

TEST_F(RouteAttemptsTest, FinishCountsADefiniteImageInputRejectionAsNoJob) {
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    std::string_view dispatch_state;
  };
  // All three cases carry status 422, so the body and the task type make the difference. In the
  // second, ImageRejectionHasJob finds no id at the top, steps into data and meets 17, so a job
  // may exist and the refusal is no longer definite.
  const Case cases[] = {
      {"image, refused input", "zadavu_image", "", model::kDispatchRejectedNoJob},
      {"image, reply names a job", "zadavu_image", R"({"data":{"id":17}})",
       model::kDispatchSubmissionUnknown},
      // Only image submissions are judged by their input.
      {"video, refused input", "zadavu_video", "", model::kDispatchSubmissionUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Task task = DirectTask(1, "");
    task.type = c.type;
    auto a = CreateDirectTaskAttempt(*store_, clock_, task);
    ASSERT_TRUE(a) << a.error().Text();
    // The attempt must look like one whose request has left; that is the situation in which
    // finishing has to decide whether a job can exist.
    ASSERT_TRUE(modelcatalog::MarkRouteAttemptDispatching(*store_, &*a));
    failure::HTTPError unprocessable;
    unprocessable.status_code = 422;
    unprocessable.body = c.body;
    const Error err = failure::NewHTTPError(unprocessable);
    FinishTaskRouteAttempt(&repo_, *store_, clock_, &*a, &task, &err, "失败");
    auto stored = StoredAttempts();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].dispatch_state, c.dispatch_state);
    Exec("DELETE FROM route_attempts");
  }
}

// The result has two layers: the call succeeds, and the optional inside it is empty. Callers have
// to test both before they use an attempt.
TEST_F(RouteAttemptsTest, BeginWithoutTaskGivesNothing) {
  auto a = BeginTaskRouteAttempt(repo_, *router_, *store_, hooks_, nullptr);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_FALSE(a->has_value());
}

// A claim cut short before its attempt was stored (the program died in
// between) sent nothing: an attempt is always stored before a request can
// leave, so the next claim starts one that is not sent.
TEST_F(RouteAttemptsTest, BeginGivesATriedDirectTaskWithoutRecordAnUnsentAttempt) {
  // A claim count of 2 says that the task was taken up before, yet no attempt row exists for it.
  model::Task task = DirectTask(2, "");
  auto a = BeginTaskRouteAttempt(repo_, *router_, *store_, hooks_, &task);
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((*a)->dispatch_state, model::kDispatchNotSent);
  EXPECT_EQ(StoredAttempts().size(), 1u);
}

// The second call finds the unsent attempt of the first and hands it back, so a claim repeated
// before sending neither adds a row nor changes the attempt id.
TEST_F(RouteAttemptsTest, BeginCreatesADirectAttemptOnceAndThenReusesIt) {
  model::Task task = DirectTask(1, "");
  auto first = BeginTaskRouteAttempt(repo_, *router_, *store_, hooks_, &task);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->dispatch_state, model::kDispatchNotSent);
  auto again = BeginTaskRouteAttempt(repo_, *router_, *store_, hooks_, &task);
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->id, (*first)->id);
  EXPECT_EQ(StoredAttempts().size(), 1u);
}

// The attempt has an unknown outcome, no job id and no stored submission. Nothing can show whether
// a job exists, so the run ends with an error instead of a second send.
TEST_F(RouteAttemptsTest, ManagedAttemptWithOpenOutcomeIsNeverSentAgain) {
  Earlier("zolvex", model::kDispatchSubmissionUnknown, "");
  model::Task task = DirectTask(1, "");
  bool asked = false;
  // The hook would answer true, which lets an attempt resume in the test with a stored submission;
  // here it must not even be called.
  hooks_.managed_submission = [&](const model::ImageSubmission&, const model::Task&) {
    asked = true;
    return true;
  };
  auto a = BeginTaskRouteAttempt(repo_, *router_, *store_, hooks_, &task);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().As<failure::ImageRecoveryError>() != nullptr) << a.error().Text();
  // Different stops share the ImageRecoveryError type, and the text of the cause tells them apart,
  // so the tests compare it as well as the type.
  ASSERT_NE(a.error().Cause(), nullptr);
  EXPECT_EQ(a.error().Cause()->Text(), kMsgManagedSubmittedUnconfirmed);
  EXPECT_FALSE(asked);  // no stored submission to ask about
  EXPECT_EQ(StoredAttempts().size(), 1u);
  // The video task's failure speaks of its video.
  EXPECT_EQ(failure::ClassifyTaskFailure(a.error()).reason, "视频结果尚未确认，自动恢复已停止");
}

// A create of the older managed endpoints that left and brought no job id
// back is never sent again by a run of its own: the attempt stops as sent
// and unconfirmed, offering the user's resend, for a video, an image
// upscale and a video upscale alike; once a job id is known the attempt is
// resumed and follows that job.
TEST_F(RouteAttemptsTest, ManagedAttemptThatKeptItsOlderEndpointCreateStopsUnlessItsJobIsKnown) {
  struct Case {
    const char* name;
    std::string type;
    std::string operation;
    std::string job;  // the job id the task knows, if any
    std::string subject;
  };
  const Case cases[] = {
      {"video", "zadavu_video", "", "", "视频"},
      {"image upscale", "zadavu_image", "media.upscale.image", "", "超分"},
      {"video upscale", "zadavu_video", "media.upscale.video", "", "超分"},
      {"video upscale with its job", "zadavu_video", "media.upscale.video", "u1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored attempt lacks a job id in all four cases. In the fourth the id "u1" comes from
    // the task alone, and that is enough to resume.
    const model::RouteAttempt last = Earlier("zolvex", model::kDispatchSubmissionUnknown, "");
    model::ManagedLegacyCreate kept;
    kept.attempt_id = last.id;
    kept.task_id = "task1";
    kept.request_cipher = "enc:v1:sealed";
    ASSERT_TRUE(repository::KeepManagedLegacyCreate(repo_, kept));
    // Keeping again leaves the first create as it was.
    model::ManagedLegacyCreate other = kept;
    other.request_cipher = "enc:v1:another";
    // The second call succeeds but returns the record kept first. A caller has to go on with the
    // returned cipher, not with the one it passed in.
    auto again = repository::KeepManagedLegacyCreate(repo_, other);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->request_cipher, "enc:v1:sealed");

    model::Task task = DirectTask(2, c.job);
    task.type = c.type;
    task.operation = c.operation;
    auto a = BeginTaskRouteAttempt(repo_, *router_, *store_, hooks_, &task);
    if (c.job.empty()) {
      ASSERT_FALSE(a);
      const auto* uncertain = a.error().As<failure::ImageRecoveryError>();
      ASSERT_NE(uncertain, nullptr) << a.error().Text();
      EXPECT_TRUE(uncertain->resend_offered);
      ASSERT_NE(a.error().Cause(), nullptr);
      EXPECT_EQ(a.error().Cause()->Text(), failure::kMsgCreateUnanswered);
      const failure::Failure f = failure::ClassifyTaskFailure(a.error());
      EXPECT_EQ(f.category, "submission_uncertain");
      // The operation outweighs the task type in this text: the two upscales have different types,
      // zadavu_image and zadavu_video, yet both are named 超分, while a video without an operation
      // is named 视频.
      EXPECT_EQ(f.reason, c.subject + "请求已发给服务商，尚未收到答复，已停止自动重发");
      // The way on is the resend the task offers, not a call to support.
      EXPECT_EQ(f.UserMessage().find("联系支持"), std::string::npos) << f.UserMessage();
    } else {
      ASSERT_TRUE(a) << a.error().Text();
      ASSERT_TRUE(a->has_value());
      EXPECT_EQ((*a)->id, last.id);
    }
    EXPECT_EQ(StoredAttempts().size(), 1u);
    Exec("DELETE FROM route_attempts");
    // The kept create goes as well, since the next case stores its own for the same task.
    Exec("DELETE FROM managed_legacy_creates");
  }
}

// A stored submission can take the place of the missing job id. Begin asks managed_submission
// about it: on true the same attempt is resumed, on false the run stops, although the stored
// attempt has the same unknown outcome.
TEST_F(RouteAttemptsTest, ManagedAttemptSentThroughTheManagedProtocolIsResumedWithoutJobID) {
  const model::RouteAttempt last = Earlier("zolvex", model::kDispatchSubmissionUnknown, "");
  model::ImageSubmission submission;
  submission.attempt_id = last.id;
  submission.task_id = "task1";
  submission.user_id = "u1";
  submission.request_cipher = "sealed";
  ASSERT_TRUE(repository::CreateImageSubmission(repo_, submission));
  model::Task task = DirectTask(2, "");
  std::string asked_for;
  hooks_.managed_submission = [&](const model::ImageSubmission& s, const model::Task&) {
    // Noting the id proves that the hook is asked about the submission of this very attempt.
    asked_for = s.attempt_id;
    return true;
  };
  auto a = BeginTaskRouteAttempt(repo_, *router_, *store_, hooks_, &task);
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((*a)->id, last.id);
  EXPECT_EQ(asked_for, last.id);
  // Resuming does not invent a job id; the task still has none afterwards.
  EXPECT_TRUE(task.provider_request_id.empty());
  EXPECT_EQ(StoredAttempts().size(), 1u);

  // The same submission not sent that way stops the run.
  hooks_.managed_submission = [](const model::ImageSubmission&, const model::Task&) {
    return false;
  };
  auto stopped = BeginTaskRouteAttempt(repo_, *router_, *store_, hooks_, &task);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().As<failure::ImageRecoveryError>() != nullptr);
}

// Only the stored attempt knows job-9 at first. Begin writes it into the caller's task through the
// pointer, so the task object passed in is changed by the call.
TEST_F(RouteAttemptsTest, ManagedAttemptWithKnownJobIsResumedAndTheTaskAdoptsTheJob) {
  const model::RouteAttempt last = Earlier("zolvex", model::kDispatchAccepted, "job-9");
  model::Task task = DirectTask(2, "");
  auto a = BeginTaskRouteAttempt(repo_, *router_, *store_, hooks_, &task);
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((*a)->id, last.id);
  EXPECT_EQ(task.provider_request_id, "job-9");
  EXPECT_EQ(StoredAttempts().size(), 1u);
}

// The stored attempt is the same as in the video test before it, accepted with job-9, but an image
// also needs its stored submission to be resumed. None exists here, so a known job id is not
// enough.
TEST_F(RouteAttemptsTest, ManagedImageWithoutReadableSubmissionStops) {
  Earlier("zolvex", model::kDispatchAccepted, "job-9");
  model::Task task = DirectTask(1, "");
  task.type = "zadavu_image";
  auto a = BeginTaskRouteAttempt(repo_, *router_, *store_, hooks_, &task);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().As<failure::ImageRecoveryError>() != nullptr) << a.error().Text();
  ASSERT_NE(a.error().Cause(), nullptr);
  EXPECT_EQ(a.error().Cause()->Text(), kMsgManagedSendInfoUnavailable);
}

// The error of the earlier run is gone and only its failure code was stored. The hook must still
// receive a typed HTTPError with status 429 and a rate limit body, rebuilt from image_throttled.
TEST_F(RouteAttemptsTest, ThrottledImageIsReplayedOnItsRouteWithARateLimitError) {
  model::RouteAttempt last = Earlier("ch1", model::kDispatchRejectedNoJob, "");
  last.failure_code = "image_throttled";
  // Earlier has already written the row without a failure code, so the change must be saved for
  // Begin to find it.
  ASSERT_TRUE(store_->SaveRouteAttempt(last));
  model::Task task = DirectTask(1, "");
  task.type = "zadavu_image";

  std::optional<int> seen_status;
  std::string seen_attempt;
  // The hook captures this by reference, so one hook serves both calls: it returns nothing at
  // first and an attempt once the value is filled in below.
  std::optional<model::RouteAttempt> replay;
  hooks_.retry_rejected_image = [&](model::Task&, const model::RouteAttempt& a,
                                    const Error& err) -> MaybeAttempt {
    seen_attempt = a.id;
    const auto* http = err.As<failure::HTTPError>();
    // With another kind of error the status becomes empty, so the comparison with 429 fails.
    seen_status = http ? std::optional<int>(http->status_code) : std::nullopt;
    if (http) {
      EXPECT_EQ(http->body, R"({"error":{"code":"rate_limit_exceeded"}})");
    }
    return replay;
  };

  // The replay gives nothing: the image stays refused.
  auto none = BeginTaskRouteAttempt(repo_, *router_, *store_, hooks_, &task);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "上游已拒绝本次图片请求，请查看失败原因");
  EXPECT_EQ(seen_attempt, last.id);
  EXPECT_EQ(seen_status, 429);

  replay = last;
  // This id is stored nowhere, so getting it back shows that Begin passes on the attempt the hook
  // returned.
  replay->id = "ATTEMPT_REPLAY";
  auto replayed = BeginTaskRouteAttempt(repo_, *router_, *store_, hooks_, &task);
  ASSERT_TRUE(replayed) << replayed.error().Text();
  ASSERT_TRUE(replayed->has_value());
  EXPECT_EQ((*replayed)->id, "ATTEMPT_REPLAY");
}

// Having no next attempt is a normal result, not an error: the call succeeds with an empty
// optional. The first case has no logical model to choose another route from. The second carries a
// rejection error, but the attempt's open state weighs more. The two throttled images have no
// stored submission, and one of them is a third attempt as well.
TEST_F(RouteAttemptsTest, NoNextAttemptWhereAFailureMayHaveLeftAJob) {
  failure::HTTPError throttled;
  throttled.status_code = 429;
  throttled.body = R"({"error":{"code":"rate_limit_exceeded"}})";
  const Error throttle = failure::NewHTTPError(throttled);
  const Error rejected = failure::NewSubmissionRejectedError(Error::New("refused"));
  int replays = 0;
  hooks_.retry_rejected_image = [&](model::Task&, const model::RouteAttempt&,
                                    const Error&) -> MaybeAttempt {
    ++replays;
    return std::nullopt;
  };
  struct Case {
    const char* name;
    std::string type;
    std::string logical_model;
    int number;
    std::string_view dispatch_state;
    // Points at one of the two errors above, which outlive the table.
    const Error* err;
  };
  const Case cases[] = {
      {"direct task", "zadavu_video", "", 1, model::kDispatchRejectedNoJob, &rejected},
      {"routed, outcome open", "zadavu_video", "lm1", 1, model::kDispatchSubmissionUnknown,
       &rejected},
      {"image, third throttled attempt", "zadavu_image", "lm1", 3, model::kDispatchRejectedNoJob,
       &throttle},
      {"image, throttled without stored submission", "zadavu_image", "lm1", 1,
       model::kDispatchRejectedNoJob, &throttle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Task task = DirectTask(1, "");
    task.type = c.type;
    task.logical_model_id = c.logical_model;
    const model::RouteAttempt failed = Earlier("ch1", c.dispatch_state, "", c.number);
    auto next =
        NextRouteAttemptAfterFailure(repo_, *router_, *store_, hooks_, &task, &failed, c.err);
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_FALSE(next->has_value());
    Exec("DELETE FROM route_attempts");
  }
  // The hook itself returns nothing, so the empty results above would look the same if it had been
  // called; the counter is what shows that it was not.
  EXPECT_EQ(replays, 0);
}

// The task has a logical model and its attempt was refused without a job, which elsewhere lets a
// task change its route. A credential from image_recovery_credential holds it back.
TEST_F(RouteAttemptsTest, ManagedImageRecoveryIsNeverMovedOn) {
  model::Task task = DirectTask(1, "");
  task.logical_model_id = "lm1";
  const model::RouteAttempt failed = Earlier("ch1", model::kDispatchRejectedNoJob, "");
  hooks_.image_recovery_credential = [](const model::Task&) -> std::optional<std::string> {
    return "zolvex";
  };
  const Error rejected = failure::NewSubmissionRejectedError(Error::New("refused"));
  auto next =
      NextRouteAttemptAfterFailure(repo_, *router_, *store_, hooks_, &task, &failed, &rejected);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_FALSE(next->has_value());
}

TEST_F(RouteAttemptsTest, ARetriedTaskWhoseEarlierRunLeftRecordsStartsItsNextRun) {
  // A retry starts route run 2 with the claim count running on; run 1
  // recorded its send, so run 2 has sent nothing yet.
  Earlier("ch1", model::kDispatchRejectedNoJob, "");
  model::Task retried = DirectTask(2, "");
  retried.route_run = 2;
  auto a = CreateDirectTaskAttempt(*store_, clock_, retried);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->route_run, 2);
  EXPECT_EQ(a->dispatch_state, model::kDispatchNotSent);
  // StoredAttempts looks at run 1, so the new run is read directly. Its single row shows that the
  // attempt of run 1 is not counted in it.
  auto stored = store_->RouteAttempts("task1", 2);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 1u);
}

// The job id decides the state, not the claim count: counts 0 and 1 without an id both give not
// sent, while counts 1 and 3 with job-7 both give accepted.
TEST_F(RouteAttemptsTest, DirectAttemptIsStoredWithTheTasksStateOfDispatch) {
  struct Case {
    int attempts;
    std::string provider_request_id;
    std::string_view dispatch_state;
  };
  const Case cases[] = {
      {0, "", model::kDispatchNotSent},
      {1, "", model::kDispatchNotSent},
      {1, "job-7", model::kDispatchAccepted},
      {3, "job-7", model::kDispatchAccepted},  // tried before, but the job is known
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.attempts << " " << c.provider_request_id);
    // Moving the clock gives each case its own start time, so a time left from the case before
    // would fail the check on started_at.
    clock_.Advance(std::chrono::seconds(5));
    auto a =
        CreateDirectTaskAttempt(*store_, clock_, DirectTask(c.attempts, c.provider_request_id));
    ASSERT_TRUE(a) << a.error().Text();
    ++n;
    // Deleting the rows does not reset the id sequence, so the four cases get ATTEMPT_000001 to
    // ATTEMPT_000004 while the attempt number stays 1. The fixed zeros fit as long as n has one
    // digit.
    EXPECT_EQ(a->id, "ATTEMPT_00000" + std::to_string(n));
    EXPECT_EQ(a->task_id, "task1");
    EXPECT_EQ(a->route_run, 1);
    EXPECT_EQ(a->attempt_number, 1);
    EXPECT_EQ(a->channel_model_id, "cm1");
    EXPECT_EQ(a->status, model::kRouteAttemptSelected);
    EXPECT_EQ(a->dispatch_state, c.dispatch_state);
    EXPECT_EQ(a->provider_request_id, c.provider_request_id);
    EXPECT_EQ(a->started_at, clock_.Now());
    auto stored = StoredAttempts();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, a->id);
    EXPECT_EQ(stored[0].dispatch_state, c.dispatch_state);
    // Each case starts afresh: one attempt number per run.
    Exec("DELETE FROM route_attempts");
  }
}

// Status and dispatch state answer different questions: whether the attempt succeeded, and whether
// the provider can hold a job. Three cases fail, yet only the last leaves a job possible; for that
// error RouteFailureInfo returns an empty record before it reads the wrapped 400.
TEST_F(RouteAttemptsTest, FinishRecordsWhetherTheProviderCanHoldAJob) {
  struct Case {
    const char* name;
    std::optional<Error> err;
    std::string_view status;
    std::string_view dispatch_state;
  };
  failure::HTTPError bad_request;
  bad_request.status_code = 400;
  bad_request.body = R"({"error":{"code":"invalid_request","message":"bad size"}})";
  const Case cases[] = {
      {"success", std::nullopt, model::kRouteAttemptSucceeded, model::kDispatchAccepted},
      {"rejected", failure::NewSubmissionRejectedError(Error::New("refused")),
       model::kRouteAttemptFailed, model::kDispatchRejectedNoJob},
      {"prepared only", failure::NewRequestPreparationError(Error::New("no key")),
       model::kRouteAttemptFailed, model::kDispatchRejectedNoJob},
      // An open outcome outweighs the refusal status found inside it.
      {"unknown wins over status",
       failure::NewSubmissionUnknownError(failure::NewHTTPError(bad_request)),
       model::kRouteAttemptFailed, model::kDispatchSubmissionUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = CreateDirectTaskAttempt(*store_, clock_, DirectTask(1, ""));
    ASSERT_TRUE(a) << a.error().Text();
    ASSERT_TRUE(modelcatalog::MarkRouteAttemptDispatching(*store_, &*a));
    model::Task task = DirectTask(1, "");
    // Three seconds pass between creating and finishing, so a completion time copied from the
    // start would be noticed.
    clock_.Advance(std::chrono::seconds(3));
    // A null error means success. The message is passed in each case, and the success case must
    // drop it and store an empty one.
    FinishTaskRouteAttempt(&repo_, *store_, clock_, &*a, &task, c.err ? &*c.err : nullptr,
                           "生成失败");
    auto stored = StoredAttempts();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].status, c.status);
    EXPECT_EQ(stored[0].dispatch_state, c.dispatch_state);
    ASSERT_TRUE(stored[0].completed_at.has_value());
    EXPECT_EQ(*stored[0].completed_at, clock_.Now());
    EXPECT_EQ(stored[0].failure_message, c.err ? "生成失败" : "");
    Exec("DELETE FROM route_attempts");
  }
}

// A task routed through a logical model with two routes of one priority.
class RoutedAttemptsTest : public RouteAttemptsTest {
 protected:
  // Rows are stored in the order in which they refer to each other: the channel, its two models,
  // the bundle whose routes name those models, and last the task. Unlike the tasks from
  // DirectTask, this one has a row of its own.
  void SetUp() override {
    RouteAttemptsTest::SetUp();
    model::ModelChannel ch;
    ch.id = "sys";
    ch.name = "sys";
    ch.scope = "system";
    ch.enabled = true;
    ASSERT_TRUE(repository::Create(repo_, ch));
    for (std::string id : {"cm-a", "cm-b"}) {
      model::ChannelModel cm = modelcatalog::RouteTestChannelModel(id, "sys");
      ASSERT_TRUE(repository::Create(repo_, cm));
    }
    model::LogicalModel lm;
    lm.id = "m";
    lm.code = "m-code";
    lm.name = "m";
    lm.capability = "text";
    lm.enabled = true;
    // Model and revision name each other by id, so they are saved together with the routes in one
    // bundle call.
    lm.active_revision_id = "m-r";
    model::LogicalModelRevision rev;
    rev.id = "m-r";
    rev.logical_model_id = "m";
    rev.version = 1;
    rev.capability_spec_json = R"({"version":1,"capability":"text"})";
    rev.default_options_json = "{}";
    std::vector<model::LogicalModelRoute> routes = {modelcatalog::RouteTestRoute("a", "cm-a", 10),
                                                    modelcatalog::RouteTestRoute("b", "cm-b", 10)};
    auto saved = repository::SaveLogicalModelBundle(repo_, lm, rev, routes, true);
    ASSERT_TRUE(saved) << saved.error().Text();

    task_.id = "task1";
    task_.user_id = "u1";
    task_.type = "text";
    task_.status = "running";
    task_.logical_model_id = "m";
    task_.logical_model_revision_id = "m-r";
    // The task already stands on route a, so its first attempt has to be made there and a later
    // move to b can be seen.
    task_.route_id = "a";
    task_.channel_model_id = "cm-a";
    task_.route_run = 1;
    task_.attempts = 1;
    task_.input_json = "{}";
    ASSERT_TRUE(repository::Create(repo_, task_));
    // Decrypt hands the text back unchanged, so the tests need no real key.
    hooks_.codec.Decrypt = [](std::string_view text) -> zolvex::Result<std::string> {
      return std::string(text);
    };
  }

  model::Task task_;
};

// Follows one refusal through the full order of calls: begin, mark as dispatching, finish, next.
// Finish writes the refused state into the attempt through its pointer, and that same object is
// then given to the next step. Attempt 1 on route a is followed by attempt 2 on route b.
TEST_F(RoutedAttemptsTest, ARejectionWithoutJobMovesTheTaskToItsOtherRoute) {
  auto first = BeginTaskRouteAttempt(repo_, *router_, *store_, hooks_, &task_);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->has_value());
  model::RouteAttempt attempt = **first;
  EXPECT_EQ(attempt.route_id, "a");
  EXPECT_EQ(attempt.attempt_number, 1);
  ASSERT_TRUE(modelcatalog::MarkRouteAttemptDispatching(*store_, &attempt));

  const Error rejected = failure::NewSubmissionRejectedError(Error::New("refused"));
  FinishTaskRouteAttempt(&repo_, *store_, clock_, &attempt, &task_, &rejected, "失败");
  EXPECT_EQ(attempt.dispatch_state, model::kDispatchRejectedNoJob);

  auto next =
      NextRouteAttemptAfterFailure(repo_, *router_, *store_, hooks_, &task_, &attempt, &rejected);
  ASSERT_TRUE(next) << next.error().Text();
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ((*next)->route_id, "b");
  EXPECT_EQ((*next)->attempt_number, 2);
  // The caller's task is moved along with the new attempt, so the two agree on the route.
  EXPECT_EQ(task_.route_id, "b");
  // The failed attempt keeps its row beside the new one.
  EXPECT_EQ(StoredAttempts().size(), 2u);
}

// The error is a rejection that wraps a cancellation, so RouteFailureInfo sets both
// explicit_rejection and canceled. Cancellation wins: the task gets no new attempt and keeps route
// a, although route b is free.
TEST_F(RoutedAttemptsTest, ACancelledCallStaysOnItsRoute) {
  auto first = BeginTaskRouteAttempt(repo_, *router_, *store_, hooks_, &task_);
  ASSERT_TRUE(first && first->has_value());
  model::RouteAttempt attempt = **first;
  // Set on this copy alone; no finish is called, so the stored row stays as Begin left it.
  attempt.dispatch_state = model::kDispatchRejectedNoJob;
  const Error cancelled = failure::NewSubmissionRejectedError(kErrCanceled);
  auto next =
      NextRouteAttemptAfterFailure(repo_, *router_, *store_, hooks_, &task_, &attempt, &cancelled);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_FALSE(next->has_value());
  EXPECT_EQ(task_.route_id, "a");
}

}  // namespace
}  // namespace zolvex::generation
