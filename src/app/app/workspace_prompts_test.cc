// The workspace's prompt service as the builder composes it: the seeding
// of the default templates and the generation road's prompt port over it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/app/application.h"
#include "app/app/service_test_support.h"
#include "library/prompts/prompt_template.h"
#include "library/prompts/service.h"
#include "providers/generation/text/prompt_port.h"
#include "store/repository/catalogue/settings_store.h"

namespace zolvex::app {
namespace {

class WorkspacePromptsTest : public testsupport::AppServiceTest {};

TEST_F(WorkspacePromptsTest, SeedingTwiceCreatesEachDefaultTemplateOnce) {
  auto svc = Make();
  ASSERT_TRUE(prompts()->EnsureDefaultPromptTemplates());
  ASSERT_TRUE(prompts()->EnsureDefaultPromptTemplates());
  auto definitions = prompts::DefaultPromptDefinitions();
  ASSERT_FALSE(definitions.empty());
  for (const auto& d : definitions) {
    auto count = repository::PromptTemplateCount(repo_, d.operation);
    ASSERT_TRUE(count) << count.error().Text();
    EXPECT_EQ(*count, 1) << d.operation;
  }
}

TEST_F(WorkspacePromptsTest, PortCompilesThroughThePromptService) {
  auto svc = Make();
  ASSERT_TRUE(prompts()->EnsureDefaultPromptTemplates());
  auto definitions = prompts::DefaultPromptDefinitions();
  ASSERT_FALSE(definitions.empty());
  auto port = std::make_shared<const generation::ServicePromptPort>(prompts());
  ASSERT_NE(port, nullptr);
  auto want = prompts()->CompilePrompt("u1", definitions.front().operation, {});
  ASSERT_TRUE(want) << want.error().Text();
  auto got = port->Compile("u1", definitions.front().operation, {});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, want->content);
  EXPECT_FALSE(got->empty());
}

TEST_F(WorkspacePromptsTest, UnknownOperationKeepsThePromptServicesError) {
  auto svc = Make();
  auto port = std::make_shared<const generation::ServicePromptPort>(prompts());
  auto got = port->Compile("u1", "x", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "不支持的提示词模板类型：x");
}

TEST_F(WorkspacePromptsTest, PortWithoutAServiceSaysItIsNotWired) {
  generation::ServicePromptPort port(nullptr);
  auto got = port.Compile("u1", "x", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "编译用户提示词失败：提示词端口未接入");
}

}  // namespace
}  // namespace zolvex::app
