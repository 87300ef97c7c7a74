/*
 * Runs the repository facade against a real SQLite file and checks what is left in it after each
 * call. The fixture supplies a new database, a fake clock and repo_ over both, so the expected
 * times are exact. Inside a transaction callback the tests write through the repository they are
 * handed; the row counts are taken once the callback has returned, because they go through the
 * root handle. The last two tests need no database and check the free helpers alone.
 */
#include "store/repository/core/repository.h"

#include <sys/stat.h>

#include <thread>

#include "base/kernel/time_text.h"
#include "store/model/workspace_records.h"
#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

using model::ModelChannel;

// One shared value, so a test can tell by identity that the error its callback returned is the one
// that came out.
const Error kErrStop = Error::New("stop here");

class RepositoryTest : public StoreTest {
 protected:
  // Takes the repository as a parameter so that the same insert can run on the root handle, in a
  // transaction or under a context.
  Status Put(const Repository& repo, std::string_view key) {
    auto r = repo.conn().Exec(
        "INSERT INTO system_settings (key, value_json, updated_by, created_at, updated_at) "
        "VALUES (?, '{}', '', '', '')",
        {key});
    if (!r) return Fail(r.error());
    return Ok();
  }
  // Counts on the root handle, so call it only outside a callback. A failed query gives -1, which
  // cannot pass for an empty table.
  int64_t Settings() { return Count("SELECT COUNT(*) FROM system_settings"); }
};

TEST_F(RepositoryTest, FailedTransactionLeavesNothingAndReturnsTheSameError) {
  Status st = repo_.Transaction([&](const Repository& tx) -> Status {
    EXPECT_TRUE(tx.HoldsTransaction());
    ZX_RETURN_IF_ERROR(Put(tx, "a"));
    return Fail(kErrStop);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(kErrStop));
  EXPECT_EQ(Settings(), 0);

  // This also shows that the rollback released the connection: were it still held by this thread,
  // the second transaction would be refused.
  ASSERT_TRUE(repo_.Transaction([&](const Repository& tx) { return Put(tx, "b"); }));
  EXPECT_EQ(Settings(), 1);
}

TEST_F(RepositoryTest, NestedTransactionIsASavepoint) {
  Status st = repo_.Transaction([&](const Repository& outer) -> Status {
    ZX_RETURN_IF_ERROR(Put(outer, "outer"));
    Status inner = outer.Transaction([&](const Repository& tx) -> Status {
      ZX_RETURN_IF_ERROR(Put(tx, "inner"));
      return Fail(kErrStop);
    });
    // The inner error is looked at and dropped here. Since the outer callback then returns Ok,
    // only the savepoint is undone: "outer" is stored and "inner" is not.
    EXPECT_TRUE(!inner && inner.error().Is(kErrStop));
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM system_settings WHERE key = 'outer'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM system_settings WHERE key = 'inner'"), 0);
}

TEST_F(RepositoryTest, ImmediateTransactionJoinsAPlainOne) {
  Status st = repo_.Transaction([&](const Repository& outer) -> Status {
    ZX_RETURN_IF_ERROR(outer.ImmediateTransaction([&](const Repository& tx) -> Status {
      EXPECT_TRUE(tx.HoldsTransaction());
      return Put(tx, "joined");
    }));
    // Failing after the inner call has succeeded is the point: had that call committed on its own,
    // "joined" would survive and the count would be 1.
    return Fail(kErrStop);
  });
  ASSERT_FALSE(st);
  // The joined work went with the outer transaction's rollback.
  EXPECT_EQ(Settings(), 0);
}

TEST_F(RepositoryTest, NothingOpensInsideAnImmediateTransaction) {
  Status st = repo_.ImmediateTransaction([&](const Repository& tx) -> Status {
    // False although a transaction is open, because the flag reports plain transactions only.
    EXPECT_FALSE(tx.HoldsTransaction());
    ZX_RETURN_IF_ERROR(Put(tx, "kept"));
    Status nested = tx.ImmediateTransaction([&](const Repository&) -> Status {
      ADD_FAILURE() << "nested immediate callback ran";
      return Ok();
    });
    EXPECT_TRUE(!nested && nested.error().SameAs(kErrInvalidDB));
    Status plain = tx.Transaction([&](const Repository&) -> Status {
      ADD_FAILURE() << "nested plain callback ran";
      return Ok();
    });
    EXPECT_FALSE(plain);
    if (!plain) {
      // SQLite itself words this refusal ("cannot start a transaction within a transaction"), so
      // the test matches part of the text rather than an error value.
      EXPECT_NE(plain.error().Text().find("within a transaction"), std::string::npos);
    }
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().Text();
  // Neither refusal ends the immediate transaction, so "kept" is still committed.
  EXPECT_EQ(Settings(), 1);
}

TEST_F(RepositoryTest, RootHandleInsideATransactionFailsAtOnce) {
  Status st = repo_.Transaction([&](const Repository&) -> Status {
    // Uses repo_ on purpose, not the callback's repository. The thread already holds the
    // connection, so waiting for it would never end.
    Status again = repo_.Transaction([](const Repository&) { return Ok(); });
    EXPECT_TRUE(!again && again.error().Is(sqldb::kErrConnectionHeld));
    Status immediate = repo_.ImmediateTransaction([](const Repository&) { return Ok(); });
    EXPECT_TRUE(!immediate && immediate.error().Is(sqldb::kErrConnectionHeld));
    // A single statement is refused like a transaction. Its error becomes the callback's result
    // and so reaches the caller through the rollback.
    return Put(repo_, "x");
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(sqldb::kErrConnectionHeld));
}

TEST_F(RepositoryTest, AbsentRepository) {
  Repository none;
  EXPECT_FALSE(none.SingleProcess());
  EXPECT_FALSE(none.HoldsTransaction());
  EXPECT_FALSE(none.valid());
  bool ran = false;
  Status tx = none.Transaction([&](const Repository&) {
    ran = true;
    return Ok();
  });
  // The two kinds of transaction answer an absent repository with different errors, and neither
  // runs its callback.
  EXPECT_TRUE(!tx && tx.error().SameAs(kErrNotInitialized));
  Status immediate = none.ImmediateTransaction([&](const Repository&) {
    ran = true;
    return Ok();
  });
  EXPECT_TRUE(!immediate && immediate.error().SameAs(kErrInvalidDB));
  EXPECT_FALSE(ran);
  auto r = none.conn().Exec("SELECT 1");
  EXPECT_TRUE(!r && r.error().SameAs(kErrInvalidDB));
}

TEST_F(RepositoryTest, FlagTravelsIntoTransactions) {
  repo_.SetSingleProcess(true);
  ASSERT_TRUE(repo_.Transaction([](const Repository& tx) {
    EXPECT_TRUE(tx.SingleProcess());
    return Ok();
  }));
  EXPECT_TRUE(repo_.WithContext(Context::Background()).SingleProcess());
}

TEST_F(RepositoryTest, ContextEndsTheWaitForTheConnection) {
  // Keeps the connection taken until the test ends, so the write below has to wait for it.
  auto held = db_->Begin(sqldb::TxKind::kDeferred);
  ASSERT_TRUE(held);
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  Status st = Ok();
  // The write needs a thread of its own: on this one it would fail with kErrConnectionHeld before
  // the context mattered. The join comes before st is read, so the two threads never touch it at
  // once.
  std::jthread other([&] { st = Put(repo_.WithContext(ctx), "late"); });
  other.join();
  EXPECT_TRUE(!st && st.error().Is(kErrCanceled)) << (st ? "ok" : st.error().Text());
}

TEST_F(RepositoryTest, BackupIsAPrivateConsistentCopy) {
  ASSERT_TRUE(Put(repo_, "kept"));
  // The folder does not exist yet, so the backup has to create it. The apostrophe would end a
  // quoted SQL text early if the path were put into a statement unescaped.
  std::filesystem::path target = dir_ / "backups" / "it's a copy.db";
  ASSERT_TRUE(repo_.BackupSQLite(target));
  struct stat file {
  }, folder{};
  ASSERT_EQ(::stat(target.c_str(), &file), 0);
  ASSERT_EQ(::stat(target.parent_path().c_str(), &folder), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  auto copy = sqldb::Db::Open(target.string());
  ASSERT_TRUE(copy);
  auto n = (*copy)->QueryValue("SELECT COUNT(*) FROM system_settings WHERE key = 'kept'");
  ASSERT_TRUE(n && *n);
  EXPECT_EQ((*n)->AsInt(), 1);

  // An existing file is never overwritten.
  Status again = repo_.BackupSQLite(target);
  EXPECT_FALSE(again);
  EXPECT_TRUE(repo_.Vacuum());
}

TEST_F(RepositoryTest, CreateFillsTimesAndSaveOverwritesEveryColumn) {
  model::SystemSetting s;
  s.key = "k";
  s.value_json = "{\"a\":1}";
  s.updated_by = "me";
  ASSERT_TRUE(Create(repo_, s));
  EXPECT_EQ(s.created_at, clock_.Now());
  EXPECT_EQ(s.updated_at, clock_.Now());

  clock_.Advance(std::chrono::minutes(1));
  // A day before the clock, so a created_at that Save had filled in or kept from the old row could
  // not be mistaken for the given one.
  TimePoint given = clock_.Now() - std::chrono::hours(24);
  model::SystemSetting replaced;
  replaced.key = "k";
  replaced.value_json = "{}";
  replaced.created_at = given;
  ASSERT_TRUE(Save(repo_, replaced));
  auto loaded = sqldb::Get<model::SystemSetting>(*db_, {"k"});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->value_json, "{}");
  // The new record never set updated_by, and its empty default replaces "me": Save does not merge
  // with the stored row.
  EXPECT_EQ(loaded->updated_by, "");
  EXPECT_EQ(loaded->created_at, given);
  EXPECT_EQ(loaded->updated_at, clock_.Now());

  model::SystemSetting fresh;
  fresh.key = "new";
  fresh.value_json = "1";
  ASSERT_TRUE(Save(repo_, fresh));
  EXPECT_EQ(Settings(), 2);
}

TEST_F(RepositoryTest, DeleteRemovesOrMarksRows) {
  for (std::string key : {"a", "b", "c"}) ASSERT_TRUE(Put(repo_, key));
  // The record's key is empty and adds no condition, so the list alone decides: "a" and "b" go,
  // "c" stays.
  ASSERT_TRUE(Delete(repo_, model::SystemSetting{}, {sqldb::In("key", {"a", "b"})}));
  EXPECT_EQ(Settings(), 1);
  // The record's key narrows the condition.
  model::SystemSetting b;
  b.key = "b";
  // Row "b" is already gone and "c" has another key, so nothing matches and the call still
  // succeeds. With the condition alone, "c" would be deleted and the count would be 0.
  ASSERT_TRUE(Delete(repo_, b, {sqldb::Ne("key", "zzz")}));
  EXPECT_EQ(Settings(), 1);

  ModelChannel ch;
  ch.id = "ch";
  ch.scope = "system";
  ch.name = "n";
  ASSERT_TRUE(Create(repo_, ch));
  clock_.Advance(std::chrono::seconds(5));
  ModelChannel key;
  key.id = "ch";
  ASSERT_TRUE(Delete(repo_, key));
  // The row can still be read by its key after the delete, which shows it was marked and not
  // removed.
  auto stored = sqldb::Get<ModelChannel>(*db_, {"ch"});
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->deleted_at.has_value());
  EXPECT_EQ(*stored->deleted_at, clock_.Now());
}

// A list of texts bound for json_each reads back as the same texts, in
// their order, whatever they hold.
TEST_F(RepositoryTest, TextArraysReadBackThroughJsonEach) {
  // An empty list must give no rows, while a list of one empty text gives one. Duplicates must
  // survive, and quotes, backslashes and control characters need JSON escapes.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {""},
      {"task-1", "task-1", "task-2"},
      {"a\"b\\c", "line\nbreak\ttab\b\f\r", "\x01\x1f"},
      {"狐狸", "\u00e9\u2028\u2029", "<tag>&amp;", "\xf0\x9f\xa6\x8a"},
  };
  for (const std::vector<std::string>& list : lists) {
    // For an array, json_each gives the element's index as key, so this order is the list's own.
    auto rows = repo_.conn().QueryRows("SELECT value FROM json_each(?) ORDER BY key",
                                       {JsonTextArray(list)});
    ASSERT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> got;
    for (const auto& row : rows->rows) got.push_back(row[0].AsText());
    EXPECT_EQ(got, list);
  }
}

TEST(IsUniqueConstraintTest, RecognisesTheKindAndTheText) {
  const Error coded = Error::WithDetail(sqldb::SqliteError{sqldb::kSqliteConstraintUnique},
                                        "UNIQUE constraint failed: t.c");
  // The text says only "constraint", so the code must decide.
  const Error primary =
      Error::WithDetail(sqldb::SqliteError{sqldb::kSqliteConstraintPrimaryKey}, "constraint");
  // No code here, and the wording is lower case behind a wrapping prefix, so the text must decide.
  const Error text = Error::Wrap("save", Error::New("unique constraint failed: x.y"));
  // Shares "constraint failed" with the unique errors, so matching that much alone would be too
  // broad.
  const Error other = Error::New("FOREIGN KEY constraint failed");
  EXPECT_FALSE(IsUniqueConstraint(nullptr));
  EXPECT_TRUE(IsUniqueConstraint(&coded));
  EXPECT_TRUE(IsUniqueConstraint(&primary));
  EXPECT_TRUE(IsUniqueConstraint(&text));
  EXPECT_FALSE(IsUniqueConstraint(&other));
}

TEST(NewRepositoryIDTest, ThirtyTwoLowerHexCharacters) {
  auto a = NewRepositoryID();
  auto b = NewRepositoryID();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace zolvex::repository
