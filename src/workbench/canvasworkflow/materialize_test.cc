/*
 * Runs the materialize functions against a real workspace with a provider configuration on disk.
 * The fixture holds two ports over that workspace, one outside local mode and one inside it, and
 * many checks call both to show that credentials are touched only in the second. The tests start
 * from a recipe, input or task that is accepted, change one thing and compare the exact message or
 * the resulting JSON. Messages are compared in full, so rewording one in the code breaks the test
 * for it.
 */
#include "workbench/canvasworkflow/materialize.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "store/repository/resources/resource_store.h"
#include "workbench/canvasworkflow/host_test_support.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;

// "mine" and "twin" offer the same video model at addresses that differ only by a final slash,
// which makes a source without a channel id ambiguous. "off" is the disabled channel. "txt-a"
// allows no images, while "txt-b" has no capability config and is the default text model.
constexpr char kProvider[] = R"({"channels":[
  {"id":"mine","baseUrl":"https://api.example.test/v1","apiKey":"sk-1","secretKey":"s-1",
   "models":["vid-a","txt-a","txt-b"],
   "modelProfiles":[{"model":"vid-a","capability":"video","protocol":"seedance"},
                    {"model":"txt-a","capability":"text","protocol":"openai-chat",
                     "capabilityConfig":{"version":1,"text":{"references":{"maxImages":0}}}},
                    {"model":"txt-b","capability":"text","protocol":"openai-chat"}]},
  {"id":"twin","baseUrl":"https://api.example.test/v1/","models":["vid-a"],
   "modelProfiles":[{"model":"vid-a","capability":"video","protocol":"seedance"}]},
  {"id":"off","enabled":false,"baseUrl":"https://off.example.test","models":["vid-a"],
   "modelProfiles":[{"model":"vid-a","capability":"video","protocol":"seedance"}]}],
  "textModel":"mine::txt-b"})";

// host_ from the base class stays outside local mode; local_ is the port to use where credentials
// should be refreshed.
class MaterializeTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    SaveProviderConfig(kProvider);
    local_ = HostWith([this](CompileHostConfig& c) {
      c.local_mode = true;
      // Reads managed_ at the time of each call, so a test can connect the account after SetUp.
      // Until then the key is empty, which the code treats as disconnected.
      c.managed_credential = [this]() -> Result<ManagedCredential> { return managed_; };
    });
  }
  // The owner must be "u1", the user the tests pass to Materialize. `id` is copied into the
  // record, not moved, because it is also used for the object key and returned.
  std::string PutResource(std::string id, std::string kind, std::string mime, int64_t ms) {
    model::Resource r;
    r.id = id;
    r.user_id = "u1";
    r.kind = std::move(kind);
    r.mime_type = std::move(mime);
    r.status = "ready";
    r.provider = "local";
    r.object_key = "u1/" + id;
    r.size = 1234;
    r.width = 64;
    r.height = 36;
    r.duration_ms = ms;
    EXPECT_TRUE(repository::CreateResource(repo_, r));
    return id;
  }
  static Node NodeOf(std::string id, std::string media) {
    Node n;
    n.id = id;
    n.title = "T-" + id;
    n.media_type = std::move(media);
    return n;
  }
  // A finished step has either a resource or a text here; a text step passes an empty resource id.
  static Step Done(std::string node, std::string resource, std::string text = "") {
    Step s;
    s.node_id = std::move(node);
    s.status = kStepSucceeded;
    s.resource_id = std::move(resource);
    s.text = std::move(text);
    return s;
  }
  // Checks that the refusal is an AppError, then returns its text. It uses EXPECT so that the
  // comparison in the caller still runs.
  static std::string Message(const Error& e) {
    EXPECT_NE(FindAppError(e), nullptr) << e.Text();
    return e.Text();
  }

  ManagedCredential managed_;
  std::shared_ptr<const CompileHost> local_;
};

// The bindings are listed with offset 3 before 11, so the expected prompt comes out only if
// Materialize sorts them itself. The offsets count bytes: "abc" is 3, "{x}" ends at 6 and "defgh"
// at 11. Changing the prompt means changing them too.
Recipe VideoRecipe(json::value seconds) {
  Recipe r;
  r.request.type = "zadavu_video";
  r.request.prompt = "abc{x}defgh{yy}z";
  r.request.input = json::object{
      {"mode", "video"},
      {"prompt", "abc{x}defgh{yy}z"},
      {"config", json::object{{"model", "vid-a"}, {"videoSeconds", seconds}}},
      {"referenceVideos", json::array{json::object{{"id", "provider-asset-7"},
                                                   {"url", "https://cdn.example.test/a.mp4"},
                                                   {"resourceId", "old"}}}}};
  r.bindings = {{"t1", "prompt", 3, "{x}", ""},
                {"v", "referenceVideos", 0, "", ""},
                {"t2", "prompt", 11, "{yy}", ""}};
  r.video_duration_source_node_id = "v";
  return r;
}

TEST_F(MaterializeTest, BindingsFromTheEndAndTheDurationOfTheSourceVideo) {
  const NodesByID nodes = {
      {"t1", NodeOf("t1", "text")}, {"t2", NodeOf("t2", "text")}, {"v", NodeOf("v", "video")}};
  // The first text is longer than its placeholder and the second is empty, so one replacement
  // grows the prompt and the other shrinks it.
  StepsByID steps = {{"t1", Done("t1", "", "LONG REPLACEMENT")},
                     {"t2", Done("t2", "", "")},
                     {"v", Done("v", PutResource("vid1", "video", "video/mp4", 12'001))}};
  const Recipe recipe = VideoRecipe("5");
  auto got = Materialize(*host_, "u1", "op-1", nodes, steps, recipe);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->prompt, "abcLONG REPLACEMENTdefghz");
  EXPECT_EQ(got->input.at("prompt"), "abcLONG REPLACEMENTdefghz");
  // 12001 ms rounds up to 13 seconds, and the value stays text because the recipe held "5".
  EXPECT_EQ(got->input.at("config").at("videoSeconds"), "13");
  const json::object& ref = got->input.at("referenceVideos").at(0).as_object();
  EXPECT_EQ(ref.at("id"), "provider-asset-7");  // a provider's own id stays
  EXPECT_FALSE(ref.contains("url"));
  EXPECT_EQ(ref.at("resourceId"), "vid1");
  EXPECT_EQ(ref.at("storageKey"), "resource:vid1");
  EXPECT_EQ(ref.at("durationMs"), 12'001);
  EXPECT_EQ(got->input.at("metadata").at("clientOperationId"), "op-1");
  EXPECT_EQ(got->input.at("metadata").at("source"), "zadavu-workflow");
  // The stored recipe is untouched.
  EXPECT_EQ(recipe.request.input.at("prompt"), "abc{x}defgh{yy}z");

  // An exact 12000 ms must not gain a second. This recipe holds the number 5, so the result is a
  // number too.
  steps["v"] = Done("v", PutResource("vid2", "video", "video/mp4", 12'000));
  auto whole = Materialize(*host_, "u1", "op-1", nodes, steps, VideoRecipe(5));
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->input.at("config").at("videoSeconds"), 12);
}

// Each case breaks one part of a recipe that otherwise succeeds, so the message shows which check
// refused it.
TEST_F(MaterializeTest, Refusals) {
  const NodesByID nodes = {
      {"t1", NodeOf("t1", "text")}, {"t2", NodeOf("t2", "text")}, {"v", NodeOf("v", "video")}};
  const StepsByID ready = {{"t1", Done("t1", "", "x")},
                           {"t2", Done("t2", "", "y")},
                           {"v", Done("v", PutResource("vid", "video", "video/mp4", 3000))}};
  struct Case {
    const char* name;
    std::function<void(Recipe&, StepsByID&)> change;
    std::string message;
  };
  // The edited prompt has the same length as the original, so only the byte comparison can catch
  // it. In the missing slot case the list has one item and index 1 is the first one past its end.
  const Case cases[] = {
      {"edited prompt",
       [](Recipe& r, StepsByID&) { r.request.input["prompt"] = "abc{X}defgh{yy}z"; },
       "提示词变量位置失效，请重新保存工作流"},
      {"negative index", [](Recipe& r, StepsByID&) { r.bindings[0].index = -1; },
       "提示词变量位置失效，请重新保存工作流"},
      {"step not done", [](Recipe&, StepsByID& s) { s["t1"].status = kStepRunning; },
       "执行步骤的输入尚未就绪"},
      {"slot missing", [](Recipe& r, StepsByID&) { r.bindings[1].index = 1; }, "素材槽位缺失"},
      {"slot not an object",
       [](Recipe& r, StepsByID&) { r.request.input["referenceVideos"] = json::array{"x"}; },
       "原参考素材槽位格式无效，请重新保存工作流"},
      {"no seconds",
       [](Recipe& r, StepsByID&) { r.request.input["config"].as_object().erase("videoSeconds"); },
       "生成配方缺少时长参数"},
      {"no input", [](Recipe& r, StepsByID&) { r.request.input.clear(); }, "生成配方输入缺失"},
  };
  for (const Case& c : cases) {
    // Recipe and steps are rebuilt for each case so that no change carries over to the next.
    Recipe r = VideoRecipe("5");
    StepsByID steps = ready;
    c.change(r, steps);
    auto got = Materialize(*host_, "u1", "op", nodes, steps, r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(Message(got.error()), c.message) << c.name;
  }
  StepsByID zero = ready;
  // The step and its resource are ready, so the length of zero is the only thing left to refuse.
  zero["v"] = Done("v", PutResource("still", "video", "video/mp4", 0));
  EXPECT_EQ(Message(Materialize(*host_, "u1", "op", nodes, zero, VideoRecipe("5")).error()),
            "无法读取时长参考视频的有效时长，请更新视频素材信息后重试");
}

TEST_F(MaterializeTest, RefreshTakesTheChannelsSettingsInLocalModeOnly) {
  // The old key must be replaced, the missing secret and address added, and the asset origin,
  // which the channel does not have, removed.
  json::object input{
      {"config", json::object{{"model", "vid-a"},
                              {"interfaceType", "seedance"},
                              {"apiKey", "sk-old"},
                              {"referenceAssetOrigin", "https://old.example.test"}}}};
  ASSERT_TRUE(RefreshCredentials(*host_, input, "mine"));  // not local: nothing
  EXPECT_EQ(input.at("config").at("apiKey"), "sk-old");
  ASSERT_TRUE(RefreshCredentials(*local_, input, "mine"));
  const json::object& config = input.at("config").as_object();
  EXPECT_EQ(config.at("apiKey"), "sk-1");
  EXPECT_EQ(config.at("secretKey"), "s-1");
  EXPECT_EQ(config.at("baseUrl"), "https://api.example.test/v1");
  EXPECT_FALSE(config.contains("referenceAssetOrigin"));

  struct Case {
    std::string channel;
    json::object config;
    std::string message;
  };
  // The first two cases rely on managed_ still being empty, so they must run before it is filled
  // in below. The second uses a legacy id to show that it takes the managed path.
  const Case cases[] = {
      {"@zolvex", {{"model", "m"}}, "Zolvex 连接已断开，请先在设置中重新连接"},
      {"@noltapi", {{"model", "m"}}, "Zolvex 连接已断开，请先在设置中重新连接"},
      {"gone", {{"model", "vid-a"}}, "工作流使用的模型渠道已删除，请恢复渠道或重新保存工作流"},
      {"off", {{"model", "vid-a"}}, "工作流使用的模型渠道已停用，请先在设置中启用"},
      {"mine", {{"model", "vid-z"}}, "工作流使用的模型已从渠道移除，请恢复模型或重新保存工作流"},
      {"mine",
       {{"model", "vid-a"}, {"interfaceType", "other"}},
       "工作流模型的协议已改变，请手动运行节点后重新保存工作流"},
  };
  for (const Case& c : cases) {
    json::object in{{"config", c.config}};
    Status st = RefreshCredentials(*local_, in, c.channel);
    ASSERT_FALSE(st) << c.channel;
    EXPECT_EQ(Message(st.error()), c.message) << c.channel;
  }
  // The config is checked before the channel is looked up, so even a valid channel id gives this
  // message.
  json::object no_config{{"mode", "video"}};
  EXPECT_EQ(Message(RefreshCredentials(*local_, no_config, "mine").error()),
            "生成步骤的模型配置缺失");

  managed_ = {"mk-1", "https://managed.example.test"};
  // Starts with a channel id and an old key to show that the first is dropped and the second
  // overwritten.
  json::object managed{{"config", json::object{{"channelId", "zolvex"}, {"apiKey", "x"}}}};
  ASSERT_TRUE(RefreshCredentials(*local_, managed, "@zolvex"));
  EXPECT_EQ(managed.at("config").at("apiKey"), "mk-1");
  EXPECT_EQ(managed.at("config").at("credentialRef"), "zolvex");
  EXPECT_FALSE(managed.at("config").as_object().contains("channelId"));
}

TEST_F(MaterializeTest, RetryAfterAnAuthFailureNeedsNewCredentials) {
  Recipe recipe;
  recipe.channel_id = "mine";
  recipe.request.input = json::object{{"mode", "video"}};
  model::ZadavuWorkflowRun run;
  run.user_id = "u1";
  // Sealed through the same port that opens it later. A failure gives an empty string, which the
  // prefix check on the next line catches before it can confuse the results below.
  run.recipe_cipher = local_->EncryptSetting(EncodeRecipes({{"g", recipe}})).value_or("");
  ASSERT_TRUE(run.recipe_cipher.starts_with("enc:v1:"));

  // Everything except the key equals the settings of "mine", so the key alone decides whether the
  // fingerprint changes. The input is sealed as a stored task's would be.
  auto failed_task = [&](const std::string& key) {
    json::value input =
        json::object{{"mode", "video"},
                     {"config", json::object{{"model", "vid-a"},
                                             {"interfaceType", "seedance"},
                                             {"apiKey", key},
                                             {"secretKey", "s-1"},
                                             {"baseUrl", "https://api.example.test/v1"}}}};
    EXPECT_TRUE(local_->ProtectTaskSecrets(input));
    model::Task t;
    t.id = "t1";
    t.user_id = "u1";
    t.type = "zadavu_video";
    t.status = "failed";
    t.error = "API Key 无效";
    t.error_code = "auth";
    t.input_json = WriteJson(input);
    return t;
  };
  // The key already equals the configured one, so the refresh changes nothing and the
  // authentication failure turns that into a refusal.
  const model::Task same = failed_task("sk-1");
  auto refused = PrepareRetryCredentials(*local_, "g", &same, run);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Message(refused.error()),
            "此步骤上次鉴权失败，当前连接凭据尚未更新，请在设置中修正 API Key 后再重试");

  // With an outdated key the refresh does change the input, so the retry gets a new one.
  const model::Task stale = failed_task("sk-stale");
  auto fresh = PrepareRetryCredentials(*local_, "g", &stale, run);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  ASSERT_FALSE(fresh->empty());
  EXPECT_EQ(fresh->find("sk-1"), std::string::npos);  // sealed again
  auto opened = local_->DecryptTaskInput(*fresh);
  ASSERT_TRUE(opened);
  EXPECT_EQ(ParseJson(*opened)->at("config").at("apiKey"), "sk-1");

  // Three ways to keep the stored input: the task has a provider request id, the port is not in
  // local mode, or the recipes have no such node. value_or("x") tells a failure apart from the
  // empty success expected here.
  model::Task sent = stale;
  sent.provider_request_id = "job-1";
  EXPECT_EQ(PrepareRetryCredentials(*local_, "g", &sent, run).value_or("x"), "");
  EXPECT_EQ(PrepareRetryCredentials(*host_, "g", &stale, run).value_or("x"), "");
  EXPECT_EQ(PrepareRetryCredentials(*local_, "other", &stale, run).value_or("x"), "");
}

TEST_F(MaterializeTest, ChannelOfASourceAndTheDescribeRequest) {
  // Without a channel id both "mine" and "twin" match, because the final slash is ignored. Naming
  // "twin" below leaves one candidate.
  json::object twin{
      {"config", json::object{{"model", "vid-a"}, {"baseUrl", "https://api.example.test/v1"}}}};
  EXPECT_EQ(Message(ChannelID(*local_, twin, "").error()),
            "无法唯一找到原生成步骤的可用渠道，请在设置中启用原模型渠道并重新手动运行该节点");
  twin["config"].as_object()["channelId"] = "twin";
  EXPECT_EQ(ChannelID(*local_, twin, "").value_or(""), "twin");
  // A logical model id, or a port outside local mode, gives an empty channel before the config is
  // looked at.
  EXPECT_EQ(ChannelID(*local_, twin, "logical-1").value_or("x"), "");
  EXPECT_EQ(ChannelID(*host_, twin, "").value_or("x"), "");
  EXPECT_EQ(Message(ChannelID(*local_, json::object{{"mode", "video"}}, "").error()),
            "原生成步骤缺少模型配置");

  auto provider = local_->ProviderConfig();
  ASSERT_TRUE(provider);
  const auto models = DescribeModels(*provider);
  ASSERT_EQ(models.size(), 1u);  // txt-a cannot read images
  EXPECT_EQ(models[0].model, "txt-b");

  Node describe;
  describe.id = "d";
  // The spaces around the prompt must survive into the request.
  describe.config = json::object{{"modelOption", "mine::txt-b"}, {"prompt", " cat "}};
  auto request = DescribeRequest(*local_, "img-1", "op-d", describe);
  ASSERT_TRUE(request) << request.error().Text();
  EXPECT_EQ(request->type, "zadavu_text");
  EXPECT_EQ(request->prompt, " cat ");
  EXPECT_EQ(request->input.at("config").at("apiKey"), "sk-1");
  EXPECT_EQ(request->input.at("referenceImages").at(0).at("storageKey"), "resource:img-1");
  EXPECT_EQ(request->input.at("metadata").at("nodeId"), "d");
  // A prompt of spaces counts as blank and brings in the built-in instruction. The empty resource
  // id must not make the request fail.
  describe.config["prompt"] = "  ";
  EXPECT_EQ(DescribeRequest(*local_, "", "", describe)->prompt,
            "请根据参考图片反推一段适合用于 AI 生图的提示词。只输出提示词正文，不要解释。"
            "覆盖主体、构图、风格、光线、色彩、材质、镜头和氛围。");
  // This model is enabled and handles text, so the refusal comes from its image limit of 0.
  describe.config["modelOption"] = "mine::txt-a";
  EXPECT_EQ(Message(DescribeRequest(*local_, "", "", describe).error()),
            "请选择已启用、支持识图的文本模型");
}

}  // namespace
}  // namespace zolvex::canvasworkflow
