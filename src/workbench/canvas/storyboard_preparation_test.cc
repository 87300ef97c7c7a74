/*
 * Drives storyboard preparation from request to stored canvas and checks what is made, what is
 * written back into the rows and what is refused. The size and title tests call the pure rules
 * directly. The fixture tests store a canvas as JSON, send a request with the revision that gave
 * them, then read nodes, rows and edges back. A successful request raises the revision by one, so
 * a later request in the same test passes rev + 1, while a refused one leaves rev usable. Edge ids
 * are read by position, because the result lists them row by row in a fixed order.
 */
#include "workbench/canvas/storyboard_preparation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <functional>
#include <map>
#include <optional>

#include "base/kernel/json.h"
#include "workbench/canvas/errors.h"
#include "workbench/canvas/service.h"
#include "workbench/canvas/storyboard_test_support.h"
#include "workbench/canvas/test_refusal.h"

namespace zolvex::canvas {
namespace {

// A row with both prompts and a duration of 6 seconds.
std::string ShotRow(std::string_view id, int shot, std::string_view extra = "") {
  // The extra text goes last on purpose. Boost.JSON keeps the last of repeated keys, so an extra
  // that names a field already written here replaces it: `"durationSeconds":0` turns the 6 into 0,
  // and a blank `videoMotionPrompt` hides "move r4". An extra with a new key just adds a field. It
  // must come without a leading comma, which is added here only when the text is not empty.
  return fmt::format(
      R"({{"id":"{}","shotNumber":{},"durationSeconds":6,"imageGenerationPrompt":"frame {}",)"
      R"("videoMotionPrompt":"move {}","plotDescription":"plot {}"{}}})",
      id, shot, id, id, id, extra.empty() ? "" : "," + std::string(extra));
}

// The script node s1 at x 0, 900 wide, with these rows.
std::string WideScript(std::string_view rows) {
  // Position and width are given because the grid starts 60 right of the rightmost node edge. With
  // this node alone that is 0 + 900 + 60 = 960, the number the layout test expects. Changing the
  // width here moves each x derived from it.
  return fmt::format(
      R"({{"id":"s1","type":"script","title":"Script","position":{{"x":0,"y":0}},"width":900,)"
      R"("height":360,"metadata":{{"storyboard":{{"rows":{},"referenceNodeIds":[]}}}}}})",
      rows);
}

// JSON numbers may be held as integers or as doubles, and `as_double` throws on an integer kind.
// `to_number<double>` takes both, so a position of 960 and one of 986.67 can be compared in the
// same way.
double PrepNum(const json::value& v) { return v.to_number<double>(); }

// Adds two shortcuts to the shared canvas fixture: one sends a preparation for the fixed user and
// canvas, the other finds a stored edge by id. A request that carries a new script draft must pass
// an empty node id, as the default "s1" would count as choosing an existing table.
class PreparationTest : public StoryboardCanvasTest {
 protected:
  Result<Service::PreparedStoryboard> Prepare(const StoryboardPreparation& req, int64_t rev,
                                              std::string_view node = "s1") {
    return svc_.PrepareUserZadavuStoryboard("u1", "z1", node, req, rev);
  }
  json::object Edge(std::string_view id) {
    for (auto& e : Connections()) {
      if (e.as_object()["id"] == json::value(id)) return e.as_object();
    }
    // A missing edge is recorded as a failure and the test goes on with an empty object. The fatal
    // ASSERT macros cannot be used here, since they return nothing and this method has to return a
    // value.
    ADD_FAILURE() << "no edge " << id;
    return {};
  }
};

TEST(StoryboardSizeTest, SizesFollowTheAspectRatioOfTheSizeText) {
  struct Case {
    json::value size;  // null: no "size"
    double width;
    double height;
  };
  // The expected sizes fit a box of 720 by 405 that is then scaled up to the minimums, keeping the
  // ratio. "4:3" is limited by the height: 405 * 4 / 3 = 540. "4:1" would be 720 by 180, so the
  // height is raised to 236 and the width becomes 944. "1:4" is raised to 420 wide and so 1680
  // high. Text that gives no usable ratio falls back to 720 by 405: "5:1", a "*" separator, a zero
  // side, or a capital letter in "Portrait". In "2.5x1.25k" the trailing letter is ignored and the
  // ratio is 2.
  const Case cases[] = {
      {nullptr, 720, 405},
      {"16:9", 720, 405},
      {" 1920X1080 ", 720, 405},
      {"auto", 720, 405},
      {"9:16", 420, 746.6666666666666},
      {"portrait", 420, 746.6666666666666},
      {"竖屏", 420, 746.6666666666666},
      {"1:1", 420, 420},
      {"square", 420, 420},
      {"4:3", 540, 405},
      {"3:4", 420, 560},
      {"21:9", 720, 308.57142857142856},
      {"4:1", 944, 236},
      {"1:4", 420, 1680},
      {"5:1", 720, 405},
      {"1024*1024", 720, 405},
      {"Portrait", 720, 405},
      {"0:5", 720, 405},
      {"2.5x1.25k", 720, 360},
      {42, 720, 405},
  };
  for (const Case& c : cases) {
    json::object params;
    // A null case leaves the key out altogether, so the first entry tests parameters without a
    // size and not a size whose value is null.
    if (!c.size.is_null()) params["size"] = c.size;
    StoryboardSize got = StoryboardDraftSize(params);
    EXPECT_DOUBLE_EQ(got.width, c.width) << c.size;
    EXPECT_DOUBLE_EQ(got.height, c.height) << c.size;
  }
  // Written as the writer writes doubles.
  EXPECT_EQ(WriteJson(StoryboardDraftSize(json::object{{"size", "9:16"}}).height),
            "746.6666666666666");
}

TEST(StoryboardTitleTest, TemplatesTakeTheShotNumber) {
  EXPECT_EQ(StoryboardDraftTitle("", TestJsonObject(R"({"shotNumber":3})"), "首帧"),
            "镜头 3 · 首帧");
  // A fractional shot number is cut and not rounded, so 4.7 gives 4, and both placeholders in the
  // template are replaced. The next checks show that an unclosed "{n" stays as it is and that a
  // row without a number counts as 0.
  EXPECT_EQ(StoryboardDraftTitle("第{n}镜{n}", TestJsonObject(R"({"shotNumber":4.7})"), "x"),
            "第4镜4");
  EXPECT_EQ(StoryboardDraftTitle("{n", TestJsonObject(R"({"shotNumber":"4"})"), "x"), "{n");
  EXPECT_EQ(StoryboardDraftTitle("#{n}", TestJsonObject(R"({})"), "x"), "#0");
}

// Two rows with both kinds of parameters give the full pattern: nodes in the order image, video
// for each row, and three edges for each row. The indices 2 * i and 3 * i below rely on that
// order.
TEST_F(PreparationTest, ImageAndVideoNodesAreLaidOutInAGridAndWired) {
  int64_t rev =
      Canvas("[" + WideScript("[" + ShotRow("r1", 1) + "," + ShotRow("r2", 2) + "]") + "]");
  StoryboardPreparation req;
  req.row_ids = {"r1", "r2"};
  req.image = TestJsonObject(R"({"size":"9:16","count":4,"quality":"high"})");
  req.video = TestJsonObject(R"({"size":"auto","seconds":"10"})");
  auto got = Prepare(req, rev);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->summary.revision, rev + 1);
  const StoryboardPreparationResult& r = got->result;
  EXPECT_TRUE(r.script_node_id.empty());
  ASSERT_EQ(r.created.size(), 4u);
  ASSERT_EQ(r.shots.size(), 2u);
  // Per row: the image's output edge, the video's output edge, the
  // reference from the image to the video.
  ASSERT_EQ(r.created_edge_ids.size(), 6u);
  // The grid starts at y 160, and the next row follows below the tallest node plus a gap of 80:
  // 160 + 746.67 + 80 = 986.67. Across, the image sits at 960 and the video at 960 + 420 + 80 =
  // 1460.
  const double tops[] = {160, 986.6666666666666};
  json::array rows = Rows();
  for (size_t i = 0; i < 2; ++i) {
    const CreatedNode& image = r.created[2 * i];
    const CreatedNode& video = r.created[2 * i + 1];
    const std::string n = std::to_string(i + 1);
    EXPECT_EQ(image.type, "image");
    EXPECT_EQ(video.type, "video");
    EXPECT_EQ(image.title, "镜头 " + n + " · 首帧");
    EXPECT_EQ(video.title, "镜头 " + n + " · 视频");
    EXPECT_EQ(r.shots[i].row_id, "r" + n);
    EXPECT_EQ(r.shots[i].image_node_id, image.id);
    EXPECT_EQ(r.shots[i].video_node_id, video.id);

    json::object in = Node(image.id);
    json::object vn = Node(video.id);
    EXPECT_EQ(PrepNum(in["position"].as_object()["x"]), 960);
    EXPECT_EQ(PrepNum(vn["position"].as_object()["x"]), 1460);
    EXPECT_DOUBLE_EQ(PrepNum(in["position"].as_object()["y"]), tops[i]);
    EXPECT_DOUBLE_EQ(PrepNum(vn["position"].as_object()["y"]), tops[i]);
    // Both nodes have the portrait shape although the video asked for "auto", which by itself
    // gives 720 by 405. A video that starts from a first frame takes that frame's ratio, here
    // 9:16.
    for (json::object* node : {&in, &vn}) {
      EXPECT_EQ(PrepNum((*node)["width"]), 420);
      EXPECT_DOUBLE_EQ(PrepNum((*node)["height"]), 746.6666666666666);
      EXPECT_FALSE(node->contains("createdAt"));
    }
    json::object& im = in["metadata"].as_object();
    EXPECT_EQ(im["prompt"], json::value("frame r" + n));
    EXPECT_EQ(im["workflowKind"], "shot");
    EXPECT_EQ(im["shotIndex"], static_cast<int64_t>(i + 1));
    EXPECT_EQ(im["count"], 1);  // over the parameter's 4
    EXPECT_EQ(im["size"], "9:16");
    EXPECT_EQ(im["quality"], "high");
    json::object& vm = vn["metadata"].as_object();
    EXPECT_EQ(vm["prompt"], json::value("move r" + n));
    EXPECT_EQ(vm["seconds"], "6");  // the row's duration over the parameter
    EXPECT_EQ(vm["videoEditOperation"], "image_to_video");
    EXPECT_EQ(vm["videoStartFrameNodeId"], json::value(image.id));

    json::object& row = rows[i].as_object();
    EXPECT_EQ(row["imageNodeId"], json::value(image.id));
    EXPECT_EQ(row["videoNodeId"], json::value(video.id));
    // For row i the edges sit at 3 * i (script to image), 3 * i + 1 (script to video) and 3 * i +
    // 2 (image to video). For the second row that means 3, 4 and 5.
    json::object out_image = Edge(r.created_edge_ids[3 * i]);
    EXPECT_EQ(out_image["relation"], "storyboard-output");
    EXPECT_EQ(out_image["toNodeId"], json::value(image.id));
    EXPECT_EQ(out_image["fromHandleId"], json::value("row:r" + n));
    EXPECT_EQ(Edge(r.created_edge_ids[3 * i + 1])["toNodeId"], json::value(video.id));
    json::object ref = Edge(r.created_edge_ids[3 * i + 2]);
    // The whole object is compared, so an added key such as a handle id would fail here as well as
    // a wrong value.
    EXPECT_EQ(ref, TestJsonObject(fmt::format(
                       R"({{"id":"{}","fromNodeId":"{}","toNodeId":"{}",)"
                       R"("relation":"storyboard-asset-reference","storyboardRowId":"r{}"}})",
                       r.created_edge_ids[3 * i + 2], image.id, video.id, n)));
  }
  EXPECT_EQ(TestJsonObject(StoryboardPreparationResultJson(r))["shots"].as_array()[0],
            TestJsonObject(fmt::format(R"({{"rowId":"r1","imageNodeId":"{}","videoNodeId":"{}"}})",
                                       r.created[0].id, r.created[1].id)));
}

// With video parameters alone, a row that already names a first frame reuses it: the shot reports
// "f1" as its image, only the video node is created, and the row's binding stays. The later
// `durationSeconds` in the extra text replaces the 6, which is why `seconds` is "7.5".
TEST_F(PreparationTest, AVideoStartsFromTheRowsBoundFirstFrame) {
  int64_t rev = Canvas(
      "[" +
      WideScript("[" + ShotRow("r1", 1, R"("imageNodeId":"f1","durationSeconds":7.5)") + "]") +
      R"(,{"id":"f1","type":"image","title":"Frame","position":{"x":100,"y":500},
          "width":1024,"height":1024}])");
  StoryboardPreparation req;
  req.row_ids = {"r1"};
  req.video = TestJsonObject(R"({"model":"v-model"})");
  auto got = Prepare(req, rev);
  ASSERT_TRUE(got) << got.error().Text();
  const StoryboardPreparationResult& r = got->result;
  ASSERT_EQ(r.created.size(), 1u);
  ASSERT_EQ(r.shots.size(), 1u);
  EXPECT_EQ(r.shots[0].image_node_id, "f1");
  json::object video = Node(r.created[0].id);
  // x0 is 100 + 1024 + 60; the video column leaves room for a 720 image.
  EXPECT_EQ(PrepNum(video["position"].as_object()["x"]), 1184 + 800);
  // The parameters give no size, so the square comes from the frame: 1024 by 1024 is a ratio of 1,
  // which ends at the minimum width of 420 and therefore 420 high.
  EXPECT_EQ(PrepNum(video["width"]), 420);
  EXPECT_EQ(PrepNum(video["height"]), 420);
  json::object& m = video["metadata"].as_object();
  EXPECT_EQ(m["videoEditOperation"], "image_to_video");
  EXPECT_EQ(m["videoStartFrameNodeId"], "f1");
  EXPECT_EQ(m["seconds"], "7.5");
  EXPECT_EQ(m["model"], "v-model");
  ASSERT_EQ(r.created_edge_ids.size(), 2u);
  EXPECT_EQ(Edge(r.created_edge_ids[1])["fromNodeId"], "f1");
  EXPECT_EQ(Rows()[0].as_object()["imageNodeId"], "f1");
}

TEST_F(PreparationTest, RowReferencesGatherFromEverySourceAndMustBeImages) {
  const std::string nodes = R"(,
      {"id":"g1","type":"image","title":"Global"},
      {"id":"b1","type":"image","title":"Bound asset"},
      {"id":"c1","type":"image","title":"Hero","metadata":{"workflowKind":"character",
        "characterAssetId":"hero"}},
      {"id":"w1","type":"image","title":"Wired"},
      {"id":"q1","type":"image","title":"Asked"},
      {"id":"t1","type":"text","title":"Words","metadata":{"workflowKind":"character",
        "characterAssetId":"villain"}}])";
  // The table's own reference list mixes one good id with entries that have to be passed over
  // without an error: the script node itself, a number and an empty string. The row binds "g1"
  // again to show that a repeat keeps its first place and gives no second edge.
  const std::string script =
      R"({"id":"s1","type":"script","title":"Script","metadata":{
      "storyboard":{"referenceNodeIds":["g1","s1",7,""],"rows":[)" +
      ShotRow("r1", 1, R"("assetBindings":[{"nodeId":"b1"},{"nodeId":"g1"}],
          "characters":[{"characterAssetId":"hero"}])") +
      "," + ShotRow("r2", 2, R"("characters":[{"characterAssetId":"villain"}])") + "]}}}";
  int64_t rev = Canvas("[" + script + nodes,
                       R"([{"id":"in","fromNodeId":"w1","toNodeId":"s1","toHandleId":"row:r1"},
                          {"id":"other","fromNodeId":"q1","toNodeId":"s1","toHandleId":"row:r2"}])");
  StoryboardPreparation req;
  req.row_ids = {"r1"};
  req.image = TestJsonObject(R"({"size":"1:1"})");
  req.reference_node_ids = {"q1"};
  auto got = Prepare(req, rev);
  ASSERT_TRUE(got) << got.error().Text();
  const std::string image = got->result.created[0].id;
  std::vector<std::string> from;
  // Edge 0 is the script's output edge to the new image, so the references start at 1. The
  // expected order is the order of the sources: request, table, bindings, characters, wired edges.
  // "q1" is there because the request names it; its stored edge goes into row r2 and would not
  // count for r1.
  for (size_t i = 1; i < got->result.created_edge_ids.size(); ++i) {
    json::object e = Edge(got->result.created_edge_ids[i]);
    EXPECT_EQ(e["toNodeId"], json::value(image));
    EXPECT_EQ(e["relation"], "storyboard-asset-reference");
    from.emplace_back(e["fromNodeId"].as_string());
  }
  EXPECT_EQ(from, (std::vector<std::string>{"q1", "g1", "b1", "c1", "w1"}));

  // A character that is no image node fails the row.
  req.row_ids = {"r2"};
  req.reference_node_ids.clear();
  // The first request was saved, so this one needs rev + 1. Row r2 resolves its character to "t1",
  // a text node, and the whole request fails instead of leaving that reference out. The revision
  // check below confirms that nothing was saved.
  auto refused = Prepare(req, rev + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      RefusalOf(refused.error()),
      (Refusal{400, "invalid_argument", "分镜参考 t1 不可用；批量准备只支持当前画布的图片参考"}));
  EXPECT_EQ(Revision(), rev + 1);
}

// A prompt of blanks counts as empty. The plot is then trimmed and used, and it is written into
// the row as well as the node, so the two agree when the row's prompt is compared with the node's
// later.
TEST_F(PreparationTest, AnEmptyImagePromptIsFilledFromThePlot) {
  int64_t rev = Canvas("[" + WideScript(R"([{"id":"r1","shotNumber":1,"durationSeconds":6,
      "imageGenerationPrompt":"  ","plotDescription":"  a storm  "}])") +
                       "]");
  StoryboardPreparation req;
  req.row_ids = {"r1"};
  req.image = TestJsonObject(R"({"count":2})");
  auto got = Prepare(req, rev);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Rows()[0].as_object()["imageGenerationPrompt"], "a storm");
  EXPECT_EQ(Node(got->result.created[0].id)["metadata"].as_object()["prompt"], "a storm");

  // The same row a second time is refused.
  auto again = Prepare(req, rev + 1);
  // The first call stored the new node's id in the row, and that binding is what stops the second
  // call. Without it a repeated request would put a second first frame beside the first.
  ASSERT_FALSE(again);
  EXPECT_EQ(RefusalOf(again.error()).message, "分镜已有首帧图片节点，请修改原节点而不是重复创建");
}

TEST_F(PreparationTest, ThePagesTemplatePromptsAreWrittenWithTheNodes) {
  int64_t rev = Canvas(
      "[" +
      WideScript("[" + ShotRow("r1", 1, R"("videoPromptTemplateVariables":{"旧":"x"})") + "," +
                 ShotRow("r2", 2,
                         R"("videoPromptTemplateVariables":{"旧":"y"},)"
                         R"("imagePromptTemplateVariables":{"首帧构图":"frame r2"})") +
                 "," + ShotRow("r3", 3, R"("videoPromptTemplateVariables":{"旧":"z"})") + "]") +
      "]");
  StoryboardPreparation req;
  req.row_ids = {"r1", "r2", "r3"};
  req.image = TestJsonObject(R"({"size":"16:9"})");
  req.video = TestJsonObject(R"({"size":"16:9"})");
  // r1: a new clip text with the variables it was rendered from; r2: the
  // same text again with new variables; r3: a new text the page gave no
  // variables for.
  req.row_prompts = {
      {"r1", "【运动与结尾】\nmove r1",
       std::map<std::string, std::string>{{"运动与结尾", "move r1"}},
       std::map<std::string, std::string>{{"首帧构图", "frame r1"}, {"负面要求", ""}}},
      {"r2", "move r2", std::map<std::string, std::string>{{"运动与结尾", "move r2"}},
       std::nullopt},
      {"r3", "typed", std::nullopt, std::nullopt},
  };
  auto got = Prepare(req, rev);
  ASSERT_TRUE(got) << got.error().Text();
  json::array rows = Rows();
  json::object& r1 = rows[0].as_object();
  EXPECT_EQ(r1["videoMotionPrompt"], "【运动与结尾】\nmove r1");
  EXPECT_EQ(r1["videoPromptTemplateVariables"], TestJsonObject(R"({"运动与结尾":"move r1"})"));
  EXPECT_EQ(r1["imagePromptTemplateVariables"],
            TestJsonObject(R"({"首帧构图":"frame r1","负面要求":""})"));
  EXPECT_EQ(rows[1].as_object()["videoPromptTemplateVariables"],
            TestJsonObject(R"({"运动与结尾":"move r2"})"));
  EXPECT_EQ(rows[2].as_object()["videoMotionPrompt"], "typed");
  // Old variables left beside the text "typed" would describe a prompt that the row no longer has.
  EXPECT_FALSE(rows[2].as_object().contains("videoPromptTemplateVariables"));

  // A first frame is compiled from the variables its row keeps; a clip
  // carries its rendered text and no template.
  const StoryboardPreparationResult& r = got->result;
  json::object first = Node(r.shots[0].image_node_id)["metadata"].as_object();
  // The node's prompt is still the row's plain image prompt. The template is only named through
  // the operation and the variables, which are copied from the row as it stands after this
  // request's prompts were written into it.
  EXPECT_EQ(first["prompt"], "frame r1");
  EXPECT_EQ(first["promptTemplateOperation"], "storyboard_first_frame");
  EXPECT_EQ(first["promptTemplateVariables"], r1["imagePromptTemplateVariables"]);
  EXPECT_EQ(Node(r.shots[1].image_node_id)["metadata"].as_object()["promptTemplateVariables"],
            TestJsonObject(R"({"首帧构图":"frame r2"})"));
  // Row r3 has no image variables, neither stored nor sent, so its first frame is an ordinary node
  // with a finished prompt. Row r2 had them in the table already and needed none from the request.
  EXPECT_FALSE(
      Node(r.shots[2].image_node_id)["metadata"].as_object().contains("promptTemplateOperation"));
  json::object clip = Node(r.shots[0].video_node_id)["metadata"].as_object();
  EXPECT_EQ(clip["prompt"], "【运动与结尾】\nmove r1");
  EXPECT_FALSE(clip.contains("promptTemplateOperation"));
}

TEST_F(PreparationTest, TemplatePromptsOnlyGoToTheRowsPrepared) {
  int64_t rev =
      Canvas("[" + WideScript("[" + ShotRow("r1", 1) + "," + ShotRow("r2", 2) + "]") + "]");
  const std::string before = Stored();
  // Builds a request for r1 alone, or for a fresh storyboard with one empty row. In the fresh case
  // the row ids are made during the call, so no prompt entry can name a row correctly and even
  // "r1" is refused.
  auto with = [&](std::vector<StoryboardRowPrompts> prompts, bool fresh = false) {
    StoryboardPreparation req;
    if (fresh) {
      req.script = StoryboardDraft{"New", {{}}};
    } else {
      req.row_ids = {"r1"};
    }
    req.image = TestJsonObject(R"({"size":"16:9"})");
    req.row_prompts = std::move(prompts);
    return Prepare(req, rev, fresh ? "" : "s1");
  };
  const std::string once = "分镜提示词只能写入本次准备的分镜: ";
  struct Case {
    std::string name;
    Result<Service::PreparedStoryboard> got;
    std::string want;
  } cases[] = {
      {"another row", with({{"r2", "x", std::nullopt, std::nullopt}}), once + "r2"},
      {"twice",
       with({{"r1", "x", std::nullopt, std::nullopt}, {"r1", "y", std::nullopt, std::nullopt}}),
       once + "r1"},
      {"a new storyboard", with({{"r1", "x", std::nullopt, std::nullopt}}, true), once + "r1"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(RefusalOf(c.got.error()), (Refusal{400, "invalid_argument", c.want})) << c.name;
  }
  // The three requests ran while the case array was being built, all with the same revision.
  // Comparing the stored text at the end shows that none of them wrote anything.
  EXPECT_EQ(Stored(), before);
}

TEST_F(PreparationTest, TemplatedTitlesMustBeNewOnTheCanvas) {
  std::string rows = "[";
  for (int i = 1; i <= 8; ++i) rows += (i > 1 ? "," : "") + ShotRow(fmt::format("r{}", i), i);
  rows += "]";
  // The title on the canvas has blanks around it and belongs to a text node. It still collides
  // with the "第3镜" made from the template, so titles are compared trimmed and across node types.
  int64_t rev = Canvas("[" + WideScript(rows) + R"(,{"id":"x","type":"text","title":" 第3镜 "}])");
  StoryboardPreparation req;
  req.row_ids = {"r3", "r4"};
  req.image = TestJsonObject(R"({"size":"16:9"})");
  req.image_title = "第{n}镜";
  auto taken = Prepare(req, rev);
  ASSERT_FALSE(taken);
  EXPECT_EQ(RefusalOf(taken.error()), (Refusal{409, "conflict", "标题已存在: 第3镜"}));
  // Rows are prepared in the order of the request and not in table order: r4 comes first and gets
  // the first created node. The checks after the second request depend on this, as shot index 3
  // (row r4) must start from created[0] and index 1 (row r2) from created[1].
  req.row_ids = {"r4", "r2"};
  auto made = Prepare(req, rev);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->result.created[0].title, "第4镜");
  EXPECT_EQ(made->result.created[1].title, "第2镜");

  // Eight rows at once pass; the two with a first frame start from it.
  StoryboardPreparation all;
  all.row_ids = {"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8"};
  all.video = TestJsonObject(R"({"size":"16:9"})");
  auto rest = Prepare(all, rev + 1);
  ASSERT_TRUE(rest) << rest.error().Text();
  ASSERT_EQ(rest->result.shots.size(), 8u);
  EXPECT_EQ(rest->result.shots[1].image_node_id, made->result.created[1].id);
  EXPECT_EQ(
      Node(rest->result.shots[3].video_node_id)["metadata"].as_object()["videoStartFrameNodeId"],
      json::value(made->result.created[0].id));
}

// With a script draft one call makes the table, its rows and their videos. The script node is
// created[0], so the video for row i is created[i + 1].
TEST_F(PreparationTest, ANewStoryboardMakesItsScriptNodeAndRows) {
  int64_t rev = Canvas(R"([{"id":"n","type":"text","title":"Note","position":{"x":0,"y":0},
      "width":300}])");
  StoryboardPreparation req;
  req.script = StoryboardDraft{"Plan", {}};
  for (int i = 1; i <= 3; ++i) {
    StoryboardRowDraft d;
    d.video_motion_prompt = fmt::format("move {}", i);
    // The draft gives an image prompt and no plot. The row's plot is then filled from that prompt
    // with the blanks removed, so " look 1 " is read back as "look 1".
    d.image_generation_prompt = fmt::format(" look {} ", i);
    req.script->rows.push_back(d);
  }
  req.video = TestJsonObject(R"({"size":"16:9"})");
  auto got = Prepare(req, rev, "");
  ASSERT_TRUE(got) << got.error().Text();
  const StoryboardPreparationResult& r = got->result;
  ASSERT_FALSE(r.script_node_id.empty());
  ASSERT_EQ(r.created.size(), 4u);
  EXPECT_EQ(r.created[0].id, r.script_node_id);
  EXPECT_EQ(r.created[0].type, "script");
  // One output edge for each row and no more. These rows have no first frame, so there is no image
  // to wire to the video, and the operation is "text_to_video".
  EXPECT_EQ(r.created_edge_ids.size(), 3u);
  json::object script = Node(r.script_node_id);
  EXPECT_EQ(script["title"], "Plan");
  json::array rows = Rows(r.script_node_id);
  ASSERT_EQ(rows.size(), 3u);
  // The script node sits at 120 + ... right of the note: 300 + 60 = 360,
  // and the grid right of the script node.
  const double x0 = PrepNum(script["position"].as_object()["x"]) + PrepNum(script["width"]) + 60;
  for (size_t i = 0; i < 3; ++i) {
    json::object& row = rows[i].as_object();
    EXPECT_EQ(row["shotNumber"], static_cast<int64_t>(i + 1));
    EXPECT_EQ(row["plotDescription"], json::value(fmt::format("look {}", i + 1)));
    EXPECT_EQ(row["videoNodeId"], json::value(r.created[i + 1].id));
    EXPECT_EQ(r.shots[i].row_id, std::string(row["id"].as_string()));
    EXPECT_TRUE(r.shots[i].image_node_id.empty());
    json::object video = Node(r.created[i + 1].id);
    EXPECT_EQ(video["metadata"].as_object()["videoEditOperation"], "text_to_video");
    // The image column is left free although no images are made: 720 for a default image plus the
    // gap of 80. The video column starts at x0 + 800.
    EXPECT_EQ(PrepNum(video["position"].as_object()["x"]), x0 + 720 + 80);
  }

  // Without parameters only the script node and its rows are made.
  StoryboardPreparation bare;
  // The inner braces stand for one row with no fields set. For an existing table at least one set
  // of parameters is required; a new storyboard may go without both.
  bare.script = StoryboardDraft{"Bare", {{}}};
  auto plain = Prepare(bare, rev + 1, "");
  ASSERT_TRUE(plain) << plain.error().Text();
  ASSERT_EQ(plain->result.created.size(), 1u);
  EXPECT_TRUE(plain->result.created_edge_ids.empty());
  ASSERT_EQ(plain->result.shots.size(), 1u);
  EXPECT_TRUE(plain->result.shots[0].image_node_id.empty());
  EXPECT_TRUE(plain->result.shots[0].video_node_id.empty());
  EXPECT_EQ(TestJsonObject(StoryboardPreparationResultJson(plain->result))["shots"].as_array()[0],
            TestJsonObject(fmt::format(R"({{"rowId":"{}"}})", plain->result.shots[0].row_id)));
}

TEST_F(PreparationTest, RefusedPreparationsSaveNothing) {
  // Each row has one flaw, placed by overriding a field. Rows r3 and r7 point at a node that does
  // not exist, r6 has a text node as its first frame, r5 has a bound asset but no first frame, and
  // r1 has no flaw, so it serves the cases where the request itself is wrong.
  int64_t rev = Canvas(
      "[" +
      WideScript("[" + ShotRow("r1", 1) + "," + ShotRow("r2", 2, R"("durationSeconds":0)") + "," +
                 ShotRow("r3", 3, R"("imageNodeId":"gone")") + "," +
                 ShotRow("r4", 4, R"("videoMotionPrompt":" ")") + "," +
                 ShotRow("r5", 5, R"("assetBindings":[{"nodeId":"i1"}])") + "," +
                 ShotRow("r6", 6, R"("imageNodeId":"t1")") + "," +
                 ShotRow("r7", 7, R"("videoNodeId":"gone")") + "," +
                 ShotRow("r8", 8, R"("imageGenerationPrompt":" ","plotDescription":" ")") + "]") +
      R"(,{"id":"i1","type":"image","title":"I1"},{"id":"i2","type":"image","title":"I2"},
          {"id":"i3","type":"image","title":"I3"},{"id":"i4","type":"image","title":"I4"},
          {"id":"i5","type":"image","title":"I5"},{"id":"t1","type":"text","title":"T1"}])");
  const std::string before = Stored();
  const json::object image = TestJsonObject(R"({"size":"1:1"})");
  const json::object video = TestJsonObject(R"({"size":"16:9"})");
  auto req = [&](std::vector<std::string> rows, json::object img, json::object vid,
                 std::vector<std::string> refs = {}) {
    StoryboardPreparation p;
    p.row_ids = std::move(rows);
    p.image = std::move(img);
    p.video = std::move(vid);
    p.reference_node_ids = std::move(refs);
    return p;
  };
  const std::string choose = "请选择 1..8 个分镜及图片或视频参数，参考图片最多 4 张";
  StoryboardPreparation fresh_with_rows = req({"r1"}, image, {});
  fresh_with_rows.script = StoryboardDraft{"New", {{}}};
  StoryboardPreparation fresh_with_node = req({}, image, {});
  fresh_with_node.script = StoryboardDraft{"New", {{}}};
  StoryboardPreparation fresh_too_many = req({}, image, {});
  fresh_too_many.script = StoryboardDraft{"New", std::vector<StoryboardRowDraft>(9)};
  StoryboardPreparation fresh_empty = req({}, {}, {});
  fresh_empty.script = StoryboardDraft{"New", {}};
  StoryboardPreparation fresh_taken = req({}, {}, {});
  fresh_taken.script = StoryboardDraft{"I1", {{}}};
  StoryboardPreparation dup_titles = req({"r1"}, image, video);
  dup_titles.image_title = "镜{n}";
  dup_titles.video_title = "镜{n}";
  struct Case {
    std::string name;
    StoryboardPreparation request;
    Refusal want;
    std::string node = "s1";
    // Zero stands for the canvas's current revision. The -1 of "no revision" and the 2 of "stale"
    // are not zero and reach the service as they are.
    int64_t revision = 0;
  };
  // Some cases fix the order of the checks as well as the text. Nine copies of "r1" are refused
  // for their number and not as repeats. Row r3 gives two different answers: with image parameters
  // its dangling binding still counts as an existing image, with video parameters it is a missing
  // first frame. In "titles repeated" both templates give "镜1" for the same row, so the clash lies
  // between its image and its video.
  const Case cases[] = {
      {"no revision",
       req({"r1"}, image, {}),
       {400, "invalid_argument", "写操作必须带上读取时的 expectedRevision"},
       "s1",
       -1},
      {"no rows", req({}, image, {}), {400, "invalid_argument", choose}},
      {"nine rows",
       req(std::vector<std::string>(9, "r1"), image, {}),
       {400, "invalid_argument", choose}},
      {"five references",
       req({"r1"}, image, {}, {"i1", "i2", "i3", "i4", "i5"}),
       {400, "invalid_argument", choose}},
      {"no parameters", req({"r1"}, {}, {}), {400, "invalid_argument", choose}},
      {"references for video",
       req({"r1"}, {}, video, {"i1"}),
       {400, "invalid_argument", "角色或风格参考用于首帧图片；视频沿用各分镜自己的首帧"}},
      {"new and old rows",
       fresh_with_rows,
       {400, "invalid_argument", "新分镜与已有分镜请选择一种"},
       ""},
      {"new with a node", fresh_with_node, {400, "invalid_argument", "新分镜与已有分镜请选择一种"}},
      {"new with nine rows",
       fresh_too_many,
       {400, "invalid_argument", "新分镜与已有分镜请选择一种"},
       ""},
      {"new without rows",
       fresh_empty,
       {400, "invalid_argument", "rows 必须是 1..32 项的数组"},
       ""},
      {"new with a taken title", fresh_taken, {409, "conflict", "标题已存在: I1"}, ""},
      {"reference repeated",
       req({"r1"}, image, {}, {"i1", "i1"}),
       {400, "invalid_argument", "参考图片重复: i1"}},
      {"reference not an image",
       req({"r1"}, image, {}, {"t1"}),
       {400, "invalid_argument", "参考图片不在当前画布: t1"}},
      {"row missing",
       req({"r1", "zz"}, image, {}),
       {400, "invalid_argument", "分镜不存在或重复: zz"}},
      {"row repeated",
       req({"r1", "r1"}, image, {}),
       {400, "invalid_argument", "分镜不存在或重复: r1"}},
      {"bad duration", req({"r2"}, {}, video), {400, "invalid_argument", "请先填写有效的分镜时长"}},
      {"already has an image",
       req({"r3"}, image, {}),
       {400, "invalid_argument", "分镜已有首帧图片节点，请修改原节点而不是重复创建"}},
      {"already has a video",
       req({"r7"}, {}, video),
       {400, "invalid_argument", "分镜已有视频节点，请修改原节点而不是重复创建"}},
      {"no video prompt",
       req({"r4"}, {}, video),
       {400, "invalid_argument", "分镜缺少视频运动提示词"}},
      {"no image prompt nor plot",
       req({"r8"}, image, {}),
       {400, "invalid_argument", "分镜缺少首帧图片提示词"}},
      {"first frame gone",
       req({"r3"}, {}, video),
       {400, "invalid_argument", "分镜首帧节点已不存在，请先修正绑定"}},
      {"first frame not an image",
       req({"r6"}, {}, video),
       {400, "invalid_argument", "分镜首帧节点已不存在，请先修正绑定"}},
      {"references but no first frame",
       req({"r5"}, {}, video),
       {400, "invalid_argument", "此分镜已有角色或素材参考，请先准备首帧图片再制作视频"}},
      {"titles repeated", dup_titles, {400, "invalid_argument", "同一批次内标题重复: 镜1"}},
      {"prompt parameter",
       req({"r1"}, TestJsonObject(R"({"prompt":"x"})"), {}),
       {400, "invalid_argument", "生成参数不能覆盖分镜提示词或名称"}},
      {"unknown parameter",
       req({"r1"}, {}, TestJsonObject(R"({"count":2})")),
       {400, "invalid_argument", "不支持的生成参数: count"}},
      {"stale", req({"r1"}, image, {}), {409, "conflict", kStaleMessage}, "s1", 2},
      {"not a script",
       req({"r1"}, image, {}),
       {400, "invalid_argument", "分镜行操作只接受 script 节点，目标节点类型是 image"},
       "i1"},
  };
  for (const Case& c : cases) {
    // Each refusal must leave the revision alone, otherwise the later cases would fail as stale
    // and hide their own reason.
    auto got = Prepare(c.request, c.revision ? c.revision : rev, c.node);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(RefusalOf(got.error()), c.want) << c.name;
    EXPECT_EQ(Revision(), rev) << c.name;
  }
  // A parameter the field's own check refuses fails with that check's text.
  auto invalid = Prepare(req({"r1"}, TestJsonObject(R"({"quality":5})"), {}), rev);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(RefusalOf(invalid.error()),
            (Refusal{400, "invalid_argument", "图片 字段 quality 必须是字符串"}));
  // This comparison has to come before the last request, which succeeds and changes the stored
  // canvas.
  EXPECT_EQ(Stored(), before);
  // Four references pass.
  EXPECT_TRUE(Prepare(req({"r1"}, image, {}, {"i1", "i2", "i3", "i4"}), rev));
}

}  // namespace
}  // namespace zolvex::canvas
