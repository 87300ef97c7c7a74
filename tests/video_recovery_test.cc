// A canvas video whose wait ended before its provider job finished: the
// headless program submits the job to an OpenAI-style video provider on
// loopback, dies while the job still runs, and its row is left failed with
// the provider's job id, as a wait that ran out leaves it. Started again
// on the same data folder, the program's fast recovery job asks the
// provider about the job once it has finished and restores the task with
// its video, delivered once into the library. Restored by the user's own
// query instead, the task keeps its channel key sealed in every file of
// the workspace. A create the provider received whole and held without an
// answer when the program was killed is said to have been sent, in the
// program's own words, and is never sent again.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/fake_http_server.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::Within;

class VideoRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.ok());
    video_ = testing::SmallVideoClip(program_.root() / "clip.mp4");
    ASSERT_FALSE(video_.empty());
    provider_.Handle("/v1/videos", [this](const FakeRequest&) {
      // A held create has been read whole; its answer waits for the test.
      std::unique_lock lock(mu_);
      held_cv_.wait(lock, [this] { return !hold_; });
      return FakeResponse::Text(200, R"({"id":"job-1","status":"queued"})");
    });
    provider_.Handle("/v1/videos/job-1", [this](const FakeRequest&) {
      std::lock_guard lock(mu_);
      return FakeResponse::Text(200, R"({"id":"job-1","status":")" + status_ + R"("})");
    });
    provider_.Handle("/v1/videos/job-1/content", [this](const FakeRequest&) {
      FakeResponse r = FakeResponse::Text(200, video_);
      r.headers = {{"Content-Type", "video/mp4"}};
      return r;
    });
  }
  // A create stays unanswered until the hold is let go; it is let go
  // before the provider stops, which waits for its handlers.
  void TearDown() override { Hold(false); }
  void Hold(bool on) {
    {
      std::lock_guard lock(mu_);
      hold_ = on;
    }
    held_cv_.notify_all();
  }
  void SetStatus(const std::string& status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  size_t Requests(const std::string& method, const std::string& path) {
    size_t n = 0;
    for (const FakeRequest& r : provider_.Requests()) n += r.method == method && r.path == path;
    return n;
  }
  std::string Query(const std::string& sql, std::vector<sqldb::Value> args = {}) {
    return program_.Query(sql, std::move(args));
  }

  // Admits a canvas video of the OpenAI-style provider under `key`; its id.
  std::string AdmitVideo(const std::string& key, const std::string& operation) {
    const std::string body =
        R"({"projectId":"c1","type":"zadavu_video","prompt":"海边的日落","model":"sora-2",)"
        R"("input":{"mode":"video","prompt":"海边的日落","config":{"baseUrl":")" +
        provider_.URL("/v1") + R"(","apiKey":")" + key +
        R"(","apiFormat":"openai","model":"sora-2"},)"
        R"("metadata":{"clientOperationId":")" +
        operation + R"(","nodeId":"n1","source":"zadavu"}}})";
    auto created = program_.Api("POST", "/tasks", body);
    EXPECT_EQ(created.status, 200) << created.body;
    auto data = testing::ProgramHarness::Data(created);
    return data["id"].is_string() ? std::string(data["id"].as_string()) : std::string();
  }
  // Leaves the killed program's task failed with its job id, as a wait that
  // ran out leaves it.
  void FailAsTimedOut(const std::string& task) {
    ASSERT_EQ(Query("UPDATE tasks SET status = 'failed', stage = '生成失败', "
                    "error = '视频生成等待超时，请稍后到任务中心查看或重试。', lease_owner = '', "
                    "lease_expires_at = NULL, next_poll_at = NULL WHERE id = ? RETURNING id",
                    {task}),
              task);
  }

  // The harness sets the program's folders before the provider's threads start.
  testing::ProgramHarness program_;
  std::mutex mu_;
  std::string status_ = "processing";  // guarded by mu_
  bool hold_ = false;                  // guarded by mu_
  std::condition_variable held_cv_;
  std::string video_;
  testing::FakeHttpServer provider_;
};

TEST_F(VideoRecoveryTest, AFailedVideoWhoseJobFinishedIsRestoredAfterARestart) {
  ASSERT_TRUE(program_.Start());
  ASSERT_TRUE(program_.SaveCanvas("c1", 0, R"([{"id":"n1","type":"video"}])"));
  const std::string task = AdmitVideo("sk-video", "canvas-op-video-1");
  ASSERT_FALSE(task.empty());
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] {
    return Query("SELECT provider_request_id FROM tasks WHERE id = ?", {task}) == "job-1";
  })) << Query("SELECT status || ' ' || stage || ' ' || error FROM tasks WHERE id = ?", {task});

  // A task that still runs is not the user's to query.
  auto early = program_.Api("POST", "/tasks/" + task + "/query-provider");
  EXPECT_EQ(early.status, 400) << early.body;
  EXPECT_NE(early.body.find("只能人工查询状态为失败的任务"), std::string::npos) << early.body;

  program_.Kill();
  FailAsTimedOut(task);
  EXPECT_EQ(Requests("POST", "/v1/videos"), 1u);

  SetStatus("completed");
  ASSERT_TRUE(program_.Start());
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] {
    return Query("SELECT status FROM tasks WHERE id = ?", {task}) == "succeeded";
  })) << Query("SELECT status || ' ' || stage || ' ' || error FROM tasks WHERE id = ?", {task});
  const std::string asset = testing::DeliveredAssetId(task);
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] {
    return Query("SELECT COUNT(*) FROM assets WHERE id = ?", {asset}) == "1";
  }));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM assets"), "1");
  // The recovery lets its lease go once the delivery it ran has finished,
  // which may come just after the asset's row.
  EXPECT_TRUE(Within(std::chrono::seconds(60), [&] {
    return Query("SELECT lease_owner FROM tasks WHERE id = ?", {task}).empty();
  })) << Query("SELECT lease_owner FROM tasks WHERE id = ?", {task});
  // The job was submitted once and its video fetched once.
  EXPECT_EQ(Requests("POST", "/v1/videos"), 1u);
  EXPECT_EQ(Requests("GET", "/v1/videos/job-1/content"), 1u);

  // Restored: the user's query is refused, and nothing is fetched again.
  auto late = program_.Api("POST", "/tasks/" + task + "/query-provider");
  EXPECT_EQ(late.status, 400) << late.body;
  program_.Stop();
  EXPECT_EQ(Requests("GET", "/v1/videos/job-1/content"), 1u);
}

TEST_F(VideoRecoveryTest, ACreateHeldAtAKillIsSaidSentAndNeverSentAgain) {
  ASSERT_TRUE(program_.Start());
  ASSERT_TRUE(program_.SaveCanvas("c1", 0, R"([{"id":"n1","type":"video"}])"));
  Hold(true);
  const std::string task = AdmitVideo("sk-video", "canvas-op-video-held");
  ASSERT_FALSE(task.empty());
  ASSERT_TRUE(provider_.WaitForRequests(1, std::chrono::seconds(60)));
  ASSERT_EQ(Requests("POST", "/v1/videos"), 1u);
  // The provider has the whole create and has not answered it.
  program_.Kill();
  Hold(false);

  ASSERT_TRUE(program_.Start());
  // The restarted program sends nothing again; with no job id to ask
  // about, its recovery concludes that nothing here can fetch the result.
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] {
    return Query("SELECT status || ' ' || IFNULL(recovery_outcome, '') FROM tasks WHERE id = ?",
                 {task}) == "failed unrecoverable";
  })) << Query("SELECT status || ' | ' || stage || ' | ' || error FROM tasks WHERE id = ?", {task});
  EXPECT_EQ(Query("SELECT stage FROM tasks WHERE id = ?", {task}), "submission_unknown");

  auto read = program_.Api("GET", "/tasks/" + task);
  ASSERT_EQ(read.status, 200) << read.body;
  const bj::object view = testing::ProgramHarness::Data(read);
  // The task's own words say why nothing was sent again, not the advice
  // to ask the provider about a job it has no id of.
  EXPECT_EQ(bj::value_to<std::string>(view.at("error")),
            "上一次提交结果不明确，为避免重复创建上游任务已停止自动重发");
  EXPECT_EQ(bj::value_to<std::string>(view.at("errorCode")), "submission_uncertain");
  const bj::object& outcome = view.at("outcome").as_object();
  EXPECT_EQ(bj::value_to<std::string>(outcome.at("reason")), "result_unrecoverable");
  EXPECT_EQ(bj::value_to<std::string>(outcome.at("regenerate")), "confirm");
  // Where it failed: at the send, not at the restarted run's first stage.
  EXPECT_EQ(bj::value_to<std::string>(view.at("failureDiagnostics").as_object().at("stage")),
            "submission_unknown")
      << read.body;

  // Neither the user's query nor a retry sends the create again.
  auto asked = program_.Api("POST", "/tasks/" + task + "/query-provider");
  EXPECT_EQ(asked.status, 400) << asked.body;
  EXPECT_NE(asked.body.find("该任务没有可恢复的上游任务 ID"), std::string::npos) << asked.body;
  auto retried = program_.Api("POST", "/tasks/" + task + "/retry");
  EXPECT_EQ(retried.status, 400) << retried.body;
  program_.Stop();
  EXPECT_EQ(Requests("POST", "/v1/videos"), 1u);
  EXPECT_EQ(provider_.RequestCount(), 1u);
}

// The files in the folders under `root` whose bytes hold `needle` (the
// test's own files at the top are not the program's).
std::vector<std::string> FilesHolding(const std::filesystem::path& root,
                                      const std::string& needle) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it.depth() == 0) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

TEST_F(VideoRecoveryTest, AVideoTheUserRestoresKeepsItsChannelKeySealedInEveryFile) {
  const std::string canary = "sk-canary-5d0c8e2f71a94b36";
  ASSERT_TRUE(program_.Start());
  ASSERT_TRUE(program_.SaveCanvas("c1", 0, R"([{"id":"n1","type":"video"}])"));
  const std::string task = AdmitVideo(canary, "canvas-op-video-canary");
  ASSERT_FALSE(task.empty());
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] {
    return Query("SELECT provider_request_id FROM tasks WHERE id = ?", {task}) == "job-1";
  })) << Query("SELECT status || ' ' || stage || ' ' || error FROM tasks WHERE id = ?", {task});
  program_.Kill();
  FailAsTimedOut(task);

  // Started again while the job still runs: the automatic recovery asks
  // once and looks again later. The job then finishes, and the user's own
  // query restores the task.
  const size_t asked = Requests("GET", "/v1/videos/job-1");
  ASSERT_TRUE(program_.Start());
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] {
    return Requests("GET", "/v1/videos/job-1") > asked &&
           Query("SELECT lease_owner FROM tasks WHERE id = ?", {task}).empty();
  }));
  SetStatus("completed");
  testing::CurlAnswer restored;
  ASSERT_TRUE(Within(std::chrono::seconds(30), [&] {
    restored = program_.Api("POST", "/tasks/" + task + "/query-provider");
    return restored.status != 409;
  }));
  ASSERT_EQ(restored.status, 200) << restored.body;
  const bj::value recovered = testing::ProgramHarness::Data(restored)["recovered"];
  EXPECT_TRUE(recovered.is_bool() && recovered.as_bool()) << restored.body;
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] {
    return Query("SELECT COUNT(*) FROM assets WHERE id = ?", {testing::DeliveredAssetId(task)}) ==
           "1";
  }));
  EXPECT_EQ(Requests("POST", "/v1/videos"), 1u);
  // The stored input holds the key sealed.
  EXPECT_NE(Query("SELECT input_json FROM tasks WHERE id = ?", {task}).find("enc:"),
            std::string::npos);
  EXPECT_EQ(FilesHolding(program_.root(), canary), std::vector<std::string>{});

  program_.Stop();
  ASSERT_TRUE(program_.Start());
  EXPECT_EQ(Query("SELECT status FROM tasks WHERE id = ?", {task}), "succeeded");
  program_.Stop();
  EXPECT_EQ(FilesHolding(program_.root(), canary), std::vector<std::string>{});
}

}  // namespace
}  // namespace zolvex
