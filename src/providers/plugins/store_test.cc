/*
 * Runs the registry store and the handling of damaged registry settings against a test database.
 * Rows are written with plain SQL where a test needs a value the store itself would not produce,
 * and the results are read back both through the store and by counting rows. The cases follow a
 * damaged value from being set aside, through salvage, to the commit that ends the recovery, and
 * check that a missing, an empty and an unreadable registry stay three different answers.
 */
#include "providers/plugins/store.h"

#include <gtest/gtest.h>

#include "providers/plugins/plugins_test_support.h"

namespace zolvex::plugins {
namespace {

// Adds nothing of its own; repo_ and clock_ come from the base fixture.
class PluginStoreTest : public repository::StoreTest {};

TEST_F(PluginStoreTest, MissingAndDamagedSettings) {
  RepositoryStore store(repo_);
  auto missing = store.LoadPluginRegistry();
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_FALSE(*missing);
  // The value is well-formed JSON but an object, so it is the shape that is refused and not the
  // syntax.
  Exec(
      "INSERT INTO system_settings (key, value_json, updated_by, created_at, updated_at) "
      "VALUES ('plugin_registry', '{\"not\":\"a list\"}', '', '', '')");
  auto damaged = store.LoadPluginRegistry();
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().Text().starts_with("读取插件 registry 失败："))
      << damaged.error().Text();
}

// A setting the runtime cannot read is moved aside whole, so that the
// workspace opens; a readable or missing one is not touched.
TEST_F(PluginStoreTest, ADamagedSettingIsMovedAsideWhole) {
  // This is a valid empty list, two bytes over the limit because of its brackets. Only the size
  // check can refuse it.
  std::string oversized = "[" + std::string(kRegistryMaxBytes, ' ') + "]";
  struct Case {
    const char* name;
    std::string value;
    const char* error;
  } cases[] = {
      {"not json", "\x01\x02{x", "读取插件 registry 失败："},
      {"over the limit", oversized, "插件 registry 超过大小限制"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the copy left by the round before, so each case lands on the first, unnumbered key.
    Exec("DELETE FROM system_settings");
    Exec(
        "INSERT INTO system_settings (key, value_json, updated_by, created_at, updated_at) "
        "VALUES ('plugin_registry', ?, 'admin', '', '')",
        {c.value});
    auto moved = SetAsideDamagedPluginRegistry(repo_, clock_.Now());
    ASSERT_TRUE(moved) << moved.error().Text();
    ASSERT_TRUE(moved->has_value());
    // The call itself succeeded; the decoding error travels inside the result as its value.
    EXPECT_NE((*moved)->Text().find(c.error), std::string::npos) << (*moved)->Text();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM system_settings WHERE key = 'plugin_registry'"), 0);
    // The value is bound as a parameter and compared whole, so a copy that was cut or rewritten
    // would not be counted.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM system_settings WHERE key = 'plugin_registry_damaged' "
                    "AND value_json = ?",
                    {c.value}),
              1);
    // The runtime's store now reads no registry, which a start fills anew.
    auto loaded = RepositoryStore(repo_).LoadPluginRegistry();
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_FALSE(loaded->has_value());
  }

  Exec("DELETE FROM system_settings");
  auto missing = SetAsideDamagedPluginRegistry(repo_, clock_.Now());
  ASSERT_TRUE(missing && !missing->has_value());
  Exec(
      "INSERT INTO system_settings (key, value_json, updated_by, created_at, updated_at) "
      "VALUES ('plugin_registry', '[]', '', '', '')");
  // An empty list decodes, so it counts as readable, and the one row counted below is this
  // setting, still in place.
  auto readable = SetAsideDamagedPluginRegistry(repo_, clock_.Now());
  ASSERT_TRUE(readable && !readable->has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM system_settings"), 1);
}

// Each damage keeps its own numbered copy; the good members of a damaged
// list still read, and the recovery's commit drops every copy.
TEST_F(PluginStoreTest, DamagedCopiesAreNumberedSalvagedAndDroppedTogether) {
  const std::string good = R"({"id":"up-one","raw":"{}","source":"upload"})";
  // One good record is followed by a member with a number for its id and by a bare string. The
  // list as a whole fails to decode, yet its first member can be saved.
  const std::vector<std::string> values = {"not json", "[" + good + R"(,{"id":3},"x"])",
                                           R"({"not":"a list"})"};
  for (const std::string& v : values) {
    // The same key can be inserted again in each round because the round before moved its row
    // away.
    Exec(
        "INSERT INTO system_settings (key, value_json, updated_by, created_at, updated_at) "
        "VALUES ('plugin_registry', ?, '', '', '')",
        {v});
    auto moved = SetAsideDamagedPluginRegistry(repo_, clock_.Now());
    ASSERT_TRUE(moved && moved->has_value());
  }
  auto copies = DamagedPluginRegistryCopies(repo_);
  ASSERT_TRUE(copies) << copies.error().Text();
  ASSERT_EQ(copies->size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ((*copies)[i].key, DamagedRegistryCopyKey(static_cast<int>(i) + 1));
    // Copies come back in the order of their numbers, which is the order in which the damage
    // happened.
    EXPECT_EQ((*copies)[i].value_json, values[i]);
  }
  EXPECT_EQ(DamagedRegistryCopyKey(2), "plugin_registry_damaged_2");
  EXPECT_TRUE(SalvageRegistryRecords(values[0]).empty());
  auto salvaged = SalvageRegistryRecords(values[1]);
  ASSERT_EQ(salvaged.size(), 1u);
  EXPECT_EQ(salvaged[0].id, "up-one");
  // An object is not searched for records, even though it parses.
  EXPECT_TRUE(SalvageRegistryRecords(values[2]).empty());

  ASSERT_TRUE(ResolveDamagedPluginRegistry(repo_, salvaged, clock_.Now()));
  // The pattern asks for more than the registry's own key, so the registry row just written is not
  // counted.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM system_settings WHERE key LIKE 'plugin_registry_dam%'"), 0);
  auto loaded = RepositoryStore(repo_).LoadPluginRegistry();
  ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "" : loaded.error().Text());
  ASSERT_EQ((*loaded)->size(), 1u);
  EXPECT_EQ((**loaded)[0].id, "up-one");
}

TEST_F(PluginStoreTest, OneCommitDeletesOnePluginsStatesAndWritesAnothersPlatformState) {
  RepositoryStore store(repo_);
  model::PluginPlatformState gone;
  gone.plugin_id = "gone";
  gone.available = true;
  ASSERT_TRUE(store.SavePluginPlatformState(gone));
  model::UserPluginState user;
  user.id = "s1";
  user.user_id = "u1";
  user.plugin_id = "gone";
  user.enabled = true;
  ASSERT_TRUE(store.SaveUserPluginState(user));

  model::PluginPlatformState kept;
  kept.plugin_id = "kept";
  kept.available = false;
  RegistryRecord r = RecordOf("kept", ManifestDoc("kept", "pk"));
  // The members are, in order, the new registry list, the platform state to save, and the plug-in
  // whose states go.
  ASSERT_TRUE(store.CommitPluginRegistry(RegistryCommit{{r}, kept, "gone"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_plugin_states"), 0);
  auto platform_gone = store.PluginPlatformState("gone");
  ASSERT_TRUE(platform_gone);
  // The look-up succeeds with no value: a deleted state is an absence, not an error.
  EXPECT_FALSE(*platform_gone);
  auto platform_kept = store.PluginPlatformState("kept");
  ASSERT_TRUE(platform_kept && *platform_kept);
  // A stored false is told apart from a state that does not exist.
  EXPECT_FALSE((*platform_kept)->available);
  auto loaded = store.LoadPluginRegistry();
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_EQ((*loaded)->size(), 1u);
  EXPECT_EQ((**loaded)[0].raw, r.raw);

  // Only the setting when nothing else is asked.
  ASSERT_TRUE(store.CommitPluginRegistry(RegistryCommit{{}, std::nullopt, ""}));
  // The row left is that of "kept". Taking a record out of the registry does not remove its
  // platform state; only a named id does that.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_platform_states"), 1);
  auto empty = store.LoadPluginRegistry();
  ASSERT_TRUE(empty && *empty);
  // The setting now holds an empty list, so loading gives a value with no records, where a missing
  // setting would give no value.
  EXPECT_TRUE((*empty)->empty());
}

}  // namespace
}  // namespace zolvex::plugins
