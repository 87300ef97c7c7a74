// The headless program started with the repository's official plug-in
// folder, as an installed program finds its own: the shipped and official
// plug-ins are listed, a Seedream model on an OpenAI-image channel goes to
// the Ark image interface of its official package, and an xAI video goes
// through the official declarative video interface, each against a small
// server on loopback that answers in that provider's shape.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/kernel/files.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/media_fixtures.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::Within;

// A 1x1 PNG.
constexpr char kSeedreamPng[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

FakeResponse JsonReply(std::string body) {
  FakeResponse r = FakeResponse::Text(200, std::move(body));
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

class OfficialPluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.ok());
    program_.SetProgramEnvironment("ZADAVU_OFFICIAL_PLUGIN_DIR", ZX_PLUGIN_PACKAGES_DIR);
    // The program's log goes to a file of the test, so the start's lines
    // can be read back.
    const fs::path wrapper = program_.root() / "zolvex-logged";
    std::ofstream(wrapper) << "#!/bin/sh\nexec '"
                           << testing::ProgramHarness::BuiltProgram().string() << "' \"$@\" 2>>'"
                           << LogPath().string() << "'\n";
    ::chmod(wrapper.c_str(), 0755);
    program_.UseProgram(wrapper);
  }
  void TearDown() override { program_.Stop(); }

  fs::path LogPath() const { return program_.root() / "program.log"; }
  std::string Log() const {
    auto text = ReadFile(LogPath());
    return text ? *text : std::string();
  }
  std::string Query(const std::string& sql, std::vector<sqldb::Value> args = {}) {
    return program_.Query(sql, std::move(args));
  }
  std::string TaskOutcome(const std::string& task) {
    return Query("SELECT status || ' ' || stage || ' ' || error FROM tasks WHERE id = ?", {task});
  }
  std::vector<FakeRequest> Seen(const std::string& method, const std::string& path) {
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : provider_.Requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }
  std::string CreateTask(const std::string& body) {
    auto created = program_.Api("POST", "/tasks", body);
    EXPECT_EQ(created.status, 200) << created.body;
    if (created.status != 200) return "";
    return std::string(testing::ProgramHarness::Data(created)["id"].as_string());
  }

  // The harness sets the program's folders before the provider's threads start.
  testing::ProgramHarness program_;
  testing::FakeHttpServer provider_;
};

TEST_F(OfficialPluginsTest, TheShippedAndOfficialPluginsAreListed) {
  ASSERT_TRUE(program_.Start()) << Log();
  auto listed = program_.Api("GET", "/plugins");
  ASSERT_EQ(listed.status, 200) << listed.body;
  bj::object page = testing::ProgramHarness::Data(listed);
  EXPECT_FALSE(page.contains("notice")) << listed.body;
  std::map<std::string, bj::object> by_id;
  ASSERT_TRUE(page["plugins"].is_array()) << listed.body;
  for (const bj::value& v : page["plugins"].as_array()) {
    const bj::object& plugin = v.as_object();
    by_id[std::string(plugin.at("manifest").at("id").as_string())] = plugin;
  }
  for (const char* id :
       {"zolvex-plugin-market", "zolvex-plugin-jq8v", "volcengine-ark-image",
        "volcengine-ark-agent-plan-image", "grok-image", "xai-video", "gemini-veo",
        "volcengine-ark-video", "volcengine-ark-agent-plan-video", "newapi-channel-2",
        "newapi-channel-1", "newapi", "volcengine-jimeng-video"}) {
    SCOPED_TRACE(id);
    auto it = by_id.find(id);
    ASSERT_NE(it, by_id.end()) << listed.body;
    EXPECT_EQ(it->second.at("source").as_string(), "official");
    EXPECT_EQ(it->second.at("status").as_string(), "enabled");
  }
  // The Eagle connector does not ship: its routes say so instead of failing.
  auto eagle = program_.Api("GET", "/plugins/eagle/library");
  EXPECT_EQ(eagle.status, 404) << eagle.body;
  EXPECT_NE(eagle.body.find("未安装 Eagle 素材库连接插件"), std::string::npos) << eagle.body;
  program_.Stop();
  const std::string log = Log();
  EXPECT_EQ(log.find("未找到官方插件目录"), std::string::npos) << log;
  EXPECT_EQ(log.find("插件运行时打开失败"), std::string::npos) << log;
}

TEST_F(OfficialPluginsTest, ASeedreamModelOnAnOpenAIImageChannelGeneratesThroughTheArkPackage) {
  provider_.Handle("/v1/images/generations", [](const FakeRequest&) {
    return JsonReply(std::string(R"({"model":"doubao-seedream-4-0-250828","created":1766000000,)"
                                 R"("data":[{"b64_json":")") +
                     kSeedreamPng +
                     R"(","size":"2048x2048"}],)"
                     R"("usage":{"generated_images":1,"output_tokens":16,"total_tokens":16}})");
  });
  ASSERT_TRUE(program_.Start()) << Log();
  ASSERT_TRUE(program_.SaveChannel("seedream-images", provider_.URL("/v1"), "sk-ark"));
  ASSERT_TRUE(program_.SaveCanvas("c1", 0, R"([{"id":"n1","type":"image"}])"));
  const std::string task = CreateTask(
      R"({"projectId":"c1","type":"zadavu_image","prompt":"雪山下的木屋",)"
      R"("model":"doubao-seedream-4-0-250828","input":{"mode":"image","prompt":"雪山下的木屋",)"
      R"("config":{"baseUrl":")" +
      provider_.URL("/v1") +
      R"(","apiFormat":"openai","interfaceType":"openai-image",)"
      R"("model":"doubao-seedream-4-0-250828","size":"2K"},)"
      R"("metadata":{"nodeId":"n1","source":"zadavu"}}})");
  ASSERT_FALSE(task.empty());
  EXPECT_EQ(program_.WaitForEnded(task), "succeeded") << TaskOutcome(task);
  const std::string asset = testing::DeliveredAssetId(task);
  EXPECT_TRUE(Within(std::chrono::seconds(60), [&] {
    return Query("SELECT COUNT(*) FROM assets WHERE id = ?", {asset}) == "1";
  })) << TaskOutcome(task);

  // One request in the Ark shape the package declares, with the key of the
  // saved channel.
  std::vector<FakeRequest> posts = Seen("POST", "/v1/images/generations");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("Authorization"), "Bearer sk-ark");
  auto body = bj::parse(posts[0].body).as_object();
  EXPECT_EQ(body["model"], "doubao-seedream-4-0-250828");
  EXPECT_EQ(body["prompt"], "雪山下的木屋");
  EXPECT_EQ(body["size"], "2K");
  EXPECT_EQ(body["response_format"], "b64_json");
  EXPECT_EQ(body["watermark"], false);
  EXPECT_FALSE(body.contains("image")) << posts[0].body;
  EXPECT_FALSE(body.contains("n")) << posts[0].body;
}

TEST_F(OfficialPluginsTest, AnXAIVideoGeneratesThroughTheOfficialVideoInterface) {
  const fs::path clip = program_.root() / "clip.mp4";
  ASSERT_EQ(testing::MakeVideoFixture(clip.string(), 0.5, 64, 48, 10, "libx264", false), "");
  auto video = ReadFile(clip);
  ASSERT_TRUE(video);
  provider_.Handle("/v1/videos/generations",
                   [](const FakeRequest&) { return JsonReply(R"({"request_id":"xai-req-1"})"); });
  provider_.Handle("/v1/videos/xai-req-1", [&](const FakeRequest&) {
    return JsonReply(R"({"status":"done","video":{"url":")" + provider_.URL("/files/xai-1.mp4") +
                     R"(","duration":6,"respect_moderation":true},"model":"grok-imagine-video"})");
  });
  provider_.Handle("/files/xai-1.mp4", [&](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, *video);
    r.headers = {{"Content-Type", "video/mp4"}};
    return r;
  });
  ASSERT_TRUE(program_.Start()) << Log();
  ASSERT_TRUE(program_.SaveChannel("xai", provider_.URL("/v1"), "sk-xai"));
  ASSERT_TRUE(program_.SaveCanvas("c1", 0, R"([{"id":"n1","type":"video"}])"));
  const std::string task = CreateTask(
      R"({"projectId":"c1","type":"zadavu_video","prompt":"海边的日落","model":"grok-imagine-video",)"
      R"("input":{"mode":"video","prompt":"海边的日落","config":{"baseUrl":")" +
      provider_.URL("/v1") +
      R"(","apiFormat":"openai","interfaceType":"xai-video","model":"grok-imagine-video",)"
      R"("videoSeconds":"6","size":"16:9"},)"
      R"("metadata":{"nodeId":"n1","source":"zadavu"}}})");
  ASSERT_FALSE(task.empty());
  EXPECT_EQ(program_.WaitForEnded(task, std::chrono::seconds(120)), "succeeded")
      << TaskOutcome(task);
  EXPECT_EQ(Query("SELECT provider_request_id FROM tasks WHERE id = ?", {task}), "xai-req-1");
  const std::string asset = testing::DeliveredAssetId(task);
  EXPECT_TRUE(Within(std::chrono::seconds(60), [&] {
    return Query("SELECT COUNT(*) FROM assets WHERE id = ?", {asset}) == "1";
  })) << TaskOutcome(task);

  std::vector<FakeRequest> posts = Seen("POST", "/v1/videos/generations");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("Authorization"), "Bearer sk-xai");
  auto body = bj::parse(posts[0].body).as_object();
  EXPECT_EQ(body["model"], "grok-imagine-video");
  EXPECT_EQ(body["prompt"], "海边的日落");
  EXPECT_EQ(body["duration"], 6);
  EXPECT_EQ(body["aspect_ratio"], "16:9");
  EXPECT_EQ(body["resolution"], "720p");
  EXPECT_FALSE(body.contains("image")) << posts[0].body;
  EXPECT_GE(Seen("GET", "/v1/videos/xai-req-1").size(), 1u);
  EXPECT_EQ(Seen("GET", "/files/xai-1.mp4").size(), 1u);
}

}  // namespace
}  // namespace zolvex
