// Assisted creation through the whole headless program on what a local
// user owns: a channel of their own configuration, the same channel named
// while a logical model routes it, and the logical model itself. Each item
// is prepared, approved and executed through the creation-run routes; the
// task runs on the loopback image provider and ends with its image. A
// channel that nobody configured, one switched off, an unlisted model and
// keys this workspace cannot open are refused in words at prepare (and a
// key that stops opening at approval and execution), before any task.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/fake_http_server.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::Within;

// A 1x1 PNG.
constexpr char kPng[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

std::string Msg(const testing::CurlAnswer& a) {
  auto parsed = bj::parse(a.body, bj::storage_ptr(), {});
  if (!parsed.is_object()) return "";
  const bj::value* m = parsed.as_object().if_contains("msg");
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : "";
}

bj::object ImageProfile(const std::string& model) {
  return {{"model", model},
          {"displayName", "Fake Image"},
          {"capability", "image"},
          {"capabilityConfig",
           bj::parse(R"({"version":1,"image":{"size":{"parameter":"aspect_ratio",)"
                     R"("values":["16:9","1:1"],"default":"16:9"},"maxOutputs":1}})")}};
}

class CreationRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.ok());
    provider_.Handle("/v1/images/generations", [](const FakeRequest&) {
      return FakeResponse::Text(200, std::string(R"({"data":[{"b64_json":")") + kPng +
                                         R"("}],"usage":{"total_tokens":3}})");
    });
    ASSERT_TRUE(program_.Start()) << "no configuration line";
    ASSERT_TRUE(program_.SaveCanvas("c1", 0, "[]"));
  }

  testing::CurlAnswer Api(const std::string& method, const std::string& path,
                          const bj::object& body = {}) {
    auto a = program_.Api(method, path, body.empty() ? std::string() : bj::serialize(body));
    EXPECT_NE(a.status, 0) << method << " " << path;
    return a;
  }
  static bj::object Data(const testing::CurlAnswer& a) {
    bj::object data = testing::ProgramHarness::Data(a);
    EXPECT_FALSE(data.empty()) << a.body;
    return data;
  }

  // The task's result state once its delivery has settled: an ended task's
  // image is filed into the library by the delivery pass after the end, so
  // it reads "PENDING_MATERIALIZATION" until then.
  std::string SettledResultState(const std::string& task) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const bj::value state = Data(Api("GET", "/tasks/" + task))["resultState"];
      const std::string shown = state.is_string() ? std::string(state.as_string()) : "";
      if (shown != "PENDING_MATERIALIZATION" || std::chrono::steady_clock::now() > until) {
        return shown;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // One channel of the user's configuration on the fake provider.
  bj::object Channel(const std::string& id, const std::string& key,
                     const std::string& model = "fake-image") {
    return {{"id", id},
            {"name", id},
            {"baseUrl", provider_.URL("/v1")},
            {"apiKey", key},
            {"apiFormat", "openai"},
            {"models", bj::array{bj::string(model)}},
            {"modelProfiles", bj::array{ImageProfile(model)}}};
  }
  // The user's own channel "my-images", and "routed-images" that the
  // logical model "lm-shot" routes; `change` edits the configuration
  // before it is saved.
  void SaveConfig(const std::function<void(bj::object&)>& change = {}) {
    auto read = Api("GET", "/workspace/model-config");
    ASSERT_EQ(read.status, 200) << read.body;
    bj::object config{
        {"channels",
         bj::array{Channel("my-images", "sk-mine"), Channel("routed-images", "sk-routed")}},
        {"logicalModels",
         bj::array{bj::object{{"id", "lm-shot"},
                              {"name", "镜头图"},
                              {"capability", "image"},
                              {"routes", bj::array{bj::object{{"channelId", "routed-images"},
                                                              {"model", "fake-image"}}}}}}}};
    if (change) change(config);
    auto saved = Api("PUT", "/workspace/model-config",
                     {{"expectedRevision", Data(read)["revision"]}, {"config", config}});
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  // A stored system channel on the fake provider with the model
  // "fake-image", as a seeded database holds one; `api_key` as stored.
  void StoreChannel(const std::string& id, const std::string& api_key) {
    const std::string now = "2026-12-16 00:00:00+00:00";
    ASSERT_EQ(program_.Query(
                  "INSERT INTO model_channels (id, user_id, scope, enabled, name, base_url, "
                  "api_key, secret_key, api_format, concurrency_limit, models_json, "
                  "retired_models_json, headers_json, created_at, updated_at) VALUES (?, '', "
                  "'system', 1, '存储渠道', ?, ?, '', 'openai', 0, '[\"fake-image\"]', '', '', ?, "
                  "?) RETURNING id",
                  {id, provider_.URL("/v1"), api_key, now, now}),
              id);
    ASSERT_EQ(
        program_.Query("INSERT INTO channel_models (id, channel_id, model_key, provider_model_key, "
                       "display_name, icon, capability, protocol, enabled, capability_config_json, "
                       "capability_version, created_at, updated_at) VALUES (?, ?, 'fake-image', "
                       "'fake-image', 'Fake Image', '', 'image', 'openai-image', 1, ?, 1, ?, ?) "
                       "RETURNING channel_id",
                       {"cm-" + id, id,
                        std::string(R"({"version":1,"image":{"size":{"parameter":"aspect_ratio",)"
                                    R"("values":["16:9"],"default":"16:9"},"maxOutputs":1}})"),
                        now, now}),
        id);
  }

  // A run on canvas c1, claimed by "A", with node `node` approved for
  // `model`: the run's id.
  std::string ApprovedRun(const std::string& key, const std::string& node,
                          const std::string& model) {
    auto created = Api("POST", "/creation-runs", {{"clientKey", key}, {"zadavuId", "c1"}});
    EXPECT_EQ(created.status, 200) << created.body;
    const std::string run(Data(created)["run"].as_object()["id"].as_string());
    EXPECT_EQ(Api("POST", "/creation-runs/" + run + "/claim", {{"owner", "A"}}).status, 200);
    bj::object op{{"type", "add_node"},
                  {"id", node},
                  {"nodeType", "image"},
                  {"metadata", {{"prompt", "雨夜街角"}, {"model", model}}}};
    auto approved = Api("POST", "/creation-runs/" + run + "/proposal-approve",
                        {{"owner", "A"},
                         {"executionEpoch", 1},
                         {"revision", 2},
                         {"proposalVersion", 1},
                         {"ops", bj::array{op}}});
    EXPECT_EQ(approved.status, 200) << approved.body;
    return run;
  }
  // Prepares node `node` of the run on `model` with the configuration
  // `config` (and the logical model `logical`).
  testing::CurlAnswer Prepare(const std::string& run, const std::string& node,
                              const std::string& model, const bj::object& config,
                              const std::string& logical = "") {
    bj::object request{
        {"projectId", "c1"},
        {"type", "zadavu_image"},
        {"prompt", "雨夜街角"},
        {"model", model},
        {"input",
         {{"mode", "image"}, {"prompt", "雨夜街角"}, {"nodeId", node}, {"config", config}}}};
    if (!logical.empty()) request["logicalModelId"] = logical;
    return Api("POST", "/creation-runs/" + run + "/submissions/prepare",
               {{"owner", "A"},
                {"executionEpoch", 1},
                {"itemKey", "item-" + node},
                {"proposalVersion", 1},
                {"request", request}});
  }
  testing::CurlAnswer ApproveItem(const std::string& run, const std::string& submission) {
    return Api("POST", "/creation-runs/" + run + "/submissions/approve",
               {{"owner", "A"},
                {"executionEpoch", 1},
                {"submissionIds", bj::array{bj::string(submission)}}});
  }
  testing::CurlAnswer Execute(const std::string& run, const std::string& submission) {
    return Api("POST", "/creation-runs/" + run + "/execute",
               {{"owner", "A"}, {"executionEpoch", 1}, {"submissionId", submission}});
  }
  // The keys the provider's image requests carried, in order.
  std::vector<std::string> ImageKeys() {
    std::vector<std::string> out;
    for (const FakeRequest& r : provider_.Requests()) {
      if (r.method != "POST" || r.path != "/v1/images/generations") continue;
      out.push_back(r.Header("Authorization"));
    }
    return out;
  }
  std::string Count(const std::string& table) {
    return program_.Query("SELECT COUNT(*) FROM " + table);
  }

  testing::ProgramHarness program_;
  testing::FakeHttpServer provider_;
};

TEST_F(CreationRoadTest, OwnChannelRoutedChannelAndLogicalModelEachMakeTheirImage) {
  SaveConfig();
  struct Case {
    const char* node;
    std::string model;
    bj::object config;
    std::string logical;
    const char* key;  // the channel's key the provider must see
  };
  const std::vector<Case> cases = {
      {"own", "fake-image", {{"channelId", "my-images"}, {"model", "fake-image"}}, "", "sk-mine"},
      {"routed",
       "fake-image",
       {{"channelId", "routed-images"}, {"model", "fake-image"}},
       "",
       "sk-routed"},
      {"logical", "lm-shot", {{"model", "lm-shot"}}, "lm-shot", "sk-routed"},
  };
  std::vector<std::string> keys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    const std::string run = ApprovedRun(std::string("run-") + c.node, c.node, c.model);
    auto prepared = Prepare(run, c.node, c.model, c.config, c.logical);
    ASSERT_EQ(prepared.status, 200) << prepared.body;
    const std::string submission(Data(prepared)["id"].as_string());
    // A quote stores no task.
    EXPECT_EQ(program_.Query("SELECT COUNT(*) FROM tasks WHERE project_id = 'c1'"),
              std::to_string(keys.size()));
    auto approved = ApproveItem(run, submission);
    ASSERT_EQ(approved.status, 200) << approved.body;
    auto executed = Execute(run, submission);
    ASSERT_EQ(executed.status, 200) << executed.body;
    const std::string task(Data(executed)["id"].as_string());
    EXPECT_EQ(Data(executed)["creationSubmissionId"], bj::value(submission.c_str()));
    ASSERT_EQ(program_.WaitForEnded(task), "succeeded")
        << program_.Query("SELECT stage || ' ' || error FROM tasks WHERE id = ?", {task});
    EXPECT_EQ(SettledResultState(task), "READY");
    // Executing again answers the same task and sends nothing more.
    auto again = Execute(run, submission);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(Data(again)["id"], bj::value(task.c_str()));
    keys.push_back(std::string("Bearer ") + c.key);
    EXPECT_EQ(ImageKeys(), keys);
  }
  // The routed channel's stored row holds no key: the configuration's was
  // sealed into the task, and no stored state holds it in clear.
  for (const char* secret : {"sk-mine", "sk-routed"}) {
    EXPECT_EQ(program_.Query("SELECT COUNT(*) FROM tasks WHERE instr(input_json, ?) > 0",
                             {std::string(secret)}),
              "0");
    EXPECT_EQ(program_.Query(
                  "SELECT COUNT(*) FROM creation_submissions WHERE instr(request_json, ?) > 0 OR "
                  "instr(config_signature, ?) > 0",
                  {std::string(secret), std::string(secret)}),
              "0");
  }
}

// What a quote is refused for, in the words the user reads, with nothing
// stored: a channel nobody configured, one switched off, a model the
// channel does not list, a request naming no channel, and keys this
// workspace cannot open, of a stored channel and of the user's own.
TEST_F(CreationRoadTest, PrepareRefusesWhatCannotRunInWords) {
  SaveConfig([](bj::object& config) {
    bj::array& channels = config["channels"].as_array();
    bj::object off = channels[0].as_object();
    off["id"] = "off-images";
    off["enabled"] = false;
    channels.push_back(off);
    bj::object foreign = channels[0].as_object();
    foreign["id"] = "foreign-images";
    foreign["apiKey"] = "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
    channels.push_back(foreign);
  });
  StoreChannel("sealed-elsewhere",
               "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==");
  struct Case {
    const char* node;
    std::string model;
    bj::object config;
    int status;
    const char* words;
  };
  const std::string key_words =
      "该渠道的密钥无法在当前工作区解密，请检查工作区密钥或在设置中重新填写渠道密钥";
  const std::vector<Case> cases = {
      {"nobody",
       "fake-image",
       {{"channelId", "nobody"}, {"model", "fake-image"}},
       400,
       "指定的渠道不存在"},
      {"off",
       "fake-image",
       {{"channelId", "off-images"}, {"model", "fake-image"}},
       400,
       "指定的渠道不可用"},
      {"unlisted",
       "other-image",
       {{"channelId", "my-images"}, {"model", "other-image"}},
       400,
       "指定的模型不存在"},
      {"none",
       "fake-image",
       {{"model", "fake-image"}},
       400,
       "智能创作目前仅支持后端受管模型，请在原入口使用其他渠道"},
      {"stored",
       "fake-image",
       {{"channelId", "sealed-elsewhere"}, {"model", "fake-image"}},
       400,
       key_words.c_str()},
      {"foreign",
       "fake-image",
       {{"channelId", "foreign-images"}, {"model", "fake-image"}},
       400,
       key_words.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    const std::string run = ApprovedRun(std::string("refused-") + c.node, c.node, c.model);
    auto prepared = Prepare(run, c.node, c.model, c.config);
    EXPECT_EQ(prepared.status, c.status) << prepared.body;
    EXPECT_EQ(Msg(prepared), c.words) << prepared.body;
  }
  EXPECT_EQ(Count("creation_submissions"), "0");
  EXPECT_EQ(Count("tasks"), "0");
  EXPECT_TRUE(ImageKeys().empty());
}

// The configuration a submission was quoted on is what it runs on: a
// changed capability document of the user's channel stops an approval and
// an execution; a new display name or key changes nothing that was
// approved.
TEST_F(CreationRoadTest, ChangedOwnChannelNeedsANewQuote) {
  SaveConfig();
  auto with_sizes = [](std::vector<const char*> sizes) {
    return [sizes](bj::object& config) {
      bj::object& profile =
          config["channels"].as_array()[0].as_object()["modelProfiles"].as_array()[0].as_object();
      bj::array values;
      for (const char* s : sizes) values.emplace_back(s);
      bj::object& size =
          profile["capabilityConfig"].as_object()["image"].as_object()["size"].as_object();
      size["values"] = values;
      // The default stays one of the values, as the configuration's check asks.
      size["default"] = sizes.front();
    };
  };
  const bj::object own{{"channelId", "my-images"}, {"model", "fake-image"}};
  const std::string run = ApprovedRun("changed", "n1", "fake-image");
  auto prepared = Prepare(run, "n1", "fake-image", own);
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  const std::string submission(Data(prepared)["id"].as_string());

  SaveConfig(with_sizes({"16:9"}));
  auto refused = ApproveItem(run, submission);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(Msg(refused), "执行配置已变化，请重新准备并确认");

  // Back as quoted, with another name and key: approved and executed.
  SaveConfig([](bj::object& config) {
    bj::object& mine = config["channels"].as_array()[0].as_object();
    mine["name"] = "改名的渠道";
    mine["apiKey"] = "sk-mine-2";
  });
  auto approved = ApproveItem(run, submission);
  ASSERT_EQ(approved.status, 200) << approved.body;
  SaveConfig(with_sizes({"1:1"}));
  auto stale = Execute(run, submission);
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(Msg(stale), "执行配置已变化，请重新确认");
  EXPECT_EQ(Count("tasks"), "0");
  SaveConfig([](bj::object& config) {
    config["channels"].as_array()[0].as_object()["apiKey"] = "sk-mine-2";
  });
  auto executed = Execute(run, submission);
  ASSERT_EQ(executed.status, 200) << executed.body;
  EXPECT_EQ(program_.WaitForEnded(std::string(Data(executed)["id"].as_string())), "succeeded");
  EXPECT_EQ(ImageKeys(), std::vector<std::string>{"Bearer sk-mine-2"});
}

// A stored channel whose key stops opening after the quote is refused again
// at approval and at execution, before any task: the worker never gets a
// task it would fail with words that blame the channel.
TEST_F(CreationRoadTest, AKeyThatNoLongerOpensStopsApprovalAndExecution) {
  StoreChannel("stored-images", "");
  const bj::object stored{{"channelId", "stored-images"}, {"model", "fake-image"}};
  const std::string run = ApprovedRun("stored", "n1", "fake-image");
  auto prepared = Prepare(run, "n1", "fake-image", stored);
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  const std::string submission(Data(prepared)["id"].as_string());
  const std::string key_words =
      "该渠道的密钥无法在当前工作区解密，请检查工作区密钥或在设置中重新填写渠道密钥";
  auto set_key = [&](const std::string& key) {
    ASSERT_EQ(program_.Query("UPDATE model_channels SET api_key = ? WHERE id = 'stored-images' "
                             "RETURNING id",
                             {key}),
              "stored-images");
  };
  const std::string foreign = "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
  set_key(foreign);
  auto refused = ApproveItem(run, submission);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(Msg(refused), key_words);
  set_key("");
  ASSERT_EQ(ApproveItem(run, submission).status, 200);
  set_key(foreign);
  auto stale = Execute(run, submission);
  EXPECT_EQ(stale.status, 400) << stale.body;
  EXPECT_EQ(Msg(stale), key_words);
  EXPECT_EQ(Count("tasks"), "0");
  EXPECT_TRUE(ImageKeys().empty());
}

}  // namespace
}  // namespace zolvex
