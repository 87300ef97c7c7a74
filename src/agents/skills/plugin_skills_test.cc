/*
 * Runs plug-in skill syncing against real folders in a temporary directory and checks the stored
 * rows, version counts and package folders. Most steps go through ApplyPluginSkills, which
 * swallows errors, so results are read back from the store; SyncPluginSkills is called directly
 * where the failure itself matters. Each fixture test is one sequence on the same plug-in, in
 * which later steps depend on the rows and files left by earlier ones.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "agents/skills/service.h"
#include "agents/skills/skills_test_support.h"

namespace zolvex::skills {
namespace {

namespace fs = std::filesystem;

class PluginSkillsTest : public PinnedSkillTest {
 protected:
  void Write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path Plugin() { return dir_.path() / "plugins" / "video-tools"; }
  // Sorted by id, so tests can address rows by index whatever order the store returns.
  std::vector<model::Skill> PluginRows(std::string_view id) {
    auto rows = repository::SkillsBySource(repo_, "plugin", "plugin://" + std::string(id));
    EXPECT_TRUE(rows);
    std::sort(rows->begin(), rows->end(),
              [](const model::Skill& a, const model::Skill& b) { return a.id < b.id; });
    return *rows;
  }
  int64_t Versions(std::string_view skill_id) {
    return Count("SELECT COUNT(*) FROM skill_versions WHERE skill_id = ?", {std::string(skill_id)});
  }
};

// The double space shows that runs of dashes are not collapsed, and "--x--" that they are trimmed
// only at the ends.
TEST(PluginSkillSlugTest, Sanitising) {
  struct Case {
    std::string in, out;
  } cases[] = {{"@Acme/Video-Tools", "acme-video-tools"},
               {" Story_Board ", "story_board"},
               {"分镜", "skill"},
               {"a  b", "a--b"},
               {"--x--", "x"},
               {"", "skill"}};
  for (const Case& c : cases) EXPECT_EQ(SanitizePluginSkillSlug(c.in), c.out) << c.in;
}

TEST_F(PluginSkillsTest, EachSkillFolderBecomesOneSkillOfThePlugin) {
  Write(Plugin() / "skills" / "storyboard" / "SKILL.md",
        "---\nname: Storyboard\ndescription: Boards\nversion: 9.9.9\n---\n");
  // Folders named node_modules and .git are left out of the package, which is why the file count
  // below is 2 and not 4.
  Write(Plugin() / "skills" / "storyboard" / "node_modules" / "dep" / "index.js", "x");
  Write(Plugin() / "skills" / "storyboard" / ".git" / "HEAD", "ref");
  Write(Plugin() / "skills" / "storyboard" / "scripts" / "run.py", "print(1)");
  // There is no name or description here, so the raw folder name and the plug-in's default
  // description are used, while the id falls back to "skill".
  Write(Plugin() / "skills" / "分镜" / "SKILL.md", "---\nlicense: none\n---\n");
  // "deep" has no SKILL.md of its own and its child is one level too far down, so neither becomes
  // a skill.
  Write(Plugin() / "skills" / "deep" / "inner" / "SKILL.md", "# Too deep\n\nNo.\n");
  Write(Plugin() / "single" / "SKILL.md", "# Single\n\nOne skill.\n");

  // "skills" is a parent of skill folders, "single" is a skill itself, and "missing" doesn't exist
  // and is skipped without an error.
  service_->ApplyPluginSkills("@Acme/Video-Tools", "Video Tools", "2.3.0", true,
                              {(Plugin() / "skills").string(), (Plugin() / "single").string(),
                               (Plugin() / "missing").string()});
  auto rows = PluginRows("@Acme/Video-Tools");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "plugin-acme-video-tools-single");
  EXPECT_EQ(rows[1].id, "plugin-acme-video-tools-skill");
  EXPECT_EQ(rows[2].id, "plugin-acme-video-tools-storyboard");
  const model::Skill& board = rows[2];
  EXPECT_EQ(board.name, "Storyboard");
  EXPECT_EQ(board.version_label, "2.3.0");
  EXPECT_EQ(board.source_ref, "2.3.0");
  EXPECT_EQ(board.source_subdir, "storyboard");
  EXPECT_EQ(board.author_name, "Video Tools");
  EXPECT_EQ(board.owner_id, "ws-1");
  EXPECT_EQ(board.source, model::kSkillSourceSystem);
  EXPECT_EQ(board.tag, "others");
  EXPECT_EQ(board.file_count, 2);  // SKILL.md and scripts/run.py
  EXPECT_EQ(rows[1].name, "分镜");
  EXPECT_EQ(rows[1].description, "Video Tools 插件技能");
  auto state = repository::UserSkillState(repo_, "ws-1", board.id);
  // The lookup can succeed and still hold no row, so both layers are checked before the row is
  // read.
  ASSERT_TRUE(state && state->has_value());
  EXPECT_TRUE((*state)->added);
  EXPECT_EQ((*state)->installed_version_id, board.current_version_id);

  // The same content again adds no version; a change adds one.
  service_->ApplyPluginSkills("@Acme/Video-Tools", "Video Tools", "2.3.0", true,
                              {(Plugin() / "skills").string(), (Plugin() / "single").string()});
  EXPECT_EQ(Versions(board.id), 1);
  Write(Plugin() / "skills" / "storyboard" / "scripts" / "run.py", "print(2)");
  service_->ApplyPluginSkills("@Acme/Video-Tools", "Video Tools", "2.3.0", true,
                              {(Plugin() / "skills").string(), (Plugin() / "single").string()});
  EXPECT_EQ(Versions(board.id), 2);

  // Disabled: every skill, version, state and package folder goes.
  service_->ApplyPluginSkills("@Acme/Video-Tools", "Video Tools", "2.3.0", false,
                              {(Plugin() / "skills").string()});
  EXPECT_TRUE(PluginRows("@Acme/Video-Tools").empty());
  EXPECT_EQ(Versions(board.id), 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "skill-packages" / board.id));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_skill_states WHERE skill_id = ?", {board.id}), 0);

  // Enabled again: made afresh under the same id.
  service_->ApplyPluginSkills("@Acme/Video-Tools", "", "", true, {(Plugin() / "skills").string()});
  // "single" is not passed this time, so two skills come back and the storyboard moves from index
  // 2 to 1.
  auto again = PluginRows("@Acme/Video-Tools");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].id, board.id);
  EXPECT_NE(again[1].current_version_id, board.current_version_id);
  EXPECT_EQ(again[1].version_label, "9.9.9");  // no plug-in version: SKILL.md's
  // A blank plug-in name falls back to the plug-in id as author.
  EXPECT_EQ(again[1].author_name, "@Acme/Video-Tools");
}

TEST_F(PluginSkillsTest, AFailingFolderStopsTheDispatchAndDeletesNothing) {
  Write(Plugin() / "a" / "SKILL.md", "# A\n\nFirst.\n");
  service_->ApplyPluginSkills("tools", "Tools", "", true, {Plugin().string()});
  ASSERT_EQ(PluginRows("tools").size(), 1u);
  // Neither the plug-in nor SKILL.md gives a version, so the default label applies.
  EXPECT_EQ(PluginRows("tools")[0].version_label, "1.0.0");
  Write(Plugin() / "b" / "SKILL.md", "# B\n\nSecond.\n");
  Write(Plugin() / "b" / ".git", "gitdir: elsewhere");  // refused by the path rule
  // With its folder gone, a's skill would be deleted by a successful sync. Discovery itself
  // completes here; it is the failure while reading b that returns before the deletion step.
  fs::remove_all(Plugin() / "a");
  Status synced = service_->SyncPluginSkills("tools", "Tools", "", {Plugin().string()});
  EXPECT_FALSE(synced);
  EXPECT_EQ(PluginRows("tools").size(), 1u);  // a's skill stays
  // Removal passes no folders, so the unreadable package in b is never opened and can't block it.
  EXPECT_TRUE(service_->RemovePluginSkills("tools"));
  EXPECT_TRUE(PluginRows("tools").empty());
}

}  // namespace
}  // namespace zolvex::skills
