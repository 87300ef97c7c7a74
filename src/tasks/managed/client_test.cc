/*
 * Runs the managed client against fake local servers and checks the direct retry, redirects, the
 * body limit, host admission and the sorting of connection errors. FallbackTest pairs an HTTPS
 * server with a proxy address that refuses connections; its fallback counter and the server's
 * request count together show which route a request took. The remaining tests need no such proxy
 * and build their own options.
 */
#include "tasks/managed/client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/testing/fake_http_server.h"
#include "base/testing/refused_port.h"
#include "base/testing/temp_dir.h"
#include "base/testing/test_certificate.h"
#include "providers/providerpreset/managed_service.h"
#include "system/outbound/ip_address.h"
#include "system/outbound/network_condition.h"
#include "tasks/managed/origin.h"

namespace zolvex::managed {
namespace {

outbound::HttpRequest GetOf(std::string url) {
  outbound::HttpRequest r;
  r.url = std::move(url);
  return r;
}

// An HTTPS fake on the fixed test host, which the client's lookup places on
// 127.0.0.1, and a system proxy that cannot be reached.
class FallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate must name the test host, since the URLs use that name even though the lookup
    // leads to 127.0.0.1. Its authority file reaches the client through test_ca_file.
    auto certs = testing::MakeTestCertificates(dir_.path(), {providerpreset::kManagedTestHost});
    ASSERT_FALSE(certs.ca_file.empty());
    ASSERT_TRUE(server_.EnableTls(certs.cert_file, certs.key_file));
    server_.Handle("/v1/ping", [](const testing::FakeRequest&) {
      return testing::FakeResponse::Text(200, "pong");
    });
    ca_file_ = certs.ca_file;
    origin_ = std::string("https://") + providerpreset::kManagedTestHost + ":" +
              std::to_string(server_.port());
    proxy_ = unreachable_proxy_.URL();
  }
  // The same dead proxy is offered in one of two ways: through HTTPS_PROXY, which counts as
  // explicit, or through the system settings, which may be bypassed.
  ClientOptions Options(bool explicit_proxy) {
    ClientOptions o;
    o.origin = origin_;
    // An empty environment keeps the machine's own upstream settings out, so the server is
    // admitted through `origin` alone.
    o.env = FixedEnv({});
    o.test_ca_file = ca_file_;
    o.lookup = [](const Context&, std::string_view) -> Result<std::vector<outbound::IpAddress>> {
      return std::vector<outbound::IpAddress>{outbound::IpAddress::V4(127, 0, 0, 1)};
    };
    std::string proxy = proxy_;
    if (explicit_proxy) {
      o.proxy.env = FixedEnv({{"HTTPS_PROXY", proxy}});
    } else {
      // Without this, a proxy variable on the machine running the test would count as explicit and
      // suppress the retry under test.
      o.proxy.env = FixedEnv({});
      o.proxy.system = [proxy] {
        desktopnet::SystemProxySettings s;
        // The http entry matters to PlainHttpIsNeverRetried: its request must also have a proxy,
        // or it would stop at the missing-proxy condition and not reach the scheme check.
        s.config.http_proxy = proxy;
        s.config.https_proxy = proxy;
        return s;
      };
    }
    // Captures the fixture, so a client made from these options must not outlive the test.
    o.on_fallback = [this] { ++fallbacks_; };
    return o;
  }
  outbound::HttpRequest Ping() {
    outbound::HttpRequest r;
    r.url = origin_ + "/v1/ping";
    return r;
  }

  testing::TempDir dir_;
  testing::FakeHttpServer server_;
  std::string ca_file_;
  std::string origin_;
  testing::RefusedPort unreachable_proxy_;
  std::string proxy_;
  std::atomic<int> fallbacks_ = 0;
};

TEST_F(FallbackTest, UnreachableSystemProxyIsRetriedDirectlyOnce) {
  outbound::HttpClient client = DefaultHTTPClient(Options(false));
  auto got = Exchange(client, Context::Background(), Ping());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->head.status, 200);
  EXPECT_EQ(got->body, "pong");
  EXPECT_EQ(fallbacks_, 1);
  // The proxy attempt never reached the server, so the one request seen is the direct retry.
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(FallbackTest, ExplicitProxyIsNeverBypassed) {
  outbound::HttpClient client = DefaultHTTPClient(Options(true));
  auto got = Exchange(client, Context::Background(), Ping());
  ASSERT_FALSE(got);
  // The error is of the kind that normally permits a retry, which shows that the explicit proxy
  // alone held it back.
  EXPECT_TRUE(ConnectionEstablishmentError(got.error())) << got.error().Text();
  EXPECT_EQ(fallbacks_, 0);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// Uses the options of the retried case and changes only the scheme of the URL, so the two zero
// counts come from the https condition.
TEST_F(FallbackTest, PlainHttpIsNeverRetried) {
  outbound::HttpClient client = DefaultHTTPClient(Options(false));
  outbound::HttpRequest plain;
  plain.url = std::string("http://") + providerpreset::kManagedTestHost + ":" +
              std::to_string(server_.port()) + "/v1/ping";
  auto got = Exchange(client, Context::Background(), plain);
  ASSERT_FALSE(got);
  EXPECT_EQ(fallbacks_, 0);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST(ClientTest, RedirectsReachTheCallerAndBodiesAreCut) {
  testing::FakeHttpServer server;
  server.Handle("/moved", [](const testing::FakeRequest&) {
    // The target is a different address from the fake server, so a followed redirect would show as
    // a lost 302 status and not as a second request here.
    return testing::FakeResponse::Redirect(302, "http://127.0.0.1:1/elsewhere");
  });
  server.Handle("/big", [](const testing::FakeRequest&) {
    return testing::FakeResponse::Text(200, std::string(3000, 'a'));
  });
  ClientOptions o;
  o.origin = "http://" + server.HostPort();
  o.env = FixedEnv({});
  o.proxy.env = FixedEnv({});
  outbound::HttpClient client = DefaultHTTPClient(o);
  outbound::HttpRequest moved;
  moved.url = server.URL("/moved");
  auto got = Exchange(client, Context::Background(), moved);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->head.status, 302);
  EXPECT_EQ(server.RequestCount(), 1u);
  outbound::HttpRequest big;
  big.url = server.URL("/big");
  // The body has 3000 bytes and the limit is 1000: the call succeeds and returns exactly the first
  // 1000.
  auto cut = Exchange(client, Context::Background(), big, 1000);
  ASSERT_TRUE(cut) << cut.error().Text();
  EXPECT_EQ(cut->body, std::string(1000, 'a'));
}

TEST(ClientTest, TestHostIsAdmittedWhilePrivateUpstreamsAreOff) {
  testing::FakeHttpServer server;
  server.Handle("/v1/ping", [](const testing::FakeRequest&) {
    return testing::FakeResponse::Text(200, "pong");
  });
  ClientOptions o;
  o.origin = "http://" + server.HostPort();
  // The switch is off, so the first request can pass only because the origin's host is added to
  // the allowed hosts.
  o.env = FixedEnv({{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "0"}});
  o.proxy.env = FixedEnv({});
  auto got = Exchange(DefaultHTTPClient(o), Context::Background(), GetOf(server.URL("/v1/ping")));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->body, "pong");
  // Another loopback host is not.
  testing::FakeHttpServer other("127.0.0.2");
  if (!other.ok()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  // The options still name the first server as origin; being loopback too does not admit
  // 127.0.0.2.
  auto refused =
      Exchange(DefaultHTTPClient(o), Context::Background(), GetOf(other.URL("/v1/ping")));
  EXPECT_FALSE(refused);
}

// The two accepted errors sit below a Wrap, so the check has to look through the chain. A network
// condition alone is not enough: the reset connection carries one, but it is no time-out.
TEST(ClientTest, ConnectionEstablishmentErrors) {
  EXPECT_FALSE(ConnectionEstablishmentError(Error::New("refused")));
  EXPECT_TRUE(ConnectionEstablishmentError(
      Error::Wrap("send", outbound::WithDialFailure(Error::New("x"), 7))));
  EXPECT_TRUE(ConnectionEstablishmentError(
      Error::Wrap("send", outbound::WithNetworkCondition(Error::New("slow"), 28, 0))));
  EXPECT_FALSE(ConnectionEstablishmentError(
      outbound::WithNetworkCondition(Error::New("reset"), 56, ECONNRESET)));
}

}  // namespace
}  // namespace zolvex::managed
