// Provider keys stay in the sealed configuration: the reads of the model
// configuration never carry a channel's key or header value, and a task
// that names a channel of the configuration, by id or by its address, is
// sent with the stored key and headers whatever keys its body carried. A
// task for an address of no configured channel keeps its own key. Through
// the whole headless program, with an OpenAI-style image provider on
// loopback.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "base/testing/fake_http_server.h"
#include "loopback_media_provider.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::Within;

constexpr char kStoredKey[] = "sk-sealed-canary-3b7e";
constexpr char kStoredHeader[] = "org-sealed-canary-9d21";

class ProviderKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.ok());
    for (const char* path : {"/v1/images/generations", "/direct/v1/images/generations"}) {
      provider_.Handle(path, [](const FakeRequest&) { return testing::ImageCreated(); });
    }
    ASSERT_TRUE(program_.Start()) << "no configuration line";
  }

  testing::CurlAnswer Api(const std::string& method, const std::string& path,
                          const std::string& body = {}) {
    auto a = program_.Api(method, path, body);
    EXPECT_NE(a.status, 0) << method << " " << path;
    return a;
  }

  // The channel "own" on the provider's "/v1", with a key and a header.
  void SaveOwnChannel() {
    auto config = Api("GET", "/workspace/model-config");
    ASSERT_EQ(config.status, 200) << config.body;
    bj::object channel{
        {"id", "own"},
        {"name", "Own"},
        {"baseUrl", provider_.URL("/v1")},
        {"apiKey", kStoredKey},
        {"apiFormat", "openai"},
        {"headers", bj::array{bj::object{{"name", "X-Org"}, {"value", kStoredHeader}}}}};
    bj::object body{{"expectedRevision", testing::ProgramHarness::Data(config)["revision"]},
                    {"config", bj::object{{"channels", bj::array{channel}}}}};
    auto saved = Api("PUT", "/workspace/model-config", bj::serialize(body));
    ASSERT_EQ(saved.status, 200) << saved.body;
    auto canvas = Api("PUT", "/zadavu-projects/c1",
                      R"({"project":{"id":"c1","revision":0,"title":"镜头","nodes":[)"
                      R"({"id":"n0","type":"image"},{"id":"n1","type":"image"},)"
                      R"({"id":"n2","type":"image"},{"id":"n3","type":"image"},)"
                      R"({"id":"n4","type":"image"}],"connections":[]}})");
    ASSERT_EQ(canvas.status, 200) << canvas.body;
  }

  // An image task for node `node` of canvas c1 with these members of its
  // "config" besides the format and the model.
  static std::string TaskBody(const std::string& prompt, const std::string& config,
                              const std::string& node) {
    return R"({"projectId":"c1","type":"zadavu_image","prompt":")" + prompt +
           R"(","model":"gpt-image-1","input":{"mode":"image","prompt":")" + prompt +
           R"(","config":{)" + config + R"(,"apiFormat":"openai","model":"gpt-image-1"},)" +
           R"("metadata":{"clientOperationId":"key-op-)" + node + R"(-0001","nodeId":")" + node +
           R"(","source":"zadavu"}}})";
  }

  // The image request the provider got for `prompt`; nullptr when none.
  std::optional<FakeRequest> SentFor(const std::string& prompt) {
    for (const FakeRequest& r : provider_.Requests()) {
      if (r.method == "POST" && r.body.find(prompt) != std::string::npos) return r;
    }
    return std::nullopt;
  }

  testing::ProgramHarness program_;
  testing::FakeHttpServer provider_;
};

TEST_F(ProviderKeyTest, ReadsOfTheConfigurationCarryNoKey) {
  SaveOwnChannel();
  for (const char* path : {"/workspace/model-config", "/settings/model-config"}) {
    auto read = Api("GET", path);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.body.find(kStoredKey), std::string::npos) << path << " " << read.body;
    EXPECT_EQ(read.body.find(kStoredHeader), std::string::npos) << path << " " << read.body;
    const bj::object* own = nullptr;
    bj::object data = testing::ProgramHarness::Data(read);
    for (const bj::value& c : data["config"].as_object()["channels"].as_array()) {
      if (c.as_object().at("id") == "own") own = &c.as_object();
    }
    ASSERT_NE(own, nullptr) << read.body;
    EXPECT_EQ(own->at("apiKey"), "__ZOLVEX_REDACTED__") << path;
  }

  // What the page read, saved back with a new name, keeps the key.
  auto read = Api("GET", "/workspace/model-config");
  bj::object data = testing::ProgramHarness::Data(read);
  bj::object config = data["config"].as_object();
  for (bj::value& c : config["channels"].as_array()) {
    if (c.as_object().at("id") == "own") c.as_object()["name"] = "Own 2";
  }
  auto saved =
      Api("PUT", "/workspace/model-config",
          bj::serialize(bj::object{{"expectedRevision", data["revision"]}, {"config", config}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto created = Api("POST", "/tasks", TaskBody("kept key", R"("channelId":"own")", "n0"));
  ASSERT_EQ(created.status, 200) << created.body;
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] { return SentFor("kept key").has_value(); }));
  EXPECT_EQ(SentFor("kept key")->Header("Authorization"), std::string("Bearer ") + kStoredKey);
}

TEST_F(ProviderKeyTest, AdmissionTakesTheKeyOfTheNamedChannel) {
  SaveOwnChannel();
  const std::string own = provider_.URL("/v1");
  const std::string direct = provider_.URL("/direct/v1");
  struct Case {
    const char* prompt;
    std::string config;  // members of the task's "config" besides the model
    std::string path;    // where the provider got the request
    std::string key;
    std::string header;  // the X-Org value sent, "" for none
  };
  const Case cases[] = {
      {"by id without a key", R"("channelId":"own")", "/v1/images/generations", kStoredKey,
       kStoredHeader},
      {"by address with a body key", R"("baseUrl":")" + own + R"(","apiKey":"sk-from-body")",
       "/v1/images/generations", kStoredKey, kStoredHeader},
      {"by id with a body key, address and header",
       R"("channelId":"own","apiKey":"sk-from-body","baseUrl":")" + direct +
           R"(","headers":[{"name":"X-Org","value":"__ZOLVEX_REDACTED__"}])",
       "/v1/images/generations", kStoredKey, kStoredHeader},
      {"an address of no channel", R"("baseUrl":")" + direct + R"(","apiKey":"sk-direct")",
       "/direct/v1/images/generations", "sk-direct", ""},
  };
  int op = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    auto created = Api("POST", "/tasks", TaskBody(c.prompt, c.config, "n" + std::to_string(++op)));
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.body.find(kStoredKey), std::string::npos) << created.body;
    const std::string task(testing::ProgramHarness::Data(created)["id"].as_string());
    ASSERT_TRUE(Within(std::chrono::seconds(60), [&] { return SentFor(c.prompt).has_value(); }));
    const FakeRequest sent = *SentFor(c.prompt);
    EXPECT_EQ(sent.path, c.path);
    EXPECT_EQ(sent.Header("Authorization"), "Bearer " + c.key);
    EXPECT_EQ(sent.Header("X-Org"), c.header);
    ASSERT_TRUE(Within(std::chrono::seconds(60), [&] {
      return program_.Query("SELECT status FROM tasks WHERE id = ?", {task}) == "succeeded";
    })) << program_.Query("SELECT status || ' ' || error FROM tasks WHERE id = ?", {task});
    auto shown = Api("GET", "/tasks/" + task);
    EXPECT_EQ(shown.body.find(kStoredKey), std::string::npos) << shown.body;
  }
}

}  // namespace
}  // namespace zolvex
