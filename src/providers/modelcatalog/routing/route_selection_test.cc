#include "providers/modelcatalog/routing/route_selection.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <random>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/testing/fake_clock.h"
#include "providers/modelcatalog/routing/route_test_models.h"

namespace zolvex::modelcatalog {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

struct RouteRow {
  std::string id;
  std::string channel_model;
  std::string channel;
  int priority = 1;
  int weight = 1;
  bool enabled = true;
};

// A loader of one text model "m" with the given routes; every channel named
// by a route is usable.
class RowsLoader final : public CatalogLoader {
 public:
  explicit RowsLoader(std::vector<RouteRow> rows) : rows_(std::move(rows)) {}
  zolvex::Result<CatalogData> Load(const Context&) const override {
    CatalogData d;
    model::LogicalModel m;
    m.id = "m";
    m.code = "m-code";
    m.name = "Model";
    m.capability = "text";
    m.enabled = true;
    m.legacy_model_ids_json = R"(["old"])";
    d.models.push_back(m);
    repository::LogicalModelGraph g;
    g.model = m;
    model::LogicalModelRevision rev;
    rev.id = "m-r";
    rev.logical_model_id = "m";
    rev.capability_spec_json = R"({"version":1,"capability":"text"})";
    rev.default_options_json = "{}";
    g.revision = rev;
    std::set<std::string> channels;
    for (const RouteRow& row : rows_) {
      model::LogicalModelRoute r;
      r.id = row.id;
      r.logical_model_revision_id = rev.id;
      r.channel_model_id = row.channel_model;
      r.priority = row.priority;
      r.weight = row.weight;
      r.enabled = row.enabled;
      g.routes.push_back(r);
      bool seen = false;
      for (const auto& cm : g.channel_models) seen = seen || cm.id == row.channel_model;
      if (!seen) g.channel_models.push_back(RouteTestChannelModel(row.channel_model, row.channel));
      if (channels.insert(row.channel).second) {
        model::ModelChannel c;
        c.id = row.channel;
        d.channels.push_back(c);
      }
    }
    d.graphs.emplace("m", std::move(g));
    return d;
  }

 private:
  std::vector<RouteRow> rows_;
};

// A deterministic source: the same seed gives the same draws.
RandomSource SeededSource(uint64_t seed) {
  auto engine = std::make_shared<std::mt19937_64>(seed);
  return [engine](std::span<uint8_t> out) -> Status {
    uint64_t x = (*engine)();
    for (uint8_t& b : out) {
      b = static_cast<uint8_t>(x);
      x >>= 8;
    }
    return Ok();
  };
}

RandomSource FailingSource() {
  return [](std::span<uint8_t>) -> Status { return Fail("no entropy"); };
}

ModelRequestIntent TextIntent() {
  ModelRequestIntent i;
  i.capability = "text";
  return i;
}

// A failure with a status, a slot code and flags (the bits below).
enum : unsigned { kRecovery = 1, kPrepared = 2, kRejected = 4, kTerminal = 8 };
FailureInfo Failure(int status, Duration retry_after = {}, std::string slot = "",
                    unsigned flags = 0) {
  FailureInfo f;
  f.status_code = status;
  f.retry_after = retry_after;
  f.slot_code = std::move(slot);
  f.image_recovery = flags & kRecovery;
  f.preparation_failed = flags & kPrepared;
  f.explicit_rejection = flags & kRejected;
  f.terminal_provider_failure = flags & kTerminal;
  return f;
}

std::string MessageOf(const Error& e) {
  const AppError* a = FindAppError(e);
  return a ? a->message : "plain: " + e.Text();
}

class RouteSelectionTest : public ::testing::Test {
 protected:
  std::unique_ptr<Router> MakeRouter(std::vector<RouteRow> rows, RandomSource random = nullptr) {
    RouterOptions options;
    options.random = random ? std::move(random) : SeededSource(1);
    return NewRouter(std::make_shared<RowsLoader>(std::move(rows)), clock_, nullptr, options);
  }
  // Blocks through a finished attempt with the code the failure gives.
  void Fail(const Router& router, const std::string& channel, const std::string& channel_model,
            FailureInfo failure) {
    model::RouteAttempt a;
    a.channel_id = channel;
    a.channel_model_id = channel_model;
    a.failure_code = RouteFailureCode(failure);
    router.BlockLogicalRouteForFailure(a, failure);
  }
  std::string Resolve(const Router& router) {
    auto routed = router.ResolveLogicalModel(" m ", TextIntent());
    return routed ? routed->route.id : "error: " + MessageOf(routed.error());
  }

  testing::FakeClock clock_;
};

TEST_F(RouteSelectionTest, WeightsOneAndThreeSplitAQuarterToThreeQuarters) {
  auto router = MakeRouter({{"light", "cm1", "ch1", 1, 1}, {"heavy", "cm2", "ch2", 1, 3}});
  auto catalog = router->Snapshot();
  ASSERT_TRUE(catalog);
  std::vector<const CachedLogicalRoute*> routes;
  for (const auto& r : (*catalog)->models.at("m").routes) routes.push_back(&r);
  RandomSource random = SeededSource(42);
  int heavy = 0;
  constexpr int kDraws = 100000;
  for (int i = 0; i < kDraws; ++i) {
    const CachedLogicalRoute* r = WeightedRoute(routes, random);
    ASSERT_NE(r, nullptr);
    heavy += r->route.id == "heavy";
  }
  const double share = static_cast<double>(heavy) / kDraws;
  EXPECT_GE(share, 0.74);
  EXPECT_LE(share, 0.76);
}

TEST_F(RouteSelectionTest, DrawEdges) {
  auto router = MakeRouter({{"a", "cm1", "ch1", 1, 1}, {"b", "cm2", "ch2", 1, 1}});
  auto catalog = router->Snapshot();
  ASSERT_TRUE(catalog);
  std::vector<CachedLogicalRoute> copies = (*catalog)->models.at("m").routes;
  std::vector<const CachedLogicalRoute*> routes = {&copies[0], &copies[1]};
  EXPECT_EQ(WeightedRoute({}, SeededSource(1)), nullptr);
  EXPECT_EQ(WeightedRoute(routes, FailingSource())->route.id, "a");
  // A source that fails after a draw below the rejection threshold also
  // falls back to the first route. With weights summing to 3, 2^64 mod 3 is
  // 1, so the number 0 is redrawn.
  copies[1].route.weight = 2;
  int calls = 0;
  RandomSource zero_then_fail = [&](std::span<uint8_t> out) -> Status {
    if (calls++ > 0) return zolvex::Fail("gone");
    std::fill(out.begin(), out.end(), 0);
    return Ok();
  };
  EXPECT_EQ(WeightedRoute(routes, zero_then_fail)->route.id, "a");
  EXPECT_EQ(calls, 2);
  // Little-endian: byte 0 = 1 gives 1 mod 3 = 1, past the first route's
  // weight of 1.
  RandomSource one = [](std::span<uint8_t> out) -> Status {
    std::fill(out.begin(), out.end(), 0);
    out[0] = 1;
    return Ok();
  };
  EXPECT_EQ(WeightedRoute(routes, one)->route.id, "b");
  copies[0].route.weight = 0;
  copies[1].route.weight = 0;
  EXPECT_EQ(WeightedRoute(routes, one)->route.id, "a");  // no positive sum
}

TEST_F(RouteSelectionTest, FailingSourceSelectsTheFirstRoute) {
  auto router = MakeRouter({{"first", "cm1", "ch1", 1, 1}, {"second", "cm2", "ch2", 1, 1000}},
                           FailingSource());
  EXPECT_EQ(Resolve(*router), "first");
}

TEST_F(RouteSelectionTest, BlockedTopTierFallsToTheLowerPriority) {
  auto router =
      MakeRouter({{"top1", "cm1", "ch1", 5}, {"top2", "cm2", "ch2", 5}, {"low", "cm3", "ch3", 1}});
  auto catalog = router->Snapshot();
  ASSERT_TRUE(catalog);
  const auto& routes = (*catalog)->models.at("m").routes;
  auto ids = [](const std::vector<const CachedLogicalRoute*>& list) {
    std::vector<std::string> out;
    for (const auto* r : list) out.push_back(r->route.id);
    return out;
  };
  EXPECT_EQ(ids(router->EligibleLogicalRoutes(routes, nullptr, TextIntent())),
            (std::vector<std::string>{"top1", "top2"}));
  std::set<std::string, std::less<>> excluded = {"top1", "top2"};
  EXPECT_EQ(ids(router->EligibleLogicalRoutes(routes, &excluded, TextIntent())),
            (std::vector<std::string>{"low"}));

  Fail(*router, "ch1", "cm1", Failure(401));
  Fail(*router, "other", "cm2", Failure(404));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Resolve(*router), "low");
  clock_.Advance(10min);
  std::set<std::string> seen;
  for (int i = 0; i < 40; ++i) seen.insert(Resolve(*router));
  EXPECT_EQ(seen, (std::set<std::string>{"top1", "top2"}));
}

TEST_F(RouteSelectionTest, ThrottleBlocksTheChannelForItsRetryAfterUpToTenMinutes) {
  struct Case {
    Duration retry_after;
    Duration blocked_for;
  } cases[] = {{120s, 120s}, {0s, 30s}, {24h * 30, 10min}, {10min, 10min}};
  for (const Case& c : cases) {
    // Two channel models on the throttled channel: the block covers both.
    auto router = MakeRouter(
        {{"r1", "cm1", "busy", 5}, {"r2", "cm2", "busy", 5}, {"spare", "cm3", "calm", 1}});
    const TimePoint start = clock_.Now();
    Fail(*router, "busy", "cm1", Failure(429, c.retry_after));
    clock_.Set(start + c.blocked_for - 1ms);
    EXPECT_EQ(Resolve(*router), "spare") << c.retry_after.count();
    clock_.Set(start + c.blocked_for);
    EXPECT_NE(Resolve(*router), "spare") << c.retry_after.count();
  }
}

TEST_F(RouteSelectionTest, ChannelModelFailureLeavesTheChannelsOtherModels) {
  auto router = MakeRouter({{"gone", "cm1", "ch", 5}, {"sibling", "cm2", "ch", 5}});
  Fail(*router, "ch", "cm1", Failure(404));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Resolve(*router), "sibling");
  // Codes that block nothing.
  for (const FailureInfo& f : {Failure(500), Failure(0, {}, "", kRejected),
                               Failure(0, {}, "channel_concurrency_unavailable")}) {
    Fail(*router, "ch", "cm2", f);
  }
  EXPECT_EQ(Resolve(*router), "sibling");
}

TEST_F(RouteSelectionTest, ExpiredBlockIsRemovedOnTheNextCheck) {
  auto router = MakeRouter({{"only", "cm1", "ch", 1}});
  auto catalog = router->Snapshot();
  ASSERT_TRUE(catalog);
  const CachedLogicalRoute& route = (*catalog)->models.at("m").routes[0];
  Fail(*router, "ch", "cm1", Failure(429, 5s));
  EXPECT_TRUE(router->LogicalRouteBlocked(route));
  clock_.Advance(5s);
  EXPECT_FALSE(router->LogicalRouteBlocked(route));
  // A later, shorter block replaces a longer one.
  Fail(*router, "ch", "cm1", Failure(403));
  CachedLogicalRoute bare = route;  // without the keys the build makes
  bare.channel_health_key.clear();
  bare.channel_model_health_key.clear();
  EXPECT_TRUE(router->LogicalRouteBlocked(bare));
  Fail(*router, "ch", "cm1", Failure(429, 1s));
  clock_.Advance(1s);
  EXPECT_FALSE(router->LogicalRouteBlocked(route));
}

TEST_F(RouteSelectionTest, SelectionRefusals) {
  auto router = MakeRouter({{"zero", "cm1", "ch", 9, 0}, {"off", "cm2", "ch", 9, 5, false}});
  EXPECT_EQ(Resolve(*router), "error: 当前模型暂时无法满足这组输入和参数");

  auto unknown = router->ResolveLogicalModel("nope", TextIntent());
  ASSERT_FALSE(unknown);
  const AppError* a = FindAppError(unknown.error());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->reason, "invalid_argument");
  EXPECT_EQ(a->message, "所选模型不可用");

  auto healthy = MakeRouter({{"r", "cm1", "ch", 1}});
  ModelRequestIntent image = TextIntent();
  image.capability = "image";
  auto mismatch = healthy->ResolveLogicalModel("m", image);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(MessageOf(mismatch.error()).starts_with("所选模型不支持当前请求："))
      << MessageOf(mismatch.error());
}

TEST_F(RouteSelectionTest, RoutedModelCarriesTheChosenRoute) {
  auto router = MakeRouter({{"off", "cm0", "ch", 9, 1, false}, {"r", "cm1", "ch", 1}});
  auto routed = router->ResolveLogicalModel("m", TextIntent());
  ASSERT_TRUE(routed) << MessageOf(routed.error());
  EXPECT_EQ(routed->logical_model.id, "m");
  EXPECT_EQ(routed->revision.id, "m-r");
  EXPECT_EQ(routed->route.id, "r");
  EXPECT_EQ(routed->channel_model.id, "cm1");
  EXPECT_EQ(routed->channel_model.channel_id, "ch");
  EXPECT_FALSE(routed->variant);
  EXPECT_TRUE(routed->defaults.empty());
}

TEST_F(RouteSelectionTest, PublicListShowsAvailability) {
  auto router = MakeRouter({{"r1", "cm1", "ch", 1}});
  auto list = router->PublicLogicalModels(nullptr);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].available);
  EXPECT_EQ((*list)[0].legacy_model_ids, (std::vector<std::string>{"old"}));
  EXPECT_EQ((*list)[0].capability_profiles.size(), 1u);
  json::value j = PublicLogicalModelToJson((*list)[0]);
  for (const char* key :
       {"id", "code", "name", "icon", "description", "capability", "sortOrder", "legacyModelIds",
        "capabilitySpec", "capabilityProfiles", "defaultOptions", "available"}) {
    EXPECT_TRUE(j.as_object().contains(key)) << key;
  }

  Fail(*router, "ch", "cm1", Failure(401));
  list = router->PublicLogicalModels(nullptr);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].available);
  ModelRequestIntent text = TextIntent();
  list = router->PublicLogicalModels(&text);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].available);

  ModelRequestIntent image = TextIntent();
  image.capability = "image";
  list = router->PublicLogicalModels(&image);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(RouteSelectionTest, ProviderSelectionRewritesTheConfig) {
  RoutedModel routed;
  routed.channel_model = RouteTestChannelModel("cm1", "ch1");
  routed.defaults["filled"] = json::value(3);
  routed.defaults["kept"] = json::value("default");
  routed.defaults["blank"] = json::value(true);
  json::object input = json::parse(R"({
    "config": {"apiKey": "sk-user", "baseUrl": "https://evil.example", "headers": {"x": "1"},
               "secretKey": "s", "credentialRef": "acct-1", "channelId": "mine",
               "kept": "mine", "blank": "  ", "other": 7},
    "capabilityOptions": {"unrelated": "x"}
  })")
                           .as_object();
  ApplyRoutedProviderSelection(input, &routed);
  const json::object& config = input.at("config").as_object();
  for (const char* gone : {"apiKey", "baseUrl", "headers", "secretKey", "credentialRef"}) {
    EXPECT_FALSE(config.contains(gone)) << gone;
  }
  EXPECT_EQ(config.at("channelId"), json::value("ch1"));
  EXPECT_EQ(config.at("model"), json::value("cm1-key"));
  EXPECT_EQ(config.at("channelModelKey"), json::value("cm1-key"));
  EXPECT_EQ(config.at("kept"), json::value("mine"));
  EXPECT_EQ(config.at("blank"), json::value("true"));
  EXPECT_EQ(config.at("filled"), json::value("3"));
  EXPECT_EQ(config.at("other"), json::value(7));
  EXPECT_FALSE(config.contains("variantId"));

  model::ChannelModelVariant v;
  v.id = "v1";
  v.provider_model_key = "provider-key";
  routed.variant = v;
  json::object bare = json::parse(R"({"config": "not an object"})").as_object();
  ApplyRoutedProviderSelection(bare, &routed);
  EXPECT_EQ(bare.at("config").at("variantId"), json::value("v1"));
  EXPECT_EQ(bare.at("config").at("providerModelKey"), json::value("provider-key"));

  json::object untouched = json::parse(R"({"config": {"apiKey": "k"}})").as_object();
  ApplyRoutedProviderSelection(untouched, nullptr);
  EXPECT_EQ(untouched.at("config").at("apiKey"), json::value("k"));
}

TEST_F(RouteSelectionTest, OptionValueText) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {{R"("a b")", "a b"},
               {"12", "12"},
               {"2.5", "2.5"},
               {"true", "true"},
               {"[1,\"x\"]", "[1,\"x\"]"},
               {R"({"k":1})", R"({"k":1})"}};
  for (const Case& c : cases) EXPECT_EQ(ProviderConfigOptionValue(json::parse(c.json)), c.text);
}

TEST_F(RouteSelectionTest, FailureCodesAndSafeRejections) {
  struct Case {
    FailureInfo f;
    const char* code;
    bool safe;
  } cases[] = {
      {Failure(429, {}, "channel_concurrency_wait_timeout"), "channel_concurrency_wait_timeout",
       true},
      {Failure(429), "upstream_429", true},
      {Failure(401), "upstream_401", true},
      {Failure(405), "upstream_405", true},
      {Failure(406), "upstream_406", false},
      {Failure(501), "upstream_501", true},
      {Failure(500), "upstream_500", false},
      {Failure(0, {}, "", kPrepared), "request_not_sent", true},
      {Failure(0, {}, "", kRecovery | kPrepared), "submission_unknown", false},
      {Failure(0, {}, "", kRecovery | kRejected), "upstream_failed", false},
      {Failure(0, {}, "", kTerminal), "upstream_failed", false},
      {Failure(0, {}, "", kRejected), "upstream_failed", true},
      {Failure(0), "submission_unknown", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RouteFailureCode(c.f), c.code);
    EXPECT_EQ(SafeRouteRejection(c.f), c.safe) << c.code;
  }
}

}  // namespace
}  // namespace zolvex::modelcatalog
