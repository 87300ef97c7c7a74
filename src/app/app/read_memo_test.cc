#include "app/app/read_memo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/testing/temp_dir.h"
#include "store/sqldb/db.h"
#include "store/sqldb/reader_pool.h"

namespace zolvex::app {
namespace {

class ReadMemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "m.db").string();
    auto db = sqldb::Db::Open(path_);
    ASSERT_TRUE(db) << db.error().Text();
    writer_ = std::move(*db);
    ASSERT_TRUE(writer_->Exec("PRAGMA journal_mode = WAL"));
    ASSERT_TRUE(writer_->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"));
    auto pool = sqldb::ReaderPool::Open(path_, 2);
    ASSERT_TRUE(pool) << pool.error().Text();
    pool_ = std::move(*pool);
  }
  // The stamp of a read snapshot on the pool's next free connection.
  std::optional<ReadMemo::Stamp> Snapshot(sqldb::TxKind kind = sqldb::TxKind::kDeferred) {
    auto lease = pool_->TryLease();
    EXPECT_TRUE(lease);
    if (!lease) return std::nullopt;
    auto tx = lease->db().Begin(kind);
    EXPECT_TRUE(tx) << tx.error().Text();
    if (!tx) return std::nullopt;
    auto stamp =
        ReadMemo::StampOf(repository::Repository::New(&lease->db()).WithReadSnapshot(tx->get()));
    EXPECT_TRUE((*tx)->Commit());
    return stamp;
  }
  void KeptReadsLastUntilTheNextCommitIn(sqldb::TxKind kind);
  static model::Task State(int progress) {
    model::Task t;
    t.id = "t1";
    t.progress = progress;
    return t;
  }

  testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<sqldb::Db> writer_;
  std::unique_ptr<sqldb::ReaderPool> pool_;
  ReadMemo memo_;
};

// A read kept on a snapshot is found by the next snapshot of the same
// connection while nothing was committed, and by no snapshot after a commit.
TEST_F(ReadMemoTest, KeptReadsLastUntilTheNextCommit) {
  for (sqldb::TxKind kind : {sqldb::TxKind::kDeferred, sqldb::TxKind::kReadSnapshot}) {
    SCOPED_TRACE(kind == sqldb::TxKind::kDeferred ? "transaction" : "read snapshot");
    KeptReadsLastUntilTheNextCommitIn(kind);
  }
}

void ReadMemoTest::KeptReadsLastUntilTheNextCommitIn(sqldb::TxKind kind) {
  auto first = Snapshot(kind);
  ASSERT_TRUE(first);
  memo_.KeepTaskState(*first, "u1", "t1", State(40));
  memo_.KeepCanvas(*first, "u1", "c1", R"({"title":"镜头"})");
  memo_.KeepClientCanvas(*first, "u1", "c1", R"({"apiKey":"[redacted]","title":"镜头"})");
  auto same = Snapshot(kind);
  ASSERT_TRUE(same);
  auto kept = memo_.TaskState(*same, "u1", "t1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->progress, 40);
  EXPECT_EQ(memo_.Canvas(*same, "u1", "c1"), R"({"title":"镜头"})");
  // The form shown to outside callers is kept beside the row form, not
  // in its place.
  EXPECT_EQ(memo_.ClientCanvas(*same, "u1", "c1"), R"({"apiKey":"[redacted]","title":"镜头"})");
  EXPECT_FALSE(memo_.ClientCanvas(*same, "u2", "c1"));
  EXPECT_FALSE(memo_.ClientCanvas(*same, "u1", "c2"));
  // Another user's or another task's read is not this one.
  EXPECT_FALSE(memo_.TaskState(*same, "u2", "t1"));
  EXPECT_FALSE(memo_.TaskState(*same, "u1", "t2"));

  // A commit to any table moves every kept read out of reach.
  ASSERT_TRUE(writer_->Exec("INSERT INTO t (name) VALUES ('other')"));
  auto after = Snapshot(kind);
  ASSERT_TRUE(after);
  EXPECT_FALSE(memo_.TaskState(*after, "u1", "t1"));
  EXPECT_FALSE(memo_.Canvas(*after, "u1", "c1"));
  EXPECT_FALSE(memo_.ClientCanvas(*after, "u1", "c1"));
}

// Each connection counts commits on its own: a read kept on one is never
// handed to another, whatever its counter says.
TEST_F(ReadMemoTest, ReadsAreKeptPerConnection) {
  auto one = pool_->TryLease();
  auto two = pool_->TryLease();
  ASSERT_TRUE(one && two);
  auto stamp_on = [](sqldb::Db& db) {
    auto tx = db.Begin();
    EXPECT_TRUE(tx) << tx.error().Text();
    auto stamp = ReadMemo::StampOf(repository::Repository::New(&db).WithReadSnapshot(tx->get()));
    EXPECT_TRUE((*tx)->Commit());
    return stamp;
  };
  auto a = stamp_on(one->db());
  auto b = stamp_on(two->db());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->connection, b->connection);
  memo_.KeepTaskState(*a, "u1", "t1", State(10));
  EXPECT_FALSE(memo_.TaskState(*b, "u1", "t1"));
  EXPECT_TRUE(memo_.TaskState(*a, "u1", "t1"));
}

// Only a snapshot of its own vouches for one state of the file: the root
// handle and a savepoint give no stamp, so nothing is kept for them.
TEST_F(ReadMemoTest, NoStampOutsideASnapshotOfItsOwn) {
  auto root = repository::Repository::New(writer_.get());
  EXPECT_FALSE(ReadMemo::StampOf(root));
  auto tx = writer_->Begin();
  ASSERT_TRUE(tx) << tx.error().Text();
  auto inner = (*tx)->Begin();
  ASSERT_TRUE(inner) << inner.error().Text();
  EXPECT_FALSE(ReadMemo::StampOf(root.WithReadSnapshot(inner->get())));
  ASSERT_TRUE((*inner)->Commit());
  ASSERT_TRUE((*tx)->Commit());
}

// The writer's own commits leave its data_version alone; its count of
// changed rows moves instead, so a read kept there is not handed out
// after its own write.
TEST_F(ReadMemoTest, AConnectionsOwnWriteEndsItsKeptReads) {
  auto stamp_now = [&] {
    auto tx = writer_->Begin();
    EXPECT_TRUE(tx) << tx.error().Text();
    auto stamp =
        ReadMemo::StampOf(repository::Repository::New(writer_.get()).WithReadSnapshot(tx->get()));
    EXPECT_TRUE((*tx)->Commit());
    return stamp;
  };
  auto before = stamp_now();
  ASSERT_TRUE(before);
  memo_.KeepTaskState(*before, "u1", "t1", State(10));
  ASSERT_TRUE(writer_->Exec("INSERT INTO t (name) VALUES ('mine')"));
  auto after = stamp_now();
  ASSERT_TRUE(after);
  EXPECT_FALSE(memo_.TaskState(*after, "u1", "t1"));
}

}  // namespace
}  // namespace zolvex::app
