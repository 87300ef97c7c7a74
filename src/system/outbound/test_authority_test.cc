// The default network of a test build trusts the authority that
// ZOLVEX_TEST_CA_FILE names, which is how a whole-program test reaches its
// loopback TLS servers, and without the variable it trusts only the
// system's roots, which never signed a throw-away certificate.
#include "system/outbound/test_authority.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "system/outbound/client.h"

namespace zolvex::outbound {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// Sets or clears ZOLVEX_TEST_CA_FILE for one scope and puts back what was
// there. The server's threads never read the environment.
class AuthorityVariable {
 public:
  explicit AuthorityVariable(std::optional<std::string> value) {
    if (const char* old = std::getenv("ZOLVEX_TEST_CA_FILE")) old_ = old;
    if (value) {
      ::setenv("ZOLVEX_TEST_CA_FILE", value->c_str(), 1);
    } else {
      ::unsetenv("ZOLVEX_TEST_CA_FILE");
    }
  }
  ~AuthorityVariable() {
    if (old_) {
      ::setenv("ZOLVEX_TEST_CA_FILE", old_->c_str(), 1);
    } else {
      ::unsetenv("ZOLVEX_TEST_CA_FILE");
    }
  }

 private:
  std::optional<std::string> old_;
};

Result<HttpClient::Fetched> FetchHello(const FakeHttpServer& server) {
  Network network(DefaultNetworkOptions());
  HttpRequest req;
  req.url = server.URL("/hi");
  return network.OutboundHTTPClient(std::chrono::seconds(10)).Fetch(Context::Background(), req);
}

TEST(TestAuthorityTest, TheDefaultNetworkTrustsTheNamedAuthorityOnlyWhenItIsNamed) {
  ASSERT_TRUE(TestAuthorityCompiledIn());
  testing::TempDir dir;
  FakeHttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string ca = server.EnableTestTls(dir.path() / "tls");
  ASSERT_FALSE(ca.empty());
  server.Handle("/hi", [](const FakeRequest&) { return FakeResponse::Text(200, "hi"); });
  ASSERT_TRUE(server.URL("/hi").starts_with("https://127.0.0.1:"));

  {
    AuthorityVariable named(ca);
    EXPECT_EQ(DefaultNetworkOptions().test_ca_file, ca);
    auto r = FetchHello(server);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "hi");
  }
  {
    AuthorityVariable unset(std::nullopt);
    EXPECT_EQ(DefaultNetworkOptions().test_ca_file, "");
    auto r = FetchHello(server);
    EXPECT_FALSE(r) << "a throw-away authority was trusted without being named";
  }
}

}  // namespace
}  // namespace zolvex::outbound
