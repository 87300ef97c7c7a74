/*
 * Checks the operation catalogue through its public functions: the listed order, the JSON form of
 * an entry, the refusals of a node's configuration and the rewriting of a stored definition.
 * OpNode builds a node and Check flattens its validation into one string, so that one table can
 * hold accepted and refused nodes alike. Messages are compared as whole texts, so rewording one in
 * the catalogue means changing it here too. The tests share no state and can run in any order.
 */
#include "workbench/canvasworkflow/catalogue.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;

// The version is fixed at 1, which the catalogue entries used here accept; a test of another
// version changes it afterwards. The source task id stays empty, so a generation node from here
// needs a model option to pass.
Node OpNode(std::string operation, std::string media, json::object config = {}) {
  Node n;
  n.id = "n1";
  n.title = "step";
  n.role = kRoleOperation;
  n.media_type = std::move(media);
  n.operation_id = std::move(operation);
  n.operation_version = 1;
  n.config = std::move(config);
  return n;
}

// "ok" stands for an accepted node; a refused one gives its full message.
std::string Check(const Node& n) {
  Status st = ValidateOperation(n);
  return st ? std::string("ok") : st.error().Text();
}

TEST(OperationsTest, TheListedCatalogueInOrder) {
  std::vector<std::string> ids;
  for (const Operation& op : Operations()) ids.push_back(op.id);
  // Comparing whole vectors pins the order as well as the set, so a new operation has to be added
  // here at its display position.
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "generate.image", "generate.video", "generate.audio", "generate.text",
                     "video.depth", "video.trim", "video.merge", "image.crop", "image.resize",
                     "video.crop", "video.frame", "video.audio", "image.select", "image.describe",
                     "image.ai-upscale", "video.ai-upscale", "video.replace-character"}));
  const Operation video = OperationByID("generate.video");
  EXPECT_EQ(video.name, "生成视频");
  ASSERT_TRUE(video.fields);
  // The first and last keys stand in for the whole field order.
  EXPECT_EQ(video.fields->front().key, "modelOption");
  EXPECT_EQ(video.fields->back().key, "vquality");
  EXPECT_EQ(OperationByID("generate.image").fields->back().key, "seed");
}

TEST(OperationsTest, InternalStepsAreFoundButNotListed) {
  const Operation finish = OperationByID("video.replacement-finish");
  EXPECT_EQ(finish.name, "恢复人物替换时间轴");
  EXPECT_EQ(finish.output_type, "video");
  EXPECT_EQ(OperationByID("video.replacement-prepare").output_type, "text");
  // An unknown id is not an error: the caller gets an entry with an empty id and has to test for
  // that.
  const Operation none = OperationByID("video.nothing");
  EXPECT_TRUE(none.id.empty());
  EXPECT_EQ(none.version, 0);
}

TEST(OperationsTest, JsonWritesNullAndEmptyFieldsApart) {
  const std::string select = WriteJson(OperationToJson(OperationByID("image.select")));
  // An absent field list and an empty one are different values to a reader of the JSON:
  // image.select has none, video.depth has an empty one.
  EXPECT_NE(select.find(R"("fields":null)"), std::string::npos) << select;
  EXPECT_EQ(select.find("unavailableReason"), std::string::npos);
  // A reverse search limited to position 0 matches only at the start of the text, so this pins the
  // order of the first three keys.
  EXPECT_EQ(select.rfind(R"({"id":"image.select","version":1,"name":"选择图片结果")", 0), 0u);
  const std::string depth = WriteJson(OperationToJson(OperationByID("video.depth")));
  EXPECT_NE(depth.find(R"("fields":[])"), std::string::npos) << depth;
  const std::string audio = WriteJson(OperationToJson(OperationByID("video.audio")));
  EXPECT_NE(audio.find(R"("fields":[])"), std::string::npos) << audio;
}

TEST(OperationsTest, UpscalePresetsComeFromTheUpscaleModes) {
  auto values = [](const char* id) {
    std::vector<std::string> out;
    // The entry needs a name of its own: FieldByKey points into it, and a temporary would be gone
    // before the loop reads the options.
    const Operation op = OperationByID(id);
    for (const FieldOption& o : *op.FieldByKey("preset")->options)
      out.push_back(o.label + "=" + o.value);
    return out;
  };
  // A preset value joins mode and model with a bar; UpscaleRequest takes the two apart again.
  EXPECT_EQ(values("image.ai-upscale"),
            (std::vector<std::string>{"保真增强 · Standard V2=precision|Standard V2",
                                      "细节重建 · Wonder 3.5=generative|Wonder 3.5"}));
  EXPECT_EQ(values("video.ai-upscale"),
            (std::vector<std::string>{"保真增强 · Proteus=precision|Proteus",
                                      "细节重建 · Starlight Fast 2=generative|Starlight Fast 2"}));
  const Operation image = OperationByID("image.ai-upscale");
  const Field* scale = image.FieldByKey("scale");
  // An empty optional never equals a number, so these two lines also prove that both limits are
  // set.
  EXPECT_EQ(scale->min, 1);
  EXPECT_EQ(scale->max, 4);
  EXPECT_EQ(OperationByID("video.ai-upscale").FieldByKey("outputFormat")->options->size(), 1u);
}

TEST(ValidateOperationTest, Rules) {
  struct Case {
    Node node;
    std::string message;
  };
  // A node that takes its result from a source task passes without a model option.
  Node with_task = OpNode("generate.video", "video");
  with_task.source_task_id = "t1";
  // The model option is filled in so that the version is the only thing wrong with this node.
  Node bad_version = OpNode("generate.image", "image", {{"modelOption", "c::m"}});
  bad_version.operation_version = 2;
  // Each row expects one message, so the order of the rules matters where a node breaks several. A
  // blank model option counts as none. For image.describe an empty option is refused but a missing
  // one passes. The crop row fails on its width: 0.5 + 0.6 = 1.1 lies beyond the right edge, while
  // its height of 0 + 1 just fits.
  const Case cases[] = {
      {bad_version, "节点 n1 的操作版本或输出类型无效"},
      {OpNode("generate.image", "video", {{"modelOption", "c::m"}}),
       "节点 n1 的操作版本或输出类型无效"},
      {OpNode("nothing", "image"), "节点 n1 的操作版本或输出类型无效"},
      {OpNode("generate.video", "video", {{"modelOption", "  "}}), "节点 n1 请选择生成模型"},
      {OpNode("generate.video", "video"), "节点 n1 请选择生成模型"},
      {with_task, "ok"},
      // A non-text option passes the model rule and fails as a field.
      {OpNode("generate.video", "video", {{"modelOption", 3}}),
       "节点 n1 参数 modelOption 必须为文本"},
      {OpNode("video.trim", "video", {{"foo", 1}}), "节点 n1 不支持参数 foo"},
      {OpNode("video.trim", "video", {{"startSeconds", "1"}, {"endSeconds", 2}}),
       "节点 n1 参数 startSeconds 必须为数字"},
      {OpNode("video.trim", "video"), "节点 n1 裁剪结束时间必须大于开始时间"},
      {OpNode("video.trim", "video", {{"startSeconds", 0}, {"endSeconds", 0.5}}), "ok"},
      {OpNode("video.trim", "video", {{"startSeconds", -1}, {"endSeconds", 5}}),
       "节点 n1 裁剪结束时间必须大于开始时间"},
      {OpNode("image.ai-upscale", "image", {{"preset", "precision Standard V2"}}),
       "请选择超分模型"},
      {OpNode("image.describe", "text", {{"modelOption", ""}}), "请选择支持识图的文本模型"},
      {OpNode("image.describe", "text"), "ok"},
      {OpNode("video.replace-character", "video", {{"modelOption", "c::seedance-2.5-pro"}}),
       "单人物替换请选择已启用且支持视频与图片参考的模型"},
      {OpNode("image.crop", "image", {{"x", 0.5}, {"y", 0}, {"width", 0.6}, {"height", 1}}),
       "裁切区域必须在 0 到 1 的画面比例内"},
  };
  for (const Case& c : cases) {
    // The rows have no names, so a failure prints the node itself.
    EXPECT_EQ(Check(c.node), c.message) << WriteJson(NodeToJson(c.node));
  }
}

TEST(UpscaleRequestTest, BuildsTheRequestAndAsksTheUpscaleCheck) {
  Node n = OpNode("image.ai-upscale", "image",
                  {{"preset", "precision|Standard V2"},
                   {"channelId", "zolvex"},
                   {"scale", 2},
                   {"outputFormat", "png"}});
  auto [request, status] = UpscaleRequest(n);
  EXPECT_TRUE(status) << status.error().Text();
  // The fixed placeholder shows that no real resource is needed to check the node.
  EXPECT_EQ(request.resource_id, "workflow-input");
  EXPECT_EQ(request.mode, "precision");
  EXPECT_EQ(request.model, "Standard V2");
  EXPECT_EQ(request.scale, 2);
  EXPECT_EQ(Check(n), "ok");
  // Only the channel changes, so the refusal comes from the upscale service's own check.
  // ValidateOperation must pass that text on unchanged.
  n.config["channelId"] = "mine";
  EXPECT_FALSE(UpscaleRequest(n).second);
  EXPECT_EQ(Check(n), UpscaleRequest(n).second.error().Text());
}

TEST(NormalizeTest, FillsPortsAndCountsOnlyFilledEdges) {
  Definition d;
  d.version = 1;
  Node gen;
  gen.id = "g";
  gen.media_type = "video";
  gen.role = kRoleGeneration;
  Node depth;
  depth.id = "d";
  depth.media_type = "video";
  depth.role = kRoleDepth;
  Node text;
  text.id = "t";
  text.media_type = "text";
  d.nodes = {gen, depth, text};
  // Four images go to the same port, so that edges with given ports and edges without them can be
  // mixed.
  for (const char* id : {"i1", "i2", "i3", "i4"}) {
    Node img;
    img.id = id;
    img.media_type = "image";
    d.nodes.push_back(img);
  }
  // Only edges with empty ports are numbered, from 0 for each target port. i1, i2 and i3 become 0,
  // 1 and 2, and the stored 5 of i2 is dropped. i4 already names its ports, so it keeps 7 and uses
  // up no number. The text edge starts again at 0 on the prompt port.
  d.edges = {{"i1", "g", "", "", 0}, {"i4", "g", "output", "referenceImages", 7},
             {"i2", "g", "", "", 5}, {"i3", "g", "", "", 0},
             {"t", "g", "", "", 0},  {"g", "d", "", "", 0}};
  const Definition n = Normalize(d);
  EXPECT_EQ(n.nodes[0].operation_id, "generate.video");
  EXPECT_EQ(n.nodes[0].role, kRoleOperation);
  EXPECT_EQ(n.nodes[0].operation_version, 1);
  EXPECT_EQ(n.nodes[1].operation_id, "video.depth");
  std::vector<std::string> got;
  for (const Edge& e : n.edges)
    got.push_back(e.from_port + ">" + e.to_port + "#" + std::to_string(e.order));
  // The edges stay in their stored sequence; only ports and order numbers change.
  EXPECT_EQ(got, (std::vector<std::string>{"output>referenceImages#0", "output>referenceImages#7",
                                           "output>referenceImages#1", "output>referenceImages#2",
                                           "output>prompt#0", "output>video#0"}));
}

}  // namespace
}  // namespace zolvex::canvasworkflow
