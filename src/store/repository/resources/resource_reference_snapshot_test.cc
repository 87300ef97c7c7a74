#include "store/repository/resources/resource_reference_snapshot.h"

#include <gtest/gtest.h>

#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

class ResourceReferenceSnapshotTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    repo_.SetSingleProcess(true);
    Exec("INSERT INTO resources (id, user_id) VALUES ('r1', 'u1'), ('r2', 'u1'), ('r3', 'u1')");
  }
  SQLiteSnapshotWatermark Take(const Repository& repo, std::string_view excluding = "") {
    auto snap = TakeResourceReferenceSnapshot(repo, "u1", excluding, {"r1", "r2"});
    EXPECT_TRUE(snap) << snap.error().Text();
    return snap ? snap->watermark : SQLiteSnapshotWatermark{};
  }
  // Whether the watermark still matches inside a fresh immediate
  // transaction on the repository.
  bool Matches(const Repository& repo, const SQLiteSnapshotWatermark& w) {
    bool matched = false;
    EXPECT_TRUE(repo.ImmediateTransaction([&](const Repository& tx) -> Status {
      matched = WatermarkMatchesTx(tx, w);
      return Ok();
    }));
    return matched;
  }
};

TEST_F(ResourceReferenceSnapshotTest, WatermarkIsTakenOnlyForAPlainCleanupSnapshot) {
  EXPECT_TRUE(Take(repo_).valid());
  EXPECT_FALSE(Take(repo_, "a1").valid());
  // Bound to a transaction, the reads could see the caller's own writes.
  ASSERT_TRUE(repo_.Transaction([&](const Repository& tx) -> Status {
    EXPECT_FALSE(Take(tx).valid());
    return Ok();
  }));
  Repository shared = repo_;
  shared.SetSingleProcess(false);
  EXPECT_FALSE(Take(shared).valid());
  auto no_user = TakeResourceReferenceSnapshot(repo_, "", "", {"r1"});
  ASSERT_TRUE(no_user);
  EXPECT_FALSE(no_user->watermark.valid());
  auto none = TakeResourceReferenceSnapshot(repo_, "u1", "", {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->watermark.valid());
  EXPECT_TRUE(none->direct.empty() && none->documents.empty());
}

TEST_F(ResourceReferenceSnapshotTest, ReadsKeepTheWatermarkAndAnyWriteBreaksIt) {
  SQLiteSnapshotWatermark w = Take(repo_);
  ASSERT_TRUE(w.valid());
  EXPECT_TRUE(Take(repo_).valid());  // another snapshot reads only
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 3);
  EXPECT_TRUE(Matches(repo_, w));
  EXPECT_TRUE(Matches(repo_, w));  // an empty transaction writes nothing

  Exec("INSERT INTO tasks (id, user_id, status) VALUES ('t1', 'u1', 'running')");
  SQLiteSnapshotWatermark after_insert = Take(repo_);
  EXPECT_FALSE(Matches(repo_, w));
  EXPECT_TRUE(Matches(repo_, after_insert));
  // A progress update of an unrelated row is a write like any other.
  Exec("UPDATE tasks SET progress = 5 WHERE id = 't1'");
  EXPECT_FALSE(Matches(repo_, after_insert));
}

TEST_F(ResourceReferenceSnapshotTest, AnotherConnectionsCommitBreaksIt) {
  SQLiteSnapshotWatermark w = Take(repo_);
  auto other = sqldb::Db::Open((dir_.path() / "vexilane.db").string());
  ASSERT_TRUE(other) << other.error().Text();
  auto r = (*other)->Exec("INSERT INTO tasks (id, user_id, status) VALUES ('t9', 'u2', 'queued')");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(Matches(repo_, w));
}

TEST_F(ResourceReferenceSnapshotTest, AJoinedTransactionNeverMatches) {
  SQLiteSnapshotWatermark w = Take(repo_);
  ASSERT_TRUE(repo_.Transaction([&](const Repository& tx) -> Status {
    // The immediate transaction becomes a savepoint of the plain one.
    EXPECT_FALSE(Matches(tx, w));
    return Ok();
  }));
}

TEST_F(ResourceReferenceSnapshotTest, AReopenedHandleNeverMatches) {
  // A fresh handle with no writes through it: its counters are those of
  // any other fresh handle on the same file.
  std::string path = (dir_.path() / "vexilane.db").string();
  ASSERT_TRUE(db_->Close());
  auto first = sqldb::Db::Open(path);
  ASSERT_TRUE(first);
  Repository a = Repository::New(first->get(), clock_);
  a.SetSingleProcess(true);
  SQLiteSnapshotWatermark w = Take(a);
  ASSERT_TRUE(w.valid());
  EXPECT_TRUE(Matches(a, w));
  ASSERT_TRUE((*first)->Close());
  auto second = sqldb::Db::Open(path);
  ASSERT_TRUE(second);
  Repository b = Repository::New(second->get(), clock_);
  b.SetSingleProcess(true);
  EXPECT_FALSE(Matches(b, w));
  EXPECT_TRUE(Matches(b, Take(b)));
}

TEST_F(ResourceReferenceSnapshotTest, DirectReferencesShadowDocuments) {
  Exec("INSERT INTO shot_artifacts (id, shot_id, resource_id) VALUES ('sa1', 's1', 'r1')");
  Exec(
      "INSERT INTO zadavu_projects (id, user_id, payload_json) VALUES "
      "('z1', 'u1', '{\"imageUrl\":\"resource:r1\",\"videoUrl\":\"resource:r2\"}')");
  Exec(
      "INSERT INTO zadavu_projects (id, user_id, payload_json) VALUES "
      "('z2', 'u1', '{\"imageUrl\":\"resource:r2\"}')");
  auto snap = TakeResourceReferenceSnapshot(repo_, "u1", "", {"r1", "r2", "r1", "r3", "r2"});
  ASSERT_TRUE(snap) << snap.error().Text();
  ASSERT_EQ(snap->direct.size(), 1u);  // asked twice, reported once
  EXPECT_EQ(snap->direct[0].resource_id, "r1");
  // r1 is searched no further; r2 is found in the first canvas and the
  // scan stops there, as nothing else is left to find but r3, which no
  // document names.
  ASSERT_EQ(snap->documents.size(), 1u);
  EXPECT_EQ(snap->documents[0].id, "z1");
  EXPECT_EQ(snap->documents[0].primary_matched_ids, std::vector<std::string>{"r2"});

  std::vector<model::Resource> rows(2);
  rows[0].id = "r1";
  rows[0].user_id = "u1";
  rows[1].id = "r3";
  rows[1].user_id = "u1";
  EXPECT_TRUE(snap->watermark.Covers(rows));
  rows[1].id = "r9";  // never searched
  EXPECT_FALSE(snap->watermark.Covers(rows));
  rows[1] = rows[0];
  rows[1].user_id = "u2";
  EXPECT_FALSE(snap->watermark.Covers(rows));
}

TEST_F(ResourceReferenceSnapshotTest, AnUnreadableDocumentFailsTheSnapshot) {
  Exec(
      "INSERT INTO assets (id, user_id, payload_json) VALUES ('a1', 'u1', "
      "'{\"url\":\"resource:r1\"')");
  auto snap = TakeResourceReferenceSnapshot(repo_, "u1", "", {"r1"});
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().Is(locator::kErrUnreadableReferenceDocument));
}

}  // namespace
}  // namespace zolvex::repository
