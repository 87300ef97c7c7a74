#include "store/sqldb/reader_pool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/testing/temp_dir.h"

namespace zolvex::sqldb {
namespace {

class ReaderPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "w.db").string();
    auto db = Db::Open(path_);
    ASSERT_TRUE(db) << db.error().Text();
    writer_ = std::move(*db);
    ASSERT_TRUE(writer_->Exec("PRAGMA journal_mode = WAL"));
    ASSERT_TRUE(writer_->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"));
    ASSERT_TRUE(writer_->Exec("INSERT INTO t (name) VALUES ('first')"));
    auto pool = ReaderPool::Open(path_, 2);
    ASSERT_TRUE(pool) << pool.error().Text();
    pool_ = std::move(*pool);
  }

  static int64_t Count(Conn& conn) {
    auto v = conn.QueryValue("SELECT count(*) FROM t");
    EXPECT_TRUE(v && *v) << (v ? "" : v.error().Text());
    return v && *v ? (*v)->AsInt() : -1;
  }

  testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<Db> writer_;
  std::unique_ptr<ReaderPool> pool_;
};

// One reader holds its connection in the middle of a read; a second read on
// another pool connection and a write on the writer both complete meanwhile,
// and a read begun after the commit sees the committed row while the open
// read keeps its snapshot.
TEST_F(ReaderPoolTest, ReadsOverlapEachOtherAndTheWriter) {
  auto first = pool_->TryLease();
  ASSERT_TRUE(first);
  auto tx = first->db().Begin();
  ASSERT_TRUE(tx) << tx.error().Text();
  EXPECT_EQ(Count(**tx), 1);  // the read transaction now holds its snapshot

  auto other = std::async(std::launch::async, [&] {
    auto second = pool_->TryLease();
    if (!second) return int64_t{-2};
    auto written = writer_->Exec("INSERT INTO t (name) VALUES ('second')");
    if (!written) return int64_t{-3};
    return Count(second->db());
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the second read waited for the first";
  EXPECT_EQ(other.get(), 2);
  EXPECT_EQ(Count(**tx), 1);
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_EQ(Count(first->db()), 2);
}

TEST_F(ReaderPoolTest, RefusesWritesAndLendsEachConnectionOnce) {
  {
    auto a = pool_->TryLease();
    auto b = pool_->TryLease();
    ASSERT_TRUE(a && b);
    EXPECT_NE(&a->db(), &b->db());
    EXPECT_FALSE(pool_->TryLease()) << "a third lease of two connections";
    auto write = a->db().Exec("INSERT INTO t (name) VALUES ('no')");
    EXPECT_FALSE(write);
    auto temp = b->db().Exec("CREATE TEMP TABLE x (a)");
    EXPECT_FALSE(temp);
  }
  EXPECT_TRUE(pool_->TryLease()) << "a returned connection is lent again";
  EXPECT_EQ(Count(*writer_), 1);
}

// Bytes in a connection's page cache.
int64_t CacheBytes(Db& db) {
  auto session = db.Acquire();
  EXPECT_TRUE(session);
  if (!session) return -1;
  int used = 0, high = 0;
  sqlite3_db_status(session->native(), SQLITE_DBSTATUS_CACHE_USED, &used, &high, 0);
  return used;
}

// After a burst of reads, the connection returned last keeps its cache and
// is lent next; the others free theirs once no lease is out, not before.
TEST_F(ReaderPoolTest, AnIdlePoolKeepsOnlyTheLastReadersCache) {
  ASSERT_TRUE(writer_->Exec(
      "INSERT INTO t (name) SELECT printf('%.*c', 2000, 'x') FROM "
      "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
      "SELECT i FROM n)"));
  auto read_all = [](Db& db) {
    auto v = db.QueryValue("SELECT sum(length(name)) FROM t");
    EXPECT_TRUE(v && *v);
  };
  Db* first = nullptr;
  Db* second = nullptr;
  int64_t warm = 0;
  {
    auto a = pool_->TryLease();
    ASSERT_TRUE(a);
    first = &a->db();
    {
      auto b = pool_->TryLease();
      ASSERT_TRUE(b);
      second = &b->db();
      read_all(*first);
      read_all(*second);
      warm = CacheBytes(*second);
      ASSERT_GT(warm, 500 * 1024) << "the read did not fill the cache";
    }
    EXPECT_EQ(CacheBytes(*second), warm) << "a cache freed while a read was still out";
  }
  EXPECT_LT(CacheBytes(*second), warm / 4) << "an idle connection kept its cache";
  EXPECT_GT(CacheBytes(*first), warm / 2) << "the last reader lost its cache";
  auto next = pool_->TryLease();
  ASSERT_TRUE(next);
  EXPECT_EQ(&next->db(), first) << "the warm connection is lent first";
  auto after = pool_->TryLease();
  ASSERT_TRUE(after);
  EXPECT_EQ(Count(after->db()), 301) << "a freed cache reads the file again";
}

TEST_F(ReaderPoolTest, RefusesAFileOutsideWal) {
  const std::string plain = (dir_ / "plain.db").string();
  {
    auto db = Db::Open(plain);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("CREATE TABLE t (a)"));
  }
  EXPECT_FALSE(ReaderPool::Open(plain, 1));
  EXPECT_FALSE(ReaderPool::Open((dir_ / "missing.db").string(), 1));
}

}  // namespace
}  // namespace zolvex::sqldb
