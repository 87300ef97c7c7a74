/*
 * Runs LogicalModelRoutes against a real store and replaces its outside hooks (log, version bump,
 * frontend switch, local configuration) with lambdas that the tests control. The tests follow two
 * paths: an invalidation, which goes from the router through the bump hook to the version read
 * cache, and a catalogue read, whose source depends on the hooks that are set. Deps() supplies the
 * common wiring and each test adds only the hook it is about. The fixture's load counter and log
 * lines are shared by every routes object built within one test.
 */
#include "providers/modelcatalog/routing/logical_model_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/kernel/app_error.h"
#include "providers/modelcatalog/routing/route_selection.h"
#include "providers/modelcatalog/routing/route_test_models.h"
#include "store/model/catalogue_records.h"
#include "store/model/workspace_records.h"
#include "store/repository/catalogue/logical_model_store.h"
#include "store/repository/core/test_store.h"

namespace zolvex::modelcatalog {
namespace {

using namespace std::chrono_literals;

// The routes over a real workspace database with one system channel "sys",
// its channel model "cm" and the logical text model "m" routed to it.
class LogicalModelRoutesTest : public repository::StoreTest {
 protected:
  // The records are written in the order in which they refer to each other: the channel, the
  // channel model on it, then the logical model with its route. A failed ASSERT here ends the
  // set-up, and gtest then skips the test body, so no test runs on half a catalogue.
  void SetUp() override {
    StoreTest::SetUp();
    model::ModelChannel c;
    c.id = "sys";
    c.name = "System";
    c.scope = "system";
    c.enabled = true;
    ASSERT_TRUE(repository::Create(repo_, c));
    model::ChannelModel cm = RouteTestChannelModel("cm", "sys");
    ASSERT_TRUE(repository::Create(repo_, cm));
    model::LogicalModel m;
    m.id = "m";
    m.code = "m-code";
    m.name = "M";
    m.capability = "text";
    m.enabled = true;
    // Has to equal the id of the revision saved in the same bundle below, since that revision is
    // the one meant to be active.
    m.active_revision_id = "m-r";
    model::LogicalModelRevision rev;
    rev.id = "m-r";
    rev.logical_model_id = "m";
    rev.version = 1;
    rev.capability_spec_json = R"({"version":1,"capability":"text"})";
    rev.default_options_json = "{}";
    std::vector<model::LogicalModelRoute> routes{RouteTestRoute("r", "cm", 1)};
    ASSERT_TRUE(repository::SaveLogicalModelBundle(repo_, m, rev, routes, true));
  }

  // Leaves the bump, the frontend switch, the local configuration and both cache times unset, so a
  // test without further changes sees the defaults. The log hook captures the fixture, which
  // therefore has to outlive every routes object built from these Deps.
  LogicalModelRoutes::Deps Deps() {
    LogicalModelRoutes::Deps d;
    d.repo = repo_;
    d.clock = &clock_;
    d.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    return d;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Reads "v" through the cache; counts the loads that reached the source.
  int64_t ReadVersion(LogicalModelRoutes& routes) {
    // The loader runs only on a cache miss and returns the running load count, so the number read
    // tells which load produced it: the same number twice means a hit, a higher one means the
    // cache had been emptied. An error yields -1, which no load can return.
    auto v =
        routes.VersionReadCache().Get(Context::Background(), std::string("v"),
                                      [&](const Context&) -> Result<platform::Loaded<int64_t>> {
                                        ++loads_;
                                        return platform::Loaded<int64_t>{loads_, 8};
                                      });
    EXPECT_TRUE(v) << v.error().Text();
    return v.value_or(-1);
  }

  // Not reset between routes objects, so a second object's first read continues the count instead
  // of starting at 1.
  int64_t loads_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LogicalModelRoutesTest, OneRouterWithTheDefaultCacheTimesUnlessTuned) {
  LogicalModelRoutes routes(Deps());
  EXPECT_EQ(routes.router().ttl(), 30s);
  EXPECT_EQ(routes.router().max_stale(), 300s);
  EXPECT_EQ(&routes.router().clock(), &clock_);
  ModelRequestIntent text;
  text.capability = "text";
  auto resolved = routes.router().ResolveLogicalModel("m", text);
  ASSERT_TRUE(resolved) << resolved.error().Text();
  EXPECT_EQ(resolved->route.id, "r");

  LogicalModelRoutes::Deps tuned = Deps();
  tuned.ttl = 5s;
  // A negative stale time does not count as tuning: the default of 300s stays in force, while the
  // positive ttl of 5s set beside it is taken over.
  tuned.max_stale = -1s;
  LogicalModelRoutes other(std::move(tuned));
  EXPECT_EQ(other.router().ttl(), 5s);
  EXPECT_EQ(other.router().max_stale(), 300s);
}

TEST_F(LogicalModelRoutesTest, InvalidationBumpsTheSharedVersionAndEmptiesTheCache) {
  std::atomic<int> bumps = 0;
  LogicalModelRoutes::Deps d = Deps();
  d.bump_version = [&](const Context& ctx) -> Status {
    // The test invalidates with a background context, which carries no deadline, so the one seen
    // here was added on the way to the hook. The fallback of 1h makes a missing deadline fail the
    // 2s bound as well.
    EXPECT_TRUE(ctx.Deadline().has_value());
    EXPECT_LE(ctx.Remaining().value_or(1h), 2s);
    ++bumps;
    return Ok();
  };
  LogicalModelRoutes routes(std::move(d));
  EXPECT_EQ(ReadVersion(routes), 1);
  EXPECT_EQ(ReadVersion(routes), 1);  // kept

  const int64_t before = routes.router().Version();
  routes.router().Invalidate(Context::Background());
  // One invalidation calls the hook exactly once, raises the router's own version and empties the
  // read cache. The log stays empty because only a failed bump is reported.
  EXPECT_EQ(bumps, 1);
  EXPECT_GT(routes.router().Version(), before);
  EXPECT_EQ(ReadVersion(routes), 2);  // the cache was emptied
  EXPECT_TRUE(Lines().empty());
}

TEST_F(LogicalModelRoutesTest, AFailingBumpIsLoggedAndTheCacheStillEmptied) {
  LogicalModelRoutes::Deps d = Deps();
  d.bump_version = [](const Context& ctx) -> Status {
    // The caller's cancellation does not reach the bump.
    EXPECT_FALSE(ctx.Done());
    return Fail("coordinator unreachable");
  };
  LogicalModelRoutes routes(std::move(d));
  EXPECT_EQ(ReadVersion(routes), 1);
  // The context is cancelled before the invalidation starts, so the hook would see Done() as true
  // if it were handed the caller's context unchanged.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  routes.router().Invalidate(done);
  EXPECT_EQ(ReadVersion(routes), 2);
  EXPECT_EQ(Lines(),
            std::vector<std::string>{"logical model route catalog distributed invalidation failed: "
                                     "coordinator unreachable"});

  // Without anyone to tell, the cache is emptied all the same.
  LogicalModelRoutes alone(Deps());
  // This object has a cache of its own, so its first read is a miss although the other object has
  // just loaded "v". The shared counter stood at 2, which makes this load 3 and the one after the
  // change 4.
  EXPECT_EQ(ReadVersion(alone), 3);
  alone.CatalogChanged(Context::Background());
  EXPECT_EQ(ReadVersion(alone), 4);
}

TEST_F(LogicalModelRoutesTest, ThePageCatalogueFollowsTheFrontendSwitch) {
  bool frontend = false;
  LogicalModelRoutes::Deps d = Deps();
  // Captures the flag by reference. Flipping it later changes the answer of the same routes
  // object, which shows that the switch is asked on each catalogue read and not just once at
  // construction.
  d.frontend_models = [&]() -> Result<bool> { return frontend; };
  LogicalModelRoutes routes(std::move(d));

  auto system = routes.ModelCatalog(nullptr);
  ASSERT_TRUE(system) << system.error().Text();
  EXPECT_EQ(system->source, "system");
  EXPECT_TRUE(system->models.empty());
  ASSERT_EQ(system->channels.size(), 1u);
  EXPECT_EQ(system->channels[0].id, "sys");

  frontend = true;
  auto logical = routes.ModelCatalog(nullptr);
  ASSERT_TRUE(logical) << logical.error().Text();
  // The two sources fill different halves of the catalogue: the system answer lists channels and
  // no models, the logical answer lists models and no channels.
  EXPECT_NE(logical->source, "system");
  EXPECT_TRUE(logical->channels.empty());
  ASSERT_EQ(logical->models.size(), 1u);
  EXPECT_EQ(logical->models[0].id, "m");
  EXPECT_TRUE(logical->models[0].available);

  // The switch's read error passes through; without a switch the system
  // channels answer, and without a database they cannot be read.
  LogicalModelRoutes::Deps broken = Deps();
  broken.frontend_models = []() -> Result<bool> { return Fail("settings unreadable"); };
  auto refused = LogicalModelRoutes(std::move(broken)).ModelCatalog(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "settings unreadable");
  auto plain = LogicalModelRoutes(Deps()).ModelCatalog(nullptr);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->source, "system");
  // Only the clock is set, so there is neither a database nor a switch. The refusal has to be an
  // AppError with status 401, which is why the pointer is checked before it is read.
  LogicalModelRoutes::Deps bare;
  bare.clock = &clock_;
  auto none = LogicalModelRoutes(std::move(bare)).ModelCatalog(nullptr);
  ASSERT_FALSE(none);
  ASSERT_NE(FindAppError(none.error()), nullptr);
  EXPECT_EQ(FindAppError(none.error())->status, 401);
  EXPECT_EQ(FindAppError(none.error())->reason, "unauthorized");
}

TEST_F(LogicalModelRoutesTest, AgentsOfALocalWorkspaceReadTheLocalConfiguration) {
  Result<std::string> document =
      R"({"channels":[{"id":"c1","name":"One","apiKey":"k","baseUrl":"http://127.0.0.1:9/v1",)"
      R"("enabled":true,"models":["m"],"modelProfiles":[{"model":"m","capability":"text"}]}]})";
  LogicalModelRoutes::Deps d = Deps();
  // The repository is still set in these Deps, so getting "c1" instead of "sys" proves that the
  // local configuration takes precedence over the database for agents.
  d.local_model_config = [&] { return document; };
  LogicalModelRoutes local(std::move(d));
  auto catalogue = local.AgentModelCatalog();
  ASSERT_TRUE(catalogue) << catalogue.error().Text();
  ASSERT_EQ(catalogue->channels.size(), 1u);
  EXPECT_EQ(catalogue->channels[0].id, "c1");
  ASSERT_EQ(catalogue->channels[0].models.size(), 1u);

  // The hook captures the document by reference, so the next read meets the error. It comes back
  // unchanged, and neither the catalogue read before nor the system channels stand in for it.
  document = Fail("config unreadable");
  auto unread = local.AgentModelCatalog();
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().Text(), "config unreadable");

  // A shared workspace's agents read the page's catalogue.
  auto shared = LogicalModelRoutes(Deps()).AgentModelCatalog();
  ASSERT_TRUE(shared) << shared.error().Text();
  EXPECT_EQ(shared->source, "system");
  ASSERT_EQ(shared->channels.size(), 1u);
  EXPECT_EQ(shared->channels[0].id, "sys");
}

}  // namespace
}  // namespace zolvex::modelcatalog
