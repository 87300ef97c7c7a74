/*
 * Drives the provider HTTP transport against fake servers on loopback and checks both sides of
 * each exchange: the result handed back and the request the server recorded. Most tests register a
 * handler, build a config through the fixture, make one call, then read the recorded requests. The
 * cases cover credential headers for each request builder, reply decoding, what crosses to another
 * origin, streaming, the hook that runs before sending, and a submission whose answer is lost. The
 * last test needs no server, since it checks only the submission key held in a context.
 */
#include "providers/generation/transport/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>

#include "base/testing/fake_http_server.h"
#include "providers/failure/classify.h"
#include "providers/failure/errors.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/loopback_test_support.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// Assigning the whole header list replaces whatever the text helper set, so the reply carries
// exactly one Content-Type, the one a test asked for.
FakeResponse JSONReply(std::string body, std::string type = "application/json") {
  FakeResponse r = FakeResponse::Text(200, std::move(body));
  r.headers = {{"Content-Type", std::move(type)}};
  return r;
}

class ProviderHTTPTest : public ::testing::Test {
 protected:
  // The base URL has no version segment. The paths recorded below show the transport adding one:
  // "/models" arrives as "/v1/models", and the Gemini builder's "/models/m" as "/v1beta/models/m".
  Config Channel(std::string format) {
    Config c;
    c.base_url = server_.URL("");
    c.api_key = "sk-test";
    c.api_format = std::move(format);
    c.headers = {{"X-Channel", "own"}};
    return c;
  }
  FakeHttpServer server_;
};

TEST_F(ProviderHTTPTest, CredentialHeadersByBuilderAndFormat) {
  server_.SetDefault([](const FakeRequest&) { return JSONReply("{}"); });
  struct Case {
    const char* format;
    int builder;  // 0 GetJSON, 1 PostJSON, 2 PostGeminiJSON
    const char* bearer;
    const char* x_api_key;
    const char* goog;
  };
  // GetJSON sends a bearer token whatever the format, while PostJSON lets the format pick one
  // header: x-api-key for claude, x-goog-api-key for gemini, bearer for openai. PostGeminiJSON
  // adds the goog header on top of the format's own, so its openai row expects the key twice. An
  // empty string in a row means the lookup of that header must come back empty.
  for (Case c : {Case{"claude", 0, "Bearer sk-test", "", ""},
                 Case{"gemini", 0, "Bearer sk-test", "", ""}, Case{"claude", 1, "", "sk-test", ""},
                 Case{"gemini", 1, "", "", "sk-test"}, Case{"openai", 1, "Bearer sk-test", "", ""},
                 Case{"openai", 2, "Bearer sk-test", "", "sk-test"}}) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.builder));
    Config config = Channel(c.format);
    zolvex::Result<json::value> out;
    if (c.builder == 0) out = GetJSON(Context::Background(), "/models", config);
    if (c.builder == 1) out = PostJSON(Context::Background(), "/chat", json::object{}, config);
    if (c.builder == 2)
      out = PostGeminiJSON(Context::Background(), "/models/m", json::object{}, config);
    // Stops here on failure, because the request read next would otherwise be missing or left over
    // from the previous row.
    ASSERT_TRUE(out) << out.error().Text();
    FakeRequest got = server_.Requests().back();
    EXPECT_EQ(got.path,
              c.builder == 2 ? "/v1beta/models/m" : (c.builder == 0 ? "/v1/models" : "/v1/chat"));
    EXPECT_EQ(got.Header("Authorization"), c.bearer);
    EXPECT_EQ(got.Header("x-api-key"), c.x_api_key);
    EXPECT_EQ(got.Header("x-goog-api-key"), c.goog);
    EXPECT_EQ(got.Header("X-Channel"), "own");
    // A GET has no body to describe, so only the two POST builders may send a content type.
    EXPECT_EQ(got.Header("Content-Type"), c.builder == 0 ? "" : "application/json");
  }
}

TEST_F(ProviderHTTPTest, ReplyDecoding) {
  struct Case {
    const char* body;
    const char* type;
    JSONTarget target;
    const char* error;  // "" ok, "decode", "payload"
  };
  // The body decides before the declared type does: valid JSON labelled text/plain still decodes.
  // An "error" member turns a 200 into a payload error when it is a non-empty string or an object
  // with a message, and for an image target also when it holds just a code. An object whose
  // message is empty passes as ordinary data. The last row shows that a top-level array is
  // accepted under kAny.
  for (Case c : {Case{R"({"a":1})", "text/plain", JSONTarget::kMap, ""},
                 Case{"<html>bad gateway</html>", "text/html", JSONTarget::kMap, "decode"},
                 Case{"{broken", "application/json", JSONTarget::kMap, "decode"},
                 Case{R"({"error":{"message":"quota exceeded"}})", "application/json",
                      JSONTarget::kMap, "payload"},
                 Case{R"({"error":"bad key"})", "application/json", JSONTarget::kMap, "payload"},
                 Case{R"({"error":{"message":""}})", "application/json", JSONTarget::kMap, ""},
                 Case{R"({"error":{"code":"content_policy"}})", "application/json",
                      JSONTarget::kImage, "payload"},
                 Case{R"({"data":[{"url":"u"}]})", "application/json", JSONTarget::kImage, ""},
                 Case{R"([1,2])", "application/json", JSONTarget::kAny, ""}}) {
    SCOPED_TRACE(c.body);
    // The case is captured by value because the handler stays registered after the loop variable
    // of this pass is gone. Each pass registers the same path again with the new reply.
    server_.Handle("/v1/r", [c](const FakeRequest&) { return JSONReply(c.body, c.type); });
    auto out = GetJSON(Context::Background(), "/r", Channel("openai"), c.target);
    std::string want = c.error;
    // A row that expects success leaves early, since the checks further down read an error that a
    // successful result does not hold.
    if (want.empty()) {
      EXPECT_TRUE(out) << out.error().Text();
      continue;
    }
    ASSERT_FALSE(out);
    if (want == "decode") {
      EXPECT_NE(out.error().As<failure::ResponseDecodeError>(), nullptr);
    } else {
      // The payload error has to keep the provider's raw reply, so that later handling can still
      // look at what was sent.
      const auto* payload = out.error().As<failure::PayloadError>();
      ASSERT_NE(payload, nullptr);
      EXPECT_FALSE(payload->Raw().empty());
    }
  }
  server_.Handle("/v1/html", [](const FakeRequest&) { return JSONReply("<html/>", "text/html"); });
  auto html = GetJSON(Context::Background(), "/html", Channel("openai"));
  ASSERT_FALSE(html);
  // The full text is compared, so changing the wording or dropping the content type from the
  // message breaks this test.
  EXPECT_EQ(html.error().Text(), "接口返回非 JSON 内容：text/html");
}

TEST_F(ProviderHTTPTest, ProviderDownloadsKeepCredentialsOnTheChannelOrigin) {
  FakeHttpServer other("127.0.0.2");
  ASSERT_TRUE(other.ok());
  other.SetDefault([](const FakeRequest&) { return FakeResponse::Text(200, "elsewhere"); });
  server_.SetDefault([](const FakeRequest&) { return FakeResponse::Text(200, "own"); });
  Config config = Channel("openai");

  // A path with a leading slash resolves against the channel's server and arrives as "/files/1",
  // without the version segment that the JSON builders add.
  auto own = GetProviderExternalBinary(Context::Background(), "/files/1", config);
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(own->body, "own");
  EXPECT_EQ(server_.Requests().back().path, "/files/1");
  EXPECT_EQ(server_.Requests().back().Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(server_.Requests().back().Header("X-Channel"), "own");

  // An absolute address on another origin is still fetched, but without the key and without the
  // channel's custom headers. HasHeader is used here because the headers must be absent, not
  // merely empty.
  auto away = GetProviderExternalBinary(Context::Background(), other.URL("/f"), config);
  ASSERT_TRUE(away) << away.error().Text();
  EXPECT_FALSE(other.Requests().back().HasHeader("Authorization"));
  EXPECT_FALSE(other.Requests().back().HasHeader("X-Channel"));
}

TEST_F(ProviderHTTPTest, CanaryKeyNeverFollowsARedirectOffOrigin) {
  const std::string key = "sk-canary-7f3a";
  FakeHttpServer other("127.0.0.2");
  ASSERT_TRUE(other.ok());
  other.SetDefault([key](const FakeRequest& r) {
    return FakeResponse::Text(
        401, "invalid key " + r.Header("Authorization") + r.Header("x-goog-api-key") + key);
  });
  // A 307 asks the client to repeat the same method and body at the new address, so the second hop
  // is again a POST and not a plain GET.
  server_.SetDefault(
      [&](const FakeRequest&) { return FakeResponse::Redirect(307, other.URL("/moved")); });
  Config config = Channel("openai");
  config.api_key = key;
  auto out = PostGeminiJSON(Context::Background(), "/models/m:generate", json::object{}, config);
  // The failure expected here comes from the 401 of the second server, which is reached only by
  // following the redirect.
  ASSERT_FALSE(out);
  // Exactly one request must have arrived, otherwise the header checks on the hop would have
  // nothing to look at.
  ASSERT_EQ(other.RequestCount(), 1u);
  FakeRequest hop = other.Requests()[0];
  EXPECT_FALSE(hop.HasHeader("Authorization"));
  EXPECT_FALSE(hop.HasHeader("x-goog-api-key"));
  // The first request did carry the key, which proves that it was removed for the hop and had not
  // simply been left out from the start.
  EXPECT_EQ(server_.Requests()[0].Header("x-goog-api-key"), key);
}

TEST_F(ProviderHTTPTest, StreamingPostHandsChunksOnAsTheyCome) {
  server_.Handle("/v1/chat/completions", [](const FakeRequest& r) {
    FakeResponse resp = JSONReply("data: a\n\ndata: b\n\n", "text/event-stream");
    resp.chunked = true;
    resp.headers.push_back({"X-Accept-Seen", r.Header("Accept")});
    return resp;
  });
  std::string seen;
  // The callback receives the content type along with every chunk. Where chunks are cut is not
  // promised, so the pieces are appended and only the joined text is compared.
  auto out =
      PostStreamingBinary(Context::Background(), "/chat/completions", json::object{},
                          Channel("openai"), [&](std::string_view type, std::string_view chunk) {
                            EXPECT_EQ(type, "text/event-stream");
                            seen.append(chunk);
                          });
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(seen, "data: a\n\ndata: b\n\n");
  EXPECT_EQ(server_.Requests()[0].Header("Accept"), "text/event-stream");
}

TEST_F(ProviderHTTPTest, DispatchHookRunsBeforeSendingAndCanStopIt) {
  server_.SetDefault([](const FakeRequest&) { return FakeResponse::Text(200, "ok"); });
  ProviderRequest req;
  req.http.method = "POST";
  req.http.url = server_.URL("/v1/images/generations");
  // A failed status from the hook becomes the call's own error with its text unchanged, and the
  // request count of zero shows that nothing reached the server.
  auto refused =
      DoBinaryWithDispatchAdmission(req, [] { return Status(Fail("claimed elsewhere")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "claimed elsewhere");
  EXPECT_EQ(server_.RequestCount(), 0u);
  bool ran = false;
  // The same request object is used again, now with a hook that agrees, so the hook's answer is
  // the only difference between the two calls.
  auto sent = DoBinaryWithDispatchAdmission(req, [&] {
    ran = true;
    return Ok();
  });
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_TRUE(ran);
}

// The provider reads a submission whole and hangs up without a word: the job
// may exist. The same connection has just answered a read and is kept
// alive, which is where a library's own retry would have sent the
// submission a second time.
TEST_F(ProviderHTTPTest, LostSubmissionAnswerIsUncertainAndNeverSentTwice) {
  server_.Handle("/v1/models", [](const FakeRequest&) { return JSONReply(R"({"data":[]})"); });
  server_.Handle("/v1/videos", [](const FakeRequest&) {
    FakeResponse r;
    r.drop = true;
    return r;
  });
  // The boundary b0 must match the one in the content type passed to PostForm, and the CRLF line
  // ends are part of the multipart format.
  const std::string form =
      "--b0\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\na cat\r\n--b0--\r\n";
  for (bool multipart : {false, true}) {
    SCOPED_TRACE(multipart ? "multipart" : "json");
    // Declared ahead of the network built from it, so it is destroyed after that network at the
    // end of each pass.
    outbound::OwnPorts ports;
    auto network = LoopbackNetwork(&ports);
    Context ctx = WithProviderTransportEnv(Context::Background(), {.network = network.get()});
    Config config = Channel("openai");
    // The server's record grows across both passes. Cutting off the earlier entries makes index 0
    // and 1 the two reads and index 2 the submission in either pass.
    const size_t before = server_.RequestCount();
    // Two reads come first so that an idle connection exists when the submission starts. Without
    // them the connection checks below would prove nothing.
    ASSERT_TRUE(GetJSON(ctx, "/models", config));
    ASSERT_TRUE(GetJSON(ctx, "/models", config));

    auto sent = multipart
                    ? PostForm(ctx, "/videos", "multipart/form-data; boundary=b0",
                               MemoryBodyReader(form), static_cast<int64_t>(form.size()), config)
                    : PostJSON(ctx, "/videos", json::object{{"prompt", "a cat"}}, config);
    ASSERT_FALSE(sent);
    std::vector<FakeRequest> seen = server_.Requests();
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_GE(seen.size(), 3u);
    // The reads shared one connection, so reuse was there to be had.
    EXPECT_EQ(seen[1].connection, seen[0].connection);
    // Counting POSTs over the whole pass catches a repeat wherever it lands in the record, not
    // just directly after the first one.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const FakeRequest& r) { return r.method == "POST"; }),
              1);
    EXPECT_EQ(seen[2].method, "POST");
    // The submission must travel on a connection other than the one the reads used, even though
    // that one was open for reuse.
    EXPECT_NE(seen[2].connection, seen[0].connection);
    EXPECT_EQ(seen[2].body, multipart ? form : R"({"prompt":"a cat"})");
    EXPECT_TRUE(sent.error().Text().starts_with("提交结果尚未确认：")) << sent.error().Text();
    // The category is checked next to the text because a dropped answer must be classified as
    // uncertain, not as an ordinary failure that could be submitted again.
    EXPECT_EQ(failure::ClassifyError(sent.error()).category, "submission_uncertain");
  }
}

TEST(SubmissionKeyTest, TrimmedAndBlankIgnored) {
  Context base = WithSubmissionKey(Context::Background(), "  task-1:attempt-2 ");
  EXPECT_EQ(SubmissionKeyFromContext(base), "task-1:attempt-2");
  // A blank key counts as no key: the child context still yields the one set on its parent, so "
  // " cannot erase "task-1:attempt-2".
  EXPECT_EQ(SubmissionKeyFromContext(WithSubmissionKey(base, "   ")), "task-1:attempt-2");
  EXPECT_EQ(SubmissionKeyFromContext(Context::Background()), "");
}

}  // namespace
}  // namespace zolvex::generation
