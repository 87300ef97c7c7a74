/*
 * Checks who a request acts for, layer by layer: the plain functions, Service over the store,
 * Owners with contexts and read connections, then KeptOwners. Two kinds of failure are kept apart
 * throughout: the 401 AppError when there is no repository or no row pointer, and the store's
 * not-found, which carries no AppError. The store tests place their rows at offsets from the
 * fixture's clock, so the order of creation and the expected times are exact.
 */
#include "providers/workspace/owner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "store/database/open.h"
#include "store/repository/core/test_store.h"
#include "store/sqldb/reader_pool.h"

namespace zolvex::workspace {
namespace {

// The case with both parts blank expects the id's message, which fixes the order of the checks.
// Spaces and tabs count as blank.
TEST(WorkspaceContextTest, ValidateNamesTheMissingPart) {
  struct Case {
    Context context;
    std::string error;  // empty: valid
  } cases[] = {
      {{"ws-1", "/data"}, ""},
      {{"   ", "/data"}, "工作区 ID 不能为空"},
      {{"", ""}, "工作区 ID 不能为空"},
      {{"ws-1", " \t"}, "工作区数据目录不能为空"},
  };
  for (const Case& c : cases) {
    Status st = c.context.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
      // A validation failure is a plain text error, with no AppError and so no status or code.
      EXPECT_EQ(FindAppError(st.error()), nullptr);
    }
  }
}

// Returns void because ASSERT macros need it. A failed ASSERT leaves this helper, not the test
// that called it.
void ExpectUninitialised(const zolvex::Result<model::User>& r) {
  ASSERT_FALSE(r);
  const AppError* app = FindAppError(r.error());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->status, 401);
  EXPECT_EQ(app->code, 401);
  EXPECT_EQ(app->reason, "unauthorized");
  EXPECT_EQ(app->message, "本地工作区尚未初始化");
}

TEST(WorkspaceOwnerTest, WithoutRepositoryOrRowTheWorkspaceIsUninitialised) {
  // No port at all: both lookups must answer before they would use the null pointer.
  Service none;
  ExpectUninitialised(none.LocalWorkspaceOwner());
  ExpectUninitialised(none.WorkspaceOwner("ws-1"));
  ExpectUninitialised(RequireLocalPrincipal(nullptr));
}

class WorkspaceOwnerStoreTest : public repository::StoreTest {
 protected:
  // Adds a row created created_s seconds from the fixture's now and updated five seconds after
  // that. The two times differ, so a principal with them swapped would be noticed: an offset of 10
  // gives 10 and 15.
  void AddWorkspace(std::string id, std::string name, int created_s) {
    model::Workspace w;
    w.id = std::move(id);
    w.name = std::move(name);
    w.created_at = clock_.Now() + std::chrono::seconds(created_s);
    w.updated_at = w.created_at + std::chrono::seconds(5);
    ASSERT_TRUE(repository::Create(repo_, w));
  }
};

TEST_F(WorkspaceOwnerStoreTest, OwnerOfTheFirstCreatedWorkspace) {
  // The later workspace is inserted first, so insertion order and creation time disagree, and the
  // expected "ws-early" shows that the time decides.
  AddWorkspace("ws-late", "Later", 20);
  AddWorkspace("ws-early", "Studio One", 10);
  Service service(RepositoryWorkspaces(repo_));
  auto owner = service.LocalWorkspaceOwner();
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ(owner->id, "ws-early");
  EXPECT_EQ(owner->username, "local");
  EXPECT_EQ(owner->display_name, "Studio One");
  EXPECT_EQ(owner->role, "admin");
  EXPECT_EQ(owner->status, "active");
  EXPECT_EQ(owner->created_at, clock_.Now() + std::chrono::seconds(10));
  EXPECT_EQ(owner->updated_at, clock_.Now() + std::chrono::seconds(15));

  auto later = service.WorkspaceOwner("ws-late");
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_EQ(later->id, "ws-late");
  EXPECT_EQ(later->username, "local");
  EXPECT_EQ(later->role, "admin");
}

TEST_F(WorkspaceOwnerStoreTest, MissingRowIsTheStoresErrorAndEmptyDatabaseToo) {
  Service service(RepositoryWorkspaces(repo_));
  // An empty table is the store's not-found rather than the 401, because Service does have a
  // repository here.
  auto none = service.LocalWorkspaceOwner();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(repository::kErrNotFound)) << none.error().Text();

  AddWorkspace("ws-1", "One", 0);
  auto missing = service.WorkspaceOwner("ws-2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(repository::kErrNotFound)) << missing.error().Text();
  // The store's error arrives as it was, not turned into the uninitialised-workspace error.
  EXPECT_EQ(FindAppError(missing.error()), nullptr);
}

TEST_F(WorkspaceOwnerStoreTest, OwnersReadUnderTheCallersContext) {
  AddWorkspace("ws-1", "Studio", 0);
  const Owners owners(repo_);
  auto local = owners.LocalWorkspaceOwner(zolvex::Context::Background());
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(local->id, "ws-1");
  auto by_id = owners.WorkspaceOwner(zolvex::Context::Background(), "ws-1");
  ASSERT_TRUE(by_id) << by_id.error().Text();
  EXPECT_EQ(by_id->display_name, "Studio");
  auto missing = owners.WorkspaceOwner(zolvex::Context::Background(), "ws-2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(repository::kErrNotFound)) << missing.error().Text();

  // The row exists, so the cancelled context alone explains the failure of both reads.
  zolvex::Context gone = zolvex::Context::Background().WithCancel();
  gone.Cancel();
  for (auto read : {owners.LocalWorkspaceOwner(gone), owners.WorkspaceOwner(gone, "ws-1")}) {
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(kErrCanceled)) << read.error().Text();
  }
}

// Every request reads its owner: with read connections that read does not
// queue behind a write holding the writer.
TEST_F(WorkspaceOwnerStoreTest, OwnersReadBesideAWriteInProgress) {
  AddWorkspace("ws-1", "Studio", 0);
  // A pool of one connection on the same database file as the fixture's repository.
  auto pool = sqldb::ReaderPool::Open((dir_.path() / database::kDatabaseFileName).string(), 1);
  ASSERT_TRUE(pool) << pool.error().Text();
  // Declared before owners, which keeps the address of this pointer.
  std::shared_ptr<sqldb::ReaderPool> readers = std::move(*pool);
  const Owners owners(repo_, &readers);
  auto write = db_->Begin(sqldb::TxKind::kImmediate);
  ASSERT_TRUE(write) << write.error().Text();
  ASSERT_TRUE((*write)->Exec("UPDATE workspaces SET name = 'Renamed'"));
  // Runs on another thread: a read that waited for the writer on this one would keep the commit
  // below from being reached.
  auto read = std::async(std::launch::async, [&] {
    return owners.WorkspaceOwner(zolvex::Context::Background(), "ws-1");
  });
  // The result is noted and the write committed before it is judged, so a read that did wait could
  // finish and get() would not hang the test.
  const bool answered = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  ASSERT_TRUE((*write)->Commit());
  auto owner = read.get();
  EXPECT_TRUE(answered) << "the owner's read waited for the write";
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ(owner->display_name, "Studio");  // the write was not committed yet
  // Owners keeps nothing between calls, so the committed name is seen at once.
  auto after = owners.WorkspaceOwner(zolvex::Context::Background(), "ws-1");
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->display_name, "Renamed");
}

// Every request asks who it acts for; the kept owners read each row once
// and answer the same principal afterwards without a statement, while a
// read that failed is tried again rather than kept.
TEST_F(WorkspaceOwnerStoreTest, KeptOwnersReadEachRowOnceAndRetryAFailedRead) {
  const Owners owners(repo_);
  const KeptOwners kept(&owners);
  // Both lookups fail while the table is empty. Their success after the row is added shows that
  // neither failure was kept.
  auto none = kept.LocalWorkspaceOwner(zolvex::Context::Background());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(repository::kErrNotFound)) << none.error().Text();
  ASSERT_FALSE(kept.WorkspaceOwner(zolvex::Context::Background(), "ws-1"));

  AddWorkspace("ws-1", "Studio", 0);
  auto local = kept.LocalWorkspaceOwner(zolvex::Context::Background());
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(local->display_name, "Studio");
  auto by_id = kept.WorkspaceOwner(zolvex::Context::Background(), "ws-1");
  ASSERT_TRUE(by_id) << by_id.error().Text();
  EXPECT_EQ(by_id->id, "ws-1");

  // Gone from the database, the owners already read are still answered:
  // no later call ran a statement for them.
  ASSERT_TRUE(repo_.conn().Exec("DELETE FROM workspaces"));
  // Repeated to show that answering from the kept copy does not use it up.
  for (int i = 0; i < 3; ++i) {
    auto again = kept.LocalWorkspaceOwner(zolvex::Context::Background());
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->id, "ws-1");
    // The same time as in the first answer: the principal is the one made from the deleted row.
    EXPECT_EQ(again->created_at, local->created_at);
    auto named = kept.WorkspaceOwner(zolvex::Context::Background(), "ws-1");
    ASSERT_TRUE(named) << named.error().Text();
    EXPECT_EQ(named->display_name, "Studio");
  }
  // Another id is not the kept one's: it is read, and here not found.
  auto other = kept.WorkspaceOwner(zolvex::Context::Background(), "ws-2");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(repository::kErrNotFound)) << other.error().Text();

  zolvex::Context gone = zolvex::Context::Background().WithCancel();
  gone.Cancel();
  // "ws-1" is still kept at this point, yet the ended context is what gets answered.
  auto ended = kept.WorkspaceOwner(gone, "ws-1");
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(kErrCanceled)) << ended.error().Text();
}
}  // namespace
}  // namespace zolvex::workspace
