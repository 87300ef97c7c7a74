/*
 * Exercises the timeline update against a canvas, library and resources held in memory.
 * `TimelineCanvas` builds the same fixture at revision 7 each time, `UpdateTimeline` sends it one
 * request, and `TimelineReason` and `TimelineMessage` flatten the outcome for comparison. A commit
 * replaces the canvas text and raises a counter, so tests can show both what an accepted edit
 * stored and that a refused one stored nothing. The last test calls `TimelineSources` directly to
 * look at the facts it returns.
 */
#include "agents/ops/timeline_ops.h"

#include <gtest/gtest.h>

#include <map>

#include "agents/ops/error.h"
#include "base/kernel/json.h"
#include "store/sqldb/db.h"

namespace zolvex::ops {
namespace {

// One canvas, its library and its resources in memory; the commit checks
// the revision as the store does.
class TimelineDomain : public Domain {
 public:
  // The stored document as text; each commit replaces it, so a second update in the same test sees
  // the result of the first.
  std::string canvas;
  std::map<std::string, model::Asset> assets;
  std::map<std::string, model::Resource> resources;
  // Lets a test prove that a refused edit never reached the store.
  int commits = 0;

  Result<std::string> UserZadavuProject(std::string_view, std::string_view id) override {
    // Only "c1" exists; any other id answers like a missing row.
    if (id != "c1") return zolvex::Fail(sqldb::kErrNoRows);
    return canvas;
  }
  Result<model::Task> WorkspaceTask(std::string_view, std::string_view) override {
    return zolvex::Fail(sqldb::kErrNoRows);
  }
  Result<model::Asset> OwnedAsset(std::string_view, std::string_view id) override {
    auto it = assets.find(std::string(id));
    if (it == assets.end()) return zolvex::Fail(sqldb::kErrNoRows);
    return it->second;
  }
  Result<model::Resource> OwnedReadyResource(std::string_view, std::string_view id) override {
    auto it = resources.find(std::string(id));
    if (it == resources.end()) return zolvex::Fail(sqldb::kErrNoRows);
    return it->second;
  }
  // The new revision is the caller's `expected` plus one, written into the document as well as
  // returned: 7 becomes 8. Stale requests in these tests are refused by the operation before they
  // get here.
  Result<CanvasWriteSummary> CommitUserZadavuDocument(std::string_view, std::string_view id,
                                                      int64_t expected,
                                                      std::string_view document) override {
    auto doc = ParseJsonObject(document);
    if (!doc) return zolvex::Fail(doc.error());
    (*doc)["revision"] = expected + 1;
    canvas = WriteJson(*doc);
    ++commits;
    return CanvasWriteSummary{std::string(id), "画布", expected + 1, {}, {}};
  }

  // The default of 5000 ms is the duration the source facts test expects to find again.
  void Resource(const std::string& id, const std::string& mime, int64_t duration = 5000) {
    model::Resource r;
    r.id = id;
    r.mime_type = mime;
    r.duration_ms = duration;
    r.status = "ready";
    resources[id] = r;
  }
  // Stores the asset's resources in its payload, where the operation looks for proof that the
  // asset holds them. The kind is "video" for audio assets too, which does no harm because the
  // operation judges by the resource's MIME type.
  void Asset(const std::string& id, const std::vector<std::string>& ids) {
    boost::json::array items;
    for (const auto& r : ids) items.push_back(boost::json::object{{"resourceId", r}});
    model::Asset a;
    a.id = id;
    a.kind = "video";
    a.payload_json = WriteJson(boost::json::object{{"versions", std::move(items)}});
    assets[id] = a;
  }
};

// Each node stands for one case: "n-v" and "n-a" are plain, "n-two" names two resources,
// "n-nolink" has no asset, "n-w" has an asset that holds something else, and "n-bin" has a type
// that is no media kind. Clip "old" still points at "r-v2" although its node has "r-v", so a
// refresh has something to change. Clip "kept" has no node and is backed only by the stored
// timeline. The `custom` members show whether unknown data survives.
constexpr char kTimelineCanvas[] = R"({"revision":7,"nodes":[
  {"id":"n-v","type":"video","metadata":{"assetId":"a-v","resourceId":"r-v"}},
  {"id":"n-a","type":"audio","metadata":{"assetId":"a-a","resourceId":"r-a"}},
  {"id":"n-two","type":"video","metadata":{"assetId":"a-v","resourceId":"r-v",
    "storageKey":"resource:r-v2"}},
  {"id":"n-nolink","type":"video","metadata":{"resourceId":"r-nl"}},
  {"id":"n-w","type":"video","metadata":{"assetId":"a-wrong","resourceId":"r-w"}},
  {"id":"n-bin","type":"video","metadata":{"assetId":"a-bin","resourceId":"r-bin"}},
  {"id":"n-s","type":"text"}],
 "timeline":{"version":2,"durationMs":2000,"output":{"width":640,"height":360,"fps":25},
  "tracks":[{"id":"v1","kind":"video"},{"id":"s1","kind":"subtitle"}],
  "clips":[
   {"id":"old","kind":"video","trackId":"v1","startMs":0,"durationMs":1000,"nodeId":"n-v",
    "custom":1,"directMedia":{"id":"r-v2","kind":"video","storageKey":"resource:r-v2"}},
   {"id":"sub","kind":"subtitle","trackId":"s1","startMs":0,"durationMs":500,"nodeId":"n-s",
    "text":"你好"},
   {"id":"kept","kind":"video","trackId":"v1","startMs":1000,"durationMs":1000,"custom":2,
    "directMedia":{"id":"r-t","assetId":"a-t","kind":"video","storageKey":"resource:r-t"}}]}})";

TimelineDomain TimelineCanvas() {
  TimelineDomain d;
  d.canvas = kTimelineCanvas;
  // "r-free" is ready and owned, but no node, clip or asset mentions it, so only the check against
  // the canvas can refuse it.
  for (const char* id : {"r-v", "r-v2", "r-nl", "r-t", "r-w", "r-free"})
    d.Resource(id, "video/mp4");
  d.Resource("r-a", "audio/mpeg");
  d.Resource("r-bin", "application/octet-stream");
  d.Asset("a-v", {"r-v", "r-v2"});
  d.Asset("a-a", {"r-a"});
  d.Asset("a-t", {"r-t"});
  d.Asset("a-bin", {"r-bin"});
  // Holds a resource other than the "r-w" that node "n-w" claims for it, which triggers the
  // mismatch between asset and resource.
  d.Asset("a-wrong", {"r-other"});
  return d;
}

// A timeline of the one clip (given without its timing and track).
boost::json::object OneClipTimeline(boost::json::object clip) {
  // Picks the track that matches the clip's kind, so a refusal comes from the source checks and
  // not from a clip on the wrong track.
  const bool audio = clip.at("kind") == "audio";
  clip["id"] = "c";
  clip["trackId"] = audio ? "a1" : "v1";
  clip["startMs"] = 0;
  clip["durationMs"] = 1000;
  boost::json::array clips{clip};
  // Leaves `output` out on purpose; tests that care about it add the member themselves.
  return boost::json::object{
      {"version", 2},
      {"durationMs", 1000},
      {"tracks", boost::json::array{boost::json::object{{"id", "v1"}, {"kind", "video"}},
                                    boost::json::object{{"id", "a1"}, {"kind", "audio"}}}},
      {"clips", std::move(clips)}};
}

Result<boost::json::value> UpdateTimeline(TimelineDomain& d, const boost::json::object& args) {
  OpContext ctx;
  ctx.user_id = "u1";
  ctx.domain = &d;
  return OpZadavuTimelineUpdate(ctx, WriteJson(args));
}

// Gives "code/reason" for an operation error. Any other error is put in parentheses, so it cannot
// be mistaken for an expected reason.
std::string TimelineReason(const Result<boost::json::value>& r) {
  if (r) return "ok";
  const Error* e = FindOpError(r.error());
  return e ? e->code + "/" + e->reason : "(" + r.error().Text() + ")";
}
// Empty for success and also for errors that are not operation errors, so an expected message
// never matches by accident.
std::string TimelineMessage(const Result<boost::json::value>& r) {
  const Error* e = r ? nullptr : FindOpError(r.error());
  return e ? e->message : "";
}

boost::json::object StoredTimeline(const TimelineDomain& d) {
  return ParseJsonObject(d.canvas)->at("timeline").as_object();
}

TEST(TimelineUpdateTest, EveryMediaClipIsCheckedAgainstTheCanvasAndTheLibrary) {
  struct Case {
    std::string clip;  // the clip's JSON without id, track and timing
    std::string want;
  };
  // The cases follow the order of the checks in places: "n-two" alone is ambiguous, but naming
  // "r-v2" settles it, while naming "r-a" on "n-v" contradicts the node. An audio clip may use the
  // video "n-v", yet a video clip may not use the audio "n-a". "r-t" is accepted without a node
  // because the stored clip "kept" already references it along with its asset.
  const std::vector<Case> cases = {
      {R"({"kind":"video","nodeId":"n-v"})", "ok"},
      {R"({"kind":"audio","nodeId":"n-a"})", "ok"},
      {R"({"kind":"audio","nodeId":"n-v"})", "ok"},
      {R"({"kind":"video","nodeId":"n-a"})", "invalid_argument/timeline_source_kind"},
      {R"({"kind":"video","nodeId":"n-bin"})", "invalid_argument/timeline_source_kind"},
      {R"({"kind":"video","nodeId":"n-two"})", "invalid_argument/timeline_resource_required"},
      {R"({"kind":"video","nodeId":"n-two","directMedia":{"storageKey":"resource:r-v2"}})", "ok"},
      {R"({"kind":"video","nodeId":"n-v","directMedia":{"storageKey":"resource:r-a"}})",
       "permission_denied/timeline_source_not_authorized"},
      {R"({"kind":"video","nodeId":"gone"})", "permission_denied/node_not_in_zadavu"},
      {R"({"kind":"video","directMedia":{"storageKey":"resource:r-free"}})",
       "permission_denied/timeline_source_not_authorized"},
      {R"({"kind":"video","directMedia":{"storageKey":"https://example.com/a.mp4"}})",
       "permission_denied/timeline_source_not_authorized"},
      {R"({"kind":"video"})", "invalid_argument/timeline_resource_required"},
      {R"({"kind":"video","directMedia":{"storageKey":"resource:r-t"}})", "ok"},
      {R"({"kind":"video","nodeId":"n-nolink"})", "precondition_failed/timeline_asset_not_linked"},
      {R"({"kind":"video","nodeId":"n-w"})", "permission_denied/timeline_asset_not_linked"},
  };
  for (const Case& c : cases) {
    // A new fixture per case, since an accepted edit moves the canvas to revision 8 and replaces
    // the stored timeline that later cases rely on.
    TimelineDomain d = TimelineCanvas();
    auto r = UpdateTimeline(d, {{"zadavuId", "c1"},
                                {"expectedRevision", 7},
                                {"timeline", OneClipTimeline(ParseJsonObject(c.clip).value())}});
    EXPECT_EQ(TimelineReason(r), c.want) << c.clip << " " << TimelineMessage(r);
    EXPECT_EQ(d.commits, c.want == "ok" ? 1 : 0) << c.clip;
    if (c.want != "ok") {
      // Compares the text itself, so even a rewrite with equal content would be noticed.
      EXPECT_EQ(d.canvas, kTimelineCanvas);
    }
  }
  TimelineDomain d = TimelineCanvas();
  // Three different refusals share the reason `timeline_source_not_authorized`. The message shows
  // that "r-free" fails as a resource the canvas does not reference, not as an unusable direct
  // reference.
  auto free = UpdateTimeline(
      d,
      {{"zadavuId", "c1"},
       {"expectedRevision", 7},
       {"timeline", OneClipTimeline(*ParseJsonObject(
                        R"({"kind":"video","directMedia":{"storageKey":"resource:r-free"}})"))}});
  EXPECT_EQ(TimelineMessage(free), "不能在时间线中加入未关联的资源");
}

TEST(TimelineUpdateTest, TheResolvedReferenceIsWrittenAndTheStoredOutputKeptUnlessNulled) {
  TimelineDomain d = TimelineCanvas();
  // An audio clip on a video node: the clip keeps its kind, while the written direct media
  // describes the source and so says "video".
  auto r =
      UpdateTimeline(d, {{"zadavuId", "c1"},
                         {"expectedRevision", 7},
                         {"timeline", OneClipTimeline({{"kind", "audio"}, {"nodeId", "n-v"}})}});
  ASSERT_TRUE(r) << TimelineReason(r) << TimelineMessage(r);
  EXPECT_EQ(r->at("revision"), 8);
  EXPECT_EQ(r->at("timelineUpdated"), true);
  auto stored = StoredTimeline(d);
  EXPECT_EQ(
      stored.at("clips").at(0).at("directMedia"),
      (boost::json::object{
          {"id", "r-v"}, {"assetId", "a-v"}, {"kind", "video"}, {"storageKey", "resource:r-v"}}));
  // The request had no `output`, so the stored 640 wide one was carried into the new timeline.
  EXPECT_EQ(stored.at("output").at("width"), 640);

  auto timeline = OneClipTimeline({{"kind", "video"}, {"nodeId", "n-v"}});
  // Null names the member without giving a value, which drops the stored output. The request
  // expects revision 8, the one the first update left behind.
  timeline["output"] = nullptr;
  ASSERT_TRUE(
      UpdateTimeline(d, {{"zadavuId", "c1"}, {"expectedRevision", 8}, {"timeline", timeline}}));
  const auto* out = StoredTimeline(d).if_contains("output");
  // Both forms of "no output" are accepted, since the test does not depend on how the project is
  // serialized.
  EXPECT_TRUE(out == nullptr || out->is_null());
}

TEST(TimelineUpdateTest, ParametersNameExactlyOneEditAtTheRevisionRead) {
  const auto timeline = OneClipTimeline({{"kind", "video"}, {"nodeId", "n-v"}});
  // Each request breaks one condition: no edit, an edit that is only null, both edits at once, a
  // negative revision, a blank canvas id and a missing revision. All get the same message.
  const std::vector<boost::json::object> refused = {
      {{"zadavuId", "c1"}, {"expectedRevision", 7}},
      {{"zadavuId", "c1"}, {"expectedRevision", 7}, {"timeline", nullptr}},
      {{"zadavuId", "c1"},
       {"expectedRevision", 7},
       {"timeline", timeline},
       {"refreshNodeIds", boost::json::array{"n-v"}}},
      {{"zadavuId", "c1"}, {"expectedRevision", -1}, {"timeline", timeline}},
      {{"zadavuId", " "}, {"expectedRevision", 7}, {"timeline", timeline}},
      {{"zadavuId", "c1"}, {"timeline", timeline}},
  };
  for (const auto& args : refused) {
    TimelineDomain d = TimelineCanvas();
    auto r = UpdateTimeline(d, args);
    EXPECT_EQ(TimelineMessage(r),
              "需要 zadavuId、expectedRevision，且 timeline 与 refreshNodeIds 二选一")
        << WriteJson(args);
  }
  // One fixture serves the rest of the test, because every remaining request is refused. The
  // commit count at the end confirms that.
  TimelineDomain d = TimelineCanvas();
  auto stale =
      UpdateTimeline(d, {{"zadavuId", "c1"}, {"expectedRevision", 6}, {"timeline", timeline}});
  // Has to be an assertion, since the next line reads details that exist only on an operation
  // error.
  ASSERT_EQ(TimelineReason(stale), "conflict/revision_conflict");
  EXPECT_EQ(FindOpError(stale.error())->details.at("currentRevision"), 7);

  struct Refresh {
    boost::json::array ids;
    std::string message;
  };
  boost::json::array many;
  // Fifty-one different ids, one over the limit of 50. Being distinct, they can only be refused
  // for their number and not as duplicates.
  for (int i = 0; i < 51; ++i) many.push_back(boost::json::string("n" + std::to_string(i)));
  // "n-s" is a real node, but only a subtitle clip uses it. Subtitles are not refreshed, so the
  // node counts as unused.
  const std::vector<Refresh> lists = {
      {{}, "refreshNodeIds 需要1至50个不同节点"},
      {many, "refreshNodeIds 需要1至50个不同节点"},
      {{"n-v", "n-v"}, "refreshNodeIds 不能包含空节点或重复节点"},
      {{"n-v", " "}, "refreshNodeIds 不能包含空节点或重复节点"},
      {{"n-s"}, "指定节点没有对应的媒体片段，未修改时间线"},
  };
  for (const auto& l : lists) {
    auto r =
        UpdateTimeline(d, {{"zadavuId", "c1"}, {"expectedRevision", 7}, {"refreshNodeIds", l.ids}});
    EXPECT_EQ(TimelineMessage(r), l.message) << WriteJson(l.ids);
  }
  EXPECT_EQ(d.commits, 0);
}

TEST(TimelineUpdateTest, RefreshRewritesOnlyTheListedNodesMedia) {
  TimelineDomain d = TimelineCanvas();
  // Of the three clips only "old" is a media clip on "n-v", so it is the only one that may change.
  auto r = UpdateTimeline(
      d,
      {{"zadavuId", "c1"}, {"expectedRevision", 7}, {"refreshNodeIds", boost::json::array{"n-v"}}});
  ASSERT_TRUE(r) << TimelineReason(r) << TimelineMessage(r);
  // Parsed from the constant because the commit has already replaced the canvas held by the
  // domain.
  const auto before = ParseJsonObject(kTimelineCanvas)->at("timeline").as_object();
  const auto after = StoredTimeline(d);
  const auto& clips = after.at("clips").as_array();
  EXPECT_EQ(clips.at(0).at("directMedia").at("storageKey"), "resource:r-v");
  // An unknown member of the refreshed clip survives, which shows that the clip was patched and
  // not written anew.
  EXPECT_EQ(clips.at(0).at("custom"), 1);
  EXPECT_EQ(clips.at(1), before.at("clips").at(1));
  // "kept" was resolved and checked during the refresh too, but as it was not listed its stored
  // form has to stay identical.
  EXPECT_EQ(clips.at(2), before.at("clips").at(2));
  EXPECT_EQ(after.at("output"), before.at("output"));
}

TEST(TimelineUpdateTest, SourceFactsNameNodeResourceAndStorageKeyOnce) {
  TimelineDomain d = TimelineCanvas();
  // Two clips share "n-v" to show that facts are not repeated, and a subtitle without a node shows
  // that it needs no source.
  auto project = editing::ProjectFromJson(ParseJson(R"({"version":2,"durationMs":2000,
    "tracks":[{"id":"v1","kind":"video"},{"id":"s1","kind":"subtitle"}],
    "clips":[{"id":"a","kind":"video","trackId":"v1","startMs":0,"durationMs":1000,"nodeId":"n-v"},
             {"id":"b","kind":"video","trackId":"v1","startMs":1000,"durationMs":1000,"nodeId":"n-v"},
             {"id":"s","kind":"subtitle","trackId":"s1","startMs":0,"durationMs":100,"text":"x"}]})")
                                              .value());
  ASSERT_TRUE(project);
  OpContext ctx;
  ctx.user_id = "u1";
  ctx.domain = &d;
  auto facts = TimelineSources(ctx, *ParseJsonObject(d.canvas), *project);
  ASSERT_TRUE(facts) << facts.error().Text();
  std::vector<std::string> ids;
  for (const auto& f : *facts) {
    ids.push_back(f.id);
    EXPECT_EQ(f.kind, "video");
    EXPECT_EQ(f.duration_ms, 5000);
  }
  // Six candidates from two clips shrink to three, in the order node id, resource id, storage key.
  EXPECT_EQ(ids, (std::vector<std::string>{"n-v", "r-v", "resource:r-v"}));
  // Resolving fills direct media for media clips only; the subtitle is skipped and stays without
  // it.
  EXPECT_FALSE(project->clips[2].direct.has_value());
}

}  // namespace
}  // namespace zolvex::ops
