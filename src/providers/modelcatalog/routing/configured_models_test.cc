/*
 * Each test edits a valid two-route configuration, applies it to the test store and checks what
 * came of it, either by asking a router for "lm" or by reading the rows back. Router and store
 * share one repository, so a change reaches selection only through what was written there. The
 * router keeps a loaded catalogue, which is why the fixture drops it after every successful apply.
 * The refusal table skips that path: it calls validation and apply directly and expects the tables
 * to stay empty.
 */
#include "providers/modelcatalog/routing/configured_models.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <string>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "providers/modelcatalog/routing/route_catalog.h"
#include "providers/modelcatalog/routing/route_selection.h"
#include "store/model/catalogue_records.h"
#include "store/repository/catalogue/logical_model_store.h"
#include "store/repository/catalogue/settings_store.h"
#include "store/repository/core/test_store.h"

namespace zolvex::modelcatalog {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// A configuration of two text channels "a" and "b" (each serving
// "fake-text"), an image channel "img", and the logical model "lm" routed
// to both text channels: "a" first (priority 2), then "b" (priority 1).
bj::object ConfiguredTwoRoutes() {
  // No route names "img", which is there for the case of a route with the wrong capability. That
  // is why the tests that count rows after an apply expect two channels and two channel models,
  // not three.
  return ParseJson(R"({
    "channels": [
      {"id": "a", "name": "Fake A", "baseUrl": "http://127.0.0.1:1", "apiKey": "sk-a",
       "apiFormat": "openai", "models": ["fake-text"],
       "modelProfiles": [{"model": "fake-text", "capability": "text"}]},
      {"id": "b", "name": "Fake B", "baseUrl": "http://127.0.0.1:2", "apiKey": "sk-b",
       "apiFormat": "openai", "models": ["fake-text"],
       "modelProfiles": [{"model": "fake-text", "capability": "text"}]},
      {"id": "img", "name": "Pictures", "baseUrl": "http://127.0.0.1:3", "apiFormat": "openai",
       "models": ["fake-image"],
       "modelProfiles": [{"model": "fake-image", "capability": "image"}]}
    ],
    "logicalModels": [
      {"id": "lm", "name": "写作", "capability": "text", "routes": [
        {"channelId": "a", "model": "fake-text", "priority": 2, "weight": 1},
        {"channelId": "b", "model": "fake-text", "priority": 1, "weight": 1}
      ]}
    ]
  })")
      ->as_object();
}

// The reference points into `config`, so assigning through it edits the document in place. `i`
// counts in list order, not by priority: 0 stays "a" and 1 stays "b" even after their priorities
// are swapped.
bj::object& ConfiguredRouteAt(bj::object& config, size_t i) {
  return config["logicalModels"].as_array()[0].as_object()["routes"].as_array()[i].as_object();
}

ModelRequestIntent ConfiguredTextIntent() {
  ModelRequestIntent i;
  i.capability = "text";
  return i;
}

class ConfiguredModelsTest : public repository::StoreTest {
 protected:
  // The base set-up comes first because the loader is built from `repo_`. The router runs on the
  // test's own `clock_`, so a test can move time past a block, and it gets no invalidation hook.
  void SetUp() override {
    StoreTest::SetUp();
    router_ = NewRouter(std::make_shared<RepoCatalogLoader>(repo_), clock_, nullptr);
  }

  // Applies the configuration and drops the router's catalogue, as a save
  // of the configuration does.
  void Apply(const bj::object& config) {
    // A failed assertion here leaves only this helper, not the calling test, which then goes on
    // with the router's old catalogue.
    Status applied = ApplyConfiguredLogicalModels(repo_, config);
    ASSERT_TRUE(applied) << applied.error().Text();
    router_->Invalidate(Context::Background());
  }

  // The channel the logical model is served by now.
  std::string ServedBy() {
    // Every call makes a new selection, so repeated calls sample the weights. A refusal comes back
    // as text with a prefix, which lets one comparison cover both a channel id and an exact
    // refusal.
    auto routed = router_->ResolveLogicalModel("lm", ConfiguredTextIntent());
    if (!routed) return "refused: " + routed.error().Text();
    return routed->channel_model.channel_id;
  }

  std::unique_ptr<Router> router_;
};

TEST_F(ConfiguredModelsTest, SelectionFollowsPriorityAndBlockedRoutes) {
  bj::object config = ConfiguredTwoRoutes();
  Apply(config);
  EXPECT_EQ(ServedBy(), "a");

  // Reordered: "b" is first now.
  ConfiguredRouteAt(config, 0)["priority"] = 1;
  // Both priorities have to move. With only the first lowered, "a" and "b" would tie at 1 and
  // share requests by weight, and the expected "b" would be a matter of chance.
  ConfiguredRouteAt(config, 1)["priority"] = 2;
  Apply(config);
  EXPECT_EQ(ServedBy(), "b");

  // The first one blocked by the user: "a" serves again.
  ConfiguredRouteAt(config, 1)["enabled"] = false;
  // "b" still has the higher priority, 2 against 1, so "a" can only be chosen because the blocked
  // route is left out before priorities are compared.
  Apply(config);
  EXPECT_EQ(ServedBy(), "a");

  // Both blocked: nothing can serve, in the system's words.
  ConfiguredRouteAt(config, 0)["enabled"] = false;
  Apply(config);
  EXPECT_EQ(ServedBy(), "refused: 当前模型暂时无法满足这组输入和参数");
}

TEST_F(ConfiguredModelsTest, EqualPrioritiesShareByWeightAndZeroWeightNeverServes) {
  bj::object config = ConfiguredTwoRoutes();
  // Lowering "a" from 2 to 1 makes the tie this test needs, since weights share requests among
  // equal priorities. The weights are then 0 for "a" and 1 for "b", and an even split would almost
  // surely show within twenty selections.
  ConfiguredRouteAt(config, 0)["priority"] = 1;
  ConfiguredRouteAt(config, 0)["weight"] = 0;
  Apply(config);
  std::map<std::string, int> served;
  for (int i = 0; i < 20; ++i) ++served[ServedBy()];
  EXPECT_EQ(served["b"], 20);
}

TEST_F(ConfiguredModelsTest, ARevisionIsAddedOnlyWhenTheRoutesChange) {
  bj::object config = ConfiguredTwoRoutes();
  Apply(config);
  // Applying the same document again must be a no-op for revisions: the sequence is still 1 below.
  Apply(config);
  auto m = repository::LogicalModel(repo_, "lm");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->revision_sequence, 1);
  // Copied out because `m` is read again after the next apply, when the active revision is another
  // one.
  const std::string first = m->active_revision_id;

  ConfiguredRouteAt(config, 1)["weight"] = 5;
  Apply(config);
  m = repository::LogicalModel(repo_, "lm");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->revision_sequence, 2);
  // The earlier revision keeps its routes, so tasks on it stay valid; both
  // revisions name the same channel model rows.
  auto old_routes = repository::LogicalModelRoutes(repo_, first, true);
  auto new_routes = repository::LogicalModelRoutes(repo_, m->active_revision_id, true);
  ASSERT_TRUE(old_routes && new_routes);
  ASSERT_EQ(old_routes->size(), 2u);
  ASSERT_EQ(new_routes->size(), 2u);
  // Index 1 is "b" in both revisions. Its weight reads 1 in the old one and 5 in the new one, so
  // the change was written as new route rows and not over the old ones.
  EXPECT_EQ((*old_routes)[1].weight, 1);
  EXPECT_EQ((*new_routes)[1].weight, 5);
  EXPECT_EQ((*old_routes)[0].channel_model_id, (*new_routes)[0].channel_model_id);
  // Three applies leave one row each for "a" and "b", so channel models are reused, not inserted
  // again.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM channel_models"), 2);
}

TEST_F(ConfiguredModelsTest, ARemovedModelIsArchivedAndAnUnroutedChannelDisabled) {
  bj::object config = ConfiguredTwoRoutes();
  Apply(config);
  // An empty list is valid and means that no logical model is wanted, so this apply succeeds and
  // archives "lm".
  config["logicalModels"] = bj::array();
  Apply(config);
  auto m = repository::LogicalModel(repo_, "lm");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->archived_at.has_value());
  // An archived model is refused with other words than a live model whose routes are all blocked.
  EXPECT_EQ(ServedBy(), "refused: 所选模型不可用");
  auto channels = repository::SystemChannels(repo_, false);
  ASSERT_TRUE(channels);
  EXPECT_TRUE(channels->empty());

  // Put back, it serves again.
  Apply(ConfiguredTwoRoutes());
  // The same id comes back into service, so archiving does not use it up.
  EXPECT_EQ(ServedBy(), "a");
}

TEST_F(ConfiguredModelsTest, AStoredChannelOfAnotherOriginIsLeftAlone) {
  // The row carries no configuration owner, which is what must keep it out of the clean-up. The
  // first apply adds "a" and "b" beside it; the second routes nothing, so those two drop out of
  // the listing and "ch1" alone remains.
  model::ModelChannel stored;
  stored.id = "ch1";
  stored.scope = "system";
  stored.enabled = true;
  stored.name = "Stored";
  ASSERT_TRUE(repository::Create(repo_, stored));
  Apply(ConfiguredTwoRoutes());
  bj::object config = ConfiguredTwoRoutes();
  config["logicalModels"] = bj::array();
  Apply(config);
  auto channels = repository::SystemChannels(repo_, false);
  ASSERT_TRUE(channels);
  ASSERT_EQ(channels->size(), 1u);
  EXPECT_EQ((*channels)[0].id, "ch1");
}

TEST_F(ConfiguredModelsTest, ADisabledChannelTakesItsRoutesOutOfSelection) {
  bj::object config = ConfiguredTwoRoutes();
  // The channel is switched off here, not its route. The list still validates, and "b" serves with
  // priority 1 although the route to "a" has 2.
  config["channels"].as_array()[0].as_object()["enabled"] = false;
  Apply(config);
  EXPECT_EQ(ServedBy(), "b");
}

TEST_F(ConfiguredModelsTest, TheChannelRowsHoldNoAddressOrKey) {
  Apply(ConfiguredTwoRoutes());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM model_channels WHERE scope = 'system' AND enabled"), 2);
  // Both routed channels have an address and a key in the configuration, so empty columns show
  // that neither was copied.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM model_channels WHERE api_key != '' OR base_url != ''"), 0);
}

TEST_F(ConfiguredModelsTest, AProfileRoutingCannotReadIsRoutedByItsProtocolDefaults) {
  // A text section without its limits serves the channel's own requests,
  // but gives no routing spec.
  bj::object config = ConfiguredTwoRoutes();
  for (bj::value& ch : config["channels"].as_array()) {
    bj::object& profile = ch.as_object()["modelProfiles"].as_array()[0].as_object();
    if (StringValue(profile.if_contains("model")) == "fake-text") {
      profile["capabilityConfig"] = ParseJson(R"({"version":1,"text":{"streaming":true}})").value();
    }
  }
  Apply(config);
  EXPECT_EQ(ServedBy(), "a");
}

TEST_F(ConfiguredModelsTest, RefusalsNameTheFieldAndWriteNothing) {
  // Each `edit` breaks one thing in an otherwise valid configuration, so the refusal can only come
  // from that change. Indexes in `field` start at 0: "routes.1" is the route to "b".
  struct Case {
    const char* name;
    std::function<void(bj::object&)> edit;
    const char* field;
    const char* message;
  };
  const Case cases[] = {
      {"not a list", [](bj::object& c) { c["logicalModels"] = "x"; }, "logicalModels",
       "逻辑模型配置必须是列表"},
      {"no name", [](bj::object& c) { c["logicalModels"].as_array()[0].as_object()["name"] = " "; },
       "logicalModels.0.name", "请填写逻辑模型名称"},
      {"bad capability",
       [](bj::object& c) { c["logicalModels"].as_array()[0].as_object()["capability"] = "smell"; },
       "logicalModels.0.capability", "逻辑模型类型必须是 text、image、video 或 audio"},
      {"no routes",
       [](bj::object& c) { c["logicalModels"].as_array()[0].as_object()["routes"] = bj::array(); },
       "logicalModels.0.routes", "逻辑模型至少需要一条供应线路"},
      {"unknown channel", [](bj::object& c) { ConfiguredRouteAt(c, 1)["channelId"] = "gone"; },
       "logicalModels.0.routes.1.channelId", "供应线路的渠道不存在：gone"},
      {"unknown model", [](bj::object& c) { ConfiguredRouteAt(c, 1)["model"] = "other"; },
       "logicalModels.0.routes.1.model", "渠道“Fake B”中没有模型 other"},
      {"other capability",
       [](bj::object& c) {
         // Channel and model change together. With the channel alone changed, "img" would lack
         // "fake-text" and the refusal would be the one for an unknown model, before capability
         // mattered.
         ConfiguredRouteAt(c, 1)["channelId"] = "img";
         ConfiguredRouteAt(c, 1)["model"] = "fake-image";
       },
       "logicalModels.0.routes.1.model", "供应线路能力类型与前台模型不一致"},
      {"managed channel",
       [](bj::object& c) {
         // The added channel offers "fake-text" as a text model, so the route fits in every other
         // way and only the channel's being managed can refuse it.
         c["channels"].as_array().push_back(
             ParseJson(R"({"id":"zolvex","name":"Zolvex","models":["fake-text"],)"
                       R"("modelProfiles":[{"model":"fake-text","capability":"text"}]})")
                 .value());
         ConfiguredRouteAt(c, 1)["channelId"] = "zolvex";
       },
       "logicalModels.0.routes.1.channelId",
       "渠道“Zolvex”由托管账户提供，不能作为逻辑模型的供应线路"},
      {"same target twice", [](bj::object& c) { ConfiguredRouteAt(c, 1)["channelId"] = "a"; },
       "logicalModels.0.routes.1.model", "渠道“Fake A”的模型 fake-text 已是这个逻辑模型的供应线路"},
      {"weight too large", [](bj::object& c) { ConfiguredRouteAt(c, 0)["weight"] = 20000; },
       "logicalModels.0.routes.0.weight", "权重必须是 0 到 10000 之间的整数"},
      {"negative weight", [](bj::object& c) { ConfiguredRouteAt(c, 0)["weight"] = -1; },
       "logicalModels.0.routes.0.weight", "权重必须是 0 到 10000 之间的整数"},
      {"fractional priority", [](bj::object& c) { ConfiguredRouteAt(c, 0)["priority"] = 1.5; },
       "logicalModels.0.routes.0.priority", "优先级必须是 -1000000 到 1000000 之间的整数"},
      {"blocked as text", [](bj::object& c) { ConfiguredRouteAt(c, 0)["enabled"] = "no"; },
       "logicalModels.0.routes.0.enabled", "启用状态必须是 true 或 false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object config = ConfiguredTwoRoutes();
    c.edit(config);
    Status checked = ValidateConfiguredLogicalModels(config);
    ASSERT_FALSE(checked);
    const AppError* e = FindAppError(checked.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, 400);
    EXPECT_EQ(e->message, c.message);
    ASSERT_NE(e->details, nullptr);
    EXPECT_EQ(StringValue(e->details->if_contains("field")), c.field);
    // Called directly because the fixture's helper asserts success. No case here ever applies, so
    // the counts below must be zero on every pass of the loop.
    EXPECT_FALSE(ApplyConfiguredLogicalModels(repo_, config));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM logical_models"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM model_channels"), 0);
  }
}

TEST_F(ConfiguredModelsTest, HealthShowsEachRouteAndTheRoutersBlocks) {
  Apply(ConfiguredTwoRoutes());
  // Resolved first to learn the id of the channel model row the apply made. With priority 2 this
  // is the route on "a", matching the failed attempt built below.
  auto routed = router_->ResolveLogicalModel("lm", ConfiguredTextIntent());
  ASSERT_TRUE(routed);
  model::RouteAttempt failed;
  failed.channel_id = "a";
  failed.channel_model_id = routed->channel_model.id;
  // This failure code blocks the whole channel, not just the one channel model, as "blockedBy"
  // shows further down.
  failed.failure_code = "upstream_401";
  router_->BlockLogicalRouteForFailure(failed, FailureInfo{});
  EXPECT_EQ(ServedBy(), "b");

  auto health = ConfiguredRouteHealth(repo_, *router_);
  ASSERT_TRUE(health) << health.error().Text();
  ASSERT_EQ(health->size(), 1u);
  const bj::object& m = (*health)[0].as_object();
  EXPECT_EQ(StringValue(m.if_contains("id")), "lm");
  const bj::array& routes = m.at("routes").as_array();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(StringValue(routes[0].as_object().if_contains("channelId")), "a");
  EXPECT_EQ(StringValue(routes[0].as_object().if_contains("blockedBy")), "channel");
  EXPECT_TRUE(routes[0].as_object().at("blockedUntil").is_string());
  EXPECT_EQ(StringValue(routes[1].as_object().if_contains("channelId")), "b");
  EXPECT_TRUE(routes[1].as_object().at("blockedUntil").is_null());
  EXPECT_TRUE(routes[1].as_object().at("usable").as_bool());

  // The block runs out.
  clock_.Advance(11min);
  // Eleven minutes on the test clock outlast the block. Health is worked out anew on each call, so
  // the expired block reads as null without another apply.
  health = ConfiguredRouteHealth(repo_, *router_);
  ASSERT_TRUE(health);
  EXPECT_TRUE(
      (*health)[0].as_object().at("routes").as_array()[0].as_object().at("blockedUntil").is_null());
}

}  // namespace
}  // namespace zolvex::modelcatalog
