/*
 * Sends in-process HTTP requests through the router to a real account service whose remote side is
 * a fake, then checks the answers and the requests the fake received. That record shows whether a
 * refusal came before or after the service went outside. Tests that need other trust or no service
 * build a workspace of their own beside the fixture's. The last test stands outside the fixture,
 * because its connected state must be saved before the service is created.
 */
#include "app/handler/account_connection_routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "app/handler/handler_test_support.h"
#include "app/handler/ports.h"
#include "base/kernel/json.h"
#include "base/localcrypto/local_crypto.h"
#include "base/testing/fake_managed_service.h"
#include "providers/workspace/provider_config.h"
#include "system/http/in_process.h"
#include "tasks/managed/service.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;
using testing::ManagedAnswer;

// The routes over a real managed account service talking to the fake
// managed service; the page counts as the trusted desktop page.
class ZolvexRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    managed::Settings s;
    // The folder, the origin, the clock and the environment are all the test's own, so no run
    // depends on the machine's real connection or settings.
    s.data_dir = dir_.path();
    s.origin = fake_.Origin();
    s.clock = &clock_;
    s.env = FixedEnv({});
    s.open_url = [](std::string_view) { return Ok(); };
    // Every wait of the service becomes two real milliseconds, whatever was asked for, and the
    // fake clock is not moved by it.
    s.sleep = [](Duration) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    auto made = managed::Service::New(s);
    ASSERT_TRUE(made) << made.error().Text();
    service_ = std::shared_ptr<managed::Service>(std::move(*made));
    ws_ = std::make_unique<test::TestWorkspace>(true, [this](Services& d) {
      d.zolvex = service_;
      d.desktop_trust = [](const http::Request&) { return true; };
    });
  }
  // TearDown also runs when an assertion in SetUp failed, and the service may then still be null.
  void TearDown() override {
    if (service_) service_->Close();
  }
  // Sends one request through the fixture's router. With agent set it carries the client header
  // that marks an outside caller; the content type is added only when there is a body.
  http::InProcessResponse Call(std::string method, std::string target, std::string body = {},
                               bool agent = false) {
    http::InProcessRequest in;
    in.method = std::move(method);
    in.target = std::move(target);
    in.body = std::move(body);
    in.headers.emplace_back("Host", "127.0.0.1:1");
    if (agent) in.headers.emplace_back("X-Zolvex-Client", "outside-agent");
    if (!in.body.empty()) in.headers.emplace_back("Content-Type", "application/json");
    return http::CallInProcess(ws_->router, in);
  }
  static bj::object Body(const std::string& text) {
    auto parsed = ParseJsonObject(text);
    // An ASSERT cannot be used in a function that returns a value, so bad text is recorded as a
    // failure and an empty object is returned.
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : bj::object();
  }

  // Members are destroyed in reverse order: the workspace and the service go before the clock, the
  // folder and the fake they use. Keep these three declared first.
  testing::FakeManagedService fake_;
  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::shared_ptr<managed::Service> service_;
  std::unique_ptr<test::TestWorkspace> ws_;
};

TEST_F(ZolvexRoutesTest, ReadingTheStateMakesNoOutsideCallAndCountsNoLimit) {
  // Forty calls are more than the thirty a minute allowed for a balance refresh. They all pass
  // because "true" is not "1" and a plain read has no limit.
  for (int i = 0; i < 40; ++i) {
    auto res = Call("GET", "/api/zolvex/connection?refresh=true");
    ASSERT_EQ(res.status, 200) << res.body;
  }
  EXPECT_EQ(Body(Call("GET", "/api/zolvex/connection").body)["data"].as_object()["state"],
            "disconnected");
  EXPECT_TRUE(fake_.Server().Requests().empty());
  // With refresh=1 the balance is asked for, and without a key refused.
  auto refresh = Call("GET", "/api/zolvex/connection?refresh=1");
  // A 401 and not a 429, which also shows that the forty reads above were not counted.
  EXPECT_EQ(refresh.status, 401) << refresh.body;
  EXPECT_EQ(Body(refresh.body)["msg"], "尚未连接 Zolvex");
}

TEST_F(ZolvexRoutesTest, TheEleventhStartWithinAMinuteIsRefused) {
  for (int i = 0; i < 10; ++i) {
    auto res = Call("POST", "/api/zolvex/connection/start");
    // Repeating a start while a sign-in is pending is no error; the later calls are answered
    // without asking for another device code.
    ASSERT_EQ(res.status, 200) << i << res.body;
  }
  auto refused = Call("POST", "/api/zolvex/connection/start");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(Body(refused.body)["reason"], "rate_limited");
  // A live sign-in answered every one of them.
  EXPECT_EQ(fake_.Requests("POST /api/oauth/device/code").size(), 1u);
}

// The remote failure has to reach the page as a state it can show, so the HTTP status stays 200
// and the reason is in the summary.
TEST_F(ZolvexRoutesTest, AFailedDeviceCodeRequestAnswersTheSummary) {
  fake_.Script("POST /api/oauth/device/code", {ManagedAnswer::Json(503, "{}")});
  auto res = Call("POST", "/api/zolvex/connection/start");
  ASSERT_EQ(res.status, 200) << res.body;
  bj::object data = Body(res.body)["data"].as_object();
  EXPECT_EQ(data["state"], "connection_error");
  EXPECT_EQ(data["errorReason"], "Zolvex 连接服务暂时不可用，请稍后重试");
}

// Covers a missing body, an amount sent as text and a trade number sent as a number. Each is
// refused while binding, so the fake sees no request.
TEST_F(ZolvexRoutesTest, BodiesThatDoNotBindAreRefused) {
  auto empty = Call("POST", "/api/zolvex/connection/topup/checkout");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Body(empty.body)["msg"], "充值参数格式无效");
  auto typed = Call("POST", "/api/zolvex/connection/topup/checkout", R"({"amount":"50"})");
  EXPECT_EQ(Body(typed.body)["msg"], "充值参数格式无效");
  auto trade = Call("POST", "/api/zolvex/connection/topup/reconcile", R"({"tradeNo":5})");
  EXPECT_EQ(trade.status, 400);
  EXPECT_EQ(Body(trade.body)["msg"], "充值订单号格式无效");
  EXPECT_TRUE(fake_.Server().Requests().empty());
}

// The fixture trusts every page, so only the client header can cause these refusals. Five routes
// are tried, and all of them share the same admission.
TEST_F(ZolvexRoutesTest, AnOutsideAgentIsRefusedOnEveryRoute) {
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/zolvex/connection"},
      {"POST", "/api/zolvex/connection/start"},
      {"POST", "/api/zolvex/connection/disconnect"},
      {"POST", "/api/zolvex/connection/topup/checkout"},
      {"POST", "/api/zolvex/connection/open-wallet"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(path);
    // The checkout is called without a body and still answers 403, not 400, because admission
    // comes before the body is read.
    auto res = Call(method, path, "", true);
    EXPECT_EQ(res.status, 403) << res.body;
  }
  EXPECT_TRUE(fake_.Server().Requests().empty());
}

TEST_F(ZolvexRoutesTest, WithoutTheDesktopPageOnlyTheOwnerTokenIsAdmitted) {
  // No desktop trust is set up in this workspace, which leaves the owner token as the only way in.
  test::TestWorkspace plain{true, [this](Services& d) { d.zolvex = service_; }};
  // The token has to be created in this workspace's own folder, where admission looks for it, and
  // not in the fixture's.
  auto token = EnsureOwnerToken(plain.dir.path());
  ASSERT_TRUE(token) << token.error().Text();
  auto call = [&](std::vector<std::pair<std::string, std::string>> headers) {
    http::InProcessRequest in;
    in.method = "GET";
    in.target = "/api/zolvex/connection";
    in.headers = std::move(headers);
    in.headers.emplace_back("Host", "127.0.0.1:1");
    return http::CallInProcess(plain.router, in);
  };
  // No token and a wrong token are refused alike; only the stored one gets an answer.
  EXPECT_EQ(call({}).status, 403);
  EXPECT_EQ(call({{"X-Zolvex-Owner", "0000"}}).status, 403);
  EXPECT_EQ(call({{"X-Zolvex-Owner", *token}}).status, 200);
}

// The page is trusted here, so the request gets through admission and the absent service is what
// it fails on.
TEST_F(ZolvexRoutesTest, WithoutTheServiceTheRoutesAnswerAnInternalError) {
  test::TestWorkspace bare{
      true, [](Services& d) { d.desktop_trust = [](const http::Request&) { return true; }; }};
  http::InProcessRequest in;
  in.method = "GET";
  in.target = "/api/zolvex/connection";
  in.headers.emplace_back("Host", "127.0.0.1:1");
  auto res = http::CallInProcess(bare.router, in);
  EXPECT_EQ(res.status, 500);
}

// The model configuration routes over a connected account: the shown
// managed channel names the credential and the origin, a write keeps its
// synced models and cannot drop it.
TEST(ManagedModelConfigRoutes, TheConnectedChannelIsShownRedactedAndKeptOnWrite) {
  testing::FakeManagedService fake;
  testing::TempDir dir;
  testing::FakeClock clock;
  managed::PersistedState st = managed::DefaultState();
  st.authorization_origin = fake.Origin();
  st.provider_base_url = fake.Origin();
  st.status = managed::kStateConnected;
  // Encrypted with the same folder the service is given, so that the service can read the key
  // back.
  st.encrypted_api_key = *localcrypto::Encrypt(dir.path(), "sk-routes");
  st.account = managed::Account{"42", "lin", "Lin", ""};
  st.token_id = "17";
  st.acked = true;
  // Saved before the service is created, so it starts out connected without a sign-in.
  ASSERT_TRUE(managed::SaveState(dir.path(), st, clock.Now()));
  auto store = workspace::ProviderConfig::New(dir.path().string());
  ASSERT_TRUE(store) << store.error().Text();
  managed::Settings s;
  s.data_dir = dir.path();
  s.origin = fake.Origin();
  s.clock = &clock;
  s.env = FixedEnv({});
  s.catalog_sync_interval = Duration(-1);
  // The service and the routes both work from this one stored configuration, so a write through
  // the routes meets the models the service synced.
  s.provider = std::make_shared<const workspace::ProviderConfig>(*store);
  s.open_url = [](std::string_view) { return Ok(); };
  auto made = managed::Service::New(s);
  ASSERT_TRUE(made) << made.error().Text();
  std::shared_ptr<managed::Service> service(std::move(*made));
  // This is the one catalogue request of the test; the count at the end relies on it.
  ASSERT_TRUE(service->RefreshCatalog(nullptr));
  test::TestWorkspace ws(true, [&](Services& d) {
    d.zolvex = service;
    d.provider_config = StoredProviderConfig(*store);
    d.desktop_trust = [](const http::Request&) { return true; };
  });
  auto call = [&](std::string method, std::string body = {}) {
    http::InProcessRequest in;
    in.method = std::move(method);
    in.target = "/api/workspace/model-config";
    in.body = std::move(body);
    in.headers.emplace_back("Host", "127.0.0.1:1");
    if (!in.body.empty()) in.headers.emplace_back("Content-Type", "application/json");
    return http::CallInProcess(ws.router, in);
  };
  // Picks the managed channel out of an answer, or an empty object when it is not there, which
  // then fails the comparisons.
  auto managed_of = [](const bj::object& data) {
    for (const auto& c : data.at("config").as_object().at("channels").as_array()) {
      if (c.as_object().at("id") == "zolvex") return c.as_object();
    }
    return bj::object();
  };
  auto shown = call("GET");
  ASSERT_EQ(shown.status, 200) << shown.body;
  bj::object data = ParseJsonObject(shown.body)->at("data").as_object();
  bj::object channel = managed_of(data);
  // The key itself is never shown: the field is empty and "hasApiKey" tells that one is stored.
  EXPECT_EQ(channel["apiKey"], "");
  EXPECT_EQ(channel["hasApiKey"], true);
  EXPECT_EQ(channel["credentialRef"], "zolvex");
  EXPECT_EQ(channel["baseUrl"], bj::value(fake.Origin()));
  EXPECT_EQ(channel["models"], (bj::array{"zx-chat-1", "zx-image-1"}));

  // The write sends an empty model list and a placeholder for the key. The synced models survive
  // it, while the change to "enabled" is taken over.
  auto put = call("PUT", R"({"config":{"channels":[{"id":"zolvex","apiKey":"__ZOLVEX_REDACTED__",)"
                         R"("models":[],"enabled":false}]}})");
  ASSERT_EQ(put.status, 200) << put.body;
  channel = managed_of(ParseJsonObject(call("GET").body)->at("data").as_object());
  EXPECT_EQ(channel["models"], (bj::array{"zx-chat-1", "zx-image-1"}));
  EXPECT_EQ(channel["enabled"], false);

  // This write leaves the managed channel out and lets a channel of the user's claim its
  // credential. Neither takes effect: the managed channel is put back first in the list, and the
  // other loses its "credentialRef".
  auto dropped = call("PUT", R"({"config":{"channels":[{"id":"mine","baseUrl":"https://a.example",)"
                             R"("apiKey":"k","credentialRef":"zolvex"}]}})");
  ASSERT_EQ(dropped.status, 200) << dropped.body;
  // The stored text is read directly, since the route's answer hides keys and could not show what
  // was saved.
  auto raw = store->ReadLocalModelConfig();
  ASSERT_TRUE(raw);
  bj::array channels = ParseJsonObject(*raw)->at("channels").as_array();
  // Guards the index below: at least the managed channel and the user's own must be there.
  ASSERT_GE(channels.size(), 2u);
  EXPECT_EQ(channels[0].as_object()["id"], "zolvex");
  EXPECT_EQ(channels[0].as_object()["apiKey"], "");
  for (const auto& c : channels) {
    if (c.as_object().at("id") == "mine") {
      EXPECT_FALSE(c.as_object().contains("credentialRef"));
    }
  }
  // The decrypted key must not appear anywhere in the saved configuration.
  EXPECT_EQ(raw->find("sk-routes"), std::string::npos);

  // The page's sync within two minutes of a successful check sends nothing.
  http::InProcessRequest sync;
  sync.method = "POST";
  sync.target = "/api/zolvex/connection/sync";
  sync.headers.emplace_back("Host", "127.0.0.1:1");
  auto synced = http::CallInProcess(ws.router, sync);
  ASSERT_EQ(synced.status, 200) << synced.body;
  // Still the single request made by RefreshCatalog above: the fake clock has not been moved, so
  // the sync falls within its 120 seconds.
  EXPECT_EQ(fake.Requests("GET /v1/models").size(), 1u);
  // There is no TearDown here, so the service is closed by hand while the clock and the fake still
  // exist.
  service->Close();
}

}  // namespace
}  // namespace zolvex::handler
