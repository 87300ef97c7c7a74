/*
 * Checks the asset store against a test database, with times taken from the fixture's clock. Each
 * test stores assets built by Make through UpsertAsset, calls the function under test and compares
 * ids or fields. Rows of a second user are stored beside the first in most scenarios, so a query
 * that lost its owner filter would return too much. Offsets in minutes give the rows distinct ages
 * where order or expiry matters.
 */
#include "store/repository/resources/asset_store.h"

#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

class AssetStoreTest : public StoreTest {
 protected:
  // `updated_min` shifts updated_at from the clock's present, and a negative value makes the asset
  // older. created_at stays unset, so a test that checks it must assign it.
  model::Asset Make(std::string id, std::string user, std::string status = "draft",
                    int updated_min = 0) {
    model::Asset a;
    a.id = std::move(id);
    a.user_id = std::move(user);
    a.kind = "entity";
    a.category = "character";
    a.status = std::move(status);
    a.title = "t-" + a.id;
    a.payload_json = "{\"big\":true}";
    a.updated_at = clock_.Now() + std::chrono::minutes(updated_min);
    return a;
  }
  static std::vector<std::string> Ids(const std::vector<model::Asset>& list) {
    std::vector<std::string> out;
    for (const model::Asset& a : list) out.push_back(a.id);
    return out;
  }
};

TEST_F(AssetStoreTest, UpsertKeepsCreationAndOwner) {
  model::Asset a = Make("a1", "u1");
  a.created_at = clock_.Now() - std::chrono::hours(1);
  ASSERT_TRUE(UpsertAsset(repo_, a));
  model::Asset changed = a;
  changed.title = "renamed";
  changed.folder_id = "f1";
  // A later creation time is offered on purpose: the stored row must still show the one from an
  // hour ago, as the update does not write this column.
  changed.created_at = clock_.Now();
  ASSERT_TRUE(UpsertAsset(repo_, changed));
  auto stored = AssetForUser(repo_, "u1", "a1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "renamed");
  EXPECT_EQ(stored->folder_id, "f1");
  EXPECT_EQ(stored->created_at, a.created_at);

  // The update finds no row with id a1 and owner u2, so the upsert falls through to an insert,
  // which collides with the a1 of u1.
  model::Asset taken = Make("a1", "u2");
  taken.title = "stolen";
  Status st = UpsertAsset(repo_, taken);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsUniqueConstraint(&st.error()));
  EXPECT_EQ(Asset(repo_, "a1")->title, "renamed");
  EXPECT_FALSE(AssetForUser(repo_, "u2", "a1"));
}

TEST_F(AssetStoreTest, ListsAndSummaries) {
  // The loop copies each asset because UpsertAsset takes a mutable reference and the elements of
  // an initializer list are const. The older asset goes in first, so insertion order cannot pass
  // for newest first.
  for (auto a : {Make("old", "u1", "draft", 1), Make("new", "u1", "draft", 5),
                 Make("other", "u2", "draft", 9)}) {
    ASSERT_TRUE(UpsertAsset(repo_, a));
  }
  auto list = Assets(repo_, "u1");
  ASSERT_TRUE(list);
  EXPECT_EQ(Ids(*list), (std::vector<std::string>{"new", "old"}));
  auto summaries = AssetSummaries(repo_, "u1");
  ASSERT_TRUE(summaries);
  ASSERT_EQ(Ids(*summaries), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ((*summaries)[0].payload_json, "");
  EXPECT_EQ((*summaries)[0].title, "t-new");
  EXPECT_EQ((*summaries)[0].updated_at, clock_.Now() + std::chrono::minutes(5));

  auto none = AssetsForUserIDs(repo_, "u1", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The asset of u2 is dropped silently: asking for an id of another user is not an error.
  auto some = AssetsForUserIDs(repo_, "u1", {"old", "other"});
  ASSERT_TRUE(some);
  EXPECT_EQ(Ids(*some), (std::vector<std::string>{"old"}));
  auto all = AllAssets(repo_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
}

TEST_F(AssetStoreTest, PayloadsAreTheUsersIdsAndDocumentsNewestFirst) {
  for (auto a : {Make("old", "u1", "draft", 1), Make("new", "u1", "draft", 5),
                 Make("other", "u2", "draft", 9)}) {
    ASSERT_TRUE(UpsertAsset(repo_, a));
  }
  std::vector<std::pair<std::string, std::string>> seen;
  ASSERT_TRUE(ForEachAssetPayload(repo_, "u1", [&](std::string_view id, std::string_view payload) {
    // The pair copies both views into strings, which is needed because they end with the callback.
    seen.emplace_back(id, payload);
    return Ok();
  }));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"new", "{\"big\":true}"},
                                                                    {"old", "{\"big\":true}"}}));

  // An error of the callback ends the read and is the answer.
  int calls = 0;
  Status stopped = ForEachAssetPayload(repo_, "u1", [&](std::string_view, std::string_view) {
    ++calls;
    return Status(Fail("enough"));
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "enough");
  // The user has two assets, so a count of one shows that the second row was not handed over.
  EXPECT_EQ(calls, 1);
}

TEST_F(AssetStoreTest, ExpiredArchivedAssets) {
  ASSERT_TRUE(repo_.Transaction([&](const Repository& tx) -> Status {
    // 105 rows exceed the default limit of 100. Counting from 1000 keeps each id at four digits,
    // x1000 to x1104, so text order equals numeric order.
    for (int i = 0; i < 105; ++i) {
      model::Asset a = Make("x" + std::to_string(1000 + i), "u1", "archived", 0);
      ZX_RETURN_IF_ERROR(UpsertAsset(tx, a));
    }
    // Each of these two fails one condition only: `live` is old enough but not archived, `late` is
    // archived but updated 30 minutes after the cutoff.
    model::Asset live = Make("live", "u1", "draft", -5);
    model::Asset late = Make("late", "u1", "archived", 30);
    ZX_RETURN_IF_ERROR(UpsertAsset(tx, live));
    return UpsertAsset(tx, late);
  }));
  // The cutoff equals the update time of the 105 rows, which also checks that the bound is
  // inclusive.
  auto capped = FindExpiredArchivedAssets(repo_, clock_.Now(), 0);
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->size(), 100u);
  EXPECT_EQ((*capped)[0].id, "x1000");  // equal times come in id order
  EXPECT_EQ((*capped)[1].id, "x1001");
  auto all = FindExpiredArchivedAssets(repo_, clock_.Now(), 1000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 105u);
}

TEST_F(AssetStoreTest, ReplaceAssetsTouchesOnlyTheUser) {
  for (auto a : {Make("a", "u1"), Make("b", "u1"), Make("c", "u2")}) {
    ASSERT_TRUE(UpsertAsset(repo_, a));
  }
  std::vector<model::Asset> next{Make("d", "u1")};
  ASSERT_TRUE(ReplaceAssets(repo_, "u1", next));
  EXPECT_EQ(Ids(*Assets(repo_, "u1")), (std::vector<std::string>{"d"}));
  std::vector<model::Asset> empty;
  // An empty list is a valid replacement and just clears the user's library.
  ASSERT_TRUE(ReplaceAssets(repo_, "u1", empty));
  EXPECT_TRUE(Assets(repo_, "u1")->empty());
  EXPECT_EQ(Assets(repo_, "u2")->size(), 1u);

  // A failing insert restores what the delete removed.
  std::vector<model::Asset> clash{Make("x", "u2"), Make("c", "u2")};
  // Both entries now have the id x, so the first insert succeeds and the second fails. The
  // rollback must undo that first insert and the delete, leaving c alone.
  clash[1].id = "x";
  EXPECT_FALSE(ReplaceAssets(repo_, "u2", clash));
  EXPECT_EQ(Ids(*Assets(repo_, "u2")), (std::vector<std::string>{"c"}));
}

}  // namespace
}  // namespace zolvex::repository
