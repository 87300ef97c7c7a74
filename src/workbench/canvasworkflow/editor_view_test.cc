/*
 * Checks both halves of the editor view. The fixture tests ask for the operation catalogue under a
 * missing encoder, a refused upscale account and a saved provider configuration, and look at the
 * marks and options of single entries. The plain tests need no host: they pair a small definition
 * with a hand-made recipe and compare the configuration, ports and resources the editor would get.
 */
#include "workbench/canvasworkflow/editor_view.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"
#include "workbench/canvasworkflow/host_test_support.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;

// The pointer leads into the given vector, so callers keep the catalogue in a variable for as long
// as they use the entry. Null when no entry has the id.
const Operation* Entry(const std::vector<Operation>& ops, std::string_view id) {
  for (const Operation& op : ops) {
    if (op.id == id) return &op;
  }
  return nullptr;
}

class EditorViewTest : public HostTest {};

TEST_F(EditorViewTest, AMissingEncoderMarksTheLocalMediaEntries) {
  mediatools::ToolEnvironment missing;
  // The path lies in the test's directory and no such file is created, so the outcome does not
  // depend on an ffmpeg installed on the machine.
  missing.env = FixedEnv({{kEnvRadidoDozuraZaro, (dir_.path() / "no-ffmpeg").string()}});
  std::vector<Operation> ops = PresentOperations(*host_, missing);
  // The full catalogue is still returned: entries that cannot run are marked, not removed.
  EXPECT_EQ(ops.size(), 17u);
  for (const char* id :
       {"video.crop", "image.crop", "video.trim", "video.merge", "video.replace-character"}) {
    ASSERT_NE(Entry(ops, id), nullptr) << id;
    EXPECT_EQ(Entry(ops, id)->unavailable_reason, kNoMediaEncoder) << id;
  }
  // Describing an image does not use the local encoder, so its entry stays free of a reason.
  EXPECT_EQ(Entry(ops, "image.describe")->unavailable_reason, "");
  EXPECT_EQ(WriteJson(OperationToJson(*Entry(ops, "video.crop"))).find("unavailableReason") !=
                std::string::npos,
            true);

  // With the machine's own ffmpeg nothing is marked when it encodes H.264.
  ops = PresentOperations(*host_, {});
  // On a machine without ffmpeg, or with one lacking H.264, there is nothing to expect here and
  // the check is left out.
  if (const auto ffmpeg = mediatools::ResolveFFmpeg();
      ffmpeg && mediatools::SupportsH264Encode(*ffmpeg)) {
    EXPECT_EQ(Entry(ops, "video.crop")->unavailable_reason, "");
  }
}

TEST_F(EditorViewTest, UpscaleChannelsFollowTheManagedAccount) {
  // The refusal replaces only the upscale check; the rest of the host stays as the fixture sets it
  // up.
  auto refused = HostWith([](CompileHostConfig& c) {
    c.upscale_available = [](std::string_view) { return Status(Fail("请先连接官方算力账号")); };
  });
  const std::vector<Operation> refused_ops = PresentOperations(*refused);
  const Operation* upscale = Entry(refused_ops, "image.ai-upscale");
  ASSERT_NE(upscale, nullptr);
  const Field* channel = upscale->FieldByKey("channelId");
  ASSERT_NE(channel, nullptr);
  // An empty list and an unset one are different answers: the refused account must give a list
  // with nothing in it.
  ASSERT_TRUE(channel->options.has_value());
  EXPECT_TRUE(channel->options->empty());
  std::vector<Operation> ops = PresentOperations(*host_);
  channel = Entry(ops, "image.ai-upscale")->FieldByKey("channelId");
  // The size is asserted before the first option is read, so a missing option fails the test
  // without an access past the end.
  ASSERT_TRUE(channel->options && channel->options->size() == 1);
  EXPECT_EQ((*channel->options)[0].value, "zolvex");
}

TEST_F(EditorViewTest, GenerationChoicesLeaveOutUpscaleModelsAndOtherKinds) {
  // Of the four models only vid-a may reach the video step: topaz-proteus has the right kind but
  // is excluded by name, img-a makes images, and "off" names no protocol.
  SaveProviderConfig(R"({"channels":[{"id":"c1","baseUrl":"https://v.example.test",
    "models":["topaz-proteus","vid-a","img-a","off"],"modelProfiles":[
    {"model":"topaz-proteus","capability":"video","protocol":"openai"},
    {"model":"vid-a","displayName":"Vid A","capability":"video","protocol":"openai"},
    {"model":"img-a","displayName":"Img A","capability":"image","protocol":"openai"},
    {"model":"off","capability":"video"}]}]})");
  const std::vector<Operation> ops = PresentOperations(*host_);
  const Field* model = Entry(ops, "generate.video")->FieldByKey("modelOption");
  ASSERT_NE(model, nullptr);
  ASSERT_TRUE(model->options.has_value());
  ASSERT_EQ(model->options->size(), 1u);
  // The label joins display name and channel, so equal names on two channels can be told apart,
  // while the value uses the ids.
  EXPECT_EQ((*model->options)[0].label, "Vid A · c1");
  EXPECT_EQ((*model->options)[0].value, "c1::vid-a");
  const Field* images = Entry(ops, "generate.image")->FieldByKey("modelOption");
  ASSERT_TRUE(images && images->options && images->options->size() == 1);
  // The model refused for video turns up here, so it was left out for its kind and not lost while
  // reading the configuration.
  EXPECT_EQ((*images->options)[0].value, "c1::img-a");
}

TEST(EditorDefinitionTest, GenerationStepsShowTheirRecipes) {
  Definition d;
  d.version = 1;
  Node in;
  in.id = "in";
  in.media_type = "image";
  in.role = kRoleInput;
  in.resource_id = "img1";
  Node gen;
  gen.id = "gen";
  gen.media_type = "image";
  gen.role = kRoleGeneration;
  // A leftover that must vanish, since the configuration is rebuilt from the recipe and not merged
  // with it.
  gen.config = json::object{{"stale", true}};
  d.nodes = {in, gen};
  d.edges = {{"in", "gen", "output", "", 0}};
  RecipesByNode recipes;
  // The reference stays valid while the map holds the entry, so the changes made through it
  // further down reach the second call.
  Recipe& r = recipes["gen"];
  r.channel_id = "@noltapi";
  r.request.prompt = "a cat";
  // The input has no prompt of its own, so the request's is shown. The seed is text and has to
  // come out as the number 42; the size is an array and has to be dropped.
  r.request.input = json::object{
      {"config", json::object{{"model", "seedream"}, {"seed", "42"}, {"size", json::array{}}}}};
  // The only binding between the two nodes, so the edge takes its field as port and its index 2 as
  // order.
  r.bindings = {Binding{"in", "referenceImages", 2, "", ""}};

  Definition shown = EditorDefinition(recipes, d);
  const Node& node = shown.nodes[1];
  // The node was stored without an operation id; normalizing has to supply one before its
  // configuration can be rebuilt.
  EXPECT_EQ(node.operation_id.substr(0, 9), "generate.");
  EXPECT_EQ(WriteJson(node.config),
            R"({"prompt":"a cat","seed":42,"modelOption":"zolvex::seedream"})");
  EXPECT_EQ(shown.edges[0].to_port, "referenceImages");
  EXPECT_EQ(shown.edges[0].order, 2);
  // The presentation version is still 0, so the input keeps its image; the second call sets it to
  // 1 and the same input comes back without one.
  EXPECT_EQ(shown.nodes[0].resource_id, "img1");

  // Without a channel no model choice can be formed although the model is still there, and the
  // seed "x" is no number, so only the prompt remains.
  r.channel_id = "";
  r.request.input["config"].as_object()["seed"] = "x";
  d.presentation_version = 1;
  shown = EditorDefinition(recipes, d);
  EXPECT_EQ(WriteJson(shown.nodes[1].config), R"({"prompt":"a cat"})");
  EXPECT_EQ(shown.nodes[0].resource_id, "");
}

// A recipe's video clarity shows only on a video step: on an image step
// its own check would refuse the template saved again unchanged.
TEST(EditorDefinitionTest, AStepShowsOnlyTheSettingsItsOperationHas) {
  // The recipe is the same for both kinds, so any difference in the result comes from the fields
  // the operation declares.
  for (const char* media : {"image", "video"}) {
    Definition d;
    d.version = 1;
    Node gen;
    gen.id = "gen";
    gen.media_type = media;
    gen.role = kRoleOperation;
    gen.operation_id = std::string("generate.") + media;
    gen.operation_version = 1;
    gen.config = json::object{{"modelOption", "c::m"}};
    d.nodes = {gen};
    d.output_node_ids = {"gen"};
    RecipesByNode recipes;
    Recipe& r = recipes["gen"];
    r.channel_id = "c";
    // The clarity is an empty text on purpose: it still counts as a scalar and is copied, so only
    // the operation's fields decide whether it shows.
    r.request.input =
        json::object{{"prompt", "p"}, {"config", json::object{{"model", "m"}, {"vquality", ""}}}};
    Definition shown = EditorDefinition(recipes, d);
    const bool video = std::string_view(media) == "video";
    EXPECT_EQ(shown.nodes[0].config.contains("vquality"), video) << media;
    // The shown step has to pass the operation check as it stands, with the model choice rebuilt
    // as "c::m" from the recipe.
    EXPECT_TRUE(ValidateOperation(shown.nodes[0])) << media;
  }
}

}  // namespace
}  // namespace zolvex::canvasworkflow
