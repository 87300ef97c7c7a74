// The provider side of a user's cancel over the application service: the
// cancel of an accepted Volcengine Ark video job sent once on the
// background worker, and the reconciliation loop of its slot asking the
// provider on the service's clock until the job is confirmed stopped. The
// provider is a fake on loopback that records every call.
#include "app/app/provider_cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "app/app/service_test_support.h"
#include "base/testing/fake_http_server.h"
#include "providers/generation/types.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/task/retry_and_cancel.h"
#include "tasks/task/service.h"

namespace zolvex::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testsupport::Eventually;

constexpr char kJobPath[] = "/v1/contents/generations/tasks/cgt-7";

class ProviderCancellationTest : public testsupport::AppServiceTest {
 protected:
  void SetUp() override {
    AppServiceTest::SetUp();
    ASSERT_TRUE(server_.ok());
  }

  // A video task of u1 that a run left "running" after the provider
  // accepted its job.
  void PutRunningVideo(const std::string& id) {
    generation::Input in;
    in.mode = "video";
    in.prompt = "a fox at dawn";
    in.config.interface_type = "volcengine-ark-video";
    in.config.base_url = server_.URL("");
    in.config.api_key = "sk-ark-cancel";
    in.config.model = "doubao-seedance-1-0-pro";
    model::Task t;
    t.id = id;
    t.user_id = "u1";
    t.type = std::string(model::kTaskTypeCanvasVideo);
    t.status = std::string(model::kTaskStatusRunning);
    t.stage = "视频生成中";
    t.prompt = in.prompt;
    t.input_json = generation::EncodeInput(in);
    t.provider_request_id = "cgt-7";
    t.created_at = clock_.Now() - 1min;
    t.updated_at = t.created_at;
    ASSERT_TRUE(repository::Create(repo_, t));
  }
  model::Task Row(std::string_view id) {
    auto t = repository::LoadTaskByID(repo_, id);
    EXPECT_TRUE(t) << id;
    return t ? *t : model::Task{};
  }
  size_t Calls(std::string_view method) {
    size_t n = 0;
    for (const FakeRequest& r : server_.Requests()) n += r.method == method && r.path == kJobPath;
    return n;
  }
  int64_t Logs(std::string_view level, std::string_view message) {
    return Count(
        "SELECT COUNT(*) FROM task_logs WHERE task_id = 'v1' AND level = ? AND message = ?",
        {std::string(level), std::string(message)});
  }

  FakeHttpServer server_;
};

// The cancel is answered at once; the job's cancel is sent once on the
// worker. The first status query meets a 500, so the loop asks again 30 s
// later and records the provider's confirmation.
TEST_F(ProviderCancellationTest, TheLoopAsksAgainAfterAFailedQueryUntilTheProviderConfirms) {
  std::atomic<int> queries{0};
  server_.Handle(kJobPath, [&](const FakeRequest& r) {
    if (r.method == "DELETE") return FakeResponse::Text(200, "{}");
    if (queries.fetch_add(1) == 0) return FakeResponse::Text(500, R"({"error":"busy"})");
    return FakeResponse::Text(200, R"({"id":"cgt-7","status":"cancelled"})");
  });
  PutRunningVideo("v1");
  auto svc = Make(WithoutDispatcher);
  runtime().StartWorker();
  // The cancellation, delivery recovery and resource deletion loops.
  ASSERT_TRUE(clock_.WaitForSleepers(4));

  auto cancelled = svc->RetryCancel().Cancel(Context::Background(), "u1", "v1");
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_EQ(cancelled->status, model::kTaskStatusCancelled);
  EXPECT_EQ(cancelled->stage, "任务已取消");
  ASSERT_TRUE(Eventually([&] { return Logs("info", "已请求上游取消，等待供应商确认") == 1; }));
  EXPECT_EQ(Calls("DELETE"), 1u);
  model::Task row = Row("v1");
  EXPECT_EQ(row.status, model::kTaskStatusCancelled);
  EXPECT_EQ(row.provider_cancel_status, "requested");

  // The first check is due 15 s after the request.
  clock_.Advance(20s);
  ASSERT_TRUE(Eventually([&] { return Row("v1").provider_cancel_attempts == 2 && queries == 1; }));
  ASSERT_TRUE(Eventually([&] { return Row("v1").lease_owner.empty(); }));
  row = Row("v1");
  EXPECT_EQ(row.provider_cancel_status, "requested");
  EXPECT_NE(row.provider_cancel_error.find("500"), std::string::npos) << row.provider_cancel_error;
  ASSERT_TRUE(row.provider_cancel_next_check_at);
  EXPECT_EQ(*row.provider_cancel_next_check_at, clock_.Now() + 30s);

  // Not due yet at the next tick.
  ASSERT_TRUE(clock_.WaitForSleepers(4));
  clock_.Advance(5s);
  ASSERT_TRUE(clock_.WaitForSleepers(4));
  EXPECT_EQ(queries.load(), 1);
  clock_.Advance(30s);
  // The log line follows the write of the confirmation.
  ASSERT_TRUE(Eventually([&] {
    return Row("v1").provider_cancel_status == "confirmed" && Logs("info", "上游已确认取消") == 1;
  }));
  EXPECT_EQ(queries.load(), 2);
  EXPECT_EQ(Calls("DELETE"), 1u);
  EXPECT_TRUE(Row("v1").provider_cancelled_at.has_value());
  ASSERT_TRUE(runtime().StopWorker(Context::Background()));
}

// A cancel the provider refuses leaves the task cancelled here, records the
// cancellation as uncertain and says so in the task log; nothing asks the
// provider again.
TEST_F(ProviderCancellationTest, ARefusedCancelIsRecordedUncertainAndNotSentAgain) {
  server_.Handle(kJobPath, [](const FakeRequest&) {
    return FakeResponse::Text(500, R"({"error":"sk-ark-cancel is wrong"})");
  });
  PutRunningVideo("v1");
  auto svc = Make(WithoutDispatcher);
  runtime().StartWorker();
  ASSERT_TRUE(clock_.WaitForSleepers(4));
  auto cancelled = svc->RetryCancel().Cancel(Context::Background(), "u1", "v1");
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  ASSERT_TRUE(Eventually([&] { return Logs("error", "发送上游取消请求失败") == 1; }));
  model::Task row = Row("v1");
  EXPECT_EQ(row.status, model::kTaskStatusCancelled);
  EXPECT_EQ(row.provider_cancel_status, "uncertain");
  EXPECT_NE(row.provider_cancel_error.find("，取消状态待确认"), std::string::npos);
  // The stored log keeps no key the provider echoed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_logs WHERE task_id = 'v1' AND payload LIKE "
                  "'%sk-ark-cancel%'"),
            0);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock_.WaitForSleepers(4));
    clock_.Advance(20s);
  }
  ASSERT_TRUE(clock_.WaitForSleepers(4));
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(Row("v1").provider_cancel_status, "uncertain");
  ASSERT_TRUE(runtime().StopWorker(Context::Background()));
}

}  // namespace
}  // namespace zolvex::app
