#include "agents/skillhub/markdown.h"

#include <gtest/gtest.h>

#include "base/kernel/utf8.h"

namespace zolvex::skillhub {
namespace {

TEST(SkillMarkdownTest, FrontMatterGivesFieldsAndNestedVersion) {
  auto m = ParseSkillMarkdown(
      "---\r\nname: clip-writer\r\ndescription: Writes clips\r\nmetadata:\r\n  version: 1.2\r\n"
      "---\r\n# 片段编剧\r\n\r\nBody text\r\n");
  EXPECT_EQ(m.technical_name, "clip-writer");
  EXPECT_EQ(m.name, "片段编剧");
  EXPECT_EQ(m.description, "Writes clips");
  EXPECT_EQ(m.version, "1.2");
  EXPECT_FALSE(m.malformed_frontmatter);
}

TEST(SkillMarkdownTest, UnclosedFrontMatterIsReadAsBody) {
  auto m = ParseSkillMarkdown("---\nname: x\n\n# Title\n");
  EXPECT_TRUE(m.malformed_frontmatter);
  EXPECT_EQ(m.technical_name, "");
  EXPECT_EQ(m.name, "Title");
  EXPECT_EQ(m.description, "--- name: x");
}

TEST(SkillMarkdownTest, LineScanTakesOverWhenYamlRefuses) {
  // The second colon makes the YAML invalid; the scan still reads the lines.
  auto m = ParseSkillMarkdown(
      "---\nname: a: b\ndescription: |\n  block\nversion: \"v\\u00e9\"\nother:\n  version: 9\n---\n"
      "First line\nsecond line\n\nnext\n");
  EXPECT_EQ(m.technical_name, "a: b");
  EXPECT_EQ(m.version, "vé");
  EXPECT_EQ(m.description, "First line second line");
}

TEST(SkillMarkdownTest, IndentedVersionCountsOnlyUnderMetadata) {
  auto m = ParseSkillMarkdown("---\nname: a: b\nmetadata:\n    version: '2.0'\n---\nx\n");
  EXPECT_EQ(m.version, "2.0");
  m = ParseSkillMarkdown("---\nname: a: b\nother:\n  version: 3\n---\nx\n");
  EXPECT_EQ(m.version, "");
}

TEST(SkillMarkdownTest, ByteOrderMarkMeansNoFrontMatter) {
  auto m = ParseSkillMarkdown("\xEF\xBB\xBF---\nname: x\n---\n");
  EXPECT_EQ(m.technical_name, "");
  EXPECT_FALSE(m.malformed_frontmatter);
}

TEST(SkillMarkdownTest, DisplayNameRules) {
  struct Case {
    const char* text;
    const char* name;
  } cases[] = {
      {"---\nname: has space\ndescription: d\n---\n# 中文标题\n", "has space"},
      {"---\nname: plain\ndescription: d\n---\n# English\n", "plain"},
      {"---\nname: plain\ndescription: d\n---\n```\n# 代码里\n```\n# 外面\n", "外面"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSkillMarkdown(c.text).name, c.name) << c.text;
  std::string long_title = "# ";
  for (int i = 0; i < 81; ++i) long_title += "字";
  EXPECT_EQ(ParseSkillMarkdown("---\nname: plain\n---\n" + long_title + "\n").name, "plain");
}

TEST(SkillMarkdownTest, FirstTitleWalk) {
  struct Case {
    const char* body;
    const char* title;
  } cases[] = {
      {"# Title ##", "Title"},
      {"# C#", "C#"},
      {"# ##\n# Later", ""},
      {"````\n```\n# hidden\n````\n# shown", "shown"},
      {"```\n```python\n# hidden\n```\n# shown", "shown"},
      {"~~~\n```\n# hidden\n~~~\n# shown", "shown"},
      {"```\n# hidden forever", ""},
      {"    # indented\n## two\n#nospace\n# real", "real"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstMarkdownTitle(c.body), c.title) << c.body;
}

TEST(SkillMarkdownTest, LongParagraphIsCut) {
  std::string para(1500, 'x');
  auto m = ParseSkillMarkdown("# T\n" + para + "\n");
  EXPECT_EQ(RuneCount(m.description), 1024u);
  EXPECT_EQ(m.description, std::string(1023, 'x') + "\u2026");
  EXPECT_EQ(ParseSkillMarkdown("# A\n## B\n").description, "");
  EXPECT_EQ(ParseSkillMarkdown("```\ncode line\n```\n").description, "code line");
}

TEST(SkillMarkdownTest, FitSkillRunesTrimsBeforeTheEllipsis) {
  EXPECT_EQ(FitSkillRunes("abc", 3), "abc");
  EXPECT_EQ(FitSkillRunes("ab cd", 4), "ab\u2026");
}

}  // namespace
}  // namespace zolvex::skillhub
