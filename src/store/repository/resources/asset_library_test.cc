#include "store/repository/resources/asset_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "store/model/resource_records.h"
#include "store/repository/core/test_store.h"
#include "store/repository/resources/asset_deletion.h"
#include "store/repository/resources/asset_folder_store.h"
#include "store/repository/resources/asset_store.h"

namespace zolvex::repository {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr char kLibraryUser[] = "u1";
constexpr char kGeneratedDoc[] = R"({"source":"生成任务"})";

class AssetLibraryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    clock_.Set(*ParseTime("2026-12-15 12:00:00+00:00"));
  }

  void Add(std::string id, std::string kind, std::string payload = "{}", std::string title = "",
           std::string status = "draft", std::string folder = "", std::string user = kLibraryUser,
           std::string category = "character") {
    model::Asset a;
    a.id = std::move(id);
    a.user_id = std::move(user);
    a.kind = std::move(kind);
    a.payload_json = std::move(payload);
    a.title = std::move(title);
    a.status = std::move(status);
    a.folder_id = std::move(folder);
    a.category = std::move(category);
    a.created_at = clock_.Now();
    a.updated_at = clock_.Now() - std::chrono::seconds(next_age_++);
    auto st = Create(repo_, a);
    ASSERT_TRUE(st) << st.error().Text();
  }

  std::vector<std::string> PageIDs(const UserAssetPageFilter& f, int page = 1, int size = 40) {
    auto r = UserAssetsPage(repo_, kLibraryUser, page, size, f);
    EXPECT_TRUE(r) << r.error().Text();
    std::vector<std::string> ids;
    if (r) {
      for (const auto& a : r->assets) ids.push_back(a.id);
    }
    return ids;
  }

  int next_age_ = 0;
};

TEST_F(AssetLibraryTest, PagesInUpdatedOrderWithIDTieBreakAndTotal) {
  for (int i = 0; i < 90; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "a%03d", i);
    Add(id, "image");
  }
  // Two assets updated at the same instant come newest id first.
  Exec(
      "UPDATE assets SET updated_at = (SELECT updated_at FROM assets WHERE id = 'a000') "
      "WHERE id = 'a001'");
  Add("e1", "entity");

  auto r = UserAssetsPage(repo_, kLibraryUser, 2, 40, {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->total, 90);
  ASSERT_EQ(r->assets.size(), 40u);
  EXPECT_EQ(r->assets.front().id, "a040");
  EXPECT_EQ(r->assets.back().id, "a079");
  EXPECT_EQ(r->assets.front().payload_json, "{}");

  auto first = PageIDs({}, 1, 2);
  EXPECT_THAT(first, ElementsAre("a001", "a000"));
  EXPECT_EQ(PageIDs({}, 3, 40).size(), 10u);
}

TEST_F(AssetLibraryTest, EntityCardsAndOtherUsersNeverCount) {
  Add("img", "image");
  Add("ent", "entity");
  Add("other", "image", "{}", "", "draft", "", "u2");

  EXPECT_THAT(PageIDs({}), ElementsAre("img"));
  auto facets = UserAssetFacets(repo_, kLibraryUser, "");
  ASSERT_TRUE(facets) << facets.error().Text();
  EXPECT_THAT(facets->kinds, ElementsAre(UserAssetFacetRow{"image", 1}));
  auto projects = UserAssetProjectCounts(repo_, kLibraryUser);
  ASSERT_TRUE(projects);
  EXPECT_THAT(*projects, ElementsAre(UserAssetFacetRow{"未关联项目", 1}));
}

TEST_F(AssetLibraryTest, FolderAndStatusFilters) {
  Add("loose", "image", "{}", "", "draft");
  Add("in-f1", "image", "{}", "", "confirmed", "f1");
  Add("archived", "image", "{}", "", "archived", "f1");
  Add("odd", "image", "{}", "", "pending");

  struct Case {
    const char* name;
    UserAssetPageFilter filter;
    std::vector<std::string> want;
  };
  UserAssetPageFilter uncategorized;
  uncategorized.uncategorized = true;
  uncategorized.folder_id = "f1";
  UserAssetPageFilter no_folder;
  no_folder.folder_id = "  ";
  UserAssetPageFilter folder;
  folder.folder_id = " f1 ";
  UserAssetPageFilter active;
  active.status = "active";
  UserAssetPageFilter archived;
  archived.status = " archived ";
  UserAssetPageFilter exact;
  exact.status = "pending";
  const Case cases[] = {
      {"uncategorized wins over a folder", uncategorized, {"loose", "odd"}},
      {"present but empty folder", no_folder, {"loose", "odd"}},
      {"folder", folder, {"in-f1", "archived"}},
      {"active", active, {"loose", "in-f1", "odd"}},
      {"archived", archived, {"archived"}},
      {"unknown status word", exact, {"odd"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(PageIDs(c.filter), UnorderedElementsAreArray(c.want)) << c.name;
  }
}

TEST_F(AssetLibraryTest, SearchLooksAtTitleDocumentAndTagsLiterally) {
  Add("title", "image", "{}", "Cat");
  Add("tag", "image", R"({"tags":["dog","Cats"]})");
  Add("prompt", "image", R"({"metadata":{"prompt":"a CAT sleeps"}})");
  Add("tag-string", "image", R"({"tags":"cats"})");
  Add("invalid", "image", "{not json cat", "dog");
  Add("invalid-title", "image", "{not json", "Black cat");
  Add("fifty", "image", "{}", "50% off");
  Add("five-hundred", "image", "{}", "500 items");
  Add("under", "image", R"({"note":"a_b"})");
  Add("axb", "image", R"({"note":"axb"})");

  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {" cat ", {"title", "tag", "prompt", "invalid-title"}},
      {"50%", {"fifty"}},
      {"a_b", {"under"}},
      {"\\", {}},
  };
  for (const Case& c : cases) {
    UserAssetPageFilter f;
    f.query = c.query;
    EXPECT_THAT(PageIDs(f), UnorderedElementsAreArray(c.want)) << c.query;
  }
}

// Each searched value is matched on its own: a text that runs from the
// end of one value into the next matches neither, nothing after a NUL is
// read (LIKE stops there), and a text holding the character that joins the
// values in the stored search column still matches within one value only.
TEST_F(AssetLibraryTest, SearchMatchesEachValueOnItsOwn) {
  Add("split", "image", R"({"note":"blue fox","source":"glove maker"})");
  Add("split-tags", "image", R"({"tags":["fox","glove"]})", "fox");
  Add("whole", "image", R"({"metadata":{"prompt":"a FOXGLOVE field"}})");
  Add("after-nul", "image", "{}", std::string("moth\0foxglove", 13));
  Add("nul-then-tag", "image", R"({"tags":["x","foxglove"]})", std::string("moth\0x", 6));
  Add("joined", "image", R"({"note":"fox\u001fglove"})");
  Add("title-only", "image", "{bad", "Foxglove");
  Add("last-tag", "image", R"({"tags":[1,{"k":"foxglove"}]})");

  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"foxglove", {"whole", "nul-then-tag", "title-only", "last-tag"}},
      {"moth", {"after-nul", "nul-then-tag"}},
      {"fox glove", {}},
      {"glove maker", {"split"}},
      {std::string("fox\x1fglove"), {"joined"}},
      {"\"k\":\"fox", {"last-tag"}},
  };
  for (const Case& c : cases) {
    UserAssetPageFilter f;
    f.query = c.query;
    EXPECT_THAT(PageIDs(f), UnorderedElementsAreArray(c.want)) << c.query;
    auto page = UserAssetsPage(repo_, kLibraryUser, 1, 40, f);
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(page->total, static_cast<int64_t>(c.want.size())) << c.query;
  }
}

// The values the library reads follow every write of an asset: a new
// document, a folder, a kind or a title changes what the filters, the
// counts and the search find at once.
TEST_F(AssetLibraryTest, FiltersFollowEveryWriteOfAnAsset) {
  Add("a", "image", kGeneratedDoc, "first");
  UserAssetPageFilter search;
  search.query = "second";
  UserAssetPageFilter generated;
  generated.generated = true;
  UserAssetPageFilter personal;
  personal.personal = true;
  UserAssetPageFilter favorite;
  favorite.favorite = true;
  UserAssetPageFilter moon;
  moon.project = "Moon";
  EXPECT_THAT(PageIDs(generated), ElementsAre("a"));
  EXPECT_THAT(PageIDs(personal), ElementsAre());
  EXPECT_THAT(PageIDs(search), ElementsAre());

  // Through the record layer: a save writes every column.
  auto stored = AssetsForUserIDs(repo_, kLibraryUser, {"a"});
  ASSERT_TRUE(stored && stored->size() == 1u);
  model::Asset a = stored->front();
  a.payload_json = R"({"source":"生成任务","metadata":{"favorite":true,"projectName":"Moon"}})";
  ASSERT_TRUE(Save(repo_, a));
  EXPECT_THAT(PageIDs(favorite), ElementsAre("a"));
  EXPECT_THAT(PageIDs(personal), ElementsAre("a"));
  EXPECT_THAT(PageIDs(moon), ElementsAre("a"));

  // Single columns written by other statements.
  Exec("UPDATE assets SET payload_json = ? WHERE id = 'a'", {std::string(kGeneratedDoc)});
  EXPECT_THAT(PageIDs(favorite), ElementsAre());
  EXPECT_THAT(PageIDs(moon), ElementsAre());
  EXPECT_THAT(PageIDs(personal), ElementsAre());
  Exec("UPDATE assets SET folder_id = 'f1' WHERE id = 'a'");
  EXPECT_THAT(PageIDs(personal), ElementsAre("a"));
  Exec("UPDATE assets SET folder_id = '', kind = 'text' WHERE id = 'a'");
  EXPECT_THAT(PageIDs(generated), ElementsAre());
  EXPECT_THAT(PageIDs(personal), ElementsAre("a"));
  Exec("UPDATE assets SET title = 'Second take' WHERE id = 'a'");
  EXPECT_THAT(PageIDs(search), ElementsAre("a"));
  auto side = UserAssetSideCounts(repo_, kLibraryUser, "", std::nullopt);
  ASSERT_TRUE(side) << side.error().Text();
  EXPECT_EQ(side->generated.total, 0);
  EXPECT_THAT(side->projects, ElementsAre(UserAssetFacetRow{"未关联项目", 1}));

  // Replaced outright.
  Exec(
      "INSERT OR REPLACE INTO assets (id, user_id, kind, status, title, payload_json) VALUES "
      "('a', 'u1', 'video', 'draft', 'third', ?)",
      {std::string(kGeneratedDoc)});
  EXPECT_THAT(PageIDs(generated), ElementsAre("a"));
  EXPECT_THAT(PageIDs(search), ElementsAre());
}

TEST_F(AssetLibraryTest, RecentIncludesExactlyThirtyDays) {
  Add("edge", "image");
  Add("older", "image");
  Add("ent", "entity");
  const auto edge = clock_.Now() - std::chrono::hours(720);
  Exec("UPDATE assets SET updated_at = ? WHERE id = 'edge'", {edge});
  Exec("UPDATE assets SET updated_at = ? WHERE id IN ('older', 'ent')",
       {edge - std::chrono::seconds(1)});
  Add("archived-recent", "image", "{}", "", "archived");

  UserAssetPageFilter f;
  f.recent = true;
  EXPECT_THAT(PageIDs(f), UnorderedElementsAre("edge", "archived-recent"));
  auto counts = UserAssetQuickFilterCounts(repo_, kLibraryUser);
  ASSERT_TRUE(counts) << counts.error().Text();
  EXPECT_EQ(counts->recent, 1);
}

TEST_F(AssetLibraryTest, FavouritesAcceptTrueOneAndItsText) {
  Add("bool", "image", R"({"metadata":{"favorite":true}})");
  Add("text", "image", R"({"metadata":{"favorite":"true"}})");
  Add("one", "image", R"({"metadata":{"favorite":"1"}})");
  Add("false", "image", R"({"metadata":{"favorite":false}})");
  Add("invalid", "image", "{bad");
  Add("archived", "image", R"({"metadata":{"favorite":true}})", "", "archived");

  UserAssetPageFilter f;
  f.favorite = true;
  EXPECT_THAT(PageIDs(f), UnorderedElementsAre("bool", "text", "one", "archived"));
  auto counts = UserAssetQuickFilterCounts(repo_, kLibraryUser);
  ASSERT_TRUE(counts) << counts.error().Text();
  EXPECT_EQ(counts->favorites, 3);
}

TEST_F(AssetLibraryTest, GeneratedAndPersonalConditions) {
  Add("gen", "image", kGeneratedDoc);
  Add("gen-effect", "video", R"({"metadata":{"generationEffectKey":"k"}})");
  Add("gen-effect-number", "video", R"({"metadata":{"generationEffectKey":3}})");
  Add("gen-saved", "image", R"({"source":"生成任务","metadata":{"savedToLibrary":"true"}})");
  Add("gen-folder", "image", kGeneratedDoc, "", "draft", "f1");
  Add("gen-doc-folder", "audio", R"({"source":"生成任务","folderId":"f2"})");
  Add("gen-manual", "image", R"({"source":"生成任务","metadata":{"source":"zadavu-manual"}})");
  Add("gen-fav", "image", R"({"source":"生成任务","metadata":{"favorite":1}})");
  Add("gen-text", "text", kGeneratedDoc);
  Add("upload", "image", R"({"source":"上传"})");
  Add("invalid", "image", "{bad");
  Add("gen-archived", "image", kGeneratedDoc, "", "archived");

  UserAssetPageFilter generated;
  generated.generated = true;
  EXPECT_THAT(PageIDs(generated),
              UnorderedElementsAre("gen", "gen-effect", "gen-saved", "gen-folder", "gen-doc-folder",
                                   "gen-manual", "gen-fav", "gen-archived"));

  UserAssetPageFilter personal;
  personal.personal = true;
  EXPECT_THAT(PageIDs(personal),
              UnorderedElementsAre("gen-effect-number", "gen-saved", "gen-folder", "gen-doc-folder",
                                   "gen-manual", "gen-fav", "gen-text", "upload", "invalid"));

  auto counts = UserAssetGeneratedCounts(repo_, kLibraryUser);
  ASSERT_TRUE(counts) << counts.error().Text();
  EXPECT_EQ(counts->total, 7);
  EXPECT_THAT(counts->kinds,
              UnorderedElementsAre(UserAssetFacetRow{"image", 5}, UserAssetFacetRow{"video", 1},
                                   UserAssetFacetRow{"audio", 1}));

  auto facets = UserAssetFacets(repo_, kLibraryUser, "active", true);
  ASSERT_TRUE(facets) << facets.error().Text();
  EXPECT_THAT(facets->kinds,
              UnorderedElementsAre(UserAssetFacetRow{"image", 6}, UserAssetFacetRow{"video", 1},
                                   UserAssetFacetRow{"audio", 1}, UserAssetFacetRow{"text", 1}));
  EXPECT_THAT(facets->folders,
              UnorderedElementsAre(UserAssetFacetRow{"", 8}, UserAssetFacetRow{"f1", 1}));
}

TEST_F(AssetLibraryTest, ProjectGroupsAndLinks) {
  Add("named", "image", R"({"metadata":{"projectName":"  Moon  "}})");
  Add("named2", "image", R"({"metadata":{"projectName":"Moon","projectIds":["p9"]}})");
  Add("linked", "image", R"({"metadata":{"projectName":" ","projectIds":["p1"]}})");
  Add("empty", "image", R"({"metadata":{"projectName":"","projectIds":[]}})");
  Add("invalid", "image", "{bad");
  Exec(
      "INSERT INTO project_asset_links (id, project_id, asset_id, folder_id, position, "
      "created_at) VALUES ('l1', 'p1', 'linked', '', 0, '2026-12-15 00:00:00+00:00')");

  auto groups = UserAssetProjectCounts(repo_, kLibraryUser);
  ASSERT_TRUE(groups) << groups.error().Text();
  EXPECT_THAT(*groups,
              UnorderedElementsAre(UserAssetFacetRow{"Moon", 2}, UserAssetFacetRow{"已关联项目", 1},
                                   UserAssetFacetRow{"未关联项目", 2}));

  UserAssetPageFilter moon;
  moon.project = " Moon ";
  EXPECT_THAT(PageIDs(moon), UnorderedElementsAre("named", "named2"));
  UserAssetPageFilter linked;
  linked.project_id = "p1";
  EXPECT_THAT(PageIDs(linked), ElementsAre("linked"));
}

// The side counts, read from the running totals the assets' triggers keep,
// answer what the four count queries answer over the assets themselves,
// for every status rule and with and without the personal condition: as
// first written, and after saves, status changes, moves between folders,
// projects and users, and deletes. The totals then hold exactly what
// counting them afresh gives, with no set left at zero.
TEST_F(AssetLibraryTest, SideCountsFromTheRunningTotalsMatchTheSeparateCounts) {
  // A separate count gives a NULL and an empty folder or category as two
  // rows of the same key, which the library's answer adds up.
  auto merged = [](const std::vector<UserAssetFacetRow>& rows) {
    std::map<std::string, int64_t> sums;
    for (const UserAssetFacetRow& r : rows) sums[r.key] += r.count;
    std::vector<UserAssetFacetRow> out;
    for (const auto& [key, count] : sums) out.push_back({key, count});
    return out;
  };
  auto expect_matching_counts = [&](const std::string& step) {
    SCOPED_TRACE(step);
    for (const char* status : {"", "active", "archived", "confirmed", " draft "}) {
      for (std::optional<bool> personal :
           {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
        SCOPED_TRACE(std::string("status '") + status + "', personal " +
                     (personal ? (*personal ? "true" : "false") : "absent"));
        auto side = UserAssetSideCounts(repo_, kLibraryUser, status, personal);
        ASSERT_TRUE(side) << side.error().Text();
        auto facets = UserAssetFacets(repo_, kLibraryUser, status, personal);
        auto quick = UserAssetQuickFilterCounts(repo_, kLibraryUser, personal);
        auto projects = UserAssetProjectCounts(repo_, kLibraryUser, personal);
        auto generated = UserAssetGeneratedCounts(repo_, kLibraryUser);
        ASSERT_TRUE(facets && quick && projects && generated);
        EXPECT_THAT(side->facets.kinds, UnorderedElementsAreArray(merged(facets->kinds)));
        EXPECT_THAT(side->facets.categories, UnorderedElementsAreArray(merged(facets->categories)));
        EXPECT_THAT(side->facets.folders, UnorderedElementsAreArray(merged(facets->folders)));
        EXPECT_EQ(side->quick.favorites, quick->favorites);
        EXPECT_EQ(side->quick.recent, quick->recent);
        EXPECT_THAT(side->projects, UnorderedElementsAreArray(merged(*projects)));
        EXPECT_EQ(side->generated.total, generated->total);
        EXPECT_THAT(side->generated.kinds, UnorderedElementsAreArray(merged(generated->kinds)));
      }
    }
    const std::string totals =
        "SELECT COALESCE(group_concat(user_id || '|' || facet || '|' || key || '|' || status || "
        "'|' || status_known || personal || '=' || asset_count, ' '), '') FROM (SELECT * FROM "
        "asset_library_facets ORDER BY user_id, facet, key, status, status_known, personal)";
    auto kept = db_->QueryValue(totals);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_library_facets WHERE asset_count <= 0"), 0);
    for (const std::string& sql : model::ReseedAssetLibraryFacetStatements()) Exec(sql);
    auto counted = db_->QueryValue(totals);
    ASSERT_TRUE(counted && *counted);
    EXPECT_EQ((*kept)->AsText(), (*counted)->AsText());
  };

  Add("gen", "image", kGeneratedDoc);
  Add("gen-effect", "video", R"({"metadata":{"generationEffectKey":"k"}})");
  Add("gen-saved", "image", R"({"source":"生成任务","metadata":{"savedToLibrary":"true"}})", "",
      "confirmed");
  Add("gen-folder", "image", kGeneratedDoc, "", "draft", "f1");
  Add("gen-fav", "audio", R"({"source":"生成任务","metadata":{"favorite":1}})", "", "confirmed");
  Add("gen-archived", "image", kGeneratedDoc, "", "archived");
  Add("upload-fav", "image", R"({"source":"上传","metadata":{"favorite":"true"}})", "", "draft",
      "f2", kLibraryUser, "scene");
  Add("named", "video", R"({"metadata":{"projectName":"  Moon  "}})", "", "confirmed", "",
      kLibraryUser, "prop");
  Add("linked", "image", R"({"metadata":{"projectName":" ","projectIds":["p1"]}})", "", "archived",
      "f1");
  Add("invalid", "image", "{bad", "", "draft", "", kLibraryUser, "");
  Add("entity", "entity", R"({"metadata":{"favorite":true}})");
  Add("other-user", "image", kGeneratedDoc, "", "draft", "", "u2");
  next_age_ = 40 * 24 * 3600;  // changed more than 30 days ago
  Add("old-upload", "audio", R"({"source":"上传"})", "", "confirmed", "f2");
  Add("old-gen", "video", kGeneratedDoc, "", "confirmed");
  expect_matching_counts("as written");

  // A few of the counts, so the comparisons are not of two empty sets.
  auto all = UserAssetSideCounts(repo_, kLibraryUser, "", std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->quick.favorites, 2);  // gen-fav and upload-fav; the entity card never counts
  EXPECT_EQ(all->quick.recent, 8);     // the active ones changed in the last 30 days
  // gen, gen-effect, gen-saved, gen-folder, gen-fav and old-gen; not the archived one.
  EXPECT_EQ(all->generated.total, 6);

  // A save through the record layer: a new document, status and category.
  auto stored = AssetsForUserIDs(repo_, kLibraryUser, {"gen", "named"});
  ASSERT_TRUE(stored && stored->size() == 2u);
  for (model::Asset& a : *stored) {
    if (a.id == "gen") {
      a.payload_json = R"({"source":"生成任务","metadata":{"favorite":true,"projectName":"Sun"}})";
      a.status = "confirmed";
    } else {
      a.category = "scene";
      a.status = "archived";
    }
    ASSERT_TRUE(UpsertAsset(repo_, a));
  }
  expect_matching_counts("saved");

  // Moves between folders, through the library's folder move and by hand.
  for (const char* id : {"f1", "f2"}) {
    model::AssetFolder folder;
    folder.id = id;
    folder.user_id = kLibraryUser;
    folder.name = id;
    folder.name_key = id;
    folder.created_at = folder.updated_at = clock_.Now();
    ASSERT_TRUE(CreateAssetFolder(repo_, folder));
  }
  ASSERT_TRUE(MoveUserAssetsToFolder(repo_, kLibraryUser, {"gen-effect", "gen-folder"}, "f2"));
  ASSERT_TRUE(MoveUserAssetsToFolder(repo_, kLibraryUser, {"upload-fav"}, ""));
  Exec("UPDATE assets SET folder_id = NULL WHERE id = 'old-upload'");
  expect_matching_counts("moved between folders");

  // Between projects, users and kinds; a status changed alone, and one
  // made NULL.
  Exec("UPDATE assets SET payload_json = ? WHERE id = 'linked'",
       {std::string(R"({"metadata":{"projectName":"Moon"}})")});
  Exec("UPDATE assets SET user_id = 'u2' WHERE id = 'gen-saved'");
  Exec("UPDATE assets SET user_id = 'u1' WHERE id = 'other-user'");
  Exec("UPDATE assets SET kind = 'entity' WHERE id = 'gen-fav'");
  Exec("UPDATE assets SET kind = 'image' WHERE id = 'entity'");
  Exec("UPDATE assets SET status = 'archived' WHERE id = 'old-gen'");
  Exec("UPDATE assets SET status = 'draft' WHERE id = 'gen-archived'");
  Exec("UPDATE assets SET status = NULL, category = NULL WHERE id = 'invalid'");
  Exec("UPDATE assets SET updated_at = ? WHERE id = 'old-upload'", {clock_.Now()});
  expect_matching_counts("moved between projects, users and kinds");

  // Deleted, one by one and a user's whole library replaced.
  ASSERT_TRUE(DeleteAsset(repo_, kLibraryUser, "gen"));
  Exec("DELETE FROM assets WHERE id IN ('linked', 'invalid')");
  std::vector<model::Asset> replacement(1);
  replacement[0].id = "u2-new";
  replacement[0].user_id = "u2";
  replacement[0].kind = "video";
  replacement[0].status = "draft";
  replacement[0].payload_json = kGeneratedDoc;
  replacement[0].created_at = replacement[0].updated_at = clock_.Now();
  ASSERT_TRUE(ReplaceAssets(repo_, "u2", replacement));
  expect_matching_counts("deleted");
  EXPECT_EQ(Count("SELECT SUM(asset_count) FROM asset_library_facets WHERE user_id = 'u2' AND "
                  "facet = 'kind'"),
            1);
}

// A filter of only status and personal matches exactly what the kind
// counts of the side counts count, so the page's total may be their sum;
// any other condition makes it a count of its own.
TEST_F(AssetLibraryTest, TotalOfAStatusFilterIsTheSumOfTheKindCounts) {
  Add("gen", "image", kGeneratedDoc);
  Add("gen-kept", "video", R"({"source":"生成任务","metadata":{"favorite":true}})", "",
      "confirmed");
  Add("upload", "audio", R"({"source":"上传"})", "", "archived", "f1");
  Add("bad", "image", "{bad", "", "");
  Add("null-status", "image", "{}");
  Exec("UPDATE assets SET status = NULL WHERE id = 'null-status'");
  Add("entity", "entity", "{}");
  for (const char* status : {"", "active", "archived", " confirmed ", "missing"}) {
    for (bool personal : {false, true}) {
      SCOPED_TRACE(std::string("status '") + status + "', personal " + (personal ? "1" : "0"));
      UserAssetPageFilter f;
      f.status = status;
      f.personal = personal;
      ASSERT_TRUE(UserAssetTotalIsKindCountSum(f));
      auto page = UserAssetsPage(repo_, kLibraryUser, 1, 40, f);
      auto side = UserAssetSideCounts(repo_, kLibraryUser, status,
                                      personal ? std::optional<bool>(true) : std::nullopt);
      ASSERT_TRUE(page && side);
      int64_t sum = 0;
      for (const auto& row : side->facets.kinds) sum += row.count;
      EXPECT_EQ(page->total, sum);
      EXPECT_EQ(page->total, static_cast<int64_t>(page->assets.size()));
    }
  }
  std::vector<UserAssetPageFilter> others(10);
  others[0].kind = "image";
  others[1].category = "prop";
  others[2].folder_id = "";
  others[3].uncategorized = true;
  others[4].query = "x";
  others[5].favorite = true;
  others[6].recent = true;
  others[7].project = "Moon";
  others[8].project_id = "p1";
  others[9].generated = true;
  for (const UserAssetPageFilter& f : others) EXPECT_FALSE(UserAssetTotalIsKindCountSum(f));
  UserAssetPageFilter blank;
  blank.kind = "  ";
  blank.query = " ";
  EXPECT_TRUE(UserAssetTotalIsKindCountSum(blank));
}

// What the old search found: the search column's LIKE over every asset
// of the user, in the page's order. The substring index must find the
// same assets, with the same total, for every text.
std::vector<std::string> ColumnLikeIDs(sqldb::Conn& conn, std::string_view query) {
  std::vector<std::string> ids;
  const std::vector<sqldb::Value> args{std::string(kLibraryUser),
                                       ContainsLikePattern(ToLowerAscii(Trim(query)))};
  Status s = conn.Query(
      "SELECT id FROM assets WHERE user_id = ? AND kind <> 'entity' AND library_search_text "
      "LIKE ? ESCAPE '\\' ORDER BY updated_at DESC, id DESC",
      std::span<const sqldb::Value>(args), [&](const sqldb::Stmt& st) -> Status {
        ids.emplace_back(st.Text(0));
        return Ok();
      });
  EXPECT_TRUE(s) << s.error().Text();
  return ids;
}

// Whether the substring index holds exactly the search text of each asset
// that has one, with its end mark, and no entry for an asset without one;
// entries of rowids
// that no asset holds are counted apart (`orphans`): no search can match
// them, as their row is not there.
void ExpectIndexAgrees(sqldb::Conn& conn, std::string_view when, int64_t orphans = 0) {
  auto stale = conn.QueryValue(
      "SELECT count(*) FROM assets a LEFT JOIN asset_library_search s ON s.rowid = a.rowid WHERE "
      "s.search_text IS NOT nullif(a.library_search_text, '') || char(31)");
  ASSERT_TRUE(stale && *stale) << when;
  EXPECT_EQ((*stale)->AsInt(), 0) << when << ": an asset's entry is missing or stale";
  auto extra = conn.QueryValue(
      "SELECT count(*) FROM asset_library_search WHERE rowid NOT IN (SELECT rowid FROM assets)");
  ASSERT_TRUE(extra && *extra) << when;
  EXPECT_EQ((*extra)->AsInt(), orphans) << when << ": entries of no asset";
}

// The search through the substring index against the old search, over a
// table of texts: ASCII in any case, Chinese, emoji and accented letters,
// the characters LIKE and FTS5 treat specially, texts of one to many
// characters, texts across two values, and with the other filters beside
// the search. Each page of three and the total must be exactly the old
// search's, page after page.
TEST_F(AssetLibraryTest, SearchThroughTheIndexFindsWhatTheOldSearchFinds) {
  Add("fox", "image", R"({"tags":["Red Fox"]})", "Fox at dawn");
  Add("fox-prompt", "video", R"({"metadata":{"prompt":"a RED fox runs","favorite":true}})", "",
      "confirmed");
  Add("foxes", "image", R"({"note":"foxes","source":"生成任务"})", "", "archived");
  Add("rain", "image", R"({"metadata":{"prompt":"雨夜街口的猫"}})", "雨夜街口");
  Add("cat", "audio", R"({"tags":["猫","小猫咪"]})", "猫", "draft", "f1");
  Add("emoji", "image", R"({"note":"🦊 fox emoji"})", "🦊🦊🦊");
  Add("accent", "image", R"({"note":"Éclair café"})", "éclair");
  Add("accent-upper", "image", "{}", "ÉCLAIR");
  Add("percent", "image", R"({"note":"50% off, 100% sure"})", "a_b c");
  Add("slash", "image", R"({"note":"back\\slash and \"quotes\""})", "say \"hi\" now");
  Add("mime", "image", R"({"data":{"mimeType":"image/png"},"metadata":{"projectName":"项目 3"}})");
  Add("repeat", "image", "{}", "aaaa baaa");
  Add("across", "image", R"({"note":"fox","source":"glove"})", "");
  Add("invalid", "image", "{not json fox", "Broken fox");
  Add("ent", "entity", "{}", "Fox card");
  Add("other", "image", "{}", "Fox of another user", "draft", "", "u2");
  Add("spaces", "image", R"({"metadata":{"prompt":"  wide   shot  "}})", "");
  Add("long", "image", "{}", std::string(300, 'x') + "needle" + std::string(300, 'y'));
  Add("bad-bytes", "image", "{}", std::string("fox\xff\xfe tail", 11));
  // Texts that end in the pair searched for, and one that is only a pair.
  Add("pair", "image", "{bad", "Zq");
  Add("tail-tag", "image", R"({"tags":["旧照片","质感"]})", "");

  const std::vector<std::string> queries = {
      "fox",
      "FOX",
      " Fox ",
      "red fox",
      "ed f",
      "x",
      "fo",
      "f",
      "foxes",
      "fox at dawn",
      "猫",
      "雨夜",
      "雨夜街",
      "夜街口的猫",
      "小猫咪",
      "🦊",
      "🦊🦊",
      "🦊🦊🦊",
      "🦊 f",
      "éclair",
      "ÉCLAIR",
      "Éclair",
      "clair",
      "café",
      "50%",
      "0% o",
      "%",
      "a_b",
      "_",
      "\\",
      "\\sl",
      "\"hi\"",
      "say \"",
      "\"",
      "image/png",
      "png",
      "项目",
      "项目 3",
      "foxglove",
      "aaa",
      "aaaa",
      "aaaaa",
      "baa",
      "zzz",
      "wide   shot",
      "  wide",
      "needle",
      "xneedley",
      std::string(40, 'x'),
      std::string("\xff\xfe"),
      std::string("fox\xff"),
      "fox\xff\xfe t",
      "tail",
      "生成任务",
      "生成",
      "ox",
      "zq",
      "q",
      "质感",
      "感",
      "0%",
      "_b",
      "\\s",
      "\"h",
      std::string("\xfe "),
      std::string("x\xff"),
  };
  UserAssetPageFilter kind;
  kind.kind = "image";
  UserAssetPageFilter active;
  active.status = "active";
  UserAssetPageFilter personal;
  personal.personal = true;
  UserAssetPageFilter favorite;
  favorite.favorite = true;
  UserAssetPageFilter folder;
  folder.folder_id = "f1";
  const std::vector<std::pair<const char*, UserAssetPageFilter>> filters = {
      {"search alone", {}},   {"kind", kind},          {"active", active},
      {"personal", personal}, {"favourite", favorite}, {"folder", folder},
  };
  for (const auto& [name, base] : filters) {
    // The assets of the filter without the search, in the page's order.
    auto unsearched = UserAssetsPage(repo_, kLibraryUser, 1, 120, base);
    ASSERT_TRUE(unsearched) << unsearched.error().Text();
    for (const std::string& query : queries) {
      SCOPED_TRACE(std::string(name) + ": [" + query + "]");
      const std::vector<std::string> like = ColumnLikeIDs(*db_, query);
      std::vector<std::string> want;
      for (const model::Asset& a : unsearched->assets) {
        if (std::ranges::find(like, a.id) != like.end()) want.push_back(a.id);
      }
      UserAssetPageFilter f = base;
      f.query = query;
      std::vector<std::string> got;
      for (int page = 1; page <= 8; ++page) {
        auto r = UserAssetsPage(repo_, kLibraryUser, page, 3, f);
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(r->total, static_cast<int64_t>(want.size())) << "page " << page;
        for (const model::Asset& a : r->assets) got.push_back(a.id);
      }
      EXPECT_EQ(got, want);
    }
  }
  ExpectIndexAgrees(*db_, "after the writes");
}

// Which way a search is answered, seen by taking one asset's entry out of
// the substring index: a text of two characters or more misses it (two
// through the index's terms, the text's last pair too), a single one
// still finds it in the search column, and so does one that matches more
// assets than the index serves, whose total is then counted from the
// index alone.
TEST_F(AssetLibraryTest, SearchTakesTheIndexFromTwoCharactersUpToItsShare) {
  Add("kept", "image", "{}", "moth wing");
  Add("dropped", "image", "{}", "moth wing");
  Add("kept-bare", "image", "{bad", "moth wing");
  Add("dropped-bare", "image", "{bad", "moth wing");
  Exec(
      "DELETE FROM asset_library_search WHERE rowid IN (SELECT rowid FROM assets WHERE id IN "
      "('dropped', 'dropped-bare'))");
  // The first added is the newest. A document that is not JSON leaves the
  // title alone in the search text, so its last pair ends the text.
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"moth", {"kept", "kept-bare"}},
      {"mot", {"kept", "kept-bare"}},
      {"h w", {"kept", "kept-bare"}},
      {"mo", {"kept", "kept-bare"}},
      {"wi", {"kept", "kept-bare"}},
      {"ng", {"kept", "kept-bare"}},
      {"g", {"kept", "dropped", "kept-bare", "dropped-bare"}},
  };
  UserAssetPageFilter f;
  for (const Case& c : cases) {
    f.query = c.query;
    EXPECT_EQ(PageIDs(f), c.want) << c.query;
  }

  // More matches than the index serves: the column lists the page, and
  // the total of a search alone is counted from the index's matches, which
  // lack the dropped ones.
  const int64_t many = kAssetSearchIndexMinHits;
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) INSERT INTO "
      "assets (id, user_id, folder_id, kind, category, status, title, payload_json, created_at, "
      "updated_at) SELECT 'bulk-' || i, 'u1', '', 'image', 'material', 'draft', 'moth ' || i, "
      "'{}', '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00' FROM n",
      {many});
  for (const char* query : {"moth", "mo"}) {
    SCOPED_TRACE(query);
    f.query = query;
    auto r = UserAssetsPage(repo_, kLibraryUser, 1, 2, f);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->total, many + 2);
    std::vector<std::string> first;
    for (const model::Asset& a : r->assets) first.push_back(a.id);
    EXPECT_THAT(first, ElementsAre("kept", "dropped"));
  }
  // Exactly as many as it serves, and the index answers again.
  Exec("DELETE FROM assets WHERE id IN ('bulk-1', 'bulk-2', 'bulk-3')");
  for (const char* query : {"moth", "mo"}) {
    SCOPED_TRACE(query);
    f.query = query;
    auto r = UserAssetsPage(repo_, kLibraryUser, 1, 2, f);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->total, many - 1);
    std::vector<std::string> first;
    for (const model::Asset& a : r->assets) first.push_back(a.id);
    EXPECT_THAT(first, ElementsAre("kept", "kept-bare"));
  }
}

// A search alone counts its total from the index's matches however many
// there are, so past the index's minimum it finds its page by the search
// column in change order even where the matches are under a tenth of the
// library; beside another condition the index's rows still serve up to a
// tenth. Seen by taking one asset's entry out of the index: the column
// lists it, the index's rows do not, and the totals are the index's.
TEST_F(AssetLibraryTest, SearchAlonePastTheIndexMinimumFindsItsPageByTheColumn) {
  const int64_t matches = kAssetSearchIndexMinHits + 100;
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) INSERT INTO "
      "assets (id, user_id, folder_id, kind, category, status, title, payload_json, created_at, "
      "updated_at) SELECT 'bulk-' || i, 'u1', '', 'image', 'material', 'draft', CASE WHEN i <= ? "
      "THEN 'moth ' ELSE 'lantern ' END || i, '{}', '2026-01-01 00:00:00+00:00', "
      "'2026-01-01 00:00:00+00:00' FROM n",
      {(matches + 10) * kAssetSearchIndexHitShare, matches});
  Add("kept", "image", "{}", "moth wing");
  Add("dropped", "image", "{}", "moth wing");
  Exec(
      "DELETE FROM asset_library_search WHERE rowid = (SELECT rowid FROM assets WHERE id = "
      "'dropped')");
  UserAssetPageFilter image;
  image.kind = "image";
  for (const char* query : {"moth", "mo"}) {
    SCOPED_TRACE(query);
    UserAssetPageFilter alone;
    alone.query = query;
    auto r = UserAssetsPage(repo_, kLibraryUser, 1, 2, alone);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->total, matches + 1);
    ASSERT_EQ(r->assets.size(), 2u);
    EXPECT_EQ(r->assets[0].id, "kept");
    EXPECT_EQ(r->assets[1].id, "dropped");

    UserAssetPageFilter beside = image;
    beside.query = query;
    r = UserAssetsPage(repo_, kLibraryUser, 1, 2, beside);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->total, matches + 1);
    ASSERT_EQ(r->assets.size(), 2u);
    EXPECT_EQ(r->assets[0].id, "kept");
    EXPECT_NE(r->assets[1].id, "dropped");
  }
}

// The index follows every way an asset is written, in the statement that
// writes it: inserts, saves through the record layer, single columns,
// replacements, deletes, and writes that leave the text as it was.
TEST_F(AssetLibraryTest, IndexFollowsEveryWriteOfAnAsset) {
  Add("a", "image", "{}", "first light");
  Add("b", "image", R"({"tags":["dusk"]})", "");
  Add("c", "image", "{}", "");
  ExpectIndexAgrees(*db_, "inserted");
  auto stored = AssetsForUserIDs(repo_, kLibraryUser, {"a"});
  ASSERT_TRUE(stored && stored->size() == 1u);
  model::Asset a = stored->front();
  a.payload_json = R"({"metadata":{"prompt":"second light"}})";
  ASSERT_TRUE(Save(repo_, a));
  ExpectIndexAgrees(*db_, "saved");
  Exec("UPDATE assets SET title = 'third' WHERE id = 'b'");
  ExpectIndexAgrees(*db_, "title changed");
  Exec("UPDATE assets SET folder_id = 'f1' WHERE id = 'b'");
  Exec("UPDATE assets SET title = 'now titled' WHERE id = 'c'");
  ExpectIndexAgrees(*db_, "moved, and a text where there was none");
  Exec("UPDATE assets SET title = '' WHERE id = 'c'");
  ExpectIndexAgrees(*db_, "text emptied");
  UserAssetPageFilter f;
  // A replacement deletes the old row without its delete trigger (SQLite
  // fires it only with recursive triggers on), so its entry stays behind
  // under a rowid no asset holds; the program never replaces an asset.
  Exec(
      "INSERT OR REPLACE INTO assets (id, user_id, kind, status, title, payload_json) VALUES "
      "('a', 'u1', 'video', 'draft', 'replaced', '{}')");
  ExpectIndexAgrees(*db_, "replaced", 1);
  f.query = "second light";
  EXPECT_THAT(PageIDs(f), ElementsAre());
  Exec(
      "INSERT INTO assets (id, user_id, kind, status, title, payload_json) VALUES ('d', 'u1', "
      "'image', 'draft', 'upserted', '{}') ON CONFLICT (id) DO UPDATE SET title = 'upsert again'");
  Exec(
      "INSERT INTO assets (id, user_id, kind, status, title, payload_json) VALUES ('d', 'u1', "
      "'image', 'draft', 'upserted', '{}') ON CONFLICT (id) DO UPDATE SET title = 'upsert again'");
  ExpectIndexAgrees(*db_, "upserted", 1);
  Exec("DELETE FROM assets WHERE id = 'b'");
  ExpectIndexAgrees(*db_, "deleted", 1);
  f.query = "again";
  EXPECT_THAT(PageIDs(f), ElementsAre("d"));
  f.query = "light";
  EXPECT_THAT(PageIDs(f), ElementsAre());
  f.query = "replaced";
  EXPECT_THAT(PageIDs(f), ElementsAre("a"));
}

// The index keeps naming the right assets across VACUUM and in a copy
// taken with VACUUM INTO, after rows were deleted in between.
TEST_F(AssetLibraryTest, IndexSurvivesVacuumAndCopies) {
  for (int i = 0; i < 30; ++i)
    Add("v" + std::to_string(i), "image", "{}", "lantern " + std::to_string(i));
  Exec("DELETE FROM assets WHERE id IN ('v0', 'v3', 'v7', 'v12', 'v20')");
  UserAssetPageFilter f;
  f.query = "lantern 1";
  const std::vector<std::string> before = PageIDs(f);
  EXPECT_EQ(before.size(), 10u);  // 1, 10, 11, 13-19
  ASSERT_TRUE(repo_.Vacuum());
  EXPECT_EQ(PageIDs(f), before);
  ExpectIndexAgrees(*db_, "vacuumed");
  const auto copy = dir_.path() / "copy";
  std::filesystem::create_directories(copy);
  ASSERT_TRUE(repo_.BackupSQLite(copy / std::string(database::kDatabaseFileName)));
  auto copied = database::Open("", "", copy, nullptr);
  ASSERT_TRUE(copied) << copied.error().Text();
  Repository other = Repository::New(copied->get(), clock_);
  auto r = UserAssetsPage(other, kLibraryUser, 1, 40, f);
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<std::string> ids;
  for (const model::Asset& a : r->assets) ids.push_back(a.id);
  EXPECT_EQ(ids, before);
  ExpectIndexAgrees(**copied, "copied");
}

// A separate count's rows with a NULL and an empty key added up, as the
// library's answer adds them.
std::vector<UserAssetFacetRow> SumByKey(const std::vector<UserAssetFacetRow>& rows) {
  std::map<std::string, int64_t> sums;
  for (const UserAssetFacetRow& r : rows) sums[r.key] += r.count;
  std::vector<UserAssetFacetRow> out;
  for (const auto& [key, count] : sums) out.push_back({key, count});
  return out;
}

// A library of many folders: the facet totals hold a row for each count
// the screen shows (per folder, kind, category, project group, status and
// side of the personal rule), not one for each set of the values they are
// grouped by, and give what the separate counts give. A search's total is
// exactly the search column's count of the user's assets, whichever way it
// is counted: a broad text through the index's matches (with other users'
// rows, entity cards, rows without a kind and an entry left by a replaced
// row among them), two characters through the index's terms (broad and
// not), a text with the values' separator and one that is not UTF-8
// through the column, and a broad text beside another condition through
// the column as well.
TEST_F(AssetLibraryTest, ManyFoldersCountOnlyWhatIsShownAndSearchTotalsStayExact) {
  constexpr int kFolders = 300;
  constexpr int kAssets = 3600;
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) INSERT "
      "INTO assets (id, user_id, folder_id, kind, category, status, title, payload_json, "
      "created_at, updated_at) SELECT printf('m%05d', i), 'u1', CASE WHEN i % 10 = 0 THEN '' "
      "ELSE printf('f%03d', (i / 12) % ?) END, CASE i % 3 WHEN 0 THEN 'image' WHEN 1 THEN 'video' "
      "ELSE "
      "'audio' END, CASE i % 4 WHEN 0 THEN 'scene' WHEN 1 THEN 'prop' WHEN 2 THEN 'character' "
      "ELSE 'music' END, CASE i % 5 WHEN 0 THEN 'archived' WHEN 1 THEN 'confirmed' ELSE 'draft' "
      "END, printf('镜头 %d %s%s 海边', i, CASE WHEN i % 3 = 1 THEN 'moth wing ' ELSE '' END, "
      "CASE WHEN i % 12 = 5 THEN '雨夜' ELSE '' END), CASE WHEN i % 2 = 0 THEN "
      "'{\"source\":\"生成任务\",\"metadata\":{\"projectName\":\"项目 ' || (i % 7) || "
      "'\"}}' ELSE '{}' END, '2026-06-01 00:00:00+00:00', printf('2026-06-01 "
      "%02d:%02d:%02d+00:00', "
      "i / 3600, (i / 60) % 60, i % 60) FROM n",
      {int64_t{kAssets}, int64_t{kFolders}});
  // Rows outside the library that hold the broad text.
  Add("card", "entity", "{}", "moth card");
  Add("other", "image", "{}", "moth of another user", "draft", "", "u2");
  Add("kindless", "image", "{}", "moth without a kind");
  Exec("UPDATE assets SET kind = NULL WHERE id = 'kindless'");

  // The rows of the folder facet: one per folder, status and side of the
  // personal rule at most, against 3,600 assets of 3 kinds, 4 categories
  // and 7 project groups. A page without a status rule reads the folders'
  // totals over every status: one per folder and side at most.
  const int64_t folder_rows =
      Count("SELECT COUNT(*) FROM asset_library_facets WHERE facet = 'folder'");
  EXPECT_GT(folder_rows, kFolders - 10);
  EXPECT_LE(folder_rows, (kFolders + 1) * 3 * 2);
  const int64_t shown_folder_rows = Count(
      "SELECT COUNT(*) FROM asset_library_facets WHERE facet = 'any_status_folder' AND status = "
      "''");
  EXPECT_GT(shown_folder_rows, kFolders - 10);
  EXPECT_LE(shown_folder_rows, (kFolders + 1) * 2);
  EXPECT_LT(shown_folder_rows, folder_rows);
  EXPECT_LE(Count("SELECT COUNT(*) FROM asset_library_facets"),
            folder_rows + shown_folder_rows + 200);
  for (const char* status : {"", "active", "archived"}) {
    for (std::optional<bool> personal : {std::optional<bool>(), std::optional<bool>(true)}) {
      SCOPED_TRACE(std::string("status '") + status + "'");
      auto side = UserAssetSideCounts(repo_, kLibraryUser, status, personal);
      auto facets = UserAssetFacets(repo_, kLibraryUser, status, personal);
      auto projects = UserAssetProjectCounts(repo_, kLibraryUser, personal);
      ASSERT_TRUE(side && facets && projects);
      if (*status == '\0') {
        EXPECT_GT(side->facets.folders.size(), static_cast<size_t>(kFolders - 10));
      }
      EXPECT_THAT(side->facets.folders, UnorderedElementsAreArray(SumByKey(facets->folders)));
      EXPECT_THAT(side->facets.kinds, UnorderedElementsAreArray(SumByKey(facets->kinds)));
      EXPECT_THAT(side->projects, UnorderedElementsAreArray(SumByKey(*projects)));
    }
  }

  // A replacement deletes the old row without its delete triggers (see
  // IndexFollowsEveryWriteOfAnAsset), leaving its entry in the index.
  Add("replaced", "image", "{}", "moth replaced");
  Exec(
      "INSERT OR REPLACE INTO assets (id, user_id, kind, status, title, payload_json) VALUES "
      "('replaced', 'u1', 'image', 'draft', 'now a lantern', '{}')");
  ExpectIndexAgrees(*db_, "written", 1);

  UserAssetPageFilter in_folder;
  in_folder.folder_id = "f004";
  const std::vector<std::pair<std::string, UserAssetPageFilter>> searches = {
      {"moth", {}},
      {"moth wing", {}},
      {" MOTH ", {}},
      {"mo", {}},
      {"雨夜", {}},
      {"海边", {}},
      {"th\x1fw", {}},
      {"moth\xff", {}},
      {"moth", in_folder},
      {"lantern", {}},
      {"moth replaced", {}},
      {"ng", {}},
      {"mo", in_folder},
      {"边", {}},
      {"rn", {}},
  };
  for (const auto& [query, base] : searches) {
    SCOPED_TRACE("[" + query + "]");
    std::vector<std::string> want = ColumnLikeIDs(*db_, query);
    if (base.folder_id) {
      std::erase_if(want, [&](const std::string& id) {
        return Count("SELECT COUNT(*) FROM assets WHERE id = '" + id + "' AND folder_id = '" +
                     *base.folder_id + "'") == 0;
      });
    }
    UserAssetPageFilter f = base;
    f.query = query;
    auto r = UserAssetsPage(repo_, kLibraryUser, 1, 40, f);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->total, static_cast<int64_t>(want.size()));
    std::vector<std::string> got;
    for (const model::Asset& a : r->assets) got.push_back(a.id);
    want.resize(std::min<size_t>(want.size(), 40));
    EXPECT_EQ(got, want);
  }
  // The broad text is broad, so its count is the index's.
  EXPECT_GT(static_cast<int64_t>(ColumnLikeIDs(*db_, "moth").size()), kAssetSearchIndexMinHits);
}

// A document's title is most often the title column again; the search
// text holds it once then, and both are found as before. One that differs
// is kept beside the column's.
TEST_F(AssetLibraryTest, SearchTextHoldsADocumentTitleEqualToTheTitleOnce) {
  Add("same", "image", R"({"title":"Moon Walk","note":"dusk"})", "Moon Walk");
  Add("case", "image", R"({"title":"MOON walk"})", "Moon Walk");
  Add("other", "image", R"({"title":"Sun Walk"})", "Moon Walk");
  const std::string sep(1, model::kAssetSearchSeparator);
  auto text_of = [&](const std::string& id) {
    auto v =
        db_->QueryValue("SELECT library_search_text FROM assets WHERE id = ?", {sqldb::Value(id)});
    EXPECT_TRUE(v && *v);
    return v && *v ? (*v)->AsText() : std::string();
  };
  EXPECT_EQ(text_of("same"), "moon walk" + sep + sep + sep + "dusk" + std::string(6, sep[0]));
  EXPECT_EQ(text_of("case"), "moon walk" + std::string(9, sep[0]));
  EXPECT_EQ(text_of("other"), "moon walk" + sep + "sun walk" + std::string(8, sep[0]));
  UserAssetPageFilter f;
  f.query = "moon walk";
  EXPECT_THAT(PageIDs(f), ElementsAre("same", "case", "other"));
  f.query = "sun";
  EXPECT_THAT(PageIDs(f), ElementsAre("other"));
  ExpectIndexAgrees(*db_, "written");
}

TEST_F(AssetLibraryTest, ErrorsPassThrough) {
  Exec("DROP TABLE assets");
  EXPECT_FALSE(UserAssetsPage(repo_, kLibraryUser, 1, 40, {}));
  EXPECT_FALSE(UserAssetFacets(repo_, kLibraryUser, ""));
  EXPECT_FALSE(UserAssetQuickFilterCounts(repo_, kLibraryUser));
  EXPECT_FALSE(UserAssetProjectCounts(repo_, kLibraryUser));
  EXPECT_FALSE(UserAssetGeneratedCounts(repo_, kLibraryUser));
  EXPECT_FALSE(UserAssetSideCounts(repo_, kLibraryUser, "", std::nullopt));
}

}  // namespace
}  // namespace zolvex::repository
