/*
 * Exercises the request log from both ends: real transport calls against local fake servers, and
 * hand-built observations passed straight to RecordProviderRequest. RowReceipts is installed in
 * the call runtime to turn the transport's observations into rows; the tests with hand-built
 * observations collect rows in a local vector through the sink. The tests before the store fixture
 * pass no store and check rows and helpers alone, while those on the fixture also check what an
 * exchange changes on the stored task.
 */
#include "providers/generation/transport/provider_request_log.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>

#include "base/testing/fake_http_server.h"
#include "providers/failure/errors.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/transport.h"
#include "store/repository/core/test_store.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::generation {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// Turns every observation into a call-log row, as the service's writer does.
class RowReceipts final : public ReceiptPort {
 public:
  // With a null store the progress and settlement steps do nothing and just the row is built. The
  // fixed 25 ms between start and end makes the duration exact.
  void Observe(const TransportObservation& observation) const override {
    RecordProviderRequest(
        nullptr,
        [this](model::ApiCallLog row) {
          std::lock_guard lock(mu_);
          rows_.push_back(std::move(row));
        },
        observation, observation.started_at + std::chrono::milliseconds(25));
  }
  void NotifyPoll(const Context&, std::string_view, const std::optional<Error>&) const override {}
  void SyncProgress(std::string_view, std::string_view) const override {}
  std::vector<model::ApiCallLog> rows() const {
    std::lock_guard lock(mu_);
    return rows_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<model::ApiCallLog> rows_;
};

// Lists the row's text columns so that a leak is caught whichever one it lands in; a new text
// column has to be added here to be covered.
std::vector<std::string> TextColumns(const model::ApiCallLog& r) {
  return {r.user_id,
          r.trace_id,
          r.request_id,
          r.channel_id,
          r.task_id,
          r.source,
          r.capability,
          r.operation,
          r.request_kind,
          r.api_format,
          r.method,
          r.path,
          r.model,
          r.status,
          r.provider_status,
          r.provider_request_id,
          r.currency,
          r.error_code,
          r.error,
          r.upstream_url,
          r.request_content_type,
          r.request_body,
          r.response_body};
}

TEST(ProviderRequestLogTest, CanaryKeyReachesNoColumn) {
  const std::string key = "sk-canary-91c2e4";
  // A second loopback address makes the redirect cross to another host, where the credential
  // headers must no longer be sent.
  FakeHttpServer other("127.0.0.2");
  ASSERT_TRUE(other.ok());
  other.SetDefault([&](const FakeRequest& r) {
    // The reply repeats the key together with whatever credential headers arrived, so a header
    // that survived the redirect would show up in the body.
    FakeResponse resp = FakeResponse::Text(401, R"({"error":{"message":"invalid api key )" + key +
                                                    " seen " + r.Header("Authorization") +
                                                    r.Header("x-goog-api-key") + R"("}})");
    resp.headers = {{"Content-Type", "application/json"}};
    return resp;
  });
  FakeHttpServer provider;
  provider.SetDefault([&](const FakeRequest& r) {
    if (r.path.find("echo") != std::string::npos) {
      FakeResponse resp = FakeResponse::Text(401, "bad key " + key + " from " + r.target);
      return resp;
    }
    // A 307 keeps the method and body, so the POST reaches the other host as a POST.
    return FakeResponse::Redirect(307, other.URL("/elsewhere"));
  });
  auto receipts = std::make_shared<RowReceipts>();
  CallRuntime rt;
  rt.receipts = receipts;
  rt.call.task_id = "t1";
  rt.call.user_id = "u1";
  rt.call.channel_id = "ch1";
  rt.call.capability = "image";
  Context ctx = WithRuntime(Context::Background(), rt);
  Config config;
  config.base_url = provider.URL("");
  config.api_key = key;
  config.api_format = "openai";

  auto bearer =
      PostJSON(ctx, "/images/generations", boost::json::object{{"prompt", "cat"}}, config);
  auto goog = PostGeminiJSON(ctx, "/models/m:generateContent", boost::json::object{}, config);
  auto query = GetProviderExternalBinary(ctx, provider.URL("/echo?key=" + key), config);
  ASSERT_FALSE(bearer);
  ASSERT_FALSE(goog);
  ASSERT_FALSE(query);

  for (const FakeRequest& hop : other.Requests()) {
    EXPECT_FALSE(hop.HasHeader("Authorization"));
    EXPECT_FALSE(hop.HasHeader("x-goog-api-key"));
  }
  auto rows = receipts->rows();
  // One row per call, not per hop, in the order of the calls above, which the indexes below rely
  // on.
  ASSERT_EQ(rows.size(), 3u);
  for (const model::ApiCallLog& row : rows) {
    EXPECT_EQ(row.status, "failed");
    // For the first two calls a 401 can only come from the second server, so it also proves that
    // the redirect was followed.
    EXPECT_EQ(row.status_code, 401);
    for (const std::string& text : TextColumns(row)) {
      EXPECT_EQ(text.find(key), std::string::npos) << text;
      // The fragment catches a key that was only partly replaced, which the full search before it
      // would miss.
      EXPECT_EQ(text.find("canary"), std::string::npos) << text;
    }
  }
  // The marker must be present: the echoed body was scrubbed, not simply dropped.
  EXPECT_NE(rows[2].response_body.find(kRedacted), std::string::npos);
  // The configuration says "openai"; the row's format follows the x-goog-api-key header of the
  // request instead.
  EXPECT_EQ(rows[1].api_format, "gemini");
  EXPECT_EQ(rows[0].api_format, "openai");
  EXPECT_EQ(rows[0].duration_ms, 25);
  EXPECT_EQ(rows[0].task_id, "t1");
  // The runtime sets no request kind, so this one is derived from the method and the path.
  EXPECT_EQ(rows[0].request_kind, "create");
  EXPECT_EQ(rows[0].source, "backend-task");
}

TEST(ProviderRequestLogTest, RequestKindFromMethodAndPath) {
  struct Case {
    const char* method;
    const char* path;
    const char* kind;
  };
  // The first path ends in a slash, which must not turn the download into a poll.
  for (Case c : {Case{"GET", "/v1/videos/abc/content/", "download"},
                 Case{"GET", "/files/download/1", "download"}, Case{"GET", "/v1/tasks/abc", "poll"},
                 Case{"POST", "/v1/images/generations", "create"},
                 Case{"POST", "/v1/tasks/abc/repair", "repair"}}) {
    EXPECT_EQ(ProviderRequestKind(c.method, c.path), c.kind) << c.path;
  }
}

TEST(ProviderRequestLogTest, RowOutcomeAndVideoSeconds) {
  struct Case {
    std::string model;
    std::string path;
    int status;
    std::string body;
    std::string want_status;
    int want_seconds;
  };
  // The model name matches in any letter case, and "kling" gets 5 only through its path. The
  // second case fails on its body alone, as the status is 200, and the failed call still gets its
  // 6 seconds.
  for (const Case& c :
       {Case{"Doubao-SEEDANCE-pro", "/v1/videos", 200, R"({"id":"v1"})", "succeeded", 5},
        Case{"kling", "/v1/videos", 200, R"({"success":false,"message":"x"})", "failed", 6},
        Case{"kling", "/api/v3/contents/generations/tasks", 200, R"({"code":0})", "succeeded",
             5}}) {
    SCOPED_TRACE(c.model + c.path);
    CallRuntime rt;
    rt.call.task_id = "t";
    rt.call.capability = "video";
    rt.call.model = c.model;
    rt.call.request_kind = "create";
    TransportObservation obs;
    outbound::HttpRequest req;
    req.method = "POST";
    req.url = "https://p.example" + c.path;
    obs.request = std::make_shared<const outbound::HttpRequest>(req);
    obs.request_context = WithRuntime(Context::Background(), rt);
    obs.status_code = c.status;
    obs.body = c.body;
    std::vector<model::ApiCallLog> rows;
    RecordProviderRequest(
        nullptr, [&](model::ApiCallLog row) { rows.push_back(std::move(row)); }, obs,
        obs.started_at);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, c.want_status);
    EXPECT_EQ(rows[0].video_seconds, c.want_seconds);
    EXPECT_EQ(rows[0].upstream_url, "https://p.example" + c.path);
  }
}

TEST(ProviderRequestLogTest, CanonicalMetaPrefersANamedRuntime) {
  CallMeta analytics;
  analytics.task_id = "from-analytics";
  Context ctx = WithAnalyticsCallMeta(Context::Background(), analytics);
  EXPECT_EQ(CanonicalCallMeta(ctx).task_id, "from-analytics");
  CallRuntime rt;
  rt.call.model = "only-model";
  // A runtime meta with only a model names no call, so the analytics one still wins.
  EXPECT_EQ(CanonicalCallMeta(WithRuntime(ctx, rt)).task_id, "from-analytics");
  rt.call.task_id = "from-runtime";
  // Once the runtime has a task id it takes over, and the kind set on the combined context has to
  // be visible through it.
  Context both = WithProviderRequestKind(WithRuntime(ctx, rt), "poll");
  EXPECT_EQ(CanonicalCallMeta(both).task_id, "from-runtime");
  EXPECT_EQ(CanonicalCallMeta(both).request_kind, "poll");
}

TEST(ProviderRequestLogTest, SafeLogErrorHidesHTTPBodies) {
  Error http = failure::NewHTTPError(
      {.request_id = "", .status_code = 502, .status = "502", .body = "secret body"});
  EXPECT_EQ(SafeProviderLogError(http), "上游 HTTP 502");
  // 600 one-byte characters are cut to 500, so the byte size can stand for the character count.
  EXPECT_EQ(SafeProviderLogError(Error::New(std::string(600, 'x'))).size(), 500u);
}

}  // namespace
}  // namespace zolvex::generation

namespace zolvex::generation {
namespace {

// Tests call PutTask with the id "t1" first, because Observation names that task in its runtime.
// Record then passes the observation to the fixture's store and returns the rows the sink
// received.
class ProviderRequestLogStoreTest : public repository::StoreTest {
 protected:
  void PutTask(std::string id, std::string type) {
    model::Task t;
    t.id = std::move(id);
    t.user_id = "u1";
    t.type = std::move(type);
    t.status = std::string(model::kTaskStatusRunning);
    t.created_at = clock_.Now();
    t.updated_at = t.created_at;
    ASSERT_TRUE(repository::Create(repo_, t));
  }
  TransportObservation Observation(std::string capability, std::string kind, std::string method,
                                   std::string path, int status, std::string body) {
    CallRuntime rt;
    rt.call.task_id = "t1";
    rt.call.user_id = "u1";
    rt.call.capability = std::move(capability);
    rt.call.request_kind = std::move(kind);
    // Differs from the id in the poll test's reply, so that test can tell which of the two the row
    // keeps.
    rt.call.provider_request_id = "vid_meta";
    outbound::HttpRequest req;
    req.method = std::move(method);
    req.url = "https://p.example" + path;
    TransportObservation obs;
    obs.request = std::make_shared<const outbound::HttpRequest>(req);
    obs.request_context = WithRuntime(Context::Background(), rt);
    obs.status_code = status;
    obs.body = std::move(body);
    return obs;
  }
  std::vector<model::ApiCallLog> Record(const TransportObservation& obs) {
    std::vector<model::ApiCallLog> rows;
    RecordProviderRequest(
        &repo_, [&](model::ApiCallLog row) { rows.push_back(std::move(row)); }, obs,
        obs.started_at);
    return rows;
  }
};

TEST_F(ProviderRequestLogStoreTest, PollMovesProgressAndSettlementBeforeTheRow) {
  PutTask("t1", "zadavu_video");
  auto rows = Record(Observation(
      "video", "poll", "GET", "/v1/videos/vid_meta", 200,
      R"({"id":"vid_other","status":"processing","progress":42,"data":{"usage_state":"reserved","reconcile_deadline":"2026-12-16T00:00:00Z"}})"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].provider_request_id, "vid_meta");
  EXPECT_EQ(rows[0].provider_status, "processing");
  auto task = repository::LoadTaskByID(repo_, "t1");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->progress, 42);
  EXPECT_EQ(task->ProviderUsageState(), "reserved");
  EXPECT_EQ(task->ProviderReconcileDeadline(), "2026-12-16T00:00:00Z");

  // A failed poll moves no progress; a download is no create or poll.
  Record(Observation("video", "poll", "GET", "/v1/videos/vid_meta", 500, R"({"progress":90})"));
  Record(Observation("video", "download", "GET", "/v1/videos/vid_meta/content", 200,
                     R"({"progress":95})"));
  // 90 and 95 are above 42, so the rule that progress only rises can't be what kept the value; the
  // failed status and the download kind did.
  EXPECT_EQ(repository::LoadTaskByID(repo_, "t1")->progress, 42);
}

TEST_F(ProviderRequestLogStoreTest, TransportErrorRowIsClassifiedNotRaw) {
  PutTask("t1", "zadavu_image");
  // Status 0 together with the error set below stands for a call without a reply, the case whose
  // summary comes from the error.
  TransportObservation obs =
      Observation("image", "create", "POST", "/v1/images/generations", 0, "");
  obs.err = Error::New("raw libcurl words: connection reset");
  auto rows = Record(obs);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "failed");
  EXPECT_FALSE(rows[0].error.empty());
  EXPECT_EQ(rows[0].error.find("raw libcurl words"), std::string::npos) << rows[0].error;
  EXPECT_FALSE(rows[0].error_code.empty());
}

}  // namespace
}  // namespace zolvex::generation
