/*
 * Runs the cancel and query functions against a local fake HTTP server and checks both the request
 * that reaches it and the state made from each canned reply. The protocol tests build a channel
 * with the fixture's helper, install a default reply and then read the server's recorded requests;
 * where nothing may be sent, the record must stay empty. Jobs of managed models are tested with a
 * recording port in place of the server.
 */
#include "providers/generation/cancel/provider_cancel.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/testing/fake_http_server.h"

namespace zolvex::generation {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// The header list is assigned, not extended, so the given content type is the only header set
// here.
FakeResponse Reply(int status, std::string body, std::string type = "application/json") {
  FakeResponse r = FakeResponse::Text(status, std::move(body));
  r.headers = {{"Content-Type", std::move(type)}};
  return r;
}

class ProviderCancelTest : public ::testing::Test {
 protected:
  // No model is set, so the interface type alone decides the route until a test fills the model
  // in. The key and the X-Channel header are the values the tests look for in recorded requests.
  Config Channel(std::string interface_type) {
    Config c;
    c.base_url = server_.URL("");
    c.api_key = "sk-cancel";
    c.api_format = "openai";
    c.interface_type = std::move(interface_type);
    c.headers = {{"X-Channel", "own"}};
    return c;
  }
  // GoogleTest builds a new fixture for each test, so recorded requests do not carry over from one
  // test to the next.
  FakeHttpServer server_;
};

// Leading slashes and outer blanks must not show in the target, so all four spellings have to end
// in the same request.
TEST_F(ProviderCancelTest, GeminiCancelPostsOperationNameWithKey) {
  server_.SetDefault([](const FakeRequest&) { return Reply(200, "{}"); });
  for (const char* name : {"models/veo/operations/abc", "/models/veo/operations/abc",
                           "///models/veo/operations/abc", "  models/veo/operations/abc "}) {
    SCOPED_TRACE(name);
    Status out = CancelProviderTask(Context::Background(), name, Channel("gemini-veo"));
    ASSERT_TRUE(out) << out.error().Text();
    // The record grows with each pass of the loop, so the newest request is the one that belongs
    // to this name.
    FakeRequest got = server_.Requests().back();
    EXPECT_EQ(got.method, "POST");
    // GeminiOperationPath returns just "/models/veo/operations/abc"; the "/v1beta" in front is
    // added further down by the Gemini request code.
    EXPECT_EQ(got.target, "/v1beta/models/veo/operations/abc:cancel");
    EXPECT_EQ(got.body, "{}");
    EXPECT_EQ(got.Header("x-goog-api-key"), "sk-cancel");
    EXPECT_EQ(got.Header("X-Channel"), "own");
  }
}

TEST_F(ProviderCancelTest, UnusableGeminiNamesSendNothing) {
  server_.SetDefault([](const FakeRequest&) { return Reply(200, "{}"); });
  // The names are std::string because one holds a NUL byte, where a C string would end. The length
  // 7 counts "ops/a", the NUL and "b". The name " / " is trimmed to "/", loses its slash and is
  // then empty.
  for (std::string name :
       {std::string(""), std::string(" / "), std::string("ops/a?key=x"), std::string("ops/a#x"),
        std::string("ops\\a"), std::string("ops/../admin"), std::string("../ops"),
        std::string("./ops"), std::string("ops/."), std::string("ops//./a"),
        std::string("ops/a\nb"), std::string("ops/a\x7f"), std::string("ops/a\0b", 7)}) {
    SCOPED_TRACE(name);
    Status cancel = CancelProviderTask(Context::Background(), name, Channel("gemini-veo"));
    ASSERT_FALSE(cancel);
    EXPECT_TRUE(cancel.error().Is(kErrNoUsableJobID));
    EXPECT_EQ(cancel.error().Text(), "上游未返回任务 ID，无法发送取消请求");
    // The query must refuse the same names as the cancel, since both build their path from the id.
    auto query = QueryProviderCancellation(Context::Background(), name, Channel("gemini-veo"));
    ASSERT_FALSE(query);
    EXPECT_TRUE(query.error().Is(kErrNoUsableJobID));
  }
  // Checked once after the loop: a single request for any of these names would leave the record
  // non-empty.
  EXPECT_TRUE(server_.Requests().empty());
  // Dots inside a segment are an ordinary name.
  ASSERT_TRUE(CancelProviderTask(Context::Background(), "ops/a..b/.c", Channel("gemini-veo")));
  EXPECT_EQ(server_.Requests().back().target, "/v1beta/ops/a..b/.c:cancel");
}

TEST_F(ProviderCancelTest, ArkDeleteEscapesIdAsOneSegment) {
  server_.SetDefault([](const FakeRequest&) { return Reply(200, ""); });
  Config config = Channel("volcengine-ark-video");
  config.api_format = "claude";  // the delete is always bearer-authorised
  // Trimming comes before escaping. The outer blanks vanish, while the slash, the inner space and
  // the question mark become %2F, %20 and %3F.
  ASSERT_TRUE(CancelProviderTask(Context::Background(), " cgt-1/x y?z ", config));
  FakeRequest got = server_.Requests().back();
  EXPECT_EQ(got.method, "DELETE");
  EXPECT_EQ(got.target, "/v1/contents/generations/tasks/cgt-1%2Fx%20y%3Fz");
  EXPECT_EQ(got.Header("Authorization"), "Bearer sk-cancel");
  EXPECT_EQ(got.Header("X-Channel"), "own");
  EXPECT_TRUE(got.body.empty());

  // The second Ark interface type takes the same route. Its blank id is refused, so the server
  // still counts just the one request from above.
  Status blank =
      CancelProviderTask(Context::Background(), "  ", Channel("volcengine-ark-agent-plan-video"));
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().Is(kErrNoUsableJobID));
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// The body decides and not its content type: JSON labelled text/plain passes, while broken JSON
// labelled application/json fails. A blank body passes as well.
TEST_F(ProviderCancelTest, ArkDeleteReplyBodies) {
  struct Case {
    int status;
    const char* body;
    const char* type;
    const char* want;  // "" ok, "unrecognised", "http"
  };
  for (Case c : {Case{200, "", "application/json", ""}, Case{204, "", "", ""},
                 Case{200, " \n\t", "text/plain", ""}, Case{200, R"({"id":"x"})", "text/plain", ""},
                 Case{200, "null", "application/json", ""},
                 Case{200, "<html>ok</html>", "text/html", "unrecognised"},
                 Case{200, "{broken", "application/json", "unrecognised"},
                 Case{500, R"({"error":"boom"})", "application/json", "http"}}) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    server_.SetDefault([c](const FakeRequest&) { return Reply(c.status, c.body, c.type); });
    // The ready path goes straight to DeleteProviderTask, so the id checks play no part in these
    // cases.
    Status out = DeleteProviderTask(Context::Background(), "/contents/generations/tasks/t",
                                    Channel("volcengine-ark-video"));
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(out) << out.error().Text();
      continue;
    }
    ASSERT_FALSE(out);
    // For the 500 case the comparison expects false on both sides: an HTTP failure must come
    // through as its own error and not as an unrecognised reply, even though its body is valid
    // JSON.
    EXPECT_EQ(out.error().Is(kErrCancelReplyUnrecognised), std::string(c.want) == "unrecognised")
        << out.error().Text();
    if (std::string(c.want) == "unrecognised") {
      EXPECT_EQ(out.error().Text(), "上游取消接口返回了无法识别的内容");
    }
  }
}

TEST_F(ProviderCancelTest, GeminiQueryStates) {
  struct Case {
    const char* body;
    const char* state;
    const char* status;
  };
  // The early rows show that done must be a boolean and error an object to count. Code " 1 " is
  // trimmed before the comparison. Code 11 would be taken for a cancel by a prefix match on 1, and
  // 10.5 checks that a fractional code is handled as a plain failure.
  for (Case c : {
           Case{R"({"name":"op"})", "pending", "running"},
           Case{R"({"done":false})", "pending", "running"},
           Case{R"({"done":"true"})", "pending", "running"},
           Case{R"({"done":true})", "succeeded", "succeeded"},
           Case{R"({"done":true,"error":"text"})", "succeeded", "succeeded"},
           Case{R"({"done":true,"error":{"code":1}})", "confirmed", "cancelled"},
           Case{R"({"done":true,"error":{"code":1.0}})", "confirmed", "cancelled"},
           Case{R"({"done":true,"error":{"code":" 1 "}})", "confirmed", "cancelled"},
           Case{R"({"done":true,"error":{"code":13,"message":"Operation CANCELLED"}})", "confirmed",
                "cancelled"},
           Case{R"({"done":true,"error":{"code":3,"message":"Invalid Argument"}})", "failed",
                "invalid argument"},
           Case{R"({"done":true,"error":{"code":11}})", "failed", "failed"},
           Case{R"({"done":true,"error":{"code":10.5}})", "failed", "failed"},
       }) {
    SCOPED_TRACE(c.body);
    server_.SetDefault([c](const FakeRequest&) { return Reply(200, c.body); });
    auto out =
        QueryProviderCancellation(Context::Background(), "/operations/op1", Channel("gemini-veo"));
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->state, c.state);
    // For a failure this is the lower-cased message, or "failed" when there is none, as in the row
    // with code 11.
    EXPECT_EQ(out->provider_status, c.status);
    FakeRequest got = server_.Requests().back();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.target, "/v1beta/operations/op1");
    EXPECT_EQ(got.Header("x-goog-api-key"), "sk-cancel");
  }
}

TEST_F(ProviderCancelTest, ArkQueryStates) {
  struct Case {
    const char* body;
    const char* state;
    const char* status;
  };
  // With both levels present the status inside data wins, so "cancelled" beats the outer
  // "running". When data is only a string the outer status is used. A numeric status is not read
  // and gives "unknown", while "paused" is kept as the word but counts as pending.
  for (Case c : {
           Case{R"({"status":"Failed"})", "failed", "failed"},
           Case{R"({"data":{"status":" expired "}})", "failed", "expired"},
           Case{R"({"status":"queued"})", "pending", "queued"},
           Case{R"({"status":"running"})", "pending", "running"},
           Case{R"({"data":{"status":"cancelled"},"status":"running"})", "confirmed", "cancelled"},
           Case{R"({"status":"canceled"})", "confirmed", "canceled"},
           Case{R"({"status":"succeeded"})", "succeeded", "succeeded"},
           Case{R"({"status":"completed"})", "succeeded", "completed"},
           Case{R"({"status":"paused"})", "pending", "paused"},
           Case{R"({"status":7})", "pending", "unknown"},
           Case{R"({"data":"x","status":"queued"})", "pending", "queued"},
           Case{R"({})", "pending", "unknown"},
       }) {
    SCOPED_TRACE(c.body);
    server_.SetDefault([c](const FakeRequest&) { return Reply(200, c.body); });
    auto out =
        QueryProviderCancellation(Context::Background(), "cgt 1", Channel("volcengine-ark-video"));
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->state, c.state);
    EXPECT_EQ(out->provider_status, c.status);
    // The inner space of "cgt 1" shows that the query escapes the id in the same way as the
    // delete.
    EXPECT_EQ(server_.Requests().back().target, "/v1/contents/generations/tasks/cgt%201");
  }
}

TEST_F(ProviderCancelTest, OtherProtocolsAreRefusedWithoutACall) {
  server_.SetDefault([](const FakeRequest&) { return Reply(200, "{}"); });
  // The id "job-1" is usable, so the refusal can come only from the interface type. The empty type
  // is refused like an unknown one.
  for (const char* type : {"openai-images", "openai-video", ""}) {
    SCOPED_TRACE(type);
    Status cancel = CancelProviderTask(Context::Background(), "job-1", Channel(type));
    ASSERT_FALSE(cancel);
    EXPECT_EQ(cancel.error().Text(), "当前上游协议不支持取消");
    auto query = QueryProviderCancellation(Context::Background(), "job-1", Channel(type));
    ASSERT_FALSE(query);
    EXPECT_EQ(query.error().Text(), "当前上游协议不支持取消状态查询");
  }
  EXPECT_TRUE(server_.Requests().empty());
}

// Notes each call with its kind and job id before answering, so a test can check which method was
// chosen and which id reached it.
class RecordingManagedControl : public ManagedMediaControl {
 public:
  Status CancelSubtitleErase(const Context&, std::string_view id, const Config&) const override {
    calls.push_back("cancel-erase " + std::string(id));
    return Ok();
  }
  Status CancelUpscale(const Context&, std::string_view id, const Config&) const override {
    calls.push_back("cancel-upscale " + std::string(id));
    return Ok();
  }
  zolvex::Result<std::string> QuerySubtitleEraseStatus(const Context&, std::string_view id,
                                                       const Config&) const override {
    calls.push_back("query-erase " + std::string(id));
    return word;
  }
  zolvex::Result<std::string> QueryUpscaleStatus(const Context&, std::string_view id,
                                                 const Config&) const override {
    calls.push_back("query-upscale " + std::string(id));
    // The word "error" makes this query fail. The erase query has no such switch and would return
    // it as an ordinary status word.
    if (word == "error") return Fail("managed down");
    return word;
  }
  // Both queries answer with this word; a test changes it between calls.
  std::string word;
  // Mutable because the port's methods are const and still have to record their calls.
  mutable std::vector<std::string> calls;
};

TEST_F(ProviderCancelTest, ManagedFamiliesByModelId) {
  // The model decides before the interface type does.
  Config erase = Channel("gemini-veo");
  // The blanks are part of the test: erase ids are trimmed before they are compared.
  erase.model = " video-watermark-erase ";
  Config upscale = Channel("volcengine-ark-video");
  upscale.model = "topaz-proteus";
  Config padded_upscale = Channel("openai-video");
  // The leading blank defeats the exact match for upscale ids. The config falls through to
  // "openai-video" and is refused without touching the port.
  padded_upscale.model = " topaz-proteus";

  Status missing = CancelProviderTask(Context::Background(), "j", erase);
  ASSERT_FALSE(missing);
  // With no port passed, a managed job fails; it does not fall back to the Gemini or Ark call its
  // interface type would allow.
  EXPECT_TRUE(missing.error().Is(kErrManagedMediaControlUnavailable));
  EXPECT_FALSE(QueryProviderCancellation(Context::Background(), "j", upscale));

  RecordingManagedControl managed;
  ASSERT_TRUE(CancelProviderTask(Context::Background(), "j1", erase, &managed));
  ASSERT_TRUE(CancelProviderTask(Context::Background(), "j2", upscale, &managed));
  EXPECT_FALSE(CancelProviderTask(Context::Background(), "j3", padded_upscale, &managed));
  // No entry for j3 may appear, and the ids must arrive unchanged.
  EXPECT_EQ(managed.calls, (std::vector<std::string>{"cancel-erase j1", "cancel-upscale j2"}));
  EXPECT_TRUE(server_.Requests().empty());

  struct Case {
    const char* word;
    const char* state;
  };
  // "Cancelled" with a capital letter stays pending, because managed words are compared exactly,
  // unlike the Ark statuses.
  for (Case c :
       {Case{"failed", "failed"}, Case{"cancelled", "confirmed"}, Case{"completed", "succeeded"},
        Case{"processing", "pending"}, Case{"Cancelled", "pending"}}) {
    SCOPED_TRACE(c.word);
    managed.word = c.word;
    auto out = QueryProviderCancellation(Context::Background(), "j", erase, &managed);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->state, c.state);
    EXPECT_EQ(out->provider_status, c.word);
  }
  managed.word = "error";
  // An error from the port has to reach the caller with its own text and must not turn into a
  // pending state.
  auto failed = QueryProviderCancellation(Context::Background(), "j", upscale, &managed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "managed down");
}

}  // namespace
}  // namespace zolvex::generation
