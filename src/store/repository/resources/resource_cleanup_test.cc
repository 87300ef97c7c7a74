/*
 * Checks the transactional delete of detached resources against a SQLite store. The fixture seeds
 * two resources of one user, and its helpers read them back as a caller would, take a reference
 * snapshot and build pending jobs. The tests then put a reference, a write or a missing row before
 * or after the snapshot and look at which error comes back. The order of snapshot, write and
 * delete decides the outcome, because a watermark is judged against what changed after it was
 * taken. Row counts after a refusal show that nothing was half done.
 */
#include "store/repository/resources/resource_cleanup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/repository/core/test_store.h"
#include "store/repository/resources/asset_deletion.h"
#include "store/repository/resources/resource_store.h"

namespace zolvex::repository {
namespace {

class ResourceCleanupTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    repo_.SetSingleProcess(true);
    // Both rows belong to u1, so a count of 2 in the tests below means that no resource was
    // deleted.
    Exec(
        "INSERT INTO resources (id, user_id, status, object_key) VALUES "
        "('r1', 'u1', 'ready', 'k1'), ('r2', 'u1', 'ready', 'k2')");
  }
  // Reads full rows because the delete takes them as the caller read them. An id that is not found
  // fails the test and is left out, while a repeated id yields two equal entries.
  std::vector<model::Resource> Rows(std::initializer_list<std::string_view> ids) {
    std::vector<model::Resource> out;
    for (auto id : ids) {
      auto r = ResourceForUser(repo_, "u1", id);
      EXPECT_TRUE(r) << id;
      if (r) out.push_back(*r);
    }
    return out;
  }
  model::ResourceDeletionJob Job(std::string id, std::string resource_id) {
    model::ResourceDeletionJob job;
    job.id = std::move(id);
    job.user_id = "u1";
    job.resource_id = std::move(resource_id);
    job.status = std::string(model::kResourceDeletionStatusPending);
    job.next_attempt_at = clock_.Now();
    return job;
  }
  // Returns just the watermark of a snapshot over `ids`. On failure the nullopt would select the
  // strict path without a watermark, but the expectation has already failed the test by then.
  std::optional<SQLiteSnapshotWatermark> Snapshot(const std::vector<std::string>& ids) {
    auto snap = TakeResourceReferenceSnapshot(repo_, "u1", "", ids);
    EXPECT_TRUE(snap) << snap.error().Text();
    if (!snap) return std::nullopt;
    EXPECT_TRUE(snap->watermark.valid());
    return snap->watermark;
  }
  int64_t Resources() { return Count("SELECT COUNT(*) FROM resources"); }
  int64_t Jobs() { return Count("SELECT COUNT(*) FROM resource_deletion_jobs"); }
};

TEST_F(ResourceCleanupTest, AFailedTasksLogBlocksCleanupButNotTheAssetsDeletion) {
  Exec("INSERT INTO tasks (id, user_id, status) VALUES ('t1', 'u1', 'failed')");
  Exec(
      "INSERT INTO task_logs (id, user_id, task_id, payload) VALUES "
      "('l1', 'u1', 't1', '{\"imageUrl\":\"resource:r1\"}')");
  // No watermark is passed, so the documents are searched and the log of the failed task still
  // counts as a reference to r1.
  auto st = DeleteDetachedResources(repo_, Rows({"r1"}), {Job("j1", "r1")});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrResourceStillReferenced));
  EXPECT_EQ(st.error().Text(), "resource cleanup resource is still directly referenced");
  EXPECT_EQ(Resources(), 2);
  EXPECT_EQ(Jobs(), 0);

  Exec("INSERT INTO assets (id, user_id, status) VALUES ('a1', 'u1', 'confirmed')");
  Exec("INSERT INTO asset_versions (id, asset_id) VALUES ('v1', 'a1')");
  Exec(
      "INSERT INTO asset_representations (id, asset_version_id, resource_id) VALUES "
      "('rep1', 'v1', 'r1')");
  // The same log still names r1, yet this path accepts the deletion. One of the two seeded
  // resources goes and r2 stays, hence the count of 1.
  ASSERT_TRUE(DeleteAssetAndResources(repo_, "u1", "a1", {"r1"}, {Job("j1", "r1")}));
  EXPECT_EQ(Resources(), 1);
  EXPECT_EQ(Jobs(), 1);
}

TEST_F(ResourceCleanupTest, AnyWriteAfterTheSnapshotRefusesTheCleanup) {
  Exec("INSERT INTO tasks (id, user_id, status, progress) VALUES ('t1', 'u1', 'running', 0)");
  const std::pair<const char*, std::function<void()>> writes[] = {
      {"task progress", [&] { Exec("UPDATE tasks SET progress = progress + 1 WHERE id = 't1'"); }},
      {"new log naming the resource",
       [&] {
         Exec(
             "INSERT INTO task_logs (id, user_id, task_id, payload) VALUES "
             "(?, 'u1', 't1', '{\"imageUrl\":\"resource:r1\"}')",
             {NewRepositoryID().value()});
       }},
      {"unrelated table",
       [&] { Exec("INSERT INTO shots (id, title) VALUES (?, 'x')", {NewRepositoryID().value()}); }},
      {"another process",
       [&] {
         auto other = sqldb::Db::Open((dir_.path() / "vexilane.db").string());
         // A failed ASSERT here returns from the lambda alone; the loop below still runs its
         // delete and reports that result too.
         ASSERT_TRUE(other);
         auto r = (*other)->Exec("UPDATE tasks SET progress = progress + 1");
         ASSERT_TRUE(r) << r.error().Text();
       }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    // Taken anew in each round because the writes of earlier rounds stay in the database. An old
    // watermark would already be stale, and the round would prove nothing about its own write.
    auto w = Snapshot({"r1"});
    write();
    auto st = DeleteDetachedResources(repo_, Rows({"r1"}), {Job("j1", "r1")}, w);
    ASSERT_FALSE(st);
    // From the second case on, a stored log names r1, and still the watermark error is the one
    // expected, not kErrResourceStillReferenced.
    EXPECT_TRUE(st.error().Is(kErrResourceCleanupWatermarkChanged)) << st.error().Text();
    EXPECT_EQ(st.error().Text(), "resource cleanup snapshot watermark changed");
    EXPECT_EQ(Resources(), 2);
    EXPECT_EQ(Jobs(), 0);
  }
}

TEST_F(ResourceCleanupTest, AnUnchangedSnapshotSkipsTheDocumentScan) {
  Exec("INSERT INTO tasks (id, user_id, status) VALUES ('t1', 'u1', 'failed')");
  Exec(
      "INSERT INTO task_logs (id, user_id, task_id, payload) VALUES "
      "('l1', 'u1', 't1', '{\"imageUrl\":\"resource:r9\"}')");
  Exec(
      "INSERT INTO ark_private_asset_bindings (id, user_id, resource_id) VALUES ('b1', 'u1', "
      "'r1')");
  auto w = Snapshot({"r1", "r2"});
  // Created after the snapshot, so statements the snapshot itself runs are not recorded and an
  // empty list speaks for the delete alone.
  StatementRecorder documents(*db_, "task_logs");
  // Two resources but one job: the jobs are the caller's list and are not derived from the rows,
  // so r2 goes without one. The binding on r1 does not block the delete and is gone afterwards.
  ASSERT_TRUE(DeleteDetachedResources(repo_, Rows({"r1", "r2"}), {Job("j1", "r1")}, w));
  EXPECT_TRUE(documents.statements().empty()) << documents.statements()[0];
  EXPECT_EQ(Resources(), 0);
  EXPECT_EQ(Jobs(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ark_private_asset_bindings"), 0);

  // Without the proof every document is read again.
  Exec("INSERT INTO resources (id, user_id) VALUES ('r3', 'u1')");
  ASSERT_TRUE(DeleteDetachedResources(repo_, Rows({"r3"}), {}));
  EXPECT_FALSE(documents.statements().empty());
}

TEST_F(ResourceCleanupTest, DirectReferencesAreCheckedEvenUnderAMatchingWatermark) {
  // Under a matching watermark the rows are what the snapshot saw, so a
  // resource the caller wrongly kept as a candidate is still refused.
  Exec("INSERT INTO shot_artifacts (id, shot_id, resource_id) VALUES ('sa1', 's1', 'r1')");
  // Taken after the artifact row was inserted, so the watermark still matches and the refusal can
  // come only from the check of direct references.
  auto w = Snapshot({"r1"});
  auto st = DeleteDetachedResources(repo_, Rows({"r1"}), {}, w);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrResourceStillReferenced));
}

TEST_F(ResourceCleanupTest, TheSetMustBeExactlyTheRowsStillThere) {
  // Two entries for one stored row: a delete can remove one row where two were given, so the set
  // does not match.
  auto twice = Rows({"r1", "r1"});
  auto st = DeleteDetachedResources(repo_, twice, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrResourceCleanupSetChanged));

  auto rows = Rows({"r1", "r2"});
  auto w = Snapshot({"r1", "r2"});
  Exec("DELETE FROM resources WHERE id = 'r2'");  // someone else got there first
  // The foreign DELETE also outdated the watermark, but the missing row is what gets reported. r1
  // was still there and is kept as well, since the set is refused as a whole.
  st = DeleteDetachedResources(repo_, rows, {Job("j1", "r1")}, w);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrResourceCleanupSetChanged));
  EXPECT_EQ(Resources(), 1);
  EXPECT_EQ(Jobs(), 0);
}

TEST_F(ResourceCleanupTest, AWatermarkThatDoesNotCoverFallsBackToTheFullGuard) {
  Exec("INSERT INTO resources (id, user_id) VALUES ('x1', 'u2')");
  auto w = Snapshot({"r1"});
  Exec("INSERT INTO shots (id, title) VALUES ('s1', 'a write after the snapshot')");
  // x1 belongs to another user and r2 was never searched: the watermark
  // proves nothing about them, so it is not consulted at all.
  std::vector<model::Resource> rows = Rows({"r1", "r2"});
  // Read without a user, because Rows looks up resources of u1 and would not find one owned by u2.
  auto other = Resource(repo_, "x1");
  ASSERT_TRUE(other);
  rows.push_back(*other);
  // Success is the proof here: had the watermark been consulted, the insert into shots would have
  // made it kErrResourceCleanupWatermarkChanged.
  ASSERT_TRUE(DeleteDetachedResources(repo_, rows, {}, w));
  EXPECT_EQ(Resources(), 0);
}

TEST_F(ResourceCleanupTest, InsideAnOuterTransactionTheWatermarkCannotMatch) {
  auto w = Snapshot({"r1"});
  auto rows = Rows({"r1"});
  // Nothing is written between the snapshot and this call, and the cleanup is refused all the
  // same. The lambda returns Ok so that the outer transaction succeeds, and the final count shows
  // the refused call left no change in it.
  ASSERT_TRUE(repo_.Transaction([&](const Repository& tx) -> Status {
    auto st = DeleteDetachedResources(tx, rows, {}, w);
    // EXPECT and not ASSERT, because ASSERT expands to a plain return, which does not compile in a
    // lambda that returns Status.
    EXPECT_FALSE(st);
    EXPECT_TRUE(!st && st.error().Is(kErrResourceCleanupWatermarkChanged));
    return Ok();
  }));
  EXPECT_EQ(Resources(), 2);
}

}  // namespace
}  // namespace zolvex::repository
