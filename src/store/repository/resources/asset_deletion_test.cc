/*
 * Exercises deleting an asset, with or without its resources, and the lookups of records and
 * references that go with it. Tests insert rows with plain SQL through the StoreTest fixture, call
 * a free function on repo_, then compare row counts or the returned error. SeedAsset supplies the
 * usual starting point of asset a1, version v1 and resource r1. State condenses eight tables into
 * one string, so a test can show both what went and what stayed; a refused deletion must leave
 * that string as it was.
 */
#include "store/repository/resources/asset_deletion.h"

#include <gtest/gtest.h>

#include "store/repository/canvas/canvas_history.h"
#include "store/repository/core/test_store.h"
#include "store/repository/resources/resource_reference_registry.h"

namespace zolvex::repository {
namespace {

using Refs = std::vector<ResourceDirectReference>;

class AssetDeletionTest : public StoreTest {
 protected:
  // Asset a1 of u1 (version v1, representation rep1 of resource r1) with
  // its one resource, plus metadata that the deletion takes along.
  void SeedAsset(std::string_view status = "confirmed") {
    // The ids are fixed, so a test that seeds twice has to clear the earlier rows first.
    Exec(
        "INSERT INTO resources (id, user_id, status, object_key) VALUES ('r1', 'u1', 'ready', "
        "'k1')");
    Exec("INSERT INTO assets (id, user_id, status, title) VALUES ('a1', 'u1', ?, 'Hero')",
         {status});
    Exec("INSERT INTO asset_versions (id, asset_id) VALUES ('v1', 'a1')");
    Exec(
        "INSERT INTO asset_representations (id, asset_version_id, resource_id, role) VALUES "
        "('rep1', 'v1', 'r1', 'output')");
    Exec(
        "INSERT INTO character_voice_bindings (id, asset_version_id, voice_profile_id) VALUES "
        "('cv1', 'v1', 'vp1')");
    Exec(
        "INSERT INTO ark_private_asset_bindings (id, user_id, resource_id) VALUES ('b1', 'u1', "
        "'r1')");
  }
  // Builds a pending job for the seeded resource: user, resource id and object key repeat what
  // SeedAsset inserts. It is due at the fixture's current time.
  model::ResourceDeletionJob Job(std::string id) {
    model::ResourceDeletionJob job;
    job.id = std::move(id);
    job.user_id = "u1";
    job.resource_id = "r1";
    job.object_key = "k1";
    job.status = std::string(model::kResourceDeletionStatusPending);
    job.next_attempt_at = clock_.Now();
    return job;
  }
  // Everything the deletion may touch, as one comparable line.
  std::string State() {
    // Only row counts go in, so an update in place does not show. Each table adds its name, its
    // count and a space, which is why the expected strings end in a space; the order of the list
    // is part of the format.
    std::string s;
    for (std::string_view t : {"assets", "asset_versions", "asset_representations",
                               "character_voice_bindings", "ark_private_asset_bindings",
                               "resources", "resource_deletion_jobs", "project_asset_links"}) {
      s += std::string(t) + "=" + std::to_string(Count("SELECT COUNT(*) FROM " + std::string(t))) +
           " ";
    }
    return s;
  }
};

// The bindings and the version are not named in the call, yet they go too. The job row must
// outlive the resource row it describes: resources drops to 0 while resource_deletion_jobs becomes
// 1.
TEST_F(AssetDeletionTest, DeletesAssetMetadataResourcesAndQueuesJobs) {
  SeedAsset();
  ASSERT_TRUE(DeleteAssetAndResources(repo_, "u1", "a1", {"r1"}, {Job("j1")}));
  EXPECT_EQ(State(),
            "assets=0 asset_versions=0 asset_representations=0 character_voice_bindings=0 "
            "ark_private_asset_bindings=0 resources=0 resource_deletion_jobs=1 "
            "project_asset_links=0 ");
}

// An empty job list is valid: r1 is still removed and nothing is queued for it.
TEST_F(AssetDeletionTest, WithoutJobsOrResources) {
  SeedAsset();
  ASSERT_TRUE(DeleteAssetAndResources(repo_, "u1", "a1", {"r1"}, {}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resource_deletion_jobs"), 0);

  // SeedAsset is about to insert r1 and b1 again, so both tables are emptied first.
  Exec("DELETE FROM resources");
  Exec("DELETE FROM ark_private_asset_bindings");
  SeedAsset();
  // DeleteAsset keeps the resource and its binding but takes the metadata.
  ASSERT_TRUE(DeleteAsset(repo_, "u1", "a1"));
  EXPECT_EQ(State(),
            "assets=0 asset_versions=0 asset_representations=0 character_voice_bindings=0 "
            "ark_private_asset_bindings=1 resources=1 resource_deletion_jobs=0 "
            "project_asset_links=0 ");
}

TEST_F(AssetDeletionTest, RefusalsChangeNothing) {
  // One reason to refuse. setup is a single SQL statement run after SeedAsset, empty for none; a
  // nullopt expected_status asks for no particular status; want points at the shared error
  // constant, which lets the loop pick out the history case by address.
  struct Case {
    const char* name;
    const char* setup;
    std::optional<std::string_view> expected_status;
    const Error* want;
  };
  // The seeded asset is confirmed, so expecting archived fails with no other row added. In the
  // representation case v9 is not a version of a1, which makes rep2 an outside holder of r1. The
  // blocking texts spell the resource in two ways, resource:r1 in the canvas document and
  // /api/resources/r1/file in the task result.
  const Case cases[] = {
      {"status mismatch", "", " archived ", &kErrAssetExpectedStatusMismatch},
      {"project link",
       "INSERT INTO project_asset_links (id, project_id, asset_id) VALUES ('l1', 'p1', 'a1')",
       std::nullopt, &kErrResourceStillReferenced},
      {"other asset's representation",
       "INSERT INTO asset_representations (id, asset_version_id, resource_id) VALUES "
       "('rep2', 'v9', 'r1')",
       std::nullopt, &kErrResourceStillReferenced},
      {"canvas document",
       "INSERT INTO zadavu_projects (id, user_id, payload_json) VALUES "
       "('z1', 'u1', '{\"imageUrl\":\"resource:r1\"}')",
       std::nullopt, &kErrResourceStillReferenced},
      {"running task's result",
       "INSERT INTO tasks (id, user_id, status, result_json) VALUES "
       "('t1', 'u1', 'running', '{\"url\":\"/api/resources/r1/file\"}')",
       std::nullopt, &kErrResourceStillReferenced},
      {"canvas history",
       "INSERT INTO zadavu_snapshots (id, zadavu_id, user_id, revision, payload_json, "
       "content_updated_at, "
       "created_at) VALUES ('s1', 'z1', 'u1', 1, '{}', '2026-01-01 00:00:00+00:00', "
       "'2026-01-01 00:00:00+00:00')",
       std::nullopt, &kErrResourceReferencedByCanvasHistory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeedAsset();
    if (*c.setup) Exec(c.setup);
    // This case needs two rows and setup holds just the snapshot; the second row ties s1 to r1.
    if (c.want == &kErrResourceReferencedByCanvasHistory) {
      Exec("INSERT INTO zadavu_snapshot_resources (snapshot_id, resource_id) VALUES ('s1', 'r1')");
    }
    // Taken after the setup rows, so a blocking project link counts as 1 both before and after.
    std::string before = State();
    auto st = DeleteAssetAndResources(repo_, "u1", "a1", {"r1"}, {Job("j1")}, c.expected_status);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Text();
    EXPECT_EQ(State(), before);
    // The cases share one database, so seeded and setup rows are cleared before the next round.
    // resource_deletion_jobs is not listed because a refused call must not have queued a job.
    for (std::string_view t :
         {"zadavu_snapshot_resources", "zadavu_snapshots", "assets", "asset_versions",
          "asset_representations", "character_voice_bindings", "ark_private_asset_bindings",
          "resources", "project_asset_links", "zadavu_projects", "tasks"}) {
      Exec("DELETE FROM " + std::string(t));
    }
  }
}

// A running task's result blocks the deletion; once the task has succeeded, neither its result nor
// its log holds r1 back. The expected status equals the seeded one, so the passing side of the
// status check is covered as well.
TEST_F(AssetDeletionTest, FinishedTaskResultsAndTheirLogsDoNotBlockTheAsset) {
  SeedAsset();
  Exec(
      "INSERT INTO tasks (id, user_id, status, result_json) VALUES "
      "('t1', 'u1', 'succeeded', '{\"url\":\"resource:r1\"}')");
  Exec(
      "INSERT INTO task_logs (id, user_id, task_id, payload) VALUES "
      "('l1', 'u1', 't1', '{\"imageUrl\":\"resource:r1\"}')");
  ASSERT_TRUE(DeleteAssetAndResources(repo_, "u1", "a1", {"r1"}, {}, "confirmed"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 0);
}

TEST_F(AssetDeletionTest, AnotherUsersAssetIsNotFound) {
  SeedAsset();
  // The owner is part of the lookup: u2 gets kErrNotFound rather than a separate refusal.
  auto st = DeleteAsset(repo_, "u2", "a1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrNotFound));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets"), 1);
}

TEST_F(AssetDeletionTest, Reads) {
  SeedAsset();
  Exec("INSERT INTO asset_versions (id, asset_id) VALUES ('v2', 'a1')");
  // rep2 names r2, which has no row in resources, and is still counted below.
  Exec(
      "INSERT INTO asset_representations (id, asset_version_id, resource_id) VALUES ('rep2', 'v2', "
      "'r2')");
  auto records = AssetResourceRecords(repo_, "a1");
  ASSERT_TRUE(records);
  EXPECT_EQ(records->versions.size(), 2u);
  EXPECT_EQ(records->representations.size(), 2u);
  // An unknown asset gives empty lists, not an error.
  auto none = AssetResourceRecords(repo_, "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->versions.empty() && none->representations.empty());

  // Of the three ids asked for, r9 belongs to u2 and gone does not exist. Both are left out
  // without an error, so a caller must compare sizes to notice.
  Exec("INSERT INTO resources (id, user_id) VALUES ('r9', 'u2')");
  auto mine = ResourcesForUserIDs(repo_, "u1", {"r1", "r9", "gone"});
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].id, "r1");
  EXPECT_TRUE(ResourcesForUserIDs(repo_, "u1", {})->empty());
}

TEST_F(AssetDeletionTest, StorageReferenceCountTreatsBlankAndLocalAlike) {
  // x1 to x4 share endpoint, bucket and key and differ only in provider; x5 has another key and
  // must not be counted for k.
  Exec(
      "INSERT INTO resources (id, user_id, provider, endpoint, bucket, object_key) VALUES "
      "('x1', 'u1', '', 'e', 'b', 'k'), ('x2', 'u1', 'local', 'e', 'b', 'k'), "
      "('x3', 'u1', 'LOCAL', 'e', 'b', 'k'), ('x4', 'u1', 's3', 'e', 'b', 'k'), "
      "('x5', 'u1', 's3', 'e', 'b', 'other')");
  // A failed query marks the test failed and yields -1, which matches none of the expected counts.
  auto count = [&](std::string provider, std::vector<std::string> excluded) {
    model::Resource r;
    r.provider = std::move(provider);
    r.endpoint = "e";
    r.bucket = "b";
    r.object_key = "k";
    auto n = ResourceStorageReferenceCount(repo_, &r, excluded);
    EXPECT_TRUE(n);
    return n ? *n : -1;
  };
  // The argument is trimmed and lower-cased before matching, while stored providers are compared
  // as they are.
  EXPECT_EQ(count("  LOCAL ", {}), 2);  // "" and "local", not "LOCAL"
  // Blank matches x1 and x2 as well; leaving out x1 gives 2 - 1 = 1.
  EXPECT_EQ(count("", {"x1"}), 1);
  EXPECT_EQ(count("s3", {}), 1);
  EXPECT_EQ(count("s3", {"x4"}), 0);
  EXPECT_EQ(*ResourceStorageReferenceCount(repo_, nullptr, {}), 0);
}

TEST_F(AssetDeletionTest, BusinessReferencesListEachQueryOnce) {
  SeedAsset();
  Exec(
      "INSERT INTO projects (id, user_id, name) VALUES ('p1', 'u1', 'Drama'), ('p2', 'u2', 'Not "
      "mine')");
  // l3 ties the same asset to p2 of another user, so a query without the owner check would list
  // that project too.
  Exec(
      "INSERT INTO project_asset_links (id, project_id, asset_id) VALUES "
      "('l1', 'p1', 'a1'), ('l3', 'p2', 'a1')");
  Exec(
      "INSERT INTO project_asset_candidates (id, project_id, resolved_asset_id) VALUES "
      "('c1', 'p1', 'a1'), ('c2', 'p1', 'a1')");
  Exec("INSERT INTO shots (id, project_id, title) VALUES ('s1', 'p1', 'Opening')");
  // Reaches a1 through its version v1, and the project through shot s1.
  Exec(
      "INSERT INTO shot_asset_references (id, shot_id, asset_version_id) VALUES ('sr1', 's1', "
      "'v1')");
  auto refs = AssetBusinessReferences(repo_, "u1", "a1");
  ASSERT_TRUE(refs);
  // Link, shot reference, candidates: one row per query however many rows
  // each has, and nothing of another user's project.
  const ResourceDirectReference p1{"项目", "p1", "Drama", ""};
  // Three equal rows are expected: one for l1, one for sr1, and one for c1 and c2 together. Rows
  // are not merged across queries, even though each names p1.
  EXPECT_EQ(*refs, (Refs{p1, p1, p1}));
  // The links block the deletion itself too.
  auto st = DeleteAsset(repo_, "u1", "a1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrResourceStillReferenced));
}

}  // namespace
}  // namespace zolvex::repository
