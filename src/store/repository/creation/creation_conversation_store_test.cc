/*
 * Runs the conversation store against the repository and clock that StoreTest provides as repo_
 * and clock_. Conv supplies a conversation at revision 1, which the tests insert and then load,
 * swap or list back. They pin three outcomes a caller has to tell apart: true for a write that
 * took place, false for one refused by a taken key or a stale revision, and an error for a call
 * that could not be carried out.
 */
#include "store/repository/creation/creation_conversation_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

class CreationConversationStoreTest : public StoreTest {
 protected:
  // Leaves created_at unset, so the stamp read back later comes from the insert.
  model::CreationConversation Conv(std::string id, std::string import_id = "") {
    model::CreationConversation c;
    c.user_id = "u1";
    c.conversation_id = std::move(id);
    c.revision = 1;
    c.document = R"({"messages":[]})";
    c.import_operation_id = std::move(import_id);
    return c;
  }
};

TEST_F(CreationConversationStoreTest, InsertIgnoresTakenIdsAndImportOperations) {
  model::CreationConversation a = Conv("c1", "imp1");
  ASSERT_EQ(InsertCreationConversation(repo_, a), true);
  struct Case {
    model::CreationConversation conv;
    bool inserted;
  } cases[] = {
      {Conv("c1"), false},                                        // same key
      {Conv("c2", "imp1"), false},                                // same import operation
      {Conv("c3"), true},                                         // empty import ids never clash
      {Conv("c4"), true},          {Conv(" c5 ", "imp2"), true},  // stored trimmed
  };
  for (auto& tc : cases) {
    // A refused insert is a successful Result holding false, so the error and the outcome are
    // checked apart.
    auto r = InsertCreationConversation(repo_, tc.conv);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, tc.inserted) << tc.conv.conversation_id;
  }
  auto stored = CreationConversation(repo_, "u1", "c1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->import_operation_id, "imp1");
  EXPECT_EQ(stored->created_at, clock_.Now());
  EXPECT_TRUE(CreationConversation(repo_, " u1 ", "c5\t"));
  // Another user may reuse both.
  model::CreationConversation other = Conv("c1", "imp1");
  other.user_id = "u2";
  EXPECT_EQ(InsertCreationConversation(repo_, other), true);
}

TEST_F(CreationConversationStoreTest, SwapIsGuardedByRevision) {
  model::CreationConversation c = Conv("c1");
  ASSERT_TRUE(InsertCreationConversation(repo_, c));
  // The insert has stamped c by now; this copy later shows that a swap leaves created_at alone.
  TimePoint created = c.created_at;

  model::CreationConversation first = c;
  first.revision = 2;
  first.document = "first";
  first.updated_at = created + std::chrono::hours(3);
  model::CreationConversation second = first;
  second.document = "second";
  EXPECT_EQ(CompareAndSwapCreationConversation(repo_, "u1", " c1 ", 1, &first), true);
  // The first swap moved the row from revision 1 to 2, so a second writer still expecting 1 gets
  // false and its document is dropped.
  EXPECT_EQ(CompareAndSwapCreationConversation(repo_, "u1", "c1", 1, &second), false);
  // Revision 2 matches the row of u1, so only the user id can refuse this swap.
  EXPECT_EQ(CompareAndSwapCreationConversation(repo_, "u2", "c1", 2, &second), false);
  EXPECT_EQ(CompareAndSwapCreationConversation(repo_, "u1", "none", 2, &second), false);

  auto stored = CreationConversation(repo_, "u1", "c1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->document, "first");
  EXPECT_EQ(stored->revision, 2);
  EXPECT_EQ(stored->updated_at, first.updated_at);
  EXPECT_EQ(stored->created_at, created);

  // Without a replacement the call is an error, not false, although revision 2 is current.
  auto absent = CompareAndSwapCreationConversation(repo_, "u1", "c1", 2, nullptr);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().Is(kErrCreationConversationInvalid));
}

TEST_F(CreationConversationStoreTest, DeletionMovesConversationToTombstones) {
  for (std::string id : {"c1", "c2"}) {
    model::CreationConversation c = Conv(id);
    ASSERT_TRUE(InsertCreationConversation(repo_, c));
    // Gives c2 the later time, which puts it at the front of the list.
    clock_.Advance(std::chrono::seconds(1));
  }
  auto live = ListCreationConversations(repo_, "u1");
  ASSERT_TRUE(live);
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ(live->front().conversation_id, "c2");

  model::CreationConversation gone = Conv("c2");
  gone.revision = 2;
  gone.deleted = true;
  gone.updated_at = clock_.Now();
  // A deletion is an ordinary swap, from revision 1 to 2, with the deleted flag set.
  ASSERT_EQ(CompareAndSwapCreationConversation(repo_, "u1", "c2", 1, &gone), true);

  live = ListCreationConversations(repo_, "u1");
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ(live->front().conversation_id, "c1");
  EXPECT_EQ(ListDeletedCreationConversationIDs(repo_, "u1"), std::vector<std::string>{"c2"});
  // The row is kept: a load by id still finds it, and the caller has to look at deleted.
  auto still = CreationConversation(repo_, "u1", "c2");
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->deleted);
}

TEST_F(CreationConversationStoreTest, NoHandleIsUnavailable) {
  Repository none;
  model::CreationConversation c = Conv("c1");
  EXPECT_TRUE(
      CreationConversation(none, "u1", "c1").error().Is(kErrCreationConversationStoreUnavailable));
  EXPECT_TRUE(
      ListCreationConversations(none, "u1").error().Is(kErrCreationConversationStoreUnavailable));
  EXPECT_TRUE(ListDeletedCreationConversationIDs(none, "u1")
                  .error()
                  .Is(kErrCreationConversationStoreUnavailable));
  EXPECT_TRUE(
      InsertCreationConversation(none, c).error().Is(kErrCreationConversationStoreUnavailable));
  // The null replacement would be invalid on a working store; the missing handle is reported
  // first.
  EXPECT_TRUE(CompareAndSwapCreationConversation(none, "u1", "c1", 0, nullptr)
                  .error()
                  .Is(kErrCreationConversationStoreUnavailable));
}

}  // namespace
}  // namespace zolvex::repository
