// The logical model routes as the workspace's builder composes them: the
// cache times and clock handed in, the coordinator's version bump and the
// agent catalogue of each mode.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "app/app/application.h"
#include "app/app/service_test_support.h"
#include "base/kernel/app_error.h"
#include "providers/modelcatalog/catalogues/public_catalog.h"
#include "providers/modelcatalog/routing/logical_model_routes.h"
#include "providers/modelcatalog/routing/route_catalog.h"

namespace zolvex::app {
namespace {

// Gives the tests a way to see whether the version cache was dropped: each load returns a new
// number, so a repeated number means a cached answer and a higher one a fresh load.
class WorkspaceModelRoutesTest : public testsupport::AppServiceTest {
 protected:
  // Reads "v" through the cache; counts the loads that reached the source.
  int64_t ReadVersion(Application& svc) {
    auto v = svc.Options().logical_models->VersionReadCache().Get(
        Context::Background(), std::string("v"),
        [&](const Context&) -> Result<platform::Loaded<int64_t>> {
          ++loads_;
          return platform::Loaded<int64_t>{loads_, 8};
        });
    EXPECT_TRUE(v) << v.error().Text();
    // A failed read gives -1, which no load returns, so the caller's comparison fails as well.
    return v.value_or(-1);
  }
  // Starts at 0 for each test, as gtest builds a new fixture object every time; the first load
  // therefore answers 1.
  int64_t loads_ = 0;
};

TEST_F(WorkspaceModelRoutesTest, TheRoutesTakeTheServicesCacheTimesAndClock) {
  auto svc = Make();
  modelcatalog::Router& first = svc->Options().logical_models->router();
  // Asking twice must give the same router, or an invalidation through one reference would miss
  // readers of the other.
  EXPECT_EQ(&svc->Options().logical_models->router(), &first);
  EXPECT_EQ(first.ttl(), std::chrono::seconds(30));
  // Compares addresses: the router must use the fixture's own clock, not another that happens to
  // show the same time.
  EXPECT_EQ(&first.clock(), &clock_);

  auto tuned = Make([](ServiceOptions& o) {
    o.route_catalog_ttl = std::chrono::seconds(5);
    o.route_catalog_max_stale = std::chrono::seconds(60);
  });
  EXPECT_EQ(tuned->Options().logical_models->router().ttl(), std::chrono::seconds(5));
  EXPECT_EQ(tuned->Options().logical_models->router().max_stale(), std::chrono::seconds(60));
}

TEST_F(WorkspaceModelRoutesTest, AGivenBumpIsAskedInsteadOfTheCoordinator) {
  // Declared before the service, whose options keep a lambda that refers to it, so it is destroyed
  // later.
  std::atomic<int> bumps = 0;
  auto svc = Make([&](ServiceOptions& o) {
    o.bump_route_catalog_version = [&](const Context&) -> Status {
      ++bumps;
      // The bump fails on purpose, to show that the local cache is dropped even when other
      // processes cannot be told.
      return Fail("coordinator unreachable");
    };
  });
  EXPECT_EQ(ReadVersion(*svc), 1);
  svc->Options().logical_models->router().Invalidate(Context::Background());
  EXPECT_EQ(bumps, 1);
  // The cached 1 is gone, so the source is loaded again and answers 2.
  EXPECT_EQ(ReadVersion(*svc), 2);
  int logged = 0;
  for (const std::string& line : Lines()) {
    if (line.find("logical model route catalog distributed invalidation failed: "
                  "coordinator unreachable") != std::string::npos) {
      ++logged;
    }
  }
  // The failure reaches the log exactly once and is not returned to the caller.
  EXPECT_EQ(logged, 1);
}

TEST_F(WorkspaceModelRoutesTest, SingleProcessCoordinatorBumpSucceeds) {
  auto svc = Make();
  EXPECT_EQ(ReadVersion(*svc), 1);
  svc->Options().logical_models->CatalogChanged(Context::Background());
  // The catalogue change must drop the cached version just as a direct invalidation does: 1
  // before, 2 after.
  EXPECT_EQ(ReadVersion(*svc), 2);
  for (const std::string& line : Lines()) {
    // The built-in coordinator handles the bump here, so no failure line may appear; a line that
    // breaks this is printed.
    EXPECT_EQ(line.find("invalidation failed"), std::string::npos) << line;
  }
}

TEST_F(WorkspaceModelRoutesTest, AgentCatalogueComesFromTheLocalConfiguration) {
  auto svc = Make();
  // Saved after the service is built, so the catalogue must come from the configuration as it
  // stands when asked for.
  Status saved = SaveLocalModelConfig(
      R"({"channels":[{"id":"c1","name":"One","apiKey":"k","baseUrl":"http://127.0.0.1:9/v1",)"
      R"("enabled":true,"models":["m"],"modelProfiles":[{"model":"m","capability":"text"}]}]})");
  ASSERT_TRUE(saved) << saved.error().Text();
  auto catalogue = svc->Options().logical_models->AgentModelCatalog();
  ASSERT_TRUE(catalogue) << catalogue.error().Text();
  // A fatal check, because the next lines index the first channel.
  ASSERT_EQ(catalogue->channels.size(), 1u);
  EXPECT_EQ(catalogue->channels[0].id, "c1");
  ASSERT_EQ(catalogue->channels[0].models.size(), 1u);

  // A shared workspace offers agents the page's catalogue instead: with the
  // logical models switched off, the system channels (none stored here).
  auto shared = Make([](ServiceOptions& o) { o.mode = "server"; });
  auto page = shared->Options().logical_models->AgentModelCatalog();
  ASSERT_TRUE(page) << page.error().Text();
  // The source tells an empty system catalogue from one read from the local configuration, which
  // the empty lists alone would not show.
  EXPECT_EQ(page->source, "system");
  EXPECT_TRUE(page->channels.empty());
  EXPECT_TRUE(page->models.empty());
}

}  // namespace
}  // namespace zolvex::app
