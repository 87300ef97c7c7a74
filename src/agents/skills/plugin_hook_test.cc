// The plug-in runtime's skill hook driving the skills library, as the
// composition root wires them.
#include <gtest/gtest.h>

#include <fstream>

#include "agents/skills/service.h"
#include "providers/plugins/plugins_test_support.h"
#include "providers/plugins/runtime.h"
#include "store/model/workspace_records.h"
#include "store/repository/catalogue/skill_version_store.h"

namespace zolvex::skills {
namespace {

namespace fs = std::filesystem;

// The inherited fixture supplies the repository, temporary directory and plug-in runtime, so the
// test adds only the skills library on top.
class PluginHookTest : public plugins::RuntimeTest {};

TEST_F(PluginHookTest, PublishesOfThePluginSetKeepItsSkills) {
  // SyncPluginSkills asks for the default workspace; if that yields no id, the skills are owned by
  // "plugin:pkg-one" and no user state is written.
  model::Workspace w;
  w.id = "ws-1";
  w.name = "main";
  ASSERT_TRUE(repository::Create(repo_, w));
  const fs::path skill_dir = dir_.path() / "plugins" / "pkg-one" / "skills" / "boards";
  fs::create_directories(skill_dir);
  std::ofstream(skill_dir / "SKILL.md") << "# Boards\n\nDraws boards.\n";
  plugins::RegistryRecord pkg =
      plugins::RecordOf("pkg-one", plugins::ManifestDoc("pkg-one", "pkg-proto"), "package");
  pkg.package_dir = (dir_.path() / "plugins" / "pkg-one").string();
  pkg.skill_dirs = {pkg.package_dir + "/skills"};
  Seed({pkg});
  auto rt = Open();
  ASSERT_TRUE(rt);

  // The hook's lambda captures this pointer by value, so the library lives as long as the lambda
  // does.
  auto library = std::make_shared<Service>(Service::New(repo_, dir_.path() / "workspace"));
  rt->SetSkillSyncHook(
      [library](const std::string& id, const std::string& name, const std::string& version,
                const std::vector<std::string>& dirs,
                bool enabled) { library->ApplyPluginSkills(id, name, version, enabled, dirs); });
  // No call stands between setting the hook and this lookup, so setting it must already have run a
  // sync. The id joins "plugin-", "pkg-one", "-" and the folder name "boards".
  auto made = repository::Skill(repo_, "plugin-pkg-one-boards");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->source_url, "plugin://pkg-one");

  ASSERT_TRUE(rt->SetEnabled("pkg-one", false));
  EXPECT_TRUE(repository::SkillsBySource(repo_, "plugin", "plugin://pkg-one")->empty());
  ASSERT_TRUE(rt->SetEnabled("pkg-one", true));
  auto again = repository::Skill(repo_, "plugin-pkg-one-boards");
  ASSERT_TRUE(again);
  // Disabling deleted the row, so enabling creates it with a new version id; a surviving row with
  // unchanged content would have kept its old one.
  EXPECT_NE(again->current_version_id, made->current_version_id);
  rt->SetSkillSyncHook(nullptr);
}

}  // namespace
}  // namespace zolvex::skills
