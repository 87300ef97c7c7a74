/*
 * Checks how a direct task's route attempt is created and finished, against a real route store and
 * a clock the tests move by hand. Creation must derive the dispatch state from the task's try
 * count and provider job id, and refuse when the two leave it open whether a job exists. Finishing
 * must turn the error, or its absence, into a status and dispatch state. The tests read the rows
 * back, so what was stored is checked and not just what was returned.
 */
#include "generation/route_attempts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "failure/errors.h"
#include "modelcatalog/route_attempt.h"
#include "repository/core/test_store.h"

namespace zolvex::generation {
namespace {

class RouteAttemptsTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base SetUp must come first, as the store is built over the repo_ it prepares.
    store_.emplace(repo_);
  }

  // The id and route run match the "task1", 1 that StoredAttempts asks for; change them together.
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

  // A failed read marks the test failed and yields an empty list, so the callers' size checks stop
  // them before they index it.
  std::vector<model::RouteAttempt> StoredAttempts() {
    auto all = store_->RouteAttempts("task1", 1);
    EXPECT_TRUE(all) << all.error().Text();
    return all ? *all : std::vector<model::RouteAttempt>{};
  }

  // Optional only to delay construction until SetUp.
  std::optional<modelcatalog::RepoRouteStore> store_;
};

// Two tries and no job id: an earlier try may have created a job unseen, so sending again could
// create a second. The refusal must also leave no row behind.
TEST_F(RouteAttemptsTest, DirectAttemptOfATriedTaskWithoutSubmissionRecordIsRefused) {
  auto a = CreateDirectTaskAttempt(*store_, clock_, DirectTask(2, ""));
  ASSERT_FALSE(a);
  EXPECT_TRUE(modelcatalog::IsDispatchUncertain(a.error()));
  EXPECT_EQ(a.error().Text(),
            "旧任务已尝试执行但缺少提交记录，为避免重复创建上游任务已停止自动重发");
  EXPECT_TRUE(StoredAttempts().empty());
}

TEST_F(RouteAttemptsTest, DirectAttemptIsStoredWithTheTasksStateOfDispatch) {
  struct Case {
    int attempts;
    std::string provider_request_id;
    std::string_view dispatch_state;
  };
  // One try with no id still counts as not sent; the same with two tries is the refusal tested
  // above. A known id means accepted at any count here.
  const Case cases[] = {
      {0, "", model::kDispatchNotSent},
      {1, "", model::kDispatchNotSent},
      {1, "job-7", model::kDispatchAccepted},
      {3, "job-7", model::kDispatchAccepted},  // tried before, but the job is known
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.attempts << " " << c.provider_request_id);
    // Gives each case its own time, so started_at cannot match by a value left from the case
    // before.
    clock_.Advance(std::chrono::seconds(5));
    auto a =
        CreateDirectTaskAttempt(*store_, clock_, DirectTask(c.attempts, c.provider_request_id));
    ASSERT_TRUE(a) << a.error().Text();
    ++n;
    // Ids go on counting though the rows are deleted between cases: "ATTEMPT_000001" to
    // "ATTEMPT_000004".
    EXPECT_EQ(a->id, "ATTEMPT_00000" + std::to_string(n));
    EXPECT_EQ(a->task_id, "task1");
    EXPECT_EQ(a->route_run, 1);
    // Stays 1 even for the task with attempts 3: it numbers attempts within the route run, not the
    // task's tries.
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

// A refusal and a failed preparation both mean that no job exists; only an unknown submission
// leaves that open.
TEST_F(RouteAttemptsTest, FinishRecordsWhetherTheProviderCanHoldAJob) {
  struct Case {
    const char* name;
    std::optional<Error> err;
    std::string_view status;
    std::string_view dispatch_state;
  };
  // Wrapped in the unknown case below: a 400 alone would suggest a refusal, so it shows which of
  // the two signals decides.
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
    // Moves the attempt on to dispatching first, so finishing starts from the state of a request
    // under way.
    ASSERT_TRUE(modelcatalog::MarkRouteAttemptDispatching(*store_, &*a));
    model::Task task = DirectTask(1, "");
    // Sets the finish 3 s after the start, so completed_at cannot pass by holding the start time.
    clock_.Advance(std::chrono::seconds(3));
    // A null error is what marks success; the message is passed in every case and must be stored
    // only with an error.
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

}  // namespace
}  // namespace zolvex::generation
