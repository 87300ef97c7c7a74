/*
 * Tests how a failed upscale task is queried when its create never returned a job id, with a real
 * store and a scripted service. A test sets the fixture's `kept_at`, `resend_error` or `running`,
 * queries row T-up and compares the ordered `calls` list with the answer and the row left behind.
 * The lambdas in `Deps()` capture the fixture and read these fields when called, so a change
 * between two queries takes effect at once. The user's confirmation travels in the context, and
 * that alone separates an offered resend from a sent one.
 */
#include "tasks/task/failed_video_query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/kernel/app_error.h"
#include "providers/failure/errors.h"
#include "providers/failure/stored.h"
#include "store/repository/core/test_store.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::task {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// A failed managed image upscale of u1 whose create went to the older
// endpoints and never came back with a job id, in a real store; the kept
// create, its resend and the upscale query are scripted.
class UnansweredCreateQueryTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    model::Task t;
    t.id = "T-up";
    t.user_id = "u1";
    t.type = "zadavu_image";
    t.operation = "media.upscale.image";
    t.status = std::string(model::kTaskStatusFailed);
    t.stage = "submission_unknown";
    t.error_code = "submission_uncertain";
    t.route_run = 1;
    t.input_json = R"({"mode":"image","upscale":{"factor":2},"config":{"credentialRef":"zolvex",)"
                   R"("channelId":"zolvex","model":"topaz-standard-v2"}})";
    t.created_at = clock_.Now();
    t.started_at = clock_.Now();
    ASSERT_TRUE(repository::Create(repo_, t));
    // The kept create is as old as the task itself; the window test measures its 23 hours from
    // this moment by advancing the clock.
    kept_at = clock_.Now();
  }

  // Built anew for each query over the shared fixture state. Ports not assigned here stay empty
  // `std::function` objects, and calling one would throw.
  FailedVideoQueryDeps Deps() {
    FailedVideoQueryDeps d;
    d.repo = repo_;
    // The counter lives in the fixture, so "lease1" and "lease2" differ even between two `Deps()`
    // objects and no two leases share an owner.
    d.new_id = [this] { return "lease" + std::to_string(++ids); };
    d.decrypt_input_json = [](std::string_view in) -> Result<std::string> {
      return std::string(in);
    };
    d.unanswered_create = [this](const Context&,
                                 const model::Task&) -> Result<std::optional<TimePoint>> {
      return kept_at;
    };
    d.resend_unanswered_create = [this](const Context&, const model::Task& t,
                                        const generation::Input&) -> Result<std::string> {
      // Recorded before the scripted error is looked at, so a refused resend still counts as one
      // that was sent.
      calls.push_back("resend " + t.id);
      if (resend_error) return Fail(*resend_error);
      return std::string("u7");
    };
    // The id is logged as it arrives, which shows whether the query follows the job named by the
    // resend. A running job answers with a status and no result.
    d.query_upscale = [this](const Context&, std::string_view id, const generation::Input&) {
      calls.push_back("query " + std::string(id));
      VideoQueryAnswer a;
      if (running) {
        a.status = "in_progress";
        return a;
      }
      a.status = "completed";
      a.result = generation::JsonMap(boost::json::object{{"mode", "image"}});
      return a;
    };
    // Notes the job id the task carries at completion and writes nothing to the store, so this
    // port does not itself move the row out of failed.
    d.save_completion = [this](model::Task& t, std::string_view) -> Status {
      calls.push_back("complete " + t.id + " " + t.provider_request_id);
      return Ok();
    };
    return d;
  }
  // A failed read is reported as a test failure and gives an empty task, so the caller's later
  // checks still run.
  model::Task Row() {
    auto t = repository::Task(repo_, "T-up");
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : model::Task{};
  }
  Result<ProviderTaskQueryResult> Query(const Context& ctx) {
    return QueryFailedVideoTaskWithDeps(ctx, Row(), "u1", Deps());
  }

  int ids = 0;
  // An empty value stands for a task without a kept create.
  std::optional<TimePoint> kept_at;
  std::optional<Error> resend_error;
  bool running = false;
  std::vector<std::string> calls;
};

TEST_F(UnansweredCreateQueryTest, WithoutTheUsersConfirmationTheResendIsOfferedAndNothingSent) {
  auto got = Query(Context::Background());
  ASSERT_FALSE(got);
  const AppError* said = FindAppError(got.error());
  ASSERT_NE(said, nullptr) << got.error().Text();
  EXPECT_EQ(said->status, 400);
  EXPECT_EQ(said->reason, "resend_confirmation_required");
  EXPECT_EQ(said->message, kMsgUnansweredCreateOffer);
  // An empty list rules out a query of the service as well as a resend.
  EXPECT_TRUE(calls.empty());
  // Nothing is concluded: the offer stays open.
  const model::Task row = Row();
  EXPECT_EQ(row.recovery_outcome.value_or(""), "");
  EXPECT_EQ(row.provider_request_id, "");
}

TEST_F(UnansweredCreateQueryTest, TheConfirmedResendSendsOnceAndTheJobItNamesIsFollowed) {
  auto got = Query(WithResendConfirmed(Context::Background()));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->recovered);
  // The order matters: the id "u7" exists only after the resend, the query needs it, and the
  // completion must already see it on the task.
  EXPECT_EQ(calls, (std::vector<std::string>{"resend T-up", "query u7", "complete T-up u7"}));
  EXPECT_EQ(Row().provider_request_id, "u7");
  EXPECT_EQ(Row().lease_owner, "");
}

// Two confirmations read the task before either sent: the one that claims
// the lease second finds the job the first named and sends nothing.
TEST_F(UnansweredCreateQueryTest, ASecondConfirmationAfterTheFirstResendSendsNothing) {
  // This copy still has an empty job id. Passed in after the first resend, it would cause a second
  // one if the query trusted it instead of the stored row.
  const model::Task read_before = Row();
  ASSERT_TRUE(QueryFailedVideoTaskWithDeps(WithResendConfirmed(Context::Background()), Row(), "u1",
                                           Deps()));
  // Forgets the first confirmation's calls, so the list below belongs to the second alone.
  calls.clear();
  auto again = QueryFailedVideoTaskWithDeps(WithResendConfirmed(Context::Background()), read_before,
                                            "u1", Deps());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(calls, (std::vector<std::string>{"query u7", "complete T-up u7"}));
}

TEST_F(UnansweredCreateQueryTest, AResendTheServiceRefusesConcludesLikeARefusedQuery) {
  failure::MediaHTTPError refused;
  refused.status_code = 422;
  resend_error = failure::NewMediaHTTPError(refused);
  auto got = Query(WithResendConfirmed(Context::Background()));
  ASSERT_FALSE(got);
  EXPECT_EQ(calls, (std::vector<std::string>{"resend T-up"}));
  EXPECT_EQ(Row().recovery_outcome.value_or(""), "no_result");

  // A resend that got no answer leaves the task open for another try.
  ASSERT_TRUE(db_->Exec("UPDATE tasks SET recovery_outcome = NULL WHERE id = 'T-up'"));
  calls.clear();
  // A plain error carries no HTTP status, unlike the 422 above, so it says nothing definite about
  // the create.
  resend_error = Error::New("connection reset");
  ASSERT_FALSE(Query(WithResendConfirmed(Context::Background())));
  EXPECT_EQ(calls, (std::vector<std::string>{"resend T-up"}));
  EXPECT_EQ(Row().recovery_outcome.value_or(""), "");
  EXPECT_EQ(Row().provider_request_id, "");
}

// The service's refusal of a resend is its answer, never this program's
// fault: a 4xx or 502 in words. A definite one concludes the task and its
// words stop offering the resend: a second confirmation sends nothing.
TEST_F(UnansweredCreateQueryTest, AResendTheServiceRefusesIsSaidInWordsAndConcludedWhereItIsFinal) {
  // `status` and `code` are what the service answers; `answered`, `reason` and `message` are what
  // the client must get. An empty `outcome` means the task stays open.
  struct Case {
    int status;
    std::string code;
    int answered;
    std::string reason;
    std::string message;
    std::string outcome;
  };
  // The status alone does not decide: 409 with "idempotency_conflict" concludes as unrecoverable,
  // while 409 with "idempotency_key_reused" answers 502 and leaves the offer open.
  const Case cases[] = {
      {409, "idempotency_conflict", 409, "idempotency_conflict", kMsgResendKeyHeld,
       "unrecoverable"},
      {413, "", 400, "resend_refused", kMsgResendRefusedNoResult, "no_result"},
      {404, "", 400, "resend_refused", kMsgResendRefused, "unrecoverable"},
      {409, "idempotency_key_reused", 502, "resend_unconfirmed", kMsgResendUnconfirmed, ""},
      {429, "", 502, "resend_unconfirmed", kMsgResendUnconfirmed, ""},
  };
  // The cases share one row, so each first clears the outcome and restores the offering words,
  // which a concluded case before it has replaced.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.code);
    ASSERT_TRUE(db_->Exec("UPDATE tasks SET recovery_outcome = NULL, error = '" +
                          std::string(failure::kMsgUnansweredCreateReason) + "。" +
                          std::string(failure::kMsgUnansweredCreateAction) +
                          "' WHERE id = 'T-up'"));
    calls.clear();
    failure::MediaHTTPError refused;
    refused.status_code = c.status;
    refused.task_error.code = c.code;
    resend_error = failure::NewMediaHTTPError(refused);
    auto got = Query(WithResendConfirmed(Context::Background()));
    ASSERT_FALSE(got);
    const AppError* said = FindAppError(got.error());
    ASSERT_NE(said, nullptr) << got.error().Text();
    EXPECT_EQ(said->status, c.answered);
    EXPECT_EQ(said->reason, c.reason);
    EXPECT_EQ(said->message, c.message);
    EXPECT_EQ(calls, (std::vector<std::string>{"resend T-up"}));
    const model::Task row = Row();
    EXPECT_EQ(row.recovery_outcome.value_or(""), c.outcome);
    EXPECT_EQ(row.provider_request_id, "");
    // The lease must be given up after a refusal too, or the next case could not claim it.
    EXPECT_EQ(row.lease_owner, "");
    if (c.outcome.empty()) {
      // Open: the offer stands and may be taken again.
      EXPECT_TRUE(failure::IsUnansweredCreateMessage(row.error)) << row.error;
      continue;
    }
    EXPECT_EQ(row.error, c.message);
    // Concluded: neither a question nor another confirmation sends the
    // same bytes again, and neither offers to.
    calls.clear();
    // Both contexts must get the same refusal: once concluded, a confirmation changes nothing.
    for (const Context& ctx : {Context::Background(), WithResendConfirmed(Context::Background())}) {
      auto again = Query(ctx);
      ASSERT_FALSE(again);
      const AppError* refusal = FindAppError(again.error());
      ASSERT_NE(refusal, nullptr) << again.error().Text();
      EXPECT_EQ(refusal->status, 400);
      EXPECT_EQ(refusal->reason, "resend_concluded");
      EXPECT_EQ(refusal->message, c.message);
    }
    EXPECT_TRUE(calls.empty());
  }
}

// A resent job that still runs: the task says it was sent again and runs,
// no longer that its request went unanswered.
TEST_F(UnansweredCreateQueryTest, AResentJobStillRunningIsSaidToRun) {
  running = true;
  auto got = Query(WithResendConfirmed(Context::Background()));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->recovered);
  EXPECT_EQ(calls, (std::vector<std::string>{"resend T-up", "query u7"}));
  const model::Task row = Row();
  EXPECT_EQ(row.status, "failed");
  // The id is stored although the task stays failed, so a later query can ask for "u7" instead of
  // sending the create again.
  EXPECT_EQ(row.provider_request_id, "u7");
  EXPECT_EQ(row.stage, model::kTaskStageCreateResent);
  EXPECT_EQ(row.error, kMsgCreateResent);
  EXPECT_EQ(row.recovery_outcome.value_or(""), "");
}

TEST_F(UnansweredCreateQueryTest, PastItsWindowTheCreateIsNeverResentAndTheTaskConcluded) {
  // One second before 23 hours the offer still stands. The next second reaches exactly 23 hours,
  // where even a confirmed request is refused, so the limit itself is outside the window.
  clock_.Advance(hours(23) - seconds(1));
  EXPECT_EQ(FindAppError(Query(Context::Background()).error())->message, kMsgUnansweredCreateOffer);
  clock_.Advance(seconds(1));
  auto got = Query(WithResendConfirmed(Context::Background()));
  ASSERT_FALSE(got);
  EXPECT_EQ(FindAppError(got.error())->message, kMsgUnansweredCreateExpired);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(Row().recovery_outcome.value_or(""), "unrecoverable");
  // Its words no longer offer the resend.
  EXPECT_EQ(Row().error, kMsgUnansweredCreateExpired);
}

TEST_F(UnansweredCreateQueryTest, WithoutAKeptCreateTheTaskHasNoJobToAskFor) {
  // With no kept create there is nothing to resend, so the confirmation given below has no effect.
  kept_at.reset();
  auto got = Query(WithResendConfirmed(Context::Background()));
  ASSERT_FALSE(got);
  EXPECT_EQ(FindAppError(got.error())->message, "该任务没有可恢复的上游任务 ID");
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace zolvex::task
