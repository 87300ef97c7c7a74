// What a killed program left owed is found and finished by the next start
// on a workspace with a long history: a canvas video whose provider job was
// still running (its poll), an image whose result was being downloaded
// (its delivery) and an image delivered but not yet bound into its node
// (its bind). Between the kill and the start, 50,000 finished tasks, their
// delivery and bind settled, are written into the workspace, so the start
// reads its owed work beside a year of history.
//
// The image and video providers and the storage host of the image result
// are small servers on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/testing/fake_http_server.h"
#include "program_harness.h"

namespace zolvex {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using testing::Within;

constexpr int kHistory = 50000;
constexpr char kResultPath[] = "/results/fox.png";
// A 1x1 PNG.
constexpr char kPngBase64[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";
constexpr unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
    0xda, 0x63, 0x64, 0x60, 0xf8, 0x5f, 0x0f, 0x00, 0x02, 0x87, 0x01, 0x80, 0xeb, 0x47,
    0xba, 0x92, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

constexpr const char* kOwedFailure = "0-owed-failure";

// 50,000 succeeded canvas images of the workspace's user, each with its
// delivery and bind settled, in two statements. Their ids sort on both
// sides of the program's own task ids.
std::vector<std::string> HistoryStatements() {
  const std::string rows =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kHistory - 1) + ") ";
  const std::string id = "(CASE WHEN i % 2 = 0 THEN '0' ELSE 'z' END || printf('-hist-%07d', i))";
  const std::string user = "(SELECT id FROM workspaces LIMIT 1)";
  return {
      // The effects first, so the tasks go in already settled.
      rows +
          "INSERT INTO task_effects (id, user_id, task_id, kind, zadavu_id, status, "
          "next_attempt_at) SELECT 'history-' || i || k.kind, " +
          user + ", " + id +
          ", k.kind, 'history', 'settled', '2026-01-01 00:00:40+00:00' FROM n CROSS JOIN "
          "(SELECT 'delivery_settled' AS kind UNION ALL SELECT 'task_bind_settled') k",
      rows +
          "INSERT INTO tasks (id, user_id, project_id, type, status, stage, result_json, "
          "created_at, updated_at) SELECT " +
          id + ", " + user +
          ", 'history', 'zadavu_image', 'succeeded', '生成完成', "
          "'{\"images\":[{\"url\":\"https://cdn.example.test/out/1.png\"}]}', '2026-01-01 "
          "00:00:00+00:00', '2026-01-01 00:00:40+00:00' FROM n",
  };
}

class OwedHistoryRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(images_.ok());
    ASSERT_TRUE(videos_.ok());
    ASSERT_TRUE(storage_.ok());
    video_ = testing::SmallVideoClip(program_.root() / "clip.mp4");
    ASSERT_FALSE(video_.empty());
    // The image for the node answers once the page has linked the node to
    // its task; the other one answers with a link to the storage host.
    images_.Handle("/v1/images/generations", [this](const FakeRequest& r) {
      if (r.body.find("狐狸下载") != std::string::npos) {
        return FakeResponse::Text(
            200, R"({"data":[{"url":")" + storage_.URL(kResultPath) + R"("}],"created":1})");
      }
      Within(std::chrono::seconds(20), [&] { return node_linked_.load(); });
      return FakeResponse::Text(200,
                                std::string(R"({"data":[{"b64_json":")") + kPngBase64 + R"("}]})");
    });
    // The first download of the result is held until the program is
    // killed; later ones are answered.
    storage_.Handle(kResultPath, [this](const FakeRequest&) {
      downloads_started_ += 1;
      Within(std::chrono::seconds(60), [&] { return downloads_answered_.load(); });
      FakeResponse out;
      out.headers = {{"Content-Type", "image/png"}};
      out.body = std::string(reinterpret_cast<const char*>(kPng), sizeof(kPng));
      return out;
    });
    // The video is finished at its first status poll, 30 s after the
    // create.
    videos_.Handle("/v1/videos", [this](const FakeRequest&) {
      video_creates_ += 1;
      return FakeResponse::Text(200, R"({"id":"job-1","status":"queued"})");
    });
    videos_.Handle("/v1/videos/job-1", [this](const FakeRequest&) {
      const bool done = ++video_polls_ >= 1;
      return FakeResponse::Text(200, std::string(R"({"id":"job-1","status":")") +
                                         (done ? "completed" : "in_progress") + R"("})");
    });
    videos_.Handle("/v1/videos/job-1/content", [this](const FakeRequest&) {
      FakeResponse r = FakeResponse::Text(200, video_);
      r.headers = {{"Content-Type", "video/mp4"}};
      return r;
    });
  }

  std::string Query(const std::string& sql, std::vector<sqldb::Value> args = {}) {
    return program_.Query(sql, std::move(args));
  }
  std::string Effect(const std::string& task, const std::string& kind) {
    return Query("SELECT status FROM task_effects WHERE task_id = ? AND kind = ?", {task, kind});
  }
  std::string Create(const std::string& body) {
    auto created = program_.Api("POST", "/tasks", body);
    EXPECT_EQ(created.status, 200) << created.body;
    boost::json::object data = testing::ProgramHarness::Data(created);
    return data["id"].is_string() ? std::string(data["id"].as_string()) : std::string();
  }
  std::string ImageBody(const std::string& prompt, const std::string& node, const std::string& op) {
    return R"({"projectId":"c1","type":"zadavu_image","prompt":")" + prompt +
           R"(","model":"gpt-image-1","input":{"mode":"image","prompt":")" + prompt +
           R"(","config":{"baseUrl":")" + images_.URL("/v1") +
           R"(","apiKey":"sk-owed","apiFormat":"openai","model":"gpt-image-1"},)"
           R"("metadata":{"clientOperationId":")" +
           op + R"(",)" + (node.empty() ? "" : R"("nodeId":")" + node + R"(",)") +
           R"("source":"zadavu"}}})";
  }

  // Declared before the servers: it points HOME at the test's folders
  // before their threads start.
  testing::ProgramHarness program_;
  testing::FakeHttpServer images_;
  testing::FakeHttpServer videos_;
  testing::FakeHttpServer storage_;
  std::string video_;
  std::atomic<bool> node_linked_ = false;
  std::atomic<bool> downloads_answered_ = false;
  std::atomic<int> downloads_started_ = 0;
  std::atomic<int> video_creates_ = 0;
  std::atomic<int> video_polls_ = 0;
};

TEST_F(OwedHistoryRestartTest, AStartBesideFiftyThousandFinishedTasksFinishesWhatTheKillLeftOwed) {
  // The program kills itself right before it binds the node's image, with
  // the video's job running and the other image's download held.
  ASSERT_TRUE(program_.Start("bind.before_first")) << "no configuration line";
  ASSERT_TRUE(program_.SaveChannel("fake-images", images_.URL("/v1"), "sk-owed"));
  ASSERT_TRUE(
      program_.SaveCanvas("c1", 0, R"([{"id":"n1","type":"image"},{"id":"n2","type":"video"}])"));

  const std::string video = Create(
      R"({"projectId":"c1","type":"zadavu_video","prompt":"雨夜街口","model":"sora-2",)"
      R"("input":{"mode":"video","prompt":"雨夜街口","config":{"baseUrl":")" +
      videos_.URL("/v1") +
      R"(","apiKey":"sk-owed","apiFormat":"openai","model":"sora-2"},)"
      R"("metadata":{"clientOperationId":"canvas-op-owed-video","nodeId":"n2","source":"zadavu"}}})");
  ASSERT_FALSE(video.empty());
  ASSERT_TRUE(Within(std::chrono::seconds(30), [&] { return video_creates_ == 1; }));

  const std::string fetched = Create(ImageBody("狐狸下载", "", "canvas-op-owed-fetch"));
  ASSERT_FALSE(fetched.empty());
  ASSERT_TRUE(Within(std::chrono::seconds(30), [&] { return downloads_started_ == 1; }));

  const std::string bound = Create(ImageBody("红狐狸", "n1", "canvas-op-owed-bind"));
  ASSERT_FALSE(bound.empty());
  ASSERT_TRUE(program_.SaveCanvas(
      "c1", 1,
      R"([{"id":"n1","type":"image","metadata":{"taskId":")" + bound +
          R"(","status":"generating"}},{"id":"n2","type":"video","metadata":{"taskId":")" + video +
          R"(","status":"generating"}},{"id":"n3","type":"image","metadata":{"taskId":")" +
          kOwedFailure + R"(","status":"generating"}}])"));
  node_linked_ = true;
  ASSERT_TRUE(program_.EndsAtFailPoint()) << "bind.before_first was not reached";
  downloads_answered_ = true;

  // What the kill left owed.
  EXPECT_EQ(Query("SELECT status FROM tasks WHERE id = ?", {video}), "running");
  EXPECT_NE(Query("SELECT provider_request_id FROM tasks WHERE id = ?", {video}), "");
  EXPECT_EQ(video_polls_, 0);
  EXPECT_EQ(Query("SELECT status FROM tasks WHERE id = ?", {fetched}), "succeeded");
  EXPECT_NE(Effect(fetched, "delivery_settled"), "settled");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM assets WHERE id = ?", {testing::DeliveredAssetId(fetched)}),
            "0");
  EXPECT_EQ(Query("SELECT status FROM tasks WHERE id = ?", {bound}), "succeeded");
  EXPECT_EQ(Effect(bound, "delivery_settled"), "settled");
  EXPECT_EQ(Effect(bound, "task_bind_settled"), "");

  const auto before = std::chrono::steady_clock::now();
  for (const std::string& sql : HistoryStatements()) {
    EXPECT_EQ(Query(sql), "");
  }
  // A failure the kill left unwritten on its node.
  EXPECT_EQ(Query("INSERT INTO tasks (id, user_id, project_id, type, status, stage, error, "
                  "created_at, updated_at, completed_at) SELECT ?, id, 'c1', 'zadavu_image', "
                  "'failed', '生成失败', '服务商拒绝了这次生成', '2026-01-02 00:00:00+00:00', "
                  "'2026-01-02 00:00:10+00:00', '2026-01-02 00:00:10+00:00' FROM workspaces "
                  "LIMIT 1",
                  {std::string(kOwedFailure)}),
            "");
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_EQ(Query("SELECT COUNT(*) FROM tasks WHERE project_id = 'history' AND status = "
                  "'succeeded'"),
            std::to_string(kHistory));
  ASSERT_EQ(Query("SELECT COUNT(*) FROM task_effects WHERE zadavu_id = 'history' AND status = "
                  "'settled'"),
            std::to_string(2 * kHistory));
  std::printf(
      "history of %d tasks written in %lld ms\n", kHistory,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  ASSERT_TRUE(program_.Start()) << "no configuration line after the kill";
  // The slow delivery and bind passes run at start and then every 30 s: a
  // bound below that shows the first passes did the work.
  EXPECT_TRUE(Within(std::chrono::seconds(25), [&] {
    return Effect(fetched, "delivery_settled") == "settled";
  })) << Query("SELECT status || ' ' || stage FROM tasks WHERE id = ?", {fetched});
  EXPECT_EQ(Query("SELECT COUNT(*) FROM assets WHERE id = ?", {testing::DeliveredAssetId(fetched)}),
            "1");
  EXPECT_TRUE(Within(std::chrono::seconds(25),
                     [&] { return Effect(bound, "task_bind_settled") == "settled"; }))
      << Query(
             "SELECT group_concat(kind || ':' || status || ':' || reason) FROM task_effects "
             "WHERE task_id = ?",
             {bound});
  EXPECT_EQ(Query("SELECT json_extract(payload_json, '$.nodes[0].metadata.assetId') FROM "
                  "zadavu_projects WHERE id = 'c1'"),
            testing::DeliveredAssetId(bound));
  // The failure write-back comes after the program answers, within the
  // fast passes' first tick.
  EXPECT_TRUE(
      Within(std::chrono::seconds(25),
             [&] {
               return Query(
                          "SELECT json_extract(payload_json, '$.nodes[2].metadata.status') FROM "
                          "zadavu_projects WHERE id = 'c1'") == "error";
             }))
      << Query(
             "SELECT json_extract(payload_json, '$.nodes[2]') FROM zadavu_projects WHERE id = "
             "'c1'");
  // The video's poll comes 30 s after the create, from the started
  // program; then the video is delivered once.
  EXPECT_EQ(program_.WaitForEnded(video, std::chrono::seconds(120)), "succeeded") << Query(
      "SELECT status || ' ' || stage || ' ' || COALESCE(error, '') FROM tasks WHERE id "
      "= ?",
      {video});
  EXPECT_TRUE(Within(std::chrono::seconds(30), [&] {
    return Query("SELECT COUNT(*) FROM assets WHERE id = ?", {testing::DeliveredAssetId(video)}) ==
           "1";
  }));
  EXPECT_EQ(video_creates_, 1);
  // Nothing of the history was delivered or bound again.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM assets"), "3");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM task_effects WHERE zadavu_id = 'history' AND status = "
                  "'settled'"),
            std::to_string(2 * kHistory));
  program_.Stop();
}

}  // namespace
}  // namespace zolvex
