// The npm registry the deployment names itself (ZADAVU_NPM_MIRROR_URL) may
// be a plain HTTP server on loopback, as it is for npm at install time:
// version look-ups reach it, while a loopback address that comes from a
// registry's answer or from the user is still refused. Real plain HTTP
// servers on loopback; no host name resolves, so nothing leaves the machine.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/kernel/env.h"
#include "base/testing/fake_http_server.h"
#include "providers/plugins/curated.h"
#include "providers/plugins/market_fetch.h"
#include "system/outbound/client.h"

namespace zolvex::plugins {
namespace {

constexpr auto kTimeout = std::chrono::seconds(10);

// The values go into the JSON text unescaped, so neither may hold a quote or a backslash. For
// example, pkg-a and 2.0.0 give {"name":"pkg-a","version":"2.0.0","description":"d"}.
std::string LatestDoc(std::string_view name, std::string_view version) {
  return R"({"name":")" + std::string(name) + R"(","version":")" + std::string(version) +
         R"(","description":"d"})";
}

// The resolver refuses each name, so a request can only go to an address written out in numbers.
// The env argument feeds the outbound policy alone, which lets a test change the policy without
// changing the market settings.
std::unique_ptr<outbound::Network> LoopbackOnlyNetwork(EnvLookup env) {
  outbound::NetworkOptions o;
  o.policy = std::make_shared<const outbound::TargetPolicy>(
      std::move(env),
      [](const Context&, std::string_view) -> Result<std::vector<outbound::IpAddress>> {
        return Fail(Error::New("no name resolves in this test"));
      });
  // A fixed, empty proxy environment keeps the machine's own proxy variables from rerouting the
  // loopback requests.
  o.proxy.env = FixedEnv({});
  return std::make_unique<outbound::Network>(std::move(o));
}

class DeploymentRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Look-ups remembered from an earlier test could be answered without a request and upset the
    // request counts asserted below.
    ResetCuratedMemoryForTesting();
    ASSERT_TRUE(registry_.ok());
    ASSERT_TRUE(elsewhere_.ok());
    registry_.Handle("/pkg-a/latest", [](const testing::FakeRequest&) {
      return testing::FakeResponse::Text(200, LatestDoc("pkg-a", "2.0.0"));
    });
    registry_.Handle("/pkg-moved/latest", [](const testing::FakeRequest&) {
      return testing::FakeResponse::Redirect(302, "/pkg-moved/2.1.0");
    });
    registry_.Handle("/pkg-moved/2.1.0", [](const testing::FakeRequest&) {
      return testing::FakeResponse::Text(200, LatestDoc("pkg-moved", "2.1.0"));
    });
    const std::string away = elsewhere_.URL("/pkg-away/latest");
    registry_.Handle("/pkg-away/latest", [away](const testing::FakeRequest&) {
      return testing::FakeResponse::Redirect(302, away);
    });
    // Any path gets a well-formed document with version 9.0.0. A request that slips through to
    // this server would therefore succeed visibly, instead of failing on a missing page and
    // passing for a refusal.
    elsewhere_.SetDefault([](const testing::FakeRequest& r) {
      return testing::FakeResponse::Text(200, LatestDoc(r.path, "9.0.0"));
    });
    network_ = LoopbackOnlyNetwork(FixedEnv({}));
    sources_.market = Market(registry_.URL("/"), network_.get());
  }

  // The mirror address takes the route through the environment, which is what makes it the
  // deployment's own. The network is kept as a bare pointer, so the caller must keep it alive for
  // as long as the result is used.
  static MarketNetwork Market(const std::string& mirror, const outbound::Network* network) {
    MarketNetwork market = MarketNetworkFromEnv(FixedEnv({{"ZADAVU_NPM_MIRROR_URL", mirror}}));
    market.network = network;
    return market;
  }

  size_t Asked(const testing::FakeHttpServer& server, std::string_view path) const {
    size_t n = 0;
    for (const auto& r : server.Requests()) n += r.path == path;
    return n;
  }

  testing::FakeHttpServer registry_;
  testing::FakeHttpServer elsewhere_;
  // Declared before sources_, which points into it, so that it is destroyed after sources_.
  std::unique_ptr<outbound::Network> network_;
  CuratedSources sources_;
};

TEST_F(DeploymentRegistryTest, TheDeploymentsLoopbackRegistryAnswersVersionLookUps) {
  auto a = FetchNpmPackageSummary(Context::Background(), "pkg-a", "", sources_);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->version, "2.0.0");
  EXPECT_EQ(Asked(registry_, "/pkg-a/latest"), 1u);

  // A redirect that stays on the registry is followed.
  auto moved = FetchNpmPackageSummary(Context::Background(), "pkg-moved", "", sources_);
  ASSERT_TRUE(moved.has_value());
  // The first handler only redirects, so 2.1.0 can have come from nowhere but the second path.
  EXPECT_EQ(moved->version, "2.1.0");
}

// Each case must fail before a connection is made. An error alone could also stem from a bad
// answer, so the counts kept by the servers are checked after the loop as well.
TEST_F(DeploymentRegistryTest, LoopbackAddressesFromAnswersOrTheUserAreStillRefused) {
  const Context ctx = Context::Background();
  auto refused = [](const Result<MarketResponse>& r) { return !r.has_value(); };
  const std::string elsewhere_base = elsewhere_.URL("");
  const std::string own_base = registry_.URL("");
  struct Case {
    std::string what;
    std::function<bool()> refused;
  };
  const std::vector<Case> cases = {
      // The registry's own address handed in as an outside address (a
      // README link of a package document, say).
      {"the registry's address from an answer",
       [&] {
         return refused(DoMarketGetRequest(ctx, registry_.URL("/pkg-outside/latest"), kTimeout, "",
                                           1 << 20, sources_.market));
       }},
      {"a redirect of the registry to another loopback server",
       [&] { return !FetchNpmPackageSummary(ctx, "pkg-away", "", sources_).has_value(); }},
      {"a registry the user names",
       [&] {
         (void)FetchNpmPackageSummary(ctx, "pkg-user", elsewhere_base, sources_);
         // The outcome is not judged here; this case rests on elsewhere_ having received no
         // request by the end.
         return true;
       }},
      {"a base that is not the deployment's",
       [&] {
         return refused(DoNpmRegistryGetRequest(ctx, elsewhere_base, "/pkg-b/latest", kTimeout, "",
                                                1 << 20, sources_.market));
       }},
      {"a path that names another server",
       [&] {
         // If base and path were simply joined, the registry's host and port would turn into the
         // user-info part before the @, and the other server would become the host.
         return refused(DoNpmRegistryGetRequest(ctx, own_base, "@" + elsewhere_.HostPort() + "/x",
                                                kTimeout, "", 1 << 20, sources_.market));
       }},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.refused()) << c.what;
  EXPECT_EQ(elsewhere_.RequestCount(), 0u);
  EXPECT_EQ(Asked(registry_, "/pkg-outside/latest"), 0u);
}

TEST_F(DeploymentRegistryTest, TheOutboundPolicyStillHoldsForTheDeploymentsAddress) {
  const Context ctx = Context::Background();
  // Link-local addresses stay out of reach whoever names them.
  auto metadata = Market("http://169.254.169.254", network_.get());
  auto r = DoNpmRegistryGetRequest(ctx, "http://169.254.169.254", "/pkg-a/latest", kTimeout, "",
                                   1 << 20, metadata);
  ASSERT_FALSE(r.has_value());
  // The text is compared because a timeout or an unreachable host would also give an error; this
  // one has to come from the policy's link-local rule.
  EXPECT_NE(r.error().Text().find("链路本地"), std::string::npos) << r.error().Text();

  // With private upstreams switched off, a loopback registry is off too.
  auto closed = LoopbackOnlyNetwork(FixedEnv({{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "0"}}));
  CuratedSources sources;
  sources.market = Market(registry_.URL("/"), closed.get());
  EXPECT_FALSE(FetchNpmPackageSummary(ctx, "pkg-a", "", sources).has_value());
  // This path has a handler that answers 200, so the failure above is a refusal and not a missing
  // page.
  EXPECT_EQ(Asked(registry_, "/pkg-a/latest"), 0u);
}

}  // namespace
}  // namespace zolvex::plugins
