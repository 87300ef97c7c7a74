/*
 * Takes failed video tasks through their recovery against a fake provider on loopback. A test
 * writes a failed row, sets the provider's answer through status_ and provider_error_, runs a
 * recovery and then checks the row, the stored assets and the number of requests. The recovery is
 * entered in three ways: by a direct query, by the automatic pass and by the user's RecoverTask.
 * Ages and back-off times come from the fake clock, so nothing has to wait.
 */
#include "tasks/task/failed_video_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "app/app/application.h"
#include "app/app/service_test_support.h"
#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/media_fixtures.h"
#include "store/repository/tasks/task_completion.h"
#include "store/repository/tasks/task_progress.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/task/failed_video_recovery.h"
#include "tasks/task/result_recovery.h"
#include "tasks/task/service.h"
#include "tasks/task/video_recovery.h"

namespace zolvex::app {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;

// A failed canvas video of u1 whose job lives at an OpenAI-style video
// provider on loopback.
class FailedVideoQueryTest : public testsupport::AppServiceTest {
 protected:
  void SetUp() override {
    testsupport::AppServiceTest::SetUp();
    ASSERT_TRUE(provider_.ok());
    // The tests start each query themselves; the exact request counts below depend on nothing else
    // asking the provider.
    svc_ = Make(WithoutDispatcher);
    // The handler builds its answer from the members at each request, so a test moves the job on
    // by assigning status_ between two queries.
    provider_.Handle("/v1/videos/job-1", [this](const FakeRequest&) {
      return FakeResponse::Text(200, R"({"id":"job-1","status":")" + status_ + R"(",)" +
                                         R"("error":{"message":")" + provider_error_ + R"("}})");
    });
  }
  // Writes a row as a generation that timed out leaves it, started ten minutes ago by the fake
  // clock. An empty request_id stands for a task that never got a job id from the provider.
  void Failed(const std::string& id, const std::string& request_id,
              const std::string& status = "failed") {
    model::Task t;
    t.id = id;
    t.user_id = "u1";
    t.project_id = "c1";
    t.type = "zadavu_video";
    t.status = status;
    t.route_run = 1;
    t.error = "视频生成等待超时，请稍后到任务中心查看或重试。";
    t.provider_request_id = request_id;
    // The provider's address and API format are part of the task's own input, which is how a query
    // finds its way to the fake server.
    t.input_json = R"({"mode":"video","prompt":"海边","config":{"baseUrl":")" +
                   provider_.URL("/v1") +
                   R"(","apiKey":"sk-video","apiFormat":"openai","model":"sora-2"}})";
    t.created_at = clock_.Now() - std::chrono::minutes(10);
    t.started_at = t.created_at;
    ASSERT_TRUE(repository::Create(repo_, t));
  }
  model::Task Row(const std::string& id) {
    auto t = repository::Task(repo_, id);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : model::Task{};
  }
  // Joins status and message, as in "409 ...", so that one comparison checks both. An error that
  // is no AppError starts with "plain" and so cannot match an expected answer.
  static std::string MessageOf(const Error& err) {
    const AppError* a = FindAppError(err);
    return a ? std::to_string(a->status) + " " + a->message : "plain " + err.Text();
  }

  // Declared before the provider, whose handlers read it.
  std::string status_ = "processing";
  std::string provider_error_;
  testing::FakeHttpServer provider_;
  std::unique_ptr<Application> svc_;
};

TEST_F(FailedVideoQueryTest, ATaskThatCannotBeQueriedIsRefused) {
  Failed("T-running", "job-1", "running");
  Failed("T-noid", "");
  Failed("T-held", "job-1");
  // Another owner now holds T-held for ten minutes, as a recovery at work would.
  ASSERT_TRUE(repository::ClaimFailedTaskProviderRecovery(
      repo_, "T-held", "u1", "manual-recovery:fast-job", std::chrono::minutes(10)));
  struct Case {
    const char* task;
    std::string answer;
  };
  for (const Case& c : {Case{"T-running", "400 只能人工查询状态为失败的任务"},
                        Case{"T-noid", "400 该任务没有可恢复的上游任务 ID"},
                        Case{"T-held", "409 该任务正在查询上游状态，请稍后再试"}}) {
    auto q = svc_->Recoveries()->Videos()->Query(Context::Background(), "u1", c.task);
    ASSERT_FALSE(q) << c.task;
    EXPECT_EQ(MessageOf(q.error()), c.answer) << c.task;
  }
  // A task without a receipt whose request never left is concluded.
  EXPECT_EQ(Row("T-noid").recovery_outcome.value_or(""), "unrecoverable");
  // The refused query leaves the other owner's lease in place.
  EXPECT_EQ(Row("T-held").lease_owner, "manual-recovery:fast-job");
  // The three refusals above were decided from the rows alone.
  EXPECT_EQ(provider_.RequestCount(), 0u);
  // Another user's task is not found.
  auto foreign = svc_->Recoveries()->Videos()->Query(Context::Background(), "u2", "T-held");
  // The same task gives its owner a 409, so ownership is checked before the lease.
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(repository::kErrNotFound)) << foreign.error().Text();
}

TEST_F(FailedVideoQueryTest, AJobThatFinishedRestoresTheTaskWithItsVideoOnce) {
  const std::filesystem::path clip = dir_.path() / "clip.mp4";
  ASSERT_EQ(testing::MakeVideoFixture(clip.string(), 0.5, 64, 48, 10, "libx264", false), "");
  auto bytes = ReadFile(clip);
  ASSERT_TRUE(bytes);
  // The job's answer names no download address; the video is fetched from the content path below
  // the job.
  provider_.Handle("/v1/videos/job-1/content", [&](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, *bytes);
    r.headers = {{"Content-Type", "video/mp4"}};
    return r;
  });
  Failed("T-video", "job-1");

  // Still running: the task stays failed and nothing is concluded.
  auto running = svc_->Recoveries()->Videos()->Query(Context::Background(), " u1 ", " T-video ");
  // The spaces around both ids have to be trimmed for the row to be found at all.
  ASSERT_TRUE(running) << running.error().Text();
  EXPECT_EQ(running->provider_status, "processing");
  EXPECT_FALSE(running->recovered);
  EXPECT_EQ(running->task.status, "failed");
  // The query gives its lease back even without a result; a lease left behind would turn the next
  // query into a 409.
  EXPECT_EQ(Row("T-video").lease_owner, "");

  status_ = "completed";
  auto done = svc_->Recoveries()->Videos()->Query(Context::Background(), "u1", "T-video");
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(done->recovered);
  EXPECT_EQ(done->provider_status, "completed");
  EXPECT_EQ(done->task.status, "succeeded");
  model::Task row = Row("T-video");
  EXPECT_EQ(row.status, "succeeded");
  EXPECT_EQ(row.error, "");
  EXPECT_EQ(row.lease_owner, "");
  // One representation tied to the task and one asset in all: the video was delivered a single
  // time.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_representations WHERE task_id = 'T-video'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets"), 1);

  // The task is no longer failed: a second query is refused.
  auto again = svc_->Recoveries()->Videos()->Query(Context::Background(), "u1", "T-video");
  // The refusal comes from the restored row, although the provider would still answer "completed".
  ASSERT_FALSE(again);
  EXPECT_EQ(MessageOf(again.error()), "400 只能人工查询状态为失败的任务");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets"), 1);
}

TEST_F(FailedVideoQueryTest, AJobThatFailedUpstreamConcludesWithoutResult) {
  Failed("T-gone", "job-1");
  status_ = "failed";
  provider_error_ = "key sk-live-0123456789abcdef refused, see /home/alice/keys.txt";
  auto q = svc_->Recoveries()->Videos()->Query(Context::Background(), "u1", "T-gone");
  // The caller gets an error here although the query did its work: the provider's answer is
  // recorded on the row as a final outcome.
  ASSERT_FALSE(q);
  model::Task row = Row("T-gone");
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.recovery_outcome.value_or(""), "no_result");
  // With no next poll time and no lease, nothing is left pending on a concluded task.
  EXPECT_FALSE(row.next_poll_at.has_value());
  EXPECT_EQ(row.lease_owner, "");
  // The provider's text reaches the task's log without its key or path.
  auto payload =
      db_->QueryValue("SELECT payload FROM task_logs WHERE task_id = 'T-gone' AND message = ?",
                      {std::string("人工查询上游视频任务失败")});
  ASSERT_TRUE(payload && *payload) << "no log line";
  const std::string logged = (*payload)->AsText();
  // A harmless word of the message has to survive. Without this check, a log line that dropped the
  // whole text would pass the two checks below.
  EXPECT_NE(logged.find("refused"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("sk-live-0123456789abcdef"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("/home/alice"), std::string::npos) << logged;
}

// The video recovery pass over the service's own query, as the delivery
// loop's fast job will run it: the fake clock ages the job between passes.
TEST_F(FailedVideoQueryTest, TheRecoveryAsksAgainWithBackoffUntilTheProviderSaysFailed) {
  Failed("T-auto", "job-1");
  Failed("T-old", "job-1");
  {
    model::Task old = Row("T-old");
    // Failed() starts its tasks ten minutes ago, so the age is set by hand. At 25 hours T-old is
    // past the time in which a job is still asked about, while T-auto is still asked at two hours.
    old.started_at = clock_.Now() - std::chrono::hours(25);
    ASSERT_TRUE(db_->Exec("UPDATE tasks SET started_at = ?, created_at = ? WHERE id = 'T-old'",
                          {*old.started_at, *old.started_at}));
  }
  task::FailedVideoRecoveryDeps deps;
  deps.repo = repo_;
  // The pass only needs to know whether the task was recovered, so the fuller query result is cut
  // down to that flag. An error of the query is passed on unchanged.
  deps.query = [this](const Context& ctx, model::Task& t, std::string_view user) -> Result<bool> {
    ZX_ASSIGN_OR_RETURN(task::ProviderTaskQueryResult r,
                        svc_->Recoveries()->Videos()->QueryTask(ctx, t, user));
    return r.recovered;
  };
  // Lives outside the lambda so that successive passes share it.
  std::string cursor;
  auto pass = [&] {
    return task::RecoverFailedVideos(
        Context::Background(), repo_, cursor, {},
        [&](const Context& ctx, const model::Task& t) {
          return task::RecoverFailedVideo(ctx, deps, t);
        },
        0);
  };
  // Counts only requests for the job's status. Both tasks use job-1, so a query for T-old would
  // show up here as well.
  auto polls = [&] {
    size_t n = 0;
    for (const FakeRequest& r : provider_.Requests()) n += r.path == "/v1/videos/job-1";
    return n;
  };

  struct Step {
    std::chrono::minutes age;
    std::chrono::seconds wait;
  };
  // The older the job, the longer the wait: 15 seconds at five minutes, 30 seconds at half an
  // hour, two minutes at two hours.
  for (const Step& s : {Step{std::chrono::minutes(5), std::chrono::seconds(15)},
                        Step{std::chrono::minutes(30), std::chrono::seconds(30)},
                        Step{std::chrono::minutes(120), std::chrono::seconds(120)}}) {
    // The age is set from started_at, so each one is exact. The first step moves the clock back
    // from ten minutes to five, which leaves T-old at 24 hours 55 minutes. After it the next poll
    // is due at 5 minutes 15 seconds, so the jump to 30 minutes finds the task due again.
    clock_.Set(*Row("T-auto").started_at + s.age);
    const size_t before = polls();
    ASSERT_TRUE(pass()) << s.age.count();
    // Exactly one more request: T-auto was asked and T-old was not.
    EXPECT_EQ(polls(), before + 1) << s.age.count();
    ASSERT_TRUE(Row("T-auto").next_poll_at) << s.age.count();
    EXPECT_EQ(*Row("T-auto").next_poll_at, clock_.Now() + s.wait) << s.age.count();
  }
  // Past its window the old task was concluded without a query of its own.
  EXPECT_EQ(Row("T-old").recovery_outcome.value_or(""), "unrecoverable");

  status_ = "failed";
  // Just the wait set by the last step, so the task is due at this moment.
  clock_.Advance(std::chrono::seconds(120));
  const size_t before = polls();
  // The pass reports the provider's failure as an error, even though the task is properly
  // concluded by it.
  EXPECT_FALSE(pass());
  EXPECT_EQ(polls(), before + 1);
  EXPECT_EQ(Row("T-auto").recovery_outcome.value_or(""), "no_result");
  // Concluded: the next pass leaves it alone.
  clock_.Advance(std::chrono::minutes(10));
  ASSERT_TRUE(pass());
  EXPECT_EQ(polls(), before + 1);
}

// The user's recovery through the task service, as the recover route runs
// it: the provider is asked now, and only an answer that was used gives
// the task back without error.
TEST_F(FailedVideoQueryTest, TheUsersRecoveryAsksNowAndAnswersWhatWentWrong) {
  const std::filesystem::path clip = dir_.path() / "clip.mp4";
  ASSERT_EQ(testing::MakeVideoFixture(clip.string(), 0.5, 64, 48, 10, "libx264", false), "");
  auto bytes = ReadFile(clip);
  ASSERT_TRUE(bytes);
  provider_.Handle("/v1/videos/job-1/content", [&](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, *bytes);
    r.headers = {{"Content-Type", "video/mp4"}};
    return r;
  });
  // This job cannot be asked at all for now, which is different from a provider that says the job
  // failed.
  provider_.Handle("/v1/videos/job-down", [](const FakeRequest&) {
    return FakeResponse::Text(503, R"({"error":{"message":"upstream busy"}})");
  });
  Failed("T-done", "job-1");
  Failed("T-down", "job-down");
  Failed("T-held", "job-1");
  Failed("T-closed", "job-1");
  ASSERT_TRUE(repository::ClaimFailedTaskProviderRecovery(
      repo_, "T-held", "u1", "manual-recovery:fast-job", std::chrono::minutes(10)));
  // Gives T-closed a final outcome and a settled bill, so there is nothing left to ask the
  // provider about.
  ASSERT_TRUE(
      db_->Exec("UPDATE tasks SET recovery_outcome = 'no_result', nolt_billing_state = 'settled' "
                "WHERE id = 'T-closed'"));
  // A back-off set by the automatic pass does not hold the user back.
  ASSERT_TRUE(db_->Exec("UPDATE tasks SET next_poll_at = ? WHERE id = 'T-done'",
                        {clock_.Now() + std::chrono::minutes(2)}));
  status_ = "completed";
  const task::ResultRecovery& tasks = *svc_->Recoveries();
  // Marks the recovery as one the user asked for. T-done is queried under it although its next
  // poll is two minutes away.
  const Context manual = task::WithManualRecovery(Context::Background());

  auto done = tasks.RecoverTask(manual, "u1", "T-done");
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->status, "succeeded");
  EXPECT_EQ(Row("T-done").status, "succeeded");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_representations WHERE task_id = 'T-done'"), 1);

  auto down = tasks.RecoverTask(manual, "u1", "T-down");
  ASSERT_FALSE(down) << "a recovery whose query failed answered " << down->status;
  // An unreachable provider concludes nothing: the task stays failed and keeps a time for the next
  // poll, so it can be asked again.
  EXPECT_EQ(Row("T-down").status, "failed");
  EXPECT_TRUE(Row("T-down").next_poll_at.has_value());

  auto held = tasks.RecoverTask(manual, "u1", "T-held");
  ASSERT_FALSE(held);
  // The user may pass over a back-off but not over a lease, which means that a query is already
  // under way.
  EXPECT_EQ(MessageOf(held.error()), "409 该任务正在查询上游状态，请稍后再试");

  // Taken after the earlier recoveries, so an equal count below shows that T-closed was answered
  // without a request.
  const size_t before = provider_.RequestCount();
  auto closed = tasks.RecoverTask(manual, "u1", "T-closed");
  ASSERT_TRUE(closed) << closed.error().Text();
  // A concluded task comes back as it is, still failed but without an error, unlike T-down, whose
  // query could not be completed.
  EXPECT_EQ(closed->status, "failed");
  EXPECT_EQ(provider_.RequestCount(), before);

  // A second recovery of the restored task delivers it again, once.
  auto again = tasks.RecoverTask(manual, "u1", "T-done");
  // RecoverTask accepts a task that has already succeeded, where a direct Query refuses it with a
  // 400.
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_representations WHERE task_id = 'T-done'"), 1);
}

}  // namespace
}  // namespace zolvex::app
