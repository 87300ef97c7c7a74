/*
 * Checks the canvas workflow definition from outside: graphs built by small node and edge makers
 * go through Validate, and the tests compare either the ids in execution order or the text of the
 * first refusal. The rule table applies each row to a fresh copy of one valid graph and addresses
 * nodes and edges by position, so their order in that graph must not change. Later tests cover
 * limits that must still pass, the slots of operation ports, the JSON form and the rewriting of
 * earlier channel ids.
 */
#include "workbench/canvasworkflow/definition.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "base/kernel/json.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;

// Title and id differ on purpose ("in a" and "a"): some messages quote the title and others the
// id, and the expected texts pin which one.
Node Input(std::string id, std::string media = "image") {
  Node n;
  // Copied, not moved, because the title and the resource id below are still built from it.
  n.id = id;
  n.title = "in " + id;
  n.media_type = std::move(media);
  n.role = kRoleInput;
  n.resource_id = "r-" + id;
  return n;
}

// Carries a source task id because Validate refuses a generation without one; rows that need that
// refusal clear it again.
Node Generation(std::string id, std::string media = "image") {
  Node n;
  n.id = id;
  n.title = "gen " + id;
  n.media_type = std::move(media);
  n.role = kRoleGeneration;
  n.source_task_id = "t-" + id;
  return n;
}

// Version 1 is what the operation check accepts here; the "operation check" row sets 2 to be
// refused. The empty default configuration is enough for video.merge and image.select, while crop
// and trim are given their numbers.
Node Op(std::string id, std::string operation, std::string media, json::object config = {}) {
  Node n;
  n.id = id;
  n.title = "op " + id;
  n.media_type = std::move(media);
  n.role = kRoleOperation;
  n.operation_id = std::move(operation);
  n.operation_version = 1;
  n.config = std::move(config);
  return n;
}

// The source port is fixed to "output". The target port may stay empty for an edge into a
// generation, but an edge into an operation has to name one.
Edge E(std::string from, std::string to, std::string to_port = "", int64_t order = 0) {
  return Edge{std::move(from), std::move(to), "output", std::move(to_port), order};
}

std::vector<std::string> Ids(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) out.push_back(n.id);
  return out;
}

// Folds both outcomes into one string, so a table row can compare a refusal and a valid graph can
// be compared with "ok".
std::string Message(const Definition& d) {
  auto got = Validate(d);
  return got ? std::string("ok") : got.error().Text();
}

// A valid base: an image input feeding a crop and a generation.
Definition Base() {
  // Rows count on these positions: nodes 0, 1 and 2 are a, c and g; edge 0 runs from a to c and
  // edge 1 from a to g.
  Definition d;
  d.version = 1;
  d.nodes = {
      Input("a"),
      Op("c", "image.crop", "image", json::object{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}),
      Generation("g")};
  d.edges = {E("a", "c", "image"), E("a", "g")};
  d.output_node_ids = {"c", "g"};
  return d;
}

// The order comes from dependencies first; among nodes that one finished node releases, the order
// of its edges decides.
TEST(ValidateTest, ExecutionOrderFollowsNodesThenEdges) {
  Definition d;
  d.version = 1;
  d.nodes = {Input("A"), Generation("B"), Generation("C")};
  d.output_node_ids = {"C"};
  // Edge A to C is listed first, but C still waits for B when A is done, so B runs before it.
  d.edges = {E("A", "C"), E("A", "B"), E("B", "C")};
  auto got = Validate(d);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Ids(*got), (std::vector<std::string>{"A", "B", "C"}));

  d.edges = {E("A", "B"), E("A", "C")};
  got = Validate(d);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Ids(*got), (std::vector<std::string>{"A", "B", "C"}));

  // The same two edges swapped: both targets are free once A is done, and C now precedes B
  // although B is declared earlier in the nodes.
  d.edges = {E("A", "C"), E("A", "B")};
  got = Validate(d);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Ids(*got), (std::vector<std::string>{"A", "C", "B"}));
}

// Neither an input nor an edge is required: a lone generation that is its own output passes. The
// base is checked here too, because a row of the rule table means nothing if the base itself is
// refused.
TEST(ValidateTest, TheSmallestWorkflowIsOneGeneration) {
  Definition d;
  d.version = 1;
  d.nodes = {Generation("g")};
  d.output_node_ids = {"g"};
  auto got = Validate(d);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Ids(*got), std::vector<std::string>{"g"});
  EXPECT_EQ(Message(Base()), "ok");
}

// One row per rule, in the order the rules are checked; each breaks one
// rule of the valid base and nothing else.
TEST(ValidateTest, EachRuleHasItsMessage) {
  struct Case {
    const char* name;
    std::function<void(Definition&)> change;
    std::string message;
  };
  // The longest id that passes has 128 bytes; the row below appends one more. The lambda captures
  // this string by reference, so it has to live until the loop has run.
  const std::string k128(128, 'n');
  const Case cases[] = {
      {"version 2", [](Definition& d) { d.version = 2; },
       "工作流需要 1–100 个节点，且必须使用版本 1"},
      {"no nodes", [](Definition& d) { d.nodes.clear(); },
       "工作流需要 1–100 个节点，且必须使用版本 1"},
      {"101 nodes",
       [](Definition& d) {
         // The size is read before the node is added, so the ids run from x3 to x100: 98 new nodes
         // on top of three, all with different ids.
         while (d.nodes.size() < 101)
           d.nodes.push_back(Generation("x" + std::to_string(d.nodes.size())));
       },
       "工作流需要 1–100 个节点，且必须使用版本 1"},
      {"501 edges", [](Definition& d) { d.edges.resize(501, E("a", "g")); },
       "工作流需要 1–100 个节点，且必须使用版本 1"},
      {"config on a generation, before its blank title",
       [](Definition& d) {
         // This row breaks two rules, to pin that the refused configuration is reported before the
         // blank title.
         d.nodes[2].config = json::object{{"k", 1}};
         d.nodes[2].title = " ";
       },
       "节点 g 不支持操作参数"},
      {"blank title", [](Definition& d) { d.nodes[1].title = " \t"; }, "节点 c 名称不能为空"},
      {"blank text constant",
       [](Definition& d) {
         // Starts as a text input and becomes a constant. It is also connected to nothing, but the
         // blank text is found first.
         Node t = Input("t", "text");
         t.role = kRoleConstant;
         t.text = "  ";
         d.nodes.push_back(t);
       },
       "固定文本节点 t 内容不能为空"},
      {"blank id", [](Definition& d) { d.nodes[2].id = "  "; }, "节点 ID 无效"},
      {"129-byte id", [&](Definition& d) { d.nodes[2].id = k128 + "n"; }, "节点 ID 无效"},
      {"repeated id", [](Definition& d) { d.nodes[2].id = "a"; }, "节点 ID 重复：a"},
      {"media type", [](Definition& d) { d.nodes[2].media_type = "model"; },
       "节点 gen g 的素材类型不支持"},
      {"depth of an image",
       [](Definition& d) {
         // The node keeps its image type and loses its task as well; the answer is still about the
         // video output, not about a missing task.
         d.nodes[2].role = kRoleDepth;
         d.nodes[2].source_task_id.clear();
       },
       "深度步骤必须输出视频"},
      {"generation without its task", [](Definition& d) { d.nodes[2].source_task_id.clear(); },
       "节点 gen g 缺少已成功执行的原任务，请先手动生成一次"},
      {"internal replacement step",
       [](Definition& d) { d.nodes[1].operation_id = "video.replacement-finish"; },
       "不能直接使用人物替换内部步骤"},
      {"operation check", [](Definition& d) { d.nodes[1].operation_version = 2; },
       "节点 c 的操作版本或输出类型无效"},
      {"role", [](Definition& d) { d.nodes[2].role = "step"; }, "节点 gen g 的角色不支持"},
      {"no step",
       [](Definition& d) {
         // The edge target and the outputs c and g no longer exist either, so this also pins that
         // the absent step is reported before broken edges and outputs.
         d.nodes = {Input("a")};
         d.edges = {E("a", "missing")};
       },
       "工作流至少需要一个生成或深度处理步骤"},
      {"missing node", [](Definition& d) { d.edges.push_back(E("a", "nowhere")); },
       "工作流连线重复或引用了缺失节点"},
      {"self edge", [](Definition& d) { d.edges.push_back(E("g", "g")); },
       "工作流连线重复或引用了缺失节点"},
      {"repeated edge", [](Definition& d) { d.edges.push_back(d.edges[1]); },
       "工作流连线重复或引用了缺失节点"},
      {"edge into an input", [](Definition& d) { d.edges.push_back(E("g", "a")); },
       "gen g 的连线目标必须是执行步骤"},
      {"port check", [](Definition& d) { d.edges[0].from_port.clear(); },
       "节点 a 的输出端口或顺序无效"},
      {"unknown output", [](Definition& d) { d.output_node_ids.push_back("zz"); },
       "工作流输出节点无效"},
      {"output twice", [](Definition& d) { d.output_node_ids.push_back("g"); },
       "工作流输出节点无效"},
      {"no output", [](Definition& d) { d.output_node_ids.clear(); }, "请选择至少一个输出节点"},
      {"duration through reference images",
       [](Definition& d) {
         // The video is connected to the step, but only through the reference image port, which
         // does not count as a source for the duration.
         d.nodes.push_back(Input("v", "video"));
         d.nodes[2].media_type = "video";
         d.nodes[2].video_duration_source_node_id = "v";
         d.edges.push_back(E("v", "g", "referenceImages"));
       },
       "节点 gen g 的时长必须跟随已连接的参考视频"},
      {"unconnected input", [](Definition& d) { d.nodes.push_back(Input("lonely")); },
       "可替换输入 in lonely 未连接执行步骤"},
      {"depth with two inputs",
       [](Definition& d) {
         // Built from a generation, so it already has a source task. Both videos are connected to
         // it, which keeps the rule about unconnected inputs from answering first.
         Node depth = Generation("d", "video");
         depth.role = kRoleDepth;
         d.nodes.push_back(depth);
         d.nodes.push_back(Input("v1", "video"));
         d.nodes.push_back(Input("v2", "video"));
         d.edges.push_back(E("v1", "d"));
         d.edges.push_back(E("v2", "d"));
       },
       "深度步骤 gen d 必须连接一个视频输入"},
      {"merge of one clip",
       [](Definition& d) {
         // One connected clip satisfies the port's presence and media type, leaving only the
         // minimum of two to fail.
         d.nodes.push_back(Input("v", "video"));
         d.nodes.push_back(Op("m", "video.merge", "video"));
         d.edges.push_back(E("v", "m", "videos"));
       },
       "节点 m 的 videos 端口至少需要两个片段"},
      {"missing required port",
       [](Definition& d) {
         // The range from 0 to 1 second is a valid configuration, so the refusal can only come
         // from the port that no edge fills.
         d.nodes.push_back(
             Op("t", "video.trim", "video", json::object{{"startSeconds", 0}, {"endSeconds", 1}}));
       },
       "节点 t 缺少端口 video"},
      {"cycle, after everything else",
       [](Definition& d) {
         // g and h wait for each other, so neither can be placed in the order. h is otherwise a
         // valid generation and both edges are distinct.
         d.nodes.push_back(Generation("h"));
         d.edges.push_back(E("g", "h"));
         d.edges.push_back(E("h", "g"));
       },
       "工作流包含循环，请移除循环连线"},
  };
  // Each row gets its own base, so a change cannot leak into the next one.
  for (const Case& c : cases) {
    Definition d = Base();
    c.change(d);
    EXPECT_EQ(Message(d), c.message) << c.name;
  }
}

TEST(ValidateTest, BoundariesThatPass) {
  Definition d = Base();
  d.nodes[2].id = "  " + std::string(124, 'g') + "  ";  // 128 bytes, blanks kept
  // Ids are matched with their blanks, so the edge and the output have to repeat the padded text
  // exactly.
  d.edges[1].to = d.nodes[2].id;
  d.output_node_ids = {d.nodes[2].id, "a"};  // an input may be an output
  auto got = Validate(d);
  ASSERT_TRUE(got) << got.error().Text();
  // The crop's edge comes before the generation's, so the padded node is the last to run.
  EXPECT_EQ(got->back().id, d.nodes[2].id);

  Definition full;
  full.version = 1;
  // Both limits are reached at once: 100 nodes and 500 edges. The generations g2 to g99 have no
  // edges at all, which is allowed for steps, unlike inputs.
  for (int i = 0; i < 100; ++i) full.nodes.push_back(Generation("g" + std::to_string(i)));
  // The edges share both ends and differ only in their order number, which is enough for them not
  // to count as repeated.
  for (int i = 0; i < 500; ++i) full.edges.push_back(E("g0", "g1", "", i));
  full.output_node_ids = {"g1"};
  EXPECT_EQ(Message(full), "ok");
}

// A slot is a target port together with an order number. A port for one medium has a single slot,
// whatever the number says.
TEST(ValidatePortTest, SlotsOfSingleAndMultiplePorts) {
  Definition d = Base();
  d.nodes.push_back(Input("b"));
  // Order 1 differs from the base edge's 0, yet the crop takes one image, so the second edge is
  // refused as a repeated slot.
  d.edges.push_back(E("b", "c", "image", 1));
  EXPECT_EQ(Message(d), "节点 c 端口 image 的槽位重复");

  Definition many = Base();
  many.nodes.push_back(Input("b"));
  many.nodes.push_back(Op("s", "image.select", "image"));
  many.edges.push_back(E("a", "s", "images", 0));
  // A port for several media takes orders 0 and 1 side by side; setting the second back to 0 below
  // makes them collide.
  many.edges.push_back(E("b", "s", "images", 1));
  EXPECT_EQ(Message(many), "ok");
  many.edges.back().order = 0;
  EXPECT_EQ(Message(many), "节点 s 端口 images 的槽位重复");

  Definition wrong = Base();
  wrong.edges[0].to_port = "video";
  EXPECT_EQ(Message(wrong), "节点 c 的输入端口 video 无效");
  wrong.edges[0].to_port = "image";
  // The port name is right again, so the check gets as far as comparing the source's media type
  // with the port's.
  wrong.nodes[0].media_type = "video";
  EXPECT_EQ(Message(wrong), "节点 c 端口 image 素材类型不匹配");
  wrong = Base();
  wrong.edges[0].order = -1;
  EXPECT_EQ(Message(wrong), "节点 a 的输出端口或顺序无效");
  // Edges into generations are not checked for ports.
  Definition gen = Base();
  gen.edges[1].from_port.clear();
  // The same empty source port and negative order that are refused on the crop's edge pass on this
  // one.
  gen.edges[1].order = -1;
  EXPECT_EQ(Message(gen), "ok");
}

TEST(DefinitionJsonTest, RoundTripsInFieldOrderLeavingEmptiesOut) {
  Definition d = Base();
  // g stands before a, against the order of the nodes, so the text shows that positions keep their
  // stored order and are not sorted.
  d.positions = {{"g", {1.5, -2}}, {"a", {0, 3}}};
  d.presentation_version = 1;
  const std::string text = WriteJson(DefinitionToJson(d));
  EXPECT_EQ(text.rfind(R"({"version":1,"nodes":[{"id":"a","title":)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("positions":{"g":{"x":1.5,"y":-2},"a":{"x":0,"y":3}})"), std::string::npos)
      << text;
  // A false flag and a zero version count as empty and leave no member behind.
  EXPECT_EQ(text.find("useDefault"), std::string::npos);
  EXPECT_EQ(text.find("editorLayoutVersion"), std::string::npos);
  auto back = ParseDefinition(text);
  ASSERT_TRUE(back) << back.error().Text();
  // Comparing the text written again covers the values and the member order in one step.
  EXPECT_EQ(WriteJson(DefinitionToJson(*back)), text);

  // A null list reads like a missing one, here the edges. A member of the wrong type is an error
  // instead, as the numeric id and the array configuration below show.
  auto empty = ParseDefinition(R"({"version":1,"nodes":null,"outputNodeIds":null})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->nodes.empty());
  EXPECT_FALSE(ParseDefinition(R"({"version":1,"nodes":[{"id":5}]})"));
  EXPECT_FALSE(ParseDefinition(R"({"version":1,"nodes":[{"id":"a","config":[]}]})"));
}

TEST(NodeJsonTest, ReadingRewritesTheManagedChannelsEarlierID) {
  // The texts below are written with this one earlier id; if the preset catalogue changes, the
  // test stops here and not at a puzzling mismatch later.
  ASSERT_EQ(OfficialLegacyIDs(), std::vector<std::string>{"noltapi"});
  auto node = NodeFromJson(json::parse(
      R"({"id":"n","config":{"modelOption":"noltapi::seedance","channelId":"noltapi"}})"));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->config.at("modelOption"), "zolvex::seedance");
  EXPECT_EQ(node->config.at("channelId"), "zolvex");
  // Only the channel part, and only an exact channel id, is rewritten.
  node = NodeFromJson(json::parse(
      R"({"id":"n","config":{"modelOption":"mine::noltapi::x","channelId":"noltapi2"}})"));
  ASSERT_TRUE(node);
  // The earlier id stands in the model part here, behind another channel's prefix, so it stays.
  EXPECT_EQ(node->config.at("modelOption"), "mine::noltapi::x");
  EXPECT_EQ(node->config.at("channelId"), "noltapi2");
}

}  // namespace
}  // namespace zolvex::canvasworkflow
