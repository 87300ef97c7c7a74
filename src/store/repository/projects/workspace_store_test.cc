/*
 * Checks the workspace reads against rows inserted with plain SQL, so no repository write takes
 * part in the setup. The fixture's helpers fill project p1 and user u1, and most of them move the
 * shared clock forward a second first, which makes creation order definite. The tests insert rows
 * in an order that differs from the expected one and add near misses, such as another chapter,
 * another user or an unlinked asset, that the reads must leave out.
 */
#include "store/repository/core/test_store.h"
#include "store/repository/projects/workspace.h"

namespace zolvex::repository {
namespace {

class WorkspaceStoreTest : public StoreTest {
 protected:
  // Leaves the clock alone, so shots inserted in a row can share a creation time; tests tell them
  // apart by position. The id doubles as the title.
  void Shot(std::string id, std::string unit, int position) {
    Exec(
        "INSERT INTO shots (id, project_id, unit_id, current_revision_id, title, description, "
        "position, duration_ms, status, created_at, updated_at) VALUES (?, 'p1', ?, '', ?, '', ?, "
        "0, 'draft', ?, ?)",
        {id, unit, id, position, clock_.Now(), clock_.Now()});
  }
  // The version is given by the caller and the clock moves first, so a test can store version 2
  // before version 1 and see that creation time doesn't decide the order.
  void Revision(std::string id, std::string shot, int version) {
    clock_.Advance(std::chrono::seconds(1));
    Exec(
        "INSERT INTO shot_revisions (id, shot_id, version, plot_description, action_beats_json, "
        "created_at) VALUES (?, ?, ?, 'p', '[]', ?)",
        {id, shot, version, clock_.Now()});
  }
  // Stores a confirmed asset of u1 with two versions, named after it: "used" gets used-v1 and
  // used-v2. All its rows share one instant, since the clock moves once, at the start.
  void Asset(std::string id, bool linked) {
    clock_.Advance(std::chrono::seconds(1));
    Exec(
        "INSERT INTO assets (id, user_id, kind, category, status, title, payload_json, "
        "created_at, updated_at) VALUES (?, 'u1', 'image', 'prop', 'confirmed', ?, '{}', ?, ?)",
        {id, id, clock_.Now(), clock_.Now()});
    for (int v = 1; v <= 2; ++v) {
      Exec(
          "INSERT INTO asset_versions (id, asset_id, version, status, definition_json, prompt, "
          "note, created_at, updated_at) VALUES (?, ?, ?, 'confirmed', '{}', '', '', ?, ?)",
          {id + "-v" + std::to_string(v), id, v, clock_.Now(), clock_.Now()});
    }
    // Without this row the asset exists but belongs to no project, which is the case the
    // linked-only reads must drop.
    if (linked) {
      Exec(
          "INSERT INTO project_asset_links (id, project_id, asset_id, folder_id, position, "
          "created_at) VALUES (?, 'p1', ?, '', 0, ?)",
          {"l-" + id, id, clock_.Now()});
    }
  }
  // The row id joins shot and version, as in "s1used-v1", so a test should add each pair once.
  void Reference(std::string shot, std::string version) {
    clock_.Advance(std::chrono::seconds(1));
    Exec(
        "INSERT INTO shot_asset_references (id, shot_id, asset_version_id, role, status, "
        "created_at) VALUES (?, ?, ?, 'reference', 'linked', ?)",
        {shot + version, shot, version, clock_.Now()});
  }
};

// Shots and revisions go in backwards: s2 before s1, and s2-r2 before s2-r1. The expected order
// therefore can come only from shot position and then version, and x in chapter c2 must not
// appear.
TEST_F(WorkspaceStoreTest, ChapterReadsKeepToTheChapterAndTheirOrder) {
  Shot("s2", "c1", 1);
  Shot("s1", "c1", 0);
  Shot("x", "c2", 0);
  Revision("s2-r2", "s2", 2);
  Revision("s2-r1", "s2", 1);
  Revision("s1-r1", "s1", 1);
  Revision("x-r1", "x", 1);
  auto shots = ProjectUnitShots(repo_, "p1", "c1");
  ASSERT_TRUE(shots);
  ASSERT_EQ(shots->size(), 2u);
  EXPECT_EQ((*shots)[0].id, "s1");
  auto revisions = ProjectUnitShotRevisions(repo_, "p1", "c1");
  ASSERT_TRUE(revisions);
  std::vector<std::string> ids;
  for (const auto& r : *revisions) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"s1-r1", "s2-r1", "s2-r2"}));
  EXPECT_TRUE(ProjectUnitShots(repo_, "p1", "empty")->empty());
  EXPECT_TRUE(ProjectUnitShotRevisions(repo_, "p1", "empty")->empty());
}

TEST_F(WorkspaceStoreTest, AssetsByIDComeOnceAndOnlyWhileLinked) {
  Shot("s1", "c1", 0);
  Shot("s2", "c1", 1);
  Shot("s3", "c1", 2);
  Shot("x", "c2", 0);
  Asset("used", true);
  Asset("unlinked", false);
  Asset("idle", true);
  Asset("elsewhere", true);
  Reference("s1", "used-v1");
  Reference("s2", "used-v2");
  Reference("s3", "used-v2");
  Reference("s1", "unlinked-v1");
  Reference("x", "elsewhere-v1");
  // Four ids, one result: "used" is asked twice but comes once, "unlinked" has no project link,
  // and "missing" has no row at all.
  const std::string asked[] = {"used", "unlinked", "used", "missing"};
  auto assets = ProjectAssetsByIDs(repo_, "u1", "p1", asked);
  ASSERT_TRUE(assets) << assets.error().Text();
  ASSERT_EQ(assets->size(), 1u);
  EXPECT_EQ(assets->front().id, "used");
  EXPECT_TRUE(ProjectAssetsByIDs(repo_, "u2", "p1", asked)->empty());
  EXPECT_TRUE(ProjectAssetsByIDs(repo_, "u1", "p1", {})->empty());
  // Three references to "used" and one to "unlinked" make four: this read doesn't look at asset
  // links. The reference held by x is in c2 and isn't counted.
  EXPECT_EQ(ProjectUnitShotAssetReferences(repo_, "p1", "c1")->size(), 4u);
  // Two remain: used-v1 once despite being listed twice, and idle-v2, whose asset is linked though
  // no shot refers to it. unlinked-v1 drops out for want of a link.
  const std::string wanted[] = {"used-v1", "used-v1", "unlinked-v1", "idle-v2"};
  auto versions = ProjectAssetVersionsByIDs(repo_, "p1", wanted);
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->size(), 2u);
  EXPECT_TRUE(ProjectAssetVersionsByIDs(repo_, "p1", {})->empty());
  EXPECT_TRUE(AssetRepresentationsByVersionIDs(repo_, {})->empty());
}

TEST_F(WorkspaceStoreTest, AssetsByIDComeNewestFirstAndImagesByVersionAndRole) {
  Shot("s1", "c1", 0);
  Shot("s2", "c1", 1);
  Asset("older", true);
  Asset("newer", true);
  Reference("s2", "older-v1");
  Reference("s1", "newer-v2");
  Reference("s2", "newer-v1");
  // Two more updated at the instant of "newer": those three come latest
  // stored first.
  Asset("tie-stored-first", true);
  // Inserting the asset gave it a later time, so its update time is set back to that of "newer".
  // The tie then has to be settled by rowid, which follows the order of insertion.
  Exec(
      "UPDATE assets SET updated_at = (SELECT updated_at FROM assets WHERE id = 'newer') WHERE "
      "id = 'tie-stored-first'");
  Asset("tie-stored-later", true);
  Exec(
      "UPDATE assets SET updated_at = (SELECT updated_at FROM assets WHERE id = 'newer') WHERE "
      "id = 'tie-stored-later'");
  const std::string asked[] = {"tie-stored-first", "older", "newer", "tie-stored-later"};
  auto assets = ProjectAssetsByIDs(repo_, "u1", "p1", asked);
  ASSERT_TRUE(assets) << assets.error().Text();
  std::vector<std::string> ids;
  for (const auto& a : *assets) ids.push_back(a.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"tie-stored-later", "tie-stored-first", "newer", "older"}));
  int n = 0;
  // Each image gets its own second, and the insertion order differs from the sorted one, so a sort
  // by creation alone would fail the check below. The first element spells out std::pair because
  // bare braces give the compiler no type to deduce.
  for (auto [version, role] : {std::pair{"older-v1", "sheet"},
                               {"newer-v1", "sheet"},
                               {"older-v1", "front"},
                               {"newer-v1", "back"}}) {
    clock_.Advance(std::chrono::seconds(1));
    Exec(
        "INSERT INTO asset_representations (id, task_id, asset_version_id, resource_id, "
        "media_type, role, metadata_json, created_at) VALUES (?, ?, ?, ?, 'image', ?, 'null', ?)",
        {"rep" + std::to_string(n), "t" + std::to_string(n), version, "res" + std::to_string(n),
         role, clock_.Now()});
    ++n;
  }
  // older-v1 is listed twice, yet its two images must come once each, giving four rows rather than
  // six.
  const std::string versions[] = {"older-v1", "newer-v1", "older-v1"};
  auto images = AssetRepresentationsByVersionIDs(repo_, versions);
  ASSERT_TRUE(images) << images.error().Text();
  std::vector<std::string> order;
  for (const auto& r : *images) order.push_back(r.asset_version_id + "/" + r.role);
  EXPECT_EQ(order, (std::vector<std::string>{"newer-v1/back", "newer-v1/sheet", "older-v1/front",
                                             "older-v1/sheet"}));
}

TEST_F(WorkspaceStoreTest, ProjectWideCandidatesShowInEveryChapter) {
  int n = 0;
  // Gives k0 to c1, k1 to the whole project and k2 to c2. Reading c1 must return k0 and k1, oldest
  // first.
  for (const char* unit : {"c1", "", "c2"}) {
    clock_.Advance(std::chrono::seconds(1));
    Exec(
        "INSERT INTO project_asset_candidates (id, project_id, unit_id, shot_id, name, name_key, "
        "category, status, source, details_json, resolved_asset_id, created_at, updated_at) "
        "VALUES (?, 'p1', ?, '', 'n', 'n', 'prop', 'pending_confirmation', '', '{}', '', ?, ?)",
        {"k" + std::to_string(n++), unit, clock_.Now(), clock_.Now()});
  }
  auto c1 = ProjectUnitAssetCandidates(repo_, "p1", "c1");
  ASSERT_TRUE(c1);
  ASSERT_EQ(c1->size(), 2u);
  EXPECT_EQ((*c1)[0].id, "k0");
  EXPECT_EQ((*c1)[1].id, "k1");
}

TEST_F(WorkspaceStoreTest, JournalRowsAreTheUsersSucceededOnes) {
  // The second row fails on status and the third on user, though it shares its operation id with
  // the first. Asking for both ids as u1 leaves just the first row.
  for (auto [user, op, status] : {std::tuple{"u1", "chapter-apply:a", "succeeded"},
                                  {"u1", "chapter-apply:b", "running"},
                                  {"u2", "chapter-apply:a", "succeeded"}}) {
    Exec(
        "INSERT INTO agent_op_records (user_id, op_id, op, payload_hash, status, result_json, "
        "turn_id, caller_kind, client_id, client_label, created_at, updated_at) VALUES (?, ?, 'o', "
        "'h', ?, '{}', '', '', '', '', ?, ?)",
        {user, op, status, clock_.Now(), clock_.Now()});
  }
  const std::string ids[] = {"chapter-apply:a", "chapter-apply:b"};
  auto rows = AgentOpRecordsForUser(repo_, "u1", ids);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().op_id, "chapter-apply:a");
  EXPECT_TRUE(AgentOpRecordsForUser(repo_, "u1", {})->empty());
}

}  // namespace
}  // namespace zolvex::repository
