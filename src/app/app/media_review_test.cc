/*
 * Drives ReviewMediaWithProvider against a fake HTTP server and checks both sides of it: the JSON
 * request that goes out, and the observation or operation error that comes back. Small helpers
 * build the reply, the clip and the provider, and flatten a result into one string that a table
 * can compare. The second half goes through the whole service instead: a generated tone is stored
 * as a resource, placed on a node, and reached through the operation registry. There
 * media.overview has to run first, because the later operations pass back the version it reports.
 */
#include "app/app/media_review.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "agents/ops/error.h"
#include "agents/ops/registry.h"
#include "app/app/application.h"
#include "app/app/operation_session.h"
#include "app/app/service_test_support.h"
#include "base/kernel/json.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/media_fixtures.h"

namespace zolvex::app {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// The reply names a different model than ReviewProvider configures, so a test can tell which of
// the two an observation reports. Every choice carries the same text and finish reason, which
// leaves the number of choices as the only difference when it is raised to 2.
FakeResponse Reply(const std::string& finish, const std::string& content, int choices = 1,
                   bool request_id = true) {
  boost::json::array list;
  for (int i = 0; i < choices; ++i) {
    list.push_back(
        {{"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", finish}});
  }
  boost::json::object o{{"id", "chatcmpl-1"},
                        {"model", "someone-else"},
                        {"choices", std::move(list)},
                        {"usage", {{"total_tokens", 42}}}};
  // Left out entirely rather than sent empty: with it the review reports "req-9", without it the
  // completion's own id, "chatcmpl-1".
  if (request_id) o["request_id"] = "req-9";
  FakeResponse r = FakeResponse::Text(200, WriteJson(o));
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// The data is already base64 text, and the tests expect these same four characters in the request,
// with no second encoding.
mediaread::MediaPart Clip(std::string mime) {
  mediaread::MediaPart p;
  p.type = "media";
  p.mime_type = std::move(mime);
  p.data = "AAAA";
  p.sha256 = std::string(64, 'c');
  return p;
}

// The base URL ends in /v1 and the review adds /chat/completions to it, which gives the path the
// first test expects.
modelcatalog::Provider ReviewProvider(const FakeHttpServer& server) {
  modelcatalog::Provider p;
  p.model = "tirk-zelo-vl-1.0-flash";
  p.base_url = server.URL("/v1");
  p.api_key = "sk-review-secret";
  return p;
}

// An error that carries no ops::Error yields its full text, so it cannot match an expected reason
// and the failed comparison shows what really happened.
std::string ReviewReason(const Result<ops::MediaReviewObservation>& r) {
  if (r) return "";
  const ops::Error* e = ops::FindOpError(r.error());
  return e ? e->reason : r.error().Text();
}

TEST(MediaReviewTest, OneRequestWithTheClipInline) {
  FakeHttpServer server;
  // The default handler answers any number of requests, so a repeated one would succeed unnoticed;
  // the request count is what rules it out.
  server.SetDefault([](const FakeRequest&) { return Reply("stop", "第1秒出现红色方块"); });
  auto seen = ReviewMediaWithProvider(Context::Background(), "有几个方块？", ReviewProvider(server),
                                      Clip("video/mp4"));
  ASSERT_TRUE(seen) << ReviewReason(seen);
  ASSERT_EQ(server.RequestCount(), 1u);
  const FakeRequest req = server.Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-review-secret");
  auto body = ParseJsonObject(req.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->at("stream"), false);
  EXPECT_EQ(body->at("max_tokens").to_number<int64_t>(), 8192);
  // Reasoning is turned off under two field names, and the body has to carry both.
  EXPECT_EQ(body->at("reasoning_effort").as_string(), "none");
  EXPECT_EQ(body->at("thinking_enabled"), false);
  EXPECT_EQ(body->at("model").as_string(), "tirk-zelo-vl-1.0-flash");
  const auto& messages = body->at("messages").as_array();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].at("role").as_string(), "system");
  EXPECT_EQ(messages[0].at("content").as_string(), MediaReviewInstruction("video/mp4"));
  // Order matters in the user message: the clip is the first part and the question the second.
  const auto& parts = messages[1].at("content").as_array();
  EXPECT_EQ(parts[0].at("type").as_string(), "video_url");
  EXPECT_EQ(parts[0].at("video_url").at("url").as_string(), "data:video/mp4;base64,AAAA");
  EXPECT_EQ(parts[1].at("text").as_string(), "有几个方块？");
  // The provider's configured model, whatever the reply names.
  EXPECT_EQ(seen->model, "tirk-zelo-vl-1.0-flash");
  EXPECT_EQ(seen->request_id, "req-9");
  EXPECT_EQ(seen->observations, "第1秒出现红色方块");
  // The usage object comes back as the provider sent it, not reduced to known fields.
  EXPECT_EQ(WriteJson(seen->usage), R"({"total_tokens":42})");
}

TEST(MediaReviewTest, AudioTravelsAsInputAudio) {
  FakeHttpServer server;
  server.SetDefault([](const FakeRequest&) { return Reply("stop", "ok", 1, false); });
  auto seen = ReviewMediaWithProvider(Context::Background(), "q", ReviewProvider(server),
                                      Clip("audio/wav"));
  ASSERT_TRUE(seen) << ReviewReason(seen);
  EXPECT_EQ(seen->request_id, "chatcmpl-1");
  auto body = ParseJsonObject(server.Requests()[0].body);
  const auto& part = body->at("messages").as_array()[1].at("content").as_array()[0];
  // Unlike video, audio is not a data URL: the bare base64 and the short format name travel in
  // separate fields, so "audio/wav" becomes "wav".
  EXPECT_EQ(part.at("type").as_string(), "input_audio");
  EXPECT_EQ(part.at("input_audio").at("format").as_string(), "wav");
  EXPECT_EQ(part.at("input_audio").at("data").as_string(), "AAAA");
  EXPECT_EQ(body->at("messages").as_array()[0].at("content").as_string(),
            MediaReviewInstruction("audio/wav"));
}

TEST(MediaReviewTest, IncompleteAnswersAreRefusedWithoutASecondRequest) {
  // An empty reason means the review must succeed. The length limit is inclusive: 64,000
  // characters pass and 64,001 are refused. A "length" finish is refused although it has text, two
  // choices although both ended with "stop", and blanks alone count as empty. An HTTP 500 or a
  // body that is not JSON is a failed call, not an incomplete answer.
  struct Case {
    FakeResponse reply;
    std::string reason;
  } cases[] = {
      {Reply("length", "半句"), "media_review_incomplete"},
      {Reply("stop", "a", 2), "media_review_incomplete"},
      {Reply("stop", "   "), "media_review_incomplete"},
      {Reply("stop", std::string(64'001, 'x')), "media_review_incomplete"},
      {Reply("stop", std::string(64'000, 'x')), ""},
      {FakeResponse::Text(500, "upstream broke"), "media_review_failed"},
      {FakeResponse::Text(200, "not json"), "media_review_failed"},
  };
  for (const Case& c : cases) {
    // A new server for each case starts the request count at zero, so the check for exactly one
    // holds per case.
    FakeHttpServer server;
    server.SetDefault([&](const FakeRequest&) { return c.reply; });
    auto seen = ReviewMediaWithProvider(Context::Background(), "q", ReviewProvider(server),
                                        Clip("video/mp4"));
    // The body is cut to 80 characters to keep the 64,000-character cases from flooding the
    // failure message.
    EXPECT_EQ(ReviewReason(seen), c.reason) << c.reply.body.substr(0, 80);
    EXPECT_EQ(server.RequestCount(), 1u);
    if (c.reason == "media_review_incomplete") {
      EXPECT_EQ(ops::FindOpError(seen.error())->message,
                "审片结果为空、截断或未完成，不能据此判断通过");
    }
  }
}

TEST(MediaReviewTest, OnlyVerifiedClipTypesAreSent) {
  FakeHttpServer server;
  server.SetDefault([](const FakeRequest&) { return Reply("stop", "ok"); });
  // The type is matched exactly: another case, a trailing space or a similar name is refused, with
  // no trimming or folding.
  for (const char* mime : {"video/webm", "audio/wave", "VIDEO/MP4", "video/mp4 "}) {
    auto seen =
        ReviewMediaWithProvider(Context::Background(), "q", ReviewProvider(server), Clip(mime));
    EXPECT_EQ(ReviewReason(seen), "media_review_requires_media") << mime;
  }
  // One server serves all four types, so a single zero here shows that none of them caused a
  // request.
  EXPECT_EQ(server.RequestCount(), 0u);
}

// The media operations run through the service's own registry on stored
// resources.
class OperationMediaTest : public testsupport::AppServiceTest {
 protected:
  void SetUp() override {
    AppServiceTest::SetUp();
    svc_ = Make(WithoutDispatcher);
    const std::string wav = (dir_.path() / "tone.wav").string();
    ASSERT_EQ(
        testing::RunFFmpegForFixture({"-f", "lavfi", "-i", "sine=frequency=440:duration=3", wav}),
        "");
    std::ifstream in(wav, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    asset::BytesBody body(bytes);
    // The size is taken from the bytes read back, and 3000 is the tone's three seconds in
    // milliseconds.
    asset::MediaFacts facts{"audio", "tone.wav", "audio/wav", static_cast<int64_t>(bytes.size()),
                            0,       0,          3000};
    auto stored = svc_->ResourceService().UploadLocalFile("u1", facts, &body, {"tone"});
    ASSERT_TRUE(stored) << stored.error().Text();
    resource_ = stored->id;
    // Operations name a canvas and a node, "c1" and "n1", never the resource; this resourceId is
    // the link from the node to the stored file.
    boost::json::object node{{"id", "n1"}, {"type", "audio"}, {"resourceId", resource_}};
    boost::json::object doc{{"id", "c1"},
                            {"title", "声音"},
                            {"revision", 0},
                            {"nodes", boost::json::array{node}},
                            {"connections", boost::json::array{}}};
    ASSERT_TRUE(canvas().UpsertUserZadavuProject("u1", WriteJson(doc)));
  }

  // Always runs as u1, who owns both the resource and the canvas.
  Result<ops::OpResult> Run(std::string op, std::string params) {
    ops::Request r;
    r.op = std::move(op);
    r.user_id = "u1";
    r.params = std::move(params);
    return svc_->OperationRegistry().Execute(r);
  }

  std::unique_ptr<Application> svc_;
  std::string resource_;
};

TEST_F(OperationMediaTest, StoredMediaIsReadThroughTheSession) {
  auto overview = Run("media.overview", R"({"zadavuId":"c1","nodeId":"n1"})");
  ASSERT_TRUE(overview) << overview.error().Text();
  const auto& o = overview->result.as_object();
  EXPECT_EQ(o.at("source").at("resourceId").as_string(), resource_);
  EXPECT_TRUE(o.at("hasAudio").as_bool());
  // The overview describes the media without returning any of it; content appears only once a
  // window is inspected.
  EXPECT_TRUE(o.at("content").as_array().empty());
  // Passed as expectedVersion below, tying the inspect and the review to the media this overview
  // described.
  const std::string version(o.at("source").at("version").as_string());

  auto wav = Run("media.inspect", R"({"zadavuId":"c1","nodeId":"n1","mode":"audio","startMs":0,)"
                                  R"("endMs":1000,"expectedVersion":")" +
                                      version + R"("})");
  ASSERT_TRUE(wav) << wav.error().Text();
  EXPECT_EQ(wav->result.at("content").as_array()[0].at("mimeType").as_string(), "audio/wav");

  // No review model is configured: refused without a request.
  auto review = Run("media.review", R"({"zadavuId":"c1","nodeId":"n1","mode":"audio","startMs":0,)"
                                    R"("endMs":1000,"question":"有声音吗？","expectedVersion":")" +
                                        version + R"("})");
  ASSERT_FALSE(review);
  const ops::Error* e = ops::FindOpError(review.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->reason, "media_review_unavailable");
  EXPECT_EQ(e->message, "请在设置的默认模型中选择可用的多模态模型");

  // Another user's resource is refused before anything is opened.
  auto domain = BindOperationSession(svc_->OperationSessions(), repo_);
  // A plain pointer obtained from the session, so domain stays in scope until the last use of it.
  ops::MediaSourceOpener* opener = domain->OfferedPorts().media_opener;
  ASSERT_NE(opener, nullptr);
  // The resource id is real and only the user differs, so the refusal comes from ownership; the
  // same id opens for u1 next.
  EXPECT_FALSE(opener->OpenMediaResource(Context::Background(), "u2", resource_));
  auto mine = opener->OpenMediaResource(Context::Background(), "u1", resource_);
  ASSERT_TRUE(mine) << mine.error().Text();
  ASSERT_TRUE((*mine)->Close());
  char buf[4];
  // Nothing was read before the close, so this failure comes from the closed reader and not from
  // the end of the data.
  EXPECT_FALSE((*mine)->Read(buf, sizeof buf));
}

}  // namespace
}  // namespace zolvex::app
