/*
 * Checks the life of an attempt against a test database and the decision rules against hand-built
 * values. The fixture tests create attempts through the router, claim and finish them, then read
 * the rows back, so what was saved is tested along with the caller's copy. The decision and
 * after-failure tables need no store: each entry sets the inputs and names the expected answer.
 * Two tests join both halves by feeding stored rows to DecideExistingAttempt, as a process
 * starting again would.
 */
#include "providers/modelcatalog/routing/route_attempt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/kernel/logger.h"
#include "providers/modelcatalog/routing/route_test_models.h"
#include "store/repository/catalogue/logical_model_store.h"
#include "store/repository/core/test_store.h"
#include "store/repository/tasks/image_submission_store.h"

namespace zolvex::modelcatalog {
namespace {

using model::RouteAttempt;

// Sets the status alone and leaves the flags at their defaults, so a case shows what the status by
// itself leads to.
FailureInfo WithStatus(int status) {
  FailureInfo f;
  f.status_code = status;
  return f;
}
FailureInfo Throttled(int status) {
  FailureInfo f = WithStatus(status);
  f.image_throttle = true;
  return f;
}
// Takes a pointer to member, so a table entry can set one flag inline, as in
// Flagged(&FailureInfo::canceled).
FailureInfo Flagged(bool FailureInfo::*flag) {
  FailureInfo f;
  f.*flag = true;
  return f;
}

class RouteAttemptTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Built here rather than in a constructor, after the base SetUp has run; that is why store_ is
    // an optional.
    store_.emplace(repo_);
    // CreateRouteAttempt uses nothing of the router but its clock, as the store is passed in, so
    // the other two arguments can be null.
    router_ = NewRouter(nullptr, clock_, nullptr);
    auto cm = RouteTestChannelModel("cm1", "ch1");
    ASSERT_TRUE(Create(repo_, cm));
    // These three ids are only copied into the attempt and need no rows of their own. The channel
    // model is looked up during creation, so it had to be stored above.
    routed_.logical_model.id = "lm1";
    routed_.revision.id = "rev1";
    routed_.route.id = "route1";
    routed_.channel_model = cm;
  }

  // Several tests read rows back with the literals "task1" and 1, so the id and route_run here
  // must keep matching them.
  static model::Task LogicalTask(std::string type = "zadavu_video") {
    model::Task t;
    t.id = "task1";
    t.user_id = "u1";
    t.type = std::move(type);
    t.logical_model_id = "lm1";
    t.route_run = 1;
    return t;
  }

  // Uses EXPECT because an ASSERT cannot return from a function with a result. After a failed
  // creation the test goes on with a blank attempt, already marked as failed.
  RouteAttempt NewAttempt(const model::Task& task, int number) {
    auto a = router_->CreateRouteAttempt(*store_, task, routed_, number);
    EXPECT_TRUE(a) << a.error().Text();
    return a ? *a : RouteAttempt{};
  }

  // Reads the run from the store and picks the row by id, so a test sees what was saved and not
  // the copy it holds.
  RouteAttempt Stored(const RouteAttempt& a) {
    auto all = store_->RouteAttempts(a.task_id, a.route_run);
    EXPECT_TRUE(all) << all.error().Text();
    // The conditional makes a temporary vector that lives as long as the loop. It is empty after a
    // failed read, which leads to the failure below instead of a bad dereference.
    for (const auto& x : all ? *all : std::vector<RouteAttempt>{}) {
      if (x.id == a.id) return x;
    }
    ADD_FAILURE() << "attempt " << a.id << " not stored";
    return {};
  }

  std::optional<RepoRouteStore> store_;
  std::unique_ptr<Router> router_;
  RoutedModel routed_;
};

TEST_F(RouteAttemptTest, CreationNumbersIdsAndRecordsTheRoute) {
  model::Task task = LogicalTask();
  // Moving the clock first shows that started_at is taken at creation and not at set-up.
  clock_.Advance(std::chrono::seconds(42));
  RouteAttempt first = NewAttempt(task, 1);
  EXPECT_EQ(first.id, "ATTEMPT_000001");
  EXPECT_EQ(first.task_id, "task1");
  EXPECT_EQ(first.route_run, 1);
  EXPECT_EQ(first.attempt_number, 1);
  EXPECT_EQ(first.logical_model_id, "lm1");
  EXPECT_EQ(first.logical_model_revision_id, "rev1");
  EXPECT_EQ(first.route_id, "route1");
  EXPECT_EQ(first.channel_model_id, "cm1");
  EXPECT_EQ(first.channel_id, "ch1");
  EXPECT_EQ(first.status, model::kRouteAttemptSelected);
  EXPECT_EQ(first.dispatch_state, model::kDispatchNotSent);
  EXPECT_EQ(first.started_at, clock_.Now());
  EXPECT_EQ(Stored(first).route_id, "route1");

  EXPECT_EQ(NewAttempt(task, 2).id, "ATTEMPT_000002");
  // The same number twice in one run is refused by the store.
  auto dup = router_->CreateRouteAttempt(*store_, task, routed_, 2);
  EXPECT_FALSE(dup);
}

TEST_F(RouteAttemptTest, CreationFailsWhenTheChannelModelLeftItsChannel) {
  model::Task task = LogicalTask();
  // "cm1" exists, but under "ch1". The lookup uses both ids, so this pair must not be found.
  routed_.channel_model.channel_id = "other-channel";
  auto a = router_->CreateRouteAttempt(*store_, task, routed_, 1);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(repository::kErrNotFound)) << a.error().Text();
  // The lookup fails before the insert, so no half-made attempt may remain for a later run to
  // reuse.
  auto all = store_->RouteAttempts("task1", 1);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST_F(RouteAttemptTest, OnlyOneWorkerMayMarkAnAttemptDispatching) {
  model::Task task = LogicalTask();
  RouteAttempt mine = NewAttempt(task, 1);
  RouteAttempt theirs = mine;  // a second worker's copy, still "not_sent"

  ASSERT_TRUE(MarkRouteAttemptDispatching(*store_, &mine));
  EXPECT_EQ(mine.status, model::kRouteAttemptDispatching);
  EXPECT_EQ(mine.dispatch_state, model::kDispatchSubmissionUnknown);
  EXPECT_EQ(Stored(mine).dispatch_state, model::kDispatchSubmissionUnknown);

  // The second copy still reads "not_sent" and so passes the early return; it is the store's guard
  // that refuses, because the row has already moved on.
  auto lost = MarkRouteAttemptDispatching(*store_, &theirs);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(IsDispatchUncertain(lost.error()));
  EXPECT_EQ(lost.error().Text(), kMsgDispatchGuardLost);
  // The loser's copy stays as it was, since the fields are set only after the store agreed.
  EXPECT_EQ(theirs.dispatch_state, model::kDispatchNotSent);

  // Already marked, or nothing to mark: nothing happens.
  EXPECT_TRUE(MarkRouteAttemptDispatching(*store_, &mine));
  EXPECT_TRUE(MarkRouteAttemptDispatching(*store_, nullptr));
}

TEST_F(RouteAttemptTest, DispatchUncertaintyIsFoundThroughWraps) {
  Error err = NewDispatchUncertainError("kept");
  EXPECT_EQ(err.Text(), "kept");
  EXPECT_EQ(err.As<DispatchUncertainError>()->message, "kept");
  // An outer layer may add context to the error without hiding its kind from the caller.
  EXPECT_TRUE(IsDispatchUncertain(Error::Wrap("run", err)));
  // The same text in a plain error does not count: the kind is found by type, not by message.
  EXPECT_FALSE(IsDispatchUncertain(Error::New(std::string(kMsgDispatchGuardLost))));
}

TEST_F(RouteAttemptTest, FinishingSetsStatusCodeAndDispatchState) {
  struct Case {
    const char* name;
    std::string type;
    std::string provider_request_id;
    bool failed;
    FailureInfo failure;
    ImageSubmissionView image;
    std::string_view status;
    std::string code;
    std::string_view dispatch;
  };
  const Error lookup = Error::New("disk I/O error");
  // The 429 entries share a status and differ in what else is known. Without a job it ends as
  // "rejected_no_job", with "job-1" as "accepted"; for an image, a failed lookup makes it
  // "submission_unknown", an accepted submission makes it "accepted", and one found but not
  // accepted leaves the rejection standing.
  const std::vector<Case> cases = {
      {"success",
       "zadavu_video",
       "job-1",
       false,
       {},
       {},
       model::kRouteAttemptSucceeded,
       "",
       model::kDispatchAccepted},
      {"429 without job",
       "zadavu_video",
       "",
       true,
       WithStatus(429),
       {},
       model::kRouteAttemptFailed,
       "upstream_429",
       model::kDispatchRejectedNoJob},
      {"500 without job",
       "zadavu_video",
       "",
       true,
       WithStatus(500),
       {},
       model::kRouteAttemptFailed,
       "upstream_500",
       model::kDispatchSubmissionUnknown},
      {"429 after a job id",
       "zadavu_video",
       "job-1",
       true,
       WithStatus(429),
       {},
       model::kRouteAttemptFailed,
       "upstream_429",
       model::kDispatchAccepted},
      {"terminal provider failure",
       "zadavu_video",
       "",
       true,
       Flagged(&FailureInfo::terminal_provider_failure),
       {},
       model::kRouteAttemptFailed,
       "upstream_failed",
       model::kDispatchAccepted},
      {"not sent",
       "zadavu_video",
       "",
       true,
       Flagged(&FailureInfo::preparation_failed),
       {},
       model::kRouteAttemptFailed,
       "request_not_sent",
       model::kDispatchRejectedNoJob},
      {"image throttled",
       "zadavu_image",
       "",
       true,
       Throttled(429),
       {},
       model::kRouteAttemptFailed,
       "image_throttled",
       model::kDispatchRejectedNoJob},
      {"image lookup error",
       "zadavu_image",
       "",
       true,
       WithStatus(429),
       {.found = false, .accepted = false, .error = lookup},
       model::kRouteAttemptFailed,
       "upstream_429",
       model::kDispatchSubmissionUnknown},
      {"image accepted",
       "zadavu_image",
       "",
       true,
       WithStatus(429),
       {.found = true, .accepted = true, .error = {}},
       model::kRouteAttemptFailed,
       "upstream_429",
       model::kDispatchAccepted},
      {"image found not accepted",
       "zadavu_image",
       "",
       true,
       WithStatus(429),
       {.found = true, .accepted = false, .error = {}},
       model::kRouteAttemptFailed,
       "upstream_429",
       model::kDispatchRejectedNoJob},
  };
  // The entries share one task and run, and the store refuses a repeated number, so each attempt
  // gets the next one.
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Task task = LogicalTask(c.type);
    task.provider_request_id = c.provider_request_id;
    RouteAttempt a = NewAttempt(task, ++number);
    // Claiming first starts each entry at "submission_unknown". The 500 keeps that state, while
    // the plain 429 has to move it to "rejected_no_job".
    ASSERT_TRUE(MarkRouteAttemptDispatching(*store_, &a));
    // Sets completed_at apart from started_at, so a finish that kept the earlier time would be
    // noticed.
    clock_.Advance(std::chrono::seconds(1));
    const Error run_error = Error::New("boom");
    // A null error selects the success path, whatever the message and failure say.
    FinishRouteAttempt(*store_, &a, &task, c.failed ? &run_error : nullptr, "boom", clock_,
                       c.failure, c.image);
    RouteAttempt stored = Stored(a);
    EXPECT_EQ(stored.status, c.status);
    EXPECT_EQ(stored.failure_code, c.code);
    EXPECT_EQ(stored.dispatch_state, c.dispatch);
    EXPECT_EQ(stored.provider_request_id, c.provider_request_id);
    // The successful entry is passed "boom" as well and must not store it.
    EXPECT_EQ(stored.failure_message, c.failed ? "boom" : "");
    // Asserted first, because the next line dereferences the optional.
    ASSERT_TRUE(stored.completed_at);
    EXPECT_EQ(*stored.completed_at, clock_.Now());
  }
}

TEST_F(RouteAttemptTest, LongFailureMessagesAreCutByCharacters) {
  model::Task task = LogicalTask();
  RouteAttempt a = NewAttempt(task, 1);
  std::string message;
  // Each character takes three bytes in UTF-8, so the message has 1500 characters in 4500 bytes.
  // Cutting by characters keeps 1000 of them, or 3000 bytes, plus the dots; cutting at 1000 bytes
  // would keep 333 and split the next one.
  for (int i = 0; i < 1500; ++i) message += "错";
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += "错";
  expected += "...";
  const Error run_error = Error::New("boom");
  FinishRouteAttempt(*store_, &a, &task, &run_error, message, clock_, WithStatus(500), {});
  EXPECT_EQ(Stored(a).failure_message, expected);
}

TEST_F(RouteAttemptTest, AFailedSaveIsLogged) {
  std::vector<std::string> lines;
  auto previous = SwapProcessLogger([&](std::string_view line) { lines.emplace_back(line); });
  model::Task task = LogicalTask();
  RouteAttempt a = NewAttempt(task, 1);
  // Dropped after the creation, so that the save inside FinishRouteAttempt is what fails.
  Exec("DROP TABLE route_attempts");
  const Error run_error = Error::New("boom");
  FinishRouteAttempt(*store_, &a, &task, &run_error, "boom", clock_, WithStatus(500), {});
  // Restored before the assertions: a failing ASSERT_EQ returns at once and would leave the
  // process logger with a reference to the local vector.
  SwapProcessLogger(previous);
  ASSERT_EQ(lines.size(), 1u);
  // Compares only up to the colon, since the text after it comes from the store.
  EXPECT_NE(lines[0].find("route attempt terminal state save failed attempt_id=ATTEMPT_000001 "
                          "task_id=task1: "),
            std::string::npos)
      << lines[0];
}

// Built in memory without a store. The id follows the number, as "A2" for attempt 2, so a test can
// tell which attempt a decision took.
RouteAttempt AttemptIn(std::string_view dispatch, int number = 1, std::string failure_code = "",
                       std::string provider_request_id = "") {
  RouteAttempt a;
  a.id = "A" + std::to_string(number);
  a.attempt_number = number;
  a.dispatch_state = dispatch;
  a.failure_code = std::move(failure_code);
  a.provider_request_id = std::move(provider_request_id);
  return a;
}

TEST(DecideExistingAttemptTest, FollowsTheLastAttempt) {
  struct Case {
    const char* name;
    std::string type;
    bool logical;
    std::string task_job;
    std::vector<RouteAttempt> attempts;
    ImageSubmissionView image;
    AttemptAction action;
    // True only where the attempt alone knows the job id; a task with its own id keeps it.
    bool adopt;
    // True only for a resume out of "submission_unknown", since an "accepted" row needs no
    // correction.
    bool mark;
    std::string error;  // "" for none
    bool uncertain;
  };
  // Neighbouring entries mostly change one input to show which one decides. "not sent is reused"
  // puts a rejected attempt first: had it counted, the action would be kSwitchRoute. Throttled
  // attempt 2 is below the limit of 3 and is retried, attempt 3 is stopped. The failed lookup sets
  // found as well as error, and the error must win, or the image would be reused. A state without
  // a rule falls back to the answer for no attempts.
  const std::vector<Case> cases = {
      {"no attempts, logical",
       "zadavu_video",
       true,
       "",
       {},
       {},
       AttemptAction::kNewOnRoute,
       false,
       false,
       "",
       false},
      {"no attempts, direct",
       "zadavu_video",
       false,
       "",
       {},
       {},
       AttemptAction::kDirect,
       false,
       false,
       "",
       false},
      {"not sent is reused",
       "zadavu_video",
       true,
       "",
       {AttemptIn("rejected_no_job", 1), AttemptIn("not_sent", 2)},
       {},
       AttemptAction::kReuse,
       false,
       false,
       "",
       false},
      {"accepted with attempt job",
       "zadavu_video",
       true,
       "",
       {AttemptIn("accepted", 1, "", "job")},
       {},
       AttemptAction::kResume,
       true,
       false,
       "",
       false},
      {"accepted with task job",
       "zadavu_video",
       true,
       "job",
       {AttemptIn("accepted")},
       {},
       AttemptAction::kResume,
       false,
       false,
       "",
       false},
      {"accepted without job",
       "zadavu_video",
       true,
       "",
       {AttemptIn("accepted")},
       {},
       AttemptAction::kStopUncertain,
       false,
       false,
       std::string(kMsgAcceptedWithoutJob),
       true},
      {"unknown without job",
       "zadavu_video",
       true,
       "",
       {AttemptIn("submission_unknown")},
       {},
       AttemptAction::kStopUncertain,
       false,
       false,
       std::string(kMsgSubmissionUnknown),
       true},
      {"unknown with task job",
       "zadavu_video",
       true,
       "job",
       {AttemptIn("submission_unknown")},
       {},
       AttemptAction::kResume,
       false,
       true,
       "",
       false},
      {"rejected, logical",
       "zadavu_video",
       true,
       "",
       {AttemptIn("rejected_no_job")},
       {},
       AttemptAction::kSwitchRoute,
       false,
       false,
       "",
       false},
      {"rejected, direct",
       "zadavu_video",
       false,
       "",
       {AttemptIn("rejected_no_job")},
       {},
       AttemptAction::kStopRejected,
       false,
       false,
       std::string(kMsgRequestRejected),
       false},
      {"image throttled on 2",
       "zadavu_image",
       true,
       "",
       {AttemptIn("rejected_no_job", 2, "image_throttled")},
       {},
       AttemptAction::kRetryThrottledImage,
       false,
       false,
       "",
       false},
      {"image throttled on 3",
       "zadavu_image",
       true,
       "",
       {AttemptIn("rejected_no_job", 3, "image_throttled")},
       {},
       AttemptAction::kStopRejected,
       false,
       false,
       std::string(kMsgImageRejected),
       false},
      {"image with stored submission",
       "zadavu_image",
       true,
       "",
       {AttemptIn("submission_unknown")},
       {.found = true, .accepted = false, .error = {}},
       AttemptAction::kReuse,
       false,
       false,
       "",
       false},
      {"image submission lookup failed",
       "zadavu_image",
       true,
       "",
       {AttemptIn("submission_unknown")},
       {.found = true, .accepted = false, .error = Error::New("io")},
       AttemptAction::kStopUncertain,
       false,
       false,
       std::string(kMsgSubmissionUnknown),
       true},
      // Sent where it could not be frozen for replay: nothing can get its
      // result again.
      {"image unknown and never frozen",
       "zadavu_image",
       true,
       "",
       {AttemptIn("submission_unknown")},
       {},
       AttemptAction::kStopUncertain,
       false,
       false,
       std::string(kMsgImageSentNotReplayable),
       true},
      {"unknown state",
       "zadavu_video",
       false,
       "",
       {AttemptIn("weird")},
       {},
       AttemptAction::kDirect,
       false,
       false,
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Task task;
    task.type = c.type;
    task.logical_model_id = c.logical ? "lm1" : "";
    task.provider_request_id = c.task_job;
    auto d = DecideExistingAttempt(&task, c.attempts, c.image);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.adopt_provider_request_id, c.adopt);
    EXPECT_EQ(d.mark_accepted, c.mark);
    // These two actions start afresh and carry no attempt, even when the run had one, as with the
    // state "weird".
    if (!c.attempts.empty() && c.action != AttemptAction::kNewOnRoute &&
        c.action != AttemptAction::kDirect) {
      ASSERT_TRUE(d.attempt);
      // With two attempts in the run this must be the id of the last one.
      EXPECT_EQ(d.attempt->id, c.attempts.back().id);
    }
    if (c.error.empty()) {
      EXPECT_FALSE(d.error);
    } else {
      ASSERT_TRUE(d.error);
      EXPECT_EQ(d.error->Text(), c.error);
      // The text alone is not enough: a rejection also carries an error, but the run then counts
      // as failed and not as uncertain.
      EXPECT_EQ(IsDispatchUncertain(*d.error), c.uncertain);
    }
  }
  // A null task is answered before the attempts are looked at, hence kNone and not kDirect.
  EXPECT_EQ(DecideExistingAttempt(nullptr, {}, {}).action, AttemptAction::kNone);
}

TEST(RouteAttemptAfterFailureTest, RetryAndSwitchRules) {
  struct Case {
    const char* name;
    std::string type;
    bool logical;
    int number;
    std::string_view dispatch;
    FailureInfo failure;
    bool retry;
    bool switch_route;
  };
  // Throttled(0) leaves the status at zero, so the flag alone must bring about the retry. On a
  // video the same flag brings no retry and the route is switched. A canceled run does not switch,
  // although its attempt was rejected without a job.
  const std::vector<Case> cases = {
      {"rejected logical", "zadavu_video", true, 1, "rejected_no_job", WithStatus(429), false,
       true},
      {"canceled", "zadavu_video", true, 1, "rejected_no_job", Flagged(&FailureInfo::canceled),
       false, false},
      {"direct", "zadavu_video", false, 1, "rejected_no_job", {}, false, false},
      {"uncertain", "zadavu_video", true, 1, "submission_unknown", {}, false, false},
      {"image throttled 2", "zadavu_image", true, 2, "rejected_no_job", Throttled(0), true, false},
      {"image throttled 3", "zadavu_image", true, 3, "rejected_no_job", Throttled(0), false, false},
      {"throttle on a video", "zadavu_video", true, 1, "rejected_no_job", Throttled(0), false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Task task;
    task.type = c.type;
    task.logical_model_id = c.logical ? "lm1" : "";
    // Gives the attempt the state that FinishRouteAttempt would have left, because the switch rule
    // reads that state and not only the failure.
    RouteAttempt a = AttemptIn(c.dispatch, c.number);
    EXPECT_EQ(ShouldRetryImageThrottle(task, a, c.failure), c.retry);
    EXPECT_EQ(ShouldSwitchRouteAfterFailure(task, &a, c.failure), c.switch_route);
  }
  model::Task task;
  // With a logical model set and nothing canceled, the missing attempt is the one reason left for
  // a false answer.
  task.logical_model_id = "lm1";
  EXPECT_FALSE(ShouldSwitchRouteAfterFailure(task, nullptr, {}));
}

TEST_F(RouteAttemptTest, AStoppedProcessNeverSendsTwice) {
  // Marked, then the process stopped before the provider answered.
  model::Task task = LogicalTask();
  RouteAttempt a = NewAttempt(task, 1);
  // FinishRouteAttempt is left out on purpose of the scenario: the stored row stays exactly as the
  // claim wrote it.
  ASSERT_TRUE(MarkRouteAttemptDispatching(*store_, &a));
  // Read back from the store, because a new process has only the rows and not the old copy.
  auto run = store_->RouteAttempts("task1", 1);
  ASSERT_TRUE(run);
  auto d = DecideExistingAttempt(&task, *run, {});
  EXPECT_EQ(d.action, AttemptAction::kStopUncertain);
  ASSERT_TRUE(d.error);
  EXPECT_TRUE(IsDispatchUncertain(*d.error));
  EXPECT_EQ(d.error->Text(), kMsgSubmissionUnknown);

  // Now the task knows a job while the row does not. The decision turns from stopping to polling,
  // asks for the row to be marked accepted and has no id to adopt from it.
  task.provider_request_id = "job-9";
  d = DecideExistingAttempt(&task, *run, {});
  EXPECT_EQ(d.action, AttemptAction::kResume);
  EXPECT_TRUE(d.mark_accepted);
  EXPECT_FALSE(d.adopt_provider_request_id);
}

TEST_F(RouteAttemptTest, ARejectionWithoutJobLeadsToARouteSwitch) {
  model::Task task = LogicalTask();
  RouteAttempt a = NewAttempt(task, 1);
  ASSERT_TRUE(MarkRouteAttemptDispatching(*store_, &a));
  const Error run_error = Error::New("too many requests");
  const FailureInfo failure = WithStatus(429);
  // No job id and a 429 together settle the claimed attempt as "rejected_no_job", the state that
  // permits another route.
  FinishRouteAttempt(*store_, &a, &task, &run_error, "too many requests", clock_, failure, {});
  EXPECT_TRUE(ShouldSwitchRouteAfterFailure(task, &a, failure));
  auto run = store_->RouteAttempts("task1", 1);
  ASSERT_TRUE(run);
  // The stored row must lead to the same switch as the live check above, so a process that stops
  // between the two carries on the same way.
  EXPECT_EQ(DecideExistingAttempt(&task, *run, {}).action, AttemptAction::kSwitchRoute);
}

TEST_F(RouteAttemptTest, ImageSubmissionView) {
  model::Task task = LogicalTask("zadavu_image");
  RouteAttempt a = NewAttempt(task, 1);
  // No submission is stored yet: a plain miss, reported without an error.
  auto none = ImageSubmissionViewFromRepo(&repo_, &a, &task);
  EXPECT_FALSE(none.found);
  EXPECT_FALSE(none.error);

  model::ImageSubmission s;
  // The lookup matches attempt, task and user together, so all three have to agree with the values
  // passed in below.
  s.attempt_id = a.id;
  s.task_id = task.id;
  s.user_id = task.user_id;
  s.request_cipher = "sealed";
  s.response_accepted = true;
  ASSERT_TRUE(repository::CreateImageSubmission(repo_, s));
  auto found = ImageSubmissionViewFromRepo(&repo_, &a, &task);
  EXPECT_TRUE(found.found);
  EXPECT_TRUE(found.accepted);
  EXPECT_FALSE(found.error);

  // The attempt and task still match; the different user alone must hide the submission.
  model::Task other_user = task;
  other_user.user_id = "u2";
  EXPECT_FALSE(ImageSubmissionViewFromRepo(&repo_, &a, &other_user).found);
  EXPECT_FALSE(ImageSubmissionViewFromRepo(nullptr, &a, &task).found);
  EXPECT_FALSE(ImageSubmissionViewFromRepo(&repo_, nullptr, &task).found);
  EXPECT_FALSE(ImageSubmissionViewFromRepo(&repo_, &a, nullptr).found);

  // With the table gone the lookup fails for another reason than a missing row, and this must come
  // back as an error. It is done last because no lookup can succeed afterwards.
  Exec("DROP TABLE image_submissions");
  auto broken = ImageSubmissionViewFromRepo(&repo_, &a, &task);
  EXPECT_FALSE(broken.found);
  EXPECT_TRUE(broken.error);
}

}  // namespace
}  // namespace zolvex::modelcatalog
