/*
 * Drives image recovery through Service against a fake provider and a real task store, then checks
 * what was saved, sent and written back to the task row. A fixture first puts task T1 into a
 * failed state; a test then adds a receipt row or scripts an answer and calls a recovery method.
 * Three sources can settle a failed image: a replay of the frozen request, a stored create
 * receipt, and, for the managed service, a query by job id. Recovery claims the task's lease
 * first, so the lease columns have to be free before a call that is meant to proceed. The fixtures
 * share one store and one completion recorder, so tests that loop over cases reset rows and
 * compare counts before and after.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/testing/fake_managed_service.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/managed/managed_image.h"
#include "providers/generation/runtime.h"
#include "store/repository/tasks/task_progress.h"
#include "tasks/managed/media_client.h"
#include "tasks/mediaattempt/media_attempt_test_support.h"

namespace zolvex::mediaattempt {
namespace {

using std::chrono::seconds;
using testing::FakeRequest;
using testing::FakeResponse;

// Stands in for the step that completes a task: it records the task id and result JSON and leaves
// the task row untouched. A task that was "completed" here therefore keeps status failed in the
// store, and tests judge completion by what was recorded.
class SavedCompletions final : public Completion {
 public:
  Status Save(model::Task& task, std::string_view result_json, std::string_view,
              bool) const override {
    // Save is const in the interface, so the mutex and the list are mutable. The lock keeps the
    // recorder usable if the service saves from another thread.
    std::lock_guard lock(mu_);
    saved_.emplace_back(task.id, std::string(result_json));
    return Ok();
  }
  // Returns a copy made under the lock, so a test can go on reading it while later saves append to
  // the original.
  std::vector<std::pair<std::string, std::string>> saved() const {
    std::lock_guard lock(mu_);
    return saved_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::pair<std::string, std::string>> saved_;
};

class ImageRecoveryTest : public MediaAttemptTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the options below copy members it owns, such as repo_
    // and connections_.
    MediaAttemptTest::SetUp();
    Options o;
    o.repo = repo_;
    o.secrets = localcrypto::TaskCodec{dir_.path().string()};
    o.connections = connections_;
    o.completion = completions_;
    service_ = std::make_unique<Service>(std::move(o));
  }
  // The task as a run that lost its reply left it: its frozen request was
  // dispatched (and, when accepted, answered), then the task failed.
  void FailAfterDispatch(bool accepted) {
    // A failed ASSERT leaves this helper but not the calling test, which would then carry on with
    // the task not prepared. Freeze has to come before the updates: they modify existing rows and
    // would match nothing without them.
    ASSERT_TRUE(Freeze(ImageRequest()));
    // There is no WHERE clause, so every submission row changes; this relies on the test holding a
    // single task. The count of 1 stands for the lost dispatch, so a replay brings it to 2.
    Exec("UPDATE image_submissions SET send_count = 1, response_accepted = ?", {int64_t{accepted}});
    Exec("UPDATE route_attempts SET dispatch_state = ?",
         {std::string(accepted ? "accepted" : "submission_unknown")});
    // The lease is cleared as well as the status, since a lease still held would make recovery
    // skip the task.
    Exec(
        "UPDATE tasks SET status = 'failed', lease_owner = '', lease_expires_at = NULL, "
        "stage = 'submission_unknown'");
  }
  // Reads one column of T1 as text. NULL, an empty string and a failed query all come back as "",
  // so an expectation of "" cannot tell them apart. The column name is pasted into the SQL, so
  // pass literals.
  std::string TaskValue(const std::string& column) {
    auto v = db_->QueryValue("SELECT " + column + " FROM tasks WHERE id = 'T1'");
    return v && *v ? (*v)->AsText() : "";
  }

  // Shared with the service through Options, which lets a test read what the service saved, even
  // after service_ is replaced.
  std::shared_ptr<SavedCompletions> completions_ = std::make_shared<SavedCompletions>();
};

TEST_F(ImageRecoveryTest, AFailedImageIsCompletedFromAReplayOfItsFrozenRequest) {
  provider_.Handle("/v1/images/generations",
                   [](const FakeRequest&) { return FakeResponse::Text(200, ImageReply()); });
  FailAfterDispatch(true);
  ASSERT_TRUE(service_->RecoverFailedImages(CallContext(), 0));
  auto saved = completions_->saved();
  ASSERT_EQ(saved.size(), 1u);
  auto result = ParseJsonObject(saved[0].second);
  ASSERT_TRUE(result) << saved[0].second;
  EXPECT_EQ(result->at("mode"), "image");
  EXPECT_EQ(result->at("images").as_array().size(), 1u);
  // One replay under the attempt's key, claimed under the recovery lease,
  // which is released afterwards.
  ASSERT_EQ(Creates(), 1u);
  EXPECT_EQ(provider_.Requests().back().Header("Idempotency-Key"), SubmissionKey("T1", "A1"));
  // One dispatch set by the fixture plus the replay gives 2, while the provider saw a single
  // create because the first dispatch exists in the store alone.
  EXPECT_EQ(Stored().send_count, 2);
  EXPECT_EQ(TaskValue("lease_owner"), "");
  EXPECT_EQ(service_->ImageRecoveryCursor(), "");
}

TEST_F(ImageRecoveryTest, AReplayTellsWhetherToConcludeOrLookAgain) {
  struct Case {
    const char* name;
    FakeResponse answer;
    const char* outcome;  // "" when none is recorded
    std::optional<Duration> next_poll;
  };
  // The first two answers are final, so an outcome is recorded and no further look is planned. A
  // 503 says nothing about the image, so the outcome stays NULL, read as "", and a next look is
  // scheduled.
  const Case cases[] = {
      {"forbidden", FakeResponse::Text(403, R"({"error":{"message":"no"}})"), "unrecoverable",
       std::nullopt},
      {"result expired", FakeResponse::Text(409, R"({"error":{"code":"image_result_expired"}})"),
       "unrecoverable", std::nullopt},
      // Two dispatches counted: the next look is 30 s x 2^2 away.
      {"unavailable", FakeResponse::Text(503, "{}"), "", seconds(120)},
  };
  FailAfterDispatch(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every replay raises the count and the delay grows with it. Without this reset the 503 case
    // would start from a higher count and miss the expected 120 s.
    Exec("UPDATE image_submissions SET send_count = 1");
    // Clears what the previous case wrote, so that a recorded outcome or poll time can come from
    // the current case alone.
    Exec("UPDATE tasks SET recovery_outcome = NULL, next_poll_at = NULL");
    provider_.Handle("/v1/images/generations", [&](const FakeRequest&) { return c.answer; });
    (void)service_->RecoverFailedImage(CallContext(), Task());
    EXPECT_EQ(TaskValue("recovery_outcome"), c.outcome);
    if (c.next_poll) {
      // The poll time is matched exactly, which works because the test clock does not move between
      // the recovery and this query.
      EXPECT_EQ(
          Count("SELECT COUNT(*) FROM tasks WHERE next_poll_at = ?", {clock_.Now() + *c.next_poll}),
          1);
    } else {
      EXPECT_EQ(TaskValue("next_poll_at"), "");
    }
    EXPECT_EQ(TaskValue("status"), "failed");
    EXPECT_EQ(TaskValue("lease_owner"), "");
  }
  EXPECT_TRUE(completions_->saved().empty());
}

TEST_F(ImageRecoveryTest, ACompleteSuccessReceiptCompletesTheTaskWithoutSending) {
  FailAfterDispatch(false);
  const std::string image = provider_.URL("/files/a.png");
  // A create receipt for T1 with status 200 and a body naming one image URL. The submission itself
  // is still marked as unanswered, so the result can come from this row alone.
  Exec(
      "INSERT INTO api_call_logs (id, user_id, task_id, capability, request_kind, method, "
      "status_code, status, api_format, path, response_body, started_at, created_at) VALUES "
      "('L1', 'u1', 'T1', 'image', 'create', 'POST', 200, 'succeeded', 'openai', "
      "'/v1/images/generations', ?, ?, ?)",
      {std::string(R"({"data":[{"url":")") + image + R"("}]})", clock_.Now(), clock_.Now()});
  ASSERT_TRUE(service_->RecoverFailedImage(CallContext(), Task()));
  auto saved = completions_->saved();
  ASSERT_EQ(saved.size(), 1u);
  auto result = ParseJsonObject(saved[0].second);
  ASSERT_TRUE(result) << saved[0].second;
  // The saved URL is the one in the receipt, and no create reached the provider, so the image was
  // not generated a second time.
  EXPECT_EQ(result->at("images").as_array().at(0).at("url"), boost::json::value(image));
  EXPECT_EQ(Creates(), 0u);
}

TEST_F(ImageRecoveryTest, ATaskHeldByAnotherRecoveryIsSkipped) {
  FailAfterDispatch(true);
  // The lease ends five minutes from now, so it is still valid when recovery tries to claim the
  // task.
  Exec("UPDATE tasks SET lease_owner = 'manual-recovery:other', lease_expires_at = ?",
       {clock_.Now() + std::chrono::minutes(5)});
  auto held = service_->RecoverFailedImage(CallContext(), Task());
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().Is(repository::kErrTaskProviderRecoveryRunning));
  // The batch skips it silently.
  EXPECT_TRUE(service_->RecoverFailedImages(CallContext(), 0));
  EXPECT_EQ(Creates(), 0u);
  // A recovery that failed to claim the lease must not release it either, or it would free a task
  // someone else is working on.
  EXPECT_EQ(TaskValue("lease_owner"), "manual-recovery:other");
}

// A user's retry asks the create receipt first: only a complete success
// answer completes the task; an answer whose outcome is unknown stops the
// retry, and anything else leaves the retry to generate again.
TEST_F(ImageRecoveryTest, ARetryIsAnsweredFromACompleteSuccessReceiptOnly) {
  struct Case {
    const char* name;
    const char* task_status;
    std::optional<int> receipt_status;  // none: no receipt
    bool handled;
    const char* cause;            // the recovery error's cause, "" when it succeeds
    const char* error_code = "";  // the receipt's
  };
  // The 200 and 201 cases differ in the status code alone: same body, same succeeded status, same
  // failed task. So 201 is not enough to complete the task, even with an image URL in the body.
  // The 500 and 0 rows carry that body too, and it is ignored. Where handled is false the result
  // still holds no error, because leaving the retry to generate again is a normal outcome.
  const Case cases[] = {
      {"complete", "failed", 200, true, ""},
      {"accepted, outcome unknown", "failed", 201, true, "创建请求结果未知"},
      {"refused", "failed", 500, false, ""},
      {"no receipt", "failed", std::nullopt, false, ""},
      {"not failed", "running", 200, false, ""},
      // The connection was refused: nothing left, nothing to wait for.
      {"never sent", "failed", 0, false, "", "request_not_sent"},
  };
  std::vector<std::string> logged;
  Options o;
  o.repo = repo_;
  o.secrets = localcrypto::TaskCodec{dir_.path().string()};
  o.connections = connections_;
  o.completion = completions_;
  // Joins task id, level, message and payload into one string, so a single comparison checks them
  // together. The list is captured by reference and must outlive the calls made through this
  // service.
  o.log = [&](std::string_view, std::string_view task_id, std::string_view level,
              std::string_view message, std::string_view payload) -> Status {
    logged.push_back(std::string(task_id) + " " + std::string(level) + " " + std::string(message) +
                     " " + std::string(payload));
    return Ok();
  };
  // Replaces the service built in SetUp, which has no log callback, while keeping the same store
  // and recorder.
  service_ = std::make_unique<Service>(std::move(o));
  FailAfterDispatch(true);
  const std::string image = provider_.URL("/files/a.png");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The receipt of the previous case has to go, or the "no receipt" case would find one and the
    // fixed id L1 would be inserted again.
    Exec("DELETE FROM api_call_logs");
    // Restores the status per case: "not failed" sets the row to running, and the case after it
    // needs failed again.
    Exec("UPDATE tasks SET status = ?, lease_owner = '', lease_expires_at = NULL",
         {std::string(c.task_status)});
    if (c.receipt_status) {
      Exec(
          "INSERT INTO api_call_logs (id, user_id, task_id, capability, request_kind, method, "
          "status_code, status, api_format, path, error_code, response_body, started_at, "
          "created_at) VALUES ('L1', 'u1', 'T1', 'image', 'create', 'POST', ?, ?, 'openai', "
          "'/v1/images/generations', ?, ?, ?, ?)",
          {int64_t{*c.receipt_status},
           std::string(*c.receipt_status == 500 || *c.receipt_status == 0 ? "failed" : "succeeded"),
           std::string(c.error_code), std::string(R"({"data":[{"url":")") + image + R"("}]})",
           clock_.Now(), clock_.Now()});
    }
    // The recorder and the log grow across cases, so the checks below compare against the size
    // before the call: one more for a completed case, none otherwise.
    const size_t saves_before = completions_->saved().size();
    const size_t logs_before = logged.size();
    model::Task task = Task();
    task.status = c.task_status;
    task.lease_owner.clear();
    task.error = "图片生成失败";
    Service::AcceptedImage got = service_->RecoverAcceptedImage(task);
    EXPECT_EQ(got.handled, c.handled);
    if (std::string_view(c.cause).empty()) {
      EXPECT_TRUE(got.task) << got.task.error().Text();
    } else {
      ASSERT_FALSE(got.task);
      EXPECT_TRUE(IsImageRecoveryError(got.task.error()));
      bool caused = false;
      // The cause may sit anywhere in the error chain, so the links are compared one by one by
      // exact text and a match is remembered.
      got.task.error().Walk([&](const Error& link) {
        caused = caused || link.Text() == c.cause;
        return false;
      });
      EXPECT_TRUE(caused) << got.task.error().Text();
    }
    const bool completed = c.handled && std::string_view(c.cause).empty();
    auto saved = completions_->saved();
    ASSERT_EQ(saved.size(), saves_before + (completed ? 1 : 0));
    ASSERT_EQ(logged.size(), logs_before + (completed ? 1 : 0));
    if (completed) {
      EXPECT_EQ(got.task->id, "T1");
      auto result = ParseJsonObject(saved.back().second);
      ASSERT_TRUE(result) << saved.back().second;
      EXPECT_EQ(result->at("images").as_array().at(0).at("url"), boost::json::value(image));
      // The trailing L1 is the payload: the id of the receipt row the image was recovered from.
      EXPECT_EQ(logged.back(), "T1 info 已从原始成功响应恢复图片，等待取回结果 L1");
    }
    // The recovery lease is released however the recovery ended.
    EXPECT_EQ(TaskValue("lease_owner"), "");
  }
  EXPECT_EQ(Creates(), 0u);
}

TEST_F(ImageRecoveryTest, ARetryDoesNotTakeATaskAnotherRecoveryHolds) {
  FailAfterDispatch(true);
  Exec(
      "INSERT INTO api_call_logs (id, user_id, task_id, capability, request_kind, method, "
      "status_code, status, api_format, path, response_body, started_at, created_at) VALUES "
      "('L1', 'u1', 'T1', 'image', 'create', 'POST', 200, 'succeeded', 'openai', "
      "'/v1/images/generations', ?, ?, ?)",
      {std::string(R"({"data":[{"url":")") + provider_.URL("/files/a.png") + R"("}]})",
       clock_.Now(), clock_.Now()});
  // The receipt alone would complete the task, as the 200 case of the previous test shows, so the
  // foreign lease is what stops it here.
  Exec("UPDATE tasks SET lease_owner = 'manual-recovery:other', lease_expires_at = ?",
       {clock_.Now() + std::chrono::minutes(5)});
  model::Task task = Task();
  task.status = "failed";
  Service::AcceptedImage got = service_->RecoverAcceptedImage(task);
  // Handled with an error, not unhandled: an unhandled result would let the retry generate again
  // while the other recovery may still finish the task.
  EXPECT_TRUE(got.handled);
  ASSERT_FALSE(got.task);
  EXPECT_TRUE(got.task.error().Is(repository::kErrTaskProviderRecoveryRunning));
  EXPECT_TRUE(completions_->saved().empty());
  EXPECT_EQ(TaskValue("lease_owner"), "manual-recovery:other");
}

// A failed image of the managed service that left no submission row the
// managed task query could follow: the older image endpoint, whose job the
// service names by id.
class ImageJobSettlementTest : public ImageRecoveryTest {
 protected:
  void SetUp() override {
    ImageRecoveryTest::SetUp();
    // Freeze is not called here, so the base URL and key for the job query come from this input
    // JSON. The URL points at the fake service.
    Exec(
        "UPDATE tasks SET status = 'failed', lease_owner = '', lease_expires_at = NULL, "
        "input_json = ? WHERE id = 'T1'",
        {R"({"mode":"image","prompt":"fox","config":{"credentialRef":"zolvex","baseUrl":")" +
         managed_.Origin() + R"(/v1","apiKey":"sk-managed-7"}})"});
  }
  // The pass's context: the managed client and the test origin of the
  // managed service.
  Context Managed() const {
    generation::CallRuntime runtime;
    runtime.endpoints.zolvex_video_base_url = managed_.Origin();
    Context ctx = generation::WithRuntime(CallContext(), runtime);
    return generation::WithMediaClientFactory(ctx, managed::MediaClientFactoryFor());
  }
  // One visit of the failed image pass; its own error (the managed query
  // it cannot make) is not what these tests look at.
  void Visit() {
    // Frees the lease so that consecutive visits can claim the task. Task() is then read afresh,
    // so a visit sees what the previous one stored. The poll time is left alone, and a direct call
    // does not wait for it.
    Exec("UPDATE tasks SET lease_owner = '', lease_expires_at = NULL");
    (void)service_->RecoverFailedImage(Managed(), Task());
  }
  std::vector<FakeRequest> Queries(const std::string& job) const {
    return managed_.Requests("GET /v1/images/jobs/" + job);
  }

  testing::FakeManagedService managed_;
};

TEST_F(ImageJobSettlementTest, TheJobsBillingIsStoredUntilItIsSettled) {
  Exec("UPDATE tasks SET image_job_id = 'job-7' WHERE id = 'T1'");
  // The two answers are served in order. The first nests its fields under data with padding and
  // capitals, the second has the state at the top level; both shapes must be read, and " Reserved
  // " must be stored as reserved.
  managed_.Script(
      "GET /v1/images/jobs/job-7",
      {testing::ManagedAnswer::Json(
           200, R"({"id":"job-7","status":"failed","data":{"billing_state":" Reserved ",)"
                R"("reconcile_deadline":" 2027-01-04T00:00:00Z "}})"),
       testing::ManagedAnswer::Json(200, R"({"status":"failed","billing_state":"Refunded"})")});
  Visit();
  ASSERT_EQ(Queries("job-7").size(), 1u);
  EXPECT_EQ(Queries("job-7")[0].Header("Authorization"), "Bearer sk-managed-7");
  EXPECT_EQ(TaskValue("nolt_billing_state"), "reserved");
  EXPECT_EQ(TaskValue("nolt_reconcile_deadline"), "2027-01-04T00:00:00Z");
  // Reserved money is still open: the pass looks again.
  EXPECT_NE(TaskValue("next_poll_at"), "");

  // Settled: the old deadline goes, and no later visit asks again.
  Visit();
  ASSERT_EQ(Queries("job-7").size(), 2u);
  // The second answer has no deadline, so the stored one is cleared rather than kept beside a
  // settled state.
  EXPECT_EQ(TaskValue("nolt_billing_state"), "refunded");
  EXPECT_EQ(TaskValue("nolt_reconcile_deadline"), "");
  Visit();
  EXPECT_EQ(Queries("job-7").size(), 2u);
}

TEST_F(ImageJobSettlementTest, AJobIdIsTakenFromTheCreateReceipt) {
  // The task row has no job id yet; the receipt holds it under data with spaces around it. " job-r
  // " must be trimmed before it is stored and put into the query path.
  Exec(
      "INSERT INTO api_call_logs (id, user_id, task_id, capability, request_kind, method, "
      "status_code, status, api_format, path, response_body, started_at, created_at) VALUES "
      "('L1', 'u1', 'T1', 'image', 'create', 'POST', 202, 'succeeded', 'openai', "
      "'/v1/images/generations', ?, ?, ?)",
      {std::string(R"({"data":{"job_id":" job-r "},"status":"queued"})"), clock_.Now(),
       clock_.Now()});
  managed_.Script("GET /v1/images/jobs/job-r",
                  {testing::ManagedAnswer::Json(200, R"({"billing_state":"precharged"})")});
  Visit();
  EXPECT_EQ(TaskValue("image_job_id"), "job-r");
  EXPECT_EQ(Queries("job-r").size(), 1u);
  EXPECT_EQ(TaskValue("nolt_billing_state"), "precharged");

  // Without a job id anywhere there is nothing to ask.
  Exec("DELETE FROM api_call_logs");
  // With the receipt deleted, the stored id must go too, because the first visit wrote it to the
  // task. Clearing the billing state rules out a settled state as the reason for not asking.
  Exec("UPDATE tasks SET image_job_id = '', nolt_billing_state = NULL");
  Visit();
  // Counts requests of every kind: the one job query from the first visit and nothing from the
  // second.
  EXPECT_EQ(managed_.Server().Requests().size(), 1u);
}

// The service reports the settlement of a job that failed on its side in
// its refusal: such a body is an answer; a refusal without one is not.
TEST_F(ImageJobSettlementTest, ARefusalCarryingASettlementIsAnAnswer) {
  struct Case {
    const char* name;
    testing::ManagedAnswer answer;
    const char* billing;   // stored afterwards; "" for none
    const char* deadline;  // stored afterwards; "" for none
  };
  const Case cases[] = {
      {"refusal with billing",
       testing::ManagedAnswer::Json(502, R"({"error":{"message":"x"},"billing_state":"Refunded"})"),
       "refunded", ""},
      {"refusal with a deadline only",
       testing::ManagedAnswer::Json(409,
                                    R"({"data":{"reconcile_deadline":"2027-01-05T00:00:00Z"}})"),
       "", "2027-01-05T00:00:00Z"},
      {"refusal without settlement",
       testing::ManagedAnswer::Json(404, R"({"error":{"message":"gone"}})"), "", ""},
      {"refusal without body", testing::ManagedAnswer::Bare(500), "", ""},
      {"a state of another type", testing::ManagedAnswer::Json(200, R"({"billing_state":3})"), "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset matters for more than the checks: the first case stores refunded, and a settled
    // task is not queried again, so the next case would send nothing. Clearing the poll time shows
    // that this visit set it.
    Exec(
        "UPDATE tasks SET image_job_id = 'job-7', nolt_billing_state = NULL, "
        "nolt_reconcile_deadline = NULL, next_poll_at = NULL");
    managed_.Script("GET /v1/images/jobs/job-7", {c.answer});
    const size_t before = Queries("job-7").size();
    Visit();
    EXPECT_EQ(Queries("job-7").size(), before + 1);
    EXPECT_EQ(TaskValue("nolt_billing_state"), c.billing);
    EXPECT_EQ(TaskValue("nolt_reconcile_deadline"), c.deadline);
    // Whatever came back, a job without a final billing is looked at again.
    EXPECT_NE(TaskValue("next_poll_at"), "");
  }
}

TEST_F(ImageJobSettlementTest, TheQueryNeedsAJobIdAndReportsARefusalWithoutSettlement) {
  generation::Config config;
  config.base_url = managed_.Origin() + "/v1";
  config.api_key = "sk-managed-7";
  // A blank id counts as missing. The error comes back before anything is sent, which the empty
  // request list confirms.
  generation::ZolvexImageJobAnswer none = generation::QueryZolvexImageJob(Managed(), " ", config);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->Text(), "图片任务缺少上游 job_id");
  EXPECT_TRUE(managed_.Server().Requests().empty());

  // The first answer has no settlement and the second has one. Both are refusals, so the body and
  // not the status code decides whether an error is reported.
  managed_.Script("GET /v1/images/jobs/job-7",
                  {testing::ManagedAnswer::Json(404, R"({"error":{"message":"gone"}})"),
                   testing::ManagedAnswer::Json(502, R"({"billing_state":"refunded"})")});
  generation::ZolvexImageJobAnswer refused =
      generation::QueryZolvexImageJob(Managed(), "job-7", config);
  EXPECT_TRUE(refused.error);
  // The body is handed over along with the error, so a caller can still inspect the refusal. The
  // ASSERT guards the dereference that follows.
  ASSERT_TRUE(refused.body.get() != nullptr);
  EXPECT_TRUE(refused.body.get()->contains("error"));
  generation::ZolvexImageJobAnswer settled =
      generation::QueryZolvexImageJob(Managed(), "job-7", config);
  // The streamed message is evaluated only when the check fails, so error is not dereferenced
  // while it is empty.
  EXPECT_FALSE(settled.error) << settled.error->Text();
  EXPECT_EQ(settled.settlement.billing_state, "refunded");
  EXPECT_TRUE(settled.settlement.found());
}

}  // namespace
}  // namespace zolvex::mediaattempt
