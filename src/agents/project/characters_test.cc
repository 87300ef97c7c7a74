/*
 * Exercises the character and voice side of the project service against a test database. Each
 * service test creates a character, changes it through service calls, then compares the returned
 * detail with rows counted by direct SQL. An accepted change appends a row to asset_versions, so
 * the tests use that count, or the project revision, to tell a write from a refusal. Resources
 * must be seeded before a call names them, since an unknown resource is refused.
 */
#include "store/repository/projects/characters.h"

#include <string>

#include "agents/project/library_test_support.h"
#include "base/kernel/json.h"

namespace zolvex::project {
namespace {

// Adds short forms of the calls the tests repeat, all made as user "u1" on the fixture's project_.
class CharacterServiceTest : public LibraryTest {
 protected:
  // The title is passed with spaces on both sides, so creation also goes through trimming. A gtest
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded by
  // EXPECT_TRUE and an empty detail is returned; the test then goes on with an empty asset id.
  CharacterDetail Hero(std::optional<std::string> definition = std::nullopt) {
    auto d = service_->CreateProjectCharacter("u1", project_.id, " Hero ", definition);
    EXPECT_TRUE(d) << d.error().Text();
    return d ? *d : CharacterDetail{};
  }
  // Replaces the whole set rather than adding to it: a role left out of `reps` is gone from the
  // character's current version.
  Result<CharacterDetail> Replace(const std::string& id,
                                  std::vector<CharacterRepresentationInput> reps) {
    return service_->ReplaceProjectCharacterRepresentations("u1", project_.id, id, reps);
  }
  // Creation writes the first row, so a character that was never changed counts 1.
  int64_t Versions(const std::string& asset) {
    return Count("SELECT COUNT(*) FROM asset_versions WHERE asset_id = ?", {asset});
  }
};

// The image linked first takes position 0, which is why the character is expected at position 1.
TEST_F(CharacterServiceTest, CreateStoresVersionOneAtTheEndOfTheTopLevel) {
  SeedResource("img", "image");
  LinkProjectAssetRequest link{"img", "", std::nullopt, "", ""};
  ASSERT_TRUE(service_->LinkProjectAsset("u1", project_.id, link));
  const CharacterDetail d = Hero();
  EXPECT_EQ(d.asset.title, "Hero");
  EXPECT_EQ(d.asset.category, "character");
  EXPECT_EQ(d.asset.position, 1);
  EXPECT_EQ(d.character.version, 1);
  EXPECT_EQ(d.character.definition_json, "{}");
  EXPECT_EQ(d.character.visual_status, "missing");
  EXPECT_EQ(d.character.voice_status, "missing");
  ASSERT_TRUE(d.asset.character);
  // Reads the stored column rather than the returned detail, to check what was really written.
  auto payload =
      ParseJsonObject(db_->QueryValue("SELECT payload_json FROM assets WHERE id = ?", {d.asset.id})
                          .value()
                          ->AsText());
  ASSERT_TRUE(payload);
  // Pins the number of keys, so a field added to the payload or dropped from it fails here.
  EXPECT_EQ(payload->size(), 11u);
  // The definition sits one level down, under "data", and a missing one is stored as an empty
  // object rather than null.
  EXPECT_EQ(WriteJson(payload->at("data")), R"({"definition":{}})");
  // A title of spaces is trimmed to nothing and refused like an empty one.
  EXPECT_EQ(
      LibraryAppErrorOf(service_->CreateProjectCharacter("u1", project_.id, "  ", {})).message,
      "角色名称不能为空");
}

TEST_F(CharacterServiceTest, DefinitionsPastTheNestingLimitAreRefusedCleanly) {
  std::string deep;
  // Builds {"a":{"a":...1...}} with five levels more than the limit. The braces balance, so the
  // text is well formed and depth is the only ground for refusing it.
  for (size_t i = 0; i < kJsonMaxDepth + 5; ++i) deep += "{\"a\":";
  deep += "1";
  for (size_t i = 0; i < kJsonMaxDepth + 5; ++i) deep += "}";
  // Three different reasons give one message: too deep, valid JSON that is not an object, and text
  // that ends too early.
  for (const std::string& bad : {deep, std::string("[1]"), std::string("{")}) {
    EXPECT_EQ(
        LibraryAppErrorOf(service_->CreateProjectCharacter("u1", project_.id, "Hero", bad)).message,
        "角色设定格式无效");
  }
  // The definition is judged before anything is stored, so no asset row is left behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets"), 0);
}

TEST_F(CharacterServiceTest, UpdateKeepsTheDefinitionUnlessOneIsGiven) {
  const CharacterDetail d = Hero(R"({"role":"lead","age":30})");
  // The stored text is the parsed object written again with its keys sorted: "role" came first in
  // the input and comes last here. Comparisons must use the sorted form.
  EXPECT_EQ(d.character.definition_json, R"({"age":30,"role":"lead"})");
  const int64_t before = Revision();
  // nullopt means "not given" and keeps the definition, but the rename still makes version 2.
  auto renamed =
      service_->UpdateProjectCharacter("u1", project_.id, d.asset.id, "Heroine", std::nullopt);
  ASSERT_TRUE(renamed) << renamed.error().Text();
  EXPECT_EQ(renamed->asset.title, "Heroine");
  EXPECT_EQ(renamed->character.version, 2);
  EXPECT_EQ(renamed->character.definition_json, R"({"age":30,"role":"lead"})");
  // An empty object counts as given, so it replaces the old definition instead of keeping it.
  auto cleared = service_->UpdateProjectCharacter("u1", project_.id, d.asset.id, "Heroine", "{}");
  ASSERT_TRUE(cleared) << cleared.error().Text();
  EXPECT_EQ(cleared->character.definition_json, "{}");
  EXPECT_EQ(cleared->character.version, 3);
  // Two updates, one step of the project revision for each.
  EXPECT_EQ(Revision(), before + 2);
}

TEST_F(CharacterServiceTest, RepresentationsAreCheckedWholeBeforeAnyWrite) {
  const CharacterDetail d = Hero();
  SeedResource("front", "image");
  SeedResource("primary", "image");
  SeedResource("sheet", "image");
  SeedResource("clip", "video");
  // Exists and is an image, but is not ready, so it tests the status apart from the media type.
  SeedResource("pending", "image", "pending");
  // One more than the limit of 8. The entries also repeat one role, yet the message expected below
  // is the one about the count, so the count is checked before duplicates.
  std::vector<CharacterRepresentationInput> nine(9, {"front", "front", std::nullopt});
  // Each row breaks one rule. Roles are matched by case, so "Front" is unknown, but they are
  // trimmed first, so " front " repeats "front". In the row with "clip" the first entry is valid,
  // which shows that a good entry is not written ahead of a bad one.
  const struct {
    std::vector<CharacterRepresentationInput> reps;
    const char* message;
  } refusals[] = {
      {{}, "角色形象数量必须在 1 到 8 之间"},
      {nine, "角色形象数量必须在 1 到 8 之间"},
      {{{"Front", "front", std::nullopt}}, "不支持的角色形象视角"},
      {{{"front", "front", std::nullopt}, {" front ", "primary", std::nullopt}},
       "同一角色形象视角不能重复"},
      {{{"front", "front", std::nullopt}, {"side", "clip", std::nullopt}}, "角色形象资源不可用"},
      {{{"front", "pending", std::nullopt}}, "角色形象资源不可用"},
      {{{"front", "front", std::string("{bad")}}, "角色形象元数据格式无效"},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(LibraryAppErrorOf(Replace(d.asset.id, c.reps)).message, c.message);
  }
  // Still only the version from creation: no refusal above wrote one.
  EXPECT_EQ(Versions(d.asset.id), 1);

  // "front" and "primary" together give only "partial", while the single turnaround sheet further
  // down gives "ready". The status depends on which roles are present, not on how many.
  auto partial = Replace(d.asset.id, {{"front", "front", std::nullopt},
                                      {"primary", "primary", std::string(R"({"b":1,"a":2})")}});
  ASSERT_TRUE(partial) << partial.error().Text();
  EXPECT_EQ(partial->character.visual_status, "partial");
  // Metadata that was not given is stored as the JSON text null, not as SQL NULL, so an equality
  // test finds it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_representations WHERE role = 'front' AND "
                  "metadata_json = 'null'"),
            1);
  // Metadata is normalised like a definition: {"b":1,"a":2} is stored with "a" first.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_representations WHERE role = 'primary' AND "
                  "metadata_json = '{\"a\":2,\"b\":1}'"),
            1);
  auto ready = Replace(d.asset.id, {{"turnaround_sheet", "sheet", std::nullopt}});
  ASSERT_TRUE(ready) << ready.error().Text();
  EXPECT_EQ(ready->character.visual_status, "ready");
  ASSERT_EQ(ready->character.representations.size(), 1u);
  // The current version holds only the sheet, yet the two roles of the version before it are still
  // listed: usages are gathered across versions.
  EXPECT_EQ(ready->asset.usages,
            std::vector<std::string>({"front", "primary", "turnaround_sheet"}));
}

// Follows one task id through binding, a repeated binding, a copy forward and a damaged pair.
TEST_F(CharacterServiceTest, TurnaroundReplacesTheImagesAndIsBoundOnce) {
  const CharacterDetail d = Hero();
  SeedResource("front", "image");
  SeedResource("sheet", "image");
  ASSERT_TRUE(Replace(d.asset.id, {{"front", "front", std::nullopt}}));
  EXPECT_FALSE(*service_->CharacterTurnaroundBound("task1"));
  // The library asset the delivery makes of the task names it too, with
  // its output role: not a binding of the character.
  SeedResource("delivered", "image");
  Exec(
      "INSERT INTO asset_representations (id, task_id, asset_version_id, resource_id, "
      "media_type, role, metadata_json, created_at) VALUES ('out', 'task1', 'lib-v', "
      "'delivered', 'image', 'output', '{}', '2026-01-01T00:00:00Z')");
  EXPECT_FALSE(*service_->CharacterTurnaroundBound("task1"));
  // No resource has this id, so the call is refused and "task1" stays free for the binding below.
  EXPECT_EQ(LibraryAppErrorOf(service_->BindCharacterTurnaround("u1", project_.id, d.asset.id,
                                                                "task1", "front-missing", "p"))
                .message,
            "三视图任务生成的图片资源不可用");
  ASSERT_TRUE(service_->BindCharacterTurnaround("u1", project_.id, d.asset.id, "task1", "sheet",
                                                "three views"));
  EXPECT_TRUE(*service_->CharacterTurnaroundBound("task1"));
  auto detail = service_->ProjectCharacter("u1", project_.id, d.asset.id);
  ASSERT_TRUE(detail);
  // One sheet image fills two roles, and the earlier "front" image is gone.
  ASSERT_EQ(detail->character.representations.size(), 2u);
  EXPECT_EQ(detail->character.representations[0].role, "primary");
  EXPECT_EQ(detail->character.representations[1].role, "turnaround_sheet");
  // Exactly one row of the task carries the prompt, with the metadata keys in sorted order.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_representations WHERE task_id = 'task1' AND "
                  "metadata_json = '{\"prompt\":\"three views\",\"source\":\"character_"
                  "turnaround\"}'"),
            1);
  // The same task again meets the unique task and role, and changes nothing.
  EXPECT_FALSE(
      service_->BindCharacterTurnaround("u1", project_.id, d.asset.id, "task1", "sheet", "again"));
  // Creation, Replace and the first binding make three; the repeated binding adds none.
  EXPECT_EQ(Versions(d.asset.id), 3);
  // A later change copies both images forward under a fresh shared task id.
  ASSERT_TRUE(service_->UpdateProjectCharacter("u1", project_.id, d.asset.id, "Hero", {}));
  // The join keeps only rows of an asset's primary version, here the copied pair, so one distinct
  // id means that both rows share it.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT task_id) FROM asset_representations r JOIN assets a ON "
                  "a.primary_version_id = r.asset_version_id"),
            1);
  // Leaves the sheet without its partner. A half binding is reported as an error naming the task,
  // since neither true nor false would describe it.
  Exec("DELETE FROM asset_representations WHERE task_id = 'task1' AND role = 'primary'");
  auto half = service_->CharacterTurnaroundBound("task1");
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().Text(), "三视图任务 task1 的角色表现绑定不完整");
}

TEST_F(CharacterServiceTest, TwoChangesFromOneReadLetOnlyTheFirstLand) {
  const CharacterDetail d = Hero();
  // Read before the first update, so this snapshot still describes version 1 when it is used
  // below.
  auto stale = repository::ProjectCharacterAsset(repo_, "u1", project_.id, d.asset.id);
  ASSERT_TRUE(stale);
  ASSERT_TRUE(service_->UpdateProjectCharacter("u1", project_.id, d.asset.id, "First", {}));
  model::Asset copy = *stale;
  // Builds on the outdated snapshot. The write has to notice that the character moved on and
  // answer 409, or "Second" would silently replace "First".
  auto lost = service_->CreateNextCharacterVersion("u1", project_.id, copy, "Second", std::nullopt,
                                                   "", std::nullopt, false);
  const AppError e = LibraryAppErrorOf(lost);
  EXPECT_EQ(e.status, 409);
  // Creation and "First"; the lost change left no version.
  EXPECT_EQ(Versions(d.asset.id), 2);
}

TEST_F(CharacterServiceTest, BuiltinVoicesAreListedOnceAndInOrder) {
  // Listing also stores the built-in voices, so a second pass would show them doubled if they were
  // inserted again.
  for (int pass = 0; pass < 2; ++pass) {
    auto voices = service_->ListVoiceProfiles("u1");
    ASSERT_TRUE(voices) << voices.error().Text();
    ASSERT_EQ(voices->size(), 13u);
    std::set<std::string> names;
    for (const VoiceProfileSummary& v : *voices) {
      names.insert(v.name);
      EXPECT_EQ(v.provider, "openai_compatible");
      EXPECT_EQ(v.language, "多语言");
      EXPECT_TRUE(v.compatible_models.empty());
    }
    // 13 entries and 13 distinct names together mean that no name appears twice.
    EXPECT_EQ(names,
              (std::set<std::string>{"Alloy", "Ash", "Ballad", "Coral", "Echo", "Fable", "Nova",
                                     "Onyx", "Sage", "Shimmer", "Verse", "Marin", "Cedar"}));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM voice_profiles"), 13);
}

TEST_F(CharacterServiceTest, OneSampleBoundTwiceMakesOneProfile) {
  const CharacterDetail d = Hero();
  const std::string sample = "0123456789abcdef0123456789abcdef";
  // Upper case and a codecs parameter must not stop the type from being recognised.
  SeedResource(sample, "audio", "ready", "Audio/MPEG; codecs=mp3");
  BindCharacterVoiceRequest req;
  req.sample_resource_id = sample;
  // No profile has this id; the call succeeds because a sample takes precedence over a profile id.
  req.voice_profile_id = "ignored";
  req.instructions = " softly ";
  auto first = service_->BindProjectCharacterVoice("u1", project_.id, d.asset.id, req);
  ASSERT_TRUE(first) << first.error().Text();
  // The sample already has a profile, so the new name changes nothing: the name expected below is
  // still the one derived from the sample id.
  req.voice_name = "Another name";
  auto second = service_->BindProjectCharacterVoice("u1", project_.id, d.asset.id, req);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM voice_profiles"), 1);
  // The second binding reuses the profile but still writes a version: one from creation, two from
  // binding.
  EXPECT_EQ(Versions(d.asset.id), 3);
  ASSERT_TRUE(second->character.voice);
  // Without a voice name, the profile is named after the first 8 characters of the resource id.
  EXPECT_EQ(second->character.voice->profile.name, "上传声音 · 01234567");
  EXPECT_EQ(second->character.voice->profile.provider, "user_upload");
  EXPECT_EQ(second->character.voice->instructions, "softly");
  EXPECT_EQ(second->character.voice_status, "ready");

  auto unbound = service_->UnbindProjectCharacterVoice("u1", project_.id, d.asset.id);
  ASSERT_TRUE(unbound) << unbound.error().Text();
  EXPECT_FALSE(unbound->character.voice);
  EXPECT_EQ(unbound->character.voice_status, "missing");
  // Removing a voice that is not there still writes a version.
  ASSERT_TRUE(service_->UnbindProjectCharacterVoice("u1", project_.id, d.asset.id));
  EXPECT_EQ(Versions(d.asset.id), 5);
}

TEST_F(CharacterServiceTest, ASampleWhoseProfileWasSetAsideIsTakenBack) {
  const CharacterDetail d = Hero();
  SeedResource("abc", "audio", "ready", "audio/wav");
  BindCharacterVoiceRequest req;
  req.sample_resource_id = "abc";
  ASSERT_TRUE(service_->BindProjectCharacterVoice("u1", project_.id, d.asset.id, req));
  // Set directly in the table, to stand for a profile that was put aside after it was bound.
  Exec("UPDATE voice_profiles SET status = 'disabled'");
  auto card = service_->ProjectCharacter("u1", project_.id, d.asset.id);
  ASSERT_TRUE(card);
  // "unavailable" keeps this apart from "missing": a voice is bound but cannot be used, so it is
  // not returned either.
  EXPECT_EQ(card->character.voice_status, "unavailable");
  EXPECT_FALSE(card->character.voice);
  auto again = service_->BindProjectCharacterVoice("u1", project_.id, d.asset.id, req);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->character.voice_status, "ready");
  // An id shorter than 8 characters is used whole.
  EXPECT_EQ(again->character.voice->profile.name, "上传声音 · abc");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM voice_profiles WHERE status = 'active'"), 1);
}

// Each sample fails for one reason: a video type, an audio type that is not accepted, an upload
// not finished, an image resource with an audio type, and an id that does not exist. All get the
// same message.
TEST_F(CharacterServiceTest, VoicesThatCannotSpeakAreRefused) {
  const CharacterDetail d = Hero();
  SeedResource("webm-video", "audio", "ready", "video/webm");
  SeedResource("aac", "audio", "ready", "audio/x-aac");
  SeedResource("pending", "audio", "pending", "audio/mpeg");
  SeedResource("picture", "image", "ready", "audio/mpeg");
  const std::string format =
      "请选择已上传完成的支持格式音频：MP3、WAV、M4A/AAC、FLAC、OGG/Opus 或 WebM";
  for (const char* sample : {"webm-video", "aac", "pending", "picture", "missing"}) {
    BindCharacterVoiceRequest req;
    req.sample_resource_id = sample;
    EXPECT_EQ(
        LibraryAppErrorOf(service_->BindProjectCharacterVoice("u1", project_.id, d.asset.id, req))
            .message,
        format)
        << sample;
  }
  // Listing for "u2" stores that user's voices. "u1" has none at this point, so whichever row the
  // next query picks belongs to someone else.
  ASSERT_TRUE(service_->ListVoiceProfiles("u2"));
  std::string foreign = db_->QueryValue("SELECT id FROM voice_profiles LIMIT 1").value()->AsText();
  // An empty id with no sample means nothing was chosen, and gets the same answer as another
  // user's voice.
  for (const std::string& id : {std::string(), foreign}) {
    BindCharacterVoiceRequest req;
    req.voice_profile_id = id;
    EXPECT_EQ(
        LibraryAppErrorOf(service_->BindProjectCharacterVoice("u1", project_.id, d.asset.id, req))
            .message,
        "选择的声音素材不可用");
  }
  EXPECT_EQ(Versions(d.asset.id), 1);
}

// Needs no database, so it runs without the fixture.
TEST(VoiceSampleTypes, ParametersAndCaseDoNotMatter) {
  for (const char* ok : {"audio/mpeg", "Audio/MPEG; codecs=mp3", " audio/ogg ", "application/ogg",
                         "audio/webm", "audio/x-pn-wav"}) {
    EXPECT_TRUE(SupportedVoiceSampleMimeType(ok)) << ok;
  }
  // "audio/mpeg;;" names an accepted type, but its malformed parameters get the whole text
  // refused.
  for (const char* bad : {"audio/x-aac", "video/webm", "", "audio", "audio/mpeg;;"}) {
    EXPECT_FALSE(SupportedVoiceSampleMimeType(bad)) << bad;
  }
}

}  // namespace
}  // namespace zolvex::project
