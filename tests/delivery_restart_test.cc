// A generated image whose provider answers with a link survives the program
// dying anywhere between the provider's answer and the library entry: the
// headless program is killed at one of its fail points, started again on
// the same data folder, and the task ends delivered once, with one asset,
// one stored resource and no leftover in the download cache (a whole copy
// the killed run never saved included, gone at the start, not after a day).
//
// The provider and the storage host that keeps its result are two small
// servers on loopback; the storage host answers range requests against a
// strong ETag, so a download cut by the crash is continued, not repeated.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "base/testing/fake_http_server.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::Within;

constexpr char kResultPath[] = "/results/fox.png";
constexpr char kETag[] = "\"fox-result-1\"";

// A 1x1 PNG followed by padding, long enough that the download takes more
// than one read of the client, so a crash can land in its middle.
std::string ResultImage() {
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
      0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
      0xda, 0x63, 0x64, 0x60, 0xf8, 0x5f, 0x0f, 0x00, 0x02, 0x87, 0x01, 0x80, 0xeb, 0x47,
      0xba, 0x92, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  std::string out(reinterpret_cast<const char*>(kPng), sizeof(kPng));
  for (size_t i = 0; out.size() < 512 * 1024; ++i) out.push_back(static_cast<char>(i * 131 % 251));
  return out;
}

// The storage host's answer: the whole file, or its tail from "Range:
// bytes=N-" when "If-Range" names the current ETag.
FakeResponse ServeResult(const FakeRequest& r, const std::string& body) {
  FakeResponse out;
  out.headers = {{"Content-Type", "image/png"}, {"ETag", kETag}, {"Accept-Ranges", "bytes"}};
  const std::string range = r.Header("Range");
  if (range.starts_with("bytes=") && range.ends_with("-") && r.Header("If-Range") == kETag) {
    const size_t from = std::stoull(range.substr(6, range.size() - 7));
    if (from < body.size()) {
      out.status = 206;
      out.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(body.size() - 1) + "/" +
                                                    std::to_string(body.size()));
      out.body = body.substr(from);
      return out;
    }
  }
  out.body = body;
  return out;
}

class DeliveryRestartBase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.ok());
    ASSERT_TRUE(storage_.ok());
    image_ = ResultImage();
    storage_.Handle(kResultPath, [this](const FakeRequest& r) { return ServeResult(r, image_); });
    provider_.Handle("/v1/images/generations", [this](const FakeRequest&) {
      return FakeResponse::Text(
          200, R"({"data":[{"url":")" + storage_.URL(kResultPath) + R"("}],"created":1})");
    });
  }

  size_t ProviderCreates() const {
    const auto requests = provider_.Requests();
    return std::count_if(requests.begin(), requests.end(), [](const FakeRequest& r) {
      return r.method == "POST" && r.path == "/v1/images/generations";
    });
  }

  std::string Query(const std::string& sql, std::vector<sqldb::Value> args = {}) {
    return program_.Query(sql, std::move(args));
  }

  std::vector<FakeRequest> ResultGets() const {
    std::vector<FakeRequest> gets;
    for (const FakeRequest& r : storage_.Requests()) {
      if (r.method == "GET" && r.path == kResultPath) gets.push_back(r);
    }
    return gets;
  }

  // Starts the program with `fail_point` armed, admits the image task and
  // waits for the program to stop itself there; the task's id.
  std::string CreateTaskAndDieAt(const std::string& fail_point) {
    if (!program_.Start(fail_point)) {
      ADD_FAILURE() << "no configuration line";
      return "";
    }
    EXPECT_TRUE(program_.SaveChannel("fake-images", provider_.URL("/v1"), "sk-restart"));
    EXPECT_TRUE(program_.SaveCanvas("c1", 0, R"([{"id":"n1","type":"image"}])"));
    const std::string body =
        R"({"projectId":"c1","type":"zadavu_image","prompt":"a red fox","model":"gpt-image-1",)"
        R"("input":{"mode":"image","prompt":"a red fox","config":{"baseUrl":")" +
        provider_.URL("/v1") +
        R"(","apiKey":"sk-restart","apiFormat":"openai","model":"gpt-image-1"},)"
        R"("metadata":{"clientOperationId":"restart-op-0001","source":"zadavu"}}})";
    auto created = program_.Api("POST", "/tasks", body);
    EXPECT_EQ(created.status, 200) << created.body;
    bj::object data = testing::ProgramHarness::Data(created);
    const std::string task = data["id"].is_string() ? std::string(data["id"].as_string()) : "";
    EXPECT_FALSE(task.empty()) << created.body;
    EXPECT_TRUE(program_.EndsAtFailPoint()) << fail_point << " was not reached";
    return task;
  }

  // Declared before the servers: it points HOME at the test's folders
  // before their threads start.
  testing::ProgramHarness program_;
  testing::FakeHttpServer provider_;
  testing::FakeHttpServer storage_;
  std::string image_;
};

struct RestartCase {
  const char* name;
  const char* fail_point;
};

class DeliveryRestartTest : public DeliveryRestartBase,
                            public ::testing::WithParamInterface<RestartCase> {};

TEST_P(DeliveryRestartTest, TheTaskIsDeliveredOnceAfterTheProgramDiesAndStartsAgain) {
  const RestartCase& c = GetParam();
  const std::string task = CreateTaskAndDieAt(c.fail_point);
  ASSERT_FALSE(HasFailure());

  ASSERT_TRUE(program_.Start()) << "no configuration line after the crash";
  const std::string asset = testing::DeliveredAssetId(task);
  // The slow delivery pass runs at start and then every 30 s: a bound below
  // that shows the first pass did the work.
  const bool delivered = Within(std::chrono::seconds(25), [&] {
    return Query(
               "SELECT COUNT(*) FROM task_effects WHERE task_id = ? AND kind = "
               "'delivery_settled' AND status = 'settled'",
               {task}) == "1";
  });
  ASSERT_TRUE(delivered) << Query(
      "SELECT status || ' ' || stage || ' ' || COALESCE(error, '') FROM tasks WHERE id = ?",
      {task});
  // Delivery writes "生成完成" only over a retrieval stage (fetching,
  // paused, timed out) it finds; a task that was never paused keeps the
  // completion's stage.
  EXPECT_EQ(Query("SELECT status || ':' || stage FROM tasks WHERE id = ?", {task}),
            "succeeded:任务完成");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM assets"), "1");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM assets WHERE id = ?", {asset}), "1");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM resources"), "1");
  EXPECT_EQ(Query("SELECT size FROM resources"), std::to_string(image_.size()));
  EXPECT_EQ(ProviderCreates(), 1u);
  // The page reads it back as delivered.
  auto view = program_.Api("GET", "/tasks/" + task);
  ASSERT_EQ(view.status, 200) << view.body;
  bj::object shown = testing::ProgramHarness::Data(view);
  EXPECT_EQ(shown["resultState"], "READY") << view.body;
  EXPECT_EQ(shown["stage"], "任务完成") << view.body;

  // Nothing is left behind in the download cache.
  const fs::path cache = program_.data_dir() / "cache" / "artifact-downloads";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(cache, ec)) {
    ADD_FAILURE() << "left in the download cache: " << entry.path().filename();
  }

  // The result was fetched whole once, or continued from where the crash
  // cut it; never fetched again from the start after it was partly stored.
  const std::vector<FakeRequest> gets = ResultGets();
  if (std::string_view(c.fail_point) == "download.finished") {
    // The whole copy died unsaved with its run, and the new run could not
    // know it was whole: fetched once more from the start.
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_FALSE(gets[1].HasHeader("Range"));
  } else if (std::string_view(c.fail_point) == "download.mid_body") {
    ASSERT_EQ(gets.size(), 2u);
    const std::string range = gets[1].Header("Range");
    ASSERT_TRUE(range.starts_with("bytes=")) << range;
    EXPECT_GT(std::stoull(range.substr(6)), 0u) << range;
    EXPECT_EQ(gets[1].Header("If-Range"), kETag);
  } else {
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_FALSE(gets[0].HasHeader("Range"));
  }
  program_.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    FailPoints, DeliveryRestartTest,
    ::testing::Values(RestartCase{"AfterTheSave", "delivery.before_start"},
                      RestartCase{"InTheMiddleOfTheDownload", "download.mid_body"},
                      RestartCase{"AfterTheDownloadFinished", "download.finished"},
                      RestartCase{"AfterTheDeliveryCommit", "delivery.after_commit"}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.name; });

// The provider answered, and the answer died with the program before it was
// saved. The request reached the provider, so it is never sent again: with
// no frozen submission whose result could be asked for, the run that claims
// the task after the restart ends it failed, and nothing is fetched or
// stored.
TEST_F(DeliveryRestartBase, AnAnswerLostBeforeItsSaveIsNotAskedForTwice) {
  const std::string task = CreateTaskAndDieAt("generation.after_provider_answer");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(program_.Start()) << "no configuration line after the crash";
  ASSERT_EQ(program_.WaitForEnded(task, std::chrono::seconds(120)), "failed");
  EXPECT_EQ(Query("SELECT error FROM tasks WHERE id = ?", {task}),
            "上游已接受请求，但没有可恢复的任务 ID");
  EXPECT_EQ(ProviderCreates(), 1u);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM assets"), "0");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM resources"), "0");
  EXPECT_TRUE(ResultGets().empty());
  program_.Stop();
}

}  // namespace
}  // namespace zolvex
