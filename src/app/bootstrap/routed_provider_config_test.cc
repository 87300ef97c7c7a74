/*
 * Checks that the configuration file, the logical model rows and the change hook move together.
 * Saves go through the routed wrapper, while a direct handle on the same data folder reads the
 * revision back or writes behind the wrapper's back. Row counts are queried from the test
 * database, which shows whether a refused save left anything behind.
 */
#include "app/bootstrap/routed_provider_config.h"

#include <gtest/gtest.h>

#include <string>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/testing/temp_dir.h"
#include "store/repository/core/test_store.h"

namespace zolvex::bootstrap {
namespace {

// Two text channels and the logical model "lm" routed to both; `model`
// names the logical model list's members after it, `weight` the first
// route's weight.
std::string RoutedConfig(int weight, const std::string& more = "") {
  // `more` is pasted right after the first logical model's closing brace, so it must be empty or
  // begin with a comma. The second route has no weight, so `weight` reaches just one row.
  return R"({"channels":[
    {"id":"a","name":"A","baseUrl":"http://127.0.0.1:1","apiKey":"sk-a","apiFormat":"openai",
     "models":["t"],"modelProfiles":[{"model":"t","capability":"text"}]},
    {"id":"b","name":"B","baseUrl":"http://127.0.0.1:2","apiKey":"sk-b","apiFormat":"openai",
     "models":["t"],"modelProfiles":[{"model":"t","capability":"text"}]}],
   "logicalModels":[{"id":"lm","name":"L","capability":"text","routes":[
     {"channelId":"a","model":"t","priority":2,"weight":)" +
         std::to_string(weight) + R"(},{"channelId":"b","model":"t","priority":1}]})" + more + "]}";
}

class RoutedProviderConfigTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because the wrapper made below takes repo_.
    StoreTest::SetUp();
    auto store = workspace::ProviderConfig::New(data_.path().string());
    ASSERT_TRUE(store) << store.error().Text();
    store_.emplace(*store);
    config_ =
        RoutedProviderConfig(handler::StoredProviderConfig(*store), repo_, [this] { ++changed_; });
  }

  // Reads through the direct handle, so it reports what is stored rather than what the wrapper
  // returned; -1 stands for a failed load.
  int64_t Revision() {
    auto loaded = store_->LoadEffectiveModelConfig();
    EXPECT_TRUE(loaded) << loaded.error().Text();
    return loaded ? loaded->effective.revision : -1;
  }

  zolvex::testing::TempDir data_;
  std::optional<workspace::ProviderConfig> store_;
  std::shared_ptr<handler::VersionedProviderConfig> config_;
  int changed_ = 0;
};

TEST_F(RoutedProviderConfigTest, AnAcceptedSaveWritesTheFileAndTheRoutesAndDropsTheCatalogue) {
  // 0 is the revision expected of a folder in which nothing has been saved; the first save makes
  // it 1.
  auto saved = config_->SaveLocalModelConfigRevision(RoutedConfig(1), 0);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, 1);
  EXPECT_EQ(Revision(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logical_models WHERE archived_at IS NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logical_model_routes"), 2);
  EXPECT_EQ(changed_, 1);
}

TEST_F(RoutedProviderConfigTest, ARefusedSaveWritesNeitherTheFileNorTheRows) {
  // 20000 exceeds the weight limit of 10000, while the revision is the right one, so only
  // validation can refuse this save.
  auto saved = config_->SaveLocalModelConfigRevision(RoutedConfig(20000), 0);
  ASSERT_FALSE(saved);
  const AppError* e = FindAppError(saved.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 400);
  EXPECT_EQ(e->message, "权重必须是 0 到 10000 之间的整数");
  // The path counts from zero: first logical model, first route.
  EXPECT_EQ(StringValue(e->details->if_contains("field")), "logicalModels.0.routes.0.weight");
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "local-model-config.json"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logical_models"), 0);
  EXPECT_EQ(changed_, 0);
}

TEST_F(RoutedProviderConfigTest, AStaleSaveLeavesTheRowsOfTheStoredConfiguration) {
  ASSERT_TRUE(config_->SaveLocalModelConfigRevision(RoutedConfig(1), 0));
  const std::string second =
      R"(,{"id":"lm2","name":"M","capability":"text","routes":[{"channelId":"b","model":"t"}]})";
  // This configuration is valid and only its revision is old, 0 against a stored 1. It therefore
  // passes validation, and the store refuses it after the rows were changed inside the
  // transaction. Without the rollback there would be two models and a route of weight 5.
  auto stale = config_->SaveLocalModelConfigRevision(RoutedConfig(5, second), 0);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(workspace::ErrProviderConfigConflict));
  EXPECT_EQ(Revision(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logical_models"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logical_model_routes WHERE weight = 5"), 0);
  // The single call comes from the first save; the stale one must not trigger the hook.
  EXPECT_EQ(changed_, 1);
}

TEST_F(RoutedProviderConfigTest, OpeningSyncsTheStoredModelsAndLeavesABadListAlone) {
  // Written past the routing (as another program would): the rows follow
  // at the next opening.
  ASSERT_TRUE(store_->SaveLocalModelConfig(RoutedConfig(1)));
  // The logger's callback holds a reference to this list, so the list is declared first and
  // outlives it.
  std::vector<std::string> lines;
  Logger log([&](const std::string& line) { lines.push_back(line); });
  SyncConfiguredLogicalModels(*store_, repo_, log);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logical_models WHERE archived_at IS NULL"), 1);

  // The store itself accepts a weight of -3, as a hand edit could leave it; the sync is what
  // rejects it.
  ASSERT_TRUE(store_->SaveLocalModelConfig(RoutedConfig(-3)));
  SyncConfiguredLogicalModels(*store_, repo_, log);
  // Still the model from the first sync: the bad list neither archives nor removes it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logical_models WHERE archived_at IS NULL"), 1);
  // One line for two syncs, so the successful one logged nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("权重必须是 0 到 10000 之间的整数"), std::string::npos);
}

}  // namespace
}  // namespace zolvex::bootstrap
