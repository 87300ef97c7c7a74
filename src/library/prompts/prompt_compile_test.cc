/*
 * Pins down how ValidatePromptPlaceholders and RenderPromptTemplate treat double-brace
 * placeholders, using real catalogue definitions fetched through Def instead of hand-made ones.
 * The first test covers what counts as an undeclared placeholder and the error it yields; the
 * others cover trimming, substitution order and refusal. Changing the variables an operation
 * declares, or their order, can therefore change these results.
 */
#include "library/prompts/prompt_compile.h"

#include <gtest/gtest.h>

namespace zolvex::prompts {
namespace {

// The list is static so that the returned reference stays valid for the whole run. The operation
// must be in the catalogue, because the lookup result is dereferenced without a null check.
const PromptOperationDefinition& Def(std::string_view op) {
  static const std::vector<PromptOperationDefinition> defs = PromptDefinitions();
  return *FindPromptDefinition(defs, op);
}

TEST(PromptPlaceholderTest, OnlyDeclaredPlaceholdersPass) {
  struct Case {
    std::string_view op;
    std::string_view text;
    std::string_view error;  // empty: passes
  };
  // Padding inside the braces makes a different, undeclared name, while empty or split braces do
  // not count as placeholders at all.
  const Case cases[] = {
      {"storyboard_plan", "为{{项目名称}}规划，风格{{项目画风}}", ""},
      {"storyboard_plan", "no placeholders at all", ""},
      {"storyboard_plan", "{ {剧情}} and {{}} and {剧情}", ""},
      {"storyboard_plan", "{{剧情}}", "模板包含不支持的变量：{{剧情}}"},
      {"storyboard_plan", "{{ 项目名称 }}", "模板包含不支持的变量：{{ 项目名称 }}"},
      // Sorted by bytes, repeats dropped.
      {"storyboard_plan", "{{画布资产}}{{剧情}}{{画布资产}}{{项目名称}}",
       "模板包含不支持的变量：{{剧情}}、{{画布资产}}"},
      {"skill_draft", "{{用户想法}}", "模板包含不支持的变量：{{用户想法}}"},
      // A placeholder inside extra braces is still found.
      {"storyboard_video", "{{{声音}}}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    Status s = ValidatePromptPlaceholders(c.text, Def(c.op));
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.error);
    const AppError* app = FindAppError(s.error());
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->status, 400);
    EXPECT_EQ(app->code, 400);
    EXPECT_EQ(app->reason, "invalid_argument");
  }
}

TEST(PromptRenderTest, SubstitutesTrimmedValuesInDeclarationOrder) {
  const PromptVariables vars = {{"项目名称", "  星河  "}, {"用户要求", "\n快节奏\t"}};
  auto out = RenderPromptTemplate("  《{{项目名称}}》{{项目画风}}|{{用户要求}}|{{项目名称}}  \n",
                                  vars, Def("storyboard_plan"));
  ASSERT_TRUE(out) << out.error().Text();
  // 项目画风 is declared but has no value here, so it renders as nothing; the blanks around the whole
  // template are dropped too.
  EXPECT_EQ(*out, "《星河》|快节奏|星河");
}

TEST(PromptRenderTest, AValueHoldingALaterPlaceholderIsSubstitutedAgain) {
  // 项目名称 comes before 用户要求 in the declaration.
  const PromptVariables vars = {{"项目名称", "A{{用户要求}}"}, {"用户要求", "B"}};
  auto out = RenderPromptTemplate("{{项目名称}}", vars, Def("storyboard_plan"));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "AB");
  // An earlier placeholder in a later value stays as it is.
  const PromptVariables back = {{"项目名称", "A"}, {"用户要求", "{{项目名称}}"}};
  out = RenderPromptTemplate("{{用户要求}}", back, Def("storyboard_plan"));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "{{项目名称}}");
}

TEST(PromptRenderTest, RefusesBeforeSubstituting) {
  auto out =
      RenderPromptTemplate("{{项目名称}}{{剧情}}", {{"项目名称", "x"}}, Def("storyboard_plan"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "模板包含不支持的变量：{{剧情}}");
}

}  // namespace
}  // namespace zolvex::prompts
