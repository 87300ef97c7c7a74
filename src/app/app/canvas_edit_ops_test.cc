// The canvas edit, node configuration, batch and storyboard operations run
// through the application's registry against a real workspace file, with
// manual, outside and assistant callers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/ops/error.h"
#include "agents/ops/registry.h"
#include "app/app/service_test_support.h"
#include "base/kernel/json.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/capability_normalize.h"

namespace zolvex::app {
namespace {

namespace json = boost::json;

// Scope handed to assistant callers by Run; it grants every operation and hides none. A refusal of
// an assistant call in these tests therefore comes from a rule outside this scope, as with the
// batch read that is answered scope_denied.
class Everything : public ops::Authorizer {
 public:
  Status Allows(std::string_view, std::string_view) const override { return Ok(); }
  bool Visible(std::string_view) const override { return true; }
};

// A video model "c1::vid" offering 720p and 1080p, and an image model
// "c1::img", in the local model configuration.
std::string ModelConfig() {
  // Starts from the default capabilities for this model and narrows them, so the fields not
  // touched here keep their default values.
  modelcatalog::ModelCapabilityConfig video =
      modelcatalog::DefaultModelCapabilityConfigForModel("openai", "vid");
  // Clearing the image and text parts leaves video as the one kind of these three that the model
  // offers. The case that puts "c1::vid" on an image node and expects
  // generation_model_kind_mismatch depends on it.
  video.image.reset();
  video.text.reset();
  // The defaults may carry no video part, and assigning resolutions through an empty optional
  // would be undefined.
  if (!video.video) video.video.emplace();
  // The refusal for "4k" quotes this list word for word and in this order ("720p、1080p"), so a
  // change here also changes the expected texts below.
  video.video->resolutions = {"720p", "1080p"};
  // The encoded capabilities are spliced in as the JSON value of capabilityConfig. The tail then
  // closes, in turn, the profile, the modelProfiles array, the channel, the channels array and the
  // root object.
  return R"({"imageModel":"c1::img","videoModel":"c1::vid","channels":[{"id":"c1","name":"One",)"
         R"("apiKey":"k","enabled":true,"models":["img","vid"],"modelProfiles":[)"
         R"({"model":"img","capability":"image"},)"
         R"({"model":"vid","capability":"video","capabilitySource":"user","capabilityConfig":)" +
         modelcatalog::EncodeModelCapabilityConfig(video) + "}]}]}";
}

// Each test gets its own instance, with one canvas "c1" of user "u1" holding the chain t → a → v →
// au through the edges e0, e1 and e2, and a script node "s" with no edges. Tests count on those
// ids, on that order and on "s" standing alone.
class CanvasEditOpsTest : public testsupport::AppServiceTest {
 protected:
  // Runs the base set-up before Make, and has both the model configuration and the canvas stored
  // before a test body runs. A failed ASSERT here ends the set-up, and the test body is then not
  // run.
  void SetUp() override {
    AppServiceTest::SetUp();
    svc_ = Make(WithoutDispatcher);
    ASSERT_TRUE(SaveLocalModelConfig(ModelConfig()));
    json::object doc{{"id", "c1"},
                     {"title", "镜头"},
                     {"revision", 0},
                     {"nodes", json::array{Node("t", "text", "开场"), Node("a", "image", "首帧"),
                                           Node("v", "video", "视频"), Node("au", "audio", "旁白"),
                                           Node("s", "script", "分镜")}},
                     {"connections", json::array{Edge("e0", "t", "a"), Edge("e1", "a", "v"),
                                                 Edge("e2", "v", "au")}}};
    // The user and canvas ids must match the ones Run and the readers below use, or each operation
    // would be aimed at a canvas that does not exist.
    ASSERT_TRUE(canvas().UpsertUserZadavuProject("u1", WriteJson(doc)));
  }
  // The position carries a "z" that the move operation does not send, which lets the move test see
  // that the whole position is replaced. The "idle" status likewise shows whether a configuration
  // keeps metadata it was not given.
  static json::object Node(const std::string& id, const std::string& type,
                           const std::string& title) {
    return json::object{{"id", id},
                        {"type", type},
                        {"title", title},
                        {"position", json::object{{"x", 1}, {"y", 2}, {"z", 3}}},
                        {"metadata", json::object{{"status", "idle"}}}};
  }
  // The direction matters to a reader of the tests: Edge("e1", "a", "v") runs out of "a" and into
  // "v", so deleting either node removes it.
  static json::object Edge(const std::string& id, const std::string& from, const std::string& to) {
    return json::object{{"id", id}, {"fromNodeId", from}, {"toNodeId", to}};
  }
  // Reads the store on each call, so a value kept in a local before an operation can be compared
  // with a fresh call after it. The canvas must exist, as the result is dereferenced unchecked.
  int64_t Revision() { return *canvas().UserZadavuProjectRevision("u1", "c1"); }
  // Returns a parsed copy of the stored canvas. Changing it alters nothing in the store until it
  // is written back with an upsert.
  json::object Doc() { return *ParseJsonObject(*canvas().UserZadavuProject("u1", "c1")); }
  json::object NodeOf(const std::string& id) {
    // The document is held in a local because the loop walks a reference into it; looping straight
    // over Doc().at("nodes") could leave that reference pointing into a destroyed temporary.
    const json::object doc = Doc();
    for (const auto& n : doc.at("nodes").as_array()) {
      if (n.at("id") == json::value(id)) return n.as_object();
    }
    // An unknown id gives an empty object, so a caller's following at("metadata") throws and the
    // test fails there instead of comparing against nothing.
    return {};
  }
  // The params with "$REV" replaced by the current revision.
  std::string WithRevision(std::string params) {
    // The revision is read once, so all placeholders in one request get the same number: at
    // revision 3, "expectedRevision":$REV becomes "expectedRevision":3.
    const std::string rev = std::to_string(Revision());
    // Searching from the start again after each replacement still ends, because the digits put in
    // can never form a new "$REV". The 4 is the length of that placeholder.
    for (size_t at = params.find("$REV"); at != std::string::npos; at = params.find("$REV")) {
      params.replace(at, 4, rev);
    }
    return params;
  }
  // Sends one operation through the registry as user "u1". The caller kind defaults to an outside
  // agent; "assistant" adds a scope, and another kind would get neither scope nor client id. The
  // operation must be registered, since its descriptor is dereferenced unchecked.
  Result<ops::OpResult> Run(const std::string& op, const std::string& params,
                            const std::string& kind = "external") {
    ops::Request r;
    r.op = op;
    // The counter makes the id differ on each call of a test, for example "zadavu.node.move-1" and
    // then "zadavu.node.move-2", so sending the same parameters twice counts as two operations and
    // not as a repeat of one.
    r.op_id = op + "-" + std::to_string(++calls_);
    r.user_id = "u1";
    r.caller.kind = kind;
    if (kind == "assistant") r.caller.scope = std::make_shared<Everything>();
    if (kind == "external") r.caller.client_id = "codex";
    // The placeholder is filled here, just before execution, so a request text built once can be
    // sent again after the canvas has moved on. To send an old revision on purpose, a test must
    // write the number itself.
    r.params = WithRevision(params);
    const ops::Descriptor d = *svc_->OperationRegistry().Descriptor(op);
    // Read-only operations go out without an operation id. The counter has advanced by then, so
    // numbers may be skipped but are not reused.
    if (d.read_only) r.op_id.clear();
    return svc_->OperationRegistry().Execute(r);
  }
  // Turns a result into one comparable line. Success gives "<ok>", so a test expecting a refusal
  // fails with a readable difference; an operation error gives its code, message and reason, as in
  // "not_found: 连接不属于这个画布 (edge_not_found)"; another error falls back to its general text.
  static std::string Text(const Result<ops::OpResult>& r) {
    if (r) return "<ok>";
    const ops::Error* e = ops::FindOpError(r.error());
    return e ? e->Text() : r.error().Text();
  }
  std::unique_ptr<Application> svc_;
  // Calls made by Run in the current test, read-only ones included; it starts from 0 for each
  // test.
  int calls_ = 0;
};

// Both coordinates sit exactly on the limit, one on each side, which shows the limit itself is
// allowed; the refusal table below has 10000000.5 turned down.
TEST_F(CanvasEditOpsTest, MoveAtTheCoordinateLimitCommitsOneRevisionAndKeepsThePlace) {
  const int64_t before = Revision();
  auto moved = Run("zadavu.node.move", R"({"zadavuId":"c1","expectedRevision":$REV,"nodeId":"a",)"
                                       R"("position":{"x":10000000,"y":-10000000}})");
  ASSERT_TRUE(moved) << Text(moved);
  EXPECT_EQ(Revision(), before + 1);
  // The revision in the answer must be the stored one, since a caller would use it as the
  // expectedRevision of its next edit.
  EXPECT_EQ(moved->revision, Revision());
  EXPECT_EQ(moved->result.at("nodeId"), "a");
  const json::object doc = Doc();
  // Index 1 is where set-up placed "a", so this also checks that moving a node does not reorder
  // the list.
  EXPECT_EQ(doc.at("nodes").at(1).at("id"), "a");
  // The stored text has no "z" although set-up wrote one: the position is replaced whole, not
  // merged. The coordinates also stay integers when written back.
  EXPECT_EQ(WriteJson(doc.at("nodes").at(1).at("position")), R"({"x":10000000,"y":-10000000})");

  // The built-in assistant working on the canvas moves nodes too.
  auto by_assistant = Run("zadavu.node.move",
                          R"({"zadavuId":"c1","expectedRevision":$REV,"nodeId":"t",)"
                          R"("position":{"x":0.5,"y":4}})",
                          "assistant");
  ASSERT_TRUE(by_assistant) << Text(by_assistant);
  EXPECT_EQ(Revision(), before + 2);
}

TEST_F(CanvasEditOpsTest, DeletedNodeTakesItsConnectionsInDocumentOrder) {
  auto deleted =
      Run("zadavu.node.delete", R"({"zadavuId":"c1","expectedRevision":$REV,"nodeId":"a",)"
                                R"("position":{"x":1,"y":1}})");
  // The request carries a position that a deletion has no use for, and it is still accepted,
  // whereas the refusal table shows a "title" in the same operation answered with unknown_field.
  ASSERT_TRUE(deleted) << Text(deleted);
  EXPECT_EQ(WriteJson(deleted->result.at("deletedNodeIds")), R"(["a"])");
  // Both edges that touch "a" go, the incoming e0 (t → a) and the outgoing e1 (a → v). The edge e2
  // (v → au) touches neither end and has to remain.
  EXPECT_EQ(WriteJson(deleted->result.at("deletedEdgeIds")), R"(["e0","e1"])");
  const json::object doc = Doc();
  EXPECT_EQ(doc.at("nodes").as_array().size(), 4u);
  ASSERT_EQ(doc.at("connections").as_array().size(), 1u);
  EXPECT_EQ(doc.at("connections").at(0).at("id"), "e2");

  // A node without connections still commits, with an empty list.
  auto lone =
      Run("zadavu.node.delete", R"({"zadavuId":"c1","expectedRevision":$REV,"nodeId":"s"})");
  ASSERT_TRUE(lone) << Text(lone);
  EXPECT_EQ(WriteJson(lone->result.at("deletedEdgeIds")), "[]");

  // Uses e2, the one edge left by the two node deletions above, so this step depends on their
  // having run first.
  auto edge =
      Run("zadavu.edge.delete", R"({"zadavuId":"c1","expectedRevision":$REV,"edgeId":"e2"})");
  ASSERT_TRUE(edge) << Text(edge);
  EXPECT_EQ(WriteJson(edge->result.at("deletedEdgeIds")), R"(["e2"])");
  EXPECT_EQ(Doc().at("connections").as_array().size(), 0u);
}

// Passes the revision as a literal number, as the placeholder would be filled with the current
// one. It needs a current revision of at least 1: from 0 it would send -1, which the refusal table
// shows a deletion answering with invalid_params and not with a conflict.
TEST_F(CanvasEditOpsTest, StaleEditIsRefusedWithBothRevisionsAndChangesNothing) {
  const int64_t current = Revision();
  // The nodes are kept as text, so the later comparison catches any changed field and not just a
  // changed position.
  const std::string before = WriteJson(Doc().at("nodes"));
  auto stale = Run("zadavu.node.move", R"({"zadavuId":"c1","expectedRevision":)" +
                                           std::to_string(current - 1) +
                                           R"(,"nodeId":"a","position":{"x":5,"y":5}})");
  ASSERT_FALSE(stale);
  const ops::Error* e = ops::FindOpError(stale.error());
  ASSERT_NE(e, nullptr) << stale.error().Text();
  EXPECT_EQ(e->code, "conflict");
  EXPECT_EQ(e->reason, "stale_revision");
  // The caller gets both numbers in the details, so it can tell how far behind it was without
  // another read.
  EXPECT_EQ(e->details.at("currentRevision"), current);
  EXPECT_EQ(e->details.at("expectedRevision"), current - 1);
  EXPECT_EQ(Revision(), current);
  EXPECT_EQ(WriteJson(Doc().at("nodes")), before);
}

TEST_F(CanvasEditOpsTest, RefusalsLeaveTheCanvasAsItWas) {
  // The 21 entries are one over the batch limit of 20. Their nodes n0 to n20 are not on the canvas
  // either, yet the expected error is about the size, so the size is checked before the nodes are
  // looked up.
  std::string twenty_one, five;
  for (int i = 0; i < 21; ++i) {
    twenty_one += std::string(i ? "," : "") + R"({"nodeId":"n)" + std::to_string(i) +
                  R"(","kind":"image","patch":{"prompt":"p"}})";
  }
  // Only the third id, "x", is absent from the canvas. The fifth, "t", is a text node that could
  // not be configured as an image either, so the expected error also shows that the first failing
  // entry is the one reported.
  for (const char* id : {"a", "v", "x", "au", "t"}) {
    // The id is a plain C string, so one side is made a std::string; comparing it directly with a
    // literal would compare addresses. The kinds match the real nodes, which leaves "x" to fail
    // for being absent and not for its kind.
    const std::string kind = id == std::string("v")    ? "video"
                             : id == std::string("au") ? "audio"
                                                       : "image";
    five += std::string(five.empty() ? "" : ",") + R"({"nodeId":")" + id + R"(","kind":")" + kind +
            R"(","patch":{"prompt":"p"}})";
  }
  std::string fifty_one;
  // One id repeated 51 times is still refused, so the limit of 50 counts the entries sent and not
  // the distinct nodes.
  for (int i = 0; i < 51; ++i) fifty_one += std::string(i ? "," : "") + "\"n\"";
  // An unfinished request: each case using it appends the patch object and then one more brace to
  // close the whole, as in {"count":"8"}}.
  const std::string configure = R"({"zadavuId":"c1","nodeId":"a","kind":"image",)"
                                R"("expectedRevision":$REV,"patch":)";
  // Some cases fix the order or strictness of the checks. The move with a blank zadavuId has no
  // position either, yet the id is what gets reported. A nodeId of " " counts as missing, while "
  // a" is taken as it stands and not found, so ids are not trimmed to match. A count must be a
  // JSON number, so "8" is refused as much as 2.5.
  struct Case {
    std::string op, params, want;
  } cases[] = {
      {"zadavu.node.move",
       R"({"zadavuId":"c1","expectedRevision":$REV,"nodeId":"a","position":{"x":10000000.5,"y":0}})",
       "invalid_argument: position.x 和 position.y 必须是有效坐标 (invalid_position)"},
      {"zadavu.node.move",
       R"({"zadavuId":"c1","expectedRevision":$REV,"nodeId":"a","position":{"x":1}})",
       "invalid_argument: position.x 和 position.y 必须是有效坐标 (invalid_position)"},
      {"zadavu.node.move", R"({"zadavuId":"c1","expectedRevision":$REV,"nodeId":"a"})",
       "invalid_argument: position.x 和 position.y 必须是有效坐标 (invalid_position)"},
      {"zadavu.node.move", R"({"zadavuId":" ","expectedRevision":$REV,"nodeId":"a"})",
       "invalid_argument: zadavuId 和有效 expectedRevision 必填 (invalid_params)"},
      {"zadavu.node.delete", R"({"zadavuId":"c1","nodeId":"a"})",
       "invalid_argument: zadavuId 和有效 expectedRevision 必填 (invalid_params)"},
      {"zadavu.node.delete", R"({"zadavuId":"c1","expectedRevision":-1,"nodeId":"a"})",
       "invalid_argument: zadavuId 和有效 expectedRevision 必填 (invalid_params)"},
      {"zadavu.node.delete", R"({"zadavuId":"c1","expectedRevision":$REV,"nodeId":" "})",
       "invalid_argument: nodeId 必填 (invalid_params)"},
      {"zadavu.node.delete", R"({"zadavuId":"c1","expectedRevision":$REV,"nodeId":" a"})",
       "not_found: 节点不属于这个画布 (node_not_in_zadavu)"},
      {"zadavu.node.delete",
       R"({"zadavuId":"c1","expectedRevision":$REV,"nodeId":"a","title":"x"})",
       "invalid_argument: 参数包含未知字段: title (unknown_field)"},
      {"zadavu.edge.delete", R"({"zadavuId":"c1","expectedRevision":$REV,"nodeId":"a"})",
       "invalid_argument: edgeId 必填 (invalid_params)"},
      {"zadavu.edge.delete", R"({"zadavuId":"c1","expectedRevision":$REV,"edgeId":"e9"})",
       "not_found: 连接不属于这个画布 (edge_not_found)"},
      {"zadavu.node.configure", configure + R"({"count":"8"}})",
       "invalid_argument: count 必须是 1..8 的整数 (invalid_parameter)"},
      {"zadavu.node.configure", configure + R"({"count":2.5}})",
       "invalid_argument: count 必须是 1..8 的整数 (invalid_parameter)"},
      {"zadavu.node.configure", configure + R"({"seconds":"5"}})",
       "invalid_argument: 该类型不支持参数 seconds (unsupported_field)"},
      {"zadavu.node.configure", configure + R"({"title":"x"}})",
       "invalid_argument: 该类型不支持参数 title (unsupported_field)"},
      // Several bad keys: the first in sorted order is the one reported.
      {"zadavu.node.configure", configure + R"({"size":" ","count":0,"quality":""}})",
       "invalid_argument: count 必须是 1..8 的整数 (invalid_parameter)"},
      {"zadavu.node.configure", configure + R"({"transparentBackground":"yes"}})",
       "invalid_argument: transparentBackground 的值无效 (invalid_parameter)"},
      {"zadavu.node.configure",
       R"({"zadavuId":"c1","nodeId":"v","kind":"video","expectedRevision":$REV,)"
       R"("patch":{"model":"c1::vid","vquality":"4k"}})",
       "invalid_argument: 当前模型不支持 4k 分辨率，可选 720p、1080p (invalid_parameter)"},
      {"zadavu.node.configure",
       R"({"zadavuId":"c1","nodeId":"v","kind":"video","expectedRevision":$REV,)"
       R"("patch":{"seconds":"600.5"}})",
       "invalid_argument: seconds 的值无效 (invalid_parameter)"},
      {"zadavu.node.configure",
       R"({"zadavuId":"c1","nodeId":"v","kind":"video","expectedRevision":$REV,)"
       R"("patch":{"seconds":" 5"}})",
       "invalid_argument: seconds 的值无效 (invalid_parameter)"},
      {"zadavu.node.configure",
       R"({"zadavuId":"c1","nodeId":"au","kind":"audio","expectedRevision":$REV,)"
       R"("patch":{"audioFormat":"MP3"}})",
       "invalid_argument: audioFormat 的值无效 (invalid_parameter)"},
      {"zadavu.node.configure",
       R"({"zadavuId":"c1","nodeId":"a","kind":"video","expectedRevision":$REV,"patch":{"prompt":"p"}})",
       "invalid_argument: 参数类型与目标节点不一致 (node_kind_mismatch)"},
      {"zadavu.node.configure",
       R"({"zadavuId":"c1","nodeId":"a","kind":"image","expectedRevision":$REV,)"
       R"("patch":{"model":"c1::vid"}})",
       "invalid_argument: 所选模型不支持该媒体类型 (generation_model_kind_mismatch)"},
      {"zadavu.node.configure",
       R"({"zadavuId":"c1","nodeId":"t","kind":"text","expectedRevision":$REV,"patch":{"prompt":"p"}})",
       "invalid_argument: 仅媒体生成节点支持参数配置 (unsupported_node_kind)"},
      {"zadavu.node.configure",
       R"({"zadavuId":"c1","nodeId":"a","kind":"image","expectedRevision":0,"patch":{"prompt":"p"}})",
       "invalid_argument: 需要画布、节点、类型、当前版本和参数 (invalid_params)"},
      {"zadavu.nodes.configure",
       R"({"zadavuId":"c1","expectedRevision":$REV,"nodes":[)" + twenty_one + "]}",
       "invalid_argument: nodes 必须是 1..20 项的数组 (invalid_batch)"},
      {"zadavu.nodes.configure",
       R"({"zadavuId":"c1","expectedRevision":$REV,"nodes":[)" + five + "]}",
       "not_found: 第 3 个节点（x）: 节点不在当前画布 (node_not_found)"},
      {"zadavu.nodes.configure",
       R"({"zadavuId":"c1","expectedRevision":$REV,"nodes":[{"nodeId":"a","kind":"image",)"
       R"("patch":{"prompt":"p"}},{"nodeId":"a","kind":"image","patch":{"prompt":"q"}}]})",
       "invalid_argument: 第 2 个节点（a）: 与第 1 个节点重复 (duplicate_node_id)"},
      {"zadavu.nodes.configure",
       R"({"zadavuId":"c1","expectedRevision":$REV,"nodes":[{"nodeId":" ","kind":"image",)"
       R"("patch":{"prompt":"p"}}]})",
       "invalid_argument: 第 1 个节点: nodeId 必填 (invalid_params)"},
      {"zadavu.nodes.get", R"({"zadavuId":"c1","nodeIds":[)" + fifty_one + "]}",
       "invalid_argument: nodeIds 必须是 1..50 项的数组 (invalid_batch)"},
  };
  // As no case may change the canvas, each starts from the same state and their order does not
  // matter. Where a case uses the placeholder its revision is current, so the refusal is for the
  // fault in the case and not for a stale edit.
  for (const Case& c : cases) {
    const int64_t before = Revision();
    auto got = Run(c.op, c.params);
    EXPECT_EQ(Text(got), c.want) << c.op << " " << c.params;
    EXPECT_EQ(Revision(), before) << c.params;
  }
  // The batch entry's error names its place and node in its details.
  auto third = Run("zadavu.nodes.configure",
                   R"({"zadavuId":"c1","expectedRevision":$REV,"nodes":[)" + five + "]}");
  const ops::Error* e = ops::FindOpError(third.error());
  ASSERT_NE(e, nullptr);
  // The index counts from one, as in the message: "x" is the third entry, at array position 2.
  EXPECT_EQ(e->details.at("index"), 3);
  EXPECT_EQ(e->details.at("nodeId"), "x");
  // A batch is for outside agents: the built-in assistant is refused.
  EXPECT_EQ(Text(Run("zadavu.nodes.get", R"({"zadavuId":"c1","nodeIds":["a"]})", "assistant")),
            "permission_denied: 本轮助手权限不允许该操作 (scope_denied)");
}

TEST_F(CanvasEditOpsTest, ConfiguredDraftIsStoredWithItsKinds) {
  const int64_t before = Revision();
  auto counted = Run("zadavu.node.configure",
                     R"({"zadavuId":"c1","nodeId":"a","kind":"image","expectedRevision":$REV,)"
                     R"("patch":{"count":8,"prompt":"雨夜","model":"c1::img"}})");
  ASSERT_TRUE(counted) << Text(counted);
  EXPECT_EQ(Revision(), before + 1);
  EXPECT_EQ(counted->result.at("draftConfigured"), true);
  // Taken as a copy, because the node returned by NodeOf ends with this statement.
  const json::object meta = NodeOf("a").at("metadata").as_object();
  EXPECT_EQ(meta.at("count"), 8);
  EXPECT_TRUE(meta.at("count").is_number());
  // The prompt of the patch is stored under another name, composerContent; code reading the node's
  // metadata has to look there.
  EXPECT_EQ(meta.at("composerContent"), "雨夜");
  EXPECT_EQ(meta.at("model"), "c1::img");
  // The status was not in the patch and comes from set-up, which shows the patch is merged into
  // the metadata and does not replace it.
  EXPECT_EQ(meta.at("status"), "idle");
  EXPECT_EQ(counted->result.at("node").at("metadata").at("count"), 8);

  // Without a model in the patch the resolution is checked against the
  // node's own model; a listed one in another case passes.
  auto video = Run("zadavu.node.configure",
                   R"({"zadavuId":"c1","nodeId":"v","kind":"video","expectedRevision":$REV,)"
                   R"("patch":{"model":"c1::vid","vquality":"1080P","seconds":"600"}})");
  ASSERT_TRUE(video) << Text(video);
  // This works only after the step above has stored "c1::vid" on the node; the patch here names no
  // model, yet the answer lists that model's resolutions.
  EXPECT_EQ(Text(Run("zadavu.node.configure",
                     R"({"zadavuId":"c1","nodeId":"v","kind":"video","expectedRevision":$REV,)"
                     R"("patch":{"vquality":"4k"}})")),
            "invalid_argument: 当前模型不支持 4k 分辨率，可选 720p、1080p (invalid_parameter)");
  // "auto" is not among the model's resolutions and still passes, so it is exempt from the list
  // check that stops "4k".
  EXPECT_TRUE(Run("zadavu.node.configure",
                  R"({"zadavuId":"c1","nodeId":"v","kind":"video","expectedRevision":$REV,)"
                  R"("patch":{"vquality":"auto"}})"));

  // One revision behind: told the current one.
  auto behind = Run("zadavu.node.configure",
                    R"({"zadavuId":"c1","nodeId":"au","kind":"audio","expectedRevision":)" +
                        std::to_string(Revision() - 1) + R"(,"patch":{"prompt":"p"}})");
  const ops::Error* e = ops::FindOpError(behind.error());
  ASSERT_NE(e, nullptr);
  // Configuring names a stale edit revision_conflict, while moving a node names it stale_revision.
  // A caller that branches on the reason has to know both.
  EXPECT_EQ(e->reason, "revision_conflict");
  EXPECT_EQ(e->details.at("currentRevision"), Revision());
}

TEST_F(CanvasEditOpsTest, BatchLandsInOneRevisionAndReadsMaskSecrets) {
  const int64_t before = Revision();
  auto batch =
      Run("zadavu.nodes.configure",
          R"({"zadavuId":"c1","expectedRevision":$REV,"nodes":[)"
          R"({"nodeId":"a","kind":"image","patch":{"prompt":"一","count":2}},)"
          R"({"nodeId":"v","kind":"video","patch":{"prompt":"二","generateAudio":"false"}},)"
          R"({"nodeId":"au","kind":"audio","patch":{"audioFormat":"mp3"}}]})");
  ASSERT_TRUE(batch) << Text(batch);
  // Three nodes are changed but the revision rises by one, so the batch is a single write and not
  // one write per node.
  EXPECT_EQ(Revision(), before + 1);
  const json::array& nodes = batch->result.at("nodes").as_array();
  ASSERT_EQ(nodes.size(), 3u);
  for (const auto& n : nodes) EXPECT_EQ(n.at("revision"), Revision());
  // Kinds are kept as sent: this flag stays the string "false", while the count in the same batch
  // stays a number.
  EXPECT_EQ(NodeOf("v").at("metadata").at("generateAudio"), "false");
  EXPECT_EQ(NodeOf("a").at("metadata").at("count"), 2);

  // The copy is taken after the batch, so writing it back keeps what the batch stored. The key is
  // planted through the store itself, which puts it on the node without passing through a
  // configure operation.
  json::object doc = Doc();
  for (auto& n : doc["nodes"].as_array()) {
    if (n.at("id") == "t") n.as_object()["metadata"].as_object()["apiKey"] = "sk-live";
  }
  ASSERT_TRUE(canvas().UpsertUserZadavuProject("u1", WriteJson(doc)));
  auto read = Run("zadavu.nodes.get", R"({"zadavuId":"c1","nodeIds":["t","gone","t"]})");
  ASSERT_TRUE(read) << Text(read);
  // "t" is asked for twice and returned once. The absent "gone" is listed apart and does not fail
  // the read, unlike in a batch configuration, where one absent node refuses the whole request.
  ASSERT_EQ(read->result.at("nodes").as_array().size(), 1u);
  EXPECT_EQ(read->result.at("nodes").at(0).at("metadata").at("apiKey"), "[redacted]");
  EXPECT_EQ(WriteJson(read->result.at("missingNodeIds")), R"(["gone"])");
  EXPECT_EQ(read->result.at("revision"), Revision());
}

TEST_F(CanvasEditOpsTest, StoryboardRowsAreNumberedByTheCanvasAndPreparedDraftsChecked) {
  // The rows are sent without numbers. These three become shots 1 to 3, which is why the two
  // appended next are expected as 4 and 5.
  auto three = Run("zadavu.script.rows.append",
                   R"({"zadavuId":"c1","nodeId":"s","expectedRevision":$REV,"rows":[)"
                   R"({"plotDescription":"一","imageGenerationPrompt":"雨"},)"
                   R"({"plotDescription":"二","shotSize":"近景"},{"dialogue":"三"}]})");
  ASSERT_TRUE(three) << Text(three);
  auto two = Run("zadavu.script.rows.append",
                 R"({"zadavuId":"c1","nodeId":"s","expectedRevision":$REV,"rows":[)"
                 R"({"plotDescription":"四"},{"plotDescription":"五"}]})");
  ASSERT_TRUE(two) << Text(two);
  const json::array& created = two->result.at("created").as_array();
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].at("shotNumber"), 4);
  EXPECT_EQ(created[1].at("shotNumber"), 5);
  EXPECT_EQ(two->result.at("rowCount"), 5);
  EXPECT_EQ(two->revision, Revision());

  EXPECT_EQ(Text(Run("zadavu.script.rows.append",
                     R"({"zadavuId":"c1","nodeId":"s","expectedRevision":$REV,)"
                     R"("rows":[{"shotNumber":1}]})")),
            "invalid_argument: 参数包含未知字段: shotNumber (unknown_field)");
  // Leaving out the expected revision is refused outright, so an append cannot go through without
  // saying which state of the canvas it was based on.
  EXPECT_EQ(Text(Run("zadavu.script.rows.append",
                     R"({"zadavuId":"c1","nodeId":"s","rows":[{"dialogue":"x"}]})")),
            "invalid_argument: 写操作必须带上读取时的 expectedRevision (invalid_argument)");

  // Row ids are made by the canvas, so they are read from the answers and copied into strings for
  // the requests that follow.
  const std::string first(three->result.at("created").at(0).at("id").as_string());
  const std::string fourth(created[0].at("id").as_string());
  auto removed = Run(
      "zadavu.script.row.remove",
      R"({"zadavuId":"c1","nodeId":"s","expectedRevision":$REV,"rowIds":[")" + fourth + R"("]})");
  ASSERT_TRUE(removed) << Text(removed);
  EXPECT_EQ(removed->result.at("removed"), 1);
  // Five rows less the removed fourth leaves four; the first row is kept, as the binding and the
  // preparation below work on it.
  EXPECT_EQ(removed->result.at("rowCount"), 4);

  auto bound = Run("zadavu.script.row.update",
                   R"({"zadavuId":"c1","nodeId":"s","expectedRevision":$REV,"patches":[)"
                   R"({"rowId":")" +
                       first + R"(","imageNodeId":"a","dialogue":"改"}]})");
  ASSERT_TRUE(bound) << Text(bound);
  EXPECT_EQ(bound->result.at("updated").at(0).at("shotNumber"), 1);
  // Naming an image node on the row also connects it on the canvas, and the new edge's id is
  // reported.
  ASSERT_EQ(bound->result.at("createdEdgeIds").as_array().size(), 1u);
  auto unbound = Run("zadavu.script.row.update",
                     R"({"zadavuId":"c1","nodeId":"s","expectedRevision":$REV,"patches":[)"
                     R"({"rowId":")" +
                         first + R"(","imageNodeId":""}]})");
  ASSERT_TRUE(unbound) << Text(unbound);
  // An empty imageNodeId undoes the binding, and exactly the edge made by it is removed, so the
  // canvas is not left with a connection that no row refers to.
  EXPECT_EQ(unbound->result.at("deletedEdgeIds"), bound->result.at("createdEdgeIds"));

  // Another unfinished request, ending in a comma: each user appends the image or video settings
  // and the closing brace.
  const std::string prepare =
      R"({"zadavuId":"c1","nodeId":"s","expectedRevision":$REV,"rowIds":[")" + first + R"("],)";
  // The model "m" is not in the configuration, yet the cases using it are refused for their count,
  // title or missing sound choice, so those checks speak first. A null title is refused as not
  // being a string and is not treated as left out. The blank nodeId beside a new script is refused
  // too; the last preparation of this test leaves the field out and succeeds.
  struct Case {
    std::string params, want;
  } refusals[] = {
      {prepare + R"("image":{"model":"m","count":1}})",
       "invalid_argument: 每个分镜创建一张首帧 (invalid_parameter)"},
      {prepare + R"("image":{"model":"  "}})",
       "invalid_argument: 请选择明确的生成模型 (invalid_parameter)"},
      {prepare + R"("image":{"model":"m","title":"首帧"}})",
       "invalid_argument: 草稿标题模板必须包含 {n} 以代表镜号，例如「镜 {n} 首帧」 "
       "(invalid_parameter)"},
      {prepare + R"("image":{"model":"m","title":null}})",
       "invalid_argument: 草稿标题必须是字符串 (invalid_parameter)"},
      {prepare + R"("video":{"model":"m"}})",
       "invalid_argument: 请根据作品需要明确选择是否生成声音 (invalid_parameter)"},
      {R"({"zadavuId":"c1","nodeId":" ","expectedRevision":$REV,)"
       R"("script":{"title":"新","rows":[{"dialogue":"x"}]}})",
       "invalid_argument: 新分镜需要名称和1至8行正文，不能同时指定已有分镜 (invalid_params)"},
      {R"({"zadavuId":"c1","nodeId":"s","expectedRevision":0,"rowIds":["r"]})",
       "invalid_argument: 需要画布、分镜节点和当前版本 (invalid_params)"},
  };
  for (const Case& c : refusals) {
    const int64_t before = Revision();
    EXPECT_EQ(Text(Run("zadavu.script.prepare", c.params)), c.want) << c.params;
    EXPECT_EQ(Revision(), before);
  }

  // The page's template variables travel with the preparation: its first
  // frame is then compiled from them.
  {
    // The variable is given the number 1 where text is needed. The refusal names the full path
    // down to the variable, and the revision must stay as it was.
    const int64_t before = Revision();
    EXPECT_EQ(
        Text(Run("zadavu.script.prepare",
                 prepare + R"("image":{"model":"c1::img"},"rowPrompts":[{"rowId":")" + first +
                     R"(","imagePromptTemplateVariables":{"首帧构图":1}}]})")),
        "invalid_argument: 参数类型不正确: 字段 rowPrompts.imagePromptTemplateVariables.首帧构图 "
        "(invalid_params)");
    EXPECT_EQ(Revision(), before);
  }
  auto prepared = Run(
      "zadavu.script.prepare",
      prepare + R"("image":{"model":"c1::img","title":"镜 {n} 首帧"},"rowPrompts":[{"rowId":")" +
          first + R"(","imagePromptTemplateVariables":{"首帧构图":"雨夜"}}]})");
  ASSERT_TRUE(prepared) << Text(prepared);
  ASSERT_EQ(prepared->result.at("created").as_array().size(), 1u);
  // The {n} of the title is filled with the row's shot number, 1 for the first row, so "镜 {n} 首帧"
  // becomes "镜 1 首帧".
  EXPECT_EQ(prepared->result.at("created").at(0).at("title"), "镜 1 首帧");
  // Looks the new node up in the stored canvas by the id in the answer, so the checks below prove
  // what was saved and not merely what was reported.
  const json::value frame =
      NodeOf(std::string(prepared->result.at("created").at(0).at("id").as_string())).at("metadata");
  EXPECT_EQ(frame.at("promptTemplateOperation"), "storyboard_first_frame");
  EXPECT_EQ(frame.at("promptTemplateVariables").at("首帧构图"), "雨夜");
  // Each prepared shot refers back to its row, which is how a caller matches a new draft to its
  // line of the storyboard.
  EXPECT_EQ(prepared->result.at("shots").at(0).at("rowId"), json::value(first));
  EXPECT_EQ(prepared->revision, Revision());

  auto fresh =
      Run("zadavu.script.prepare", R"({"zadavuId":"c1","expectedRevision":$REV,)"
                                   R"("script":{"title":"新分镜","rows":[{"dialogue":"x"}]}})");
  ASSERT_TRUE(fresh) << Text(fresh);
  // No nodeId was sent, so the storyboard node is created by the preparation itself and its id is
  // known only from this answer.
  const std::string made(fresh->result.at("nodeId").as_string());
  EXPECT_EQ(NodeOf(made).at("type"), "script");
}

// A row taken from a chapter keeps who is in it and which project shot it
// came from; a later patch replaces them, and items that are not objects
// are refused with nothing written.
TEST_F(CanvasEditOpsTest, StoryboardRowsKeepTheirCharactersBindingsAndChapterShot) {
  auto added =
      Run("zadavu.script.rows.append",
          R"({"zadavuId":"c1","nodeId":"s","expectedRevision":$REV,"rows":[{)"
          R"("plotDescription":"雨夜","characters":[{"characterAssetId":"lin","name":"林夏"}],)"
          R"("assetBindings":[{"assetId":"key","assetVersionId":"key-v1"}],)"
          R"("chapterShot":{"shotId":"p1","shotRevisionId":"r1","version":1}}]})");
  ASSERT_TRUE(added) << Text(added);
  const std::string id(added->result.at("created").at(0).at("id").as_string());
  // Reads the first row from the store on each call and returns a copy, so the checks after the
  // patch see the new state. Index 0 is the row just added, since "s" starts without any.
  auto row = [&] {
    return NodeOf("s").at("metadata").at("storyboard").at("rows").at(0).as_object();
  };
  EXPECT_EQ(WriteJson(row().at("characters")), R"([{"characterAssetId":"lin","name":"林夏"}])");
  EXPECT_EQ(row().at("assetBindings").at(0).at("assetVersionId"), "key-v1");
  EXPECT_EQ(row().at("chapterShot").at("shotRevisionId"), "r1");

  auto patched = Run("zadavu.script.row.update",
                     R"({"zadavuId":"c1","nodeId":"s","expectedRevision":$REV,"patches":[{)"
                     R"("rowId":")" +
                         id +
                         R"(","characters":[],)"
                         R"("chapterShot":{"shotId":"p1","shotRevisionId":"r2","version":2}}]})");
  ASSERT_TRUE(patched) << Text(patched);
  // An empty list in a patch clears the characters; it is not taken as "no change".
  EXPECT_EQ(row().at("characters").as_array().size(), 0u);
  EXPECT_EQ(row().at("chapterShot").at("version"), 2);
  // The description was not in the patch and must survive, which shows that fields left out are
  // kept while fields given are replaced.
  EXPECT_EQ(row().at("plotDescription"), "雨夜");

  const int64_t before = Revision();
  // The character is given as a bare name and not as an object, and the whole append is refused;
  // the unchanged revision below shows that no row was added.
  EXPECT_EQ(Text(Run("zadavu.script.rows.append",
                     R"({"zadavuId":"c1","nodeId":"s","expectedRevision":$REV,)"
                     R"("rows":[{"characters":["林夏"]}]})")),
            "invalid_argument: 参数类型不正确: 字段 rows.characters (invalid_params)");
  EXPECT_EQ(Revision(), before);
}

}  // namespace
}  // namespace zolvex::app
