/*
 * Runs the port against a real prompts service to pin two behaviours: a user's saved customisation
 * changes that user's compiled prompt, and the reply check depends on the operation. The fixture
 * seeds the templates first, because both compiling and checking are exercised on seeded
 * operations. Each test then calls the port directly, with no provider or runtime between.
 */
#include "providers/generation/text/prompt_port.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>

#include "store/repository/core/test_store.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

// The runtime's prompt port over the prompts service on a real workspace
// file seeded with the default templates.
class PromptPortTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    service_ = std::make_shared<const prompts::Service>(repo_);
    Status seeded = service_->EnsureDefaultPromptTemplates();
    ASSERT_TRUE(seeded) << seeded.error().Text();
    port_ = std::make_unique<ServicePromptPort>(service_);
  }

  std::shared_ptr<const prompts::Service> service_;
  std::unique_ptr<ServicePromptPort> port_;
};

TEST_F(PromptPortTest, CompilesTheUsersPromptWithItsVariables) {
  // This baseline must be compiled before the customisation is saved, since the later comparisons
  // measure against it.
  auto plain = port_->Compile("u1", "storyboard_plan", {{"项目名称", "雨夜"}});
  ASSERT_TRUE(plain) << plain.error().Text();
  auto saved = service_->UpdateUserPromptCustomization("u1", "storyboard_plan", "append",
                                                       "请以{{项目名称}}为题");
  ASSERT_TRUE(saved) << saved.error().Text();
  auto customised = port_->Compile("u1", "storyboard_plan", {{"项目名称", "雨夜"}});
  ASSERT_TRUE(customised) << customised.error().Text();
  EXPECT_NE(*customised, *plain);
  // The saved text holds a placeholder, so finding it filled in shows that the user's own addition
  // receives the same variables as the template.
  EXPECT_NE(customised->find("请以雨夜为题"), std::string::npos);
  // Another user's prompt is untouched.
  EXPECT_EQ(port_->Compile("u2", "storyboard_plan", {{"项目名称", "雨夜"}}).value(), *plain);
}

TEST_F(PromptPortTest, ChecksJsonAnswersOfTemplatedTasks) {
  JsonMap bare(json::object{{"mode", "text"}, {"text", "no brackets here"}});
  Status refused = port_->ValidateResult("storyboard_plan", bare);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "分镜规划 返回内容不符合受保护 JSON 契约：模型返回的不是 JSON");
  EXPECT_FALSE(bare.get()->contains("checkedJson"));

  // A passing answer keeps its text and gains the value beside it.
  const std::string answer = "计划如下 ```json\n{\"shots\":[]}\n```";
  // The JSON sits in a fenced block after some prose; the check picks out the object while the
  // stored text keeps both.
  JsonMap plan(json::object{{"mode", "text"}, {"text", answer}});
  ASSERT_TRUE(port_->ValidateResult("storyboard_plan", plan));
  EXPECT_EQ(plan.get()->at("text").as_string(), answer);
  EXPECT_EQ(plan.get()->at("checkedJson"), json::parse(R"({"shots":[]})"));

  // A text operation's answer is left alone.
  JsonMap frame(json::object{{"mode", "text"}, {"text", "{\"a\":1}"}});
  ASSERT_TRUE(port_->ValidateResult("storyboard_first_frame", frame));
  EXPECT_FALSE(frame.get()->contains("checkedJson"));
}

}  // namespace
}  // namespace zolvex::generation
