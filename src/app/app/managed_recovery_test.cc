// The managed submission of a failed video task whose run was killed after
// its send claim and before the service's answer: the automatic recovery
// never sends it again, the user's recovery sends it once more under the
// same key.
#include <gtest/gtest.h>

#include <string>

#include "app/app/application.h"
#include "app/app/service_test_support.h"
#include "base/localcrypto/task_codec.h"
#include "base/testing/fake_managed_service.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/runtime.h"
#include "store/repository/tasks/image_submission_store.h"
#include "store/repository/tasks/task_completion.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/managed/media_client.h"
#include "tasks/mediaattempt/submission_key.h"
#include "tasks/mediaattempt/wire_request.h"
#include "tasks/task/failed_video_query.h"
#include "tasks/task/result_recovery.h"
#include "tasks/task/service.h"
#include "tasks/task/video_recovery.h"

namespace zolvex::app {
namespace {

// Seeds one failed task, its route attempt and its sealed request, all tied together by the ids
// "T-m" and "A1". The tests then script the service's answers and watch which requests are sent.
class ManagedRecoveryTest : public testsupport::AppServiceTest {
 protected:
  void SetUp() override {
    testsupport::AppServiceTest::SetUp();
    svc_ = Make([](ServiceOptions& o) {
      // Keeps background dispatch out of the way, so the requests counted below come from the
      // recovery calls the tests make themselves.
      WithoutDispatcher(o);
      // Gives the application the real managed media client, which then talks to the fake service.
      o.bind_media_client = [](const Context& ctx) {
        return generation::WithMediaClientFactory(ctx, managed::MediaClientFactoryFor());
      };
    });
    model::Task t;
    t.id = "T-m";
    t.user_id = "u1";
    t.project_id = "c1";
    t.type = "zadavu_video";
    t.status = "failed";
    t.route_run = 1;
    t.error = "视频生成等待超时，请稍后到任务中心查看或重试。";
    t.input_json =
        R"({"mode":"video","prompt":"海边","config":{"credentialRef":"zolvex","model":"video-1"}})";
    t.created_at = clock_.Now() - std::chrono::hours(2);
    t.started_at = t.created_at;
    ASSERT_TRUE(repository::Create(repo_, t));
    // The dispatch state marks a submission whose fate is unknown, and the route run 1 matches the
    // task's own, so this attempt belongs to its latest run.
    ASSERT_TRUE(
        db_->Exec("INSERT INTO route_attempts (id, task_id, route_run, attempt_number, status, "
                  "dispatch_state, channel_id, started_at) VALUES ('A1', 'T-m', 1, 1, 'failed', "
                  "'submission_unknown', 'zolvex', ?)",
                  {t.created_at}));

    // Frozen and claimed: the run was killed before the answer arrived.
    key_ = mediaattempt::SubmissionKey("T-m", "A1");
    // The key appears both as task_ref in the body and as the Idempotency-Key header below. The
    // query address in the tests is built from it as well.
    body_ = R"({"task_ref":")" + key_ +
            R"(","media_type":"video","model":"video-1","operation":"generate",)"
            R"("input":{"prompt":"海边"}})";
    mediaattempt::WireRequest wire;
    wire.channel_id = "zolvex";
    wire.url = managed_.Origin() + "/v1/media/tasks";
    // These headers are frozen with the request. The first test expects the same key and
    // authorization when it is sent again.
    wire.header = {{"Authorization", {"Bearer sk-managed-3"}},
                   {"Content-Type", {"application/json"}},
                   {"Idempotency-Key", {key_}},
                   {"X-Noltapi-Media-Protocol", {"managed-media-v1"}}};
    wire.body = body_;
    wire.replay_protocol = "managed-media-v1";
    wire.media_type = "video";
    // Sealed with the codec of the test directory, as the recovery has to open the row again in
    // order to resend it.
    auto sealed = mediaattempt::SealWireRequest(localcrypto::TaskCodec{dir_.path().string()}, wire);
    ASSERT_TRUE(sealed) << sealed.error().Text();
    model::ImageSubmission row;
    row.attempt_id = "A1";
    row.task_id = "T-m";
    row.user_id = "u1";
    row.request_cipher = *sealed;
    // A count of one records that a send was already claimed, which is what makes another
    // automatic send a possible duplicate.
    row.send_count = 1;
    row.created_at = t.created_at;
    ASSERT_TRUE(repository::CreateImageSubmission(repo_, row));
  }
  // A call on the managed service's test origin.
  Context Call() const {
    // Directs video calls to the fake service. Both tests pass this context, or one derived from
    // it, to the recovery.
    generation::CallRuntime runtime;
    runtime.endpoints.zolvex_video_base_url = managed_.Origin();
    return generation::WithRuntime(Context::Background(), runtime);
  }
  // Reads the row afresh on each call, so assertions see what a recovery wrote and not an earlier
  // copy.
  model::Task Row() {
    auto t = repository::Task(repo_, "T-m");
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : model::Task{};
  }
  std::vector<testing::FakeRequest> Posts() const {
    return managed_.Requests("POST /v1/media/tasks");
  }

  testing::FakeManagedService managed_;
  std::unique_ptr<Application> svc_;
  std::string key_;
  std::string body_;
};

// Runs three recoveries in a row on the same task: an automatic one, the user's first and the
// user's second. The request log is cumulative, so the order of the steps matters to the counts.
TEST_F(ManagedRecoveryTest, ALostSubmissionIsSentAgainOnceOnlyWhenTheUserAsks) {
  const std::string query = "GET /v1/media/tasks/" + key_;
  const std::string queued =
      R"({"task_ref":")" + key_ + R"(","media_type":"video","status":"queued"})";
  const std::string missing = R"({"error":{"code":"media_task_not_found","message":"none"}})";
  // The first 404 goes to the automatic recovery and the second to the user's. The queued answer
  // is left for the time after the resend, when the service knows the task.
  managed_.Script(query, {testing::ManagedAnswer::Json(404, missing),
                          testing::ManagedAnswer::Json(404, missing),
                          testing::ManagedAnswer::Json(200, queued)});
  managed_.Script("POST /v1/media/tasks", {testing::ManagedAnswer::Json(200, queued)});

  // The automatic recovery asks, hears of no such task, and sends nothing.
  (void)svc_->Recoveries()->Videos()->RecoverTask(Call(), Row());
  // One lookup shows that the recovery did ask the service, so the missing POST is a decision and
  // not a call that ended early.
  EXPECT_EQ(managed_.Requests(query).size(), 1u);
  EXPECT_TRUE(Posts().empty());
  EXPECT_EQ(Row().status, "failed");
  // No outcome is recorded for the failed lookup, and the task stays open to the user's recovery
  // below.
  EXPECT_TRUE(Row().recovery_outcome.value_or("").empty());

  // The user's recovery sends the frozen request once, under its key.
  const task::ResultRecovery& tasks = *svc_->Recoveries();
  // The manual mark on the context is what sets this call apart from the automatic one; the task
  // and the stored submission are the same.
  const Context manual = task::WithManualRecovery(Call());
  auto recovered = tasks.RecoverTask(manual, "u1", "T-m");
  ASSERT_TRUE(recovered) << recovered.error().Text();
  // The service has merely queued the job, so there is no result yet and the task keeps its failed
  // status.
  EXPECT_EQ(recovered->status, "failed");
  ASSERT_EQ(Posts().size(), 1u);
  EXPECT_EQ(Posts().at(0).Header("Idempotency-Key"), key_);
  EXPECT_EQ(Posts().at(0).Header("Authorization"), "Bearer sk-managed-3");
  // Compared in full, which shows that the stored body was sent as it was and not rebuilt from the
  // task input.
  EXPECT_EQ(Posts().at(0).body, body_);

  // The service knows the task now: a second request only asks.
  auto again = tasks.RecoverTask(manual, "u1", "T-m");
  ASSERT_TRUE(again) << again.error().Text();
  // Still one in total: the first manual recovery's POST, with none added by the second.
  EXPECT_EQ(Posts().size(), 1u);
  EXPECT_EQ(Row().status, "failed");
}

// The service knows this job and reports it failed, so the query must pass on the reason and save
// the billing outcome without sending anything.
TEST_F(ManagedRecoveryTest, AFailedManagedJobAnswersItsErrorAndSettlement) {
  const std::string query = "GET /v1/media/tasks/" + key_;
  managed_.Script(query,
                  {testing::ManagedAnswer::Json(
                      200, R"({"task_ref":")" + key_ +
                               R"(","media_type":"video","status":"failed",)"
                               R"("billing_state":"refunded","charged_quota":0,)"
                               R"("error":{"code":"media_task_failed","message":"失败了"}})")});
  auto q = svc_->Recoveries()->Videos()->Query(Call(), "u1", "T-m");
  ASSERT_FALSE(q);
  // Searches for the service's message inside the error, so text around it does not matter.
  EXPECT_NE(q.error().Text().find("失败了"), std::string::npos) << q.error().Text();
  // The settlement reached the task and the submission row.
  EXPECT_EQ(Row().nolt_billing_state.value_or(""), "refunded");
  auto row = repository::ImageSubmission(repo_, "A1", "T-m", "u1");
  ASSERT_TRUE(row);
  // The charged quota of 0 from the answer is stored as the settled amount, in keeping with the
  // refunded state.
  EXPECT_EQ(row->settled_quota, 0);
  // A job that the service reports as failed is not submitted again by a query.
  EXPECT_TRUE(Posts().empty());
}

}  // namespace
}  // namespace zolvex::app
