/*
 * Runs LogAPICall against a test store and checks both the stored rows and the task they serve.
 * The fixture seeds one running video task, hands out options whose log lines are collected, and
 * builds rows for that task. Time moves only where a test advances the clock, which lets delays
 * and durations be compared exactly. RequireAdmin is tested on its own without a store.
 */
#include "library/admin/call_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "store/repository/core/test_store.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::admin {
namespace {

using std::chrono::seconds;

class CallLogTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    model::Task task;
    task.id = "task-1";
    task.user_id = "user-1";
    task.type = "video";
    task.status = "running";
    // An id is already in place so that a test can tell keeping it from replacing it.
    task.provider_request_id = "old-request";
    auto created = repository::Create(repo_, task);
    ASSERT_TRUE(created) << created.error().Text();
  }

  CallLogOptions Options(platform::RuntimePolicySetting policy = Unlimited()) {
    CallLogOptions o;
    o.quota_lock = &lock_;
    // The policy is captured by value because the reader runs after this function has returned.
    o.policy = [policy]() -> zolvex::Result<platform::RuntimePolicySetting> { return policy; };
    o.log = [this](std::string_view line) { lines_.emplace_back(line); };
    return o;
  }
  // Skips the usage read, the quota lock and the count check, so tests not about the quota insert
  // freely.
  static platform::RuntimePolicySetting Unlimited() {
    platform::RuntimePolicySetting p;
    p.resource.unlimited = true;
    return p;
  }
  model::ApiCallLog Row(std::string capability, std::string kind, std::string status) {
    model::ApiCallLog row;
    row.user_id = "user-1";
    row.task_id = "task-1";
    row.channel_id = "ch-1";
    row.capability = std::move(capability);
    row.request_kind = std::move(kind);
    row.status = std::move(status);
    return row;
  }
  model::Task LoadTask() {
    auto t = repository::LoadTaskByID(repo_, "task-1");
    EXPECT_TRUE(t) << t.error().Text();
    // A load failure is recorded by EXPECT_TRUE and an empty task returned, since ASSERT can't be
    // used in a function that returns a value.
    return t ? *t : model::Task{};
  }

  std::mutex lock_;
  std::vector<std::string> lines_;
};

TEST_F(CallLogTest, AcceptedCreateSchedulesTheFirstPollByCapability) {
  struct Case {
    std::string capability;
    Duration delay;
  };
  for (const Case& c : {Case{"image", seconds(2)}, Case{"video", seconds(30)}}) {
    SCOPED_TRACE(c.capability);
    model::ApiCallLog row = Row(c.capability, "create", "succeeded");
    row.provider_request_id = "job-" + c.capability;
    ASSERT_TRUE(LogAPICall(repo_, Options(), row));
    model::Task task = LoadTask();
    EXPECT_EQ(task.poll_stage, "accepted");
    ASSERT_TRUE(task.next_poll_at.has_value());
    EXPECT_EQ(*task.next_poll_at - clock_.Now(), c.delay);
    EXPECT_EQ(task.provider_request_id, "job-" + c.capability);
  }
  // A failed task update would still return success, so the absence of log lines is what shows
  // that the updates worked.
  EXPECT_TRUE(lines_.empty());
}

TEST_F(CallLogTest, FailedCreateKeepsTheTasksRequestID) {
  model::ApiCallLog row = Row("image", "create", "failed");
  row.provider_request_id = "refused-request";
  ASSERT_TRUE(LogAPICall(repo_, Options(), row));
  model::Task task = LoadTask();
  EXPECT_EQ(task.provider_request_id, "old-request");
  // A create that wasn't accepted leaves its own kind as the stage and clears the poll time.
  EXPECT_EQ(task.poll_stage, "create");
  EXPECT_FALSE(task.next_poll_at.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_call_logs"), 1);
}

TEST_F(CallLogTest, VideoPollsFoldIntoTheCreationRow) {
  model::ApiCallLog create = Row("video", "create", "succeeded");
  create.provider_request_id = "job-1";
  // Puts the job's start 100 ms before its creation time. Three polls at 10 s steps then give
  // 30000 + 100 = 30100 ms.
  create.duration_ms = 100;
  ASSERT_TRUE(LogAPICall(repo_, Options(), create));
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(seconds(10));
    model::ApiCallLog poll = Row("video", "poll", i == 1 ? "failed" : "succeeded");
    poll.provider_request_id = "job-1";
    poll.response_body = i == 2 ? "" : "body-" + std::to_string(i);
    if (i == 1) {
      poll.error_code = "upstream";
      poll.error = "bad gateway";
    }
    ASSERT_TRUE(LogAPICall(repo_, Options(), poll));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_call_logs"), 1);
  EXPECT_EQ(Count("SELECT poll_count FROM api_call_logs"), 3);
  EXPECT_EQ(Count("SELECT duration_ms FROM api_call_logs"), 30100);
  auto body = db_->QueryValue(
      "SELECT response_body || '|' || status || '|' || error FROM "
      "api_call_logs");
  ASSERT_TRUE(body && *body);
  // The last poll had no body, and its success cleared the earlier failure.
  EXPECT_EQ((*body)->AsText(), "body-1|succeeded|");
}

TEST_F(CallLogTest, PollWithoutCreationIsItsOwnRow) {
  model::ApiCallLog poll = Row("video", "poll", "succeeded");
  poll.provider_request_id = "job-9";
  ASSERT_TRUE(LogAPICall(repo_, Options(), poll));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_call_logs WHERE request_kind = 'poll'"), 1);
}

TEST_F(CallLogTest, FullQuotaRefusesTheRow) {
  platform::RuntimePolicySetting policy;
  policy.resource.api_call_log_count = 1;
  model::ApiCallLog row = Row("text", "chat", "succeeded");
  // With no task id the provider state update is skipped, leaving the quota as the thing under
  // test.
  row.task_id.clear();
  ASSERT_TRUE(LogAPICall(repo_, Options(policy), row));
  // The row went in by value the first time, so its id is still empty here and a new one is made.
  // The refusal comes from the quota, not from a duplicate id.
  auto refused = LogAPICall(repo_, Options(policy), row);
  ASSERT_FALSE(refused);
  const AppError* app = FindAppError(refused.error());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->status, 403);
  EXPECT_EQ(app->code, 40301);
  EXPECT_EQ(app->message, "账号上游请求日志已达到 1 条上限，请联系管理员归档");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_call_logs"), 1);
}

TEST(RequireAdminTest, RolesAndMissingUser) {
  model::User admin, member;
  admin.role = "admin";
  member.role = "member";
  EXPECT_TRUE(RequireAdmin(&admin));
  auto none = RequireAdmin(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(FindAppError(none.error())->status, 401);
  EXPECT_EQ(FindAppError(none.error())->message, "请先登录");
  auto other = RequireAdmin(&member);
  ASSERT_FALSE(other);
  EXPECT_EQ(FindAppError(other.error())->status, 403);
  EXPECT_EQ(FindAppError(other.error())->reason, "forbidden");
}

}  // namespace
}  // namespace zolvex::admin
