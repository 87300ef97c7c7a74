#include "store/database/open.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "base/testing/temp_dir.h"

namespace zolvex::database {
namespace {

// Follows links, and masks off the file type so that the result compares with plain octal such as
// 0600. For a path that cannot be read the expectation fails with the path printed, and the zeroed
// struct gives 0.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::string Pragma(sqldb::Conn& db, const std::string& name) {
  auto v = db.QueryValue("PRAGMA " + name);
  EXPECT_TRUE(v && *v) << name;
  return v && *v ? (*v)->AsText() : std::string();
}

// The driver is checked before any folder is made, so a refusal must leave the data folder absent.
// The message carries the trimmed, lower-cased name: "  MySQL " is reported as "mysql".
TEST(OpenTest, RefusesOtherDriversAndCreatesNothing) {
  zolvex::testing::TempDir dir;
  for (const char* driver : {"mysql", "  MySQL ", "postgres"}) {
    auto db = Open(driver, "", dir / "data");
    ASSERT_FALSE(db) << driver;
    std::string want = std::string("不支持的数据库驱动：") + ToLowerAscii(TrimSpace(driver));
    EXPECT_EQ(db.error().Text(), want);
    EXPECT_FALSE(PathExists(dir / "data"));
  }
}

// The three spellings all mean sqlite and open the same folder in turn, so the first pass creates
// the file and the later ones reopen it. Each pass adds one row, which the count at the end relies
// on.
TEST(OpenTest, DefaultFileGetsTheFixedSettingsAndOwnerOnlyModes) {
  zolvex::testing::TempDir dir;
  const auto data = dir / "a" / "b" / "data";
  for (const char* driver : {"  SQLite ", "", "sqlite"}) {
    SCOPED_TRACE(driver);
    auto db = Open(driver, "", data, nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    EXPECT_EQ(Pragma(**db, "journal_mode"), "wal");
    EXPECT_EQ(Pragma(**db, "foreign_keys"), "1");
    EXPECT_EQ(Pragma(**db, "busy_timeout"), "5000");
    EXPECT_EQ(Pragma(**db, "synchronous"), "1");  // NORMAL
    // Writing before the modes are read makes sure the -wal file exists. The checks also have to
    // come before Close, because SQLite removes the log when the last connection closes cleanly.
    ASSERT_TRUE((*db)->Exec("CREATE TABLE IF NOT EXISTS t (x)"));
    ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (1)"));
    EXPECT_EQ(ModeOf(data), 0700u);
    EXPECT_EQ(ModeOf(data / "vexilane.db"), 0600u);
    EXPECT_EQ(ModeOf(data / "vexilane.db-wal"), 0600u);
    ASSERT_TRUE((*db)->Close());
  }
  // Reopening the same folder keeps what the earlier handles wrote.
  auto db = Open("sqlite", "", data, nullptr);
  ASSERT_TRUE(db);
  auto n = (*db)->QueryValue("SELECT count(*) FROM t");
  ASSERT_TRUE(n && *n);
  // One row from each of the three drivers in the loop; a smaller number would mean that a
  // reopening had replaced the file.
  EXPECT_EQ((*n)->AsInt(), 3);
}

// A canvas save replaces a document of megabytes by one of another length:
// SQLite writes the new overflow chain and frees the old one. The freed
// pages must not be rewritten (zeroed) as well, which would double what
// every such save puts into the log.
TEST(OpenTest, GrowingALargeValueLogsItsNewPagesOnly) {
  zolvex::testing::TempDir dir;
  auto db = Open("sqlite", "", dir / "data", nullptr);
  ASSERT_TRUE(db) << db.error().Text();
  // The page size is read from the file instead of assumed, so the bounds below hold for whichever
  // default the SQLite build has.
  const int64_t page = std::stoll(Pragma(**db, "page_size"));
  constexpr size_t kValue = 1 << 20;  // well under the log's checkpoint limit
  ASSERT_TRUE((*db)->Exec("CREATE TABLE big (id INTEGER PRIMARY KEY, payload TEXT)"));
  ASSERT_TRUE((*db)->Exec("INSERT INTO big VALUES (1, ?)", {std::string(kValue, 'a')}));
  // Empties the log, so that the frames counted below come from the UPDATE and not from the
  // table's creation or the first insert.
  ASSERT_TRUE((*db)->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  ASSERT_TRUE(
      (*db)->Exec("UPDATE big SET payload = ? WHERE id = 1", {std::string(kValue + 1, 'b')}));
  auto frames = (*db)->QueryRows("PRAGMA wal_checkpoint(PASSIVE)");
  ASSERT_TRUE(frames && frames->rows.size() == 1);
  const int64_t logged = frames->rows[0][1].AsInt();
  const int64_t value_pages = static_cast<int64_t>(kValue) / page;
  EXPECT_GE(logged, value_pages);
  // With 4096-byte pages the value fills 1048576 / 4096 = 256 pages, so the limit is 256 + 64 =
  // 320 frames. The spare quarter covers the table, header and free-list pages; rewriting the
  // freed chain as well would come to about 512 and fail.
  EXPECT_LT(logged, value_pages + value_pages / 4) << "page size " << page;
  ASSERT_TRUE((*db)->Close());
}

// An older program left the database world-readable; opening it again
// tightens this user's files and refuses none.
TEST(OpenTest, ReopenTightensThisUsersFilesToOwnerOnly) {
  // The first handle is closed before the modes are loosened, so that the second Open meets files
  // at rest, as a new process would.
  zolvex::testing::TempDir dir;
  const auto data = dir / "data";
  {
    auto db = Open("sqlite", "", data, nullptr);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("CREATE TABLE t (x)"));
    ASSERT_TRUE((*db)->Close());
  }
  const auto file = data / "vexilane.db";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // A clean close leaves neither of these files, so empty ones with the loose mode are put in
  // place. SQLite accepts an empty log as one without frames, and the database still opens.
  for (const char* suffix : {"-wal", "-shm"}) {
    auto p = data / (std::string("vexilane.db") + suffix);
    ASSERT_TRUE(WriteFileAtomic(p, "", {.mode = 0644, .sync = false}));
  }
  auto db = Open("sqlite", "", data, nullptr);
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(data / "vexilane.db-wal"), 0600u);
  EXPECT_EQ(ModeOf(data / "vexilane.db-shm"), 0600u);
  ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE((*db)->Close());

  // A file of another user keeps its mode and still opens.
  if (::geteuid() != 0) return;
  // Giving the file to another user takes root, which is why the test ends early for others. The
  // mode is loosened first, so that an unchanged 0644 shows that the owner check, and not an
  // already tight mode, kept Open from touching it.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
  auto other = Open("sqlite", "", data, nullptr);
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(ModeOf(file), 0644u);
  ASSERT_TRUE((*other)->Close());
}

// Covers both forms of a caller's address: a plain path with spaces to trim, and a "file:" URI
// whose query must reach SQLite. "delete" and "0" are SQLite's defaults for journal mode and busy
// timeout, so they show that the workspace settings were not applied.
TEST(OpenTest, OwnAddressKeepsItsSettingsButForeignKeysAreOn) {
  zolvex::testing::TempDir dir;
  const std::string file = (dir / "own.db").string();
  for (const std::string& address : {"  " + file + " ", "file:" + file + "?mode=rwc"}) {
    SCOPED_TRACE(address);
    auto db = Open("sqlite", address, dir / "unused", nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    EXPECT_EQ(Pragma(**db, "foreign_keys"), "1");
    EXPECT_EQ(Pragma(**db, "journal_mode"), "delete");
    EXPECT_EQ(Pragma(**db, "busy_timeout"), "0");
    EXPECT_FALSE(PathExists(dir / "unused"));
  }
}

// Three failures from three stages: making the data folder, opening the file, and reading its
// content. Each must arrive with the errno, SQLite code or message of the layer it came from.
TEST(OpenTest, FailuresComeBackUnchanged) {
  zolvex::testing::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "plain", "x"));
  auto under_file = Open("sqlite", "", dir / "plain" / "data", nullptr);
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().HasErrno(ENOTDIR)) << under_file.error().Text();

  // A folder sits where the database file belongs. The step that sets the owner-only mode skips
  // what it cannot open, so the error has to come from SQLite and carry one of its codes.
  ASSERT_TRUE(MakeDirs(dir / "d" / "vexilane.db"));
  auto on_dir = Open("sqlite", "", dir / "d", nullptr);
  ASSERT_FALSE(on_dir);
  EXPECT_NE(sqldb::SqliteCode(on_dir.error()), 0) << on_dir.error().Text();

  ASSERT_TRUE(MakeDirs(dir / "junk"));
  ASSERT_TRUE(WriteFileAtomic(dir / "junk" / "vexilane.db", std::string(4096, 'j')));
  auto junk = Open("sqlite", "", dir / "junk", nullptr);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Text(), "file is not a database");
}

// What a process killed while it copied the database before migration 2
// leaves in backups/: the hidden copy VacuumInto writes and SQLite's journal
// of it. The next open removes exactly those; a finished backup, other
// names, links (and what they point to) and the same names outside the
// folder stay.
TEST(OpenTest, RemovesOnlyTheTemporariesAKilledBackupLeft) {
  zolvex::testing::TempDir dir;
  const auto data = dir / "data";
  const auto backups = data / "backups";
  ASSERT_TRUE(MakePrivateDir(backups));
  const std::string tmp = ".before-schema-v2-20260102T030405.000000000Z.db.tmp-aB3xQ9";
  const std::string earlier = ".before-schema-v2-20260101T000000.000000001Z.db.tmp-000000";
  // The copy with each of SQLite's side files, and a second copy with another timestamp and an
  // all-digit ending, so the match cannot depend on one particular name.
  const std::vector<std::string> swept = {tmp, tmp + "-journal", tmp + "-wal", tmp + "-shm",
                                          earlier};
  // Near misses, most of them one detail away from a swept name: no leading dot, no temporary
  // ending, another schema version, an empty timestamp, five characters at the end instead of six,
  // or extra text after a valid name.
  const std::vector<std::string> kept = {
      "before-schema-v2-20260102T030405.000000000Z.db",
      "notes.txt",
      ".before-schema-v2-20260102T030405.000000000Z.db",
      ".before-schema-v3-20260102T030405.000000000Z.db.tmp-aB3xQ9",
      ".copy.db.tmp-aB3xQ9",
      ".before-schema-v2-.db.tmp-aB3xQ9",
      ".before-schema-v2-20260102T030405.000000000Z.db.tmp-aB3xQ",
      ".before-schema-v2-20260102T030405.000000000Z.db.tmp-aB3xQ9.old",
      ".before-schema-v2-20260102T030405.000000000Z.db.tmp-aB3xQ9-journal-old",
  };
  for (const auto& names : {swept, kept}) {
    for (const std::string& name : names) {
      ASSERT_TRUE(WriteFileAtomic(backups / name, "partial", {.mode = 0600, .sync = false}));
    }
  }
  // A link under a temporary's name, to a file elsewhere, and a folder.
  const auto outside = dir / "outside.db";
  ASSERT_TRUE(WriteFileAtomic(outside, "mine", {.sync = false}));
  // This name fits the swept pattern, as does the folder's below, so they survive for what they
  // are and not for how they are called.
  const std::string link = ".before-schema-v2-20260102T030405.000000000Z.db.tmp-L1nk00";
  ASSERT_EQ(::symlink(outside.c_str(), (backups / link).c_str()), 0);
  const std::string folder = ".before-schema-v2-20260102T030405.000000000Z.db.tmp-D1r000";
  ASSERT_TRUE(MakeDirs(backups / folder));
  // The same name beside the database, outside the backups folder.
  ASSERT_TRUE(WriteFileAtomic(data / tmp, "partial", {.sync = false}));

  auto db = Open("sqlite", "", data, nullptr);
  ASSERT_TRUE(db) << db.error().Text();
  for (const std::string& name : swept) EXPECT_FALSE(PathExists(backups / name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(PathExists(backups / name)) << name;
  EXPECT_TRUE(PathExists(backups / link));
  // Reads the content as well, since a link that was followed could leave the target in place but
  // emptied.
  EXPECT_EQ(ReadFile(outside).value_or(""), "mine");
  EXPECT_TRUE(PathExists(backups / folder));
  EXPECT_TRUE(PathExists(data / tmp));
  ASSERT_TRUE((*db)->Close());

  // A backups folder that is a link is not followed.
  zolvex::testing::TempDir other;
  const auto elsewhere = other / "elsewhere";
  ASSERT_TRUE(MakePrivateDir(elsewhere));
  ASSERT_TRUE(WriteFileAtomic(elsewhere / tmp, "partial", {.sync = false}));
  const auto linked = other / "linked";
  ASSERT_TRUE(MakePrivateDir(linked));
  ASSERT_EQ(::symlink(elsewhere.c_str(), (linked / "backups").c_str()), 0);
  auto second = Open("sqlite", "", linked, nullptr);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(PathExists(elsewhere / tmp));
  ASSERT_TRUE((*second)->Close());
}

// A SQL function that notes how many statements are inside it at once.
struct Overlap {
  // Calls of the SQL function running at this moment; raised on entry and lowered on exit.
  std::atomic<int> inside{0};
  // The highest value `inside` has reached during the whole test.
  std::atomic<int> most{0};
};

void Probe(sqlite3_context* ctx, int, sqlite3_value**) {
  auto* o = static_cast<Overlap*>(sqlite3_user_data(ctx));
  int now = ++o->inside;
  int seen = o->most.load();
  // Raises the maximum without losing a higher one from another thread. A failed exchange reloads
  // `seen`: with now = 2 and seen = 1 the loop stores 2, but if 3 was stored meanwhile, seen
  // becomes 3 and the loop ends.
  while (now > seen && !o->most.compare_exchange_weak(seen, now)) {
  }
  // Stay inside long enough for another thread to arrive if it could.
  for (int i = 0; i < 2000; ++i) std::this_thread::yield();
  --o->inside;
  // The count on entry becomes the value of the SQL expression, so each inserted row keeps a
  // record of how crowded its own call was.
  sqlite3_result_int(ctx, now);
}

// Even threads run single statements and odd ones run transactions of two, 25 rounds each, so both
// ways to the connection compete with each other.
TEST(OpenTest, StatementsFromDifferentThreadsNeverOverlap) {
  zolvex::testing::TempDir dir;
  auto db = Open("sqlite", "", dir.path(), nullptr);
  ASSERT_TRUE(db);
  sqldb::Db& conn = **db;
  Overlap overlap;
  {
    // The function is registered on the native connection. The block ends the hold on it before
    // the root handle is used again below, since a thread that still holds the connection cannot
    // go through that handle.
    auto s = conn.Acquire();
    ASSERT_TRUE(s);
    ASSERT_EQ(sqlite3_create_function(s->native(), "probe", 0, SQLITE_UTF8, &overlap, &Probe,
                                      nullptr, nullptr),
              SQLITE_OK);
  }
  ASSERT_TRUE(conn.Exec("CREATE TABLE hits (n INTEGER)"));
  std::atomic<int> failures{0};
  {
    // The vector of jthreads joins them all at the end of this block, so the counters are final
    // when they are read, and the variables captured by reference outlive the threads.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          bool ok =
              (t % 2 == 0)
                  ? conn.Exec("INSERT INTO hits SELECT probe()").has_value()
                  : sqldb::Transact(conn, sqldb::TxKind::kImmediate, [](sqldb::Conn& tx) -> Status {
                      ZX_RETURN_IF_ERROR(tx.Exec("INSERT INTO hits SELECT probe()"));
                      ZX_RETURN_IF_ERROR(tx.Exec("SELECT probe()"));
                      return Ok();
                    }).has_value();
          if (!ok) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // Exactly 1 proves two things: the function did run, and no two calls were inside it together.
  EXPECT_EQ(overlap.most.load(), 1);
  auto n = conn.QueryValue("SELECT count(*) FROM hits WHERE n <> 1");
  ASSERT_TRUE(n && *n);
  EXPECT_EQ((*n)->AsInt(), 0);
}

// Begin keeps the connection with this thread until the transaction ends. The root handle answers
// such a thread with an error; statements of the transaction have to go through `tx`, which still
// works after the refusal.
TEST(OpenTest, ThreadHoldingATransactionIsRefusedByTheRootHandle) {
  zolvex::testing::TempDir dir;
  auto db = Open("sqlite", "", dir.path(), nullptr);
  ASSERT_TRUE(db);
  auto tx = (*db)->Begin(sqldb::TxKind::kImmediate);
  ASSERT_TRUE(tx);
  auto r = (*db)->Exec("SELECT 1");  // would wait for itself forever
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(sqldb::kErrConnectionHeld));
  EXPECT_TRUE((*tx)->Exec("SELECT 1"));
  EXPECT_TRUE((*tx)->Commit());
}

}  // namespace
}  // namespace zolvex::database
