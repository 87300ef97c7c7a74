/*
 * Exercises the router's cached route catalogue: how long a snapshot is served, when a refresh
 * runs, what a failed refresh returns and what invalidation discards. The cache tests pair a fake
 * clock with a stub loader that counts its calls, so they check how many loads ran as well as what
 * came back. Expiry and cool-down pass only when a test moves the clock. BuildRouteCatalog is also
 * called directly on hand-made rows, and a second fixture runs the repository loader over a
 * database and puts a router on top of it.
 */
#include "providers/modelcatalog/routing/route_catalog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/kernel/app_error.h"
#include "base/kernel/logger.h"
#include "base/testing/fake_clock.h"
#include "providers/modelcatalog/routing/route_test_models.h"
#include "store/repository/core/test_store.h"

namespace zolvex::modelcatalog {
namespace {

using namespace std::chrono_literals;
using model::ChannelModel;
using model::LogicalModel;
using model::LogicalModelRevision;
using model::LogicalModelRoute;
using model::ModelChannel;

constexpr char kTextSpec[] = R"({"version":1,"capability":"text"})";

// The active revision id is derived as id + "-r", and CatalogTestRevision builds the same id, so
// "m" gives "m-r" in both. Changing the suffix in one helper alone would leave the model naming a
// revision that its graph does not hold.
LogicalModel CatalogTestModel(std::string id) {
  LogicalModel m;
  m.id = id;
  m.code = id + "-code";
  m.name = id;
  m.capability = "text";
  m.enabled = true;
  m.active_revision_id = id + "-r";
  return m;
}

LogicalModelRevision CatalogTestRevision(const std::string& model_id) {
  LogicalModelRevision r;
  r.id = model_id + "-r";
  r.logical_model_id = model_id;
  r.version = 1;
  r.capability_spec_json = kTextSpec;
  r.default_options_json = "{}";
  return r;
}

// One text model "m" with a route to channel model "cm" on channel "ch".
CatalogData OneModelData() {
  CatalogData d;
  d.models.push_back(CatalogTestModel("m"));
  repository::LogicalModelGraph g;
  // The graph holds its own copy of the model, so a later edit to d.models does not reach it.
  g.model = d.models[0];
  g.revision = CatalogTestRevision("m");
  g.routes.push_back(RouteTestRoute("m-route", "cm", 1));
  g.channel_models.push_back(RouteTestChannelModel("cm", "ch"));
  d.graphs.emplace("m", std::move(g));
  ModelChannel ch;
  // An id is enough here, because BuildRouteCatalog is given the usable channels as a set of ids.
  // Choosing which channels belong in that set is the loader's part.
  ch.id = "ch";
  d.channels.push_back(ch);
  return d;
}

// Counts loads; fails while `fail` is set.
class CountingLoader final : public CatalogLoader {
 public:
  zolvex::Result<CatalogData> Load(const Context& ctx) const override {
    // Counted before the fail check, so failed loads are included. The cool-down tests rely on
    // this: an unchanged count means the loader was not called at all.
    ++loads;
    // Remaining time as seen inside the load, kept so that a test can check which deadline the
    // router put on the context.
    last_deadline = ctx.Remaining();
    if (fail) return Fail("database is locked");
    return OneModelData();
  }
  // Mutable because Load is const in the loader interface, yet has to record that it was called.
  mutable std::atomic<int> loads{0};
  // Written without a lock, so this loader suits tests that load from a single thread.
  mutable std::optional<std::chrono::nanoseconds> last_deadline;
  // Flipped by a test while a router already holds the loader. The next load picks it up, with no
  // need to build a new router.
  std::atomic<bool> fail{false};
};

class RouterCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, so it must be taken out again before the fixture is
    // destroyed. The lock is there because log lines may arrive from a thread other than the one
    // reading them.
    previous_sink_ = SwapProcessLogger([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    });
  }
  // Puts the earlier sink back. Without it the process logger would keep calling into a destroyed
  // fixture during later tests.
  void TearDown() override { SwapProcessLogger(previous_sink_); }

  std::vector<std::string> Log() {
    // Copies the lines under the lock, so assertions work on a stable list that later log calls
    // cannot change.
    std::lock_guard lock(log_mu_);
    return log_;
  }

  testing::FakeClock clock_;
  // Shared with the router under test, which lets a test change the loader's behaviour and read
  // its counter after handing it over.
  std::shared_ptr<CountingLoader> loader_ = std::make_shared<CountingLoader>();
  Logger previous_sink_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// A null loader is accepted by the constructor. The error appears only when a snapshot is asked
// for, as a 400 application error rather than an empty catalogue.
TEST_F(RouterCacheTest, WithoutLoaderNoModelIsAvailable) {
  Router router(nullptr, clock_, nullptr);
  auto snap = router.Snapshot();
  ASSERT_FALSE(snap);
  const AppError* a = FindAppError(snap.error());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->code, 400);
  EXPECT_EQ(a->reason, "invalid_argument");
  EXPECT_EQ(a->message, "所选模型不可用");
}

TEST_F(RouterCacheTest, SixteenCallersAtExpiryCauseOneLoad) {
  // The load holds until every caller has entered Snapshot, so the others
  // queue behind the refresh rather than arriving after it.
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  struct GatedLoader final : public CatalogLoader {
    zolvex::Result<CatalogData> Load(const Context&) const override {
      std::unique_lock lock(*mu);
      // Waits until the test has set the count to 16. The wait gives up the mutex while blocked,
      // which is what lets the caller threads take it and raise the count.
      cv->wait(lock, [&] { return *entered == 16; });
      ++*loads;
      return OneModelData();
    }
    // Plain pointers to the test's locals, which must therefore outlive the router and its
    // threads. The pointers are fixed before the loader is shared.
    std::mutex* mu;
    std::condition_variable* cv;
    int* entered;
    std::atomic<int>* loads;
  };
  std::atomic<int> gated_loads{0};
  auto gated = std::make_shared<GatedLoader>();
  gated->mu = &mu;
  gated->cv = &cv;
  gated->entered = &entered;
  gated->loads = &gated_loads;
  Router shared(gated, clock_, nullptr);
  {
    std::unique_lock lock(mu);
    entered = 16;  // the first load of a fresh router is not under test
  }
  ASSERT_TRUE(shared.Snapshot());
  ASSERT_EQ(gated_loads, 1);
  clock_.Advance(30s);  // exactly the time-to-live: expired
  {
    std::lock_guard lock(mu);
    // Closes the gate again. Left at 16, the refresh could finish before the other callers
    // arrived, and they would simply find a fresh catalogue.
    entered = 0;
  }

  // Sized in advance so that each thread writes its own slot, with no reallocation and no lock.
  std::vector<std::shared_ptr<const RouteCatalog>> got(16);
  {
    // The inner scope matters: leaving it destroys the jthreads, which joins them, so the checks
    // below run after the last write to got.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
        {
          std::lock_guard lock(mu);
          // Raised under the mutex the loader waits on, so the sixteenth caller's notify cannot
          // slip in between the loader's check and its sleep.
          ++entered;
        }
        cv.notify_all();
        auto snap = shared.Snapshot();
        if (snap) got[i] = *snap;
      });
    }
  }
  // One load for the first snapshot plus one for the expiry. A load per caller would give 17.
  EXPECT_EQ(gated_loads, 2);
  for (const auto& c : got) {
    ASSERT_NE(c, nullptr);
    // Compares pointers, not contents: the callers must share the single catalogue that the
    // refresh built.
    EXPECT_EQ(c, got[0]);
    EXPECT_EQ(c->loaded_at, clock_.Now());
  }
}

// Walks one router along a timeline measured from start. At 29 s the catalogue is fresh, at 100 s
// a failed refresh still serves the old one, at 301 s it is past the 300 s stale limit, at 302 s
// the stored error is returned without a load, and at 303 s the 2 s cool-down has passed and a
// load succeeds.
TEST_F(RouterCacheTest, FailingRefreshServesStaleThenErrorThenCoolsDown) {
  Router router(loader_, clock_, nullptr);
  auto first = router.Snapshot();
  ASSERT_TRUE(first);
  const TimePoint start = clock_.Now();
  EXPECT_EQ((*first)->loaded_at, start);

  clock_.Advance(29s);
  ASSERT_TRUE(router.Snapshot());
  EXPECT_EQ(loader_->loads, 1);  // fresh: no load

  loader_->fail = true;
  // 100 s is beyond the 30 s lifetime but within the 300 s stale limit, so the failure is logged
  // and the caller still gets a catalogue.
  clock_.Set(start + 100s);
  auto stale = router.Snapshot();
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, *first);
  EXPECT_EQ(loader_->loads, 2);
  ASSERT_FALSE(Log().empty());
  EXPECT_EQ(Log().back(),
            "logical model route catalog refresh failed; retry cooled down: database is locked");

  // The failure at 100 s is long past its cool-down, so this call loads again, which is the third
  // load. At 301 s there is no usable catalogue to fall back on and the error reaches the caller.
  clock_.Set(start + 301s);
  auto too_old = router.Snapshot();
  ASSERT_FALSE(too_old);
  EXPECT_EQ(too_old.error().Text(), "database is locked");
  EXPECT_EQ(loader_->loads, 3);

  clock_.Set(start + 302s);
  auto cooling = router.Snapshot();
  ASSERT_FALSE(cooling);
  EXPECT_TRUE(cooling.error().SameAs(too_old.error()));  // the stored error itself
  EXPECT_EQ(loader_->loads, 3);

  loader_->fail = false;
  clock_.Set(start + 303s);
  auto again = router.Snapshot();
  ASSERT_TRUE(again);
  EXPECT_EQ(loader_->loads, 4);
  EXPECT_EQ((*again)->loaded_at, start + 303s);

  // A success clears the stored error: a later failure within 2 s of it
  // still loads.
  clock_.Advance(30s);
  loader_->fail = true;
  // The catalogue loaded at 303 s is now exactly 30 s old, so it has expired. The refresh fails,
  // but a 30 s old catalogue may still be served stale.
  ASSERT_TRUE(router.Snapshot());
  EXPECT_EQ(loader_->loads, 5);
}

TEST_F(RouterCacheTest, FirstLoadFailingKeepsTheErrorForTheCoolDown) {
  loader_->fail = true;
  Router router(loader_, clock_, nullptr);
  auto first = router.Snapshot();
  ASSERT_FALSE(first);
  // One millisecond short of the 2 s cool-down, so the first error is returned again and the count
  // stays at 1. The extra 1 ms below reaches the boundary, where a load is allowed.
  clock_.Advance(1999ms);
  auto second = router.Snapshot();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().SameAs(first.error()));
  EXPECT_EQ(loader_->loads, 1);
  clock_.Advance(1ms);
  EXPECT_FALSE(router.Snapshot());
  EXPECT_EQ(loader_->loads, 2);
}

TEST_F(RouterCacheTest, NonPositiveDurationsTakeTheDefaults) {
  struct Case {
    Duration ttl;
    Duration max_stale;
  } cases[] = {{0s, 0s}, {-5s, -1s}};
  for (const Case& c : cases) {
    auto loader = std::make_shared<CountingLoader>();
    RouterOptions options;
    options.ttl = c.ttl;
    options.max_stale = c.max_stale;
    Router router(loader, clock_, nullptr, options);
    EXPECT_EQ(router.ttl(), 30s);
    EXPECT_EQ(router.max_stale(), 300s);
    // Taken afresh for each case, because the shared clock has already been moved by the one
    // before.
    const TimePoint start = clock_.Now();
    ASSERT_TRUE(router.Snapshot());
    clock_.Set(start + 29s);
    ASSERT_TRUE(router.Snapshot());
    EXPECT_EQ(loader->loads, 1);
    loader->fail = true;
    clock_.Set(start + 300s);
    EXPECT_TRUE(router.Snapshot());  // stale at exactly the limit is served
    // 3 s after the failure at 300 s, so the cool-down is over and a third load runs. It fails
    // too, and at 303 s the catalogue is too old to serve.
    clock_.Set(start + 303s);
    EXPECT_FALSE(router.Snapshot());
    EXPECT_EQ(loader->loads, 3);
  }
}

TEST_F(RouterCacheTest, InvalidateDropsTheCatalogueAndTheCoolDown) {
  std::vector<bool> called;
  // Records whether the context was still live when the callback ran, so the single true below
  // proves both one call and a usable context.
  Router router(loader_, clock_, [&](const Context& ctx) { called.push_back(!ctx.Done()); });
  auto first = router.Snapshot();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->catalog_version, 0);

  clock_.Advance(31s);
  loader_->fail = true;
  ASSERT_TRUE(router.Snapshot());  // stale
  ASSERT_EQ(loader_->loads, 2);

  router.Invalidate(Context::Background());
  EXPECT_EQ(router.Version(), 1);
  EXPECT_EQ(called, std::vector<bool>{true});
  // The stale catalogue belongs to the old version and is not served, and
  // the cool-down no longer holds the load back.
  EXPECT_FALSE(router.Snapshot());
  EXPECT_EQ(loader_->loads, 3);

  // The clock has not moved since the last failure. Only this second invalidation lets the next
  // load through, and it also takes the version to 2.
  router.Invalidate(Context::Background());
  loader_->fail = false;
  auto fresh = router.Snapshot();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(loader_->loads, 4);
  EXPECT_EQ((*fresh)->catalog_version, 2);
  EXPECT_NE(*fresh, *first);
}

TEST_F(RouterCacheTest, LoadRunsUnderItsOwnDeadline) {
  RouterOptions options;
  options.load_timeout = 250ms;
  Router router(loader_, clock_, nullptr, options);
  ASSERT_TRUE(router.Snapshot());
  // Set only if the context given to the loader carried a deadline. The range below then ties it
  // to the 250 ms option.
  ASSERT_TRUE(loader_->last_deadline);
  EXPECT_GT(*loader_->last_deadline, 0ns);
  EXPECT_LE(*loader_->last_deadline, 250ms);
}

TEST_F(RouterCacheTest, BuildLeavesOutBadModelsAndRoutes) {
  CatalogData d = OneModelData();
  // Adds a valid model and graph, then lets the caller spoil one part, so each case differs from a
  // good model in a single respect.
  auto add = [&](const std::string& id, auto edit) {
    d.models.push_back(CatalogTestModel(id));
    repository::LogicalModelGraph g;
    g.model = d.models.back();
    g.revision = CatalogTestRevision(id);
    edit(g);
    d.graphs.insert_or_assign(id, std::move(g));
  };
  add("no-graph", [](auto&) {});
  // The model row stays while its graph goes, which differs from "no-revision", where the graph
  // exists but holds no revision.
  d.graphs.erase("no-graph");
  add("no-revision", [](auto& g) { g.revision.reset(); });
  add("bad-spec", [](auto& g) { g.revision->capability_spec_json = "{oops"; });
  add("bad-defaults", [](auto& g) { g.revision->default_options_json = "[1]"; });
  add("mixed", [](auto& g) {
    // Five routes, of which the last is usable. The others fail for a disabled channel model, a
    // channel outside the usable set, a channel model absent from the graph, and an unreadable
    // capability.
    g.routes = {RouteTestRoute("to-disabled", "off", 9),
                RouteTestRoute("to-unusable-channel", "elsewhere", 8),
                RouteTestRoute("to-missing", "gone", 7),
                RouteTestRoute("to-bad-capability", "broken", 6), RouteTestRoute("kept", "cm", 5)};
    ChannelModel off = RouteTestChannelModel("off", "ch");
    off.enabled = false;
    ChannelModel broken = RouteTestChannelModel("broken", "ch");
    broken.capability_config_json = "{oops";
    g.channel_models = {off, RouteTestChannelModel("elsewhere", "closed"), broken,
                        RouteTestChannelModel("cm", "ch")};
  });
  add("all-dropped", [](auto& g) {
    g.routes = {RouteTestRoute("r", "elsewhere", 1)};
    g.channel_models = {RouteTestChannelModel("elsewhere", "closed")};
  });

  // "ch" is the only usable channel, so whatever points at "closed" is dropped. The version 7 is
  // arbitrary and must come back unchanged.
  auto catalog = BuildRouteCatalog(clock_.Now(), 7, d.models, d.graphs, {"ch"});
  EXPECT_EQ(catalog->catalog_version, 7);
  EXPECT_EQ(catalog->ordered, (std::vector<std::string>{"m", "mixed", "all-dropped"}));
  const CachedLogicalModel& mixed = catalog->models.at("mixed");
  ASSERT_EQ(mixed.routes.size(), 1u);
  EXPECT_EQ(mixed.routes[0].route.id, "kept");
  EXPECT_EQ(mixed.routes[0].channel_model.id, "cm");
  EXPECT_EQ(mixed.product_spec.capability, "text");
  // A model that loses its routes stays listed with none, unlike one whose graph, revision,
  // specification or defaults cannot be used.
  EXPECT_TRUE(catalog->models.at("all-dropped").routes.empty());

  std::vector<std::string> log = Log();
  // Exactly five lines: four omitted models and the route with the broken capability. Routes
  // dropped for a disabled, missing or unusable target are left out silently.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0], "logical model omitted from route catalog id=no-graph: graph unavailable");
  EXPECT_EQ(log[1], "logical model omitted from route catalog id=no-revision: graph unavailable");
  EXPECT_TRUE(log[2].starts_with(
      "logical model omitted from route catalog id=bad-spec: invalid product capability: "))
      << log[2];
  EXPECT_TRUE(log[3].starts_with(
      "logical model omitted from route catalog id=bad-defaults: invalid defaults: "))
      << log[3];
  EXPECT_TRUE(
      log[4].starts_with("logical route omitted from catalog route_id=to-bad-capability "
                         "channel_model_id=broken: invalid capability: "))
      << log[4];
}

// The loader over a real database.
class RepoCatalogLoaderTest : public repository::StoreTest {
 protected:
  void AddChannel(std::string id, std::string scope, bool enabled) {
    ModelChannel c;
    c.id = std::move(id);
    c.scope = std::move(scope);
    c.enabled = enabled;
    c.name = c.id;
    // ASSERT_TRUE returns only from this helper, so a failed insert marks the test as failed but
    // does not stop its body.
    ASSERT_TRUE(repository::Create(repo_, c));
  }
  void AddChannelModel(std::string id, std::string channel) {
    ChannelModel cm = RouteTestChannelModel(std::move(id), std::move(channel));
    ASSERT_TRUE(repository::Create(repo_, cm));
  }
  void AddModel(const std::string& id, int sort, std::vector<LogicalModelRoute> routes,
                bool enabled = true) {
    LogicalModel m = CatalogTestModel(id);
    m.sort_order = sort;
    m.enabled = enabled;
    LogicalModelRevision rev = CatalogTestRevision(id);
    auto st = repository::SaveLogicalModelBundle(repo_, m, rev, routes, true);
    ASSERT_TRUE(st) << st.error().Text();
  }
};

TEST_F(RepoCatalogLoaderTest, RouterServesTheStoredCatalogue) {
  AddChannel("sys", "system", true);
  AddChannel("sys-off", "system", false);
  AddChannel("mine", "user", true);
  AddChannelModel("cm-a", "sys");
  AddChannelModel("cm-b", "sys");
  AddChannelModel("cm-off", "sys-off");
  AddChannelModel("cm-user", "mine");
  AddChannelModel("cm-c", "sys");
  AddChannelModel("cm-d", "sys");
  LogicalModelRoute zero = RouteTestRoute("zero", "cm-c", 9);
  // Its channel model is enabled and on a live system channel, so weight 0 is the only thing that
  // can remove this route. The disabled route below is set up the same way.
  zero.weight = 0;
  LogicalModelRoute disabled = RouteTestRoute("disabled", "cm-d", 9);
  disabled.enabled = false;
  // The routes that must vanish have priorities 6, 7 and 9, above the 5 and 1 of the two that
  // stay. If one were kept, it would show up ahead of "high".
  AddModel("second", 2,
           {RouteTestRoute("low", "cm-a", 1), RouteTestRoute("high", "cm-b", 5),
            RouteTestRoute("closed", "cm-off", 7), RouteTestRoute("user", "cm-user", 6), zero,
            disabled});
  // Saved after "second" but with a lower sort order, so the expected list shows sorting rather
  // than insertion order. The disabled model has the lowest value and would come first if it were
  // kept.
  AddModel("first", 1, {RouteTestRoute("only", "cm-a", 1)});
  AddModel("off", 0, {RouteTestRoute("off-route", "cm-a", 1)}, false);

  auto loader = std::make_shared<RepoCatalogLoader>(repo_);
  auto data = loader->Load(Context::Background());
  ASSERT_TRUE(data) << data.error().Text();
  // The disabled channel and the user-scoped one are filtered out by the loader itself, before a
  // catalogue is built.
  ASSERT_EQ(data->channels.size(), 1u);
  EXPECT_EQ(data->channels[0].id, "sys");

  Router router(loader, clock_, nullptr);
  auto snap = router.Snapshot();
  ASSERT_TRUE(snap) << snap.error().Text();
  const RouteCatalog& c = **snap;
  EXPECT_EQ(c.ordered, (std::vector<std::string>{"first", "second"}));
  std::vector<std::string> routes;
  for (const CachedLogicalRoute& r : c.models.at("second").routes) routes.push_back(r.route.id);
  EXPECT_EQ(routes, (std::vector<std::string>{"high", "low"}));
  EXPECT_EQ(c.models.at("second").revision.id, "second-r");
}

TEST_F(RepoCatalogLoaderTest, LoaderWithoutRepositoryFails) {
  RepoCatalogLoader loader{repository::Repository()};
  auto data = loader.Load(Context::Background());
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().Text(), "repository unavailable");
}

TEST_F(RepoCatalogLoaderTest, EndedLoadContextStopsTheReads) {
  AddChannel("sys", "system", true);
  AddChannelModel("cm-a", "sys");
  // The stored rows form a complete, loadable model, so the failure below comes from the cancelled
  // context and not from empty tables.
  AddModel("m", 1, {RouteTestRoute("only", "cm-a", 1)});
  RepoCatalogLoader loader(repo_);
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_FALSE(loader.Load(ctx));
}

}  // namespace
}  // namespace zolvex::modelcatalog
