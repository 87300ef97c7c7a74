/*
 * Tests the folder store against a test database with the clock set to a known time. NewFolder and
 * AddAsset build the rows, a store function changes them, and Load reads the asset back so that
 * its folder column and its JSON document can be checked side by side. Two tests force the
 * compare-and-swap to miss, one with a stale record and one with a trigger, to reach the retry and
 * conflict paths. Several others give a second user equal names or ids to show that the owner
 * limits each operation.
 */
#include "store/repository/resources/asset_folder_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "store/repository/core/test_store.h"
#include "store/repository/resources/asset_store.h"

namespace zolvex::repository {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kUser[] = "u1";

class AssetFolderStoreTest : public StoreTest {
 protected:
  // The known time lets tests write expected stamps out in full, such as 2026-12-15T12:00:00Z.
  void SetUp() override {
    StoreTest::SetUp();
    clock_.Set(*ParseTime("2026-12-15 12:00:00+00:00"));
  }

  // Asks the store for the next position, so folders made in sequence get 0, 1, 2. The name key is
  // the lower-cased name, Props giving props. Creation fills in the zero times of f itself, and
  // the returned folder carries them for later comparison.
  model::AssetFolder NewFolder(std::string id, std::string name, std::string user = kUser) {
    auto pos = NextAssetFolderPosition(repo_, user);
    EXPECT_TRUE(pos) << pos.error().Text();
    model::AssetFolder f;
    f.id = std::move(id);
    f.user_id = std::move(user);
    f.name = name;
    f.name_key = ToLower(name);
    f.position = pos.value_or(-1);
    auto st = CreateAssetFolder(repo_, f);
    EXPECT_TRUE(st) << st.error().Text();
    return f;
  }
  static std::string ToLower(std::string s) {
    // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // The folder argument sets the column alone; a test that wants folderId in the document has to
  // put it into the payload itself.
  void AddAsset(std::string id, std::string payload, std::string folder = "",
                std::string user = kUser) {
    model::Asset a;
    a.id = std::move(id);
    a.user_id = std::move(user);
    a.kind = "image";
    a.status = "draft";
    a.folder_id = std::move(folder);
    a.payload_json = std::move(payload);
    // An hour in the past, so the updated_at of a move differs from the initial one.
    a.created_at = a.updated_at = clock_.Now() - std::chrono::hours(1);
    auto st = Create(repo_, a);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Looks up by id without an owner, so tests can read either user's assets. A failed load marks
  // the test failed and returns an empty record.
  model::Asset Load(std::string_view id) {
    auto a = Asset(repo_, id);
    EXPECT_TRUE(a) << a.error().Text();
    return a.value_or(model::Asset{});
  }
};

TEST_F(AssetFolderStoreTest, PositionsGrowAndKeepGaps) {
  EXPECT_EQ(NewFolder("f0", "A").position, 0);
  EXPECT_EQ(NewFolder("f1", "B").position, 1);
  EXPECT_EQ(NewFolder("other", "A", "u2").position, 0);
  // Deleting f0 leaves f1 at 1, so the maximum is still 1 and f2 gets 2, not the freed 0.
  ASSERT_TRUE(DeleteAssetFolder(repo_, kUser, "f0"));
  EXPECT_EQ(NewFolder("f2", "C").position, 2);

  auto list = AssetFolders(repo_, kUser);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> ids;
  for (const auto& f : *list) ids.push_back(f.id);
  EXPECT_THAT(ids, ElementsAre("f1", "f2"));
}

TEST_F(AssetFolderStoreTest, NameKeysAreUniquePerUser) {
  NewFolder("f1", "Props");
  NewFolder("f2", "Scenes");
  // Holds the key props for another user. Excluding f1 below gives false only because this folder
  // is not counted for u1.
  NewFolder("x1", "Props", "u2");

  struct Case {
    const char* key;
    const char* exclude;
    bool want;
  };
  const Case cases[] = {
      {"props", "", true},
      {"props", "f1", false},  // a rename that keeps the name
      {"props", "f2", true},
      {"faces", "", false},
  };
  for (const Case& c : cases) {
    auto r = AssetFolderNameExists(repo_, kUser, c.key, c.exclude);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.key << " excluding " << c.exclude;
  }

  // The name differs from that of f1 in case; the clash comes from the equal key.
  model::AssetFolder dup;
  dup.id = "f3";
  dup.user_id = kUser;
  dup.name = "PROPS";
  dup.name_key = "props";
  auto st = CreateAssetFolder(repo_, dup);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsUniqueConstraint(&st.error()));
  EXPECT_THAT(st.error().Text(), HasSubstr("asset_folders.user_id, asset_folders.name_key"));

  // Renaming onto the key of f2 shows that the unique index guards updates too, and that the
  // database error is passed on.
  model::AssetFolder rename = NewFolder("f4", "Draft");
  rename.name = "Scenes";
  rename.name_key = "scenes";
  rename.updated_at = clock_.Now() + std::chrono::minutes(5);
  st = UpdateAssetFolder(repo_, rename);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsUniqueConstraint(&st.error()));
}

TEST_F(AssetFolderStoreTest, RenameChangesNameOnlyForTheOwner) {
  model::AssetFolder f = NewFolder("f1", "Old");
  model::AssetFolder renamed = f;
  renamed.name = "New";
  renamed.name_key = "new";
  // Set to show that a rename ignores it: the stored position is still 0 below.
  renamed.position = 9;
  renamed.updated_at = clock_.Now() + std::chrono::minutes(5);
  ASSERT_TRUE(UpdateAssetFolder(repo_, renamed));

  auto got = AssetFolderForUser(repo_, kUser, "f1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->name, "New");
  EXPECT_EQ(got->name_key, "new");
  EXPECT_EQ(got->position, 0);
  EXPECT_EQ(got->created_at, f.created_at);
  EXPECT_EQ(got->updated_at, renamed.updated_at);

  // Same id, other owner: the update matches no row, and u2 cannot read the folder either.
  renamed.user_id = "u2";
  auto st = UpdateAssetFolder(repo_, renamed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrNotFound));
  auto foreign = AssetFolderForUser(repo_, "u2", "f1");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(kErrNotFound));
}

TEST_F(AssetFolderStoreTest, MoveWritesColumnAndDocumentTogether) {
  NewFolder("f1", "Props");
  AddAsset("a1", R"({"title":"x","meta":{"k":[1,2]},"updatedAt":"old"})");
  clock_.Set(*ParseTime("2026-12-15 12:30:00.25+00:00"));

  // The padded id is trimmed. In the document the nested meta value comes through as it was, the
  // old updatedAt is replaced with its fraction .25 kept, and the keys come out sorted.
  ASSERT_TRUE(MoveUserAssetsToFolder(repo_, kUser, {"a1"}, " f1 "));
  model::Asset a = Load("a1");
  EXPECT_EQ(a.folder_id, "f1");
  EXPECT_EQ(a.updated_at, clock_.Now());
  EXPECT_EQ(a.payload_json, R"({"folderId":"f1","meta":{"k":[1,2]},"title":"x",)"
                            R"("updatedAt":"2026-12-15T12:30:00.25Z"})");

  // One second on, the second move must stamp 12:30:01.25. An empty folder id clears the column
  // and drops the key.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(MoveUserAssetsToFolder(repo_, kUser, {"a1"}, ""));
  a = Load("a1");
  EXPECT_EQ(a.folder_id, "");
  EXPECT_EQ(a.payload_json,
            R"({"meta":{"k":[1,2]},"title":"x","updatedAt":"2026-12-15T12:30:01.25Z"})");
}

TEST_F(AssetFolderStoreTest, MoveIsAllOrNothing) {
  NewFolder("f1", "Props");
  NewFolder("theirs", "Props", "u2");
  AddAsset("a1", "{}");
  AddAsset("a2", "{}");
  AddAsset("b1", "{}", "", "u2");
  // Valid JSON but not an object, so building its new document fails.
  AddAsset("bad", "null");

  // not_found separates the cases of wrong ids or owners from the last one, which must fail with
  // some other error.
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    const char* folder;
    bool not_found;
  };
  const Case cases[] = {
      {"another user's asset", {"a1", "b1", "a2"}, "f1", true},
      {"unknown asset", {"a1", "zz"}, "f1", true},
      {"repeated asset", {"a1", "a1"}, "f1", true},
      {"another user's folder", {"a1"}, "theirs", true},
      {"document that is not an object", {"a1", "a2", "bad"}, "f1", false},
  };
  for (const Case& c : cases) {
    auto st = MoveUserAssetsToFolder(repo_, kUser, c.ids, c.folder);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Is(kErrNotFound), c.not_found) << c.name << ": " << st.error().Text();
    // In the last case a1 and a2 are valid and may already have been rewritten when bad fails; the
    // rollback has to bring them back.
    for (const char* id : {"a1", "a2", "b1"}) {
      model::Asset a = Load(id);
      EXPECT_EQ(a.folder_id, "") << c.name << " " << id;
      EXPECT_EQ(a.payload_json, "{}") << c.name << " " << id;
    }
    EXPECT_EQ(Load("bad").payload_json, "null") << c.name;
  }
  // Moving no assets succeeds, as the folder belongs to the user.
  EXPECT_TRUE(MoveUserAssetsToFolder(repo_, kUser, {}, "f1"));
}

TEST_F(AssetFolderStoreTest, AssignRetriesWithTheFreshDocument) {
  AddAsset("a1", R"({"v":1})");
  model::Asset stale = Load("a1");
  // Puts the row ahead of the stale record: the first swap expects v 1, finds v 2 and misses; the
  // second starts from the reloaded document and succeeds.
  Exec(R"(UPDATE assets SET payload_json = '{"v":2}' WHERE id = 'a1')");

  // The step does not look the folder up, so f9 needs no row.
  auto st = repo_.Transaction(
      [&](const Repository& tx) { return AssignAssetFolder(tx, kUser, "f9", stale); });
  ASSERT_TRUE(st) << st.error().Text();
  model::Asset a = Load("a1");
  EXPECT_EQ(a.folder_id, "f9");
  // v is 2, not 1: the other writer's change is kept.
  EXPECT_EQ(a.payload_json, R"({"folderId":"f9","updatedAt":"2026-12-15T12:00:00Z","v":2})");
}

TEST_F(AssetFolderStoreTest, DocumentThatNeverSettlesIsAConflictAndRollsBack) {
  NewFolder("f1", "Props");
  AddAsset("a1", "{}");
  AddAsset("a2", "{}");
  // Every write of a2's row is dropped, as if another writer always got
  // there first.
  Exec(
      "CREATE TRIGGER drop_a2 BEFORE UPDATE ON assets WHEN old.id = 'a2' "
      "BEGIN SELECT RAISE(IGNORE); END");

  // RAISE(IGNORE) skips the row without an error, so the update reports 0 changes, just like a
  // lost swap. Three such tries give the conflict.
  auto st = MoveUserAssetsToFolder(repo_, kUser, {"a1", "a2"}, "f1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrAssetFolderAssignmentConflict)) << st.error().Text();
  // If a1 was moved before a2 failed, the rollback has undone it.
  EXPECT_EQ(Load("a1").folder_id, "");
  EXPECT_EQ(Load("a1").payload_json, "{}");

  // A vanished asset ends the retries with the load's not-found error.
  Exec("DROP TRIGGER drop_a2");
  AddAsset("gone", "{}");
  model::Asset stale = Load("gone");
  Exec("DELETE FROM assets WHERE id = 'gone'");
  // The first update matches no row, which looks like a changed document; the reload before the
  // second try then reports the missing asset.
  st = repo_.Transaction(
      [&](const Repository& tx) { return AssignAssetFolder(tx, kUser, "f1", stale); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrNotFound)) << st.error().Text();
}

TEST_F(AssetFolderStoreTest, DeleteEmptiesTheFolderAndKeepsAssets) {
  NewFolder("f1", "Props");
  NewFolder("f2", "Scenes");
  AddAsset("a1", R"({"folderId":"f1","n":1})", "f1");
  AddAsset("a2", R"({"folderId":"f1"})", "f1");
  AddAsset("a3", R"({"folderId":"f2"})", "f2");
  // An asset of u2 that names the folder of u1; it must stay as it is, since deletion collects the
  // assets of the calling user.
  AddAsset("b1", R"({"folderId":"f1"})", "f1", "u2");

  // u2 has no folder f1, so this fails before an asset is touched.
  ASSERT_FALSE(DeleteAssetFolder(repo_, "u2", "f1"));
  ASSERT_TRUE(DeleteAssetFolder(repo_, kUser, "f1"));
  for (const char* id : {"a1", "a2"}) {
    model::Asset a = Load(id);
    EXPECT_EQ(a.folder_id, "") << id;
    auto doc = ParseJsonObject(a.payload_json);
    ASSERT_TRUE(doc);
    // The document is checked as well as the column, since both record the folder.
    EXPECT_FALSE(doc->contains("folderId")) << a.payload_json;
  }
  EXPECT_EQ(Load("a3").folder_id, "f2");
  EXPECT_EQ(Load("b1").folder_id, "f1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assets"), 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_folders WHERE id = 'f1'"), 0);

  // With the folder gone, the check at the start of the transaction answers a second delete.
  auto again = DeleteAssetFolder(repo_, kUser, "f1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrNotFound));
}

}  // namespace
}  // namespace zolvex::repository
