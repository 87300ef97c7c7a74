/*
 * Runs the catalogue fetch over a real outbound client against a local fake server. The fixture
 * wires a target policy, a network and a sender into the fetch port, and its resolver sends
 * invented host names to the loopback address. Tests set the server's answer, change the shared
 * request and call Fetch, then look at the returned list or AppError and at what the server
 * received.
 */
#include "providers/generation/protocols/channel_catalog_fetch.h"

#include <gtest/gtest.h>

#include "base/kernel/env.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/refused_port.h"
#include "providers/failure/errors.h"
#include "system/outbound/client.h"

namespace zolvex::generation {
namespace {

using zolvex::testing::FakeHttpServer;
using zolvex::testing::FakeRequest;
using zolvex::testing::FakeResponse;

class ChannelCatalogFetchTest : public ::testing::Test {
 protected:
  ChannelCatalogFetchTest() {
    // The policy gets an empty environment, and its resolver answers from fixed addresses, so
    // neither the machine's settings nor DNS affects the result. One host name resolves to a
    // link-local metadata address, which the policy is expected to refuse.
    auto policy = std::make_shared<const outbound::TargetPolicy>(
        FixedEnv({}),
        [](const Context&,
           std::string_view host) -> zolvex::Result<std::vector<outbound::IpAddress>> {
          if (host == "metadata.test") {
            return std::vector<outbound::IpAddress>{*outbound::IpAddress::Parse("169.254.169.254")};
          }
          return std::vector<outbound::IpAddress>{*outbound::IpAddress::Parse("127.0.0.1")};
        });
    policy_ = policy;
    outbound::NetworkOptions o;
    o.policy = policy;
    o.proxy.env = FixedEnv({});
    o.own_ports = &ports_;
    network_ = std::make_unique<outbound::Network>(std::move(o));
    // Stands in for the provider transport and keeps the sender's contract: a reply outside 2xx
    // becomes an error that carries an HTTPError. Integer division does the test, as 204 / 100 is
    // 2 and 404 / 100 is 4. Without the HTTPError the fetch could not tell a 401 from a lost
    // connection.
    CatalogRequestSender send =
        [this](const Context& ctx, outbound::HttpRequest request) -> zolvex::Result<std::string> {
      auto fetched =
          network_->OutboundHTTPClient(std::chrono::seconds(10)).Fetch(ctx, std::move(request));
      if (!fetched) return Fail(fetched.error());
      if (fetched->head.status / 100 != 2) {
        failure::HTTPError e;
        e.status_code = fetched->head.status;
        e.status = fetched->head.StatusLine();
        e.body = fetched->body;
        return Fail(failure::NewHTTPError(std::move(e)));
      }
      return std::move(fetched->body);
    };
    // The port keeps the raw policy pointer and, through the sender, the fixture itself, so it is
    // usable only while the fixture lives.
    catalog_.fetch = ChannelCatalogBytesFetcher(send, policy_.get());
    request_.base_url = "http://api.example.test:" + std::to_string(server_.port());
    request_.api_key = "sk-1";
  }

  zolvex::Result<std::vector<modelcatalog::ChannelModelCatalogItem>> Fetch() {
    return FetchChannelModelCatalog(Context::Background(), "u1", catalog_, request_);
  }

  // Sets the reply for later requests on any path, so a test must check the path itself to know
  // which endpoint was asked.
  void Answer(int status, std::string body) {
    server_.SetDefault([status, body](const FakeRequest&) {
      FakeResponse r = FakeResponse::Text(status, body);
      r.headers.emplace_back("Content-Type", "application/json");
      return r;
    });
  }

  // Members are destroyed in reverse order. The network holds a pointer to ports_, and the fetch
  // port points to the policy and uses the network, so the things pointed to are declared first.
  outbound::OwnPorts ports_;
  FakeHttpServer server_;
  std::shared_ptr<const outbound::TargetPolicy> policy_;
  std::unique_ptr<outbound::Network> network_;
  ChannelCatalogPorts catalog_;
  ChannelModelsRequest request_;
};

// The server lists "b" before "a" and the result starts with "a", so the list comes back sorted.
// The base address has no version part; the format adds /v1 or /v1beta. The Gemini request must
// not carry a bearer token as well.
TEST_F(ChannelCatalogFetchTest, ListsModelsWithTheFormatsKeyHeader) {
  Answer(200, R"({"data":[{"id":"b"},{"id":"a"}]})");
  auto items = Fetch();
  ASSERT_TRUE(items) << items.error().Text();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].id, "a");
  FakeRequest sent = server_.Requests().back();
  EXPECT_EQ(sent.path, "/v1/models");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer sk-1");

  Answer(200, R"({"models":[{"name":"models/gemini-x"}]})");
  request_.api_format = "gemini";
  ASSERT_TRUE(Fetch());
  sent = server_.Requests().back();
  EXPECT_EQ(sent.path, "/v1beta/models");
  EXPECT_EQ(sent.Header("x-goog-api-key"), "sk-1");
  EXPECT_FALSE(sent.HasHeader("Authorization"));
}

// Provider errors are reported as 502, with the provider's own status showing only in the reason:
// a provider's 401 must not look like a missing login here. The last row is a successful reply
// with a body that is not JSON, which takes the path for unreadable catalogues.
TEST_F(ChannelCatalogFetchTest, UpstreamFailuresHaveStableReasons) {
  struct Case {
    int status;
    std::string body;
    int want_status;
    std::string reason;
    std::string message;  // empty: not compared
  };
  const std::vector<Case> cases = {
      {404, "{}", 502, "catalog_unsupported",
       "模型服务未提供此模型目录接口，请核对地址或手动添加模型"},
      {405, "{}", 502, "catalog_unsupported", "模型服务不支持读取模型目录，请手动添加模型"},
      {501, "{}", 502, "catalog_unsupported", "模型服务不支持读取模型目录，请手动添加模型"},
      {401, "{}", 502, "catalog_auth_failed", "模型服务鉴权失败，请检查 API Key 或服务商访问权限"},
      {403, "{}", 502, "catalog_auth_failed", "模型服务鉴权失败，请检查 API Key 或服务商访问权限"},
      {429, "{}", 502, "catalog_rate_limited", "模型服务请求过于频繁或额度不足"},
      {500, "{}", 502, "catalog_upstream_failed", ""},
      {200, "not json", 502, "catalog_response_invalid",
       "模型目录响应格式不兼容，需要 OpenAI data 数组或 Gemini models 数组"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Answer(c.status, c.body);
    auto items = Fetch();
    ASSERT_FALSE(items);
    const AppError* app = FindAppError(items.error());
    ASSERT_NE(app, nullptr) << items.error().Text();
    EXPECT_EQ(app->status, c.want_status);
    EXPECT_EQ(app->code, c.want_status);
    EXPECT_EQ(app->reason, c.reason);
    if (!c.message.empty()) {
      EXPECT_EQ(app->message, c.message);
    }
  }
}

// Two failures without an HTTP reply. The refused address ends as 400 before anything is sent,
// which the request count of zero confirms. The closed port passes the address check and fails on
// connecting, so it is a network failure.
TEST_F(ChannelCatalogFetchTest, RefusedAddressesAndConnectionFailures) {
  request_.base_url = "http://metadata.test";
  auto refused = Fetch();
  ASSERT_FALSE(refused);
  EXPECT_EQ(FindAppError(refused.error())->status, 400);
  EXPECT_EQ(FindAppError(refused.error())->reason, "catalog_address_invalid");
  EXPECT_EQ(server_.RequestCount(), 0u);

  testing::RefusedPort closed;
  request_.base_url = "http://api.example.test:" + std::to_string(closed.port());
  auto offline = Fetch();
  ASSERT_FALSE(offline);
  EXPECT_EQ(FindAppError(offline.error())->reason, "catalog_network_failed");
}

TEST_F(ChannelCatalogFetchTest, ResolverModulesAndLogin) {
  EXPECT_EQ(
      FindAppError(FetchChannelModelCatalog(Context::Background(), " ", catalog_, request_).error())
          ->status,
      401);

  // The resolver's credentials are the ones sent.
  Answer(200, R"({"data":[{"id":"m"}]})");
  // The resolver changes the copy made for the call; request_ still holds "sk-1", so the managed
  // key seen by the server can only come from here.
  catalog_.resolve = [](const Context&, ChannelModelsRequest& r) -> Status {
    if (r.credential_ref == "zolvex") r.api_key = "managed-key";
    return {};
  };
  request_.credential_ref = "zolvex";
  ASSERT_TRUE(Fetch());
  EXPECT_EQ(server_.Requests().back().Header("Authorization"), "Bearer managed-key");

  // A module provider answers itself; the models endpoint is not asked.
  size_t before = server_.RequestCount();
  catalog_.module_models = [](const Context&, std::string_view protocol, std::string_view,
                              std::string_view)
      -> std::optional<zolvex::Result<std::vector<modelcatalog::ChannelModelCatalogItem>>> {
    // The lister compares exactly, while the request names " my-module " with blanks. The test
    // therefore also shows that the protocol is trimmed first; otherwise nullopt would send the
    // fetch to the models endpoint and raise the request count.
    if (protocol != "my-module") return std::nullopt;
    modelcatalog::ChannelModelCatalogItem item;
    item.id = "from-module";
    return zolvex::Result<std::vector<modelcatalog::ChannelModelCatalogItem>>(
        std::vector<modelcatalog::ChannelModelCatalogItem>{item});
  };
  request_.protocol = " my-module ";
  auto items = Fetch();
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[0].id, "from-module");
  EXPECT_EQ(server_.RequestCount(), before);
}

}  // namespace
}  // namespace zolvex::generation
