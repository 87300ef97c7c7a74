/*
 * Runs the bind operation against an in-memory Domain that holds one canvas text, some assets and
 * some resources. AssetLibrary builds the shared data at revision 4, Bind fills in the usual
 * arguments and calls the operation, and the remaining helpers reduce an error to a short text or
 * fetch a node from the stored canvas. A successful bind raises the revision by one, so several
 * binds on one library must pass 4, 5, 6 in turn. Refusals are checked for their reason and for
 * leaving the canvas untouched.
 */
#include "agents/ops/asset_bind_op.h"

#include <gtest/gtest.h>

#include <map>

#include "agents/ops/error.h"
#include "agents/ops/zadavu_ops.h"
#include "base/kernel/json.h"
#include "store/sqldb/db.h"

namespace zolvex::ops {
namespace {

// A library and one canvas in memory; the commit checks the revision as
// the store does.
class LibraryDomain : public Domain {
 public:
  // The document text of canvas "c1", the one id that UserZadavuProject knows.
  std::string canvas;
  std::map<std::string, model::Asset> assets;
  std::map<std::string, model::Resource> resources;
  // Counts lookups, including those that find nothing, so a test can show that a refusal came
  // before the resource was read.
  int resource_reads = 0;
  int commits = 0;

  // The user is ignored in this class, so ownership is not what these tests cover; an unknown id
  // fails with the no-rows error that the operation turns into a not-found answer.
  Result<std::string> UserZadavuProject(std::string_view, std::string_view id) override {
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
    ++resource_reads;
    auto it = resources.find(std::string(id));
    if (it == resources.end()) return zolvex::Fail(sqldb::kErrNoRows);
    return it->second;
  }
  Result<CanvasWriteSummary> CommitUserZadavuDocument(std::string_view, std::string_view id,
                                                      int64_t expected,
                                                      std::string_view document) override {
    // The document is parsed and written again to carry the new revision, so after a bind the
    // canvas text is in the writer's form and no longer in the layout of the fixture.
    auto doc = ParseJsonObject(document);
    if (!doc) return zolvex::Fail(doc.error());
    (*doc)["revision"] = expected + 1;
    canvas = WriteJson(*doc);
    ++commits;
    return CanvasWriteSummary{std::string(id), "画布", expected + 1, {}, {}};
  }

  void AddAsset(const std::string& id, const std::string& kind,
                const std::vector<std::string>& resource_ids) {
    boost::json::array items;
    for (const auto& r : resource_ids) items.push_back(boost::json::object{{"resourceId", r}});
    model::Asset a;
    a.id = id;
    a.kind = kind;
    // The resource ids are placed under "versions", where the operation's
    // ReferencedMediaResourceIDs has to find them.
    a.payload_json = WriteJson(boost::json::object{{"versions", std::move(items)}});
    assets[id] = a;
  }
  // A measurement left at 0 stands for an unknown one, which the operation leaves out of the
  // metadata. The size is fixed at 1234.
  void AddResource(const std::string& id, const std::string& mime, int w = 0, int h = 0,
                   int64_t duration = 0) {
    model::Resource r;
    r.id = id;
    r.mime_type = mime;
    r.size = 1234;
    r.width = w;
    r.height = h;
    r.duration_ms = duration;
    r.status = "ready";
    resources[id] = r;
  }
};

LibraryDomain AssetLibrary() {
  LibraryDomain d;
  // The nodes differ by what the bind must cope with: leftovers and an empty taskId in "img", no
  // metadata in "vid", old measurements in "aud", a task in "gen", and metadata that is a text in
  // "odd".
  d.canvas = R"({"revision":4,"nodes":[
    {"id":"img","type":"image","title":"参考","metadata":{"keep":1,"previewContent":"p",
      "fileUpload":{"x":1},"width":9,"taskId":""}},
    {"id":"vid","type":"video"},
    {"id":"aud","type":"audio","metadata":{"width":640,"height":360,"naturalWidth":640,
      "naturalHeight":360,"durationMs":1}},
    {"id":"gen","type":"image","metadata":{"taskId":"t-1"}},
    {"id":"odd","type":"image","metadata":"text"}]})";
  d.AddAsset("a-img", "image", {"r-img"});
  d.AddResource("r-img", "image/png", 640, 360);
  // Shares r-img with a-img but has a second resource, so it can be bound only when the resource
  // is named.
  d.AddAsset("a-two", "image", {"r-img", "r-img2"});
  d.AddResource("r-img2", "image/jpeg", 10, 10);
  d.AddAsset("a-vid", "video", {"r-vid"});
  // The upper-case type tests that kinds are compared without regard to case.
  d.AddResource("r-vid", "VIDEO/MP4", 160, 120, 3000);
  d.AddAsset("a-aud", "audio", {"r-aud"});
  d.AddResource("r-aud", "audio/mpeg", 0, 0, 2500);
  d.AddAsset("a-doc", "document", {"r-doc"});
  d.AddResource("r-doc", "application/pdf");
  // Claims to be an image but refers to an audio resource, so the kind passes and the mime type
  // does not.
  d.AddAsset("a-lie", "image", {"r-aud"});
  d.AddAsset("a-bad", "image", {});
  // Replaces the well-formed payload that AddAsset has just written, to reach the refusal of an
  // unreadable asset record.
  d.assets["a-bad"].payload_json = "not json";
  return d;
}

// Adds the canvas and revision 4 only where the test gives none. The revision default fits an
// untouched library; after a successful bind the caller must pass the new one.
Result<boost::json::value> Bind(LibraryDomain& d, boost::json::object args) {
  OpContext ctx;
  ctx.user_id = "u1";
  ctx.domain = &d;
  if (!args.contains("zadavuId")) args["zadavuId"] = "c1";
  if (!args.contains("expectedRevision")) args["expectedRevision"] = 4;
  return OpZadavuNodeBindAsset(ctx, WriteJson(args));
}

// Gives "ok", "code/reason" for an operation error, or the plain error text in brackets, so a
// failure of an unexpected sort shows up as a mismatch instead of a crash.
std::string AssetBindReason(const Result<boost::json::value>& r) {
  if (r) return "ok";
  const Error* e = FindOpError(r.error());
  return e ? e->code + "/" + e->reason : "(" + r.error().Text() + ")";
}

// Reads the node from the committed text, not from the answer, and returns an empty object when no
// node has the id.
boost::json::object AssetBoundNode(const LibraryDomain& d, std::string_view id) {
  auto doc = ParseJsonObject(d.canvas);
  for (const auto& n : doc->at("nodes").as_array()) {
    if (n.at("id").as_string() == id) return n.as_object();
  }
  return {};
}

TEST(AssetBindTest, RefusalsComeInTheOrderOfTheChecksAndWriteNothing) {
  struct Case {
    boost::json::object args;
    std::string want;
  };
  // Listed in the order of the checks. A case has to pass the checks before the one it names:
  // "a-doc" has its one resource in the library, so it gets as far as the kind.
  const std::vector<Case> cases = {
      {{{"nodeId", " "}, {"assetId", "a-img"}}, "invalid_argument/invalid_params"},
      {{{"nodeId", "img"}, {"assetId", "a-img"}, {"expectedRevision", -1}},
       "invalid_argument/invalid_params"},
      {{{"nodeId", "img"}, {"assetId", "nope"}}, "not_found/asset_not_found"},
      {{{"nodeId", "img"}, {"assetId", "a-bad"}}, "invalid_argument/invalid_asset"},
      {{{"nodeId", "img"}, {"assetId", "a-two"}}, "invalid_argument/ambiguous_asset_resource"},
      {{{"nodeId", "img"}, {"assetId", "a-img"}, {"resourceId", "r-vid"}},
       "invalid_argument/asset_resource_mismatch"},
      {{{"nodeId", "img"}, {"assetId", "a-doc"}}, "invalid_argument/unsupported_asset_kind"},
      {{{"nodeId", "img"}, {"assetId", "a-lie"}}, "invalid_argument/asset_resource_kind_mismatch"},
      {{{"nodeId", "img"}, {"assetId", "a-img"}, {"expectedRevision", 3}},
       "conflict/revision_conflict"},
      {{{"nodeId", "missing"}, {"assetId", "a-img"}}, "not_found/node_not_found"},
      {{{"nodeId", "img"}, {"assetId", "a-vid"}}, "invalid_argument/node_kind_mismatch"},
      {{{"nodeId", "gen"}, {"assetId", "a-img"}}, "precondition_failed/node_has_task"},
  };
  for (const Case& c : cases) {
    // A fresh library per case, so no case depends on an earlier one. The text is compared byte
    // for byte, which would also notice a rewrite that changed no value.
    LibraryDomain d = AssetLibrary();
    const std::string before = d.canvas;
    auto r = Bind(d, c.args);
    EXPECT_EQ(AssetBindReason(r), c.want) << WriteJson(c.args);
    EXPECT_EQ(d.commits, 0);
    EXPECT_EQ(d.canvas, before);
  }
  LibraryDomain d = AssetLibrary();
  auto mismatch = Bind(d, {{"nodeId", "img"}, {"assetId", "a-img"}, {"resourceId", "r-vid"}});
  // r-vid does exist in the library, so a count of 0 shows that belonging to the asset is checked
  // first.
  EXPECT_EQ(d.resource_reads, 0) << "a foreign resource is refused before it is read";
  auto two = Bind(d, {{"nodeId", "img"}, {"assetId", "a-two"}});
  EXPECT_EQ(FindOpError(two.error())->message, "素材没有唯一资源，请选择该素材中的 resourceId");
  auto task = Bind(d, {{"nodeId", "gen"}, {"assetId", "a-img"}});
  EXPECT_EQ(FindOpError(task.error())->message, "请使用独立参考节点，不覆盖已有任务节点");
  auto stale = Bind(d, {{"nodeId", "img"}, {"assetId", "a-img"}, {"expectedRevision", 3}});
  // The stored revision, not the 3 that was sent, is what the caller needs to retry.
  EXPECT_EQ(FindOpError(stale.error())->details.at("currentRevision"), 4);
}

TEST(AssetBindTest, BindsTheOnlyResourceAndKeepsTheNodesOtherMetadata) {
  LibraryDomain d = AssetLibrary();
  // The node's metadata has an empty taskId, which must not count as a task.
  auto r = Bind(d, {{"nodeId", "img"}, {"assetId", "a-img"}});
  ASSERT_TRUE(r) << AssetBindReason(r);
  const auto& o = r->as_object();
  EXPECT_EQ(o.at("resourceId"), "r-img");
  EXPECT_EQ(o.at("revision"), 5);
  EXPECT_EQ(o.at("referenceBound"), true);
  const auto node = AssetBoundNode(d, "img");
  // The node in the answer must equal the one in the stored canvas, metadata included.
  EXPECT_EQ(o.at("node"), node);
  EXPECT_EQ(node.at("title"), "参考");
  const auto& m = node.at("metadata").as_object();
  EXPECT_EQ(m.at("keep"), 1);
  EXPECT_EQ(m.at("assetId"), "a-img");
  EXPECT_EQ(m.at("storageKey"), "resource:r-img");
  EXPECT_EQ(m.at("content"), "/api/resources/r-img/file");
  EXPECT_EQ(m.at("nodeRole"), "result");
  EXPECT_EQ(m.at("resultOrigin"), "library");
  EXPECT_EQ(m.at("status"), "success");
  EXPECT_EQ(m.at("bytes"), 1234);
  // Replaces the 9 in the fixture with the width of the resource.
  EXPECT_EQ(m.at("width"), 640);
  EXPECT_EQ(m.at("naturalHeight"), 360);
  EXPECT_FALSE(m.contains("previewContent"));
  EXPECT_FALSE(m.contains("fileUpload"));
  // r-img has a duration of 0, so the key is left out instead of being written as 0.
  EXPECT_FALSE(m.contains("durationMs"));

  // The same binding again under a new id: the revision moved on.
  EXPECT_EQ(AssetBindReason(Bind(d, {{"nodeId", "img"}, {"assetId", "a-img"}})),
            "conflict/revision_conflict");
}

TEST(AssetBindTest, KindsCompareInLowerCaseAndOldMeasurementsGo) {
  LibraryDomain d = AssetLibrary();
  ASSERT_TRUE(Bind(d, {{"nodeId", "vid"}, {"assetId", "a-vid"}}));
  auto vm = AssetBoundNode(d, "vid").at("metadata").as_object();
  // Lower case is used for the comparison alone; the metadata gets the type as the resource has
  // it.
  EXPECT_EQ(vm.at("mimeType"), "VIDEO/MP4");
  EXPECT_EQ(vm.at("durationMs"), 3000);

  // The video bind above moved the canvas from 4 to 5.
  auto a = Bind(d, {{"nodeId", "aud"}, {"assetId", "a-aud"}, {"expectedRevision", 5}});
  ASSERT_TRUE(a) << AssetBindReason(a);
  auto am = AssetBoundNode(d, "aud").at("metadata").as_object();
  // The node started at 640 by 360 and r-aud has no size, so these keys can vanish only by being
  // erased.
  for (const char* gone : {"width", "height", "naturalWidth", "naturalHeight"}) {
    EXPECT_FALSE(am.contains(gone)) << gone;
  }
  EXPECT_EQ(am.at("durationMs"), 2500);

  // A metadata value that is no object is replaced by a new one; a named
  // resource of a two-resource asset binds.
  auto odd = Bind(
      d,
      {{"nodeId", "odd"}, {"assetId", "a-two"}, {"resourceId", "r-img2"}, {"expectedRevision", 6}});
  ASSERT_TRUE(odd) << AssetBindReason(odd);
  EXPECT_EQ(AssetBoundNode(d, "odd").at("metadata").at("storageKey"), "resource:r-img2");
}

}  // namespace
}  // namespace zolvex::ops
