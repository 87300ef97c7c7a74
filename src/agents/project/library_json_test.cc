/*
 * Checks both directions of the project library's JSON: structs written out and compared as exact
 * text or key by key, and request bodies parsed into structs. The parse tests send a literal
 * through LibraryBody and hand the object to a Parse function, chiefly to see that a key left out
 * stays distinct from one sent empty. No service or store is involved, so the tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agents/project/json.h"
#include "base/kernel/json.h"

namespace zolvex::project {
namespace {

// A text that does not parse is recorded as a failure and replaced by an empty object, so the
// calling test goes on instead of dereferencing an empty result.
json::object LibraryBody(std::string_view text) {
  auto o = ParseJsonObject(text);
  EXPECT_TRUE(o) << text;
  return o ? *o : json::object();
}

TEST(LibraryJson, ACharacterShowsItsDefinitionAsAnObjectAndOnlyTheVoiceItHas) {
  CharacterCardSummary card;
  card.version_id = "v2";
  card.version = 2;
  // The struct holds the definition as raw JSON text; the output must nest it as an object, not
  // quote it as a string.
  card.definition_json = R"({"age":30})";
  card.representations = {{"r1", "res", "image", "front"}};
  card.visual_status = "partial";
  card.voice_status = "missing";
  AssetSummary s;
  s.id = "c1";
  s.title = "Hero";
  s.media_type = "entity";
  s.category = "character";
  s.status = "confirmed";
  s.character = card;
  CharacterDetail d{s, card};
  // Comparing the whole text pins key order as well as names and values. With no voice set there
  // is no "voice" key, although voiceStatus is still written.
  EXPECT_EQ(
      WriteJson(json::value_from(d.character)),
      R"({"versionId":"v2","version":2,"definition":{"age":30},"representations":[{"id":"r1","resourceId":"res","mediaType":"image","role":"front"}],"visualStatus":"partial","voiceStatus":"missing"})");
  const json::value asset = json::value_from(d);
  const json::object& a = asset.at("asset").as_object();
  // Unset fields are left out altogether, while usages is written as an empty array even when
  // there are none.
  for (const char* absent :
       {"primaryVersionId", "folderId", "storageKey", "durationMs", "previewText", "source"}) {
    EXPECT_FALSE(a.contains(absent)) << absent;
  }
  EXPECT_TRUE(a.at("usages").as_array().empty());
  EXPECT_EQ(a.at("character").at("definition").at("age").as_int64(), 30);

  // Of the profile's two empty strings only one is written, as timbre; the other is left out. The
  // empty model list still appears as [].
  card.voice = CharacterVoiceSummary{
      {"p", "Alloy", "openai_compatible", "alloy", "多语言", "", "", {}, "active"}, "softly"};
  const json::value voiced = json::value_from(card);
  EXPECT_EQ(
      WriteJson(voiced.at("voice")),
      R"({"profile":{"id":"p","name":"Alloy","provider":"openai_compatible","voiceKey":"alloy","language":"多语言","timbre":"","compatibleModels":[],"status":"active"},"instructions":"softly"})");
}

TEST(LibraryJson, RequestsTellAbsentFromPresent) {
  auto kept = ParseCharacterRequest(LibraryBody(R"({"name":"Hero"})"));
  ASSERT_TRUE(kept);
  // A body without a definition leaves the optional unset, while {} sets it to the text "{}", so
  // the two requests stay distinct. An array is refused.
  EXPECT_FALSE(kept->definition_json);
  auto cleared = ParseCharacterRequest(LibraryBody(R"({"name":"Hero","definition":{}})"));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->definition_json, "{}");
  EXPECT_FALSE(ParseCharacterRequest(LibraryBody(R"({"definition":[1]})")));

  auto top = ParseLinkProjectAssetRequest(LibraryBody(R"({"assetId":"a","folderId":""})"));
  ASSERT_TRUE(top);
  // An empty folderId is a value of its own, so the optional is set to "". A null counts the same
  // as a missing key.
  ASSERT_TRUE(top->folder_id);
  EXPECT_EQ(*top->folder_id, "");
  EXPECT_FALSE(
      ParseLinkProjectAssetRequest(LibraryBody(R"({"assetId":"a","folderId":null})"))->folder_id);
  // A value of the wrong type fails the whole parse; it is not treated as absent.
  EXPECT_FALSE(ParseLinkProjectAssetRequest(LibraryBody(R"({"assetId":3})")));

  auto reps = ParseReplaceCharacterRepresentationsRequest(LibraryBody(
      R"({"representations":[{"role":"front","resourceId":"r"},{"role":"side","metadata":{"b":1}}]})"));
  ASSERT_TRUE(reps);
  ASSERT_EQ(reps->size(), 2u);
  // Metadata is optional for each entry: the first has none, the second keeps its object as JSON
  // text.
  EXPECT_FALSE((*reps)[0].metadata_json);
  EXPECT_EQ((*reps)[1].metadata_json, R"({"b":1})");

  auto update = ParseUpdateProjectAssetRequest(LibraryBody(R"({"category":"prop"})"));
  ASSERT_TRUE(update);
  EXPECT_TRUE(update->category);
  EXPECT_FALSE(update->folder_id);
  auto link = ParseCanvasProductionTaskRequest(LibraryBody(
      R"({"unitId":"u","shotId":"s","shotRevisionId":"r","stepKey":"video","taskId":"t"})"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->step_key, "video");
  // Unlike the optionals above, a missing resourceId reads as an empty string.
  EXPECT_EQ(link->resource_id, "");
}

}  // namespace
}  // namespace zolvex::project

namespace zolvex::project {
namespace {

TEST(LibraryJson, AShotReferenceKeepsItsRowKeysAtTheTop) {
  UnitWorkspace w;
  ShotAssetReference ref;
  ref.reference.id = "r1";
  // In the struct the row sits one level down, in ref.reference; in the JSON its keys move up
  // beside asset and referencedVersion.
  ref.reference.shot_id = "s1";
  ref.reference.asset_version_id = "v1";
  ref.reference.role = "reference";
  auto asset = std::make_shared<AssetSummary>();
  asset->id = "a1";
  ref.asset = asset;
  ref.referenced_version = {"v1", "a1", 2, {}};
  w.shot_references.push_back(ref);
  const json::value v = json::value_from(w);
  const json::object& r = v.at("shotReferences").at(0).as_object();
  EXPECT_EQ(r.at("id").as_string(), "r1");
  EXPECT_EQ(r.at("asset").at("id").as_string(), "a1");
  EXPECT_EQ(WriteJson(r.at("referencedVersion")),
            R"({"id":"v1","assetId":"a1","version":2,"representations":[]})");
  // An asset reached through a shot reference is not added to the workspace's own asset list,
  // which is still written as [].
  EXPECT_TRUE(v.at("assets").as_array().empty());
}

TEST(LibraryJson, AReplacementTellsNoExpectationFromAnEmptyChapter) {
  auto none = ParseReplaceProjectUnitShotsRequest(LibraryBody(
      R"({"shots":[{"title":"T","description":"D","durationMs":5,"revision":{"plotDescription":"p"},"assetVersionIds":["v"]}],"expectedRevision":3})"));
  ASSERT_TRUE(none) << none.error().Text();
  // No key means the caller expects nothing in particular about the current shots; [] says the
  // chapter is expected to hold none. The optional keeps the two apart.
  EXPECT_FALSE(none->expected_shot_ids);
  EXPECT_EQ(none->expected_revision, 3);
  ASSERT_EQ(none->shots.size(), 1u);
  EXPECT_EQ(none->shots[0].revision.plot_description, "p");
  EXPECT_EQ(none->shots[0].asset_version_ids, std::vector<std::string>{"v"});
  auto empty = ParseReplaceProjectUnitShotsRequest(LibraryBody(R"({"expectedShotIds":[]})"));
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->expected_shot_ids);
  EXPECT_TRUE(empty->expected_shot_ids->empty());
  auto candidates = ParseCreateAssetCandidatesRequest(LibraryBody(
      R"({"candidates":[{"name":"Sword","category":"prop","details":{"aliases":["blade"]}}],"source":"s"})"));
  ASSERT_TRUE(candidates);
  // Details must be an object and are kept as JSON text; the number in the last case fails the
  // parse.
  EXPECT_EQ(candidates->candidates.at(0).details_json, R"({"aliases":["blade"]})");
  EXPECT_FALSE(ParseCreateAssetCandidatesRequest(LibraryBody(R"({"candidates":[{"details":1}]})")));
}

}  // namespace
}  // namespace zolvex::project
