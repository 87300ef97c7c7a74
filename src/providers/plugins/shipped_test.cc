/*
 * Checks, on real folders under a temp dir, how bundled plug-in folders are found, how a staged
 * package becomes a plug-in root, and how a package plug-in moves from the nested node_modules
 * layout to the flat one. The migration tests share a fixture that writes the old layout and a
 * common check of the finished state. Two of them first count the renames of a good run, then
 * repeat the migration with a failure or a process exit at each one. They do this through a rename
 * hook that lives outside the fixture, so it has to be cleared after use.
 */
#include "providers/plugins/shipped.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/temp_dir.h"
#include "providers/plugins/plugin_files.h"
#include "providers/plugins/plugins_test_support.h"
#include "providers/protocol/plugin_package.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

// The look-up captures its path by value, so it still works after this function has returned.
// Leaving out the script gives an empty path.
ShippedPlaces PlacesOf(fs::path official, fs::path script = {}) {
  ShippedPlaces p;
  p.official_dir = [official]() -> Result<fs::path> { return official; };
  p.agent_host_script = std::move(script);
  return p;
}

TEST(ShippedTest, BundledFoldersAreLookedUpOnlyForTheShippedIds) {
  testing::TempDir tmp;
  const fs::path host = tmp / "agent-host";
  const fs::path official = tmp / "official";
  WritePackageFolder(official / "zolvex-plugin-market", "zolvex-plugin-market", "m");
  WritePackageFolder(official / "partner-x", "partner-x", "x");
  // The first root's copy has package.json as a folder: skipped.
  fs::create_directories(host / "bundled-plugins" / "zolvex-plugin-market" / "package.json");
  WritePackageFolder(host / "bundled-plugins" / "zolvex-plugin-jq8v", "zolvex-plugin-jq8v", "j");
  ShippedPlaces places = PlacesOf(official, host / "server.mjs");

  EXPECT_EQ(BundledSampleDir(places, "zolvex-plugin-market"), official / "zolvex-plugin-market");
  // The root is derived from the script's own folder: host/server.mjs leads to
  // host/bundled-plugins.
  EXPECT_EQ(BundledSampleDir(places, "zolvex-plugin-jq8v"),
            host / "bundled-plugins" / "zolvex-plugin-jq8v");
  EXPECT_FALSE(BundledSampleDir(places, "zolvex-plugin-pelvu"));
  // The folder exists and is a full package under the official root, so it is the id alone that
  // rules it out.
  EXPECT_FALSE(BundledSampleDir(places, "partner-x"));
  // The id is compared as given; a leading space is not trimmed away.
  EXPECT_FALSE(BundledSampleDir(places, " zolvex-plugin-market"));

  // A failing official look-up only leaves that root out.
  ShippedPlaces no_official;
  no_official.official_dir = []() -> Result<fs::path> { return Fail("none"); };
  no_official.agent_host_script = host / "server.mjs";
  EXPECT_EQ(BundledPluginSearchRoots(no_official), std::vector<fs::path>{host / "bundled-plugins"});
}

TEST(ShippedTest, PromotionMovesTheRootAndMergesHoistedDependencies) {
  testing::TempDir tmp;
  const fs::path stage = tmp / "stage";
  WritePackageFolder(stage / "node_modules" / "@acme" / "tool", "acme-tool", "p", "1.0.0",
                     "@acme/tool");
  // The package brings its own dep while the stage holds another one at the top level, so the
  // merge has to choose between two folders of the same name.
  WriteText(stage / "node_modules" / "@acme" / "tool" / "node_modules" / "dep" / "own.js", "own");
  WriteText(stage / "node_modules" / "dep" / "hoisted.js", "hoisted");
  WriteText(stage / "node_modules" / "other" / "index.js", "other");
  // A scoped dependency sits one level deeper than a plain one and has to arrive with its scope
  // folder.
  WriteText(stage / "node_modules" / "@types" / "node" / "index.d.ts", "t");
  WriteText(stage / "node_modules" / ".package-lock.json", "{}");

  auto root = PromoteStagedPackageRoot(stage, stage / "node_modules" / "@acme" / "tool");
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(*root, stage / ".promoted-root");
  EXPECT_TRUE(fs::exists(*root / "package.json"));
  EXPECT_FALSE(fs::exists(stage / "node_modules" / "@acme"));  // emptied scope removed
  EXPECT_TRUE(fs::exists(stage / "node_modules"));
  EXPECT_TRUE(fs::exists(*root / "node_modules" / "dep" / "own.js"));  // own copy wins
  EXPECT_FALSE(fs::exists(*root / "node_modules" / "dep" / "hoisted.js"));
  EXPECT_TRUE(fs::exists(*root / "node_modules" / "other" / "index.js"));
  EXPECT_TRUE(fs::exists(*root / "node_modules" / "@types" / "node" / "index.d.ts"));
  // The staging install's lock file is no dependency and must not come along.
  EXPECT_FALSE(fs::exists(*root / "node_modules" / ".package-lock.json"));

  // A package that already is the root moves nothing; one outside refuses.
  EXPECT_EQ(*PromoteStagedPackageRoot(stage, stage), stage);
  // The message gives the path relative to the stage: tmp/elsewhere seen from tmp/stage is
  // ../elsewhere.
  auto outside = PromoteStagedPackageRoot(stage, tmp / "elsewhere");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Text(), "插件暂存目录路径非法：../elsewhere");
}

// A data folder with package plug-in "pkg-a" in the legacy nested layout.
class MigrationTest : public ::testing::Test {
 protected:
  // Also called directly by the rename tests, to rebuild the layout after they delete the data
  // folder. The dep folder stands beside the package, not in it, so a migration that moved the
  // package alone would lose it.
  void SetUp() override {
    WritePackageFolder(Nested(), "pkg-a", "proto-a");
    WriteText(Nested() / "client.js", "export {}");
    WriteText(Target() / "node_modules" / "dep" / "index.js", "dep");
  }
  // An ASSERT that fails leaves the test body early; without this the hook would stay set for the
  // next test.
  void TearDown() override { SetRenameHookForTesting({}); }
  fs::path Data() const { return tmp_.path() / "data"; }
  fs::path Target() const { return Data() / "plugins" / "pkg-a"; }
  // The source lies inside the target, so the package cannot take the target's place by a single
  // rename.
  fs::path Nested() const { return Target() / "node_modules" / "pkg-a"; }
  fs::path Aside() const { return Data() / "plugins" / ".migrating-layout-pkg-a"; }
  MigrationOutcome Migrate() {
    return MigrateNestedPackageDir(Data().string(), "pkg-a", Nested().string());
  }
  // The state every finished migration leaves.
  void ExpectMigrated(const MigrationOutcome& out) {
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_FALSE(out.error) << out.error->Text();
    EXPECT_TRUE(out.result.migrated);
    EXPECT_EQ(out.result.package_dir, Target().string());
    auto pkg = protocol::ParsePluginPackageDir(Target().string());
    ASSERT_TRUE(pkg) << pkg.error().Text();
    EXPECT_EQ(pkg->manifest.metadata.id, "pkg-a");
    EXPECT_TRUE(fs::exists(Target() / "client.js"));
    EXPECT_TRUE(fs::exists(Target() / "node_modules" / "dep" / "index.js"));
    EXPECT_FALSE(fs::exists(Aside()));
  }
  testing::TempDir tmp_;
};

TEST_F(MigrationTest, MovesTheNestedPackageToTheFlatLayout) {
  ExpectMigrated(Migrate());
  // Flat already: unchanged, not migrated.
  auto again = MigrateNestedPackageDir(Data().string(), "pkg-a", Target().string());
  EXPECT_FALSE(again.result.migrated);
  EXPECT_FALSE(again.error);
  // None of these can serve as a plain visible folder name. The call does nothing for them and
  // reports no error either.
  for (const char* id : {"..", ".x", "a/b", "a\\b", ""}) {
    auto none = MigrateNestedPackageDir(Data().string(), id, Nested().string());
    EXPECT_FALSE(none.result.migrated) << id;
    EXPECT_FALSE(none.error) << id;
  }
}

TEST_F(MigrationTest, ALoneMovedAsideFolderIsRestoredAndMigrated) {
  // This is the state after a run that stopped just after its first move. The nested path passed
  // to the migration does not exist now, because it went along with its parent.
  fs::rename(Target(), Aside());
  ExpectMigrated(Migrate());
}

TEST_F(MigrationTest, APromotedPackageOfAnotherIdRestoresTheOldLayout) {
  // Only the package's identity changes; client.js from SetUp stays and is looked for below.
  WritePackageFolder(Nested(), "pkg-b", "proto-b");
  auto out = Migrate();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Text(), "迁移后插件包 ID 不匹配：got \"pkg-b\", want \"pkg-a\"");
  EXPECT_FALSE(out.result.migrated);
  // The answer names the folder that is usable now, so a caller can go on loading from it after a
  // failure.
  EXPECT_EQ(out.result.package_dir, Nested().string());
  EXPECT_TRUE(fs::exists(Nested() / "package.json"));
  EXPECT_TRUE(fs::exists(Nested() / "client.js"));
  EXPECT_FALSE(fs::exists(Aside()));
}

// How many renames a migration makes.
int CountRenames(const std::function<void()>& run) {
  // The hook keeps its own reference to the counter, so the counter lives as long as either side
  // needs it.
  auto count = std::make_shared<int>(0);
  SetRenameHookForTesting([count](const fs::path&, const fs::path&) -> Status {
    ++*count;
    return Ok();
  });
  run();
  SetRenameHookForTesting({});
  return *count;
}

TEST_F(MigrationTest, AFailureAtAnyRenameLeavesTheOldLayoutInUse) {
  const int renames = CountRenames([&] { (void)Migrate(); });
  ASSERT_GE(renames, 3);
  for (int k = 1; k <= renames; ++k) {
    fs::remove_all(Data());
    SetUp();
    auto seen = std::make_shared<int>(0);
    SetRenameHookForTesting([seen, k](const fs::path&, const fs::path&) -> Status {
      // Just the k-th rename fails. With k = 2 the first succeeds, the second fails, and later
      // ones, such as those that undo the first, are let through.
      if (++*seen == k) return Fail("disk full");
      return Ok();
    });
    auto out = Migrate();
    SetRenameHookForTesting({});
    ASSERT_TRUE(out.error) << k;
    EXPECT_FALSE(out.result.migrated) << k;
    EXPECT_EQ(out.result.package_dir, Nested().string());
    EXPECT_TRUE(fs::exists(Nested() / "package.json")) << k;
    // The next start migrates it.
    ExpectMigrated(Migrate());
  }
}

TEST_F(MigrationTest, ACrashAtAnyRenameIsTakenUpAtTheNextStart) {
  const int renames = CountRenames([&] { (void)Migrate(); });
  // The extra round, k = renames + 1, never reaches the exit in the hook. The child completes the
  // migration, and the parent's call with the old nested path must still answer migrated.
  for (int k = 1; k <= renames + 1; ++k) {
    fs::remove_all(Data());
    SetUp();
    // The statement runs in a child process: its hook and counter vanish with it, while its
    // changes to the folders stay for the parent. Leaving by _exit runs no destructors, so nothing
    // tidies the half-finished layout.
    EXPECT_EXIT(
        {
          auto seen = std::make_shared<int>(0);
          SetRenameHookForTesting([seen, k](const fs::path&, const fs::path&) -> Status {
            if (++*seen == k) ::_exit(0);  // the power goes before this rename
            return Ok();
          });
          (void)Migrate();
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    ExpectMigrated(Migrate());
  }
}

}  // namespace
}  // namespace zolvex::plugins
