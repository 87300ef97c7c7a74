/*
 * Checks which protocols the application serves and how references to them are counted. The first
 * test compares the application's registry with the official one when nothing is installed. The
 * others save a local configuration, build a PluginReferences on the test's folder and repository,
 * and look at the counts or the error it returns.
 */
#include "app/app/protocol_registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/app/application.h"
#include "app/app/generation_road.h"
#include "app/app/service_test_support.h"
#include "providers/generation/registry.h"
#include "providers/protocol/registry.h"
#include "providers/workspace/config_files.h"
#include "store/model/task_records.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::app {
namespace {

class ProtocolRegistryTest : public testsupport::AppServiceTest {};

TEST_F(ProtocolRegistryTest, WithNothingInstalledTheOfficialProtocolsServe) {
  auto svc = Make();
  auto registry = svc->Generation().ProtocolRegistry();
  ASSERT_NE(registry, nullptr);
  auto official = generation::LoadOfficialFallbackRegistry();
  ASSERT_NE(official, nullptr);
  // Goes through the official list and expects both registries to resolve an id to the same thing.
  for (const auto& meta : official->List("", "", true)) {
    EXPECT_EQ(registry->Resolve(meta.id), official->Resolve(meta.id)) << meta.id;
  }
}

TEST_F(ProtocolRegistryTest, ConfiguredChannelsAndOpenTasksAreCounted) {
  auto svc = Make();
  ASSERT_TRUE(SaveLocalModelConfig(
      R"({"channels":[{"id":"c1","name":"One","enabled":true,"interfaceType":"acme-chat",)"
      R"("models":["m"]}]})"));
  PluginReferences refs(dir_.path(), repo_);
  auto configured = refs.ConfiguredProtocols();
  ASSERT_TRUE(configured) << configured.error().Text();

  model::Task task;
  task.id = "t1";
  task.user_id = "u1";
  task.type = "image";
  task.status = std::string(model::kTaskStatusQueued);
  // No channel names this protocol, so its entry can come only from the queued task: configured 0,
  // pendingTasks 1.
  task.provider = "queued-only";
  task.input_json = "{}";
  ASSERT_TRUE(repository::Create(repo_, task));

  auto usages = refs.ReferencedProviders();
  ASSERT_TRUE(usages) << usages.error().Text();
  ASSERT_TRUE(usages->contains("queued-only")) << ReferenceUsagesToJson(*usages);
  EXPECT_EQ(usages->at("queued-only").configured, 0);
  EXPECT_EQ(usages->at("queued-only").pending_tasks, 1);
  for (const auto& [id, n] : *configured) {
    // ReferencedProviders leaves out ids without a positive count, so such an id need not be
    // present.
    if (n <= 0) continue;
    ASSERT_TRUE(usages->contains(id)) << id;
    // At least n rather than exactly n, because system channel models are added to the same field.
    EXPECT_GE(usages->at(id).configured, n) << id;
  }
  EXPECT_NE(
      ReferenceUsagesToJson(*usages).find(R"("queued-only":{"configured":0,"pendingTasks":1})"),
      std::string::npos)
      << ReferenceUsagesToJson(*usages);
}

TEST_F(ProtocolRegistryTest, UnreadableConfigurationFailsTheCount) {
  auto svc = Make();
  ASSERT_TRUE(SaveLocalModelConfig(R"({"assistantModel":"m"})"));
  // Both the configuration and its backup are spoiled, so neither can supply a readable one.
  for (const char* name : {workspace::kConfigFileName, workspace::kBackupFileName}) {
    std::ofstream(dir_.path() / name, std::ios::trunc) << "{not json";
  }
  auto usages = PluginReferences(dir_.path(), repo_).ReferencedProviders();
  ASSERT_FALSE(usages);
  EXPECT_TRUE(usages.error().Text().starts_with("读取本地模型配置失败：")) << usages.error().Text();
  // The text must be longer than the prefix, which shows that the cause follows it.
  EXPECT_GT(usages.error().Text().size(), std::string("读取本地模型配置失败：").size());
}

}  // namespace
}  // namespace zolvex::app
