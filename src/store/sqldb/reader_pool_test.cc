#include "store/sqldb/reader_pool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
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

// A read snapshot keeps one state of the file for every statement run in
// it while the writer commits, names that state by the connection's
// data_version, and holds the read lock until it ends: until then the
// writer cannot restart the log under it, and the next snapshot sees the
// commit under another data_version.
TEST_F(ReaderPoolTest, AReadSnapshotHoldsOneStateUntilItEnds) {
  auto lease = pool_->TryLease();
  ASSERT_TRUE(lease);
  const auto version_now = [&] {
    auto tx = lease->db().Begin();
    EXPECT_TRUE(tx) << tx.error().Text();
    auto v = (*tx)->QueryValue("PRAGMA data_version");
    EXPECT_TRUE(v && *v);
    EXPECT_TRUE((*tx)->Commit());
    return v && *v ? (*v)->AsInt() : -1;
  };
  const auto restart_is_busy = [&] {
    auto rows = writer_->QueryRows("PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_TRUE(rows && rows->rows.size() == 1) << (rows ? "" : rows.error().Text());
    return rows && rows->rows.size() == 1 && rows->rows[0][0].AsInt() != 0;
  };
  const int64_t before = version_now();
  auto snap = lease->db().Begin(TxKind::kReadSnapshot);
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_EQ((*snap)->snapshot_data_version(), before);
  EXPECT_FALSE((*snap)->is_savepoint());
  EXPECT_EQ(Count(**snap), 1);
  ASSERT_TRUE(writer_->Exec("INSERT INTO t (name) VALUES ('second')"));
  // Each of these statements runs to its end; the snapshot outlives them.
  EXPECT_EQ(Count(**snap), 1);
  EXPECT_EQ(Count(**snap), 1);
  EXPECT_TRUE(restart_is_busy());
  ASSERT_TRUE((*snap)->Commit());
  EXPECT_FALSE((*snap)->open());
  EXPECT_FALSE(restart_is_busy());

  auto next = lease->db().Begin(TxKind::kReadSnapshot);
  ASSERT_TRUE(next) << next.error().Text();
  ASSERT_TRUE((*next)->snapshot_data_version());
  EXPECT_NE((*next)->snapshot_data_version(), before);
  EXPECT_EQ(Count(**next), 2);
  // Ended by its destruction as well: the connection is free again.
  next->reset();
  EXPECT_EQ(Count(lease->db()), 2);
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

// Two connections that both read the table, the second given back first,
// then the first: their caches once the second's has gone or `wait` has
// passed.
struct Caches {
  int64_t warm = 0;  // the second's cache while it was lent
  int64_t first = 0, second = 0;
  Db* first_db = nullptr;
};

// A pool whose connections free their caches `idle` after they come back:
// a connection free longer than that frees its cache, but not the one lent
// next; a shorter pause frees nothing.
TEST_F(ReaderPoolTest, ConnectionsIdleLongEnoughFreeTheirCachesButTheNextOne) {
  ASSERT_TRUE(writer_->Exec(
      "INSERT INTO t (name) SELECT printf('%.*c', 2000, 'x') FROM "
      "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
      "SELECT i FROM n)"));
  auto burst = [&](ReaderPool& pool, std::chrono::milliseconds wait) {
    Caches c;
    Db* second = nullptr;
    {
      auto a = pool.TryLease();
      auto b = pool.TryLease();
      EXPECT_TRUE(a && b);
      if (!a || !b) return c;
      c.first_db = &a->db();
      second = &b->db();
      for (Db* db : {c.first_db, second}) {
        auto v = db->QueryValue("SELECT sum(length(name)) FROM t");
        EXPECT_TRUE(v && *v);
      }
      c.warm = CacheBytes(*second);
      b.reset();
    }
    // The first came back last: it is the one lent next.
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until && CacheBytes(*second) >= c.warm / 4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    c.first = CacheBytes(*c.first_db);
    c.second = CacheBytes(*second);
    return c;
  };

  {
    auto pool = ReaderPool::Open(path_, 2, {}, std::chrono::milliseconds(50));
    ASSERT_TRUE(pool) << pool.error().Text();
    const Caches c = burst(**pool, std::chrono::seconds(20));
    ASSERT_GT(c.warm, 500 * 1024) << "the read did not fill the cache";
    EXPECT_LT(c.second, c.warm / 4) << "an idle connection kept its cache";
    // Well past the idle time, the connection lent next is still warm.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GT(CacheBytes(*c.first_db), c.warm / 2) << "the next reader lost its cache";
    auto next = (*pool)->TryLease();
    ASSERT_TRUE(next);
    EXPECT_EQ(&next->db(), c.first_db) << "the warm connection is lent first";
    auto after = (*pool)->TryLease();
    ASSERT_TRUE(after);
    EXPECT_EQ(Count(after->db()), 301) << "a freed cache reads the file again";
  }
  {
    auto pool = ReaderPool::Open(path_, 2, {}, std::chrono::hours(1));
    ASSERT_TRUE(pool) << pool.error().Text();
    const Caches c = burst(**pool, std::chrono::milliseconds(300));
    EXPECT_GT(c.second, c.warm / 2) << "a cache freed before its connection was idle long enough";
    EXPECT_GT(c.first, c.warm / 2);
  }
}

// Descriptors of this process open on the file at `path`.
int OpenHandles(const std::string& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rc;
    if (std::filesystem::read_symlink(e.path(), rc) == path) ++n;
  }
  return n;
}

// Each connection holds its own parse of the schema, so a pool opens one
// connection at once and each other only when reads at once need it; it
// then stays open for the next burst.
TEST_F(ReaderPoolTest, OpensAConnectionOnlyWhenAReadNeedsIt) {
  const std::string file = std::filesystem::canonical(path_).string();
  const int before = OpenHandles(file);
  auto pool = ReaderPool::Open(path_, 4);
  ASSERT_TRUE(pool) << pool.error().Text();
  EXPECT_EQ(OpenHandles(file), before + 1);
  for (int i = 0; i < 3; ++i) {
    auto a = (*pool)->TryLease();
    ASSERT_TRUE(a);
    EXPECT_EQ(Count(a->db()), 1);
  }
  EXPECT_EQ(OpenHandles(file), before + 1) << "reads one at a time opened another connection";
  {
    auto a = (*pool)->TryLease();
    auto b = (*pool)->TryLease();
    auto c = (*pool)->TryLease();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(Count(c->db()), 1);
    EXPECT_EQ(OpenHandles(file), before + 3);
  }
  auto again = (*pool)->TryLease();
  ASSERT_TRUE(again);
  EXPECT_EQ(OpenHandles(file), before + 3);
  again.reset();
  (*pool)->Close();
  EXPECT_FALSE((*pool)->TryLease()) << "a closed pool lent a connection";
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
