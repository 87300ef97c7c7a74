/*
 * Checks the text rules directly and the repair through the service, on documents written as JSON
 * and assets stored in the fixture's repository. The repair tests share one pattern: store assets,
 * reconcile a document in place, then compare both the edited ids and the list of reported nodes.
 * The last two tests reach the repair through the service's own write operations instead of
 * calling it.
 */
#include "workbench/canvas/media_assets.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "base/kernel/json.h"
#include "store/repository/resources/asset_store.h"
#include "workbench/canvas/service.h"
#include "workbench/canvas/test_canvas.h"

namespace zolvex::canvas {
namespace {

// Seeds assets and runs the repair for user u1, so assets stored under another user serve as ones
// that must not be found.
class MediaAssetTest : public CanvasTest {
 protected:
  // An asset of u1 whose primary resource is `primary` (none when empty)
  // and that also refers to `also`.
  void AddAsset(std::string id, std::string primary, std::string also = "",
                std::string user = "u1") {
    model::Asset a;
    a.id = std::move(id);
    a.user_id = std::move(user);
    a.kind = "image";
    a.category = "image";
    a.status = "draft";
    a.title = a.id;
    json::object payload;
    // "data" "storageKey" is the first place searched for a primary resource, so this asset can
    // become the owner of `primary`.
    if (!primary.empty()) payload["data"] = json::object{{"storageKey", "resource:" + primary}};
    // "previewContent" is not among the keys of a primary resource. The asset therefore owns
    // `also`, and a reference to it stands, but the asset is not picked as its owner.
    if (!also.empty()) payload["previewContent"] = "/api/resources/" + also + "/file";
    a.payload_json = WriteJson(payload);
    // A failed assertion leaves this helper only; the calling test runs on, with the failure
    // recorded.
    ASSERT_TRUE(repository::UpsertAsset(repo_, a));
  }
  std::vector<writechange::Node> Reconcile(json::object& doc, std::string_view bound = "") {
    return svc_.ReconcileBoundZadavuDocMediaAssets("u1", &doc, bound);
  }
  // Returns a reference into the document. Indexing it with a missing key inserts a null member,
  // which is why the tests check for absence with contains().
  static json::object& Meta(json::object& doc, size_t i) {
    return doc["nodes"].as_array()[i].as_object()["metadata"].as_object();
  }
};

TEST(MediaAssetRulesTest, PrimaryResourceAndMediaKinds) {
  struct Case {
    std::string payload;
    std::string want;
  };
  // The rows cover trimming, the fall through past keys without a resource id, the order of
  // "data", "metadata" and "coverUrl", and inputs of the wrong shape. In the fourth row the number
  // 7 is no string, so "metadata" supplies r4.
  const Case cases[] = {
      {R"({"data":{"storageKey":" resource:r1 ","url":"resource:r2"}})", "r1"},
      {R"({"data":{"storageKey":"https://x/y","url":"/api/resources/r2/file"}})", "r2"},
      {R"({"data":{"dataUrl":"resource:r3"},"coverUrl":"resource:r5"})", "r3"},
      {R"({"data":{"storageKey":7},"metadata":{"resourceKey":"resource:r4"}})", "r4"},
      {R"({"coverUrl":"resource:r5"})", "r5"},
      {R"({"data":"resource:r6"})", ""},
      {R"(["resource:r7"])", ""},
      {"  ", ""},
      {"{broken", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AssetPrimaryResourceID(c.payload), c.want) << c.payload;
  EXPECT_TRUE(IsDocMediaKind(" Image "));
  EXPECT_TRUE(IsDocMediaKind("AUDIO"));
  EXPECT_TRUE(IsDocMediaKind("video"));
  EXPECT_FALSE(IsDocMediaKind("text"));
  EXPECT_FALSE(IsDocMediaKind(""));
}

// The text node names r1 but is no media node, and neither the image nor the clip yields a
// resource id. Nothing is referenced, so the repair returns before it reads the library, although
// a1 holds r1.
TEST_F(MediaAssetTest, ADocumentWithoutMediaIsLeftAlone) {
  AddAsset("a1", "r1");
  json::object doc =
      TestJsonObject(R"({"nodes":[{"id":"t","type":"text","metadata":{"content":"resource:r1"}},
      {"id":"i","type":"image","metadata":{"content":"https://example.com/x.png"}}],
      "timeline":{"clips":[{"directMedia":{"kind":"image","dataUrl":"data:image/png;base64,AA"}}]}})");
  // A copy taken before the call, since the repair edits `doc` itself.
  const json::object before = doc;
  EXPECT_TRUE(Reconcile(doc).empty());
  EXPECT_EQ(doc, before);
}

// Each node is one outcome of the node rule: a contradicted id is replaced, two holders give no
// owner, an unknown id stands, the bound node is changed silently, and an asset of another user
// does not count.
TEST_F(MediaAssetTest, ReferencesPointAtTheOneAssetWhoseResourceTheyShow) {
  AddAsset("own1", "r1");
  AddAsset("other", "r9", "r8");  // owns r9 and r8, not r1
  AddAsset("twin1", "r2");
  AddAsset("twin2", "r2");
  AddAsset("own3", "r3");
  AddAsset("someone", "r4", "", "u2");
  // n1 names "other", which owns r9 and r8 but not r1, so the sole holder own1 replaces it. n3
  // keeps "deleted" even though own3 is the only holder of r3, because an id unknown to the
  // library stands on a node.
  json::object doc = TestJsonObject(R"({"nodes":[
      {"id":"n1","type":"Image","title":"Wrong","metadata":{"storageKey":"resource:r1",
        "assetId":"other"}},
      {"id":"n2","type":"video","title":"Twins","metadata":{"storageKey":"resource:r2"}},
      {"id":"n3","type":"audio","title":"Gone","metadata":{"content":"/api/resources/r3/file",
        "assetId":"deleted"}},
      {"id":"b","type":"image","title":"Bound","metadata":{"storageKey":"resource:r3"}},
      {"id":"n4","type":"image","title":"Foreign","metadata":{"storageKey":"resource:r4"}}],
    "timeline":{"clips":[
      {"directMedia":{"kind":" Video ","url":"resource:r1","assetId":"other"}},
      {"directMedia":{"kind":"image","dataUrl":"data:image/png;base64,AA"}},
      {"directMedia":{"kind":"text","storageKey":"resource:r1"}}]}})");
  // The padded id must still match node "b" after trimming, or "Bound" would appear in the list.
  auto changed = Reconcile(doc, " b ");
  EXPECT_EQ(changed, (std::vector<writechange::Node>{{"n1", "Wrong", {"assetId"}}}));
  EXPECT_EQ(Meta(doc, 0)["assetId"], "own1");
  EXPECT_FALSE(Meta(doc, 1).contains("assetId"));  // two owners: none
  EXPECT_EQ(Meta(doc, 2)["assetId"], "deleted");   // a node keeps an unknown asset
  EXPECT_EQ(Meta(doc, 3)["assetId"], "own3");      // changed, but not reported
  EXPECT_FALSE(Meta(doc, 4).contains("assetId"));  // another user's asset
  json::array& clips = doc["timeline"].as_object()["clips"].as_array();
  // The kind " Video " is accepted after trimming and lower-casing. The clip's id changes, yet the
  // list above holds n1 alone, as clips are not reported.
  EXPECT_EQ(clips[0].as_object()["directMedia"].as_object()["assetId"], "own1");
  EXPECT_FALSE(clips[1].as_object()["directMedia"].as_object().contains("assetId"));
  // This clip shows r1, which has a unique owner, but its kind is "text".
  EXPECT_FALSE(clips[2].as_object()["directMedia"].as_object().contains("assetId"));
}

// The owner search skips payloads whose bytes name no referenced resource;
// every written form of a primary resource still finds its owner.
TEST_F(MediaAssetTest, OwnersAreFoundThroughEveryFormOfTheirPrimaryResource) {
  // The escaped slashes in a2 and the escaped first letter in a3 hide the reference from a plain
  // search of the bytes, so a filter that ignored JSON escapes would lose these owners. The a5
  // locator ends in a query that must not become part of the id.
  const std::pair<const char*, const char*> assets[] = {
      {"a1", R"({"metadata":{"resourceKey":" resource:r1 "}})"},
      {"a2", R"({"coverUrl":"\/api\/resources\/r2\/file"})"},
      {"a3", R"({"data":{"url":"\u0072esource:r3"}})"},
      {"a4", R"({"data":{"storageKey":"resource:r4x"}})"},
      {"a5", R"({"data":{"dataUrl":"/api/resources/r5?x=1"}})"},
      {"a6", R"({"title":"resource:r6"})"},
  };
  // Stored by hand because AddAsset writes its payload with WriteJson, which could not keep these
  // exact spellings.
  for (const auto& [id, payload] : assets) {
    model::Asset a;
    a.id = id;
    a.user_id = "u1";
    a.kind = "image";
    a.category = "image";
    a.status = "draft";
    a.payload_json = payload;
    ASSERT_TRUE(repository::UpsertAsset(repo_, a));
  }
  std::string nodes;
  for (int i = 1; i <= 6; ++i) {
    if (i > 1) nodes += ',';
    // Doubled braces are fmt's way to write a literal brace. For i = 2 the node is n2 and shows
    // resource:r2, so node i pairs with asset i.
    nodes += fmt::format(
        R"({{"id":"n{}","type":"image","metadata":{{"storageKey":"resource:r{}"}}}})", i, i);
  }
  json::object doc = TestJsonObject(R"({"nodes":[)" + nodes + "]}");
  Reconcile(doc);
  // Meta counts from zero while the ids count from one, so index 0 is n1.
  EXPECT_EQ(Meta(doc, 0)["assetId"], "a1");
  EXPECT_EQ(Meta(doc, 1)["assetId"], "a2");
  EXPECT_EQ(Meta(doc, 2)["assetId"], "a3");
  EXPECT_FALSE(Meta(doc, 3).contains("assetId"));  // r4x is another resource
  EXPECT_EQ(Meta(doc, 4)["assetId"], "a5");
  EXPECT_FALSE(Meta(doc, 5).contains("assetId"));  // a title is no primary resource
}

// Covers the ways in which history entries differ from nodes: an id the library does not know is
// replaced or removed, and the report names "imageHistory" once for the whole node.
TEST_F(MediaAssetTest, HistoryEntriesOfGoneAssetsAreRepairedOrCleared) {
  AddAsset("own1", "r1");
  AddAsset("keeps", "r5", "r6");
  AddAsset("blank", "");
  // The node itself shows r5 and names "keeps", so its own id stands. In the history, r1 has the
  // single holder own1, and r7 has none. h3 names "keeps" for r6, which that asset holds beside
  // its primary r5.
  json::object doc =
      TestJsonObject(R"({"nodes":[{"id":"n1","type":"image","title":"Pic","metadata":{
      "storageKey":"resource:r5","assetId":"keeps","imageHistory":[
        {"id":"h1","storageKey":"resource:r1","assetId":"deleted"},
        {"id":"h2","content":"resource:r7","assetId":"deleted"},
        {"id":"h3","storageKey":"resource:r6","assetId":"keeps"},
        {"id":"h4","storageKey":"resource:r7","assetId":"blank"},
        {"id":"h5","storageKey":"resource:r1"},
        "odd"]}},
      {"id":"v1","type":"video","metadata":{"imageHistory":[
        {"storageKey":"resource:r1","assetId":"deleted"}]}}]})");
  auto changed = Reconcile(doc);
  // Three entries of n1 change, h1, h2 and h5, yet there is one record, and v1 is absent from it.
  EXPECT_EQ(changed, (std::vector<writechange::Node>{{"n1", "Pic", {"imageHistory"}}}));
  json::array& history = Meta(doc, 0)["imageHistory"].as_array();
  EXPECT_EQ(history[0].as_object()["assetId"], "own1");
  EXPECT_FALSE(history[1].as_object().contains("assetId"));  // no owner: removed
  EXPECT_EQ(history[2].as_object()["assetId"], "keeps");
  EXPECT_EQ(history[3].as_object()["assetId"], "blank");  // owns nothing: stands
  EXPECT_EQ(history[4].as_object()["assetId"], "own1");
  // An entry that is no object is stepped over and kept.
  EXPECT_EQ(history[5], "odd");
  // Only image nodes keep a history.
  EXPECT_EQ(Meta(doc, 1)["imageHistory"].as_array()[0].as_object()["assetId"], "deleted");
}

// The root and c1 write r1 in different forms, and c1's id is padded, so the test needs both the
// comparison by resource id and the trimmed copy. "odd" has the string "true" where a boolean is
// required, and root2 shows r2 while its primary shows r1.
TEST_F(MediaAssetTest, BatchRootsTakeTheAssetOfTheirPrimaryImage) {
  json::object doc = TestJsonObject(R"({"nodes":[
      {"id":"root","type":"image","title":"Root","metadata":{"isBatchRoot":true,
        "primaryImageId":" c1 ","storageKey":" resource:r1 "}},
      {"id":"c1","type":"image","metadata":{"storageKey":"/api/resources/r1/file",
        "assetId":" a1 "}},
      {"id":"odd","type":"image","metadata":{"isBatchRoot":"true","primaryImageId":"c1",
        "storageKey":"resource:r1"}},
      {"id":"root2","type":"image","metadata":{"isBatchRoot":true,"primaryImageId":"c1",
        "storageKey":"resource:r2"}}]})");
  // The library is empty: a1 is unknown, so the primary's id stands.
  auto changed = Reconcile(doc);
  // The inheritance runs twice in this call. The second pass finds the root's id already set, so
  // the root is reported for one field.
  EXPECT_EQ(changed, (std::vector<writechange::Node>{{"root", "Root", {"assetId"}}}));
  EXPECT_EQ(Meta(doc, 0)["assetId"], "a1");
  EXPECT_FALSE(Meta(doc, 2).contains("assetId"));
  EXPECT_FALSE(Meta(doc, 3).contains("assetId"));
}

// Inheritance needs the document alone and still works when both library reads fail.
TEST_F(MediaAssetTest, AFailingLibraryOnlyLimitsTheRepair) {
  json::object doc = TestJsonObject(R"({"nodes":[
      {"id":"root","type":"image","metadata":{"isBatchRoot":true,"primaryImageId":"c1",
        "storageKey":"resource:r1"}},
      {"id":"c1","type":"image","metadata":{"storageKey":"resource:r1","assetId":"a1",
        "imageHistory":[{"storageKey":"resource:r2","assetId":"gone"}]}},
      {"id":"n","type":"image","metadata":{"storageKey":"resource:r3"}}]})");
  // With the table gone, the lookup of "a1" and "gone" fails, so the history id is kept instead of
  // being judged deleted. Node "n" has no id and calls for the scan, which fails as well and ends
  // the repair with the root's change still reported.
  Exec("DROP TABLE assets");
  auto changed = Reconcile(doc);
  EXPECT_EQ(changed, (std::vector<writechange::Node>{{"root", "", {"assetId"}}}));
  EXPECT_EQ(Meta(doc, 1)["imageHistory"].as_array()[0].as_object()["assetId"], "gone");
  EXPECT_FALSE(Meta(doc, 2).contains("assetId"));

  // A service made without a repository returns at once. The copy still has node "n" without an
  // id, so an equal document shows that nothing was attempted.
  Service detached = Service::New(std::nullopt);
  json::object untouched = doc;
  EXPECT_TRUE(detached.ReconcileBoundZadavuDocMediaAssets("u1", &untouched, "").empty());
  EXPECT_EQ(untouched, doc);
  EXPECT_TRUE(svc_.ReconcileBoundZadavuDocMediaAssets("u1", nullptr, "").empty());
}

// The repair must also reach nodes that the prepared output does not concern: "old" shows r1 but
// names an asset that holds r9.
TEST_F(MediaAssetTest, PlaceholderSavesRepairTheRestOfTheDocument) {
  AddAsset("own1", "r1");
  AddAsset("stale", "r9");
  auto saved = svc_.UpsertUserZadavuProject("u1", R"({"id":"z1","title":"T","revision":0,"nodes":[
        {"id":"root","type":"image","title":"R","metadata":{"taskId":"t1"}},
        {"id":"old","type":"image","title":"Old","metadata":{"storageKey":"resource:r1",
          "assetId":"stale"}}]})");
  ASSERT_TRUE(saved) << saved.error().Text();
  TaskOutputBind out;
  out.zadavu_id = "z1";
  out.node_id = "root";
  out.task_id = "t1";
  out.task_type = "image";
  out.effect_key = "attach-node:t1:root:0";
  // No asset holds r2, so the root's check below is on the stored locator, not on an asset id.
  out.storage_key = "resource:r2";
  out.mime_type = "image/png";
  ASSERT_TRUE(svc_.PrepareSeedreamOutputs("u1", "z1", "root", "t1", {out}, {}));
  EXPECT_EQ(Node("root")["metadata"].as_object()["storageKey"], "resource:r2");
  // own1 is the single holder of r1 and replaces "stale", although the call was made for node
  // "root".
  EXPECT_EQ(Node("old")["metadata"].as_object()["assetId"], "own1");
}

// Both nodes end up with own1, but for different reasons: n1 receives r1 without an asset id,
// while "old" already shows r1 under an asset that does not hold it.
TEST_F(MediaAssetTest, ABindNamesTheOwningAssetsAndReportsOnlyOtherNodes) {
  AddAsset("own1", "r1");
  AddAsset("stale", "r9");
  auto saved = svc_.UpsertUserZadavuProject("u1", R"({"id":"z1","title":"T","revision":0,"nodes":[
        {"id":"n1","type":"image","title":"N1","metadata":{"taskId":"t1","status":"loading"}},
        {"id":"old","type":"image","title":"Old","metadata":{"storageKey":"resource:r1",
          "assetId":"stale"}}]})");
  ASSERT_TRUE(saved) << saved.error().Text();
  TaskOutputBind out;
  out.zadavu_id = "z1";
  out.node_id = "n1";
  out.task_id = "t1";
  out.effect_key = "attach-node:t1:n1:0";
  out.media_type = "image";
  out.storage_key = "resource:r1";  // delivered without its asset id
  auto bound = svc_.BindTaskOutputToExistingNode("u1", out);
  ASSERT_TRUE(bound) << bound.error().Text();
  // n1 is the bound node, so its new id is missing from this list; the caller gets that node
  // through `bound->node` instead.
  EXPECT_EQ(bound->also_changed, (std::vector<writechange::Node>{{"old", "Old", {"assetId"}}}));
  EXPECT_EQ(Node("old")["metadata"].as_object()["assetId"], "own1");
  EXPECT_EQ(Node("n1")["metadata"].as_object()["assetId"], "own1");
  // The node handed back must carry the repaired id too, not just the one read through Node().
  EXPECT_EQ(bound->node["metadata"].as_object()["assetId"], "own1");
}

}  // namespace
}  // namespace zolvex::canvas
