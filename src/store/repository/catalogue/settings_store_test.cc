/*
 * Exercises the settings store against the repository and clock of the StoreTest fixture. Rows are
 * set up either by the functions under test or by fixture helpers that insert directly, then
 * checked through the store's own lookups and through raw SQL counts. The raw counts show what is
 * in the tables independently of the filters in those lookups.
 */
#include "store/repository/catalogue/settings_store.h"

#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

using model::ModelChannel;
using model::PromptTemplate;

// The helpers insert with Create instead of the store's save functions, so a test can start from
// states those would not leave behind, such as two enabled templates of one operation.
class SettingsStoreTest : public StoreTest {
 protected:
  // created_s is an offset in seconds from the fixture's clock, which lets a test set ties and
  // order in created_at exactly. A failed ASSERT leaves only this helper, and the calling test
  // goes on.
  void AddChannel(std::string id, std::string scope, bool enabled, int sort, int created_s,
                  bool deleted = false) {
    ModelChannel ch;
    ch.id = std::move(id);
    ch.scope = std::move(scope);
    ch.enabled = enabled;
    ch.name = ch.id;
    ch.sort_order = sort;
    ch.api_key = "enc:v1:sealed";
    ch.created_at = clock_.Now() + std::chrono::seconds(created_s);
    if (deleted) ch.deleted_at = clock_.Now();
    ASSERT_TRUE(Create(repo_, ch));
  }
  void AddTemplate(std::string id, std::string op, int version, bool enabled) {
    PromptTemplate t;
    t.id = std::move(id);
    t.operation = std::move(op);
    t.version = version;
    t.enabled = enabled;
    ASSERT_TRUE(Create(repo_, t));
  }
  // Reducing the list to ids lets one comparison check both membership and order.
  static std::vector<std::string> Ids(const std::vector<ModelChannel>& list) {
    std::vector<std::string> out;
    for (const ModelChannel& c : list) out.push_back(c.id);
    return out;
  }
};

TEST_F(SettingsStoreTest, SettingsSaveLoadDelete) {
  model::SystemSetting s;
  s.key = "appearance";
  s.value_json = "{\"theme\":\"dark\"}";
  ASSERT_TRUE(SaveSystemSetting(repo_, s));
  auto loaded = SystemSetting(repo_, "appearance");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->value_json, s.value_json);
  ASSERT_TRUE(DeleteSystemSetting(repo_, "appearance"));
  // The row is already gone here, so this checks that deleting a missing key succeeds.
  ASSERT_TRUE(DeleteSystemSetting(repo_, "appearance"));
  auto gone = SystemSetting(repo_, "appearance");
  // The negation comes first so that error() is read only from a failed result.
  EXPECT_TRUE(!gone && gone.error().Is(kErrNotFound));
}

TEST_F(SettingsStoreTest, SaveSystemSettingsIsAllOrNothing) {
  std::vector<model::SystemSetting> list(2);
  list[0].key = "a";
  list[0].value_json = "1";
  list[1].key = "b";
  list[1].value_json = "2";
  ASSERT_TRUE(SaveSystemSettings(repo_, list));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM system_settings"), 2);

  // A whole-record save cannot fail on its own data, so a trigger refuses
  // the second record.
  Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON system_settings WHEN NEW.key = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The record with key a is saved first and passes the trigger, then the one with key bad is
  // refused. A count of zero therefore shows that the first save was undone.
  list[0].value_json = "changed";
  list[1].key = "bad";
  Status st = SaveSystemSettings(repo_, list);
  ASSERT_FALSE(st);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM system_settings WHERE value_json = 'changed'"), 0);
}

TEST_F(SettingsStoreTest, SystemChannelsFilterAndOrder) {
  // Insertion order differs from the expected order, so the sort has to do the work. Among the
  // rows with sort_order 1, b comes first by its earlier created_at, and a precedes c by id
  // because both have offset 2.
  AddChannel("c", "system", true, 1, 2);
  AddChannel("b", "system", true, 1, 1);
  AddChannel("a", "system", true, 1, 2);
  AddChannel("first", "system", true, 0, 9);
  AddChannel("off", "system", false, 0, 0);
  AddChannel("gone", "system", true, 0, 0, /*deleted=*/true);
  AddChannel("mine", "user", true, 0, 0);

  auto enabled = SystemChannels(repo_, false);
  ASSERT_TRUE(enabled);
  EXPECT_EQ(Ids(*enabled), (std::vector<std::string>{"first", "b", "a", "c"}));
  auto all = SystemChannels(repo_, true);
  ASSERT_TRUE(all);
  // off and first share sort_order 0, and off leads with offset 0 against 9. The deleted channel
  // and the user-scope one stay out even with disabled channels included.
  EXPECT_EQ(Ids(*all), (std::vector<std::string>{"off", "first", "b", "a", "c"}));
  // Secrets come back sealed; the reader opens them.
  EXPECT_EQ((*all)[0].api_key, "enc:v1:sealed");

  EXPECT_TRUE(SystemChannel(repo_, "a"));
  // Each id breaks exactly one condition of the lookup: off is disabled, gone is deleted and mine
  // has another scope.
  for (std::string id : {"off", "gone", "mine"}) {
    auto r = SystemChannel(repo_, id);
    EXPECT_TRUE(!r && r.error().Is(kErrNotFound)) << id;
  }
}

TEST_F(SettingsStoreTest, PromptTemplates) {
  AddTemplate("v1", "caption", 1, true);
  // Both caption templates are enabled, so only the version decides between them.
  AddTemplate("v2", "caption", 2, true);
  AddTemplate("other", "storyboard", 1, true);
  auto active = ActivePromptTemplate(repo_, "caption");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->id, "v2");

  PromptTemplate v3;
  v3.id = "v3";
  v3.operation = "caption";
  v3.version = 3;
  v3.enabled = true;
  ASSERT_TRUE(SavePromptTemplate(repo_, v3));
  // Saving v3 must have switched off v1 and v2, leaving one enabled row for caption.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM prompt_templates WHERE enabled = 1 AND operation = "
                  "'caption'"),
            1);
  // The query yields the flag itself, not a count: 1 means the storyboard template was untouched.
  EXPECT_EQ(Count("SELECT enabled FROM prompt_templates WHERE id = 'other'"), 1);
  auto count = PromptTemplateCount(repo_, "caption");
  ASSERT_TRUE(count);
  // The total is 3 because the disabled v1 and v2 are still counted.
  EXPECT_EQ(*count, 3);

  // Saving a disabled template leaves the others alone.
  PromptTemplate v4 = v3;
  v4.id = "v4";
  v4.version = 4;
  v4.enabled = false;
  ASSERT_TRUE(SavePromptTemplate(repo_, v4));
  EXPECT_EQ(Count("SELECT enabled FROM prompt_templates WHERE id = 'v3'"), 1);
}

TEST_F(SettingsStoreTest, Customizations) {
  // b-op is saved first, so finding a-op at the front of the list shows the ordering by operation.
  for (std::string op : {"b-op", "a-op"}) {
    model::UserPromptCustomization c;
    c.id = "u1-" + op;
    c.user_id = "u1";
    c.operation = op;
    c.mode = "append";
    ASSERT_TRUE(SaveUserPromptCustomization(repo_, c));
  }
  auto list = UserPromptCustomizations(repo_, "u1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].operation, "a-op");
  EXPECT_TRUE(UserPromptCustomization(repo_, "u1", "b-op"));
  EXPECT_FALSE(UserPromptCustomization(repo_, "u2", "b-op"));
  ASSERT_TRUE(DeleteUserPromptCustomization(repo_, "u1", "b-op"));
  ASSERT_TRUE(DeleteUserPromptCustomization(repo_, "u1", "none"));
  // Of the two rows, only b-op was deleted; the call for the operation none matched nothing and
  // still succeeded.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_prompt_customizations"), 1);
}

TEST_F(SettingsStoreTest, BindingClaimIsWonOnce) {
  model::ArkPrivateAssetBinding b;
  b.id = "b1";
  b.resource_id = "r1";
  b.project_name = "p";
  b.status = "creating";
  auto first = CreateArkPrivateAssetBinding(repo_, b);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  // A new id with the same resource and project makes the pair the only clash. The call itself
  // succeeds, and the false inside its result reports the lost claim.
  b.id = "b2";
  auto second = CreateArkPrivateAssetBinding(repo_, b);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ark_private_asset_bindings"), 1);

  auto loaded = ArkPrivateAssetBinding(repo_, "r1", "p");
  ASSERT_TRUE(loaded);
  // The loaded row is b1, the winner of the claim, so saving it updates that row and the table
  // keeps a single binding.
  loaded->status = "active";
  ASSERT_TRUE(SaveArkPrivateAssetBinding(repo_, *loaded));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ark_private_asset_bindings WHERE status = 'active'"), 1);

  // A clash on the id itself is an error, not a lost claim.
  model::ArkPrivateAssetBinding clash = b;
  // The copy carries id b2, so it is set back to the stored b1, while r2 makes the pair a free
  // one. The final check tests the result itself, not a bool inside it.
  clash.id = "b1";
  clash.resource_id = "r2";
  EXPECT_FALSE(CreateArkPrivateAssetBinding(repo_, clash));
}

TEST_F(SettingsStoreTest, Workspaces) {
  auto none = DefaultWorkspace(repo_);
  EXPECT_TRUE(!none && none.error().Is(kErrNotFound));
  // young is inserted first but created later, at offset 5 against 1, so insertion order would
  // pick the wrong default.
  for (auto [id, offset] : {std::pair{"young", 5}, std::pair{"old", 1}}) {
    model::Workspace w;
    w.id = id;
    w.name = id;
    w.created_at = clock_.Now() + std::chrono::seconds(offset);
    ASSERT_TRUE(Create(repo_, w));
  }
  auto oldest = DefaultWorkspace(repo_);
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->id, "old");
  auto young = Workspace(repo_, "young");
  ASSERT_TRUE(young);
  EXPECT_EQ(young->name, "young");
}

}  // namespace
}  // namespace zolvex::repository
