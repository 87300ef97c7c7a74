/*
 * Checks the edits of storyboard rows (append, update, remove) and the rule that keeps
 * whole-document writes from leaving a table inconsistent. The fixture tests store a canvas, call
 * the service with the revision that gave them and compare rows, edges and nodes afterwards. Three
 * things are tied together and tested as such: a row's prompt and its template variables, a row's
 * bound node and its output edge, and a row's id and the edges that name it. Refusals are compared
 * by status, code and text, and must leave the stored canvas as it was.
 */
#include "workbench/canvas/storyboard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <thread>

#include "base/kernel/json.h"
#include "base/testing/gate.h"
#include "workbench/canvas/errors.h"
#include "workbench/canvas/service.h"
#include "workbench/canvas/storyboard_test_support.h"
#include "workbench/canvas/test_refusal.h"

namespace zolvex::canvas {
namespace {

// Makes a row with no prompts, so a test that needs prompt text or bindings gives them in the
// extra text, without a leading comma. A key repeated there replaces the earlier one, as
// Boost.JSON keeps the last.
std::string BoardRow(std::string_view id, int shot, std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","shotNumber":{},"durationSeconds":6{}}})", id, shot,
                     extra.empty() ? "" : "," + std::string(extra));
}

class StoryboardRowsTest : public StoryboardCanvasTest {};

// New numbers come from the number of rows and not from the highest number. Three rows numbered 1,
// 2 and 5 are followed by 4 and 5, so a table whose numbers had gaps can hold the same number
// twice after an append.
TEST_F(StoryboardRowsTest, AppendedRowsFollowTheRowCountAndStartFromTheDefaults) {
  int64_t rev = Canvas(
      "[" +
      ScriptNode("[" + BoardRow("a", 1) + "," + BoardRow("b", 2) + "," + BoardRow("c", 5) + "]") +
      "]");
  StoryboardRowDraft plot;
  plot.plot_description = "  rain  ";
  plot.must_have = std::vector<std::string>{"umbrella"};
  plot.duration_seconds = 7.5;
  auto added = svc_.AppendUserZadavuStoryboardRows("u1", "z1", "s1", {{}, plot}, rev);
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_EQ(added->summary.revision, rev + 1);
  ASSERT_EQ(added->rows.size(), 2u);
  EXPECT_EQ(added->rows[0].shot_number, 4);
  EXPECT_EQ(added->rows[1].shot_number, 5);
  EXPECT_TRUE(std::regex_match(added->rows[0].id, std::regex("shot-[0-9a-z]+-[0-9a-f]{8}")))
      << added->rows[0].id;
  EXPECT_NE(added->rows[0].id, added->rows[1].id);

  json::array rows = Rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[2].as_object()["shotNumber"], 5);  // old numbers stay
  json::object fresh = rows[3].as_object();
  EXPECT_EQ(fresh["id"], json::value(added->rows[0].id));
  // The id is generated and differs from run to run, so it is checked by pattern above and taken
  // out here. All the other fields are then compared at once, which also catches a default field
  // that is added or lost.
  fresh.erase("id");
  EXPECT_EQ(fresh, TestJsonObject(R"({"shotNumber":4,"durationSeconds":6,"plotDescription":"",
    "dialogue":"","characters":[],"narrativeIntent":"","viewerPOV":"",
    "performanceBlocking":"","shotSize":"","emotion":"","lightingAndAtmosphere":"",
    "audioEffects":"","camera":"","motion":"","timeBeats":"","imageGenerationPrompt":"",
    "videoMotionPrompt":"","mustHave":[],"optionalDetails":[],"continuityOut":"",
    "negativePrompt":"","assetBindings":[],"status":"idle"})"));
  json::object& given = rows[4].as_object();
  EXPECT_EQ(given["plotDescription"], "  rain  ");  // written as given
  EXPECT_EQ(given["mustHave"], json::array{"umbrella"});
  EXPECT_EQ(given["durationSeconds"].to_number<double>(), 7.5);
}

TEST_F(StoryboardRowsTest, AScriptNodeWithoutATableGetsOneWithTheDefaultColumns) {
  // The metadata is a string and not an object, the harshest form of a missing table. The append
  // must replace it with an object that holds a complete storyboard instead of failing on the
  // wrong type.
  int64_t rev = Canvas(R"([{"id":"s1","type":"script","title":"S","metadata":"broken"}])");
  auto added = svc_.AppendUserZadavuStoryboardRows("u1", "z1", "s1", {{}}, rev);
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_EQ(added->rows[0].shot_number, 1);
  json::object board = Node("s1")["metadata"].as_object()["storyboard"].as_object();
  EXPECT_EQ(board["referenceNodeIds"], json::array());
  EXPECT_EQ(board["visibleColumns"], (json::array{"shotNumber", "durationSeconds",
                                                  "videoMotionPrompt", "dialogue", "assets"}));
  EXPECT_EQ(board["rows"].as_array().size(), 1u);
}

TEST_F(StoryboardRowsTest, RefusedWritesLeaveTheCanvasAsItWas) {
  int64_t rev = Canvas(
      "[" + ScriptNode("[" + BoardRow("a", 1) + "," + BoardRow("b", 2) + "]") +
      R"(,{"id":"t1","type":"text","title":"Note"},{"id":"v1","type":"video","title":"V"}])");
  const std::string before = Stored();
  // Returns a function and does not call the service yet, so that the case table can be built
  // first and each call checked on its own. The inner lambda copies its arguments because they are
  // gone by the time it runs. A revision of 0 means the current one, and an empty `Refusal` means
  // that the write passed.
  auto append = [&](std::vector<StoryboardRowDraft> d, std::string node = "s1", int64_t r = 0) {
    return [=, this] {
      auto got = svc_.AppendUserZadavuStoryboardRows("u1", "z1", node, d, r ? r : rev);
      return got ? Refusal{} : RefusalOf(got.error());
    };
  };
  auto update = [&](std::vector<StoryboardRowPatch> p, int64_t r = 0) {
    return [=, this] {
      auto got = svc_.UpdateUserZadavuStoryboardRows("u1", "z1", "s1", p, r ? r : rev);
      return got ? Refusal{} : RefusalOf(got.error());
    };
  };
  auto remove = [&](std::vector<std::string> ids, int64_t r = 0) {
    return [=, this] {
      auto got = svc_.RemoveUserZadavuStoryboardRows("u1", "z1", "s1", ids, r ? r : rev);
      return got ? Refusal{} : RefusalOf(got.error());
    };
  };
  auto duration = [](double d) {
    StoryboardRowDraft draft;
    draft.duration_seconds = d;
    return draft;
  };
  // The last two braces are the image and the video binding, and leaving them empty means "do not
  // touch". The binding patches below set only the image one: "nowhere" is no node on the canvas,
  // "v1" exists but is a video.
  StoryboardRowPatch plot{"a", {}, {}, {}};
  plot.draft.plot_description = "x";
  StoryboardRowPatch plot_b = plot;
  plot_b.row_id = "b";
  StoryboardRowPatch bind_gone{"a", {}, "nowhere", {}};
  StoryboardRowPatch bind_video{"a", {}, "v1", {}};
  StoryboardRowPatch missing = plot;
  missing.row_id = "zz";
  const Refusal bad_duration{400, "invalid_argument", "镜头时长必须为 1 至 60 秒"};
  struct Case {
    std::string name;
    std::function<Refusal()> call;
    Refusal want;
  };
  // Several cases pin the order of the checks. Thirty-three copies of "a" are refused for their
  // number and not as repeats. In "patch of a missing row" a good patch comes first and must not
  // be kept when the next one fails. The removals fit a check in list order: "zz" fails at its
  // first entry, while the second "a" fails before "zz" is reached. NaN has its own case because
  // it compares false with both bounds, so a check for "below 1 or above 60" alone would let it
  // pass.
  const Case cases[] = {
      {"blank node", append({{}}, " "), {400, "invalid_argument", "zadavuId 与 nodeId 必填"}},
      {"missing node", append({{}}, "nope"), {404, "not_found", "目标节点不存在: nope"}},
      {"text node",
       append({{}}, "t1"),
       {400, "invalid_argument", "分镜行操作只接受 script 节点，目标节点类型是 text"}},
      {"no revision",
       append({{}}, "s1", -1),
       {400, "invalid_argument", "写操作必须带上读取时的 expectedRevision"}},
      {"no rows", append({}), {400, "invalid_argument", "rows 必须是 1..32 项的数组"}},
      {"33 rows",
       append(std::vector<StoryboardRowDraft>(33)),
       {400, "invalid_argument", "rows 必须是 1..32 项的数组"}},
      {"half second", append({duration(0.5)}), bad_duration},
      {"over a minute", append({duration(60.5)}), bad_duration},
      {"infinite", append({duration(std::numeric_limits<double>::infinity())}), bad_duration},
      {"not a number", append({duration(std::nan(""))}), bad_duration},
      {"no patches", update({}), {400, "invalid_argument", "patches 必须是 1..32 项的数组"}},
      {"patch without row",
       update({{" ", plot.draft, {}, {}}}),
       {400, "invalid_argument", "每个 patch 都需要 rowId"}},
      {"empty patch",
       update({{"a", {}, {}, {}}}),
       {400, "invalid_argument", "patch 至少要有一个字段: a"}},
      {"patch of a missing row",
       update({plot_b, missing, plot}),
       {404, "not_found", "分镜行不存在: zz"}},
      {"row patched twice",
       update({plot, plot_b, plot}),
       {400, "invalid_argument", "同一批次内行重复: a"}},
      {"bound node not on the canvas",
       update({bind_gone}),
       {404, "node_not_in_zadavu", "imageNodeId 指向的节点不在这个画布: nowhere"}},
      {"bound node of the other kind",
       update({bind_video}),
       {400, "node_kind_mismatch", "imageNodeId 只能绑定 image 节点，v1 是 video"}},
      {"stale update", update({plot}, rev + 1), {409, "conflict", kStaleMessage}},
      {"33 row ids",
       remove(std::vector<std::string>(33, "a")),
       {400, "invalid_argument", "rowIds 必须是 1..32 项的数组"}},
      {"blank row id", remove({"a", " "}), {400, "invalid_argument", "rowIds 不能包含空 ID"}},
      // A removal checks repeats before existence.
      {"row removed twice", remove({"zz", "zz"}), {404, "not_found", "分镜行不存在: zz"}},
      {"repeat first", remove({"a", "a", "zz"}), {400, "invalid_argument", "同一批次内行重复: a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.want) << c.name;
    EXPECT_EQ(Revision(), rev) << c.name;
  }
  // Compared before the last call, since that one succeeds and writes two rows. Both 1 and 60
  // seconds belong to the allowed range.
  EXPECT_EQ(Stored(), before);
  // The limits themselves pass.
  EXPECT_EQ(append({duration(1), duration(60)})(), Refusal{});
}

// Holds one append just before its save, lets a second append of the same revision finish, then
// releases the first. The first one had read a revision that was current at the time, so only a
// check made together with the save can refuse it.
TEST_F(StoryboardRowsTest, TwoWritersOfOneRevisionCannotBothLand) {
  auto checks = std::make_shared<HookedChecks>();
  svc_ = Service::New(repo_, nullptr, checks);
  int64_t rev = Canvas("[" + ScriptNode("[" + BoardRow("a", 1) + "]") + "]");
  testing::Gate reached, release;
  // The same text is the plot of the held row and not of the quick one. The quick append therefore
  // runs through; if it were stopped too, it would wait for a gate that is opened only after it
  // returns.
  checks->marker = "held writer";
  checks->before_save = [&] {
    reached.Open();
    release.Wait();
  };
  StoryboardRowDraft held;
  held.plot_description = "held writer";
  // The variable needs a value before the thread assigns it. Starting with a failure whose text is
  // not the expected one means that a writer that never ran cannot pass for a refused one.
  Result<Service::AppendedStoryboardRows> late = Fail("not run");
  std::thread writer(
      [&] { late = svc_.AppendUserZadavuStoryboardRows("u1", "z1", "s1", {held}, rev); });
  // The second append must not start before the first has reached its save. Otherwise the two
  // might simply run one after the other and the race would not be tested.
  ASSERT_TRUE(reached.Wait());
  StoryboardRowDraft quick;
  quick.plot_description = "quick writer";
  auto first = svc_.AppendUserZadavuStoryboardRows("u1", "z1", "s1", {quick}, rev);
  // The gate has to open before the join, as the held thread is waiting for it and would never
  // end. The join in turn has to come before `late` is read, because the other thread writes it.
  release.Open();
  writer.join();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_FALSE(late);
  EXPECT_EQ(RefusalOf(late.error()), (Refusal{409, "conflict", kStaleMessage}));
  json::array rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].as_object()["plotDescription"], "quick writer");
  EXPECT_EQ(Revision(), rev + 1);
}

TEST_F(StoryboardRowsTest, AChangedPromptDropsOnlyItsOwnTemplateVariables) {
  int64_t rev = Canvas("[" +
                       ScriptNode("[" + BoardRow("a", 1, R"("imageGenerationPrompt":"old",
      "videoMotionPrompt":"move","imagePromptTemplateVariables":{"k":1},
      "videoPromptTemplateVariables":{"k":2})") +
                                  "]") +
                       "]");
  // A patch that repeats the stored text is not an empty patch: it is saved, the row is listed as
  // updated and the revision rises, which is why the next call uses rev + 1. The variables stay,
  // as they still describe the prompt.
  StoryboardRowPatch same{"a", {}, {}, {}};
  same.draft.image_generation_prompt = "old";
  auto kept = svc_.UpdateUserZadavuStoryboardRows("u1", "z1", "s1", {same}, rev);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->update.updated, (std::vector<StoryboardRowIdentity>{{"a", 1}}));
  json::object row = Rows()[0].as_object();
  EXPECT_TRUE(row.contains("imagePromptTemplateVariables"));

  StoryboardRowPatch changed = same;
  changed.draft.image_generation_prompt = "new";
  ASSERT_TRUE(svc_.UpdateUserZadavuStoryboardRows("u1", "z1", "s1", {changed}, rev + 1));
  row = Rows()[0].as_object();
  EXPECT_EQ(row["imageGenerationPrompt"], "new");
  EXPECT_FALSE(row.contains("imagePromptTemplateVariables"));
  // Only the image prompt changed, so the variables of the video prompt must survive. Dropping
  // both would lose the source of a text that nobody touched.
  EXPECT_EQ(row["videoPromptTemplateVariables"], (json::object{{"k", 2}}));
}

TEST_F(StoryboardRowsTest, BindingKeepsOneOutputEdgeAndOnlyReplacesNodesOfItsKind) {
  // The edges differ in one respect each. "e1" and "e2" both count as row a's image output, one by
  // its handle and one by its relation and row id. The others must be left alone: "e3" leads to a
  // video, "e4" to an action board, "e5" to a node that is gone, "e6" belongs to row b and "e7"
  // starts at another node.
  int64_t rev = Canvas(
      "[" +
          ScriptNode("[" + BoardRow("a", 1, R"("imageNodeId":"i1")") + "," + BoardRow("b", 2) +
                     "]") +
          R"(,{"id":"i1","type":"image","title":"I1"},{"id":"i2","type":"image","title":"I2"},
        {"id":"v1","type":"video","title":"V1"},
        {"id":"ab","type":"image","title":"Board","metadata":{"workflowKind":"action_board"}}])",
      R"([{"id":"e1","fromNodeId":"s1","toNodeId":"i1","fromHandleId":"row:a"},
          {"id":"e2","fromNodeId":"s1","toNodeId":"i1","relation":"storyboard-output",
           "storyboardRowId":"a"},
          {"id":"e3","fromNodeId":"s1","toNodeId":"v1","fromHandleId":"row:a"},
          {"id":"e4","fromNodeId":"s1","toNodeId":"ab","fromHandleId":"row:a"},
          {"id":"e5","fromNodeId":"s1","toNodeId":"gone","fromHandleId":"row:a"},
          {"id":"e6","fromNodeId":"s1","toNodeId":"i2","fromHandleId":"row:b"},
          {"id":"e7","fromNodeId":"x","toNodeId":"i2","fromHandleId":"row:a"}])");
  // Rebinding to the wired node keeps its first edge and drops the repeat.
  StoryboardRowPatch again{"a", {}, "i1", {}};
  // The binding does not change, but the edges are still put in order: the first matching one is
  // kept with its id, the repeat is removed, and no new one is made.
  auto same = svc_.UpdateUserZadavuStoryboardRows("u1", "z1", "s1", {again}, rev);
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_TRUE(same->update.created_edge_ids.empty());
  EXPECT_EQ(same->update.deleted_edge_ids, std::vector<std::string>{"e2"});
  EXPECT_EQ(EdgeIDs(), (std::vector<std::string>{"e1", "e3", "e4", "e5", "e6", "e7"}));

  // Unbinding drops every image output edge of the row and makes none.
  StoryboardRowPatch unbind{"a", {}, "", {}};
  // An empty string clears the binding, unlike a binding that is left out of the patch. The key is
  // removed from the row, not stored as an empty text.
  auto cleared = svc_.UpdateUserZadavuStoryboardRows("u1", "z1", "s1", {unbind}, rev + 1);
  ASSERT_TRUE(cleared) << cleared.error().Text();
  EXPECT_TRUE(cleared->update.created_edge_ids.empty());
  EXPECT_EQ(cleared->update.deleted_edge_ids, std::vector<std::string>{"e1"});
  EXPECT_FALSE(Rows()[0].as_object().contains("imageNodeId"));
  EXPECT_EQ(EdgeIDs(), (std::vector<std::string>{"e3", "e4", "e5", "e6", "e7"}));

  // Binding to a new node appends one output edge.
  StoryboardRowPatch bind{"a", {}, "i2", {}};
  // Two edges already lead to "i2", yet a new one is needed: "e6" comes from row b and "e7" does
  // not come from the script node. Matching by target alone would leave row a without its edge.
  auto bound = svc_.UpdateUserZadavuStoryboardRows("u1", "z1", "s1", {bind}, rev + 2);
  ASSERT_TRUE(bound) << bound.error().Text();
  ASSERT_EQ(bound->update.created_edge_ids.size(), 1u);
  EXPECT_TRUE(std::regex_match(bound->update.created_edge_ids[0],
                               std::regex("edge-[0-9a-z]+-[0-9a-f]{8}")));
  EXPECT_EQ(Rows()[0].as_object()["imageNodeId"], "i2");
  json::object edge = Connections().back().as_object();
  EXPECT_EQ(edge, TestJsonObject(fmt::format(R"({{"id":"{}","fromNodeId":"s1","toNodeId":"i2",
      "fromHandleId":"row:a","relation":"storyboard-output","storyboardRowId":"a"}})",
                                             bound->update.created_edge_ids[0])));
}

TEST_F(StoryboardRowsTest, ANewPromptReachesTheDraftsOfBoundNodesTheUserDidNotRewrite) {
  // Each node shows one outcome. The draft of "i1" is the old image prompt behind a reference
  // line, so it follows the row. The prompt of "v1" is the row's plot, which also counts as not
  // rewritten, but the node has an output. The text of "i2" matches nothing in its row and belongs
  // to the user. Row c points at a node of the wrong kind and at a missing one.
  int64_t rev = Canvas(
      "[" +
      ScriptNode("[" + BoardRow("a", 1, R"("imageNodeId":"i1","videoNodeId":"v1",
        "imageGenerationPrompt":"old image","videoMotionPrompt":"old move",
        "plotDescription":"plot")") +
                 "," + BoardRow("b", 2, R"("imageNodeId":"i2","imageGenerationPrompt":"p")") + "," +
                 BoardRow("c", 3, R"("imageNodeId":"v1","videoNodeId":"gone")") + "]") +
      R"(,{"id":"i1","type":"image","title":"First","metadata":{
            "composerContent":"参考资产：@a @b\n old image ","prompt":"old image",
            "promptTemplateVariables":{"x":1},"promptTemplateOperation":"t"}},
          {"id":"v1","type":"video","title":"Clip","metadata":{"prompt":"plot",
            "assetId":"as1"}},
          {"id":"i2","type":"image","title":"Mine","metadata":{"prompt":"my own words"}}])");
  StoryboardRowPatch a{"a", {}, {}, {}};
  a.draft.image_generation_prompt = "new image";
  a.draft.video_motion_prompt = "new move";
  StoryboardRowPatch b{"b", {}, {}, {}};
  b.draft.image_generation_prompt = "q";
  // BoardRow c names a video node under imageNodeId and a missing node: passed over.
  StoryboardRowPatch c{"c", {}, {}, {}};
  c.draft.image_generation_prompt = "r";
  c.draft.video_motion_prompt = "s";
  auto got = svc_.UpdateUserZadavuStoryboardRows("u1", "z1", "s1", {a, b, c}, rev);
  ASSERT_TRUE(got) << got.error().Text();
  const StoryboardRowUpdate& u = got->update;
  EXPECT_EQ(u.synced_node_ids, (std::vector<std::string>{"i1", "v1"}));
  // Only a node that was found and left alone because of its own text is reported as skipped. The
  // two bad bindings of row c appear in neither list, and their row still counts as updated.
  EXPECT_EQ(u.skipped_node_ids, std::vector<std::string>{"i2"});
  EXPECT_EQ(u.also_changed,
            (std::vector<writechange::Node>{{"i1", "First", {"composerContent", "prompt"}},
                                            {"v1", "Clip", {"composerContent"}}}));
  EXPECT_EQ(u.updated, (std::vector<StoryboardRowIdentity>{{"a", 1}, {"b", 2}, {"c", 3}}));

  json::object i1 = Node("i1")["metadata"].as_object();
  // The reference line stays and only the text after it is replaced. The template variables and
  // operation are gone, since the node would otherwise keep a template for a prompt it no longer
  // has.
  EXPECT_EQ(i1, TestJsonObject(
                    R"({"composerContent":"参考资产：@a @b\nnew image","prompt":"new image"})"));
  // A node with an output keeps its prompt.
  json::object v1 = Node("v1")["metadata"].as_object();
  // The stored prompt belongs to the output the node already has, so it stays "plot". The new text
  // goes into `composerContent` alone, ready for the next generation.
  EXPECT_EQ(v1,
            TestJsonObject(R"({"prompt":"plot","assetId":"as1","composerContent":"new move"})"));
  EXPECT_EQ(Node("i2")["metadata"].as_object(), TestJsonObject(R"({"prompt":"my own words"})"));
}

TEST(StoryboardDraftSyncTest, ReferencePrefixSplitsAtTheFirstLine) {
  struct Case {
    std::string draft;
    StoryboardReferencePrefix want;
  };
  // With a reference line, prefix and body are both trimmed, while line breaks inside the body
  // stay. A reference line alone gives an empty body. Text without one comes back exactly as it
  // was, outer blanks included, so the caller has to trim it before comparing.
  const Case cases[] = {
      {"  参考资产：@a \n body \n more ", {true, "参考资产：@a", "body \n more"}},
      {"参考资产：@a @b", {true, "参考资产：@a @b", ""}},
      {" plain text ", {false, "", " plain text "}},
  };
  for (const Case& c : cases) {
    StoryboardReferencePrefix got = SplitStoryboardReferencePrefix(c.draft);
    EXPECT_EQ(got.has_prefix, c.want.has_prefix) << c.draft;
    EXPECT_EQ(got.prefix, c.want.prefix) << c.draft;
    EXPECT_EQ(got.body, c.want.body) << c.draft;
  }
  // A prefix with an empty new prompt stands alone.
  json::object node = TestJsonObject(R"({"metadata":{"composerContent":"参考资产：@a\nold"}})");
  // The body "old" equals the old prompt, so the draft may be replaced. The new prompt is only
  // blanks, and the result is the prefix with no line break behind it.
  StoryboardDraftSync sync = SyncBoundStoryboardNodeDraft(node, "old", "", "  ");
  EXPECT_TRUE(sync.applied);
  EXPECT_EQ(node["metadata"].as_object()["composerContent"], "参考资产：@a");
}

TEST_F(StoryboardRowsTest, RemovedRowsTakeTheirEdgesAndTheRestAreRenumbered) {
  std::string rows = "[";
  // The numbers run 10, 20, 30, 40, 50, so the 1, 2, 3 expected later can only come from
  // renumbering and not from numbers that happened to fit.
  for (int i = 1; i <= 5; ++i) rows += (i > 1 ? "," : "") + BoardRow(fmt::format("r{}", i), i * 10);
  rows += R"(,"not a row"])";
  int64_t rev =
      Canvas("[" + ScriptNode(rows) + R"(,{"id":"i1","type":"image"},{"id":"i2","type":"image"}])",
             R"([{"id":"out2","fromNodeId":"s1","toNodeId":"i1","fromHandleId":"row:r2"},
          {"id":"rel4","fromNodeId":"s1","toNodeId":"i2","storyboardRowId":"r4"},
          {"id":"in4","fromNodeId":"i1","toNodeId":"s1","toHandleId":"row:r4"},
          {"id":"ref4","fromNodeId":"i1","toNodeId":"i2","storyboardRowId":"r4"},
          {"id":"out3","fromNodeId":"s1","toNodeId":"i2","fromHandleId":"row:r3"},
          "odd"])");
  auto removed = svc_.RemoveUserZadavuStoryboardRows("u1", "z1", "s1", {"r4", "r2"}, rev);
  ASSERT_TRUE(removed) << removed.error().Text();
  // Five rows less two gives three. The entry "not a row" is not counted and is gone from the
  // table as well, so a removal also clears entries that are no objects.
  EXPECT_EQ(removed->rows_left, 3);
  json::array left = Rows();
  ASSERT_EQ(left.size(), 3u);
  const char* ids[] = {"r1", "r3", "r5"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(left[i].as_object()["id"], ids[i]);
    EXPECT_EQ(left[i].as_object()["shotNumber"], static_cast<int64_t>(i + 1));
  }
  json::array edges = Connections();
  // Three of the six edges go: "out2" by its handle, "rel4" by its row id and "in4" by the handle
  // on its target end. An edge is dropped only when the script node is one of its ends, so "ref4"
  // stays although it names the removed row r4. The entry that is no object is passed through.
  ASSERT_EQ(edges.size(), 3u);
  EXPECT_EQ(edges[0].as_object()["id"], "ref4");  // between other nodes: kept
  EXPECT_EQ(edges[1].as_object()["id"], "out3");
  EXPECT_EQ(edges[2], "odd");
}

TEST(StoryboardDocumentCheckTest, ClientEditsMustLeaveTheTablesConsistent) {
  const std::string stored = R"({"nodes":[{"id":"s1","type":"script","metadata":{"storyboard":{
      "rows":[{"id":"a","shotNumber":1,"durationSeconds":6,"imageGenerationPrompt":"p",
               "imagePromptTemplateVariables":{"k":1}},
              {"id":"b","shotNumber":2,"durationSeconds":6},
              {"id":"c","shotNumber":3,"durationSeconds":6}]}}}],
    "connections":[{"id":"e1","fromNodeId":"s1","toNodeId":"i1","fromHandleId":"row:a"},
                   {"id":"e2","fromNodeId":"s1","toNodeId":"i2","fromHandleId":"row:b"}]})";
  // Builds the client's next document from a row list and an edge list. It has the same script
  // node as the stored one, so the rows are compared with those already there and not treated as
  // new.
  auto with = [](std::string rows, std::string edges) {
    return fmt::format(
        R"({{"nodes":[{{"id":"s1","type":"script","metadata":{{"storyboard":{{"rows":{}}}}}}}],)"
        R"("connections":{}}})",
        rows, edges);
  };
  const std::string a = R"({"id":"a","shotNumber":1,"durationSeconds":6,
      "imageGenerationPrompt":"p","imagePromptTemplateVariables":{"k":1}})";
  // The same row with its keys in another order and 6.0 in place of 6. Comparing the JSON text
  // would call it changed; comparing values does not.
  const std::string a_reordered = R"({"imagePromptTemplateVariables":{"k":1},
      "durationSeconds":6.0,"imageGenerationPrompt":"p","shotNumber":1,"id":"a"})";
  const std::string b = R"({"id":"b","shotNumber":2,"durationSeconds":6})";
  const std::string c = R"({"id":"c","shotNumber":3,"durationSeconds":6})";
  const std::string e1 = R"({"id":"e1","fromNodeId":"s1","toNodeId":"i1","fromHandleId":"row:a"})";
  const std::string e2 = R"({"id":"e2","fromNodeId":"s1","toNodeId":"i2","fromHandleId":"row:b"})";
  const std::string inconsistent = "分镜修改须清除旧提示词模板、删除行的连线并重排镜号";
  struct Case {
    std::string name;
    std::string next;
    std::string want;  // empty: passes
  };
  // A removal has two duties, and each is broken on its own. When b goes, c has to move from 3 to
  // 2, and "e2", which names b, has to go too. The passing case does both. The prompt cases use an
  // empty edge list and one of them passes, so dropping the edges of a row that stays is allowed.
  const Case cases[] = {
      {"unchanged, keys in another order",
       with("[" + a_reordered + "," + b + "," + c + "]", "[" + e1 + "," + e2 + "]"), ""},
      {"prompt edited, variables kept",
       with(R"([{"id":"a","shotNumber":1,"durationSeconds":6,"imageGenerationPrompt":"q",
                "imagePromptTemplateVariables":{"k":1}},)" +
                b + "," + c + "]",
            "[]"),
       inconsistent},
      {"prompt edited, variables dropped",
       with(R"([{"id":"a","shotNumber":1,"durationSeconds":6,"imageGenerationPrompt":"q"},)" + b +
                "," + c + "]",
            "[]"),
       ""},
      {"row removed, numbers left", with("[" + a + "," + c + "]", "[" + e1 + "]"), inconsistent},
      {"row removed, its edge left",
       with("[" + a + R"(,{"id":"c","shotNumber":2,"durationSeconds":6}])",
            "[" + e1 + "," + e2 + "]"),
       inconsistent},
      {"row removed cleanly",
       with("[" + a + R"(,{"id":"c","shotNumber":2,"durationSeconds":6}])", "[" + e1 + "]"), ""},
      {"changed row without a duration", with(R"([{"id":"a","shotNumber":1}])", "[]"),
       "分镜时长必填"},
      {"changed row with a bad duration",
       with(R"([{"id":"a","shotNumber":1,"durationSeconds":0}])", "[]"),
       "镜头时长必须为 1 至 60 秒"},
      {"row that is no object", with(R"(["x"])", "[]"), "分镜行格式错误"},
      {"repeated row id", with("[" + b + "," + b + "]", "[]"), "分镜行 ID 为空或重复"},
      {"blank row id", with(R"([{"id":"","durationSeconds":6}])", "[]"), "分镜行 ID 为空或重复"},
  };
  for (const Case& c : cases) {
    auto got = ReconcileStoryboardDocument(stored, c.next);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      // An accepted document comes back character for character. The check judges the client's
      // edit and does not repair it, so a test that expects corrected numbers or dropped edges
      // would be wrong.
      EXPECT_EQ(*got, c.next) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(RefusalOf(got.error()), (Refusal{400, "invalid_argument", c.want})) << c.name;
    }
  }
  // A new script node's rows all count as changed.
  auto added = ReconcileStoryboardDocument(
      "{}", R"({"nodes":[{"id":"s9","type":"script","metadata":{"storyboard":{
        "rows":[{"id":"n1","shotNumber":1}]}}}]})");
  // The stored document has no nodes at all, so there is no earlier row to compare "n1" with, and
  // the missing duration is refused. The last check shows that text which is no JSON gives an
  // error too.
  ASSERT_FALSE(added);
  EXPECT_EQ(RefusalOf(added.error()).message, "分镜时长必填");
  EXPECT_FALSE(ReconcileStoryboardDocument(stored, "{nope"));
}

TEST_F(StoryboardRowsTest, MergingWritesRefuseAnInconsistentStoryboard) {
  int64_t rev = Canvas("[" +
                       ScriptNode("[" + BoardRow("a", 1, R"("imageGenerationPrompt":"p",
          "imagePromptTemplateVariables":{"k":1})") +
                                  "]") +
                       "]");
  const std::string before = Stored();
  // The prompt goes from "p" to "q" while the variables stay, the same fault that the direct check
  // above refuses. Here it has to be caught inside the two service calls that merge nodes into the
  // stored document.
  json::object node = TestJsonObject(ScriptNode(R"([{"id":"a","shotNumber":1,"durationSeconds":6,
      "imageGenerationPrompt":"q","imagePromptTemplateVariables":{"k":1}}])"));
  auto commit = svc_.CommitUserZadavuDocument(
      "u1", "z1", rev, WriteJson(json::object{{"nodes", json::array{node}}}));
  ASSERT_FALSE(commit);
  EXPECT_EQ(RefusalOf(commit.error()).message,
            "分镜修改须清除旧提示词模板、删除行的连线并重排镜号");
  DocumentPatch patch;
  patch.base_revision = rev;
  // The node is copied into the patch. The erase further down therefore changes only the local
  // node, and the patch has to be given it again before the second try.
  patch.upsert_nodes.push_back(node);
  auto patched = svc_.PatchUserZadavuDocument("u1", "z1", patch);
  ASSERT_FALSE(patched);
  EXPECT_EQ(RefusalOf(patched.error()).message,
            "分镜修改须清除旧提示词模板、删除行的连线并重排镜号");
  // Both writes were refused, so rev is still current and the corrected patch can be sent with the
  // same base revision.
  EXPECT_EQ(Stored(), before);

  // Without the variables both pass.
  node["metadata"].as_object()["storyboard"].as_object()["rows"].as_array()[0].as_object().erase(
      "imagePromptTemplateVariables");
  patch.upsert_nodes = json::array{node};
  auto ok = svc_.PatchUserZadavuDocument("u1", "z1", patch);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(Rows()[0].as_object()["imageGenerationPrompt"], "q");
}

}  // namespace
}  // namespace zolvex::canvas
