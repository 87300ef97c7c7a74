#include "store/sqldb/log_writes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/testing/temp_dir.h"
#include "store/sqldb/db.h"

namespace zolvex::sqldb {
namespace {

// The write calls this process has made so far (the kernel's count).
int64_t WriteCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscw:") return value;
  }
  return -1;
}

// A connection of SQLite's own, opened apart from the handle's, as
// another process or the checkpoint's connection reads the file.
class PlainReader {
 public:
  explicit PlainReader(const std::string& file) {
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
  }
  ~PlainReader() { sqlite3_close_v2(db_); }
  // The length of row id's blob and whether every byte of it is `fill`;
  // -1 when the row is not there.
  std::pair<int64_t, bool> Blob(int64_t id) {
    sqlite3_stmt* st = nullptr;
    std::pair<int64_t, bool> out{-1, false};
    if (sqlite3_prepare_v2(db_, "SELECT v, fill FROM b WHERE id = ?", -1, &st, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_int64(st, 1, id);
      if (sqlite3_step(st) == SQLITE_ROW) {
        const auto* v = static_cast<const char*>(sqlite3_column_blob(st, 0));
        const int n = sqlite3_column_bytes(st, 0);
        const char fill = static_cast<char>(sqlite3_column_int(st, 1));
        bool same = true;
        for (int i = 0; i < n && same; ++i) same = v[i] == fill;
        out = {n, same};
      }
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string IntegrityCheck() {
    sqlite3_stmt* st = nullptr;
    std::string out = "not run";
    if (sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class LogWritesTest : public ::testing::Test {
 protected:
  void Open() {
    auto db = Db::Open(file());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->Exec("PRAGMA journal_mode = WAL"));
    ASSERT_TRUE(db_->Exec("PRAGMA synchronous = NORMAL"));
    ASSERT_TRUE(
        db_->Exec("CREATE TABLE IF NOT EXISTS b (id INTEGER PRIMARY KEY, v BLOB, fill INTEGER)"));
  }
  Status Insert(int64_t id, size_t bytes, char fill) { return Insert(*db_, id, bytes, fill); }
  static Status Insert(Conn& conn, int64_t id, size_t bytes, char fill) {
    const std::string blob(bytes, fill);
    auto done = conn.Exec("INSERT INTO b (id, v, fill) VALUES (?, ?, ?)",
                          {Value(id), Value(blob), Value(static_cast<int64_t>(fill))});
    if (!done) return Fail(done.error());
    return Ok();
  }
  std::string file() const { return (dir_ / "w.db").string(); }

  testing::TempDir dir_;
  std::unique_ptr<Db> db_;
};

TEST_F(LogWritesTest, ACommitOfMegabytesWritesTheLogInFewCalls) {
  Open();
  // No checkpoint copies the pages into the file within the commit.
  ASSERT_TRUE(db_->Exec("PRAGMA wal_autocheckpoint = 0"));
  ASSERT_TRUE(Insert(1, 100, 'a'));  // the log and its header exist
  const int64_t before = WriteCalls();
  ASSERT_GE(before, 0);
  ASSERT_TRUE(Insert(2, 4 << 20, 'b'));  // about 1,030 pages
  const int64_t calls = WriteCalls() - before;
  // Two a page when each frame's header and page go on their own.
  EXPECT_LT(calls, 200);
  EXPECT_EQ(PlainReader(file()).Blob(2), std::make_pair(int64_t{4 << 20}, true));
}

// Each commit, as soon as it returns, is in the file for a connection of
// its own: commits small and large, one spilled to the log before it
// committed, one rolled back after spilling and the next written over its
// frames, and commits after the log was checkpointed and began again.
TEST_F(LogWritesTest, EveryCommitIsReadAtOnceByAnotherConnection) {
  Open();
  ASSERT_TRUE(db_->Exec("PRAGMA cache_size = 64"));  // pages spill within a transaction
  ASSERT_TRUE(db_->CheckpointInBackground(300));
  struct Case {
    size_t bytes;
    char fill;
    bool rolled_back_first;
  };
  const Case cases[] = {
      {10, 'a', false},      {4096, 'b', false},  {3 << 20, 'c', false},
      {2 << 20, 'd', true},  {100, 'e', true},    {1 << 20, 'f', false},
      {5 << 20, 'g', false}, {12000, 'h', false}, {2 << 20, 'i', true},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    ++id;
    SCOPED_TRACE(id);
    if (c.rolled_back_first) {
      auto tx = db_->Begin(TxKind::kImmediate);
      ASSERT_TRUE(tx);
      ASSERT_TRUE(Insert(**tx, id, 3 << 20, 'x'));
      ASSERT_TRUE((*tx)->Rollback());
    }
    ASSERT_TRUE(Insert(id, c.bytes, c.fill));
    PlainReader reader(file());
    for (int64_t seen = 1; seen <= id; ++seen) {
      const Case& want = cases[seen - 1];
      EXPECT_EQ(reader.Blob(seen), std::make_pair(static_cast<int64_t>(want.bytes), true))
          << "row " << seen;
    }
  }
  EXPECT_EQ(PlainReader(file()).IntegrityCheck(), "ok");
}

// The process killed right after a commit returned, before anything could
// write for it later: the commit is in the file.
TEST_F(LogWritesTest, ACommitSurvivesTheProcessKilledRightAfterIt) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Open();
    const bool ok = Insert(1, 3 << 20, 'k').has_value() && Insert(2, 50, 'm').has_value();
    if (!ok) _exit(3);
    kill(getpid(), SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child's own ending: " << status;
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
  PlainReader reader(file());
  EXPECT_EQ(reader.Blob(1), std::make_pair(int64_t{3 << 20}, true));
  EXPECT_EQ(reader.Blob(2), std::make_pair(int64_t{50}, true));
  EXPECT_EQ(reader.IntegrityCheck(), "ok");
}

}  // namespace
}  // namespace zolvex::sqldb
