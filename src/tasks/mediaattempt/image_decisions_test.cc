/*
 * Checks the rules that park, resend, refuse or repeat an image request, most of them against real
 * rows in the test database. The fixture freezes a request for task T1, then SQL updates put the
 * submission and attempt into the state a case needs before the service is asked. Time comes from
 * a fake clock, so delays and the replay window are compared exactly. The resend rules need no
 * database and are tested as plain functions. One test follows a lost reply from the send through
 * parking to the refused retry.
 */
#include <gtest/gtest.h>

#include "base/kernel/app_error.h"
#include "providers/failure/errors.h"
#include "store/repository/catalogue/logical_model_store.h"
#include "tasks/mediaattempt/media_attempt_test_support.h"

namespace zolvex::mediaattempt {
namespace {

// Provider refusals as the transport reports them. Built member by member:
// designated initializers that skip members warn under GCC 12's -Wextra.
Error HttpRefusal(int status, std::string body = "{}", bool replayed = false) {
  failure::HTTPError e;
  e.status_code = status;
  e.body = std::move(body);
  e.idempotency_replayed = replayed;
  return failure::NewHTTPError(std::move(e));
}
// Builds a media task error that carries just a code, the member ImageTaskEnded looks at.
Error MediaTaskCode(std::string code) {
  failure::MediaTaskError e;
  e.code = std::move(code);
  return failure::NewMediaTaskError(std::move(e));
}

}  // namespace
}  // namespace zolvex::mediaattempt

namespace zolvex::mediaattempt {
namespace {

using std::chrono::seconds;

// Adds row helpers to the shared fixture; the tests below rely on it for task T1, attempt A1 and
// user u1.
class ImageDecisionsTest : public MediaAttemptTest {
 protected:
  // Freezes a request and forces its counters. The update has no WHERE clause and so touches each
  // submission row present. A failed ASSERT leaves just this helper, not the calling test.
  void FreezeRow(int send_count, bool accepted) {
    ASSERT_TRUE(Freeze(ImageRequest()));
    Exec("UPDATE image_submissions SET send_count = ?, response_accepted = ?",
         {int64_t{send_count}, int64_t{accepted}});
  }
  // Reads one column of T1 as text. The name is pasted into the SQL, so pass literals. A failed
  // query and a missing value both read as an empty string.
  std::string TaskValue(const std::string& column) {
    auto v = db_->QueryValue("SELECT " + column + " FROM tasks WHERE id = 'T1'");
    return v && *v ? (*v)->AsText() : "";
  }
};

// Walks the delay table through the database, so the stage, the released lease and the poll time
// are checked along with the number.
TEST_F(ImageDecisionsTest, AParkedImageWaitsLongerTheMoreItWasSent) {
  struct Case {
    int sends;
    bool accepted;
    const char* stage;
    Duration delay;
  };
  // Sends 0 and 1 share the 60 second step. At 5 sends the doubling reaches 960 seconds and is cut
  // to 900, and 9 sends stay there.
  const Case cases[] = {
      {3, false, "正在恢复图片结果", seconds(15)},
      {0, true, "图片已生成，保存失败，将稍后重试", seconds(60)},
      {1, true, "图片已生成，保存失败，将稍后重试", seconds(60)},
      {2, true, "图片已生成，保存失败，将稍后重试", seconds(120)},
      {3, true, "图片已生成，保存失败，将稍后重试", seconds(240)},
      {5, true, "图片已生成，保存失败，将稍后重试", seconds(900)},
      {9, true, "图片已生成，保存失败，将稍后重试", seconds(900)},
  };
  // One row serves all cases; the loop rewrites its counters instead of freezing again.
  FreezeRow(0, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sends << (c.accepted ? " accepted" : ""));
    Exec("UPDATE image_submissions SET send_count = ?, response_accepted = ?",
         {int64_t{c.sends}, int64_t{c.accepted}});
    // Parking clears the lease owner, so the lease must be restored before each case or the next
    // call would be refused.
    Exec(
        "UPDATE tasks SET status = 'running', lease_owner = 'w1', lease_expires_at = ?, "
        "next_poll_at = NULL",
        {clock_.Now() + std::chrono::hours(1)});
    ASSERT_TRUE(service_->DeferImageRecovery(Task()));
    // A parked task keeps the status running; the empty owner and the poll time are what mark it
    // as waiting.
    EXPECT_EQ(TaskValue("status"), "running");
    EXPECT_EQ(TaskValue("stage"), c.stage);
    EXPECT_EQ(TaskValue("lease_owner"), "");
    // Holds because the fake clock stands still between the call and the query.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE next_poll_at = ?", {clock_.Now() + c.delay}),
              1);
  }
  // Parking only applies to the lease holder.
  model::Task other = Task();
  // Changes the copy in memory, so the service is asked on behalf of a worker that does not hold
  // the lease.
  other.lease_owner = "w2";
  auto lost = service_->DeferImageRecovery(other);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(repository::kErrTaskStateChanged)) << lost.error().Text();
}

// Covers both halves of the parking rule: unaccepted rows need a recovery error caused by a
// deadline and dispatches left, accepted rows need an error that leaves the result open.
TEST_F(ImageDecisionsTest, OnlyAnImageThatMayExistIsParked) {
  // The wrapper satisfies the recovery check and its cause the deadline check; an unaccepted row
  // needs both.
  const Error deadline_recovery = failure::NewImageRecoveryError(kErrDeadlineExceeded);
  const Error unavailable = HttpRefusal(503);
  struct Case {
    const char* name;
    int sends;
    bool accepted;
    Error err;
    bool succeeded;
    bool defer;
  };
  // The sends of 11 and 12 sit on either side of the dispatch limit. In the last two cases
  // succeeded is true and the veto still wins.
  const Case cases[] = {
      {"unaccepted, stopped at a deadline after 11 sends", 11, false, deadline_recovery, false,
       true},
      {"unaccepted, after 12 sends", 12, false, deadline_recovery, false, false},
      {"unaccepted, a plain 503", 1, false, unavailable, false, false},
      {"accepted, the result failed to save", 1, true, Error::New("disk"), true, true},
      {"accepted, a 503 on resend", 2, true, unavailable, false, true},
      {"accepted, cancelled", 1, true, kErrCanceled, true, false},
      {"accepted, request never sent", 1, true,
       failure::NewRequestNotSentError(Error::New("refused")), true, false},
  };
  FreezeRow(0, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("UPDATE image_submissions SET send_count = ?, response_accepted = ?",
         {int64_t{c.sends}, int64_t{c.accepted}});
    // The decision changes no row, so the cases do not influence one another.
    EXPECT_EQ(service_->ShouldDeferImageRecovery(c.err, c.succeeded, Task()), c.defer);
  }
  // Puts the row into a state that would be parked, so the two refusals below come from the task
  // type and from the clock.
  Exec("UPDATE image_submissions SET send_count = 1, response_accepted = 1");
  model::Task video = Task();
  video.type = "zadavu_video";
  EXPECT_FALSE(service_->ShouldDeferImageRecovery(Error::New("disk"), true, video));
  // By now the replay window has closed, and the save failure that was parked in the loop is
  // refused.
  clock_.Advance(std::chrono::hours(23));
  EXPECT_FALSE(service_->ShouldDeferImageRecovery(Error::New("disk"), true, Task()));
}

// Steps one attempt through its dispatch states, first without a submission row and then with one.
TEST_F(ImageDecisionsTest, ARetryThatCouldPayTwiceIsRefused) {
  // Checks the whole application error, not just the failure, because a database error must not
  // pass for a refusal.
  auto refused = [](const Status& st) {
    if (st) return false;
    const AppError* app = FindAppError(st.error());
    return app != nullptr && app->status == 400 && app->code == 400 &&
           app->reason == "invalid_argument" &&
           app->message == "图片请求可能已经生成，请保留任务记录并联系支持查询结果，不要重复提交";
  };
  // No attempt at all.
  Exec("DELETE FROM route_attempts");
  // With the attempt deleted there is no sign of a dispatch, so the retry is allowed.
  EXPECT_TRUE(service_->ValidateImageTaskRetry(Task()));
  Exec(
      "INSERT INTO route_attempts (id, task_id, route_run, attempt_number, status, "
      "dispatch_state, started_at) VALUES ('A1', 'T1', 1, 1, 'failed', 'accepted', ?)",
      {clock_.Now()});
  // Accepted, and no frozen request to show what was sent.
  EXPECT_TRUE(refused(service_->ValidateImageTaskRetry(Task())));
  // Still without a submission row: not_sent is enough to allow the retry.
  Exec("UPDATE route_attempts SET dispatch_state = 'not_sent'");
  EXPECT_TRUE(service_->ValidateImageTaskRetry(Task()));
  // A frozen request refused without a job may go again until accepted.
  FreezeRow(1, false);
  // The state must be rejected_no_job here, since with a row present not_sent would be refused.
  Exec("UPDATE route_attempts SET dispatch_state = 'rejected_no_job'");
  EXPECT_TRUE(service_->ValidateImageTaskRetry(Task()));
  // The same refusal with an accepted response recorded: acceptance outweighs the dispatch state.
  Exec("UPDATE image_submissions SET response_accepted = 1");
  EXPECT_TRUE(refused(service_->ValidateImageTaskRetry(Task())));
  // Acceptance is taken back first, so the next refusal is due to the unknown state alone.
  Exec("UPDATE image_submissions SET response_accepted = 0");
  Exec("UPDATE route_attempts SET dispatch_state = 'submission_unknown'");
  EXPECT_TRUE(refused(service_->ValidateImageTaskRetry(Task())));
  // The database state would still refuse an image task; the other type is let through before any
  // row is read.
  model::Task video = Task();
  video.type = "zadavu_video";
  EXPECT_TRUE(service_->ValidateImageTaskRetry(video));
}

// Runs on constructed errors alone and therefore needs no fixture.
TEST(ResendRulesTest, OnlyAnswersThatLeaveTheResultOpenAreResent) {
  auto http = [](int status, std::string body = "{}", bool replayed = false) {
    return HttpRefusal(status, std::move(body), replayed);
  };
  struct Case {
    const char* name;
    Error err;
    bool resend;
  };
  // The last column follows the order of the rules: the expired and pending codes override their
  // statuses, the replay flag overrides the 500, and the preparation error overrides the EOF it
  // wraps.
  const Case cases[] = {
      {"503", http(503), true},
      {"408", http(408), true},
      {"429", http(429), false},
      {"400", http(400), false},
      {"500 replayed", http(500, "{}", true), false},
      {"expired result", http(503, R"({"error":{"code":"image_result_expired"}})"), false},
      {"pending submission", http(409, R"({"error":{"code":"image_submission_pending"}})"), true},
      {"connection ended early", outbound::kErrUnexpectedEOF, true},
      {"cancelled", kErrCanceled, false},
      {"preparation", failure::NewRequestPreparationError(outbound::kErrEOF), false},
      {"open circuit", failure::NewCircuitOpenError(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RetrySameImageSubmission(c.err), c.resend);
  }
  // An ordinary code ends the task, while the two codes after it say that a result may still come.
  EXPECT_TRUE(ImageTaskEnded(MediaTaskCode("invalid_request")));
  EXPECT_FALSE(ImageTaskEnded(MediaTaskCode("media_result_unknown")));
  EXPECT_FALSE(ImageTaskEnded(MediaTaskCode("media_delivery_pending")));
  // The extra layer of context shows that the check searches the chain of causes.
  EXPECT_TRUE(IsImageRecoveryError(
      Error::Wrap("context", failure::NewImageRecoveryError(Error::New("x")))));
}

}  // namespace
}  // namespace zolvex::mediaattempt

namespace zolvex::mediaattempt {
namespace {

// The whole road of an image whose reply never comes: the send gives up at
// its deadline, the task is parked instead of failed, the window ends, and
// a retry that could pay twice is refused.
TEST_F(ImageDecisionsTest, ALostReplyParksTheTaskUntilItsWindowEnds) {
  // The fake provider takes the request and drops the connection, which leaves the sender unable
  // to tell whether an image was made.
  provider_.Handle("/v1/images/generations", [](const testing::FakeRequest&) {
    testing::FakeResponse r;
    r.drop = true;
    return r;
  });
  auto row = Freeze(ImageRequest());
  ASSERT_TRUE(row) << row.error().Text();
  // The resend waits on the fake clock, which does not move: the run's
  // deadline ends the wait.
  Context run = CallContext().WithTimeout(std::chrono::milliseconds(500));
  // Ends by the 500 millisecond limit of the run, so the error is a recovery error with a deadline
  // as its cause.
  auto reply = service_->SendImageSubmission(run, *row, Task());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(IsImageRecoveryError(reply.error())) << reply.error().Text();
  // One request reached the provider; the wait for the resend was cut short.
  EXPECT_EQ(Creates(), 1u);

  // The row is unaccepted, so this passes through the rule for dispatches left plus a deadline.
  ASSERT_TRUE(service_->ShouldDeferImageRecovery(reply.error(), false, Task()));
  ASSERT_TRUE(service_->DeferImageRecovery(Task()));
  EXPECT_EQ(TaskValue("status"), "running");
  EXPECT_EQ(TaskValue("stage"), "正在恢复图片结果");
  // An unaccepted submission is looked at again after a flat 15 seconds, whatever its send count.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM tasks WHERE next_poll_at = ?", {clock_.Now() + seconds(15)}), 1);

  // Moves past the replay window without touching the row.
  clock_.Advance(std::chrono::hours(23));
  // This context lacks the short limit of the first run, so the refusal comes from the closed
  // window. The create count below stays at 1, which shows that nothing was sent.
  auto late = service_->SendImageSubmission(CallContext(), Stored(), Task());
  ASSERT_FALSE(late);
  EXPECT_TRUE(IsImageRecoveryError(late.error()));
  EXPECT_TRUE(late.error().Is(kErrImageReplayWindowOver)) << late.error().Text();
  EXPECT_EQ(Creates(), 1u);
  // The error is a recovery error again, but a closed window forbids parking.
  EXPECT_FALSE(service_->ShouldDeferImageRecovery(late.error(), false, Task()));
  // Once parking is over, the retry is still refused, because the lost reply may have belonged to
  // a finished image.
  auto retry = service_->ValidateImageTaskRetry(Task());
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().Text(),
            "图片请求可能已经生成，请保留任务记录并联系支持查询结果，不要重复提交");
}

}  // namespace
}  // namespace zolvex::mediaattempt

namespace zolvex::mediaattempt {
namespace {

// Checks the new attempt, its row and its frozen request first, then the three situations in which
// no new attempt may be made.
TEST_F(ImageDecisionsTest, AThrottledRefusalGoesAgainAsTheSameRequestUnderANewKey) {
  const Error throttled = HttpRefusal(429, R"({"error":{"code":"rate_limit_exceeded"}})");
  FreezeRow(1, false);
  Exec("UPDATE route_attempts SET dispatch_state = 'rejected_no_job'");
  // Kept for the calls below as well: after the first retry the latest attempt is the new one, and
  // the refused one must be passed explicitly.
  auto rejected = repository::LatestRouteAttempt(repo_, "T1");
  ASSERT_TRUE(rejected) << rejected.error().Text();

  auto next = service_->RetryRejectedImageAttempt(Task(), *rejected, throttled);
  ASSERT_TRUE(next) << next.error().Text();
  // The outer result tells whether the call worked, the inner optional whether a retry was made;
  // each is checked on its own.
  ASSERT_TRUE(next->has_value());
  const model::RouteAttempt& a = **next;
  EXPECT_TRUE(a.id.starts_with("ATTEMPT")) << a.id;
  EXPECT_EQ(a.attempt_number, 2);
  EXPECT_EQ(a.status, "selected");
  EXPECT_EQ(a.dispatch_state, "not_sent");
  // The old row must survive next to the new one, as both are read back and compared.
  auto old_row = repository::ImageSubmission(repo_, "A1", "T1", "u1");
  auto new_row = repository::ImageSubmission(repo_, a.id, "T1", "u1");
  ASSERT_TRUE(old_row && new_row);
  // The new submission starts its own count and does not inherit the one send of the old row.
  EXPECT_EQ(new_row->send_count, 0);
  auto old_wire = service_->ImageSubmissionWire(*old_row);
  auto new_wire = service_->ImageSubmissionWire(*new_row);
  ASSERT_TRUE(old_wire && new_wire);
  EXPECT_EQ(new_wire->Headers().Get("Idempotency-Key"), SubmissionKey("T1", a.id));
  // A second value would mean that the old key was kept beside the new one.
  EXPECT_EQ(new_wire->Headers().Values("Idempotency-Key").size(), 1u);
  // Putting the old key back and comparing the encodings proves that the key is the sole
  // difference between the two requests.
  WireRequest same_key = *new_wire;
  for (auto& [name, values] : same_key.header) {
    if (name == "Idempotency-Key") values = {SubmissionKey("T1", "A1")};
  }
  EXPECT_EQ(EncodeWireRequest(same_key), EncodeWireRequest(*old_wire));

  // Not after the provider accepted, not for a plain failure, and never for
  // the managed account's work.
  Exec("UPDATE image_submissions SET response_accepted = 1 WHERE attempt_id = 'A1'");
  // Attempt state and error still qualify, so the accepted flag alone stops the retry.
  auto accepted = service_->RetryRejectedImageAttempt(Task(), *rejected, throttled);
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(accepted->has_value());
  Exec("UPDATE image_submissions SET response_accepted = 0 WHERE attempt_id = 'A1'");
  // The row is unaccepted again; now the error is no throttle.
  auto plain = service_->RetryRejectedImageAttempt(Task(), *rejected, HttpRefusal(503));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_value());
  // Changes the task in memory only. The credential reference is enough to mark the work as
  // managed, although row and error would allow a retry.
  model::Task managed = Task();
  managed.input_json = R"({"config":{"credentialRef":"zolvex"}})";
  auto none = service_->RetryRejectedImageAttempt(managed, *rejected, throttled);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// The configuration of an image task: what its stored input says wins;
// what it leaves open comes from the attempt and the frozen request, whose
// address gives a base only up to a "/v1" segment.
TEST_F(ImageDecisionsTest, TheRecoveryConfigFillsGapsFromTheFrozenRequest) {
  // The stored input, the path of the frozen request, and the configuration expected from the two.
  struct Case {
    const char* name;
    std::string input;
    std::string path;
    bool has_base;
    std::string base_url;
    std::string api_key;
  };
  // In the second case base and key both come from the frozen request. In the third the key is
  // still found, but a path without a version segment gives no base.
  const Case cases[] = {
      {"input first", R"({"config":{"baseUrl":"https://in.example/v1","apiKey":"sk-in"}})",
       "/v1/images/generations", true, "https://in.example/v1", "sk-in"},
      {"frozen", "{}", "/v1/images/generations", true, provider_.URL("/v1"), "sk-test"},
      {"frozen without a version segment", "{}", "/images/generations", false, "", "sk-test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are emptied so that each case freezes a request with its own address.
    Exec("DELETE FROM image_submissions");
    Exec("DELETE FROM image_submission_requests");
    Exec("UPDATE tasks SET input_json = ?", {c.input});
    outbound::HttpRequest request = ImageRequest();
    request.url = provider_.URL(c.path);
    ASSERT_TRUE(Freeze(request));
    model::Task task = Task();
    // The service reads the input from the task it is handed, so the copy gets the text of the
    // case too.
    task.input_json = c.input;
    // Returns a plain value with no error to check: sources that cannot be read leave gaps.
    const Service::RecoveryConfig resolved = service_->ResolveImageRecoveryConfig(task);
    EXPECT_EQ(resolved.has_base_url, c.has_base);
    EXPECT_EQ(resolved.config.base_url, c.base_url);
    EXPECT_EQ(resolved.config.api_key, c.api_key);
    // The frozen request was matched to the configured channel.
    EXPECT_EQ(resolved.config.channel_id, "c1");
  }
}

}  // namespace
}  // namespace zolvex::mediaattempt
