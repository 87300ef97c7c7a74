/*
 * Runs the four source functions against a test host and small hand-built values. TaskOf, Step and
 * SourceRecipe build the inputs, and Refusal checks the kind of an error before handing back its
 * text for an exact comparison. Within one test a task is often changed step by step, so the order
 * of the statements matters there.
 */
#include "workbench/canvasworkflow/source_capture.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/localcrypto/local_crypto.h"
#include "base/testing/temp_dir.h"
#include "workbench/canvasworkflow/host_test_support.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;

model::Task TaskOf(std::string type, std::string input) {
  model::Task t;
  t.id = "t1";
  t.user_id = "u1";
  t.type = std::move(type);
  t.input_json = std::move(input);
  return t;
}

// Uses EXPECT because ASSERT needs a function that returns void. The test therefore runs on after
// a failed check, and the pointer has to be tested again before it is used.
std::string Refusal(const Error& e) {
  const AppError* app = FindAppError(e);
  EXPECT_NE(app, nullptr) << e.Text();
  if (app != nullptr) {
    EXPECT_EQ(app->reason, "invalid_argument");
  }
  return e.Text();
}

class SourceCaptureTest : public HostTest {};

TEST_F(SourceCaptureTest, CapturesOnlyCanvasGenerationsWithAConfig) {
  const std::string input = R"({"mode":"image","prompt":"p","config":{"model":"m"}})";
  auto sealed = CaptureSource(*host_, TaskOf("zadavu_image", input));
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_TRUE(sealed->starts_with("enc:v1:"));
  // The round trip must give back the same bytes, not merely equal JSON.
  EXPECT_EQ(host_->DecryptSetting(*sealed).value_or(""), input);
  // Covers the "video_" prefix, which is matched differently from the exact type names.
  EXPECT_TRUE(
      CaptureSource(*host_, TaskOf("video_generation", input)).value_or("").starts_with("enc:v1:"));

  // Each row stops at a different check: the type, a missing config, a config that is not an
  // object, and text that does not parse. All of them must be empty successes, not errors.
  for (const auto& [type, text] :
       std::vector<std::pair<std::string, std::string>>{{"timeline_render", input},
                                                        {"zadavu_image", R"({"mode":"image"})"},
                                                        {"zadavu_image", R"({"config":"x"})"},
                                                        {"zadavu_video", "not json"}}) {
    auto none = CaptureSource(*host_, TaskOf(type, text));
    ASSERT_TRUE(none) << type;
    EXPECT_EQ(*none, "") << type << " " << text;
  }
  model::Task kept = TaskOf("zadavu_image", input);
  // Sealing the input again would give another value, so getting this text back shows that the
  // stored copy was returned untouched.
  kept.workflow_source_cipher = "enc:v1:stored";
  EXPECT_EQ(CaptureSource(*host_, kept).value_or(""), "enc:v1:stored");
}

TEST_F(SourceCaptureTest, SourceInputPrefersTheSealedCopyAndOpensItsSecrets) {
  json::value stored = json::parse(R"({"mode":"image","config":{"model":"m","apiKey":"sk-live"}})");
  ASSERT_TRUE(host_->ProtectTaskSecrets(stored));
  const std::string protected_input = WriteJson(stored);
  // Guards the setup: if the key were still in clear here, finding it in clear later would prove
  // nothing about decryption.
  ASSERT_EQ(protected_input.find("sk-live"), std::string::npos);

  // With no cipher on the task, SourceInput has to work from the reduced input and finds no
  // config.
  model::Task task = TaskOf("zadavu_image", R"({"mode":"image"})");  // reduced after finishing
  auto reduced = SourceInput(*host_, task);
  ASSERT_FALSE(reduced);
  EXPECT_EQ(Refusal(reduced.error()),
            "此历史任务的完整配方已清理，请先手动重新运行该生成节点，再将成功流程保存为工作流");

  // The task's own input stays reduced, so success from here on can only come from the sealed
  // copy.
  task.workflow_source_cipher = host_->EncryptSetting(protected_input).value_or("");
  auto full = SourceInput(*host_, task);
  ASSERT_TRUE(full) << full.error().Text();
  // Reaching the clear key takes both layers, the sealed text and the protected value inside it.
  EXPECT_EQ(full->at("config").at("apiKey"), "sk-live");

  // Sealed under another workspace's key.
  testing::TempDir other;
  // The refusal differs from the one for a reduced input, which shows that an unreadable copy does
  // not make SourceInput fall back to the task's input.
  task.workflow_source_cipher = localcrypto::Encrypt(other.path(), protected_input).value_or("");
  EXPECT_EQ(Refusal(SourceInput(*host_, task).error()),
            "无法解密原工作流配方，请先恢复工作区密钥或重新手动运行节点");
  // The cipher has to go first, or its decryption error would hide the format error expected next.
  task.workflow_source_cipher.clear();
  task.input_json = "[1]";
  EXPECT_EQ(Refusal(SourceInput(*host_, task).error()), "原任务配方格式无效");
  // The value carries the sealed prefix but cannot be opened, so the failure comes from
  // DecryptTaskInput and not from parsing.
  task.input_json = R"({"config":{"apiKey":"enc:v1:AAAA"}})";
  EXPECT_EQ(Refusal(SourceInput(*host_, task).error()), "无法读取原任务配方，请重新手动运行该节点");
}

// An empty option leaves "modelOption" out of the config altogether, which stands for a node
// without a model choice.
Node Step(std::string media, std::string option) {
  Node n;
  n.id = "g";
  n.title = "step";
  n.role = kRoleGeneration;
  n.media_type = std::move(media);
  n.source_task_id = "t1";
  if (!option.empty()) n.config = json::object{{"modelOption", option}};
  return n;
}

// Provider and logical id are filled so that a test can see them cleared. The config mixes keys
// that survive a model change, count and seed, with keys that do not, apiKey and channelId. Its
// base URL ends in a slash, unlike the channel's.
Recipe SourceRecipe() {
  Recipe r;
  r.request.type = "zadavu_image";
  r.request.model = "old-model";
  r.request.provider = "vendor";
  r.request.logical_model_id = "logical";
  r.request.input =
      json::object{{"mode", "image"},
                   {"config", json::object{{"model", "img-a"},
                                           {"interfaceType", "openai-images"},
                                           {"baseUrl", "https://img.example.test/v1/"},
                                           {"apiKey", "sk-old"},
                                           {"channelId", "old"},
                                           {"count", 4},
                                           {"seed", 7}}}};
  return r;
}

TEST_F(SourceCaptureTest, SelectModelPinsTheChannelAndRebuildsOnlyForAnotherModel) {
  // "mine" says nothing about being enabled and still counts as enabled. The other entries give
  // the refusal cases their reasons: "off" is disabled, and the model of "bare" has no protocol.
  SaveProviderConfig(R"({"channels":[
    {"id":"mine","baseUrl":"https://img.example.test/v1","models":["img-a","img-b","topaz-proteus","vid"],
     "modelProfiles":[{"model":"img-a","capability":"image","protocol":"openai-images"},
                      {"model":"img-b","capability":"image","protocol":"openai-images","capabilityConfig":{"version":1}},
                      {"model":"topaz-proteus","capability":"image","protocol":"topaz"},
                      {"model":"vid","capability":"video","protocol":"seedance"}]},
    {"id":"off","enabled":false,"baseUrl":"https://x.example.test","models":["img-c"],
     "modelProfiles":[{"model":"img-c","capability":"image","protocol":"openai-images"}]},
    {"id":"bare","baseUrl":"https://y.example.test","models":["img-d"],
     "modelProfiles":[{"model":"img-d","capability":"image"}]}]})");

  Recipe same = SourceRecipe();
  // The two base URLs differ only in the trailing slash, so this must count as the same model.
  auto unchanged = SelectModel(*host_, same, Step("image", "mine::img-a"));
  ASSERT_TRUE(unchanged) << unchanged.error().Text();
  EXPECT_FALSE(*unchanged);
  EXPECT_EQ(same.channel_id, "mine");  // pinned even without a change
  // An unchanged request keeps its old credentials.
  EXPECT_EQ(same.request.input.at("config").at("apiKey"), "sk-old");

  Recipe other = SourceRecipe();
  // The spaces around the option check that it is trimmed before it is compared.
  auto changed = SelectModel(*host_, other, Step("image", " mine::img-b "));
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_TRUE(*changed);
  const json::object& config = other.request.input.at("config").as_object();
  EXPECT_EQ(config.at("model"), "img-b");
  EXPECT_EQ(config.at("capabilityConfig").at("version"), 1);
  EXPECT_EQ(config.at("count"), 4);
  EXPECT_EQ(config.at("seed"), 7);
  EXPECT_FALSE(config.contains("apiKey"));
  EXPECT_FALSE(config.contains("channelId"));
  EXPECT_EQ(other.request.model, "img-b");
  EXPECT_TRUE(other.request.provider.empty());
  EXPECT_TRUE(other.request.logical_model_id.empty());

  Recipe none = SourceRecipe();
  // The fallback of true makes an error fail this check as well, not only a reported change.
  EXPECT_FALSE(SelectModel(*host_, none, Step("image", "")).value_or(true));
  EXPECT_EQ(none.channel_id, "");

  // Each row breaks one condition: a disabled channel, a video model on an image step, a missing
  // protocol, an upscale model, and an image model on a video step.
  for (const auto& [media, option] :
       std::vector<std::pair<std::string, std::string>>{{"image", "off::img-c"},
                                                        {"image", "mine::vid"},
                                                        {"image", "bare::img-d"},
                                                        {"image", "mine::topaz-proteus"},
                                                        {"video", "mine::img-a"}}) {
    Recipe r = SourceRecipe();
    auto refused = SelectModel(*host_, r, Step(media, option));
    ASSERT_FALSE(refused) << option;
    EXPECT_EQ(Refusal(refused.error()), "请选择当前已启用、类型匹配的模型");
  }
}

// Needs no fixture, because NodePromptBindings takes plain values and no host.
TEST(NodePromptBindingsTest, MentionsBecomeBindings) {
  NodesByID nodes;
  // "loose" exists as a node but gets no edge below, so a mention of it must be refused like that
  // of a deleted node.
  for (const auto& [id, media] : std::vector<std::pair<std::string, std::string>>{
           {"img", "image"}, {"txt", "text"}, {"vid", "video"}, {"loose", "image"}}) {
    Node n;
    n.id = id;
    n.title = "T-" + id;
    n.media_type = media;
    nodes.emplace(id, n);
  }
  const std::vector<Edge> edges = {{"img", "g", "output", "referenceImages", 1},
                                   {"txt", "g", "output", "prompt", 0},
                                   {"vid", "g", "output", "referenceVideos", 0}};
  // "vid" has an edge but no binding here, which sets up the refusal for a node without a
  // reference position.
  const std::vector<Binding> slots = {{"img", "referenceImages", 1, "", ""}};

  auto got = NodePromptBindings("ab@[node:img] and @[node:txt]", slots, nodes, edges, "g");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  // "ab" puts the first mention at byte 2. It is 11 bytes long and ends at 13, and " and " adds 5,
  // so the second starts at 18. Position 1 gives the label number 2.
  EXPECT_EQ((*got)[0], (Binding{"img", "promptMention", 2, "@[node:img]", "@图片2"}));
  EXPECT_EQ((*got)[1], (Binding{"txt", "prompt", 18, "@[node:txt]", ""}));

  // A space in the id or an empty id is not a mention at all, so the result is empty rather than
  // an error.
  auto none = NodePromptBindings("@[node: img] @[node:]", slots, nodes, edges, "g");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Case {
    std::string prompt;
    std::vector<Binding> slots;
    std::string message;
  };
  // The first two rows differ in cause but share a message: "gone" is no node, "loose" is not
  // wired. The last row gives one image two positions.
  const Case cases[] = {
      {"@[node:gone]", slots, "提示词引用的工作流节点已断开或删除，请重新选择"},
      {"@[node:loose]", slots, "提示词引用的工作流节点已断开或删除，请重新选择"},
      {"@[node:vid]", slots, "节点 T-vid 未建立有效的素材引用"},
      {"@[node:img]",
       {{"img", "referenceImages", 0, "", ""}, {"img", "referenceImages", 1, "", ""}},
       "节点 T-img 对应多个参考位置，请保留一条引用连线"},
  };
  for (const Case& c : cases) {
    auto refused = NodePromptBindings(c.prompt, c.slots, nodes, edges, "g");
    ASSERT_FALSE(refused) << c.prompt;
    EXPECT_EQ(Refusal(refused.error()), c.message);
  }
}

}  // namespace
}  // namespace zolvex::canvasworkflow
