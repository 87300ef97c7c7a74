/*
 * Checks how the registry document, the platform rows and the per-user rows change together or not
 * at all. Most tests seed through the store's own save functions on the StoreTest repository, act
 * once, then read back through the lookups or count rows with plain SQL. Time comes from the
 * fixture clock, which moves only when a test advances it, so stored timestamps are compared
 * exactly.
 */
#include "store/repository/catalogue/plugin_state_store.h"

#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

using model::PluginPlatformState;
using model::UserPluginState;

constexpr std::string_view kKey = "plugin_registry";

class PluginStateStoreTest : public StoreTest {
 protected:
  // Leaves both timestamps at their defaults; a test that needs particular times sets them on the
  // returned record.
  PluginPlatformState Platform(std::string id, bool available, std::string by) {
    PluginPlatformState s;
    s.plugin_id = std::move(id);
    s.available = available;
    s.updated_by = std::move(by);
    return s;
  }
  // An ASSERT in a helper ends the helper, not the calling test, and needs a void return type.
  void AddUserState(std::string id, std::string user, std::string plugin, bool enabled) {
    UserPluginState s;
    s.id = std::move(id);
    s.user_id = std::move(user);
    s.plugin_id = std::move(plugin);
    s.enabled = enabled;
    ASSERT_TRUE(SaveUserPluginState(repo_, s));
  }
  std::string Registry() {
    auto row = LookupSystemSetting(repo_, kKey);
    EXPECT_TRUE(row);
    return row && *row ? (*row)->value_json : "<none>";
  }
};

TEST_F(PluginStateStoreTest, BlankKeyWritesNothing) {
  auto platform = Platform("p1", true, "admin");
  // Whitespace alone counts as blank, just like the empty string.
  for (const char* key : {"", "  \t"}) {
    auto st = CommitPluginRegistry(repo_, key, "[]", &platform, "");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrPluginRegistryKeyEmpty));
  }
  // A valid platform state was passed as well, so the zero counts show that the refused key stops
  // both writes, not only the document's.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM system_settings"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_platform_states"), 0);
}

TEST_F(PluginStateStoreTest, MissingRowsAreNoError) {
  // Here absence is a successful read holding an empty value, unlike the profile and project
  // reads, which fail with kErrNotFound.
  auto setting = LookupSystemSetting(repo_, "nothing");
  ASSERT_TRUE(setting);
  EXPECT_FALSE(*setting);
  // The qualifier is needed: unqualified, the name finds the record type brought in by the using
  // declaration above, not the function.
  auto platform = repository::PluginPlatformState(repo_, "p1");
  ASSERT_TRUE(platform);
  EXPECT_FALSE(*platform);
  auto user = repository::UserPluginState(repo_, "u1", "p1");
  ASSERT_TRUE(user);
  EXPECT_FALSE(*user);
}

TEST_F(PluginStateStoreTest, CommitWritesTheDocumentAndUpsertsThePlatformState) {
  auto first = Platform("p1", true, "installer");
  ASSERT_TRUE(CommitPluginRegistry(repo_, kKey, R"([{"id":"p1"}])", &first, ""));
  // Taken before the clock moves, so it is the creation time that both rows must still show after
  // the second commit.
  TimePoint installed = clock_.Now();
  clock_.Advance(std::chrono::hours(1));
  auto second = Platform("p1", false, "admin");
  // A later creation time is offered on purpose; the upsert must ignore it and keep the one from
  // the first insert.
  second.created_at = clock_.Now();
  second.updated_at = clock_.Now();
  ASSERT_TRUE(CommitPluginRegistry(repo_, kKey, R"([{"id":"p1","v":2}])", &second, ""));

  EXPECT_EQ(Registry(), R"([{"id":"p1","v":2}])");
  auto row = LookupSystemSetting(repo_, kKey);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->updated_at, clock_.Now());
  EXPECT_EQ((*row)->created_at, installed);
  auto stored = repository::PluginPlatformState(repo_, "p1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE((*stored)->available);
  EXPECT_EQ((*stored)->updated_by, "admin");
  EXPECT_EQ((*stored)->updated_at, clock_.Now());
  EXPECT_EQ((*stored)->created_at, installed);
}

TEST_F(PluginStateStoreTest, CommitWithRemovalDropsEveryStateOfThePlugin) {
  auto p1 = Platform("p1", true, "");
  auto p2 = Platform("p2", true, "");
  ASSERT_TRUE(SavePluginPlatformState(repo_, p1));
  ASSERT_TRUE(SavePluginPlatformState(repo_, p2));
  AddUserState("s1", "u1", "p1", true);
  AddUserState("s2", "u2", "p1", false);
  AddUserState("s3", "u1", "p2", true);

  // With no platform state the commit writes only the document, and the last argument names the
  // plugin whose rows go in the same step.
  ASSERT_TRUE(CommitPluginRegistry(repo_, kKey, R"([{"id":"p2"}])", nullptr, "p1"));
  EXPECT_EQ(Registry(), R"([{"id":"p2"}])");
  // Both users' rows go, the enabled one and the disabled one, while u1's row for p2 stays.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_plugin_states WHERE plugin_id = 'p1'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_plugin_states WHERE plugin_id = 'p2'"), 1);
  auto platforms = PluginPlatformStates(repo_);
  ASSERT_TRUE(platforms);
  ASSERT_EQ(platforms->size(), 1u);
  EXPECT_EQ((*platforms)[0].plugin_id, "p2");
}

TEST_F(PluginStateStoreTest, FailedPlatformWriteKeepsTheEarlierCommit) {
  auto p1 = Platform("p1", true, "");
  ASSERT_TRUE(CommitPluginRegistry(repo_, kKey, "[1]", &p1, ""));
  AddUserState("s1", "u1", "old", true);
  // Installed after the first commit and bound to UPDATE only, so the insert of p1 went through
  // and the second commit fails when its upsert turns into an update.
  Exec(
      "CREATE TRIGGER refuse_platform BEFORE UPDATE ON plugin_platform_states "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto p1_off = Platform("p1", false, "admin");
  auto st = CommitPluginRegistry(repo_, kKey, "[2]", &p1_off, "old");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("refused"), std::string::npos);
  // The failed commit must leave nothing behind: the document is still "[1]", the user row of the
  // plugin to be removed survives, and p1 stays available.
  EXPECT_EQ(Registry(), "[1]");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_plugin_states WHERE plugin_id = 'old'"), 1);
  auto stored = repository::PluginPlatformState(repo_, "p1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->available);
}

TEST_F(PluginStateStoreTest, UserStatesUpsertPerUserAndPlugin) {
  AddUserState("s1", "u1", "pb", true);
  TimePoint created = clock_.Now();
  clock_.Advance(std::chrono::minutes(5));
  UserPluginState again;
  // The pair of user and plugin decides which row is meant, so this new id is dropped and the row
  // keeps "s1".
  again.id = "other-id";
  again.user_id = "u1";
  again.plugin_id = "pb";
  again.enabled = false;
  ASSERT_TRUE(SaveUserPluginState(repo_, again));
  AddUserState("s2", "u1", "pa", true);

  auto states = UserPluginStates(repo_, "u1");
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 2u);
  // "pa" was saved last but is read first, so the list does not follow insertion order.
  EXPECT_EQ((*states)[0].plugin_id, "pa");
  const UserPluginState& pb = (*states)[1];
  EXPECT_EQ(pb.id, "s1");
  EXPECT_FALSE(pb.enabled);
  EXPECT_EQ(pb.created_at, created);
  EXPECT_EQ(pb.updated_at, clock_.Now());
}

TEST_F(PluginStateStoreTest, EnabledCountsAndDeletions) {
  AddUserState("s1", "u1", "p1", true);
  AddUserState("s2", "u2", "p1", true);
  AddUserState("s3", "u3", "p1", false);
  AddUserState("s4", "u1", "p2", false);
  AddUserState("s5", "u1", "p3", true);
  auto counts = EnabledPluginUserCounts(repo_);
  ASSERT_TRUE(counts);
  // p1 has three rows but only two enabled; p2 has only a disabled one and is therefore absent
  // rather than listed with zero.
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"p1", 2}, {"p3", 1}}));

  auto p3 = Platform("p3", true, "");
  ASSERT_TRUE(SavePluginPlatformState(repo_, p3));
  // Of five user rows, the first call removes the three of p1 and the second removes s5 along with
  // p3's platform row, which leaves s4. Deleting a platform state that does not exist still
  // succeeds.
  ASSERT_TRUE(DeleteUserPluginStates(repo_, "p1"));
  ASSERT_TRUE(DeletePluginStates(repo_, "p3"));
  ASSERT_TRUE(DeletePluginPlatformState(repo_, "never-there"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_plugin_states"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugin_platform_states"), 0);
}

}  // namespace
}  // namespace zolvex::repository
