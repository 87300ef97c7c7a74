/*
 * Checks the JSON the project library writes for characters and assets, and how it reads request
 * bodies. Text fields such as definition_json hold JSON as a string inside the program but appear
 * as nested objects on the wire. On the way in, an optional member that is absent must stay
 * distinguishable from one that is present but empty, while a member of the wrong type fails the
 * whole request.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "kernel/json.h"
#include "project/json.h"

namespace zolvex::project {
namespace {

// Text that does not parse is recorded as a failure, yet an empty object is returned so the test
// can go on.
json::object LibraryBody(std::string_view text) {
  auto o = ParseJsonObject(text);
  EXPECT_TRUE(o) << text;
  return o ? *o : json::object();
}

TEST(LibraryJson, ACharacterShowsItsDefinitionAsAnObjectAndOnlyTheVoiceItHas) {
  CharacterCardSummary card;
  card.version_id = "v2";
  card.version = 2;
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
  EXPECT_EQ(
      WriteJson(json::value_from(d.character)),
      R"({"versionId":"v2","version":2,"definition":{"age":30},"representations":[{"id":"r1","resourceId":"res","mediaType":"image","role":"front"}],"visualStatus":"partial","voiceStatus":"missing"})");
  const json::value asset = json::value_from(d);
  const json::object& a = asset.at("asset").as_object();
  // Unset members are left out altogether instead of being written as empty strings or zeros,
  // whereas usages is written even when it is an empty list.
  for (const char* absent :
       {"primaryVersionId", "folderId", "storageKey", "durationMs", "previewText", "source"}) {
    EXPECT_FALSE(a.contains(absent)) << absent;
  }
  EXPECT_TRUE(a.at("usages").as_array().empty());
  EXPECT_EQ(a.at("character").at("definition").at("age").as_int64(), 30);

  card.voice = CharacterVoiceSummary{
      {"p", "Alloy", "openai_compatible", "alloy", "多语言", "", "", {}, "active"}, "softly"};
  const json::value voiced = json::value_from(card);
  // Not every empty member is dropped: timbre and compatibleModels are written empty, while the
  // other empty string of the profile gets no key.
  EXPECT_EQ(
      WriteJson(voiced.at("voice")),
      R"({"profile":{"id":"p","name":"Alloy","provider":"openai_compatible","voiceKey":"alloy","language":"多语言","timbre":"","compatibleModels":[],"status":"active"},"instructions":"softly"})");
}

TEST(LibraryJson, RequestsTellAbsentFromPresent) {
  auto kept = ParseCharacterRequest(LibraryBody(R"({"name":"Hero"})"));
  ASSERT_TRUE(kept);
  // No definition leaves the optional unset, whereas {} gives the text "{}", so a caller can tell
  // keeping from clearing.
  EXPECT_FALSE(kept->definition_json);
  auto cleared = ParseCharacterRequest(LibraryBody(R"({"name":"Hero","definition":{}})"));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->definition_json, "{}");
  EXPECT_FALSE(ParseCharacterRequest(LibraryBody(R"({"definition":[1]})")));

  auto top = ParseLinkProjectAssetRequest(LibraryBody(R"({"assetId":"a","folderId":""})"));
  ASSERT_TRUE(top);
  ASSERT_TRUE(top->folder_id);
  EXPECT_EQ(*top->folder_id, "");
  // A null folder reads as absent, unlike the empty string above, which is a value in its own
  // right.
  EXPECT_FALSE(
      ParseLinkProjectAssetRequest(LibraryBody(R"({"assetId":"a","folderId":null})"))->folder_id);
  EXPECT_FALSE(ParseLinkProjectAssetRequest(LibraryBody(R"({"assetId":3})")));

  auto reps = ParseReplaceCharacterRepresentationsRequest(LibraryBody(
      R"({"representations":[{"role":"front","resourceId":"r"},{"role":"side","metadata":{"b":1}}]})"));
  ASSERT_TRUE(reps);
  ASSERT_EQ(reps->size(), 2u);
  EXPECT_FALSE((*reps)[0].metadata_json);
  EXPECT_EQ((*reps)[1].metadata_json, R"({"b":1})");

  auto update = ParseUpdateProjectAssetRequest(LibraryBody(R"({"category":"prop"})"));
  ASSERT_TRUE(update);
  EXPECT_TRUE(update->category);
  EXPECT_FALSE(update->folder_id);
  auto link = ParseZadavuProductionTaskRequest(LibraryBody(
      R"({"unitId":"u","shotId":"s","shotRevisionId":"r","stepKey":"video","taskId":"t"})"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->step_key, "video");
  // A missing resourceId is accepted and becomes an empty string.
  EXPECT_EQ(link->resource_id, "");
}

}  // namespace
}  // namespace zolvex::project
