/*
 * Exercises linking library assets to a project, then versioning, recategorising, unlinking,
 * summarising and paging them. The fixture seeds two projects of one user, and its helpers build
 * asset and link records that the tests hand to the store functions. Folders, versions, shots and
 * references go in as plain SQL, so a test can set up states without running the guarded writes it
 * is checking. Results are read back through the store functions or as counts over the tables, and
 * the project revision shows whether a write took effect.
 */
#include "store/repository/core/test_store.h"
#include "store/repository/projects/guards.h"
#include "store/repository/projects/project_assets.h"

namespace zolvex::repository {
namespace {

class ProjectAssetStoreTest : public StoreTest {
 protected:
  // Both projects belong to u1 and start at revision 1, the base from which the tests work out
  // expected revisions. With p2 owned by the same user, a refusal that involves it comes from the
  // project boundary and not from ownership.
  void SetUp() override {
    StoreTest::SetUp();
    for (std::string id : {"p1", "p2"}) {
      model::Project p;
      p.id = id;
      p.user_id = "u1";
      p.name = "name-" + id;
      p.type = "short-drama";
      p.status = "active";
      p.revision = 1;
      p.created_at = p.updated_at = clock_.Now();
      ASSERT_TRUE(sqldb::Insert(*db_, p));
    }
  }
  // Builds the record without storing it. The clock moves on by one second per call, so assets
  // built in separate statements have distinct, increasing times; the newest-first order expected
  // in the paging test depends on that.
  model::Asset Asset(std::string id, std::string title, std::string category = "prop") {
    model::Asset a;
    a.id = std::move(id);
    a.user_id = "u1";
    a.kind = "image";
    a.category = std::move(category);
    a.status = "confirmed";
    a.title = std::move(title);
    a.payload_json = "{}";
    clock_.Advance(std::chrono::seconds(1));
    a.created_at = a.updated_at = clock_.Now();
    return a;
  }
  // The id is put together from project and asset before both strings are moved out below. The
  // same pair therefore gives the same id, for example "l-p1-a1".
  model::ProjectAssetLink Link(std::string asset, std::string project = "p1",
                               std::string folder = "", int position = 0) {
    model::ProjectAssetLink l;
    l.id = "l-" + project + "-" + asset;
    l.project_id = std::move(project);
    l.asset_id = std::move(asset);
    l.folder_id = std::move(folder);
    l.position = position;
    l.created_at = clock_.Now();
    return l;
  }
  // Links a fresh asset to p1 through the store and expects true, the answer for a link that did
  // not exist before. The call raises the revision of p1, so after one LinkNew the project stands
  // at 2.
  void LinkNew(std::string id, std::string title, std::string folder = "", int position = 0,
               std::string category = "prop") {
    auto r = LinkProjectAsset(repo_, Asset(id, title, category), std::nullopt,
                              Link(id, "p1", folder, position));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(*r);
  }
  // Inserts the folder at the top level of the given project, with its id doubling as name and
  // name key.
  void Folder(std::string id, std::string project) {
    Exec(
        "INSERT INTO project_asset_folders (id, project_id, parent_id, name, name_key, style, "
        "theme, position, created_at, updated_at) VALUES (?, ?, '', ?, ?, 'glass', 'aurora', 0, "
        "?, ?)",
        {id, project, id, id, clock_.Now(), clock_.Now()});
  }
  int64_t Revision(std::string_view p = "p1") {
    return Count("SELECT revision FROM projects WHERE id = ?", {p});
  }
};

TEST_F(ProjectAssetStoreTest, LinkStoresOnceAndKeepsTheLibrarysOwnFields) {
  model::Asset stored = Asset("a1", "Library title");
  ASSERT_TRUE(sqldb::Insert(*db_, stored));
  // Same id as the stored library row, but with another title, category and status, so each column
  // shows afterwards which of the two records it was taken from.
  model::Asset incoming = Asset("a1", "Other title", "character");
  incoming.status = "draft";
  auto first = LinkProjectAsset(repo_, incoming, std::nullopt, Link("a1"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(*first);
  EXPECT_EQ(Revision(), 2);
  // The title stays that of the library row, while category and status come from the incoming
  // record.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets WHERE title = 'Library title' AND category = "
                  "'character' AND status = 'draft'"),
            1);
  // Linking the same pair again is not an error: the call succeeds with false and leaves the
  // revision at 2.
  auto again = LinkProjectAsset(repo_, incoming, std::nullopt, Link("a1"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(Revision(), 2);

  // The folder exists but belongs to p2, so a link of p1 must not point into it. The refusal also
  // leaves no row for a2, which shows that the asset and its link are stored together or not at
  // all.
  Folder("f2", "p2");
  auto foreign = LinkProjectAsset(repo_, Asset("a2", "x"), std::nullopt, Link("a2", "p1", "f2"));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(kErrNotFound));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets WHERE id = 'a2'"), 0);
}

TEST_F(ProjectAssetStoreTest, PositionsAndVersionsCountOnFromTheHighest) {
  Folder("f1", "p1");
  // With no links in the folder the first position is 0.
  auto empty = NextProjectAssetPosition(repo_, "p1", "f1");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);
  // The gap between 1 and 5 tells the highest position plus one, which is 6, from a count of the
  // rows, which would give 3.
  for (auto [id, pos] : {std::pair{"a", 0}, std::pair{"b", 1}, std::pair{"c", 5}}) {
    LinkNew(id, id, "f1", pos);
  }
  EXPECT_EQ(*NextProjectAssetPosition(repo_, "p1", "f1"), 6);
  // Positions are counted per folder: the top level is still empty although f1 holds three assets.
  EXPECT_EQ(*NextProjectAssetPosition(repo_, "p1", ""), 0);

  // Versions 1 and 3 leave a gap at 2 that must not be filled; the next version is 3 + 1 = 4.
  for (int n : {1, 3}) {
    Exec(
        "INSERT INTO asset_versions (id, asset_id, version, status, definition_json, prompt, "
        "note, created_at, updated_at) VALUES (?, 'a', ?, 'ready', '{}', '', '', ?, ?)",
        {"v" + std::to_string(n), n, clock_.Now(), clock_.Now()});
  }
  model::Asset a = Asset("a", "a");
  model::AssetVersion v;
  v.id = "v4";
  v.asset_id = "a";
  v.status = "draft";
  v.definition_json = "{}";
  // The call writes the chosen number back into v. The asset was passed as confirmed, yet its
  // stored row ends up with the version's status, draft, and with the new version as its primary
  // one.
  ASSERT_TRUE(CreateProjectAssetVersionAndBump(repo_, "u1", "p1", a, v));
  EXPECT_EQ(v.version, 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets WHERE id = 'a' AND status = 'draft' AND "
                  "primary_version_id = 'v4'"),
            1);
  // Project p2 exists and belongs to u1 but does not link the asset, and that alone makes the
  // asset not found there.
  auto forP2 = CreateProjectAssetVersionAndBump(repo_, "u1", "p2", a, v);
  ASSERT_FALSE(forP2);
  EXPECT_TRUE(forP2.error().Is(kErrNotFound));
}

TEST_F(ProjectAssetStoreTest, CategoryChangeComparesTheRevisionAndUnlinkWaitsForShots) {
  LinkNew("a", "a");
  model::Asset a = Asset("a", "a", "environment");
  // LinkNew has already raised the revision from 1 to 2, so 1 is out of date. The category must
  // still read 'prop' after the refusal.
  auto stale = UpdateProjectAssetCategoryAndBump(repo_, "u1", "p1", 1, a);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(kErrProjectRevisionChanged));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets WHERE category = 'prop'"), 1);
  ASSERT_TRUE(UpdateProjectAssetCategoryAndBump(repo_, "u1", "p1", Revision(), a));

  // One version of the asset is used in two ways: by a shot that starts out in p2, and by a
  // representation, which hangs on the version and has no shot.
  Exec(
      "INSERT INTO asset_versions (id, asset_id, version, status, definition_json, prompt, note, "
      "created_at, updated_at) VALUES ('v1', 'a', 1, 'ready', '{}', '', '', ?, ?)",
      {clock_.Now(), clock_.Now()});
  Exec(
      "INSERT INTO shots (id, project_id, unit_id, title, description, position, duration_ms, "
      "status, created_at, updated_at) VALUES ('s1', ?, '', 't', 'd', 0, 0, 'draft', ?, ?)",
      {std::string("p2"), clock_.Now(), clock_.Now()});
  Exec(
      "INSERT INTO shot_asset_references (id, shot_id, asset_version_id, role, status, "
      "created_at) VALUES ('r1', 's1', 'v1', 'keyframe', 'linked', ?)",
      {clock_.Now()});
  Exec(
      "INSERT INTO asset_representations (id, task_id, asset_version_id, resource_id, "
      "media_type, role, metadata_json, created_at) VALUES ('rep', 't', 'v1', 'res', 'image', "
      "'output', '{}', ?)",
      {clock_.Now()});
  // A shot of another project references it: the roles of this project
  // come from the representation alone, and the unlink may go on...
  auto roles = ProjectAssetUsageRoles(repo_, "p1", "a");
  ASSERT_TRUE(roles);
  EXPECT_EQ(*roles, (std::vector<std::string>{"output"}));
  // Moving the shot into p1 makes its reference count, so keyframe joins output. The expected list
  // is in alphabetical order.
  Exec("UPDATE shots SET project_id = 'p1' WHERE id = 's1'");
  roles = ProjectAssetUsageRoles(repo_, "p1", "a");
  ASSERT_TRUE(roles);
  EXPECT_EQ(*roles, (std::vector<std::string>{"keyframe", "output"}));
  // ...until a shot of this project does.
  const int64_t before = Revision();
  auto held = UnlinkProjectAssetAndBump(repo_, "u1", "p1", "a");
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().Is(kErrProjectAssetStillReferenced));
  // The representation of v1 stays in place, so the unlink that now succeeds shows that shot
  // references block it and representations do not.
  Exec("DELETE FROM shot_asset_references");
  ASSERT_TRUE(UnlinkProjectAssetAndBump(repo_, "u1", "p1", "a"));
  EXPECT_EQ(Revision(), before + 1);
  // Unlinking removes the project's link and keeps the asset in the library, so a second unlink
  // finds no link and reports not found.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets WHERE id = 'a'"), 1);
  auto gone = UnlinkProjectAssetAndBump(repo_, "u1", "p1", "a");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kErrNotFound));
}

// Compares the batched summary read with the single reads for the same assets, so the two cannot
// drift apart in how they count versions, collect roles or pick links.
TEST_F(ProjectAssetStoreTest, SummaryRowsOfManyAssetsAgreeWithTheirOwnReads) {
  LinkNew("a", "a", "", 0);
  LinkNew("b", "b", "", 1);
  LinkNew("c", "c", "", 2);
  ASSERT_TRUE(
      LinkProjectAsset(repo_, Asset("elsewhere", "e"), std::nullopt, Link("elsewhere", "p2")));
  auto version = [&](std::string id, std::string asset, int n) {
    Exec(
        "INSERT INTO asset_versions (id, asset_id, version, status, definition_json, prompt, "
        "note, created_at, updated_at) VALUES (?, ?, ?, 'ready', '{}', '', '', ?, ?)",
        {id, asset, n, clock_.Now(), clock_.Now()});
  };
  version("a1", "a", 1);
  version("a2", "a", 2);
  version("b1", "b", 1);
  version("e1", "elsewhere", 1);
  // Shot s1 is the one inside p1; s0 and s2 lie on either side of it in p2, so references from a
  // foreign project come both before and after its own.
  for (auto [shot, project] :
       {std::pair{"s0", "p2"}, std::pair{"s1", "p1"}, std::pair{"s2", "p2"}}) {
    Exec(
        "INSERT INTO shots (id, project_id, unit_id, title, description, position, duration_ms, "
        "status, created_at, updated_at) VALUES (?, ?, '', 't', 'd', 0, 0, 'draft', ?, ?)",
        {std::string(shot), std::string(project), clock_.Now(), clock_.Now()});
  }
  auto reference = [&](std::string id, std::string shot, std::string version, std::string role) {
    Exec(
        "INSERT INTO shot_asset_references (id, shot_id, asset_version_id, role, status, "
        "created_at) VALUES (?, ?, ?, ?, 'linked', ?)",
        {id, shot, version, role, clock_.Now()});
  };
  // Roles of both versions of a, one shared by both, one from a shot of
  // another project that must not count, and an empty one.
  reference("r1", "s1", "a1", "reference");
  // The keyframe role reaches asset a three times, through r2, r3 and the representation rep2, and
  // must be listed once.
  reference("r2", "s1", "a2", "keyframe");
  reference("r3", "s1", "a1", "keyframe");
  reference("r4", "s2", "b1", "start_frame");
  reference("r5", "s1", "b1", "");
  // A role first met on another project's shot, then on this project's; and
  // one met only on another project's.
  reference("r6", "s0", "a1", "storyboard");
  reference("r7", "s1", "a1", "storyboard");
  reference("r8", "s0", "a2", "output");
  Exec(
      "INSERT INTO asset_representations (id, task_id, asset_version_id, resource_id, "
      "media_type, role, metadata_json, created_at) VALUES ('rep', 't', 'b1', 'res', 'image', "
      "'front', '{}', ?), ('rep2', 't', 'a2', 'res', 'image', 'keyframe', '{}', ?)",
      {clock_.Now(), clock_.Now()});

  // The ids are out of order and include an asset linked to p2 and one that does not exist;
  // neither may fail the read.
  const std::vector<std::string> ids = {"c", "a", "b", "elsewhere", "missing"};
  auto rows = ProjectAssetSummaryRowsOf(repo_, "p1", ids);
  ASSERT_TRUE(rows) << rows.error().Text();
  for (const std::string id : {"a", "b", "c"}) {
    auto count = AssetVersionCount(repo_, id);
    auto roles = ProjectAssetUsageRoles(repo_, "p1", id);
    auto link = ProjectAssetLink(repo_, "p1", id);
    ASSERT_TRUE(count && roles && link) << id;
    // An id without versions or roles may be absent from the maps, as c can be. The test reads
    // absence as zero or an empty list, and checks contains first because at() throws on a missing
    // key.
    const int64_t batched_count =
        rows->version_counts.contains(id) ? rows->version_counts.at(id) : 0;
    EXPECT_EQ(batched_count, *count) << id;
    const std::vector<std::string> batched_roles =
        rows->usage_roles.contains(id) ? rows->usage_roles.at(id) : std::vector<std::string>{};
    EXPECT_EQ(batched_roles, *roles) << id;
    ASSERT_TRUE(rows->links.contains(id)) << id;
    EXPECT_EQ(rows->links.at(id).id, link->id);
    EXPECT_EQ(rows->links.at(id).position, link->position);
  }
  // Literal lists back up the comparison above, which would also pass if both reads were wrong in
  // the same way. The output role is left out because r8 sits on a shot of p2, and the blank role
  // of r5 does not appear for b.
  EXPECT_EQ(rows->usage_roles.at("a"),
            (std::vector<std::string>{"keyframe", "reference", "storyboard"}));
  EXPECT_EQ(rows->usage_roles.at("b"), (std::vector<std::string>{"front"}));
  EXPECT_FALSE(rows->links.contains("elsewhere"));
  EXPECT_FALSE(rows->links.contains("missing"));
  EXPECT_FALSE(rows->usage_roles.contains("elsewhere"));

  // An empty id list is valid input and gives empty maps, not an error.
  auto none = ProjectAssetSummaryRowsOf(repo_, "p1", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->links.empty());
}

TEST_F(ProjectAssetStoreTest, PagesFiltersSearchAndFacets) {
  Folder("f1", "p1");
  LinkNew("1", "Red Cab", "", 0, "prop");
  LinkNew("2", "abc", "f1", 0, "character");
  LinkNew("3", "a-b", "", 1, "prop");
  LinkNew("4", "x') OR 1=1 --", "", 2, "prop");
  // Takes the query by value, so setting the page size does not change the caller's. Ten rows per
  // page hold the four assets of this test, so the result depends on filter and order alone.
  auto titles = [&](ProjectAssetsQuery q) {
    q.page_size = 10;
    auto page = ProjectAssetsPage(repo_, "u1", "p1", q);
    EXPECT_TRUE(page) << page.error().Text();
    std::vector<std::string> out;
    if (page) {
      for (const auto& a : page->assets) out.push_back(a.title);
    }
    return out;
  };
  EXPECT_EQ(titles({}), (std::vector<std::string>{"x') OR 1=1 --", "a-b", "abc", "Red Cab"}));
  ProjectAssetsQuery q;
  // The search is trimmed and ignores case: " AB " finds "abc" and "Red Cab", but not "a-b", where
  // the letters are not adjacent.
  q.search = " AB ";
  EXPECT_EQ(titles(q), (std::vector<std::string>{"abc", "Red Cab"}));
  // The underscore matches the character between a and b in "a-b". "abc" has nothing between them
  // and stays out.
  q.search = "a_b";
  EXPECT_EQ(titles(q), (std::vector<std::string>{"a-b"}));
  // The quote is searched for as ordinary text: one title contains it, whereas a text spliced into
  // the statement could have matched all four.
  q.search = "') OR 1=1";
  EXPECT_EQ(titles(q), (std::vector<std::string>{"x') OR 1=1 --"}));
  q = {};
  // A blank folder id selects the top level, which holds three of the four assets. Leaving
  // folder_id unset, as in the first query, applies no folder filter.
  q.folder_id = " ";
  EXPECT_EQ(titles(q).size(), 3u);
  q.folder_id = "f1";
  q.category = "character";
  EXPECT_EQ(titles(q), (std::vector<std::string>{"abc"}));
  q = {};
  // Page 2 of three rows skips the three newest of four and leaves the oldest, while the total
  // still counts all four.
  q.page = 2;
  q.page_size = 3;
  auto second = ProjectAssetsPage(repo_, "u1", "p1", q);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->total, 4);
  ASSERT_EQ(second->assets.size(), 1u);
  EXPECT_EQ(second->assets[0].title, "Red Cab");

  auto facets = ProjectAssetFacets(repo_, "p1");
  ASSERT_TRUE(facets);
  // Maps make the comparison independent of the order in which facets arrive. The blank folder key
  // stands for the top level.
  std::map<std::string, int64_t> categories, folders;
  for (const auto& r : facets->categories) categories[r.key] = r.count;
  for (const auto& r : facets->folders) folders[r.key] = r.count;
  EXPECT_EQ(categories, (std::map<std::string, int64_t>{{"character", 1}, {"prop", 3}}));
  EXPECT_EQ(folders, (std::map<std::string, int64_t>{{"", 3}, {"f1", 1}}));

  // A page's total counts what its filter matches, while its facets count
  // the whole project, as the standalone read does.
  const struct {
    std::string category, status, search;
    std::optional<std::string> folder;
    int64_t total;
  } totals[] = {
      {"prop", "", "", std::nullopt, 3},  {"prop", "", "ab", std::nullopt, 1},
      {"", "", "ab", std::nullopt, 2},    {"", "", "", std::string("f1"), 1},
      {"", "draft", "", std::nullopt, 0},
  };
  // For example, category prop with search "ab" leaves just "Red Cab", since "abc" is a character;
  // without the category both match. Status draft matches none, because the helper builds
  // confirmed assets, yet the facets must stay those of the whole project.
  for (const auto& c : totals) {
    ProjectAssetsQuery query;
    query.category = c.category;
    query.status = c.status;
    query.search = c.search;
    query.folder_id = c.folder;
    auto page = ProjectAssetsPage(repo_, "u1", "p1", query);
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(page->total, c.total);
    EXPECT_EQ(static_cast<int64_t>(page->assets.size()), c.total);
    std::map<std::string, int64_t> page_categories, page_folders;
    for (const auto& r : page->facets.categories) page_categories[r.key] = r.count;
    for (const auto& r : page->facets.folders) page_folders[r.key] = r.count;
    EXPECT_EQ(page_categories, categories);
    EXPECT_EQ(page_folders, folders);
  }
  // Another user's read of the project succeeds with an empty page, unlike the guarded writes,
  // which fail with not found.
  auto foreign = ProjectAssetsPage(repo_, "u2", "p1", {});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->total, 0);
  EXPECT_TRUE(foreign->assets.empty());
}

}  // namespace
}  // namespace zolvex::repository
