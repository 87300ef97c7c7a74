/*
 * Runs the connection handle against real SQLite databases, most of them files in a temporary
 * directory, and checks results, errors, logging, locking and checkpoints through its public
 * calls. One fixture opens a handle with a log kept in memory and creates table `t`; the other
 * opens a file in WAL mode with background checkpoints and watches the file's size from outside. A
 * call on the root handle fails while the same thread still holds the connection, so the tests end
 * sessions and transactions, often by closing a block, before they query again. Tests about
 * waiting therefore need threads of their own.
 */
#include "store/sqldb/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/testing/temp_dir.h"
#include "store/sqldb/drop_test_support.h"
#include "store/sqldb/statement_log.h"

namespace zolvex::sqldb {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each entry is copied into strings the log owns, so a test can examine it after the statement and
// its text are gone. The mutex covers writes only; tests read `entries` directly, after the
// statements they ran on their own thread have returned.
class MemoryLog final : public StatementLog {
 public:
  void Write(const StatementLogEntry& e) override {
    std::lock_guard<std::mutex> lock(mu);
    entries.push_back(Copy{e.level, std::string(e.sql), std::string(e.error), e.rows});
  }
  struct Copy {
    StatementLogEntry::Level level;
    std::string sql;
    std::string error;
    int64_t rows;
  };
  std::mutex mu;
  std::vector<Copy> entries;
};

// Each test starts with an empty table `t` in a fresh file. `name` is UNIQUE so that a repeated
// insert is an easy way to provoke a constraint error, and `id` aliases the rowid, so the first
// insert gets 1.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<MemoryLog>();
    OpenOptions o;
    o.log = log_;
    auto db = Db::Open((dir_ / "t.db").string(), o);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    // SQLite enforces foreign keys per connection and only when asked; without this the
    // failed-commit test would commit its orphan row.
    ASSERT_TRUE(db_->Exec("PRAGMA foreign_keys = ON"));
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER)"));
  }
  // Goes through the root handle, so it works only when the calling thread holds no session or
  // open transaction. A failed query gives -1, which no real count equals, so the caller's
  // comparison fails too instead of reading an empty result.
  int64_t Count() {
    auto v = db_->QueryValue("SELECT count(*) FROM t");
    EXPECT_TRUE(v && *v);
    return v && *v ? (*v)->AsInt() : -1;
  }

  // Members are destroyed in reverse order: the handle closes first and the directory goes last,
  // once nothing has the file open.
  testing::TempDir dir_;
  std::shared_ptr<MemoryLog> log_;
  std::unique_ptr<Db> db_;
};

// The library's count of its memory takes a process-wide lock on each of
// its allocations; connections opened here do without it.
TEST_F(DbTest, TheLibraryKeepsNoCountOfItsMemory) {
  // The statements make the library allocate first, so that a zero afterwards means uncounted
  // memory rather than unused memory.
  ASSERT_TRUE(db_->Exec("INSERT INTO t (name, n) VALUES ('a', 1), ('b', 2)"));
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

TEST_F(DbTest, BindsValuesAndReadsThemBack) {
  // The quote and parenthesis would end the literal and the statement if the value were pasted
  // into the SQL; bound, it is stored and matched as plain text. The number 1 << 40 does not fit
  // 32 bits, so a narrowing bind or read would show.
  const std::string hostile = "x'); DROP TABLE t; --";
  auto r = db_->Exec("INSERT INTO t (name, n) VALUES (?, ?)", {hostile, int64_t{1} << 40});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->changes, 1);
  EXPECT_EQ(r->last_insert_rowid, 1);
  auto rows = db_->QueryRows("SELECT name, n, NULL, 2.5 FROM t WHERE name = ?", {hostile});
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->columns[0], "name");
  EXPECT_EQ(rows->rows[0][0], Value(hostile));
  EXPECT_EQ(rows->rows[0][1].AsInt(), int64_t{1} << 40);
  EXPECT_TRUE(rows->rows[0][2].is_null());
  EXPECT_EQ(rows->rows[0][3].AsDouble(), 2.5);
  EXPECT_EQ(Count(), 1);
}

TEST_F(DbTest, BlobsKeepEveryByte) {
  // The length 4 is given because the literal starts with a zero byte; built from the pointer
  // alone the string would be empty. The zero byte, the bytes that are not valid UTF-8 and the
  // megabyte after them must all come back.
  const std::string bytes = std::string("\0\xff\x80 ", 4) + std::string(1 << 20, '\x01');
  {
    // The block ends the statement and then the session. Without it the query below, on the same
    // thread, would be refused because the connection is held.
    auto session = db_->Acquire();
    ASSERT_TRUE(session) << session.error().Text();
    auto st = session->Prepare("INSERT INTO t (name, n) VALUES (?, 1)");
    ASSERT_TRUE(st) << st.error().Text();
    st->BindBlob(1, bytes);
    ASSERT_TRUE(st->Run());
  }
  auto type = db_->QueryValue("SELECT typeof(name) FROM t WHERE n = 1");
  ASSERT_TRUE(type && *type);
  EXPECT_EQ((*type)->AsText(), "blob");
  std::string back;
  ASSERT_TRUE(db_->Query("SELECT name FROM t WHERE n = 1", {}, [&](const Stmt& st) -> Status {
    // The view from `Blob` lasts only until the next step, so the callback copies it.
    back = std::string(st.Blob(0));
    return Ok();
  }));
  EXPECT_EQ(back, bytes);
}

TEST_F(DbTest, SqliteErrorsKeepTheirTextAndKind) {
  // This row gets id 1, which is what makes the second case below collide on the primary key while
  // the first collides on `name`.
  ASSERT_TRUE(db_->Exec("INSERT INTO t (name) VALUES ('a')"));
  struct Case {
    const char* sql;
    const char* text;
    bool (*kind)(const Error&);
  };
  const Case cases[] = {
      {"INSERT INTO t (name) VALUES ('a')", "UNIQUE constraint failed: t.name", &IsUniqueViolation},
      {"INSERT INTO t (id) VALUES (1)", "UNIQUE constraint failed: t.id", &IsUniqueViolation},
      {"SELECT * FROM missing", "no such table: missing", nullptr},
  };
  for (const Case& c : cases) {
    auto r = db_->Exec(c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_NE(SqliteCode(r.error()), 0);
    // The missing table has no predicate of its own; for it only the text, a nonzero code and not
    // being busy are checked.
    if (c.kind) {
      EXPECT_TRUE(c.kind(r.error())) << c.sql;
    }
    EXPECT_FALSE(IsBusy(r.error()));
  }
}

TEST_F(DbTest, RefusesSeveralStatementsInOneText) {
  auto r = db_->Exec("INSERT INTO t (name) VALUES ('a'); DELETE FROM t");
  ASSERT_FALSE(r);
  // Zero rows shows that the text was refused before its first statement ran. Blanks after the
  // final semicolon are not a second statement and pass.
  EXPECT_EQ(Count(), 0);
  EXPECT_TRUE(db_->Exec("INSERT INTO t (name) VALUES ('a');  \n"));
}

TEST_F(DbTest, WrongNumberOfValuesIsAnError) {
  // SQLite reads an unbound placeholder as NULL and would insert the row with `n` empty, so the
  // count of values has to be checked before the statement runs.
  EXPECT_FALSE(db_->Exec("INSERT INTO t (name, n) VALUES (?, ?)", {"a"}));
  EXPECT_EQ(Count(), 0);
}

TEST_F(DbTest, CachedStatementCanBeUsedWhileItIsRunning) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (name) VALUES ('a'), ('b')"));
  int outer = 0, inner = 0;
  auto st = db_->Acquire();
  ASSERT_TRUE(st);
  // Same text nested inside its own iteration, on the held session.
  auto a = st->Prepare("SELECT name FROM t ORDER BY id");
  ASSERT_TRUE(a);
  while (*a->Step()) {
    ++outer;
    // A prepared statement has a single cursor, so handing out the one `a` is stepping would
    // restart the outer loop. With two rows, the outer loop runs twice and each pass reads both
    // rows through `b`, giving 4.
    auto b = st->Prepare("SELECT name FROM t ORDER BY id");
    ASSERT_TRUE(b);
    while (*b->Step()) ++inner;
  }
  EXPECT_EQ(outer, 2);
  EXPECT_EQ(inner, 4);
}

TEST_F(DbTest, TransactionsCommitAndRollBack) {
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("INSERT INTO t (name) VALUES ('gone')"));
    ASSERT_TRUE((*tx)->Rollback());
    // The object outlives its transaction here: statements through it fail, and ending it a second
    // time reports kErrTxDone rather than touching the connection.
    EXPECT_FALSE((*tx)->Exec("SELECT 1"));
    EXPECT_TRUE((*tx)->Commit().error().Is(kErrTxDone));
  }
  {
    auto tx = db_->Begin(TxKind::kImmediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("INSERT INTO t (name) VALUES ('dropped on the floor')"));
  }  // destroyed open: rolled back
  EXPECT_EQ(Count(), 0);

  // The error is made outside the callback so that the check can tell the very same error coming
  // back from a new one with equal text.
  const Error boom = Error::New("boom");
  Status st = Transact(*db_, TxKind::kDeferred, [&](Conn& c) -> Status {
    ZX_RETURN_IF_ERROR(c.Exec("INSERT INTO t (name) VALUES ('x')"));
    return Fail(boom);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(boom));
  EXPECT_EQ(Count(), 0);

  ASSERT_TRUE(Transact(*db_, TxKind::kImmediate, [&](Conn& c) -> Status {
    return Drop(c.Exec("INSERT INTO t (name) VALUES ('kept')"));
  }));
  EXPECT_EQ(Count(), 1);
}

TEST_F(DbTest, SavepointUndoesOnlyTheInnerWrites) {
  ASSERT_TRUE(Transact(*db_, TxKind::kDeferred, [&](Conn& outer) -> Status {
    ZX_RETURN_IF_ERROR(outer.Exec("INSERT INTO t (name) VALUES ('outer')"));
    // The inner failure is looked at and not passed on, so the outer callback still returns
    // success and commits. Rolling back to the savepoint frees id 2, which 'second inner' then
    // takes, leaving ids 1 and 2 in the order checked below.
    Status inner = Transact(outer, TxKind::kImmediate, [&](Conn& c) -> Status {
      EXPECT_TRUE(c.AsTx()->is_savepoint());
      ZX_RETURN_IF_ERROR(c.Exec("INSERT INTO t (name) VALUES ('inner')"));
      return Fail("inner fails");
    });
    EXPECT_FALSE(inner);
    Status kept = Transact(outer, TxKind::kDeferred, [&](Conn& c) -> Status {
      return Drop(c.Exec("INSERT INTO t (name) VALUES ('second inner')"));
    });
    EXPECT_TRUE(kept);
    return Ok();
  }));
  auto rows = db_->QueryRows("SELECT name FROM t ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[0][0].AsText(), "outer");
  EXPECT_EQ(rows->rows[1][0].AsText(), "second inner");
}

TEST_F(DbTest, FailedCommitRollsBack) {
  // The reference is deferred, so inserting 7 with no such row in `p` succeeds and the violation
  // appears only at COMMIT. SQLite leaves the transaction open after that failure, so an explicit
  // rollback is needed to end it.
  ASSERT_TRUE(db_->Exec("CREATE TABLE p (id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(db_->Exec(
      "CREATE TABLE c (id INTEGER PRIMARY KEY, p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY "
      "DEFERRED)"));
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec("INSERT INTO c (p) VALUES (7)"));
  Status st = (*tx)->Commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "FOREIGN KEY constraint failed");
  EXPECT_TRUE(IsForeignKeyViolation(st.error()));
  EXPECT_FALSE((*tx)->open());
  // `tx` still exists at this point; that the root handle answers on this thread shows the failed
  // commit gave up the connection, and the zero shows that the row was undone.
  auto n = db_->QueryValue("SELECT count(*) FROM c");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ((*n)->AsInt(), 0);
}

TEST_F(DbTest, RootHandleRefusesTheThreadThatHoldsTheConnection) {
  auto tx = db_->Begin(TxKind::kImmediate);
  ASSERT_TRUE(tx);
  auto exec = db_->Exec("SELECT 1");
  ASSERT_FALSE(exec);
  EXPECT_TRUE(exec.error().Is(kErrConnectionHeld));
  auto begin = db_->Begin();
  ASSERT_FALSE(begin);
  EXPECT_TRUE(begin.error().Is(kErrConnectionHeld));
  {
    // Even a bare session is refused while the transaction is open; the transaction itself keeps
    // working afterwards.
    auto session = db_->Acquire();
    EXPECT_FALSE(session);
  }
  ASSERT_TRUE((*tx)->Exec("SELECT 1"));
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_TRUE(db_->Exec("SELECT 1"));

  // A session counts as a hold just as a transaction does, so the same thread is refused again.
  auto held = db_->Acquire();
  ASSERT_TRUE(held);
  EXPECT_TRUE(db_->Exec("SELECT 1").error().Is(kErrConnectionHeld));
}

TEST_F(DbTest, AnEndedContextRunsNothingOnAFreeHandle) {
  // The context has ended before the call and nobody holds the connection, so there is no wait to
  // cut short: the refusal must come from checking the context before the statement runs. The
  // count then goes through the unbound root handle.
  Context gone = Context::Background().WithCancel();
  gone.Cancel();
  ContextConn bound(*db_, gone);
  auto st = bound.Exec("INSERT INTO t (name) VALUES ('late')");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrCanceled));
  int64_t rows = -1;
  ASSERT_TRUE(
      db_->Query("SELECT COUNT(*) FROM t WHERE name = 'late'", {}, [&](const Stmt& row) -> Status {
        rows = row.Int64(0);
        return Ok();
      }));
  EXPECT_EQ(rows, 0);
}

TEST_F(DbTest, OtherThreadsWaitForTheTransaction) {
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec("INSERT INTO t (name) VALUES ('in tx')"));

  std::optional<Error> timed_out, cancelled;
  // The waiting has to happen on another thread, since this one would get kErrConnectionHeld at
  // once. The first call waits out its 50 ms, the second starts with a context already cancelled.
  // Both errors are read only after the join, so they need no lock.
  std::jthread waiter([&] {
    Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(50));
    auto r = db_->Acquire(ctx);
    if (!r) timed_out = r.error();
    Context gone = Context::Background().WithCancel();
    gone.Cancel();
    auto c = db_->Begin(gone);
    if (!c) cancelled = c.error();
  });
  waiter.join();
  ASSERT_TRUE(timed_out);
  EXPECT_TRUE(timed_out->Is(kErrDeadlineExceeded));
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->Is(kErrCanceled));

  // A plain waiter gets the connection once the transaction ends.
  std::atomic<bool> done{false};
  // The writer may ask before or after the commit below; it succeeds either way, so the test does
  // not depend on timing. Together with the row from the transaction that makes 2.
  std::jthread writer(
      [&] { done = db_->Exec("INSERT INTO t (name) VALUES ('after')").has_value(); });
  ASSERT_TRUE((*tx)->Commit());
  writer.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(Count(), 2);
}

// Waiters get the connection in the order they asked for it, whoever keeps
// asking meanwhile; one that gives up in line passes its turn on.
TEST_F(DbTest, WaitersTakeTheConnectionInTheOrderTheyAsked) {
  constexpr int kWaiters = 8;
  constexpr int kGivesUp = 3;
  std::mutex mu;
  std::vector<int> order;
  Context gives_up = Context::Background().WithCancel();
  std::vector<std::jthread> threads;
  // Declared after the threads so that a failed check lets them finish.
  std::optional<Session> held;
  {
    auto s = db_->Acquire();
    ASSERT_TRUE(s);
    // A session can be moved but not assigned, hence `emplace`. The optional lets the test release
    // the connection at a chosen moment.
    held.emplace(std::move(*s));
  }
  // Polls until exactly `n` threads are queued, giving up after 30 seconds so that a lost waiter
  // fails the test instead of hanging it.
  auto waiting = [&](size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (db_->waiting() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  };
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      // `s` is declared before the lock and so is released after it: each thread records its
      // number while it still holds the connection. Releasing first would let the next thread
      // record itself earlier and blur the order.
      auto s = i == kGivesUp ? db_->Acquire(gives_up) : db_->Acquire();
      if (!s) return;
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(i);
    });
    // The next thread starts only once this one is queued, so thread `i` stands at place `i` in
    // line. Started together, the threads would queue in an arbitrary order.
    ASSERT_TRUE(waiting(static_cast<size_t>(i) + 1)) << i;
  }
  gives_up.Cancel();
  // Waits for the cancelled thread to leave the line, from 8 waiting to 7, before the connection
  // is released, so that 3 cannot be offered it.
  ASSERT_TRUE(waiting(kWaiters - 1));
  held.reset();
  // Destroying a `jthread` joins it, so `order` is complete and can be read without the mutex.
  threads.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 4, 5, 6, 7}));
  EXPECT_EQ(db_->waiting(), 0u);
}

TEST_F(DbTest, StatementLogHasPlaceholdersAndOnlyFailuresAndSlowStatements) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (name) VALUES (?)", {"secret-value"}));
  ASSERT_TRUE(db_->QueryValue("SELECT n FROM t WHERE name = ?", {"nobody"}));
  // Both statements succeeded within the default threshold of one second, and a query that finds
  // no row is not a failure.
  EXPECT_TRUE(log_->entries.empty());

  EXPECT_FALSE(db_->Exec("INSERT INTO t (name) VALUES (?)", {"secret-value"}));
  EXPECT_FALSE(db_->Exec("SELECT * FROM nowhere WHERE x = ?", {"secret-value"}));
  ASSERT_EQ(log_->entries.size(), 2u);
  EXPECT_EQ(log_->entries[0].level, StatementLogEntry::Level::kError);
  EXPECT_EQ(log_->entries[0].sql, "INSERT INTO t (name) VALUES (?)");
  EXPECT_EQ(log_->entries[0].error, "constraint failed");
  // This statement fails while being prepared, before a value is bound, and SQLite's specific
  // message is logged. The duplicate insert above fails while running and is logged with generic
  // text only.
  EXPECT_EQ(log_->entries[1].error, "no such table: nowhere");

  // Everything counts as slow with a zero threshold.
  auto slow_log = std::make_shared<MemoryLog>();
  OpenOptions o;
  o.log = slow_log;
  o.slow_threshold = Duration(0);
  // A second handle on the same file, with its own log; `log_` receives nothing from it. The row
  // inserted at the start is already committed, which is why the query reports one row.
  auto db = Db::Open((dir_ / "t.db").string(), o);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->QueryRows("SELECT name FROM t WHERE name = ?", {"secret-value"}));
  ASSERT_EQ(slow_log->entries.size(), 1u);
  EXPECT_EQ(slow_log->entries[0].level, StatementLogEntry::Level::kSlow);
  EXPECT_EQ(slow_log->entries[0].rows, 1);
  for (const auto& e : log_->entries) EXPECT_THAT(e.sql + e.error, Not(HasSubstr("secret")));
  for (const auto& e : slow_log->entries) EXPECT_THAT(e.sql, Not(HasSubstr("secret")));
}

// SQLite's message of a failing step may quote a bound value; the log
// keeps the placeholder text and the result code's generic text, while the
// caller's error is SQLite's own.
TEST_F(DbTest, StatementLogNeverEchoesBoundValuesThroughSqliteMessages) {
  // Used as a JSON path, the value is malformed because it does not start with `$`, and SQLite
  // quotes it in the message. The caller's error is expected to contain it and the log entry is
  // not.
  const std::string canary = "canary-7d2e41";
  auto r = db_->QueryValue("SELECT json_extract('{}', ?)", {canary});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("JSON path error"));
  EXPECT_THAT(r.error().Text(), HasSubstr(canary));
  ASSERT_NE(r.error().As<SqliteError>(), nullptr);
  ASSERT_EQ(log_->entries.size(), 1u);
  EXPECT_EQ(log_->entries[0].sql, "SELECT json_extract('{}', ?)");
  EXPECT_EQ(log_->entries[0].error, "SQL logic error");
  EXPECT_THAT(log_->entries[0].error, Not(HasSubstr("canary")));
}

TEST_F(DbTest, StreamLogWritesOneEntryPerLine) {
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* mem = open_memstream(&buf, &size);
  auto log = NewStreamStatementLog(mem);
  StatementLogEntry e;
  e.sql = "SELECT * FROM t WHERE id = ?";
  e.error = "no such table: t";
  e.rows = 0;
  // The level was left at its default, which prints as `[error]`.
  log->Write(e);
  // `open_memstream` sets `buf` and `size` only on a flush or close, so the stream is closed
  // before they are read. The buffer then belongs to the caller and is released with `free`.
  std::fclose(mem);
  std::string text(buf, size);
  free(buf);
  EXPECT_EQ(text.substr(0, 2), "\r\n");
  EXPECT_THAT(text, HasSubstr(" [error] no such table: t\n["));
  EXPECT_THAT(text, HasSubstr("[rows:0] SELECT * FROM t WHERE id = ?\n"));
}

TEST_F(DbTest, ChangeCountersMove) {
  auto before = TotalChanges(*db_);
  // The counter covers the connection's whole life, so the test compares against a starting value:
  // two inserted rows move it by 2.
  ASSERT_TRUE(before);
  ASSERT_TRUE(db_->Exec("INSERT INTO t (name) VALUES ('a'), ('b')"));
  EXPECT_EQ(*TotalChanges(*db_), *before + 2);

  auto version = DataVersion(*db_);
  ASSERT_TRUE(version);
  auto other = Db::Open((dir_ / "t.db").string());
  ASSERT_TRUE(other);
  // The write has to come from another connection, since `data_version` does not move for a
  // connection's own commits.
  ASSERT_TRUE((*other)->Exec("INSERT INTO t (name) VALUES ('from elsewhere')"));
  auto after = DataVersion(*db_);
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *version);

  // Each open of the file is told apart, even when the address repeats.
  auto serial = [](Conn& c) {
    auto s = c.Acquire();
    // A failed acquire gives 0, which the check on `mine` rules out as a real serial.
    return s ? s->OpenSerial() : 0;
  };
  uint64_t mine = serial(*db_);
  uint64_t theirs = serial(**other);
  EXPECT_NE(mine, 0u);
  EXPECT_NE(theirs, mine);
  // Closes the second handle before the file is opened again, so the new connection may land at
  // the same address; its serial must differ even then.
  other->reset();
  auto reopened = Db::Open((dir_ / "t.db").string());
  ASSERT_TRUE(reopened);
  EXPECT_NE(serial(**reopened), theirs);
}

TEST_F(DbTest, CloseEndsTheHandle) {
  ASSERT_TRUE(db_->Exec("SELECT 1"));
  ASSERT_TRUE(db_->Close());
  EXPECT_TRUE(db_->closed());
  EXPECT_TRUE(db_->Exec("SELECT 1").error().Is(kErrClosed));
  // Closing twice is no error; only statements on the closed handle fail.
  EXPECT_TRUE(db_->Close());
}

// A file in WAL mode whose log is checkpointed by the handle, with one
// commit of `bytes` in a blob.
class BackgroundCheckpointTest : public ::testing::Test {
 protected:
  void Open(int frames, std::string_view synchronous = "NORMAL") {
    auto db = Db::Open(file_.string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->Exec("PRAGMA journal_mode = WAL"));
    ASSERT_TRUE(db_->Exec("PRAGMA synchronous = " + std::string(synchronous)));
    ASSERT_TRUE(db_->Exec("CREATE TABLE IF NOT EXISTS b (id INTEGER PRIMARY KEY, v BLOB)"));
    ASSERT_TRUE(db_->CheckpointInBackground(frames));
  }
  void Commit(size_t bytes, char fill) {
    const std::string blob(bytes, fill);
    ASSERT_TRUE(db_->Exec("INSERT INTO b (v) VALUES (?)", {Value(blob)}));
  }
  // A missing file counts as 0 bytes, which lets a test take the size before its first open.
  uintmax_t FileSize() const {
    std::error_code ec;
    const uintmax_t n = std::filesystem::file_size(file_, ec);
    return ec ? 0 : n;
  }
  // Whether the database file itself reaches `bytes` before the deadline.
  bool FileReaches(uintmax_t bytes) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (FileSize() < bytes) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  testing::TempDir dir_;
  // Built from `dir_`, so it must stay declared after it.
  std::filesystem::path file_ = dir_ / "t.db";
  std::unique_ptr<Db> db_;
};

TEST_F(BackgroundCheckpointTest, ACommitPastTheLimitReachesTheFileWithoutAnotherStatement) {
  Open(1000);
  // With SQLite's usual 4096-byte pages, 8 MiB is at least 2048 pages in one commit, well past the
  // limit of 1000.
  Commit(8 << 20, 'a');
  // Nothing more runs on the handle: only the handle's own checkpoint can
  // move the logged pages into the file.
  EXPECT_TRUE(FileReaches(8 << 20)) << FileSize();
}

TEST_F(BackgroundCheckpointTest, EverySynchronousLevelReachesTheFile) {
  // OFF is handed to the checkpoint's own connection; the other levels
  // flush a checkpoint alike and are not.
  for (std::string_view level : {"OFF", "NORMAL", "FULL", "EXTRA"}) {
    SCOPED_TRACE(level);
    // Each pass adds a row to the same file and frees nothing, so the target is the earlier size
    // plus 4 MiB. The size is checked before `Close`, which would itself move the log into the
    // file and hide a checkpoint that never ran.
    const uintmax_t before = FileSize();
    Open(1000, level);
    Commit(4 << 20, 'a');
    EXPECT_TRUE(FileReaches(before + (4 << 20))) << FileSize();
    ASSERT_TRUE(db_->Close());
  }
}

TEST_F(BackgroundCheckpointTest, ACommitUnderTheLimitStaysInTheLog) {
  // SQLite's own checkpoint after the commit is replaced, not kept beside.
  Open(1 << 30);
  // 8 MiB is far below the limit of 1 << 30 pages but above the 1000 at which SQLite checkpoints
  // by default. If that default were still active, the file would grow past the 1 MiB checked
  // here.
  Commit(8 << 20, 'a');
  EXPECT_LT(FileSize(), uintmax_t{1} << 20);
  EXPECT_TRUE(std::filesystem::exists(file_.string() + "-wal"));
}

TEST_F(BackgroundCheckpointTest, EveryCommitSurvivesCloseWhileCheckpointsRun) {
  // Each 1 MiB commit is at least 256 pages of 4096 bytes, so every one passes the limit of 100
  // and checkpoints can overlap the commits that follow.
  Open(100);
  for (int i = 0; i < 20; ++i) Commit(1 << 20, static_cast<char>('a' + i));
  ASSERT_TRUE(db_->Close());
  // The handle closes last: the log is checkpointed and removed.
  EXPECT_FALSE(std::filesystem::exists(file_.string() + "-wal"));
  auto db = Db::Open(file_.string());
  ASSERT_TRUE(db);
  auto n = (*db)->QueryValue("SELECT count(*) FROM b WHERE length(v) = 1048576");
  ASSERT_TRUE(n && *n);
  EXPECT_EQ((*n)->AsInt(), 20);
  auto last = (*db)->QueryValue("SELECT substr(v, 1048576, 1) FROM b ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(last && *last);
  // The last of the 20 commits was filled with 'a' + 19, which is 't'; reading its final byte
  // shows that the newest row is whole, not merely counted.
  EXPECT_EQ((*last)->AsText(), std::string(1, 'a' + 19));
}

TEST_F(BackgroundCheckpointTest, IsRefusedWithoutAFileAndTwice) {
  auto memory = Db::Open(":memory:");
  ASSERT_TRUE(memory);
  // A second open of ":memory:" gives a separate, empty database, so there is no shared file to
  // checkpoint. The refusal leaves the handle usable.
  EXPECT_FALSE((*memory)->CheckpointInBackground());
  EXPECT_TRUE((*memory)->Exec("SELECT 1"));
  Open(1000);
  EXPECT_FALSE(db_->CheckpointInBackground());
  // The refused second start must not stop the first: 4 MiB, over 1000 pages, still reaches the
  // file.
  Commit(4 << 20, 'a');
  EXPECT_TRUE(FileReaches(4 << 20));
}

}  // namespace
}  // namespace zolvex::sqldb
