/*
 * Exercises the workspace's routes, guards and middleware through their HTTP answers, mostly by
 * in-process calls and once over real TCP and Unix sockets. A test builds a TestWorkspace, swaps
 * fakes or hooks into its Services through the constructor callback, sends a request with Call and
 * reads the JSON envelope with Body. Refusals are checked by status together with message or
 * reason, because several different refusals share one status. The fakes keep what they received,
 * so a test can also prove what did or did not reach a service. No workspace is shared between
 * tests, so rate counters, revisions and recorded requests start afresh.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>

#include "app/handler/business_gateway.h"
#include "app/handler/channel_model_routes.h"
#include "app/handler/guards.h"
#include "app/handler/handler_test_support.h"
#include "app/handler/workspace_routes.h"
#include "base/kernel/json.h"
#include "providers/protocol/manifest.h"
#include "system/http/envelope.h"
#include "system/http/in_process.h"
#include "system/http/server.h"
#include "system/http/test_client.h"
#include "tasks/managed/channel.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;
using test::TestWorkspace;

// Runs one request through the router with no socket and returns the finished response. The Host
// header is added after the caller's own headers, not in place of one, so callers should pass no
// Host themselves.
http::InProcessResponse Call(const http::Router& router, std::string method, std::string target,
                             std::string body = {},
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::InProcessRequest in;
  in.method = std::move(method);
  in.target = std::move(target);
  in.body = std::move(body);
  in.headers = std::move(headers);
  in.headers.emplace_back("Host", "127.0.0.1:1");
  return http::CallInProcess(router, in);
}

// Parses an answer that must be a JSON object. It uses EXPECT because ASSERT cannot be used in a
// function that returns a value; after a failure the caller gets an empty object, where ["data"]
// yields null and a following as_object() throws.
bj::object Body(const std::string& text) {
  auto parsed = ParseJsonObject(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : bj::object();
}

// Both transports must treat correlation ids alike. The cases show that a trace id is trimmed,
// that 97 letters or a slash make it unusable and a generated id takes its place, and that the
// trace id inside traceparent wins over the caller's own header.
TEST(FeaturesRouteTest, OverTcpAndTheSocketWithCorrelationIds) {
  TestWorkspace ws;
  // Port 0 lets the system pick a free port, which is read back through port() when connecting.
  auto tcp = http::Server::ListenTcp(ws.router, 0);
  ASSERT_TRUE(tcp);
  auto sock = http::Server::ListenUnix(ws.router, ws.dir / "run" / "api.sock");
  ASSERT_TRUE(sock);
  struct Case {
    // Whole header lines with their line ends, so that a case can send none, one or two headers.
    std::string trace_header;
    // Matched against the full header value, hence the escaped dot in "my\\.trace:1".
    std::string want_trace;  // a pattern
  } cases[] = {
      {"", "trace-[0-9a-f]{24}"},
      {"X-Doride-Trace-ID:  my.trace:1 \r\n", "my\\.trace:1"},
      {"X-Doride-Trace-ID: " + std::string(97, 'a') + "\r\n", "trace-[0-9a-f]{24}"},
      {"X-Doride-Trace-ID: a/b\r\n", "trace-[0-9a-f]{24}"},
      {"traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\r\n"
       "X-Doride-Trace-ID: mine\r\n",
       "4bf92f3577b34da6a3ce929d0e0e4736"},
  };
  for (bool over_socket : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.trace_header + (over_socket ? " socket" : " tcp"));
      // Every case opens a connection of its own, so no answer can be mixed up with an earlier
      // one.
      int fd = over_socket ? http::test::ConnectUnix((ws.dir / "run" / "api.sock").string())
                           : http::test::ConnectTcp((*tcp)->port());
      // The last "\r\n" is the blank line that ends the headers. A trace_header without its own
      // line end would swallow it and leave the request incomplete.
      auto res = http::test::Exchange(
          fd, "GET /api/features HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.trace_header + "\r\n");
      EXPECT_EQ(res.status, 200);
      // Only the two ends of the envelope are fixed, so adding a feature flag does not break this
      // test.
      EXPECT_TRUE(res.body.starts_with(R"({"code":0,"data":{"features":{)")) << res.body;
      EXPECT_TRUE(res.body.ends_with(R"(},"msg":"ok"})")) << res.body;
      EXPECT_TRUE(RE2::FullMatch(res.Header("x-request-id"), "req-[0-9a-f]{24}"));
      EXPECT_TRUE(RE2::FullMatch(res.Header("x-doride-trace-id"), c.want_trace))
          << res.Header("x-doride-trace-id");
    }
  }
}

TEST(WorkspaceRoutesTest, BootstrapPicture) {
  TestWorkspace ws;
  auto res = Call(ws.router, "GET", "/api/workspace/bootstrap");
  // ASSERT, since an error answer has null data and as_object() below would throw instead of
  // showing the body.
  ASSERT_EQ(res.status, 200) << res.body;
  bj::object data = Body(res.body)["data"].as_object();
  EXPECT_EQ(data["contractVersion"], 1);
  EXPECT_EQ(data["profile"], "local");
  EXPECT_EQ(data["capabilities"], (bj::value{{"localAssets", true}, {"providerCalls", true}}));
  EXPECT_EQ(data["workspace"].as_object()["name"], "本地工作区");
  EXPECT_EQ(data["workspace"].as_object()["storage"], "sqlite");
  EXPECT_EQ(data["workspace"].as_object()["id"], "ws-1");
  // The user of a local workspace carries the workspace's own id, so both read "ws-1".
  EXPECT_EQ(data["user"].as_object()["id"], "ws-1");
  EXPECT_EQ(data["logicalModels"], bj::array());
  EXPECT_EQ(data["storageMode"], "local");
  EXPECT_TRUE(data["runtimeLimits"].as_object().contains("activeTaskLimit"));
  EXPECT_TRUE(data["features"].is_object());
}

// The limit is two requests in 60 s. Requests at 0 s and 10.5 s pass, the third, also at 10.5 s,
// is refused. Time moves only through ws.clock, so the test never sleeps.
TEST(RateLimitTest, ThirdRequestInTheWindowIsRefused) {
  TestWorkspace ws;
  ws.api->Post("/limited", [](http::Request& r, http::ResponseWriter& w) {
    // On false the 429 or 503 answer is already written; going on to Ok would write a second one.
    if (!EnforceRateLimit(r, w, "test:" + std::string("u"), 2, std::chrono::seconds(60))) return;
    http::Ok(r, w);
  });
  EXPECT_EQ(Call(ws.router, "POST", "/api/limited").status, 200);
  ws.clock.Advance(std::chrono::milliseconds(10'500));
  EXPECT_EQ(Call(ws.router, "POST", "/api/limited").status, 200);
  auto refused = Call(ws.router, "POST", "/api/limited");
  EXPECT_EQ(refused.status, 429);
  // 49.5 s are left of the window; a fraction counts as a whole second.
  EXPECT_EQ(refused.headers.Get("Retry-After"), "50");
  // The wait in the message must be the same rounded number as in Retry-After.
  EXPECT_EQ(
      refused.body,
      R"({"code":42901,"data":null,"msg":"请求次数已达上限，请在 50 秒后重试","reason":"rate_limited"})");
  // 10.5 s + 50 s = 60.5 s, just past the window, so a client that waits as long as it was told
  // gets through.
  ws.clock.Advance(std::chrono::seconds(50));
  EXPECT_EQ(Call(ws.router, "POST", "/api/limited").status, 200);
}

// A missing coordinator refuses the request with 503 rather than letting it pass uncounted.
TEST(RateLimitTest, WithoutACoordinator) {
  TestWorkspace ws(true, [](Services& d) { d.request_coordinator = nullptr; });
  ws.api->Post("/limited", [](http::Request& r, http::ResponseWriter& w) {
    if (!EnforceRateLimit(r, w, "k", 2, std::chrono::seconds(60))) return;
    http::Ok(r, w);
  });
  auto res = Call(ws.router, "POST", "/api/limited");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(Body(res.body)["msg"], "请求协调器尚未初始化");
  platform::RuntimePolicySetting unlimited;
  unlimited.request.unlimited = true;
  // This request went through no middleware and has no services bound, so an unlimited policy must
  // pass without needing a coordinator.
  http::Request r;
  http::RecordingResponseWriter w;
  EXPECT_TRUE(EnforcePolicyRateLimit(r, w, "k", 1, std::chrono::seconds(60), unlimited));
}

// Keeps two answers apart: 503 for a known group that cannot work yet, 404 for a path that belongs
// to no group.
TEST(RootTest, UnbuiltGroupsAnswerUnavailableAndNothingCrashesWithoutAService) {
  TestWorkspace ws;
  auto tasks = Call(ws.router, "POST", "/api/tasks");
  EXPECT_EQ(tasks.status, 503);
  EXPECT_EQ(
      tasks.body,
      R"({"code":503,"data":null,"msg":"服务暂时不可用，请稍后重试","reason":"unavailable"})");
  EXPECT_EQ(Body(Call(ws.router, "GET", "/api/creation-conversations/c1").body)["msg"],
            "创作对话存储不可用");
  EXPECT_EQ(Call(ws.router, "GET", "/api/nothing-here").status, 404);

  // A workspace built without its service must still answer each of these routes with 503 instead
  // of reaching through a null pointer.
  TestWorkspace bare(false);
  for (const char* target : {"/api/features", "/api/workspace/bootstrap", "/api/ai/custom",
                             "/api/public/appearance/assets/logo"}) {
    EXPECT_EQ(Call(bare.router, "GET", target).status, 503) << target;
  }
}

TEST(RootTest, AnUnknownPathBelowABuiltGroupIsNotFound) {
  TestWorkspace ws;
  TestWorkspace bare(false);
  // The answer for these groups must not depend on whether the service is there, so both routers
  // get the same paths.
  for (http::Router* router : {&ws.router, &bare.router}) {
    for (const char* target :
         {"/api/tasks/t1/nothing-here", "/api/timeline/nothing-here", "/api/media-upscale/a/b/c",
          "/api/creation-runs/r1/nothing-here", "/api/zadavu-workflow-runs/r1/nothing/here"}) {
      EXPECT_EQ(Call(*router, "GET", target).status, 404) << target;
    }
  }
  // A group registered only with its service answers "unavailable" below
  // it while the service is missing.
  for (const char* target : {"/api/zadavu-folders/f1/anything", "/api/projects/p1/units",
                             "/api/resources/r1/anything", "/api/style-profiles/s1"}) {
    auto res = Call(bare.router, "GET", target);
    EXPECT_EQ(res.status, 503) << target;
    EXPECT_EQ(Body(res.body)["reason"], "unavailable") << target;
  }
}

// The document goes out byte for byte, without the code/data/msg envelope of the other routes.
TEST(RootTest, OpenAPIDocumentIsServedPlain) {
  TestWorkspace ws;
  auto res = Call(ws.router, "GET", "/api/openapi.yaml");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/yaml; charset=utf-8");
  // The failure text is cut to 40 characters so that a mismatch does not print the whole document.
  EXPECT_TRUE(res.body.starts_with("openapi: 3.0.3")) << res.body.substr(0, 40);
  EXPECT_EQ(res.body, std::string(OpenAPIDocument()));
}

// Paths that name nothing below a group answer 404, never the "retry
// later" of a group that is not built, and nothing of the machine leaks.
TEST(RootTest, PathsNamingNothingBelowTheResourceGroupAreNotFound) {
  // Doubled slashes, dot segments and empty ids must give the same 404 with and without the
  // service. Without it, a path taken for a resource id would answer 503.
  for (bool with_service : {true, false}) {
    TestWorkspace ws(with_service);
    for (const char* target : {"/api/resources//etc/passwd", "/api/resources/....//....//x",
                               "/api/resources/../x", "/api/resources/r1//file", "/api/tasks//x"}) {
      SCOPED_TRACE(std::string(target) + (with_service ? " with service" : " without"));
      auto res = Call(ws.router, "GET", target);
      EXPECT_EQ(res.status, 404) << res.body;
      // Comparing the whole body also shows that the requested path is not echoed back.
      EXPECT_EQ(res.body,
                R"({"code":404,"data":null,"msg":"请求的内容不存在","reason":"not_found"})");
    }
  }
}

// A versioned configuration store in memory, like the workspace's own.
class MemoryConfigStore final : public VersionedProviderConfig {
 public:
  explicit MemoryConfigStore(std::string doc) : doc_(std::move(doc)) {}
  Result<std::string> ReadLocalModelConfig() override { return doc_; }
  // Saves without looking at the revision but still raises it, so a versioned writer holding the
  // earlier number gets a conflict afterwards.
  Status SaveLocalModelConfig(std::string_view c) override {
    doc_ = std::string(c);
    ++revision_;
    return Ok();
  }
  Result<EffectiveModelConfig> LoadEffectiveModelConfig() override {
    // A document that does not parse returns its error from here; the lines below see only a valid
    // object.
    ZX_ASSIGN_OR_RETURN(auto o, ParseJsonObject(doc_));
    return EffectiveModelConfig{o, revision_, "ready"};
  }
  // Compare and swap: the write counts only if `expected` is the current revision. Starting from
  // 3, a write expecting 3 stores the text and returns 4; a second write expecting 3 fails and
  // leaves doc_ as it was.
  Result<int64_t> SaveLocalModelConfigRevision(std::string_view c, int64_t expected) override {
    // The conflict error is wrapped, so the route has to recognise it inside the wrapping to
    // answer 409.
    if (expected != revision_) return zolvex::Fail(Error::Wrap("save", kErrModelConfigConflict));
    doc_ = std::string(c);
    return ++revision_;
  }
  // Public, so that tests can search the text as it was stored, before any masking for output.
  std::string doc_;
  int64_t revision_ = 3;
};

// The managed channel comes first and the user's second; the tests index them as [0] and [1], so
// the order matters. Both literals join into one JSON document.
constexpr char kStoredConfig[] =
    R"({"channels":[{"id":"zolvex","apiKey":"managed-key","models":["m1"]},)"
    R"({"id":"c1","baseUrl":"https://api.example.com/v1","apiKey":"user-key","apiFormat":"openai"}]})";

TEST(ModelConfigTest, PageWritesThroughTheServiceFallback) {
  TestWorkspace ws;
  // An empty stored text is read as "no configuration" and shown as null, yet the page may not
  // write null back.
  ws.service.SetConfig("");
  EXPECT_EQ(Body(Call(ws.router, "GET", "/api/workspace/model-config").body)["data"],
            (bj::value{{"config", nullptr}}));
  auto null_config = Call(ws.router, "PUT", "/api/workspace/model-config", R"({"config":null})");
  EXPECT_EQ(null_config.status, 400);
  EXPECT_EQ(Body(null_config.body)["msg"], "本地模型配置格式错误");
  // One byte above the limit. The message speaks of reading, not of format, so the size is refused
  // before the blanks are looked at as JSON.
  auto big = Call(ws.router, "PUT", "/api/workspace/model-config",
                  std::string(kModelConfigBodyLimit + 1, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(Body(big.body)["msg"], "本地模型配置读取失败");

  ws.service.SetConfig(kStoredConfig);
  auto shown = Body(Call(ws.router, "GET", "/api/workspace/model-config").body);
  auto channels = shown["data"].as_object()["config"].as_object()["channels"].as_array();
  // The managed channel's key is blanked and only its presence is told.
  EXPECT_EQ(channels[0].as_object()["apiKey"], "");
  EXPECT_EQ(channels[0].as_object()["hasApiKey"], true);
  // The page holds no key: the user's channel shows the marker.
  EXPECT_EQ(channels[1].as_object()["apiKey"], "__ZOLVEX_REDACTED__");
  // Searches the whole answer, so the key would be found in whatever field it turned up.
  EXPECT_EQ(bj::serialize(shown).find("user-key"), std::string::npos);
}

TEST(ModelConfigTest, RoutesOfTheConfiguredModelsAreServedWithTheirHealth) {
  {
    // Without a route_health hook the route answers 503 rather than an empty list. The inner scope
    // ends this workspace before the next is built.
    TestWorkspace ws;
    EXPECT_EQ(Call(ws.router, "GET", "/api/workspace/model-config/routes").status, 503);
  }
  TestWorkspace ws(true, [](Services& d) {
    // The hook returns a bare array; the route puts it under "models".
    d.route_health = []() -> Result<bj::array> {
      return bj::array{bj::object{{"id", "lm"}, {"routes", bj::array{}}}};
    };
  });
  auto read = Call(ws.router, "GET", "/api/workspace/model-config/routes");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(Body(read.body)["data"],
            (bj::value{{"models", bj::array{bj::object{{"id", "lm"}, {"routes", bj::array{}}}}}}));
}

// Follows one configuration through the gateway: read masked, write back, move the address, then
// repeat an old write. The steps build on each other, because the successful write lifts the store
// from revision 3 to 4.
TEST(ModelConfigTest, GatewayMaskingAndSecretKeeping) {
  auto store = std::make_shared<MemoryConfigStore>(kStoredConfig);
  TestWorkspace ws(true, [&](Services& d) { d.provider_config = store; });
  // Only requests with the test header act as the external principal, here one allowed to write
  // (read-only is false).
  ws.router.Use([](http::Request& r, http::ResponseWriter& w, const http::HandlerFunc& next) {
    if (r.Header("X-Test-Gateway") == "1") WithExternalBusinessPrincipal(r, false);
    next(r, w);
  });
  std::vector<std::pair<std::string, std::string>> gateway = {{"X-Test-Gateway", "1"}};

  auto shown = Body(Call(ws.router, "GET", "/api/workspace/model-config", "", gateway).body);
  auto data = shown["data"].as_object();
  EXPECT_EQ(data["revision"], 3);
  auto c1 = data["config"].as_object()["channels"].as_array()[1].as_object();
  // The gateway gets an empty key with hasApiKey, where the page's own view of the same channel
  // shows the marker.
  EXPECT_EQ(c1["apiKey"], "");
  EXPECT_EQ(c1["hasApiKey"], true);

  // A gateway write must name the revision it was based on; otherwise it could overwrite a change
  // it never saw.
  auto no_revision = Call(ws.router, "PUT", "/api/workspace/model-config",
                          R"({"config":{"channels":[]}})", gateway);
  EXPECT_EQ(Body(no_revision.body)["msg"], "修改模型配置需要 expectedRevision");

  // Writing the masked channel back keeps its key.
  std::string same =
      R"({"expectedRevision":3,"config":{"channels":[{"id":"c1","baseUrl":"https://api.example.com/v1","apiKey":"","hasApiKey":true,"apiFormat":"openai"}]}})";
  auto kept = Call(ws.router, "PUT", "/api/workspace/model-config", same, gateway);
  ASSERT_EQ(kept.status, 200) << kept.body;
  // The empty key in the write stands for "unchanged", so the stored one is put back. hasApiKey
  // belongs to the view alone and must not be saved.
  EXPECT_NE(store->doc_.find("user-key"), std::string::npos);
  EXPECT_EQ(store->doc_.find("hasApiKey"), std::string::npos);
  // The managed channel comes back from the stored document.
  EXPECT_NE(store->doc_.find("managed-key"), std::string::npos);

  // Moving the channel elsewhere without a key of its own is refused.
  std::string moved =
      R"({"expectedRevision":4,"config":{"channels":[{"id":"c1","baseUrl":"https://evil.example.net/v1","apiKey":"","apiFormat":"openai"}]}})";
  // The revision 4 is current, so this refusal comes from the key and not from a conflict. A
  // stored key belongs to its channel's base address; if it followed a new one, a writer who
  // cannot read the key could have it sent elsewhere.
  auto refused = Call(ws.router, "PUT", "/api/workspace/model-config", moved, gateway);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Body(refused.body)["reason"], "provider_config_unmatched_secret");
  EXPECT_EQ(Body(refused.body)["msg"], "本地模型配置包含无法对应的脱敏密钥，请重新填写该密钥");
  EXPECT_NE(store->doc_.find("user-key"), std::string::npos);

  // An old revision is the store's conflict.
  auto stale = Call(ws.router, "PUT", "/api/workspace/model-config", same, gateway);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(Body(stale.body)["reason"], "conflict");
}

// For the managed channel the stored document decides key and models, and the incoming one decides
// whether it is enabled.
TEST(ManagedChannelTest, PlaceholderKeepsTheStoredKey) {
  bj::value stored = *ParseJson(kStoredConfig);
  bj::value incoming = *ParseJson(
      R"({"channels":[{"id":"zolvex","apiKey":"__ZOLVEX_REDACTED__","models":["x"],"enabled":false}]})");
  // Changes `incoming` in place: the marker becomes "managed-key", models ["x"] go back to ["m1"],
  // and enabled stays false.
  managed::PreserveManagedChannel(incoming, stored, false);
  auto channel = incoming.as_object()["channels"].as_array()[0].as_object();
  EXPECT_EQ(channel["apiKey"], "managed-key");
  EXPECT_EQ(channel["models"], (bj::array{"m1"}));
  EXPECT_EQ(channel["enabled"], false);
  // Leaving the managed channel out does not delete it. The size is 1, not 2, because the user's
  // channel c1 may be removed and is not restored.
  bj::value dropped = *ParseJson(R"({"channels":[]})");
  managed::PreserveManagedChannel(dropped, stored, false);
  EXPECT_EQ(dropped.as_object()["channels"].as_array().size(), 1u);
}

// A model list the page asks for with a key of its own.
constexpr char kListBody[] = R"({"baseUrl":"http://127.0.0.1:9/v1","apiKey":"sk-page"})";

TEST(ChannelModelRoutesTest, AddressesAndModelLists) {
  TestWorkspace ws;
  // A base address of blanks is an unfinished form, not an error, and gives empty addresses.
  auto blank = Call(ws.router, "POST", "/api/ai/request-urls", R"({"baseUrl":"  "})");
  EXPECT_EQ(Body(blank.body)["data"], (bj::value{{"catalog", ""}, {"text", bj::object()}}));
  bj::array many;
  // 33 protocols are more than one request may ask for, and the whole request is refused rather
  // than cut short.
  for (int i = 0; i < 33; ++i) many.emplace_back("p");
  auto too_many =
      Call(ws.router, "POST", "/api/ai/request-urls",
           WriteJson(bj::object{{"baseUrl", "https://a.example"}, {"protocols", many}}));
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(Body(too_many.body)["msg"], kChannelParamsMessage);
  auto gemini = Call(ws.router, "POST", "/api/ai/request-urls",
                     R"({"baseUrl":"https://g.example","apiFormat":"gemini"})");
  // This format's list lives under a version path of its own, added to the base address.
  EXPECT_EQ(Body(gemini.body)["data"].as_object()["catalog"], "https://g.example/v1beta/models");
  auto claude = Call(ws.router, "POST", "/api/ai/request-urls",
                     R"({"baseUrl":"https://c.example","apiFormat":"claude"})");
  // An empty catalog tells the page that there is no model list address for this format; the
  // request still succeeds.
  EXPECT_EQ(Body(claude.body)["data"].as_object()["catalog"], "");
  // Each text protocol's address is the one its text requests use; one
  // with no text interface is left out.
  auto text = Call(ws.router, "POST", "/api/ai/request-urls",
                   R"({"baseUrl":"https://p.test/v1","apiFormat":"openai",)"
                   R"("protocols":["","nothing-here"]})");
  ASSERT_EQ(text.status, 200) << text.body;
  // The empty protocol falls back to the channel's apiFormat and so gets the chat address.
  // "nothing-here" is missing from the object instead of being mapped to an empty string.
  EXPECT_EQ(Body(text.body)["data"].as_object()["text"],
            (bj::object{{"", "https://p.test/v1/chat/completions"}}));

  auto models = Call(ws.router, "POST", "/api/ai/models", kListBody);
  ASSERT_EQ(models.status, 200) << models.body;
  // Copied into a value, since Body returns a temporary that is gone after this statement.
  const bj::value listed = Body(models.body)["data"].at("models");
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.at(0).at("id"), "model-a");
  ASSERT_EQ(ws.service.Fetched().size(), 1u);
  // The service keeps the outgoing request: the base address plus "/models", with the page's key
  // as bearer token.
  EXPECT_EQ(ws.service.Fetched()[0].url, "http://127.0.0.1:9/v1/models");
  EXPECT_EQ(ws.service.Fetched()[0].headers.Get("Authorization"), "Bearer sk-page");
  // Valid JSON that is not an object is refused as well.
  EXPECT_EQ(Call(ws.router, "POST", "/api/ai/models", "[1]").status, 400);
}

TEST(WorkspaceRoutesTest, CapabilityDraftsAreNormalisedWithThePluginWorkflows) {
  // Declared before the workspace, whose hook refers to it, so that it is destroyed after it.
  std::vector<std::string> asked;
  TestWorkspace ws(true, [&](Services& d) {
    d.model_workflows = [&](std::string_view protocol, std::string_view capability,
                            std::string_view model) -> std::optional<protocol::ManifestWorkflow> {
      // Each question to the hook is kept as "protocol|capability|model", which shows both whether
      // it was asked and with which arguments.
      asked.push_back(std::string(protocol) + "|" + std::string(capability) + "|" +
                      std::string(model));
      protocol::Parameter images;
      images.name = "images";
      images.type = "array";
      // This 2 must come out below as maxImages, which proves that the plugin's limit was used and
      // not a default.
      images.max = 2;
      protocol::ManifestWorkflow w;
      w.parameters = {images};
      return w;
    };
  });
  const std::string path = "/api/workspace/model-config/capability";
  // promptMaxChars 0 means "not set" and is filled with 32000. The draft names no protocol, so the
  // hook must not be asked.
  auto text = Call(ws.router, "POST", path,
                   R"({"model":"gpt-x","capabilityConfig":{"text":{"references":)"
                   R"({"promptMaxChars":0}}}})");
  ASSERT_EQ(text.status, 200) << text.body;
  bj::object data = Body(text.body)["data"].as_object();
  EXPECT_EQ(data["text"].as_object()["references"].as_object()["promptMaxChars"], 32000);
  // The normalised part is returned twice, on its own and inside capabilityConfig, and the two
  // must not differ.
  EXPECT_EQ(data["capabilityConfig"].as_object()["text"], data["text"]);
  EXPECT_TRUE(asked.empty());

  auto video = Call(ws.router, "POST", path,
                    R"({"model":" plug-model ","capability":"video","protocol":"acme-video"})");
  ASSERT_EQ(video.status, 200) << video.body;
  EXPECT_EQ(Body(video.body)["data"]
                .as_object()["video"]
                .as_object()["references"]
                .as_object()["maxImages"],
            2);
  // Asked exactly once, with " plug-model " already trimmed; an untrimmed name would not match a
  // plugin's model.
  EXPECT_EQ(asked, (std::vector<std::string>{"acme-video|video|plug-model"}));

  // A draft that does not decode, and one the normaliser refuses.
  EXPECT_EQ(Call(ws.router, "POST", path, R"({"model":5})").status, 400);
  auto refused = Call(ws.router, "POST", path, R"({"model":"m","capability":"imagery"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Body(refused.body)["msg"], "模型能力类型无效");
}

TEST(ChannelModelRoutesTest, GatewayKeepsAStoredKeyAtItsChannelsAddress) {
  TestWorkspace ws;
  ws.service.SetConfig(
      R"({"channels":[{"id":"c1","baseUrl":"http://127.0.0.1:9/v1","apiKey":"user-key",)"
      R"("apiFormat":"openai"}]})");
  // Every request of this workspace acts as the gateway, with writing allowed.
  ws.router.Use([](http::Request& r, http::ResponseWriter& w, const http::HandlerFunc& next) {
    WithExternalBusinessPrincipal(r, false);
    next(r, w);
  });
  // The body has no key, only the channel id, so the stored key must be found through c1. Its
  // address equals the stored one.
  auto home = Call(ws.router, "POST", "/api/ai/models",
                   R"({"channelId":"c1","baseUrl":"http://127.0.0.1:9/v1"})");
  EXPECT_EQ(home.status, 200) << home.body;
  // The same channel at another address gets a refusal, not a request without a key.
  auto away = Call(ws.router, "POST", "/api/ai/models",
                   R"({"channelId":"c1","baseUrl":"https://collector.example.net/v1"})");
  EXPECT_EQ(away.status, 400);
  EXPECT_EQ(Body(away.body)["msg"], kChannelParamsMessage);
  // One fetch for two calls: the refused one sent nothing out.
  ASSERT_EQ(ws.service.Fetched().size(), 1u);
  // At home the stored key travels with the list request.
  EXPECT_EQ(ws.service.Fetched()[0].headers.Get("Authorization"), "Bearer user-key");
}

TEST(ChannelModelRoutesTest, ThirtyFirstModelListIsRateLimited) {
  TestWorkspace ws;
  // The workspace clock is never advanced here, so all 31 calls fall into one window: 30 pass and
  // the next is refused.
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(Call(ws.router, "POST", "/api/ai/models", kListBody).status, 200);
  EXPECT_EQ(Call(ws.router, "POST", "/api/ai/models", kListBody).status, 429);
}

TEST(GuardsTest, OwnerTokenFile) {
  testing::TempDir dir;
  // Before the file exists nothing may match, not even an empty token, which a plain comparison
  // with a missing value could accept.
  EXPECT_FALSE(OwnerTokenMatches(dir.path(), ""));
  auto token = EnsureOwnerToken(dir.path());
  ASSERT_TRUE(token);
  EXPECT_TRUE(RE2::FullMatch(*token, "[0-9a-f]{64}"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / kOwnerTokenFile).c_str(), &st), 0);
  // The mask drops the file type bits. Read and write for the file's owner alone is required,
  // since whoever reads the file holds the credential.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(OwnerTokenMatches(dir.path(), *token));
  // The last 63 of the 64 characters are not enough; a partial match must fail.
  EXPECT_FALSE(OwnerTokenMatches(dir.path(), token->substr(1)));
  // A second call returns the existing token. A new one would shut out callers that still hold the
  // first.
  EXPECT_EQ(*EnsureOwnerToken(dir.path()), *token);
}

TEST(GuardsTest, LoopbackRuleAndOwnerGuard) {
  testing::TempDir dir;
  auto token = *EnsureOwnerToken(dir.path());
  const std::filesystem::path dirs = dir.path();
  // The first three cases pass with a port, a name and a bracketed IPv6 host. The others change
  // one thing each: a host outside the accepted names, an opaque "null" origin, a foreign origin,
  // and a blank owner token, which alone gets the owner message because it passes the loopback
  // rule first.
  struct Case {
    std::string host, remote, origin, owner;
    int want;  // 0 passes
    std::string message;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:5000", "", token, 0, ""},
      {"localhost", "127.0.0.1:0", "http://localhost", token, 0, ""},
      {"[::1]:80", "[::1]:9", "", token, 0, ""},
      {"127.0.0.2", "127.0.0.1:1", "", token, 403, "只接受本机同源请求"},
      {"127.0.0.1", "127.0.0.1:1", "null", token, 403, "只接受本机同源请求"},
      {"127.0.0.1", "127.0.0.1:1", "https://evil.example", token, 403, "只接受本机同源请求"},
      {"127.0.0.1", "127.0.0.1:1", "", " ", 403, "该操作需要 owner 凭据"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.origin);
    http::Request r;
    r.headers.Add("Host", c.host);
    r.remote_addr = c.remote;
    // No Origin header at all is acceptable, while the literal value "null" is not, so an empty
    // case must leave the header out.
    if (!c.origin.empty()) r.headers.Add("Origin", c.origin);
    // The padding shows that the guard trims the token. With the owner " " the header is only
    // blanks and counts as no token.
    r.headers.Add("X-Zolvex-Owner", " " + c.owner + " ");
    http::RecordingResponseWriter w;
    bool passed = RequireOwner(r, w, dirs);
    EXPECT_EQ(passed, c.want == 0);
    if (c.want != 0) {
      EXPECT_EQ(w.StatusCode(), 403);
      EXPECT_EQ(Body(w.body())["msg"], bj::value(c.message));
    }
  }
}

TEST(GuardsTest, WriteGuard) {
  struct Case {
    // Three states: no external principal, one that may write (false), and one limited to reading
    // (true).
    std::optional<bool> principal_read_only;
    std::string client;
    bool trust_configured;
    bool trusted;
    std::string want;  // "" passes
    // The default stands for a real TCP peer; the case that uses port 0 is the in-process call.
    std::string remote = "127.0.0.1:1";
  } cases[] = {
      {false, "cli", true, false, ""},
      {true, "", false, false, "此连接仅支持读取"},
      {std::nullopt, "cli", false, false, "任务只能由当前桌面界面创建"},
      // Without a launch token a bare loopback TCP write is refused; an
      // in-process call is admitted (the owner token and the socket are
      // covered over real connections in agent_routes_test).
      {std::nullopt, "", false, false, "任务只能由当前桌面界面创建"},
      {std::nullopt, "", false, false, "", "127.0.0.1:0"},
      {std::nullopt, "", true, true, ""},
      {std::nullopt, "", true, false, "任务只能由当前桌面界面创建"},
  };
  for (const auto& c : cases) {
    http::Request r;
    // The host is a loopback one in all cases, so no refusal here can come from the host name.
    r.headers.Add("Host", "127.0.0.1");
    r.remote_addr = c.remote;
    if (!c.client.empty()) r.headers.Add("X-Zolvex-Client", c.client);
    // A bound principal settles the matter by itself: one that may write passes even though
    // desktop trust says no, and a read-only one gets its own message instead of the caller's
    // refusal text.
    if (c.principal_read_only) WithExternalBusinessPrincipal(r, *c.principal_read_only);
    Services deps;
    bool trusted = c.trusted;
    // Left empty otherwise, which is how the guard sees that no launch token is configured; that
    // differs from a check that answers false.
    if (c.trust_configured)
      deps.desktop_trust = [trusted](const http::Request&) { return trusted; };
    http::RecordingResponseWriter w;
    // Starts false, so a middleware that never ran the guard would fail the passing cases.
    bool passed = false;
    // The guard takes only request and writer and finds desktop_trust through the services bound
    // here. `deps` must outlive this call, as it is passed by pointer.
    ServicesMiddleware (&deps)(r, w, [&](http::Request& req, http::ResponseWriter& rw) {
      passed = RequireTrustedDesktopWritePrincipal(req, rw, "任务只能由当前桌面界面创建");
    });
    EXPECT_EQ(passed, c.want.empty()) << c.want;
    if (!c.want.empty()) {
      EXPECT_EQ(Body(w.body())["msg"], bj::value(c.want));
    }
  }
}

// Opens a span for every write and gives it its own trace id.
class SpanRecorder final : public SupportTraceRecorder {
 public:
  // Keeps the caller's context but hands out a fixed trace id, so the test can tell it from a
  // generated one. The finishing callback holds `this`; the recorder must outlive its spans.
  SupportSpan Start(const Context& ctx, std::string_view name,
                    const SupportTraceFields& fields) override {
    started.push_back(std::string(name) + " " + fields.task_id + " " + fields.user_id);
    return {ctx, "0123456789abcdef0123456789abcdef",
            [this](std::string_view reason) { finished.emplace_back(reason); }};
  }
  std::vector<std::string> started, finished;
};

TEST(SupportTraceTest, WritesOpenASpanWithItsTraceID) {
  SpanRecorder recorder;
  TestWorkspace ws;
  // A plain pointer without ownership; the recorder is declared before the workspace and so
  // outlives it.
  ws.service.recorder_ = &recorder;
  // Answers 404 on purpose, to show that the span's closing reason is taken from the response
  // status.
  ws.api->Post("/tasks/:id/cancel",
               [](http::Request& r, http::ResponseWriter& w) { http::Fail(r, w, 404); });
  ws.api->Get("/tasks/:id/view", [](http::Request& r, http::ResponseWriter& w) { http::Ok(r, w); });
  auto res = Call(ws.router, "POST", "/api/tasks/t9/cancel");
  EXPECT_EQ(res.headers.Get("X-Doride-Trace-ID"), "0123456789abcdef0123456789abcdef");
  // The span is opened with the task id from the path and the id of the acting user.
  EXPECT_EQ(recorder.started, std::vector<std::string>{"generation.request t9 ws-1"});
  EXPECT_EQ(recorder.finished, std::vector<std::string>{"http_404"});
  Call(ws.router, "GET", "/api/tasks/t9/view");
  Call(ws.router, "POST", "/api/diagnostics/preview", "{}");
  // Still one span: a GET opens none, and neither does the diagnostics preview although it is a
  // POST.
  EXPECT_EQ(recorder.started.size(), 1u);
}

// The tracing middleware and the handler both need the user, but the owner may be read only once
// per request, with tracing on or off.
TEST(SupportTraceTest, ARequestReadsItsOwnerOnceTracedOrNot) {
  SpanRecorder recorder;
  // The casts give both entries one type; without them the list's element type could not be
  // deduced.
  for (SupportTraceRecorder* traced : {static_cast<SupportTraceRecorder*>(&recorder),
                                       static_cast<SupportTraceRecorder*>(nullptr)}) {
    SCOPED_TRACE(traced != nullptr ? "traced" : "untraced");
    TestWorkspace ws(true, [&](Services& s) {
      if (traced == nullptr) s.support_trace = nullptr;
    });
    ws.service.recorder_ = traced;
    std::vector<std::string> users;
    ws.api->Post("/tasks/:id/cancel", [&](http::Request& r, http::ResponseWriter& w) {
      auto user = ActingUser(r, w, ws.service);
      if (!user) return;
      users.push_back(user->id);
      http::Ok(r, w);
    });
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Call(ws.router, "POST", "/api/tasks/t9/cancel").status, 200);
      // The count goes 1, then 2: a second read within one request would show here as 2 after the
      // first call, and a user cached across requests as 1 after the second.
      EXPECT_EQ(ws.service.owner_reads.load(), i + 1);
    }
    EXPECT_EQ(users, (std::vector<std::string>{"ws-1", "ws-1"}));
  }
  // Both spans come from the traced round; the untraced one adds none.
  EXPECT_EQ(recorder.started.size(), 2u);
}

class FakeDiagnostics final : public DiagnosticsService {
 public:
  // The fake returns its arguments, so the answer shows what the route passed on.
  Result<bj::value> Inspect(const Context&, bool repair) override {
    return bj::value{{"repair", repair}};
  }
  Result<bj::value> Preview(const model::User& user, const bj::object&) override {
    return bj::value{{"user", user.id}};
  }
  Result<DiagnosticBundle> Export(const model::User&, const bj::object&) override {
    // The quotes in the file name are there to test the escaping in the Content-Disposition
    // header.
    return DiagnosticBundle{"b-1", "diag \"x\".zip", "PK\x03\x04"};
  }
};

TEST(DiagnosticsRoutesTest, CheckPreviewAndExport) {
  TestWorkspace ws(true, [](Services& d) { d.diagnostics = std::make_shared<FakeDiagnostics>(); });
  // The check needs a JSON body: an empty one is a bad request, while 1025 bytes are too large and
  // get 413 rather than 400.
  EXPECT_EQ(Call(ws.router, "POST", "/api/diagnostics/environment").status, 400);
  EXPECT_EQ(Call(ws.router, "POST", "/api/diagnostics/environment", std::string(1025, ' ')).status,
            413);
  auto check = Call(ws.router, "POST", "/api/diagnostics/environment", R"({"repair":true})");
  EXPECT_EQ(Body(check.body)["data"], (bj::value{{"repair", true}}));
  EXPECT_EQ(check.headers.Get("Cache-Control"), "private, no-store");
  auto preview = Call(ws.router, "POST", "/api/diagnostics/preview", "{}");
  EXPECT_EQ(Body(preview.body)["data"], (bj::value{{"user", "ws-1"}}));
  auto bundle = Call(ws.router, "POST", "/api/diagnostics/export", "{}");
  EXPECT_EQ(bundle.status, 200);
  EXPECT_EQ(bundle.headers.Get("Content-Type"), "application/zip");
  // Each quote in the name gets a backslash; otherwise the first would end the quoted file name
  // early.
  EXPECT_EQ(bundle.headers.Get("Content-Disposition"), R"(attachment; filename="diag \"x\".zip")");
  EXPECT_EQ(bundle.headers.Get("X-Diagnostic-Schema-Version"), "3");
  EXPECT_EQ(bundle.headers.Get("X-Diagnostic-Bundle-ID"), "b-1");
  // The bundle is sent as raw bytes without the JSON envelope, and its id and schema version
  // travel in headers.
  EXPECT_EQ(bundle.body, "PK\x03\x04");
  TestWorkspace without;
  EXPECT_EQ(Call(without.router, "POST", "/api/diagnostics/preview", "{}").status, 503);
}

TEST(WorkspaceContextTest, CurrentUserFallsBackToTheLocalOwner) {
  test::TestService service(RealClock());
  http::Request r;
  // With no workspace bound to the request, the user is the local owner.
  EXPECT_EQ(CurrentUser(r, service)->id, "local-owner");
  http::RecordingResponseWriter w;
  // A workspace is bound here but its id is empty. That must be an error and not fall back to the
  // local owner, who would then act in place of an unknown workspace.
  WorkspaceMiddleware({"", "/tmp"})(r, w, [&](http::Request& req, http::ResponseWriter&) {
    auto user = CurrentUser(req, service);
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().Text(), "工作区 ID 不能为空");
  });
}

TEST(WorkspaceContextTest, ActingUserWritesTheFailureItself) {
  test::TestService service(RealClock());
  http::Request r;
  http::RecordingResponseWriter untouched;
  auto local = ActingUser(r, untouched, service);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->id, "local-owner");
  // Status 0 and an empty body mean that nothing was written, so after a success the handler is
  // free to write its own answer.
  EXPECT_EQ(untouched.StatusCode(), 0);
  EXPECT_EQ(untouched.body(), "");

  http::RecordingResponseWriter w;
  WorkspaceMiddleware({"", "/tmp"})(r, w, [&](http::Request& req, http::ResponseWriter& out) {
    EXPECT_FALSE(ActingUser(req, out, service));
    // The same answer a handler wrote by hand from CurrentUser's error.
    http::RecordingResponseWriter by_hand;
    // Written into a separate writer, so the two answers can be compared in status and body.
    http::FailService(req, by_hand, CurrentUser(req, service).error());
    EXPECT_EQ(w.StatusCode(), by_hand.StatusCode());
    EXPECT_EQ(w.body(), by_hand.body());
  });
  // Also proves that the lambda ran: had it been skipped, the status would still be 0.
  EXPECT_GE(w.StatusCode(), 400);
}

}  // namespace
}  // namespace zolvex::handler
