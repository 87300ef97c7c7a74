// Retry and cancel of a succeeded task over the application service: the
// cancel pauses the task's running result download and the retry resumes
// it, over a real workspace file, a storage host on loopback and the
// service's own download registry.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "app/app/service_test_support.h"
#include "base/kernel/app_error.h"
#include "base/testing/fake_http_server.h"
#include "providers/generation/image/local_mask.h"
#include "providers/generation/types.h"
#include "store/repository/tasks/task_progress.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/task/result_recovery.h"
#include "tasks/task/retry_and_cancel.h"
#include "tasks/task/service.h"
#include "tasks/taskbinding/task_output_delivery.h"
#include "tasks/taskdelivery/deliverer.h"
#include "tasks/taskdelivery/download_control.h"
#include "tasks/taskdelivery/inline_ingest.h"

namespace zolvex::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testsupport::Eventually;

class TaskRetryCancelTest : public testsupport::AppServiceTest {
 protected:
  void SetUp() override {
    AppServiceTest::SetUp();
    ASSERT_TRUE(host_.ok());
    generation::RgbaImage img{4, 3, std::vector<uint8_t>(4 * 3 * 4, 90)};
    auto url = generation::LocalMaskPNG(img);
    ASSERT_TRUE(url) << url.error().Text();
    auto png = taskdelivery::DecodeInlineDataURL(*url);
    ASSERT_TRUE(png) << png.error().Text();
    png_ = png->bytes;
    host_.Handle("/out.png", [this](const FakeRequest&) {
      FakeResponse resp;
      resp.headers = {{"Content-Type", "image/png"}, {"ETag", "\"p1\""}};
      if (!stall_) {
        resp.body = png_;
        return resp;
      }
      // The first bytes, then nothing until the download is stopped.
      resp.content_length = 1 << 20;
      resp.stream = [](testing::ResponseWriter& w) {
        (void)w.Write(std::string(1024, 'p'));
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, w.stop_token(), [] { return false; });
      };
      return resp;
    });
  }

  // A task of u1 that succeeded with one linked image, not delivered yet.
  model::Task Succeeded(const std::string& id) {
    model::Task t;
    t.id = id;
    t.user_id = "u1";
    t.type = std::string(model::kTaskTypeCanvasImage);
    t.status = std::string(model::kTaskStatusSucceeded);
    t.stage = "任务完成";
    t.progress = 100;
    t.input_json = "{}";
    t.result_json = R"({"images":[{"url":")" + host_.URL("/out.png") + R"("}]})";
    EXPECT_TRUE(repository::Create(repo_, t));
    return t;
  }
  model::Task Row(std::string_view id) {
    auto t = repository::LoadTaskByID(repo_, id);
    EXPECT_TRUE(t) << id;
    return t ? *t : model::Task{};
  }
  static const AppError* App(const Error& e) { return FindAppError(e); }
  // A failed image task of u1 in its first run.
  void FailedImage(const std::string& id, const std::string& input_json) {
    model::Task t;
    t.id = id;
    t.user_id = "u1";
    t.type = std::string(model::kTaskTypeCanvasImage);
    t.status = std::string(model::kTaskStatusFailed);
    t.stage = "失败";
    t.error = "请求过于频繁，请稍后重试";
    t.error_code = "throttled";
    t.input_json = input_json;
    t.route_run = 1;
    t.attempts = 1;
    ASSERT_TRUE(repository::Create(repo_, t));
  }
  // The provider's complete answer to the task's create call, listing the
  // image on the storage host.
  void Receipt(const std::string& id, const std::string& task_id) {
    Exec(
        "INSERT INTO api_call_logs (id, user_id, task_id, capability, request_kind, method, "
        "status_code, status, api_format, path, response_body, started_at, created_at) VALUES "
        "(?, 'u1', ?, 'image', 'create', 'POST', 200, 'succeeded', 'openai', "
        "'/v1/images/generations', ?, ?, ?)",
        {id, task_id, std::string(R"({"data":[{"url":")") + host_.URL("/out.png") + R"("}]})",
         clock_.Now(), clock_.Now()});
  }

  FakeHttpServer host_;
  std::string png_;
  std::atomic<bool> stall_{false};
};

TEST_F(TaskRetryCancelTest, CancelOfASucceededTaskPausesItsRunningDownload) {
  stall_ = true;
  auto svc = Make(WithoutDispatcher);
  const model::Task t = Succeeded("T1");
  Status delivered;
  std::jthread delivery([&] { delivered = svc->TaskOutputs()->DeliverSucceededTask(t); });
  ASSERT_TRUE(host_.WaitForRequests(1));

  auto paused = svc->RetryCancel().Cancel(Context::Background(), "u1", "T1");
  ASSERT_TRUE(paused) << paused.error().Text();
  EXPECT_EQ(paused->status, model::kTaskStatusSucceeded);
  EXPECT_EQ(paused->stage, model::kTaskStageDeliveryPaused);
  // The download is stopped, not left to run to its deadline.
  delivery.join();
  EXPECT_FALSE(delivered);
  const model::Task row = Row("T1");
  EXPECT_EQ(row.status, model::kTaskStatusSucceeded);
  EXPECT_EQ(row.stage, model::kTaskStageDeliveryPaused);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_logs WHERE message = '用户主动取消任务'"), 0);
}

// A resume while a stopped download still unwinds would race it for the
// same partial file: refused until that download has ended.
TEST_F(TaskRetryCancelTest, RetryResumesOnlyOnceTheStoppedDownloadHasEnded) {
  auto svc = Make(WithoutDispatcher);
  Succeeded("T1");
  auto window = svc->GenerationDownloads().Begin(Context::Background(), "u1", "T1:0", 15min);
  ASSERT_TRUE(window) << window.error().Text();
  ASSERT_TRUE(svc->RetryCancel().Cancel(Context::Background(), "u1", "T1"));
  EXPECT_TRUE(window->ctx.Done());

  auto early = svc->RetryCancel().Retry("u1", "T1");
  ASSERT_FALSE(early);
  ASSERT_NE(App(early.error()), nullptr) << early.error().Text();
  EXPECT_EQ(App(early.error())->status, 409);
  EXPECT_EQ(App(early.error())->message, "正在停止取回，请稍后再试");
  EXPECT_TRUE(App(early.error())->retryable);
  EXPECT_EQ(Row("T1").stage, model::kTaskStageDeliveryPaused);

  window->finish(Error::New("stopped"));
  auto resumed = svc->RetryCancel().Retry("u1", "T1");
  ASSERT_TRUE(resumed) << resumed.error().Text();
  EXPECT_EQ(resumed->status, model::kTaskStatusSucceeded);
  EXPECT_EQ(resumed->stage, "正在取回结果");
  EXPECT_EQ(Row("T1").stage, "正在取回结果");
}

TEST_F(TaskRetryCancelTest, RetryDuringDrainIsRefusedAndLeavesThePause) {
  auto svc = Make(WithoutDispatcher);
  Succeeded("T1");
  ASSERT_TRUE(svc->RetryCancel().Cancel(Context::Background(), "u1", "T1"));
  runtime().StartWorker();
  runtime().BeginDrain();
  auto refused = svc->RetryCancel().Retry("u1", "T1");
  ASSERT_FALSE(refused);
  ASSERT_NE(App(refused.error()), nullptr) << refused.error().Text();
  EXPECT_EQ(App(refused.error())->status, 503);
  EXPECT_EQ(App(refused.error())->message, "服务正在维护，暂不接受任务重试");
  EXPECT_TRUE(App(refused.error())->retryable);
  EXPECT_EQ(Row("T1").stage, model::kTaskStageDeliveryPaused);
  ASSERT_TRUE(runtime().StopWorker(Context::Background()));
}

TEST_F(TaskRetryCancelTest, ADownloadKeyWithoutAnOutputIndexIsRefused) {
  auto svc = Make(WithoutDispatcher);
  Succeeded("T1");
  auto begun = svc->GenerationDownloads().Begin(Context::Background(), "u1", "T1", 15min);
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().Text(), "generation delivery identity is invalid");
}

// The pause is the row's stage, so a restarted service over the same
// database leaves the task alone until the user resumes it; the resume
// wakes the delivery pass, which fetches the result at once.
TEST_F(TaskRetryCancelTest, APauseOutlivesARestartAndResumesOnRequest) {
  {
    auto svc = Make(WithoutDispatcher);
    Succeeded("T1");
    ASSERT_TRUE(svc->RetryCancel().Cancel(Context::Background(), "u1", "T1"));
  }
  auto svc = Make(WithoutDispatcher);
  runtime().StartWorker();
  // The slow delivery pass has run at its start, and skipped the task.
  ASSERT_TRUE(clock_.WaitForSleepers(4));
  ASSERT_TRUE(svc->GenerationDeliverer().RecoverIncomplete(0));
  EXPECT_EQ(host_.RequestCount(), 0u);
  EXPECT_EQ(Row("T1").stage, model::kTaskStageDeliveryPaused);

  auto resumed = svc->RetryCancel().Retry("u1", "T1");
  ASSERT_TRUE(resumed) << resumed.error().Text();
  EXPECT_EQ(resumed->stage, "正在取回结果");
  ASSERT_TRUE(Eventually([&] { return Row("T1").stage == "生成完成"; })) << Row("T1").stage;
  EXPECT_EQ(host_.RequestCount(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources WHERE user_id = 'u1' AND kind = 'image'"), 1);
  // Delivered, there is nothing left to pause.
  auto done = svc->RetryCancel().Cancel(Context::Background(), "u1", "T1");
  ASSERT_FALSE(done);
  ASSERT_NE(App(done.error()), nullptr) << done.error().Text();
  EXPECT_EQ(App(done.error())->status, 400);
  EXPECT_EQ(App(done.error())->message, "生成结果已取回");
  EXPECT_EQ(Row("T1").stage, "生成完成");
  ASSERT_TRUE(runtime().StopWorker(Context::Background()));
}

// Tasks that did not succeed are the task service's: its refusals come
// back unchanged.
TEST_F(TaskRetryCancelTest, OtherTasksGoToTheTaskService) {
  auto svc = Make(WithoutDispatcher);
  model::Task t;
  t.id = "F1";
  t.user_id = "u1";
  t.type = std::string(model::kTaskTypeCanvasVideo);
  t.status = std::string(model::kTaskStatusFailed);
  t.input_json = "{}";
  ASSERT_TRUE(repository::Create(repo_, t));
  auto cancel = svc->RetryCancel().Cancel(Context::Background(), "u1", "F1");
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().Text(), "任务当前状态为 failed，无法取消");
  auto missing = svc->RetryCancel().Cancel(Context::Background(), "u1", "nope");
  ASSERT_FALSE(missing);
  auto other_user = svc->RetryCancel().Retry("u2", "F1");
  ASSERT_FALSE(other_user);
  EXPECT_EQ(Row("F1").status, model::kTaskStatusFailed);
}

// The result recovery of the task service reaches this service's ports:
// a succeeded task is delivered again (its paused download resumed first);
// a failed image or video whose provider cannot give its result answers
// why and stays failed.
TEST_F(TaskRetryCancelTest, RecoveryDeliversASucceededTaskAndAnswersWhatFailedMediaGot) {
  auto svc = Make(WithoutDispatcher);
  Succeeded("T1");
  ASSERT_TRUE(svc->RetryCancel().Cancel(Context::Background(), "u1", "T1"));
  auto delivered = svc->Recoveries()->RecoverTask(Context::Background(), "u1", "T1");
  ASSERT_TRUE(delivered) << delivered.error().Text();
  EXPECT_EQ(delivered->stage, "生成完成");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources WHERE user_id = 'u1'"), 1);

  auto failed = [&](std::string_view type) {
    model::Task t;
    t.id = "F-" + std::string(type);
    t.user_id = "u1";
    t.type = std::string(type);
    t.status = std::string(model::kTaskStatusFailed);
    t.input_json = "{}";
    t.provider_request_id = "job-1";
    t.next_poll_at = clock_.Now() + 1h;
    EXPECT_TRUE(repository::Create(repo_, t));
    return t.id;
  };
  {
    // An image that left no receipt and no submission: concluded, and the
    // user is told there is nothing to get back, also when asking again.
    const std::string id = failed(model::kTaskTypeCanvasImage);
    for (int ask = 0; ask < 2; ++ask) {
      auto got = svc->Recoveries()->RecoverTask(Context::Background(), "u1", id);
      ASSERT_FALSE(got);
      ASSERT_NE(App(got.error()), nullptr) << got.error().Text();
      EXPECT_EQ(App(got.error())->status, 400);
      EXPECT_EQ(App(got.error())->message,
                "原图片任务没有可恢复的上游回执，请根据任务结论重新生成");
      const model::Task row = Row(id);
      EXPECT_EQ(row.status, model::kTaskStatusFailed);
      EXPECT_EQ(row.recovery_outcome.value_or(""), "unrecoverable");
      EXPECT_EQ(row.lease_owner, "");
      EXPECT_FALSE(row.next_poll_at.has_value());
    }
  }
  {
    // A video whose channel has no address: the provider cannot be asked,
    // and the user hears why instead of a task that looks recovered.
    const std::string id = failed(model::kTaskTypeCanvasVideo);
    auto got = svc->Recoveries()->RecoverTask(Context::Background(), "u1", id);
    ASSERT_FALSE(got);
    ASSERT_NE(App(got.error()), nullptr) << got.error().Text();
    EXPECT_EQ(App(got.error())->status, 400);
    const model::Task row = Row(id);
    EXPECT_EQ(row.status, model::kTaskStatusFailed);
    // Reset for the recovery, then set again by its back-off.
    ASSERT_TRUE(row.next_poll_at.has_value());
    EXPECT_LE(*row.next_poll_at, clock_.Now() + 120s);
  }
  EXPECT_EQ(host_.RequestCount(), 1u);
}

// A video the provider accepted may still produce its result (and may be
// charged): its retry is refused, and the running dispatcher never sends a
// second create to the provider.
TEST_F(TaskRetryCancelTest, AnAcceptedVideoThatFailedIsNotSentAgain) {
  testing::FakeHttpServer provider;
  ASSERT_TRUE(provider.ok());
  provider.SetDefault(
      [](const FakeRequest&) { return FakeResponse::Text(200, R"({"id":"cgt-second"})"); });
  generation::Input in;
  in.mode = "video";
  in.prompt = "a fox at dawn";
  in.config.interface_type = "volcengine-ark-video";
  in.config.base_url = provider.URL("");
  in.config.api_key = "sk-ark";
  in.config.model = "doubao-seedance-1-0-pro";
  model::Task t;
  t.id = "V1";
  t.user_id = "u1";
  t.type = std::string(model::kTaskTypeCanvasVideo);
  t.status = std::string(model::kTaskStatusFailed);
  t.stage = "失败";
  t.error = "请求过于频繁，请稍后重试";
  t.error_code = "throttled";
  t.input_json = generation::EncodeInput(in);
  t.provider_request_id = "cgt-first";
  t.route_run = 1;
  ASSERT_TRUE(repository::Create(repo_, t));

  auto svc = Make();
  runtime().StartWorker();
  auto refused = svc->RetryCancel().Retry("u1", "V1");
  ASSERT_FALSE(refused);
  ASSERT_NE(App(refused.error()), nullptr) << refused.error().Text();
  EXPECT_EQ(App(refused.error())->status, 400);
  EXPECT_EQ(App(refused.error())->message, "提交结果尚未确认，请先查询原任务，不要立即重新提交");
  // Dispatcher ticks find nothing to run.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_.WaitForSleepers(4));
    clock_.Advance(2s);
  }
  ASSERT_TRUE(clock_.WaitForSleepers(4));
  EXPECT_EQ(provider.RequestCount(), 0u);
  const model::Task row = Row("V1");
  EXPECT_EQ(row.status, model::kTaskStatusFailed);
  EXPECT_EQ(row.route_run, 1);
  EXPECT_EQ(row.provider_request_id, "cgt-first");
  ASSERT_TRUE(runtime().StopWorker(Context::Background()));
}

// A failed image whose provider already answered in full is completed
// from that answer when the user retries it, not generated and paid again;
// one without such an answer is queued again as usual.
TEST_F(TaskRetryCancelTest, RetryOfAFailedImageWithACompleteAnswerCompletesItFromThatAnswer) {
  auto svc = Make(WithoutDispatcher);
  for (const char* id : {"I1", "I2"}) {
    model::Task t;
    t.id = id;
    t.user_id = "u1";
    t.type = std::string(model::kTaskTypeCanvasImage);
    t.status = std::string(model::kTaskStatusFailed);
    t.stage = "失败";
    t.error = "请求过于频繁，请稍后重试";
    t.error_code = "throttled";
    t.input_json = "{}";
    t.route_run = 1;
    t.attempts = 1;
    ASSERT_TRUE(repository::Create(repo_, t));
  }
  Exec(
      "INSERT INTO api_call_logs (id, user_id, task_id, capability, request_kind, method, "
      "status_code, status, api_format, path, response_body, started_at, created_at) VALUES "
      "('L1', 'u1', 'I1', 'image', 'create', 'POST', 200, 'succeeded', 'openai', "
      "'/v1/images/generations', ?, ?, ?)",
      {std::string(R"({"data":[{"url":")") + host_.URL("/out.png") + R"("}]})", clock_.Now(),
       clock_.Now()});

  auto recovered = svc->RetryCancel().Retry("u1", "I1");
  ASSERT_TRUE(recovered) << recovered.error().Text();
  EXPECT_EQ(recovered->id, "I1");
  EXPECT_EQ(recovered->status, model::kTaskStatusSucceeded);
  const model::Task row = Row("I1");
  EXPECT_EQ(row.status, model::kTaskStatusSucceeded);
  EXPECT_EQ(row.error, "");
  EXPECT_EQ(row.error_code, "");
  EXPECT_EQ(row.route_run, 1);
  EXPECT_EQ(row.lease_owner, "");
  EXPECT_NE(row.result_json.find(host_.URL("/out.png")), std::string::npos) << row.result_json;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_logs WHERE task_id = 'I1' AND level = 'info' AND "
                  "message = '已从原始成功响应恢复图片，等待取回结果' AND payload = 'L1'"),
            1);

  auto retried = svc->RetryCancel().Retry("u1", "I2");
  ASSERT_TRUE(retried) << retried.error().Text();
  EXPECT_EQ(Row("I2").status, model::kTaskStatusQueued);
}

// The user's recovery of a failed image whose provider answered in full
// before the task failed: the task is completed from that answer and its
// image delivered, once, however often the user asks.
TEST_F(TaskRetryCancelTest, RecoveryOfAFailedImageRestoresItFromItsReceiptAndDeliversOnce) {
  auto svc = Make(WithoutDispatcher);
  FailedImage("I1", "{}");
  Receipt("L1", "I1");

  auto got = svc->Recoveries()->RecoverTask(Context::Background(), "u1", "I1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, model::kTaskStatusSucceeded);
  const model::Task row = Row("I1");
  EXPECT_EQ(row.status, model::kTaskStatusSucceeded);
  EXPECT_EQ(row.error, "");
  EXPECT_EQ(row.route_run, 1);
  EXPECT_EQ(row.lease_owner, "");
  EXPECT_NE(row.result_json.find(host_.URL("/out.png")), std::string::npos) << row.result_json;
  EXPECT_EQ(host_.RequestCount(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources WHERE user_id = 'u1' AND kind = 'image'"), 1);

  auto again = svc->Recoveries()->RecoverTask(Context::Background(), "u1", "I1");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->status, model::kTaskStatusSucceeded);
  EXPECT_EQ(host_.RequestCount(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources WHERE user_id = 'u1' AND kind = 'image'"), 1);
  // Another user cannot reach the task.
  EXPECT_FALSE(svc->Recoveries()->RecoverTask(Context::Background(), "u2", "I1"));
}

// While another recovery holds the task's lease, the user's request is
// refused as already running and changes nothing.
TEST_F(TaskRetryCancelTest, RecoveryOfAFailedImageWhoseLeaseIsHeldIsRefused) {
  auto svc = Make(WithoutDispatcher);
  FailedImage("I1", "{}");
  Receipt("L1", "I1");
  ASSERT_TRUE(repository::ClaimFailedTaskProviderRecovery(repo_, "I1", "u1",
                                                          "manual-recovery:elsewhere", 10min));

  auto got = svc->Recoveries()->RecoverTask(Context::Background(), "u1", "I1");
  ASSERT_FALSE(got);
  ASSERT_NE(App(got.error()), nullptr) << got.error().Text();
  EXPECT_EQ(App(got.error())->status, 409);
  EXPECT_EQ(App(got.error())->message, "该任务正在查询上游状态，请稍后再试");
  const model::Task row = Row("I1");
  EXPECT_EQ(row.status, model::kTaskStatusFailed);
  EXPECT_EQ(row.lease_owner, "manual-recovery:elsewhere");
  EXPECT_FALSE(row.recovery_outcome.has_value());
  EXPECT_EQ(host_.RequestCount(), 0u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 0);
}

// A managed image concluded earlier is looked at again for the user; with
// no submission of its run kept, the managed service cannot be asked about
// it, and the user hears that instead of a task that looks recovered.
TEST_F(TaskRetryCancelTest, RecoveryOfAManagedImageWithoutItsSubmissionAnswersThatItCannotBeAsked) {
  auto svc = Make(WithoutDispatcher);
  generation::Input in;
  in.mode = "image";
  in.config.channel_id = "zolvex";
  FailedImage("M1", generation::EncodeInput(in));
  Exec("UPDATE tasks SET recovery_outcome = 'unrecoverable' WHERE id = 'M1'");

  auto got = svc->Recoveries()->RecoverTask(Context::Background(), "u1", "M1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "图片结果尚未确认，已停止自动重发；请保留任务记录并联系支持查询结果");
  const model::Task row = Row("M1");
  EXPECT_EQ(row.status, model::kTaskStatusFailed);
  EXPECT_EQ(row.lease_owner, "");
  // Asked again later rather than given up.
  EXPECT_TRUE(row.next_poll_at.has_value());
  EXPECT_EQ(host_.RequestCount(), 0u);
}

}  // namespace
}  // namespace zolvex::app
