// The pause of a succeeded task's result download through the whole
// headless program: the provider answers with a link to a storage host on
// loopback that stalls, the user's cancel pauses the download, the pause
// outlives a restart of the program on the same data folder, and the
// user's retry resumes it until the result is in the asset library.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/kernel/base64.h"
#include "base/testing/fake_http_server.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::Within;

// A 1x1 PNG.
constexpr char kPausePng[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

class DeliveryPauseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.ok());
    ASSERT_TRUE(storage_.ok());
    auto png = Base64DecodePadded(kPausePng);
    ASSERT_TRUE(png) << png.error().Text();
    png_ = *png;
    storage_.Handle("/out.png", [this](const FakeRequest&) {
      FakeResponse resp;
      resp.headers = {{"Content-Type", "image/png"}, {"ETag", "\"p1\""}};
      if (!stall_) {
        resp.body = png_;
        return resp;
      }
      resp.content_length = 1 << 20;
      resp.stream = [](testing::ResponseWriter& w) {
        (void)w.Write(std::string(64, 'p'));
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, w.stop_token(), [] { return false; });
      };
      return resp;
    });
    provider_.Handle("/v1/images/generations", [this](const FakeRequest&) {
      return FakeResponse::Text(200, R"({"data":[{"url":")" + storage_.URL("/out.png") + R"("}]})");
    });
  }
  std::string Stage(const std::string& task) {
    return program_.Query("SELECT stage FROM tasks WHERE id = ?", {task});
  }

  // The harness sets the program's folders before the servers' threads start.
  testing::ProgramHarness program_;
  testing::FakeHttpServer provider_;
  testing::FakeHttpServer storage_;
  std::string png_;
  std::atomic<bool> stall_{true};
};

TEST_F(DeliveryPauseTest, ACancelPausesTheDownloadAcrossARestartAndARetryResumesIt) {
  ASSERT_TRUE(program_.Start());
  ASSERT_TRUE(program_.SaveChannel("fake-images", provider_.URL("/v1"), "sk-pause"));
  const std::string body = R"({"type":"zadavu_image","prompt":"a red fox","model":"gpt-image-1",)"
                           R"("input":{"mode":"image","prompt":"a red fox","config":{"baseUrl":")" +
                           provider_.URL("/v1") +
                           R"(","apiKey":"sk-pause","apiFormat":"openai","model":"gpt-image-1"},)"
                           R"("metadata":{"clientOperationId":"canvas-op-pause1"}}})";
  auto created = program_.Api("POST", "/tasks", body);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string task(testing::ProgramHarness::Data(created)["id"].as_string());
  ASSERT_EQ(program_.WaitForEnded(task), "succeeded")
      << program_.Query("SELECT stage || ' ' || error FROM tasks WHERE id = ?", {task});
  ASSERT_TRUE(storage_.WaitForRequests(1, std::chrono::seconds(60)));

  auto paused = program_.Api("POST", "/tasks/" + task + "/cancel");
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(testing::ProgramHarness::Data(paused)["status"], "succeeded");
  EXPECT_EQ(Stage(task), "delivery_paused");

  program_.Kill();
  stall_ = false;
  ASSERT_TRUE(program_.Start());
  // The start's delivery pass leaves the paused task alone.
  EXPECT_EQ(Stage(task), "delivery_paused");
  auto resumed = program_.Api("POST", "/tasks/" + task + "/retry");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(testing::ProgramHarness::Data(resumed)["status"], "succeeded");
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] { return Stage(task) == "生成完成"; }))
      << Stage(task);
  EXPECT_EQ(
      program_.Query("SELECT COUNT(*) FROM assets WHERE id = ?", {testing::DeliveredAssetId(task)}),
      "1");
  EXPECT_EQ(storage_.RequestCount(), 2u);
  program_.Stop();
}

}  // namespace
}  // namespace zolvex
