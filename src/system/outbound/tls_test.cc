// The https paths against a loopback TLS server whose certificate is made
// for the test: trust comes only from the authority the test hands the
// client, a certificate for another name is refused, HTTP/2 is offered on
// pooled connections, and a media redirect from https to plain http is
// refused before anything is sent.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/kernel/text.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "base/testing/test_certificate.h"
#include "system/outbound/client.h"
#include "system/outbound/errors.h"

namespace zolvex::outbound {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::TempDir;
using testing::TestCertificates;

using Env = std::map<std::string, std::string, std::less<>>;

bool Offered(const FakeRequest& r, std::string_view proto) {
  return std::find(r.alpn_offered.begin(), r.alpn_offered.end(), proto) != r.alpn_offered.end();
}

bool CurlSpeaksHttp2() {
  return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0;
}

class TlsTest : public ::testing::Test {
 protected:
  // A certificate for `names`, signed by a fresh authority, in its own
  // folder.
  TestCertificates Certificates(const std::string& folder, std::vector<std::string> names) {
    std::filesystem::create_directories(dir_.path() / folder);
    return testing::MakeTestCertificates(dir_.path() / folder, names);
  }

  std::unique_ptr<Network> MakeNetwork(const std::string& ca_file, Env env = {}) {
    NetworkOptions o;
    o.policy = std::make_shared<const TargetPolicy>(
        FixedEnv(env),
        [this](const Context&, std::string_view host) -> Result<std::vector<IpAddress>> {
          asked_.emplace_back(host);
          return Fail(Error::New("no names in this test"));
        });
    o.proxy.env = FixedEnv(env);
    o.own_ports = &own_ports_;
    o.test_ca_file = ca_file;
    return std::make_unique<Network>(std::move(o));
  }

  TempDir dir_;
  OwnPorts own_ports_;
  std::vector<std::string> asked_;
};

TEST_F(TlsTest, TrustsOnlyTheGivenAuthorityAndOffersHttp2) {
  TestCertificates certs = Certificates("a", {"127.0.0.1"});
  ASSERT_FALSE(certs.ca_file.empty());
  FakeHttpServer server;
  ASSERT_TRUE(server.EnableTls(certs.cert_file, certs.key_file));
  server.Handle("/hi", [](const FakeRequest&) { return FakeResponse::Text(200, "hi"); });
  ASSERT_TRUE(server.URL("/hi").starts_with("https://"));

  auto net = MakeNetwork(certs.ca_file);
  HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));
  HttpRequest req;
  req.url = server.URL("/hi");
  auto r = client.Fetch(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "hi");
  ASSERT_EQ(server.RequestCount(), 1u);
  FakeRequest pooled = server.Requests().back();
  EXPECT_TRUE(Offered(pooled, "http/1.1"));
  EXPECT_EQ(Offered(pooled, "h2"), CurlSpeaksHttp2());

  // A fresh connection speaks HTTP/1.1 only.
  auto fresh = client.Fetch(WithFreshConnection(Context::Background()), req);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  FakeRequest fresh_request = server.Requests().back();
  EXPECT_TRUE(Offered(fresh_request, "http/1.1"));
  EXPECT_FALSE(Offered(fresh_request, "h2"));

  // Without the test authority the system's roots decide, and they do not
  // know it.
  auto untrusted = MakeNetwork("")->OutboundHTTPClient(std::chrono::seconds(10));
  auto refused = untrusted.Fetch(Context::Background(), req);
  ASSERT_FALSE(refused);
  EXPECT_NE(ToLowerAscii(refused.error().Text()).find("certificate"), std::string::npos)
      << refused.error().Text();
  EXPECT_EQ(server.RequestCount(), 2u);
}

TEST_F(TlsTest, CertificateOfAnotherNameIsRefused) {
  TestCertificates certs = Certificates("other", {"other.example"});
  ASSERT_FALSE(certs.ca_file.empty());
  FakeHttpServer server;
  ASSERT_TRUE(server.EnableTls(certs.cert_file, certs.key_file));
  server.Handle("/hi", [](const FakeRequest&) { return FakeResponse::Text(200, "hi"); });

  auto net = MakeNetwork(certs.ca_file);
  TransportTrace trace;
  HttpRequest req = trace.Attach(HttpRequest{});
  req.url = server.URL("/hi");
  auto r = net->OutboundHTTPClient(std::chrono::seconds(10)).Fetch(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_NE(ToLowerAscii(r.error().Text()).find("certificate"), std::string::npos)
      << r.error().Text();
  EXPECT_EQ(server.RequestCount(), 0u);
  // The refusal happened in the handshake, with nothing of the request sent.
  TransportTrace::Outcome outcome = trace.Result(&r.error());
  EXPECT_EQ(outcome.phase, "tls");
  EXPECT_FALSE(outcome.connected);
}

// Media requests are held to https on every hop: a redirect to plain http
// is refused by the rule, before the target is looked up or contacted.
TEST_F(TlsTest, MediaRedirectFromHttpsToHttpIsRefused) {
  TestCertificates certs = Certificates("m", {"127.0.0.1"});
  ASSERT_FALSE(certs.ca_file.empty());
  FakeHttpServer plain;
  FakeHttpServer server;
  ASSERT_TRUE(server.EnableTls(certs.cert_file, certs.key_file));
  std::string downgrade = "http://media.example:" + std::to_string(plain.port()) + "/v.mp4";
  server.Handle("/v.mp4",
                [&](const FakeRequest&) { return FakeResponse::Redirect(302, downgrade); });
  server.Handle("/same",
                [&](const FakeRequest&) { return FakeResponse::Redirect(302, server.URL("/ok")); });
  server.Handle("/ok", [](const FakeRequest&) { return FakeResponse::Text(200, "ok"); });

  // Private upstreams off, with the test server's address listed, so the
  // loopback https server is reachable and nothing else is.
  auto net = MakeNetwork(certs.ca_file, {{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "no"},
                                         {"ZADAVU_ALLOWED_PRIVATE_UPSTREAM_HOSTS", "127.0.0.1"}});
  HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));
  Context media = WithPublicHTTPS(Context::Background());
  HttpRequest req;
  req.url = server.URL("/same");
  auto ok = client.Fetch(media, req);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "ok");

  req.url = server.URL("/v.mp4");
  auto r = client.Fetch(media, req);
  ASSERT_FALSE(r);
  const BadRequestError* bad = r.error().As<BadRequestError>();
  ASSERT_NE(bad, nullptr) << r.error().Text();
  EXPECT_EQ(bad->message, "媒体地址需要安全的 HTTPS 链接");
  EXPECT_EQ(plain.RequestCount(), 0u);
  EXPECT_TRUE(asked_.empty());
}

}  // namespace
}  // namespace zolvex::outbound
