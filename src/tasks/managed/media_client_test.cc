/*
 * Pins down how a MediaClient builds addresses, admits plain http, merges headers, bounds answers
 * and types its failures. Address, http and error-classification cases are standalone tests, while
 * most exchanges go through a fixture that owns a scripted service and records the requests its
 * observe hook is given. Such a test scripts answers for a method and path before sending, then
 * compares the returned exchange with what the service received. The last case obtains its client
 * through the generation layer's factory instead of the constructor.
 */
#include "tasks/managed/media_client.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/env.h"
#include "base/testing/fake_managed_service.h"
#include "providers/failure/errors.h"
#include "system/outbound/target_policy.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;

// The key carries a recognisable prefix, so a test can search recorded headers for it. Test mode
// is on because the service addresses used here are plain http.
generation::MediaClientSettings TestSettings(std::string base) {
  generation::MediaClientSettings s;
  s.base_url = std::move(base);
  s.api_key = "sk-canary-4d1f";
  s.allow_http_test = true;
  return s;
}

TEST(MediaEndpointTest, BasesAndPathsReachOneAddress) {
  const std::string origin = "http://127.0.0.1:9";
  // A trailing /v1, extra slashes, a query and a fragment must all vanish: base ".../v1//" with
  // "/v1/media/tasks" yields a single /v1.
  for (std::string base :
       {origin, origin + "/v1", origin + "/v1/", origin + "/v1//", origin + "/?q=1#frag"}) {
    MediaClient c(TestSettings(base));
    EXPECT_EQ(c.Endpoint("/media/tasks").value(), origin + "/v1/media/tasks") << base;
    EXPECT_EQ(c.Endpoint("/v1/media/tasks").value(), origin + "/v1/media/tasks") << base;
  }
  // A base path other than /v1 is kept, and the version segment goes after it.
  MediaClient api(TestSettings(origin + "/api"));
  EXPECT_EQ(api.Endpoint("/models").value(), origin + "/api/v1/models");
  MediaClient c(TestSettings(origin));
  // The version prefix is only recognised with a slash after it, so "/v1x" and a bare "/v1" count
  // as ordinary paths below /v1.
  EXPECT_EQ(c.Endpoint("/v1x").value(), origin + "/v1/v1x");
  EXPECT_EQ(c.Endpoint("/v1").value(), origin + "/v1/v1");

  // Construction accepts a bad base; the failure shows up when an address is asked for. A user and
  // password inside the URL also make it invalid.
  for (std::string bad : {"", "not a url", "http://user:pw@127.0.0.1/v1"}) {
    MediaClient broken(TestSettings(bad));
    auto r = broken.Endpoint("/models");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "模型服务地址无效");
  }
}

// Both conditions are needed: the setting must be on and the host must be loopback. The third
// client fails on its host, the strict one on its setting.
TEST(MediaEndpointTest, PlainHttpOnlyTowardsALoopbackTestOrigin) {
  EXPECT_TRUE(MediaClient(TestSettings("http://127.0.0.1:8080")).AllowHTTPTest());
  EXPECT_TRUE(MediaClient(TestSettings("http://localhost:8080/v1")).AllowHTTPTest());
  EXPECT_FALSE(MediaClient(TestSettings("http://media.example.com")).AllowHTTPTest());
  auto no_test = TestSettings("http://127.0.0.1:8080");
  no_test.allow_http_test = false;
  // Without the test mode the public rules hold: with private upstreams
  // switched off, plain http to this machine is refused.
  outbound::NetworkOptions no_private;
  no_private.policy = std::make_shared<const outbound::TargetPolicy>(
      FixedEnv({{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "0"}}), outbound::SystemHostLookup());
  outbound::Network network(no_private);
  MediaClientOptions options;
  // The options hold a bare pointer, so the network has to outlive the client built from them.
  options.network = &network;
  MediaClient strict(no_test, options);
  EXPECT_FALSE(strict.AllowHTTPTest());
  auto r = strict.Request(Context::Background(), "GET", "/models", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "媒体地址需要安全的 HTTPS 链接");
}

class MediaPlumbingTest : public ::testing::Test {
 protected:
  // The lower-case authorization and idempotency-key entries collide on purpose with headers the
  // client or its caller owns. Only x-channel-tag is expected on the wire.
  MediaClient Client() {
    auto s = TestSettings(service_.Origin());
    s.headers["authorization"] = {"Bearer stolen"};
    s.headers["idempotency-key"] = {"from-channel"};
    s.headers["x-channel-tag"] = {"blue"};
    // The hook captures the fixture and copies each request into it, so a client made here must
    // not outlive the test.
    s.hooks.observe = [this](const outbound::HttpRequest& r, const Context&,
                             const outbound::HttpResponse*, std::string_view, TimePoint,
                             const std::optional<Error>&) { observed_.push_back(r); };
    return MediaClient(std::move(s));
  }
  SentExchange Get(std::string_view path, int64_t limit = kMediaControlAnswerLimit) {
    MediaClient c = Client();
    auto prepared = c.Request(Context::Background(), "GET", path, nullptr);
    EXPECT_TRUE(prepared) << prepared.error().Text();
    return c.Send(*prepared, limit);
  }

  testing::FakeManagedService service_;
  std::vector<outbound::HttpRequest> observed_;
};

TEST_F(MediaPlumbingTest, HeadersOfTheChannelNeverReplaceTheKeyOrTheSubmissionIdentity) {
  MediaClient c = Client();
  json::value body = json::object{{"task_ref", "t-1"}};
  auto prepared = c.Request(Context::Background(), "POST", "/media/tasks", &body);
  ASSERT_TRUE(prepared);
  // The submission identity is set between Request and Send, so sending must not put the channel's
  // value back over it.
  prepared->request.headers.Set("Idempotency-Key", "t-1");
  service_.Script("POST /v1/media/tasks", {testing::ManagedAnswer::Json(200, "{}")});
  SentExchange sent = c.Send(*prepared, kMediaControlAnswerLimit);
  ASSERT_FALSE(sent.error) << sent.error->Text();
  auto got = service_.Requests("POST /v1/media/tasks");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer sk-canary-4d1f");
  EXPECT_EQ(got[0].Header("Idempotency-Key"), "t-1");
  EXPECT_EQ(got[0].Header("X-Channel-Tag"), "blue");
  EXPECT_EQ(got[0].Header("X-NoltAPI-Media-Protocol"), "managed-media-v1");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].body, R"({"task_ref":"t-1"})");

  // Without the caller's own header no channel value gets through either.
  auto bare = c.Request(Context::Background(), "POST", "/media/tasks", &body);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->request.headers.Has("Idempotency-Key"));

  // What the call log sees carries no key.
  ASSERT_FALSE(observed_.empty());
  // The service did receive the bearer key above, so this proves that the hook is handed headers
  // without it. The emptiness check before the loop stops it from passing on no requests.
  for (const auto& r : observed_) {
    for (const auto& [name, value] : r.headers.entries()) {
      EXPECT_EQ(value.find("sk-canary"), std::string::npos) << name;
    }
  }
}

TEST_F(MediaPlumbingTest, AnswersAreReadToTheirLimitWhateverTheStatus) {
  // 4194304 bytes is exactly the default control limit: that size passes and one byte more fails.
  const std::string exact(size_t{4194304}, 'a');
  // Scripted answers are used in order, so the loop below meets the oversized 200 first and the
  // oversized 500 second.
  service_.Script("GET /v1/big", {testing::ManagedAnswer::Json(200, exact),
                                  testing::ManagedAnswer::Json(200, exact + "b"),
                                  testing::ManagedAnswer::Json(500, exact + "b")});
  SentExchange ok = Get("/big");
  ASSERT_FALSE(ok.error) << ok.error->Text();
  EXPECT_EQ(ok.body.size(), exact.size());
  for (int i = 0; i < 2; ++i) {
    SentExchange over = Get("/big");
    ASSERT_TRUE(over.error);
    EXPECT_EQ(over.error->Text(), "媒体服务控制响应过大");
    // Size is judged before status: even the 500 comes back without a MediaHTTPError, so callers
    // cannot read a status code from it.
    EXPECT_EQ(over.error->As<failure::MediaHTTPError>(), nullptr);
  }
}

TEST_F(MediaPlumbingTest, FailedAnswersBecomeMediaHTTPErrors) {
  service_.Script("GET /v1/a", {testing::ManagedAnswer::Bare(502)});
  service_.Script(
      "GET /v1/b",
      {testing::ManagedAnswer::Json(
          422, R"({"error":{"code":"bad_model","category":"request","message":"模型不可用"}})")});
  // The redirect must surface as a 302 error and not be followed, which is why the service has to
  // show no request for /x at the end.
  service_.Script("GET /v1/c", {testing::ManagedAnswer::Redirect(302, service_.Origin() + "/x")});

  SentExchange a = Get("/a");
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->Text(), "媒体服务请求未能确认（HTTP 502）");
  ASSERT_NE(a.error->As<failure::MediaHTTPError>(), nullptr);
  EXPECT_EQ(a.error->As<failure::MediaHTTPError>()->status_code, 502);

  SentExchange b = Get("/b");
  ASSERT_TRUE(b.error);
  EXPECT_EQ(b.error->Text(), "模型不可用");
  EXPECT_EQ(b.error->As<failure::MediaHTTPError>()->task_error.code, "bad_model");
  EXPECT_TRUE(failure::IsDefiniteMediaRejection(*b.error));

  SentExchange c = Get("/c");
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->As<failure::MediaHTTPError>()->status_code, 302);
  EXPECT_FALSE(failure::IsDefiniteMediaRejection(*c.error));
  EXPECT_TRUE(service_.Requests("GET /x").empty());
}

// A definite rejection means the service refused the submission. Timeouts, conflicts, rate limits,
// redirects and server errors leave the outcome open, so 408, 409, 425 and 429 are excluded
// although they are 4xx.
TEST(MediaErrorTest, RejectionAndFinality) {
  struct Case {
    int status;
    bool definite;
  };
  for (Case c :
       {Case{400, true}, Case{401, true}, Case{404, true}, Case{422, true}, Case{302, false},
        Case{408, false}, Case{409, false}, Case{425, false}, Case{429, false}, Case{500, false}}) {
    failure::MediaHTTPError e;
    e.status_code = c.status;
    // The HTTP error sits inside another error here, so the classifier has to look through
    // wrapping.
    EXPECT_EQ(failure::IsDefiniteMediaRejection(
                  Error::Wrap("send", failure::NewMediaHTTPError(std::move(e)))),
              c.definite)
        << c.status;
  }
  EXPECT_FALSE(failure::IsDefiniteMediaRejection(Error::New("plain")));

  // Finality depends on the task error's code: a pending delivery may still complete, while a
  // failed task is over even when wrapped.
  failure::MediaTaskError pending;
  pending.code = "media_delivery_pending";
  failure::MediaTaskError failed;
  failed.code = "media_task_failed";
  EXPECT_FALSE(failure::IsTerminalMediaTaskError(failure::NewMediaTaskError(pending)));
  EXPECT_TRUE(
      failure::IsTerminalMediaTaskError(Error::Wrap("wait", failure::NewMediaTaskError(failed))));
  EXPECT_FALSE(failure::IsTerminalMediaTaskError(Error::New("plain")));

  Error missing = failure::NewMediaTaskMissingError({.code = "task_not_found", .request_id = "r"});
  EXPECT_EQ(missing.Text(), "Zolvex 查不到这个编号的提交记录");

  // A 503 is an answer from the service, so it must not be marked as a transport failure. A
  // deadline is marked and still matches its original sentinel, and a plain decode error stays
  // unmarked.
  failure::MediaHTTPError http;
  http.status_code = 503;
  Error answered = failure::NewMediaHTTPError(http);
  EXPECT_EQ(
      failure::WrapDiscoveryTransportError(answered).As<failure::MediaDiscoveryTransportError>(),
      nullptr);
  Error timed_out = failure::WrapDiscoveryTransportError(kErrDeadlineExceeded);
  EXPECT_NE(timed_out.As<failure::MediaDiscoveryTransportError>(), nullptr);
  EXPECT_TRUE(timed_out.Is(kErrDeadlineExceeded));
  EXPECT_EQ(failure::WrapDiscoveryTransportError(Error::New("decode"))
                .As<failure::MediaDiscoveryTransportError>(),
            nullptr);
}

TEST_F(MediaPlumbingTest, GenerationCallsGetThisClientOnceTheFactoryIsInstalled) {
  generation::Config config;
  config.base_url = service_.Origin() + "/v1";
  config.api_key = "sk-canary-4d1f";
  // With no factory in the context the call still returns something, but not this client type.
  auto unconnected = generation::NewManagedMediaClient(Context::Background(), config);
  EXPECT_EQ(dynamic_cast<const MediaClient*>(unconnected.get()), nullptr);

  const Context ctx =
      generation::WithMediaClientFactory(Context::Background(), MediaClientFactoryFor());
  EXPECT_TRUE(generation::HasMediaClientFactory(ctx));
  auto made = generation::NewManagedMediaClient(ctx, config);
  // A borrowed view of the object that made owns, valid only as long as made is.
  const auto* client = dynamic_cast<const MediaClient*>(made.get());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Endpoint("/models").value(), service_.Origin() + "/v1/models");
  EXPECT_EQ(made->LastTaskID(), "");
  // Without a test endpoint in the call's runtime, plain http is refused.
  EXPECT_FALSE(client->AllowHTTPTest());
  // The discovery is this client's own and reaches the service.
  auto discovered = made->Discover(ctx);
  ASSERT_TRUE(discovered) << discovered.error().Text();
  EXPECT_EQ(service_.Requests("GET /v1/models").size(), 1u);
}

}  // namespace
}  // namespace zolvex::managed
