/*
 * Exercises the service that stores batches of asset candidates for a project and later confirms
 * one into an asset, with SQL counts run directly on the database. Batches go in through a short
 * helper or straight to the service, and the tests check the returned rows together with the
 * table, since a skipped or refused candidate shows only by its absence. Later tests confirm a
 * stored candidate, either as a new asset or merged into an existing character. The last test ties
 * a batch to a finished task, where repeating the call must return the first result.
 */
#include <string>
#include <thread>

#include "agents/project/library_test_support.h"
#include "base/kernel/json.h"

namespace zolvex::project {
namespace {

// Shorthand for batches that need no chapter and no task; tests that need either call service_
// directly.
class CandidateServiceTest : public LibraryTest {
 protected:
  Result<std::vector<model::ProjectAssetCandidate>> Create(std::vector<AssetCandidateInput> in,
                                                           std::string source = "analysis") {
    // The empty last argument means no task id, so a repeated batch is judged by its names alone
    // and is not replayed as in the breakdown test.
    return service_->CreateProjectAssetCandidates("u1", project_.id, in, source, "");
  }
  static AssetCandidateInput Prop(std::string name) {
    return {"", "", std::move(name), "prop", std::nullopt};
  }
};

TEST_F(CandidateServiceTest, NamesThatKeyAlikeAreStoredOnce) {
  // Case and punctuation do not count, so the first two names share a key and the first spelling
  // is kept. The same name under environment is a candidate of its own: three inputs, two rows.
  auto stored = Create({Prop("Iron Sword"),
                        Prop("iron-sword"),
                        {"", "", "Iron Sword", "environment", std::nullopt}});
  ASSERT_TRUE(stored) << stored.error().Text();
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].name, "Iron Sword");
  EXPECT_EQ((*stored)[1].category, "environment");
  // Known already: as a candidate, or as a linked asset of the category.
  model::Asset a;
  a.id = "sword";
  a.user_id = "u1";
  a.kind = "text";
  a.category = "prop";
  a.status = "confirmed";
  // Lower case and the exclamation mark show that asset titles are compared by key too: this title
  // must block Shield below.
  a.title = "shield!";
  a.payload_json = "{}";
  ASSERT_TRUE(sqldb::Insert(*db_, a));
  LinkProjectAssetRequest link{"sword", "", std::nullopt, "", ""};
  ASSERT_TRUE(service_->LinkProjectAsset("u1", project_.id, link));
  // Each entry is known by a different route: IRON SWORD by the stored candidate, Shield by the
  // linked asset's title, and Bow by its alias, although its own name is new.
  auto again = Create({Prop("IRON SWORD"),
                       Prop("Shield"),
                       {"", "", "Bow", "prop", std::string(R"({"aliases":["iron sword"]})")}});
  ASSERT_TRUE(again) << again.error().Text();
  // A batch of known names succeeds with an empty list and is not an error.
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_asset_candidates"), 2);
}

TEST_F(CandidateServiceTest, ABatchIsCheckedWholeBeforeAnyRow) {
  // One over the upper limit. The entries share one name, so the limit has to count inputs before
  // duplicates collapse; otherwise this batch would shrink to a single candidate and pass.
  std::vector<AssetCandidateInput> many(101, Prop("x"));
  EXPECT_EQ(LibraryAppErrorOf(Create(many)).message, "资产候选数量必须在 1 到 100 之间");
  EXPECT_EQ(LibraryAppErrorOf(Create({})).message, "资产候选数量必须在 1 到 100 之间");
  // Details with every field filled, so the two character cases below cannot fail for incomplete
  // details.
  const std::string full =
      R"({"appearance":"a","clothing":"c","physique":"p","role":"lead","voiceLanguage":"zh","voiceAge":"young","voiceTimbre":"warm"})";
  // Each case isolates one rule. Nothing is left of !! once punctuation is dropped, and Prop with
  // a capital is not the category prop. The first character has a chapter but the wrong source,
  // the second the right source but no chapter. The text [1] is valid JSON but no object.
  const struct {
    AssetCandidateInput input;
    std::string source;
    const char* message;
  } cases[] = {
      {Prop("!!"), "analysis", "资产候选名称或分类无效"},
      {{"", "", "Hat", "Prop", std::nullopt}, "analysis", "资产候选名称或分类无效"},
      {{"u", "", "Hero", "character", full},
       "analysis",
       "角色候选只能从剧情章节的角色提取流程创建"},
      {{"", "", "Hero", "character", full},
       "chapter_character_extract",
       "角色候选必须关联剧情章节"},
      {{"", "", "Hat", "prop", std::string("[1]")}, "analysis", "资产候选详情格式无效"},
  };
  for (const auto& c : cases) {
    // Fine comes first and is valid by itself, so a service that wrote rows while still checking
    // would leave one behind for the count below to find.
    EXPECT_EQ(LibraryAppErrorOf(Create({Prop("Fine"), c.input}, c.source)).message, c.message);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_asset_candidates"), 0);
}

TEST_F(CandidateServiceTest, ConcurrentBatchesNeverStoreOneKeyTwice) {
  {
    // The enclosing block matters: leaving it destroys the jthreads, which joins them, so all
    // eight calls have ended before the rows are counted.
    std::vector<std::jthread> writers;
    for (int i = 0; i < 8; ++i) {
      // Writers that lose the race must still succeed, because a name already known is skipped
      // without an error.
      writers.emplace_back([&] { EXPECT_TRUE(Create({Prop("Iron Sword")})); });
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_asset_candidates"), 1);
}

TEST_F(CandidateServiceTest, ConfirmingAPropMakesOneTextAssetOnce) {
  auto stored = Create({Prop("Lantern")});
  // Stops the test on an empty result, since front() below needs an element.
  ASSERT_TRUE(stored && stored->size() == 1);
  const std::string id = stored->front().id;
  // With an empty last argument no existing asset is named, so a new one is made; the character
  // test passes an asset id to merge into.
  auto asset = service_->ConfirmProjectAssetCandidate("u1", project_.id, id, "");
  ASSERT_TRUE(asset) << asset.error().Text();
  EXPECT_EQ(asset->media_type, "text");
  EXPECT_EQ(asset->title, "Lantern");
  EXPECT_EQ(asset->version_count, 1);
  EXPECT_EQ(asset->folder_id, "");
  EXPECT_EQ(
      LibraryAppErrorOf(service_->ConfirmProjectAssetCandidate("u1", project_.id, id, "")).message,
      "资产候选已处理");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets"), 1);
  // The candidate must be marked as confirmed and point to the asset it became, so one query
  // checks both on the same row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_asset_candidates WHERE status = 'confirmed' AND "
                  "resolved_asset_id = ?",
                  {asset->id}),
            1);
}

TEST_F(CandidateServiceTest, ACharacterCandidateMergesIntoTheCharacter) {
  auto chapter = service_->CreateProjectUnit("u1", project_.id, {"chapter", "One", "t", 0});
  ASSERT_TRUE(chapter);
  auto hero = service_->CreateProjectCharacter(
      "u1", project_.id, "Moon Rider",
      std::string(R"({"aliases":["Moon"],"appearance":"silver","clothing":"  "})"));
  ASSERT_TRUE(hero) << hero.error().Text();
  // Repeats the alias Moon, adds little moon and disagrees on appearance, which gives the merge a
  // duplicate, an addition and a conflict to settle. The row inserted next carries its key by
  // hand: Little Moon becomes littlemoon.
  const std::string details =
      R"({"aliases":["little moon","Moon"],"appearance":"gold","clothing":"cloak","physique":"tall","role":"lead","voiceLanguage":"zh","voiceAge":"young","voiceTimbre":"warm"})";
  // Stored as an earlier analysis left it (the alias Moon would now keep it
  // out of a new batch).
  Exec(
      "INSERT INTO project_asset_candidates (id, project_id, unit_id, shot_id, name, name_key, "
      "category, status, source, details_json, resolved_asset_id, created_at, updated_at) "
      "VALUES ('k', ?, ?, '', 'Little Moon', 'littlemoon', 'character', 'pending_confirmation', "
      "'chapter_character_extract', ?, '', ?, ?)",
      {project_.id, chapter->id, details, clock_.Now(), clock_.Now()});
  // A new batch naming it by an alias of the character is left out.
  auto skipped = service_->CreateProjectAssetCandidates(
      "u1", project_.id,
      std::vector<AssetCandidateInput>{{chapter->id, "", "Moon", "character", details}},
      "chapter_character_extract", "");
  ASSERT_TRUE(skipped) << skipped.error().Text();
  EXPECT_TRUE(skipped->empty());
  // Naming the character's asset turns the confirmation into a merge.
  auto merged = service_->ConfirmProjectAssetCandidate("u1", project_.id, "k", hero->asset.id);
  ASSERT_TRUE(merged) << merged.error().Text();
  ASSERT_TRUE(merged->character);
  auto def = ParseJsonObject(merged->character->definition_json);
  ASSERT_TRUE(def);
  // The character's own alias stays first and the repeated Moon is dropped, so only little moon is
  // appended.
  EXPECT_EQ(WriteJson(def->at("aliases")), R"(["Moon","little moon"])");
  // A value the character already has wins, so gold is discarded.
  EXPECT_EQ(def->at("appearance").as_string(), "silver");
  // The character's clothing was two spaces, which counts as empty and is filled from the
  // candidate.
  EXPECT_EQ(def->at("clothing").as_string(), "cloak");
  EXPECT_EQ(merged->character->version, 2);
}

TEST_F(CandidateServiceTest, PagesClamp) {
  ASSERT_TRUE(Create({Prop("A"), Prop("B")}));
  // Page 0 is raised to 1 and a size of 500 is cut to 200. Both rows fit on that page, so nothing
  // more follows.
  auto page = service_->ProjectAssetCandidatesPage("u1", project_.id, 0, 500, "", "", "", "");
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->page, 1);
  EXPECT_EQ(page->page_size, 200);
  EXPECT_EQ(page->total, 2);
  EXPECT_FALSE(page->has_more);
  EXPECT_TRUE(service_->ProjectAssetCandidatesPage("u2", project_.id, 1, 10, "", "", "", "")
                  .error()
                  .Is(repository::kErrNotFound));
}

}  // namespace
}  // namespace zolvex::project

namespace zolvex::project {
namespace {

TEST_F(CandidateServiceTest, ACharacterBreakdownIsAppliedOnce) {
  auto chapter = service_->CreateProjectUnit("u1", project_.id, {"chapter", "One", "t", 0});
  auto other = service_->CreateProjectUnit("u1", project_.id, {"chapter", "Two", "t", 1});
  ASSERT_TRUE(chapter && other);
  // The task's metadata records the chapter it ran for, which is what a batch applied under this
  // task is compared with.
  SeedTask("breakdown", project_.id, "text", "succeeded",
           R"({"metadata":{"chapterId":")" + chapter->id +
               R"(","operation":"chapter_character_breakdown"}})",
           "{}");
  const std::vector<AssetCandidateInput> batch{{chapter->id, "", "Lantern", "prop", std::nullopt}};
  RecordingJournal journal(repo_);
  // The service is given the address of a local, so the journal has to outlive the calls below.
  service_->SetChapterApplyJournal(&journal);
  const std::vector<AssetCandidateInput> wrong{{other->id, "", "Lantern", "prop", std::nullopt}};
  // The refusal comes first on purpose: the right batch still goes through afterwards, so a
  // refused attempt does not use up the task.
  EXPECT_EQ(LibraryAppErrorOf(service_->CreateProjectAssetCandidates("u1", project_.id, wrong,
                                                                     "analysis", "breakdown"))
                .message,
            "不能把其他章节的生成结果写入本章");
  auto first =
      service_->CreateProjectAssetCandidates("u1", project_.id, batch, "analysis", "breakdown");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->size(), 1u);
  // Source and task id are trimmed, so this counts as the same application. Without the task the
  // known name Lantern would give an empty list; one row with the first id shows that the earlier
  // result is returned again.
  auto again =
      service_->CreateProjectAssetCandidates("u1", project_.id, batch, " analysis ", " breakdown ");
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->front().id, first->front().id);
  EXPECT_EQ(journal.runs.back().op, "project.chapter.characters.apply");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_asset_candidates"), 1);
}

}  // namespace
}  // namespace zolvex::project
