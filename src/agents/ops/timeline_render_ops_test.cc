/*
 * Runs the render and delivery operations against an in-memory canvas and checks their replies,
 * their refusals and what they write. One fake domain serves the canvas and counts writes; a
 * second one derives from it, offers itself as the render port and records each request it admits.
 * The tests go through one helper that fills in the canvas id and revision 3, so a test passes
 * just the arguments it is about. The title and key functions are also called directly.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "agents/ops/error.h"
#include "agents/ops/timeline_ops.h"
#include "base/kernel/json.h"
#include "store/sqldb/db.h"

namespace zolvex::ops {
namespace {

// A canvas with a saved one-clip timeline over node n-v, its library, and
// node creation at the revision read.
class RenderCanvasDomain : public Domain {
 public:
  std::string canvas;
  model::Resource video;
  model::Asset asset;
  // Raised by both writing overrides, so zero proves that an operation left the canvas alone.
  int writes = 0;

  RenderCanvasDomain() {
    // The titles 成片 and 成片 · 2, the second with spaces around it, take the default title and its
    // first number, so a delivery without a title must arrive at 成片 · 3. The clip finds its media
    // through node n-v, asset a-v and resource r-v.
    canvas = R"({"revision":3,"nodes":[
      {"id":"n-v","type":"video","title":"成片","metadata":{"assetId":"a-v","resourceId":"r-v"}},
      {"id":"n-2","type":"video","title":" 成片 · 2 "}],
     "timeline":{"version":2,"durationMs":1000,"tracks":[{"id":"v1","kind":"video"}],
      "clips":[{"id":"c","kind":"video","trackId":"v1","startMs":0,"durationMs":1000,
                "nodeId":"n-v"}]}})";
    video.id = "r-v";
    video.mime_type = "video/mp4";
    video.duration_ms = 4000;
    video.status = "ready";
    asset.id = "a-v";
    asset.kind = "video";
    asset.payload_json = R"({"resourceId":"r-v"})";
  }
  Result<std::string> UserZadavuProject(std::string_view, std::string_view) override {
    return canvas;
  }
  Result<model::Task> WorkspaceTask(std::string_view, std::string_view) override {
    // No task is known here, so the clip's media has to come from the asset and resource below.
    return zolvex::Fail(sqldb::kErrNoRows);
  }
  Result<model::Asset> OwnedAsset(std::string_view, std::string_view id) override {
    if (id != asset.id) return zolvex::Fail(sqldb::kErrNoRows);
    return asset;
  }
  Result<model::Resource> OwnedReadyResource(std::string_view, std::string_view id) override {
    if (id != video.id) return zolvex::Fail(sqldb::kErrNoRows);
    return video;
  }
  // Stores the document under the next revision without comparing the expected one with the
  // canvas; the check for a stale revision is made in CreateUserZadavuNodes.
  Result<CanvasWriteSummary> CommitUserZadavuDocument(std::string_view, std::string_view,
                                                      int64_t expected,
                                                      std::string_view document) override {
    auto doc = ParseJsonObject(document);
    (*doc)["revision"] = expected + 1;
    canvas = WriteJson(*doc);
    ++writes;
    return CanvasWriteSummary{"c1", "", expected + 1, {}, {}};
  }
  Result<std::vector<CreatedCanvasNode>> CreateUserZadavuNodes(
      std::string_view, std::string_view, const std::vector<CanvasNodeDraft>& drafts,
      int64_t expected) override {
    auto doc = ParseJsonObject(canvas);
    // A delivery that passed on an outdated revision would fail here with a conflict, so a
    // successful delivery shows that it used the current one.
    if (doc->at("revision").to_number<int64_t>() != expected) {
      return zolvex::Fail(MakeError(kConflict, "revision_conflict", "stale"));
    }
    std::vector<CreatedCanvasNode> out;
    for (const auto& d : drafts) {
      // Numbered within one call, so the single node of a delivery is new-1.
      const std::string id = "new-" + std::to_string(out.size() + 1);
      doc->at("nodes").as_array().push_back(
          boost::json::object{{"id", id}, {"type", d.type}, {"title", d.title}});
      out.push_back({id, d.title, d.type});
    }
    (*doc)["revision"] = expected + 1;
    canvas = WriteJson(*doc);
    ++writes;
    return out;
  }
};

// The base class leaves the port unset, which gives the tests a domain with rendering and one
// without.
class AdmittingDomain : public RenderCanvasDomain, public TimelineRenderAdmission {
 public:
  std::vector<task::TimelineRenderCreateRequest> admitted;
  Ports OfferedPorts() override { return {.timeline_render = this}; }
  Result<model::Task> CreateZadavuTimelineRender(
      std::string_view, const task::TimelineRenderCreateRequest& request) override {
    // The request is kept whole so that tests can look at its key, target and resolved clips. Task
    // ids follow the count: the first is task-1.
    admitted.push_back(request);
    model::Task t;
    t.id = "task-" + std::to_string(admitted.size());
    t.status = "queued";
    return t;
  }
};

Result<boost::json::value> RunRenderOp(Domain& d, std::string_view op, std::string op_id,
                                       boost::json::object args) {
  OpContext ctx;
  ctx.user_id = "u1";
  ctx.domain = &d;
  ctx.operation_id = std::move(op_id);
  // Defaults are set only for absent keys, so a test can still pass its own canvas id or revision.
  if (!args.contains("zadavuId")) args["zadavuId"] = "c1";
  if (!args.contains("expectedRevision")) args["expectedRevision"] = 3;
  const std::string params = WriteJson(args);
  return op == "render" ? OpZadavuTimelineRender(ctx, params)
                        : OpZadavuTimelineDeliver(ctx, params);
}

// Puts code, reason and message into one string, so that a single comparison covers the whole
// refusal.
std::string RenderOpMessage(const Result<boost::json::value>& r) {
  if (r) return "ok";
  const Error* e = FindOpError(r.error());
  return e ? e->code + "/" + e->reason + " " + e->message : r.error().Text();
}

TEST(TimelineRenderTest, RenderAdmitsTheSavedTimelineUnderTheOperationAndWritesNothing) {
  AdmittingDomain d;
  const std::string before = d.canvas;
  auto r = RunRenderOp(d, "render", "abc", {{"options", boost::json::object{{"width", 320}}}});
  ASSERT_TRUE(r) << RenderOpMessage(r);
  ASSERT_EQ(d.admitted.size(), 1u);
  const auto& req = d.admitted[0];
  EXPECT_EQ(req.client_operation_id, "assistant-render:abc");
  EXPECT_EQ(req.target_node_id, "");
  EXPECT_EQ(req.project_id, "c1");
  EXPECT_EQ(req.options.width, 320);
  // The clip named only a node; that it now holds direct media shows that the project was resolved
  // before admission.
  ASSERT_TRUE(req.timeline.clips[0].direct);
  EXPECT_EQ(req.timeline.clips[0].direct->storage_key, "resource:r-v");
  EXPECT_EQ(d.canvas, before);
  EXPECT_EQ(d.writes, 0);
  EXPECT_EQ(r->at("sourceRevision"), 3);
  EXPECT_EQ(r->at("charged"), false);
  // A plain render makes no new revision, so its reply must not offer one.
  EXPECT_FALSE(r->as_object().contains("revision"));

  EXPECT_EQ(RenderOpMessage(RunRenderOp(d, "render", " ", {})),
            "invalid_argument/invalid_params zadavuId、expectedRevision 和稳定操作标识必填");
}

TEST(TimelineRenderTest, DeliveryNumbersTheResultNodeAndAimsTheRenderAtIt) {
  AdmittingDomain d;
  auto r = RunRenderOp(d, "deliver", "op-1", {});
  ASSERT_TRUE(r) << RenderOpMessage(r);
  const auto& o = r->as_object();
  EXPECT_EQ(o.at("title"), "成片 · 3");
  // No edit was given, so the timeline's revision stays at 3, and adding the node makes the canvas
  // 4.
  EXPECT_EQ(o.at("timelineRevision"), 3);
  EXPECT_EQ(o.at("revision"), 4);
  EXPECT_EQ(o.at("resultNodeId"), "new-1");
  EXPECT_EQ(o.at("renderTaskId"), "task-1");
  ASSERT_EQ(d.admitted.size(), 1u);
  EXPECT_EQ(d.admitted[0].target_node_id, "new-1");
  const std::string key = d.admitted[0].client_operation_id;
  EXPECT_TRUE(std::regex_match(key, std::regex("zadavu-deliver:[0-9a-f]{32}"))) << key;
  // Spaces around the operation id must not change the key, while another id must.
  EXPECT_EQ(key, ZadavuDeliveryTaskKey(" op-1 "));
  EXPECT_NE(key, ZadavuDeliveryTaskKey("op-2"));
}

TEST(TimelineRenderTest, DeliveryRefusalsNameTheirCause) {
  struct Case {
    boost::json::object args;
    std::string want;
  };
  const auto timeline = ParseJsonObject(RenderCanvasDomain().canvas)->at("timeline");
  const std::vector<Case> cases = {
      {{{"timeline", timeline}, {"refreshNodeIds", boost::json::array{"n-v"}}},
       "invalid_argument/invalid_params timeline 与 refreshNodeIds 至多提供一个"},
      {{{"refreshNodeIds", nullptr}},
       "invalid_argument/invalid_params timeline 与 refreshNodeIds 必须是有效值"},
      {{{"title", std::string(121, 'x')}}, "invalid_argument/invalid_params title 最多 120 个字符"},
  };
  for (const auto& c : cases) {
    AdmittingDomain d;
    EXPECT_EQ(RenderOpMessage(RunRenderOp(d, "deliver", "op", c.args)), c.want);
    // These refusals must come before the timeline edit and the result node.
    EXPECT_EQ(d.writes, 0);
  }
  // With no timeline saved and none given there is nothing to deliver, even though the canvas
  // itself is valid.
  AdmittingDomain bare;
  bare.canvas = R"({"revision":3,"nodes":[]})";
  EXPECT_EQ(RenderOpMessage(RunRenderOp(bare, "deliver", "op", {})),
            "invalid_argument/invalid_timeline 画布中没有可渲染的时间线");
  // Exactly 120 characters are still allowed, one fewer than in the refused case above.
  AdmittingDomain ok_title;
  EXPECT_TRUE(RunRenderOp(ok_title, "deliver", "op", {{"title", std::string(120, 'x')}}));
}

// The domain without a port refuses both operations, although the parameters are valid and the
// canvas has a timeline.
TEST(TimelineRenderTest, WithoutRenderAdmissionBothOperationsAreUnsupported) {
  for (std::string_view op : {"render", "deliver"}) {
    RenderCanvasDomain d;
    EXPECT_EQ(RenderOpMessage(RunRenderOp(d, op, "op", {})),
              "unsupported/timeline_render_unavailable 当前工作区无法创建本地渲染任务");
    EXPECT_EQ(d.writes, 0) << op;  // no result node either
  }
}

TEST(TimelineRenderTest, TakenTitlesGetTheFirstFreeNumber) {
  const std::string long_title(120, 'x');
  auto doc = *ParseJsonObject(WriteJson(
      boost::json::object{{"nodes", boost::json::array{boost::json::object{{"title", long_title}},
                                                       boost::json::object{{"title", "片"}}}}}));
  // The suffix takes 4 of the 120 characters, so 116 of the base remain.
  EXPECT_EQ(ZadavuDeliveryTitle(doc, long_title), std::string(116, 'x') + " · 2");
  EXPECT_EQ(ZadavuDeliveryTitle(doc, " 片 "), "片 · 2");
  EXPECT_EQ(ZadavuDeliveryTitle(doc, ""), "成片");
}

}  // namespace
}  // namespace zolvex::ops
