/*
 * Pins the text ProtectedPromptContext builds: which bracketed blocks an operation gets and in
 * what order, how caller values are placed, and what ends the text. Titles reduces a context to
 * its heading lines, so block order is compared apart from the wording. The other tests look for
 * exact fragments and take the contract text from PromptOutputContract instead of copying it.
 */
#include "library/prompts/protected_context.h"

#include <gtest/gtest.h>

#include "library/prompts/prompt_template.h"

namespace zolvex::prompts {
namespace {

// The titles of a context's blocks, in order: the lines that are a title
// in full-width brackets (no value here holds such a line).
std::vector<std::string> Titles(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The loop also runs at pos == size, so an empty last line is still looked at. For "a\nb" (size
  // 3) the passes start at 0 and 2; the second sets pos to 4, which ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    if (line.starts_with("【") && line.ends_with("】")) out.push_back(line);
    pos = end + 1;
  }
  return out;
}

TEST(ProtectedContextTest, BlocksPerOperation) {
  struct Case {
    std::string_view op;
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      {"chapter_assets_extract",
       {"【任务】", "【项目画风】", "【章节正文】", "【受保护输出契约】"}},
      {"character_extract", {"【任务】", "【项目画风】", "【章节正文】", "【受保护输出契约】"}},
      {"character_turnaround", {"【角色名称】", "【项目画风】", "【角色设定】"}},
      {"short_drama_outline", {"【用户故事】", "【受保护输出契约】"}},
      {"skill_draft", {"【用户想法】", "【受保护输出契约】"}},
      {"storyboard_plan",
       {"【剧情】", "【用户本次要求】", "【当前画布资产】", "【当前项目画风】", "【当前角色版本】",
        "【受保护执行契约】"}},
      {"storyboard_repair",
       {"【剧情】", "【用户本次要求】", "【当前画布资产】", "【原始校验错误】", "【当前项目画风】",
        "【当前角色版本】", "【受保护执行契约】", "【需要修复的原始输出】"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Titles(ProtectedPromptContext(c.op, {})), c.titles) << c.op;
  }
  // The leading space in " storyboard_plan" shows that names are matched without trimming.
  for (std::string_view op :
       {"storyboard_first_frame", "storyboard_video", " storyboard_plan", "x"}) {
    EXPECT_EQ(ProtectedPromptContext(op, {}), "") << op;
  }
}

TEST(ProtectedContextTest, ValuesGoInUntrimmedAndMissingOnesAreEmpty) {
  // A missing value keeps its block: the heading's newline, no text, then the blank line between
  // blocks, hence three newlines in a row. The spaces around 红衣 must survive.
  EXPECT_EQ(ProtectedPromptContext("character_turnaround", {{"角色设定", " 红衣 "}}),
            "【角色名称】\n\n\n【项目画风】\n\n\n【角色设定】\n 红衣 ");
  const std::string empty_task = ProtectedPromptContext("character_extract", {});
  EXPECT_TRUE(
      empty_task.starts_with("【任务】\n从短剧项目《》的章节“”提取角色。\n\n【项目画风】\n\n\n"));
  const std::string task =
      ProtectedPromptContext("chapter_assets_extract",
                             {{"项目名称", "星河"}, {"章节名称", "第一章"}, {"章节正文", "正文"}});
  EXPECT_TRUE(task.starts_with("【任务】\n从短剧项目《星河》的章节“第一章”提取角色、场景和道具。"));
  EXPECT_NE(task.find("【章节正文】\n正文\n\n【受保护输出契约】\n" +
                      PromptOutputContract("chapter-assets/v1")),
            std::string::npos);
  EXPECT_TRUE(task.ends_with(PromptOutputContract("chapter-assets/v1")));
}

TEST(ProtectedContextTest, CharacterExtractionAddsACompactExampleCard) {
  const std::string text = ProtectedPromptContext("character_extract", {});
  const std::string contract = PromptOutputContract("character-breakdown/v1");
  // Searching for contract and example as one string proves that they are adjacent, with one
  // newline between them.
  const size_t at = text.find(
      contract + "\n严格 JSON 示例：{\"characters\":[{\"name\":\"角色名\",\"aliases\":[],");
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(text.ends_with("\"voiceTimbre\":\"音色语速力度\"}]}"));
  EXPECT_EQ(ProtectedPromptContext("chapter_assets_extract", {}).find("严格 JSON 示例"),
            std::string::npos);
}

TEST(ProtectedContextTest, RepairPutsTheOutputLastAfterTheExecutionContract) {
  const std::string text =
      ProtectedPromptContext("storyboard_repair", {{"单镜头时长规则", "每镜 3-8 秒"},
                                                   {"镜头数量规则", "共 6 个镜头"},
                                                   {"校验错误", "shots 为空"},
                                                   {"原始输出", "{\"shots\":[]}"}});
  // The closing "- " in the pattern shows that a further rule follows the two from the caller
  // directly.
  const size_t contract = text.find("【受保护执行契约】\n- 每镜 3-8 秒\n- 共 6 个镜头\n- ");
  ASSERT_NE(contract, std::string::npos);
  EXPECT_LT(text.find("【原始校验错误】\nshots 为空"), text.find("【当前项目画风】"));
  EXPECT_NE(text.find("\n- " + PromptOutputContract("storyboard-plan/v3") +
                      "\n\n【需要修复的原始输出】\n{\"shots\":[]}"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("【需要修复的原始输出】\n{\"shots\":[]}"));
  // Two caller rules, seven fixed rules, then the contract: ten "- " lines.
  const std::string block =
      text.substr(contract, text.find("\n\n【需要修复的原始输出】") - contract);
  size_t lines = 0;
  // The newline that ends the heading is part of the first match, so the first rule is counted
  // like the others.
  for (size_t p = block.find("\n- "); p != std::string::npos; p = block.find("\n- ", p + 1))
    ++lines;
  EXPECT_EQ(lines, 10u);
}

}  // namespace
}  // namespace zolvex::prompts
