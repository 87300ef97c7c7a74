/*
 * Drives a plug-in runtime through install, switch-off and uninstall and checks two results: the
 * node types in the process-wide canvas registry and the calls made to the skill hook. The
 * fixture's recorder appends each call to calls_, which the hook test clears before every step so
 * that it counts that step alone. The final test hands a plug-in map straight to the dispatch
 * function, without a runtime.
 */
#include <gtest/gtest.h>

#include "providers/capability/registry.h"
#include "providers/plugins/plugins_test_support.h"
#include "providers/plugins/service.h"

namespace zolvex::plugins {
namespace {

struct HookCall {
  std::string id, name, version;
  std::vector<std::string> dirs;
  bool enabled = false;
};

// Base teardown comes last, after the registry reset. The runtimes are locals of the test bodies,
// so they are already destroyed when TearDown runs.
class PluginSyncTest : public RuntimeTest {
 protected:
  void TearDown() override {
    // The canvas registry is program-wide: leave no plug-in type behind for
    // the next test of this process.
    capability::BuiltinRegistry().ResetPluginDescriptors();
    RuntimeTest::TearDown();
  }
  // The hook captures the fixture by pointer, so it must not be called once the fixture is gone.
  // Its arguments arrive as references and are copied into the record.
  SkillSyncHook Recorder() {
    return [this](const std::string& id, const std::string& name, const std::string& version,
                  const std::vector<std::string>& dirs, bool enabled) {
      calls_.push_back({id, name, version, dirs, enabled});
    };
  }
  std::vector<HookCall> calls_;
};

// Both arguments are pasted in unescaped: id must need no JSON escaping, and nodes must be a
// complete JSON array.
std::string NodeManifest(std::string_view id, std::string_view nodes) {
  return R"({"apiVersion":"zolvex.plugin/v3","id":")" + std::string(id) +
         R"(","name":"N","version":"3.1.0","contributes":{"zadavuNodes":)" + std::string(nodes) +
         "}}";
}

TEST_F(PluginSyncTest, CanvasNodeTakesItsSizeAndGoesWhenThePluginIsSwitchedOff) {
  auto rt = Open();
  const std::string nodes =
      R"([{"type":"plug-board","defaultWidth":0,"defaultSize":{"width":500},)"
      R"("fields":[{"name":"title"},{"name":" Title ","label":"T"},{"name":"count","type":"Integer"},)"
      R"({"name":"when","type":"date"}]},{"type":"plug-plain"}])";
  ASSERT_TRUE(rt->Install(ZipOf({{"manifest.json", NodeManifest("node-one", nodes)}}), "n.zip"));
  auto& reg = capability::BuiltinRegistry();
  auto [board, found] = reg.Resolve("plug-board");
  ASSERT_TRUE(found);
  // A defaultWidth of 0 counts as not given, so the width comes from defaultSize, 500. No height
  // is given there, which leaves the default of 260.
  EXPECT_EQ(board.default_width, 500);
  EXPECT_EQ(board.default_height, 260);
  EXPECT_EQ(board.version, "3.1.0");
  // Holds when there is no "title" field or when its path is still "title"; a path under
  // metadata.pluginData would mean the plug-in had taken over that name.
  EXPECT_FALSE(board.patch_fields.contains("title") &&
               board.patch_fields.at("title").path != "title");
  // The name " Title " is trimmed but keeps its case, so it stands beside "title" as a field of
  // its own.
  ASSERT_TRUE(board.patch_fields.contains("Title"));
  EXPECT_EQ(board.patch_fields.at("Title").order, 31);
  // The kind is matched without regard to case: "Integer" becomes number. The type "date" ends up
  // as string.
  EXPECT_EQ(board.patch_fields.at("count").kind, "number");
  EXPECT_EQ(board.patch_fields.at("count").order, 32);
  EXPECT_EQ(board.patch_fields.at("when").kind, "string");
  EXPECT_EQ(board.patch_fields.at("when").path, "metadata.pluginData.when");
  auto [plain, plain_found] = reg.Resolve("plug-plain");
  ASSERT_TRUE(plain_found);
  EXPECT_EQ(plain.default_width, 360);
  EXPECT_EQ(plain.default_height, 260);

  // Switching the plug-in off must take out both of its types, not just the first.
  ASSERT_TRUE(rt->SetEnabled("node-one", false));
  EXPECT_FALSE(reg.Resolve("plug-board").second);
  EXPECT_FALSE(reg.Resolve("plug-plain").second);
}

// b-plugin is installed first and holds plug-same until a-plugin arrives, so the smaller id wins
// whatever the order of installation.
TEST_F(PluginSyncTest, SameNodeTypeStaysWithTheSmallerPluginId) {
  auto rt = Open();
  const std::string shared = R"([{"type":"plug-same"},{"type":"plug-only-b"}])";
  ASSERT_TRUE(rt->Install(ZipOf({{"manifest.json", NodeManifest("b-plugin", shared)}}), "b.zip"));
  ASSERT_TRUE(rt->Install(
      ZipOf({{"manifest.json", NodeManifest("a-plugin", R"([{"type":"plug-same"}])")}}), "a.zip"));
  auto& reg = capability::BuiltinRegistry();
  EXPECT_TRUE(reg.Resolve("plug-same").second);
  // Every node type of the later plug-in is left out.
  EXPECT_FALSE(reg.Resolve("plug-only-b").second);
  auto descriptors = PluginNodeDescriptors(*rt->CapturePublished().plugins);
  ASSERT_EQ(descriptors.size(), 2u);
  // The smaller id leads the list although it was installed second.
  EXPECT_EQ(descriptors[0].first, "a-plugin");
}

TEST_F(PluginSyncTest, SkillHookCallsOnSetAndOnceOnUninstallOfAPackagePlugin) {
  RegistryRecord pkg = RecordOf("pkg-one", ManifestDoc("pkg-one", "pkg-proto"), "package");
  pkg.package_dir = (dir_.path() / "plugins" / "pkg-one").string();
  pkg.skill_dirs = {pkg.package_dir + "/skills"};
  RegistryRecord plain = RecordOf("plain-one", ManifestDoc("plain-one", "plain-proto"));
  RegistryRecord blank_dir = RecordOf("blank-dir", ManifestDoc("blank-dir", "blank-proto"));
  // Two spaces instead of an empty string: a folder of blanks must count as no folder.
  blank_dir.package_dir = "  ";
  Seed({pkg, plain, blank_dir});
  auto rt = Open();
  Service svc(rt.get(), store_, clock_);

  // Blank package folder: not listed, but still told to the hook.
  auto enabled = svc.EnabledPackages();
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].id, "pkg-one");
  EXPECT_EQ(EnabledPackagesToJson(enabled).find("\"client\""), std::string::npos);

  svc.SetSkillSyncHook(Recorder());
  // Setting the hook reports the present plug-ins at once, in order of id. plain-one is no package
  // and has no package folder, so it causes no call.
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].id, "blank-dir");
  EXPECT_FALSE(calls_[0].enabled);
  EXPECT_EQ(calls_[1].id, "pkg-one");
  EXPECT_TRUE(calls_[1].enabled);
  EXPECT_EQ(calls_[1].dirs, pkg.skill_dirs);

  calls_.clear();
  ASSERT_TRUE(rt->Uninstall("pkg-one"));
  // Uninstalling may report other plug-ins again, so only the calls for pkg-one are counted.
  std::vector<HookCall> mine;
  for (const auto& c : calls_) {
    if (c.id == "pkg-one") mine.push_back(c);
  }
  // The single call carries no folders and enabled = false, which tells the receiver that nothing
  // of this plug-in remains.
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_TRUE(mine[0].dirs.empty());
  EXPECT_FALSE(mine[0].enabled);

  calls_.clear();
  // After the hook is cleared, a further state change must not reach the recorder.
  svc.SetSkillSyncHook(nullptr);
  ASSERT_TRUE(rt->SetEnabled("blank-dir", false));
  EXPECT_TRUE(calls_.empty());
}

// The status is compared case by case, so "Enabled" counts as switched off. The folders are still
// passed, and the call is made although the record sets no package_dir.
TEST(PluginSkillDispatch, DisabledPluginPassesItsFoldersSwitchedOff) {
  PluginMap current;
  Record r;
  r.metadata.name = "Pk";
  r.metadata.version = "1";
  r.source = "package";
  r.status = "Enabled";  // not "enabled"
  r.skill_dirs = {"/x/skills"};
  current["pk"] = r;
  std::vector<HookCall> calls;
  DispatchPluginSkillSync(
      [&](const std::string& id, const std::string& name, const std::string& version,
          const std::vector<std::string>& dirs, bool enabled) {
        calls.push_back({id, name, version, dirs, enabled});
      },
      nullptr, &current);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dirs, r.skill_dirs);
  EXPECT_FALSE(calls[0].enabled);
}

}  // namespace
}  // namespace zolvex::plugins
