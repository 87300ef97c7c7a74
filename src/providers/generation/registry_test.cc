/*
 * Checks the registry lookups, the search for the official folder, the build from package files
 * and the interface validation. The built-in registry stands in for an installed one, while the
 * folder tests use temporary directories and fixed environments, so they depend neither on the
 * process environment nor on an installed copy. Error texts are compared in full, so rewording a
 * message in the implementation means changing it here too.
 */
#include "providers/generation/registry.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_dir.h"
#include "providers/builtins/catalogue.h"

namespace zolvex::generation {
namespace {

TEST(ProtocolRegistryTest, NoRegistryInTheContextFindsNothing) {
  Context bare = Context::Background();
  RegistryPtr builtin = builtins::Builtins();
  auto listed = builtin->List("", "", true);
  ASSERT_FALSE(listed.empty());
  const std::string id = listed.front().id;
  EXPECT_FALSE(ProtocolAdapterForContext(bare, id).second);
  Context with = WithProtocolRegistry(bare, builtin);
  // The blanks around the id show that the lookup trims it.
  EXPECT_TRUE(ProtocolAdapterForContext(with, " " + id + " ").second);
  // Built-in adapters are neither declarative nor module ones.
  EXPECT_FALSE(DeclarativeProtocolAdapterForContext(with, id).second);
  EXPECT_EQ(AgentProtocolAdapterForContext(with, id).adapter, nullptr);
  // A context that carries a registry is left as it is.
  EXPECT_EQ(ProtocolRegistryFromContext(EnsureOfficialProtocolAdapter(with, id)), builtin);
}

TEST(ProtocolRegistryTest, OfficialVideoInterfaces) {
  EXPECT_EQ(OfficialDeclarativeVideoInterface(" gemini-veo ").first, "Gemini Veo");
  // Letter case matters, although surrounding blanks do not.
  EXPECT_FALSE(OfficialDeclarativeVideoInterface("GEMINI-VEO").second);
  EXPECT_EQ(OfficialDeclarativeVideoInterface("volcengine-ark-agent-plan-video").first, "火山方舟");
}

TEST(ProtocolRegistryTest, OfficialFolderComesOnlyFromTheSettingOrTheInstallation) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "bin" / "plugin-packages");
  // A plain file that exists, used below to show that the setting must name a directory.
  std::ofstream(dir / "file") << "x";
  const auto exe = dir / "bin" / "zolvex";

  // The executable has a valid "plugin-packages" beside it here, so the failure also proves that a
  // bad setting does not fall back to it.
  auto set = OfficialPluginPackageDir(
      FixedEnv({{"ZADAVU_OFFICIAL_PLUGIN_DIR", (dir / "file").string()}}), exe);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(),
            "ZADAVU_OFFICIAL_PLUGIN_DIR 不是可读目录：" + (dir / "file").string());

  auto beside = OfficialPluginPackageDir(FixedEnv({}), exe);
  ASSERT_TRUE(beside) << beside.error().Text();
  EXPECT_EQ(*beside, dir / "bin" / "plugin-packages");

  // Neither candidate exists for this path, even though the folder under "bin" does.
  auto none = OfficialPluginPackageDir(FixedEnv({}), dir / "elsewhere" / "zolvex");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "未找到官方插件目录 plugin-packages；请设置 ZADAVU_OFFICIAL_PLUGIN_DIR");
  for (const auto& c : OfficialPluginPackageCandidates(exe)) {
    EXPECT_TRUE(c.string().starts_with(dir.path().string())) << c;
  }
}

TEST(ProtocolRegistryTest, OfficialRegistryBuildsFromPackageFilesOnly) {
  testing::TempDir dir;
  // A directory with the package ending in upper case must be ignored; if it were read as a
  // package, the build would fail.
  std::filesystem::create_directories(dir / "official" / "folder.ZOLVEX-PLUGIN");
  auto empty = BuildOfficialRegistry(dir / "official", "");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE((*empty)->List("", "", true).empty());

  // The mixed-case ending must still be recognised, and one unreadable package must fail the build
  // and not be skipped.
  std::ofstream(dir / "official" / "broken.Zolvex-Plugin") << "not a zip";
  EXPECT_FALSE(BuildOfficialRegistry(dir / "official", ""));
}

TEST(ProtocolRegistryTest, InterfaceChecks) {
  RegistryPtr builtin = builtins::Builtins();
  // A blank interface type passes even with a capability given.
  EXPECT_TRUE(ValidateGenerationInterfaceWithRegistry(*builtin, "video", "  "));
  Status missing = ValidateGenerationInterfaceWithRegistry(*builtin, "video", " no-such ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "接口类型 no-such 未安装");
  for (const auto& meta : builtin->List("", "", false)) {
    if (meta.categories.empty()) continue;
    EXPECT_TRUE(
        ValidateGenerationInterfaceWithRegistry(*builtin, meta.categories.front(), meta.id));
    Status wrong = ValidateGenerationInterfaceWithRegistry(*builtin, "nothing", meta.id);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().Text(), "接口类型 " + meta.id + " 不支持nothing生成");
    // One adapter with a category is enough, so the loop ends after the first.
    break;
  }
}

}  // namespace
}  // namespace zolvex::generation
