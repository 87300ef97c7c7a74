/*
 * Exercises how a pinned skill is checked and read, from the form of the pin down to pages of its
 * files. The PinTest cases give literals to free functions; the AgentReadTest cases build a skill
 * with MakeSkill, pin it with PinOf and go through service_, so row and package are tested
 * together. RewritePackage changes the package behind the stored row, which is how a mismatch is
 * staged. Service refusals are compared as whole text, so a changed status, reason or wording
 * fails here.
 */
#include "agents/skills/agent.h"

#include <gtest/gtest.h>

#include "agents/skillhub/paths.h"
#include "agents/skills/skills_test_support.h"

namespace zolvex::skills {
namespace {

namespace fs = std::filesystem;

// Numbers from 1 and ends the last line with a newline too, so Lines(2) is line1 and line2, each
// closed. The totals expected below rely on that final newline not counting as an extra line.
std::string Lines(int n, std::string_view each = "line") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::string(each) + std::to_string(i) + "\n";
  return out;
}

// The refusals show the order of the checks: a hash of 63 characters gets the message about the
// pin's parts, while 64 characters with an upper-case or non-hex letter get the one about the
// digest. Only lower-case hex passes.
TEST(PinTest, FormChecksComeBeforeAnyLookup) {
  const std::string hash(64, 'a');
  struct Case {
    Pin pin;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {{"skill-1", "v_1", hash}, ""},
      {{"skill-1", "v_1", std::string(63, 'a')}, "技能选择必须包含技能、版本和内容摘要"},
      {{"skill 1", "v_1", hash}, "技能选择必须包含技能、版本和内容摘要"},
      {{std::string(81, 's'), "v_1", hash}, "技能选择必须包含技能、版本和内容摘要"},
      {{"skill-1", "", hash}, "技能选择必须包含技能、版本和内容摘要"},
      {{"skill-1", "v_1", std::string(64, 'A')}, "技能内容摘要无效"},
      {{"skill-1", "v_1", std::string(63, 'a') + "g"}, "技能内容摘要无效"},
  };
  for (const Case& c : cases) {
    Status s = ValidatePin(c.pin);
    if (c.refusal.empty()) {
      EXPECT_TRUE(s) << c.pin.skill_id;
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(FindAppError(s.error())->message, c.refusal);
    EXPECT_EQ(FindAppError(s.error())->status, 400);
  }
}

// The folder is matched exactly, case included and with no path cleaning, while the extension
// ignores case. A path can be a script and still have no interpreter, as with .ps1, with no
// extension, or with scripts/v1.0/run, where the dot belongs to a folder.
TEST(PinTest, ScriptPathsAndTheirInterpreters) {
  struct Case {
    std::string path;
    bool script;
    std::string interpreter;  // empty: none
  } cases[] = {
      {"scripts/run.py", true, "python3"},
      {"scripts/a/b/RUN.PY", true, "python3"},
      {"script/x.sh", true, "bash"},
      {"scripts/x.bash", true, "bash"},
      {"scripts/x.mjs", true, "node"},
      {"scripts/x.cjs", true, "node"},
      {"scripts/x.js", true, "node"},
      {"scripts/x.ps1", true, ""},
      {"scripts/notes", true, ""},
      {"scripts/v1.0/run", true, ""},
      {"scripts/", false, ""},
      {"Scripts/a/b/run.PY", false, ""},
      {"./scripts/x.py", false, ""},
      {"scripts\\x.py", false, ""},
      {" scripts/x.py", false, ""},
      {"tools/x.py", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSkillScriptPath(c.path), c.script) << c.path;
    EXPECT_EQ(SkillScriptInterpreter(c.path).value_or(""), c.interpreter) << c.path;
  }
}

// Blank text means no requirements, but a record that is present must name its release even when
// its list is empty.
TEST(PinTest, StoredReleaseRequirements) {
  EXPECT_TRUE(StoredReleaseRequirements("  ")->empty());
  auto listed = StoredReleaseRequirements(
      R"({"skillId":"m1","releaseId":"r1","requirements":["zolvex.zadavu","model.video"]})");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{"zolvex.zadavu", "model.video"}));
  auto anonymous = StoredReleaseRequirements(R"({"requirements":[]})");
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().Text(), "技能市场版本资料缺少发布身份");
  auto broken = StoredReleaseRequirements("{");
  ASSERT_FALSE(broken);
  // Only the prefix is compared, because the rest is the JSON parser's own wording.
  EXPECT_TRUE(broken.error().Text().starts_with("读取技能市场版本资料失败: "));
}

class AgentReadTest : public PinnedSkillTest {};

TEST_F(AgentReadTest, PagesFollowOffsetLimitAndCaps) {
  std::string long_line(80000, 'x');
  // The character takes three bytes, 51,199 to 51,201, and replaces three, so the line stays
  // 80,000 bytes. A cut at 51,200 would keep one byte of it; the page must end before it, at
  // 51,199.
  long_line.replace(51199, 3, "中");  // the cut at 51,200 falls inside it
  const model::Skill skill = MakeSkill({{"ten.txt", Lines(10)},
                                        {"many.txt", Lines(3000)},
                                        {"wide.txt", Lines(100, std::string(590, 'w'))},
                                        {"long.txt", long_line},
                                        {"empty.txt", ""},
                                        {"small.txt", "a\r\nb\n"}});
  // Small files read without options come back byte for byte with no pagination; giving an offset
  // pages them and drops the final newline but keeps the carriage return. many.txt stops at 2,000
  // lines, well under the byte cap. wide.txt stops at 86, because those lines take 50,989 bytes
  // and the next needs 593 more. An offset past the end gives an empty page, not a refusal.
  struct Case {
    std::string path;
    SkillReadOptions options;
    std::optional<SkillTextPagination> pagination;
    std::string content;  // checked when not "*"
  } cases[] = {
      {"ten.txt",
       {.offset = 8, .limit = 5},
       SkillTextPagination{8, 10, 10, false},
       "line8\nline9\nline10"},
      {"ten.txt", {.offset = 50}, SkillTextPagination{50, 10, 10, false}, ""},
      {"many.txt", {}, SkillTextPagination{1, 2000, 3000, true}, "*"},
      {"wide.txt", {}, SkillTextPagination{1, 86, 100, true}, "*"},
      {"long.txt", {}, SkillTextPagination{1, 1, 1, true, true, 80000}, long_line.substr(0, 51199)},
      {"empty.txt", {}, std::nullopt, ""},
      {"empty.txt", {.offset = 1}, SkillTextPagination{1, 0, 0, false}, ""},
      {"small.txt", {}, std::nullopt, "a\r\nb\n"},
      {"small.txt", {.offset = 1}, SkillTextPagination{1, 2, 2, false}, "a\r\nb"},
  };
  for (const Case& c : cases) {
    auto got = service_->AgentFile("ws-1", c.path, PinOf(skill), c.options);
    ASSERT_TRUE(got) << c.path << ": " << Refusal(got);
    if (c.content != "*") {
      EXPECT_EQ(got->content, c.content) << c.path;
    }
    // Must stop the test on a mismatch, since the pagination is dereferenced below.
    ASSERT_EQ(got->pagination.has_value(), c.pagination.has_value()) << c.path;
    if (!c.pagination) continue;
    const SkillTextPagination& p = *got->pagination;
    EXPECT_EQ(p.start_line, c.pagination->start_line) << c.path;
    EXPECT_EQ(p.end_line, c.pagination->end_line) << c.path;
    EXPECT_EQ(p.total_lines, c.pagination->total_lines) << c.path;
    EXPECT_EQ(p.truncated, c.pagination->truncated) << c.path;
    EXPECT_EQ(p.first_line_exceeds_limit, c.pagination->first_line_exceeds_limit) << c.path;
    EXPECT_EQ(p.first_line_bytes, c.pagination->first_line_bytes) << c.path;
    EXPECT_LE(got->content.size(), 51200u) << c.path;
  }
}

// The altered text has the same length as the original, so a size comparison cannot expose it and
// the content hash has to. Restoring the files afterwards shows that the refusal is not remembered
// either.
TEST_F(AgentReadTest, AChangedByteIsRefusedAndNeverCached) {
  const FileMap files = {{"SKILL.md", kPinnedSkillMd}, {"notes.md", "alpha\nbeta\n"}};
  const model::Skill skill = MakeSkill(files);
  FileMap changed = files;
  changed["notes.md"] = "alphA\nbeta\n";
  RewritePackage(skill, changed);
  for (int i = 0; i < 2; ++i) {  // a second read would hit a cached page
    auto got = service_->AgentFile("ws-1", "notes.md", PinOf(skill), SkillReadOptions{.offset = 1});
    EXPECT_EQ(Refusal(got), "409 conflict 技能文件内容校验失败，请重新选择");
  }
  RewritePackage(skill, files);
  auto fine = service_->AgentFile("ws-1", "notes.md", PinOf(skill), SkillReadOptions{.offset = 1});
  ASSERT_TRUE(fine) << Refusal(fine);
  EXPECT_EQ(fine->content, "alpha\nbeta");
}

// The first read gives the page a chance to be cached; the second must still notice that the
// package is gone.
TEST_F(AgentReadTest, ACachedPageGoesWithItsPackage) {
  const model::Skill skill = MakeSkill({{"notes.md", "cached\n"}});
  ASSERT_TRUE(service_->AgentFile("ws-1", "notes.md", PinOf(skill)));
  fs::remove(PackageOf(skill));
  EXPECT_EQ(Refusal(service_->AgentFile("ws-1", "notes.md", PinOf(skill))),
            "400 invalid_argument 所选技能版本文件不可读取，请重新安装或选择可用版本");
}

// The row is given the real size and digest of the bad bytes, so neither can cause the refusal and
// only the UTF-8 check is left. The first sample holds a byte that UTF-8 does not use; the second
// stops after two bytes of a three-byte character. Calling the page reader directly lets the test
// supply that row, with and without paging.
TEST_F(AgentReadTest, TextMustBeWholeUtf8EvenWhenTheHashMatches) {
  const model::Skill skill = MakeSkill({{"notes.md", "ok"}});
  auto version = repository::SkillVersion(repo_, skill.current_version_id);
  ASSERT_TRUE(version);
  for (std::string bad : {std::string("bad \xff byte\n"), std::string("ends inside \xe4\xb8")}) {
    FileMap files = {{"SKILL.md", kPinnedSkillMd}, {"notes.md", bad}};
    RewritePackage(skill, files);
    model::SkillFile row;
    row.path = "notes.md";
    row.size = static_cast<int64_t>(bad.size());
    row.sha256 = skillhub::Digest(bad);
    for (SkillReadOptions o : {SkillReadOptions{}, SkillReadOptions{.unpaged = true}}) {
      EXPECT_EQ(Refusal(service_->ReadSkillArchiveTextPage(*version, o, row)),
                "409 conflict 技能文件内容校验失败，请重新选择");
    }
  }
}

TEST_F(AgentReadTest, PinnedVersionChecks) {
  const model::Skill skill = MakeSkill({{"scripts/notes.md", "n"}, {"scripts/data.csv", "a,b"}});
  auto resource = service_->AgentVersion("ws-1", PinOf(skill));
  ASSERT_TRUE(resource) << Refusal(resource);
  EXPECT_EQ(resource->instruction, kPinnedSkillMd);
  EXPECT_EQ(resource->version, "2.0.0");
  EXPECT_EQ(resource->unsupported_capabilities,
            std::vector<std::string>{"unsupported_script_interpreter"});
  // MakeSkill was given two files; the third is the SKILL.md it adds.
  ASSERT_EQ(resource->files.size(), 3u);
  EXPECT_EQ(resource->files[0].path, "SKILL.md");

  Pin stale = PinOf(skill);
  // Still 64 lower-case hex digits, so the pin passes the form check and reaches the comparison
  // with the stored hash, which answers 409 and not 400.
  stale.content_hash = std::string(64, '0');
  EXPECT_EQ(Refusal(service_->AgentVersion("ws-1", stale)),
            "409 conflict 技能版本内容已变化，请重新选择");
  Pin missing = PinOf(skill);
  missing.version_id = "nope";
  EXPECT_EQ(Refusal(service_->AgentVersion("ws-1", missing)),
            "400 invalid_argument 所选技能版本不存在");
  EXPECT_EQ(Refusal(service_->AgentVersion(" ", PinOf(skill))),
            "403 forbidden 无法读取当前用户技能");
  // A path that is not clean is refused as such; the clean but unknown one below gets a different
  // message.
  EXPECT_EQ(Refusal(service_->AgentFile("ws-1", "./SKILL.md", PinOf(skill))),
            "400 invalid_argument 技能文件路径必须是包内相对路径");
  EXPECT_EQ(Refusal(service_->AgentFile("ws-1", "other.md", PinOf(skill))),
            "400 invalid_argument 这个文件不在所选技能版本中");

  auto turn = service_->ValidateAgentSkills("ws-1", {PinOf(skill)});
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->front().skill_name, "pinned");
  EXPECT_EQ(turn->front().version, "2.0.0");
  // Both pins name one skill, and that is refused before the stale hash is compared, so the answer
  // is 400 and not 409.
  EXPECT_EQ(Refusal(service_->ValidateAgentSkills("ws-1", {PinOf(skill), stale})),
            "400 invalid_argument 同一轮不能选择同一技能的多个版本");

  // Has to come last: once the skill is no longer added, even the good pin used above is refused.
  ASSERT_TRUE(service_->SetSkillAdded("ws-1", skill.id, false));
  EXPECT_EQ(Refusal(service_->AgentVersion("ws-1", PinOf(skill))),
            "403 forbidden 技能已停用或未安装，请重新选择可用技能");
}

// The skill taken off the user's list is left out, and the one left alone is listed, so
// MakeSkill's skills start out added.
TEST_F(AgentReadTest, CatalogueListsTheUsersAddedSkillsByID) {
  const model::Skill a = MakeSkill({{"a.md", "a"}});
  const model::Skill b = MakeSkill({{"b.md", "b"}});
  ASSERT_TRUE(service_->SetSkillAdded("ws-1", b.id, false));
  auto items = service_->AgentCatalog("ws-1");
  ASSERT_TRUE(items) << Refusal(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front().pin.skill_id, a.id);
  EXPECT_EQ(items->front().pin.version, "2.0.0");
  EXPECT_EQ(items->front().pin.content_hash, a.content_hash);
  EXPECT_EQ(Refusal(service_->AgentCatalog("")), "403 forbidden 无法读取当前用户技能");
}

}  // namespace
}  // namespace zolvex::skills
