/*
 * Runs the placement through the service on a stored test canvas, then reads back the nodes, their
 * positions, the root's id list and the revision. The revision serves as a save counter: an
 * unchanged one shows that nothing was written. Binds are built from the output index alone, so
 * the expected ids, assets and titles follow from it. The concurrency tests hook in just before
 * the save to let another writer go first, and the last test calls the overlap check directly.
 */
#include "workbench/canvas/output_placeholders.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>

#include "base/kernel/json.h"
#include "workbench/canvas/errors.h"
#include "workbench/canvas/revision_retry.h"
#include "workbench/canvas/service.h"
#include "workbench/canvas/test_canvas.h"
#include "workbench/canvas/test_refusal.h"

namespace zolvex::canvas {
namespace {

namespace json = boost::json;

// A root with leftovers of an earlier generation (asset, batch child, effect key of t0), so the
// tests can see what a cloned node must not inherit. Title and task id are padded to exercise
// trimming. Its box puts the column at x 100 + 300 + 80 = 480 with rows 200 + 80 = 280 apart.
constexpr char kRoot[] =
    R"({"id":"root","type":"image","title":" R ","position":{"x":100,"y":50},)"
    R"("width":300,"height":200,"metadata":{"taskId":" t1 ","assetId":"old-asset",)"
    R"("storageKey":"resource:old","content":"/old","batchChildIds":["c"],)"
    R"("generationEffectKeys":["attach-node:t0:root:0"],"prompt":"a cat"}})";

std::string PlaceholderID(int k) { return "image-output-t1-" + std::to_string(k); }

// The node id does not depend on the task argument: a bind for "t2" still names image-output-t1-k,
// so only its task id can get it skipped.
TaskOutputBind Output(int k, std::string task = "t1") {
  TaskOutputBind b;
  b.zadavu_id = "z1";
  b.node_id = k == 0 ? "root" : PlaceholderID(k);
  b.task_id = task;
  b.task_type = "image";
  b.output_index = k;
  b.effect_key = fmt::format("attach-node:{}:{}:{}", task, b.node_id, k);
  b.asset_id = fmt::format("asset-{}", k);
  b.resource_id = fmt::format("res-{}", k);
  b.storage_key = "resource:" + b.resource_id;
  b.content = "/api/resources/" + b.resource_id + "/file";
  b.mime_type = "image/png";
  b.bytes = 1000 + k;
  b.width = 1024;
  b.height = 768;
  return b;
}

std::vector<TaskOutputBind> Outputs(std::initializer_list<int> ks) {
  std::vector<TaskOutputBind> out;
  for (int k : ks) out.push_back(Output(k));
  return out;
}

class PlaceholderTest : public HookedCanvasTest {
 protected:
  void SetUp() override {
    HookedCanvasTest::SetUp();
    // Only the placeholder write's own save carries this id.
    checks_->marker = PlaceholderID(1);
  }
  Status Prepare(const std::vector<TaskOutputBind>& outputs, const OutputLayers& layers = {}) {
    return svc_.PrepareSeedreamOutputs("u1", "z1", "root", "t1", outputs, layers);
  }
  static json::object Meta(const json::object& node) { return node.at("metadata").as_object(); }
  // Whole coordinates are stored as JSON integers; to_number turns them into doubles, so 480
  // compares equal to 480.0.
  static std::pair<double, double> At(const json::object& node) {
    const json::object& p = node.at("position").as_object();
    return {p.at("x").to_number<double>(), p.at("y").to_number<double>()};
  }
};

TEST_F(PlaceholderTest, ThreeOutputsFillTheRootAndAColumnBesideIt) {
  const int64_t before = Canvas(kRoot);
  ASSERT_TRUE(Prepare(Outputs({0, 1, 2})));
  // One step for three outputs: they are placed in a single save.
  EXPECT_EQ(Revision(), before + 1);

  json::object root = Node("root");
  EXPECT_EQ(root.at("title"), " R ");  // the root keeps its own title
  json::object rm = Meta(root);
  EXPECT_EQ(rm.at("storageKey"), "resource:res-0");
  EXPECT_EQ(rm.at("taskOutputIndex"), 0);
  EXPECT_EQ(rm.at("generationOutputNodeIds"),
            (json::array{"root", PlaceholderID(1), PlaceholderID(2)}));
  // The root is bound in place, so its earlier effect key stays and the new one is added behind
  // it.
  EXPECT_EQ(rm.at("generationEffectKeys"),
            (json::array{"attach-node:t0:root:0", "attach-node:t1:root:0"}));

  // Titles count from one, so output 1 is "R · 2", built from the trimmed root title. Output 1
  // starts level with the root at y 50 and output 2 one row lower at 330.
  const struct {
    int k;
    const char* title;
    double x, y;
  } want[] = {{1, "R · 2", 480, 50}, {2, "R · 3", 480, 330}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.k);
    json::object n = Node(PlaceholderID(w.k));
    EXPECT_EQ(n.at("title"), w.title);
    EXPECT_EQ(At(n), std::make_pair(w.x, w.y));
    EXPECT_EQ(n.at("type"), "image");
    EXPECT_EQ(n.at("width"), 300);
    json::object m = Meta(n);
    EXPECT_EQ(m.at("status"), "success");
    EXPECT_EQ(m.at("taskStatus"), "succeeded");
    EXPECT_EQ(m.at("taskId"), "t1");
    EXPECT_EQ(m.at("taskOutputIndex"), w.k);
    EXPECT_EQ(m.at("assetId"), json::value(fmt::format("asset-{}", w.k)));
    EXPECT_EQ(m.at("prompt"), "a cat");
    EXPECT_EQ(m.at("isBatchRoot"), false);
    // Only this output's key: the root's earlier keys are not inherited.
    EXPECT_EQ(m.at("generationEffectKeys"), (json::array{Output(w.k).effect_key}));
    // The last three names are not in the root's metadata either, so this also shows that binding
    // does not add them.
    for (std::string_view gone :
         {"batchChildIds", "generationOutputNodeIds", "imageHistory", "nodeRole", "resultOrigin"})
      EXPECT_FALSE(m.contains(gone)) << gone;
  }

  // Every node id is listed now: the same call again writes nothing.
  ASSERT_TRUE(Prepare(Outputs({0, 1, 2})));
  EXPECT_EQ(Revision(), before + 1);
  EXPECT_EQ(Doc().at("nodes").as_array().size(), 3u);
}

TEST_F(PlaceholderTest, ANodeInTheWayPushesTheColumnDown) {
  // A default-sized node (340 × 240) where output 1 would go.
  Canvas(std::string(kRoot) + R"(,{"id":"other","position":{"x":500,"y":60}})");
  // The other node covers x 500 to 840 and y 60 to 300, which crosses the first slot of output 1,
  // x 480 to 780 and y 50 to 250.
  ASSERT_TRUE(Prepare(Outputs({0, 1, 2})));
  // Its lower clearance ends at 320, so 330 is free; output 2 then meets
  // output 1 and moves one more row.
  EXPECT_EQ(At(Node(PlaceholderID(1))), std::make_pair(480.0, 330.0));
  EXPECT_EQ(At(Node(PlaceholderID(2))), std::make_pair(480.0, 610.0));
}

// Each extra bind breaks one rule, while output 0 is valid and makes the call write. That way the
// skipped binds are checked against a document that was really saved.
TEST_F(PlaceholderTest, OutputsOutsideTheRulesAreSkipped) {
  Canvas(std::string(kRoot) + R"(,{"id":"image-output-t1-3","title":"mine"})");
  std::vector<TaskOutputBind> outputs = Outputs({0});
  outputs.push_back(Output(1, "t2"));  // another task
  // The first index past the limit of 99.
  TaskOutputBind wide = Output(100);
  outputs.push_back(wide);
  TaskOutputBind negative = Output(-1);
  negative.node_id = "image-output-t1--1";
  outputs.push_back(negative);
  TaskOutputBind unnamed = Output(2);
  unnamed.node_id.clear();
  outputs.push_back(unnamed);
  outputs.push_back(Output(3));  // its node exists already
  ASSERT_TRUE(Prepare(outputs));

  json::object doc = Doc();
  // The root and the node that was there before: no bind but output 0 had an effect on the node
  // count.
  EXPECT_EQ(doc.at("nodes").as_array().size(), 2u);
  EXPECT_EQ(Meta(Node("root")).at("generationOutputNodeIds"), (json::array{"root"}));
  json::object kept = Node(PlaceholderID(3));
  EXPECT_EQ(kept.at("title"), "mine");
  // The existing node was not filled either, since binding would have given it metadata.
  EXPECT_FALSE(kept.contains("metadata"));
}

// A root that does not fit is no error: the call succeeds and the revision stays. The last case
// differs from the wanted id only in its capital letter, so ids are matched exactly.
TEST_F(PlaceholderTest, ARootOfAnotherTaskOrNoRootWritesNothing) {
  const struct {
    std::string name, nodes;
  } cases[] = {
      {"other task", R"({"id":"root","metadata":{"taskId":"t9"}})"},
      {"no task", R"({"id":"root","metadata":{}})"},
      {"no root", R"({"id":"Root","metadata":{"taskId":"t1"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = Canvas(c.nodes);
    ASSERT_TRUE(Prepare(Outputs({0, 1})));
    EXPECT_EQ(Revision(), before);
    EXPECT_EQ(Doc().at("nodes").as_array().size(), 1u);
  }
}

TEST_F(PlaceholderTest, LayerNamesRenameOutputNodesButNotTheRoot) {
  Canvas(R"({"id":"root","position":{"x":0,"y":0},"metadata":{"taskId":"t1"}})");
  OutputLayers layers;
  layers[0] = json::object{{"name", "Background"}};
  layers[1] = json::object{{"name", "  Hero  "}, {"z", 2}};
  layers[2] = json::object{{"name", "  "}};
  ASSERT_TRUE(Prepare(Outputs({0, 1, 2}), layers));

  json::object root = Node("root");
  // The layer name of output 0 reaches the root's metadata but not its title, even when the root
  // has none.
  EXPECT_FALSE(root.contains("title"));
  EXPECT_EQ(Meta(root).at("imageLayer"), layers[0]);
  json::object hero = Node(PlaceholderID(1));
  EXPECT_EQ(hero.at("title"), "Hero");
  EXPECT_EQ(Meta(hero).at("imageLayer"), layers[1]);
  // A blank layer name leaves the numbered title, here of an untitled root.
  EXPECT_EQ(Node(PlaceholderID(2)).at("title"), " · 3");
  // Default geometry: 0 + 340 + 80, and one row of 240 + 80 down.
  EXPECT_EQ(At(Node(PlaceholderID(2))), std::make_pair(420.0, 320.0));
}

// The first call leaves the slot of output 1 empty, because output 2 goes straight to its own row
// at y 330. The second call fills that slot at y 50, and output 2 is listed in its new order
// without being placed again.
TEST_F(PlaceholderTest, ALaterCallAddsNewOutputsAndKeepsTheEarlierList) {
  const int64_t before = Canvas(kRoot);
  ASSERT_TRUE(Prepare(Outputs({0, 2})));
  ASSERT_TRUE(Prepare(Outputs({1, 2})));
  EXPECT_EQ(Revision(), before + 2);
  EXPECT_EQ(Meta(Node("root")).at("generationOutputNodeIds"),
            (json::array{PlaceholderID(1), PlaceholderID(2), "root"}));
  EXPECT_EQ(At(Node(PlaceholderID(1))), std::make_pair(480.0, 50.0));
}

// No canvas is stored here, so the load fails; that error is returned and not taken for a call
// with nothing to do.
TEST_F(PlaceholderTest, AMissingCanvasIsAnError) { EXPECT_FALSE(Prepare(Outputs({0, 1}))); }

TEST_F(PlaceholderTest, AWriterSavingFirstIsKeptAndThePlacementRetried) {
  const int64_t before =
      Canvas(std::string(kRoot) + R"(,{"id":"other","title":"O","position":{"x":0,"y":900}})");
  int rounds = 0;
  // Only the first round loses: the other writer raises the revision between load and save. The
  // second round loads the new title along with it, so both changes survive.
  checks_->before_save = [&] {
    if (rounds++ == 0) RetitleOther("O2");
  };
  ASSERT_TRUE(Prepare(Outputs({0, 1})));
  EXPECT_EQ(rounds, 2);
  // One step for the other writer's save and one for the placement; the lost attempt adds none.
  EXPECT_EQ(Revision(), before + 2);
  EXPECT_EQ(Node("other").at("title"), "O2");
  EXPECT_EQ(Meta(Node("root")).at("generationOutputNodeIds"),
            (json::array{"root", PlaceholderID(1)}));
}

TEST_F(PlaceholderTest, LosingFourRacesIsTheStaleCanvasConflict) {
  Canvas(std::string(kRoot) + R"(,{"id":"other","title":"O","position":{"x":0,"y":900}})");
  int rounds = 0;
  // The other writer gets in before every save, so no attempt can win and the retry limit is
  // reached.
  checks_->before_save = [&] { RetitleOther(fmt::format("O{}", ++rounds)); };
  Status s = Prepare(Outputs({0, 1}));
  ASSERT_FALSE(s);
  EXPECT_EQ(RefusalOf(s.error()), (Refusal{409, "conflict", kStaleMessage}));
  EXPECT_EQ(rounds, kCanvasWriteAttempts);
  EXPECT_EQ(Node("other").at("title"), "O4");
  // Still the root and the other node: the lost attempts left no output node behind.
  EXPECT_EQ(Doc().at("nodes").as_array().size(), 2u);
}

// The candidate has the same 100 by 100 size as the node, so the free positions start 120 away
// from it on either axis. The string in the list shows that elements which are not objects are
// passed over.
TEST(SeedreamOccupancyTest, TheClearanceIsTwentyOnEverySide) {
  json::array nodes = {
      json::object{
          {"position", json::object{{"x", 100}, {"y", 100}}}, {"width", 100}, {"height", 100}},
      "not a node",
  };
  const struct {
    double x, y;
    bool want;
  } cases[] = {
      {220, 100, false},   // right edge + 20
      {219.5, 100, true},  // just inside the clearance
      {-20, 100, false},   // left: the candidate's width 100 + 20 ends at 100
      {-19, 100, true},   {100, 220, false}, {100, -20, false}, {100, -19, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SeedreamPositionOccupied(nodes, c.x, c.y, 100, 100), c.want) << c.x << "," << c.y;
}

}  // namespace
}  // namespace zolvex::canvas
