#include "store/repository/core/cache_release.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

class CacheReleaseTest : public StoreTest {
 protected:
  // The bytes of page cache the store's connection holds.
  int64_t CacheUsed() {
    auto session = db_->Acquire();
    EXPECT_TRUE(session);
    int used = 0, high = 0;
    sqlite3_db_status(session->native(), SQLITE_DBSTATUS_CACHE_USED, &used, &high, 0);
    return used;
  }
};

// A scan of a few megabytes fills the connection's cache; the release
// gives it back, and the next read still finds every row.
TEST_F(CacheReleaseTest, AReadPassLeavesNoFullCacheBehind) {
  Exec("CREATE TABLE documents (id INTEGER PRIMARY KEY, body TEXT)");
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) INSERT "
      "INTO documents SELECT i, hex(randomblob(8000)) FROM n");
  EXPECT_EQ(Count("SELECT SUM(length(body)) FROM documents"), 400 * 16000);
  const int64_t full = CacheUsed();
  EXPECT_GT(full, 4 << 20);
  ReleaseCachedPages(repo_);
  EXPECT_LT(CacheUsed(), full / 16);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM documents"), 400);

  ReleaseCachedPages(Repository{});  // an absent store has nothing to give back
}

}  // namespace
}  // namespace zolvex::repository
