#include "agents/ops/model_lookup.h"

#include <gtest/gtest.h>

#include "base/kernel/json.h"

namespace zolvex::ops {
namespace {

TEST(ModelLookupTest, KeysSplitAtTheFirstSeparatorAndNeedBothParts) {
  EXPECT_EQ(SplitEstimateModelKey(" c1 :: m::x "),
            (std::pair<std::string, std::string>{"c1", "m::x"}));
  EXPECT_EQ(SplitEstimateModelKey(" m "), (std::pair<std::string, std::string>{"", "m"}));

  const auto catalog = *ParseJson(R"({"channels":[
    {"id":"c1","models":[{"id":"other","modelKey":"k0"}]},
    {"id":"c2","models":[{"id":"m","modelKey":"k1"}]},
    {"id":"c1","models":[{"id":"id-only"},{"id":"x","modelKey":"m","capabilityConfig":{}}]}]})");
  // A key without "::" is never found, whatever the catalogue holds.
  EXPECT_FALSE(FindEstimateModel(&catalog, "m"));
  EXPECT_FALSE(FindEstimateModel(&catalog, "c1::"));
  EXPECT_FALSE(FindEstimateModel(nullptr, "c1::m"));
  // The second channel of the same id is searched when the first lacks it.
  auto found = FindEstimateModel(&catalog, "c1::m");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->channel_id, "c1");
  EXPECT_EQ(found->model->at("id"), "x");
  // By id as well as by model key.
  auto by_id = FindEstimateModel(&catalog, "c1::id-only");
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->model->at("id"), "id-only");
}

TEST(ModelLookupTest, CapabilityOfAnEmptyOrUnreadableDocumentIsNone) {
  const auto empty = *ParseJson("{}");
  EXPECT_FALSE(EstimateCapability(&empty));
  EXPECT_FALSE(EstimateCapability(nullptr));
  const auto wrong = *ParseJson(R"({"video":{"resolutions":"720p"}})");
  EXPECT_FALSE(EstimateCapability(&wrong));
  const auto video = *ParseJson(R"({"video":{"resolutions":["720p","1080p"]}})");
  auto typed = EstimateCapability(&video);
  ASSERT_TRUE(typed && typed->video);
  EXPECT_EQ(typed->video->resolutions, (std::vector<std::string>{"720p", "1080p"}));
}

}  // namespace
}  // namespace zolvex::ops
