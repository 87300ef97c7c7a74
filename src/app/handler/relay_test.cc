#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/handler/custom_relay.h"
#include "app/handler/handler_test_support.h"
#include "base/kernel/json.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/gate.h"
#include "system/http/in_process.h"
#include "system/http/server.h"
#include "system/http/test_client.h"
#include "system/outbound/url.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

constexpr char kKey[] = "sk-live-0123456789";

platform::RuntimePolicySetting RelayPolicy(int concurrency = 2, int64_t response_mb = 1) {
  platform::RuntimePolicySetting p = platform::SelfUseRuntimePolicy();
  p.request.custom_relay_per_minute = 100;
  p.request.custom_relay_concurrency = concurrency;
  p.request.custom_relay_request_mb = 1;
  p.request.custom_relay_response_mb = response_mb;
  p.request.custom_relay_timeout_minutes = 1;
  return p;
}

class RelayTest : public ::testing::Test {
 protected:
  RelayTest() { ws_.service.SetPolicy(RelayPolicy()); }

  http::InProcessResponse Relay(std::string method, std::string target, std::string body = {},
                                std::string content_type = "application/json",
                                std::string auth = std::string("Bearer ") + kKey,
                                std::vector<std::pair<std::string, std::string>> extra = {}) {
    http::InProcessRequest in;
    in.method = std::move(method);
    in.target = "/api/ai/custom";
    in.body = std::move(body);
    in.headers = {{"Host", "127.0.0.1"}, {"X-Doride-Upstream-URL", target}};
    if (!content_type.empty()) in.headers.emplace_back("Content-Type", content_type);
    if (!auth.empty()) in.headers.emplace_back("Authorization", auth);
    for (auto& h : extra) in.headers.push_back(h);
    return http::CallInProcess(ws_.router, in);
  }
  static std::string Msg(const std::string& body) {
    auto o = ParseJsonObject(body);
    if (!o || !o->contains("msg")) return "<" + body + ">";
    return std::string(o->at("msg").as_string());
  }

  test::TestWorkspace ws_;
  FakeHttpServer upstream_;
};

TEST_F(RelayTest, RefusesKeysInTheQueryAndOtherMethods) {
  auto in_query = Relay("GET", upstream_.URL("/v1/models?api_key=x"), "", "");
  EXPECT_EQ(in_query.status, 403);
  EXPECT_EQ(Msg(in_query.body), "自定义渠道地址不允许在查询参数中携带密钥");
  auto put = Relay("PUT", upstream_.URL("/v1/chat/completions"), "{}");
  EXPECT_EQ(put.status, 403);
  EXPECT_EQ(Msg(put.body), "自定义渠道不允许使用该请求方法");
  auto no_key = Relay("GET", upstream_.URL("/v1/models"), "", "", "Basic abc");
  EXPECT_EQ(no_key.status, 401);
  EXPECT_EQ(Msg(no_key.body), "自定义渠道 API Key 无效");
  EXPECT_EQ(upstream_.RequestCount(), 0u);
}

TEST_F(RelayTest, JsonAnswerHasTheKeyMaskedInBothForms) {
  // A key with a character JSON escapes, echoed raw and escaped.
  std::string key = "sk-a/b\"c<d";
  upstream_.Handle("/v1/chat/completions", [&](const FakeRequest& req) {
    std::string escaped;
    AppendJsonString(escaped, key, true);
    FakeResponse r =
        FakeResponse::Text(200, R"({"echo":)" + escaped + R"(,"auth":")" +
                                    req.Header("Authorization").substr(0, 7) + R"("})");
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  });
  auto res = Relay("POST", upstream_.URL("/v1/chat/completions"), R"({"model":"m"})",
                   "application/json", "bearer   " + key + "  ");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"echo":"[REDACTED]","auth":"Bearer "})");
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
  auto sent = upstream_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer " + key);
  EXPECT_EQ(sent[0].Header("Accept"), "application/json");
}

TEST_F(RelayTest, KeySplitAcrossStreamChunksIsMasked) {
  std::string key = kKey;
  upstream_.Handle("/v1/chat/completions", [&](const FakeRequest&) {
    FakeResponse r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.chunked = true;
    r.stream = [key](testing::ResponseWriter& w) {
      w.Write("data: {\"k\":\"" + key.substr(0, 7));
      w.Write(key.substr(7) + "\"}\n\n");
    };
    return r;
  });
  auto server = http::Server::ListenTcp(ws_.router, 0);
  ASSERT_TRUE(server);
  auto res = http::test::Exchange(
      http::test::ConnectTcp((*server)->port()),
      "POST /api/ai/custom HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Doride-Upstream-URL: " +
          upstream_.URL("/v1/chat/completions") +
          "\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\n"
          "Authorization: Bearer " +
          key + "\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("content-type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(res.Header("x-accel-buffering"), "no");
  EXPECT_EQ(res.body, "data: {\"k\":\"[REDACTED]\"}\n\n");
}

// The spellings JSON allows for a key: each character literal or as a "u"
// escape in either case, and "\/" for a slash.
std::vector<std::string> EscapedSpellings(const std::string& key) {
  auto escape = [](char c, bool upper) {
    const unsigned v = static_cast<unsigned char>(c);
    return upper ? fmt::format("\\u{:04X}", v) : fmt::format("\\u{:04x}", v);
  };
  std::string lower, upper, mixed, slash;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    lower += escape(c, false);
    upper += escape(c, true);
    mixed += i % 2 == 0 ? std::string(1, c) : escape(c, i % 4 == 1);
    slash += c == '/' ? std::string("\\/") : std::string(1, c);
  }
  return {lower, upper, mixed, slash};
}

constexpr char kSlashKey[] = "sk-live/0123456789";

TEST_F(RelayTest, AKeyEchoedInAnyJsonSpellingIsMasked) {
  std::string spelled;
  upstream_.Handle("/v1/chat/completions", [&](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, R"({"echo":")" + spelled + R"(","n":1})");
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  });
  upstream_.Handle("/v1/responses", [&](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(
        401, R"({"error":{"message":"bad key )" + spelled + R"(","code":"invalid_api_key"}})");
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  });
  const std::string auth = std::string("Bearer ") + kSlashKey;
  for (const std::string& form : EscapedSpellings(kSlashKey)) {
    spelled = form;
    // The upstream's text does spell the key.
    ASSERT_EQ(ParseJsonObject(R"({"k":")" + form + R"("})")->at("k").as_string(), kSlashKey);
    auto ok = Relay("POST", upstream_.URL("/v1/chat/completions"), "{}", "application/json", auth);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.body, R"({"echo":"[REDACTED]","n":1})") << form;
    auto refused = Relay("POST", upstream_.URL("/v1/responses"), "{}", "application/json", auth);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body.find(form), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("[REDACTED]"), std::string::npos) << refused.body;
  }
}

TEST_F(RelayTest, AnEscapedKeySplitAcrossStreamChunksIsMasked) {
  const std::string form = EscapedSpellings(kSlashKey)[2];
  upstream_.Handle("/v1/chat/completions", [&](const FakeRequest&) {
    FakeResponse r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.chunked = true;
    r.stream = [form](testing::ResponseWriter& w) {
      // Cut inside an escape: the first piece ends two hex digits into one.
      const size_t cut = form.find("\\u") + 4;
      w.Write("data: {\"k\":\"" + form.substr(0, cut));
      w.Write(form.substr(cut) + "\"}\n\n");
    };
    return r;
  });
  auto res = Relay("POST", upstream_.URL("/v1/chat/completions"), "{}", "application/json",
                   std::string("Bearer ") + kSlashKey, {{"Accept", "text/event-stream"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "data: {\"k\":\"[REDACTED]\"}\n\n");
}

// Provider answers that spell the key, or something near it, in the ways
// a JSON text can: each comes back as the expected document.
struct EscapeCase {
  const char* what;
  std::string upstream;
  std::string want;
};

std::vector<EscapeCase> EscapeCases() {
  const std::string key = kKey;
  const std::string lower = EscapedSpellings(key)[0];
  const std::string upper = EscapedSpellings(key)[1];
  const std::string tail = key.substr(1);  // the key after its "s"
  return {
      {"literal", R"({"v":")" + key + R"("})", R"({"v":"[REDACTED]"})"},
      {"every character escaped", R"({"v":")" + lower + R"("})", R"({"v":"[REDACTED]"})"},
      {"hex digits in capitals", R"({"v":")" + upper + R"("})", R"({"v":"[REDACTED]"})"},
      {"an escaped backslash before an escaped spelling", R"({"v":"\\u0073)" + tail + R"("})",
       R"({"v":"[REDACTED]"})"},
      {"an escaped backslash before the key", R"({"v":"\\)" + key + R"("})",
       R"({"v":"\\[REDACTED]"})"},
      {"two escaped backslashes before an escaped spelling", R"({"v":"\\\\u0073)" + tail + R"("})",
       R"({"v":"\\[REDACTED]"})"},
      {"a backslash written as an escape", R"({"v":"\u005cu0073)" + tail + R"("})",
       R"({"v":"[REDACTED]"})"},
      {"the key as a member name", R"({")" + key + R"(":1})", R"({"[REDACTED]":1})"},
      {"between escaped quotes", R"({"v":"a\")" + key + R"(\"b"})", R"({"v":"a\"[REDACTED]\"b"})"},
      {"a JSON text carried as a string", R"({"v":"{\"k\":\")" + key + R"(\"}"})",
       R"({"v":"{\"k\":\"[REDACTED]\"}"})"},
      {"an escaped spelling inside a carried JSON text",
       R"({"v":"{\"k\":\"\\u0073)" + tail + R"(\"}"})", R"({"v":"{\"k\":\"[REDACTED]\"}"})"},
      {"after a surrogate pair", R"({"v":"\ud83d\ude00)" + key + R"("})",
       R"({"v":"\ud83d\ude00[REDACTED]"})"},
      {"before an escape", R"({"v":")" + key + R"(\n"})", R"({"v":"[REDACTED]\n"})"},
      {"twice, once after an escaped slash", R"([")" + key + R"(","x\/)" + key + R"("])",
       R"(["[REDACTED]","x\/[REDACTED]"])"},
      {"an escaped backslash and letters that spell nothing", R"({"v":"\\u0073k-"})",
       R"({"v":"\\u0073k-"})"},
  };
}

// No string of the document, decoded once or, where it reads as JSON or as
// the inside of a JSON string, twice, holds the key.
void ExpectNoKeyAnywhere(const bj::value& v, const std::string& key, int depth = 0) {
  if (v.is_array()) {
    for (const auto& item : v.as_array()) ExpectNoKeyAnywhere(item, key, depth);
  } else if (v.is_object()) {
    for (const auto& [k, item] : v.as_object()) {
      ExpectNoKeyAnywhere(bj::value(k), key, depth);
      ExpectNoKeyAnywhere(item, key, depth);
    }
  } else if (v.is_string()) {
    const std::string text(v.as_string());
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    if (depth > 0) return;
    if (auto inner = ParseJson(text)) ExpectNoKeyAnywhere(*inner, key, depth + 1);
    if (auto spelled = ParseJson("\"" + text + "\"")) ExpectNoKeyAnywhere(*spelled, key, depth + 1);
  }
}

TEST(RelayRulesTest, MaskingKeepsEveryEscapeFormValidJson) {
  for (const EscapeCase& c : EscapeCases()) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ParseJson(c.upstream)) << c.upstream;
    const std::string masked = MaskSecretsInJson(c.upstream, {kKey});
    EXPECT_EQ(masked, c.want);
    auto parsed = ParseJson(masked);
    ASSERT_TRUE(parsed) << masked;
    ExpectNoKeyAnywhere(*parsed, kKey);
    EXPECT_EQ(MaskSecrets(c.upstream, {kKey}), c.want);
    // As an event stream, cut at every byte: the same answer whatever the cut.
    const std::string event = "data: " + c.upstream + "\n\n";
    for (size_t cut = 0; cut <= event.size(); ++cut) {
      RelayStreamRedactor r({kKey});
      std::string got = r.Push(std::string_view(event).substr(0, cut), false);
      got += r.Push(std::string_view(event).substr(cut), false);
      got += r.Push({}, true);
      ASSERT_EQ(got, "data: " + c.want + "\n\n") << "cut at " << cut;
    }
    RelayStreamRedactor bytewise({kKey});
    std::string got;
    for (char ch : event) got += bytewise.Push(std::string_view(&ch, 1), false);
    got += bytewise.Push({}, true);
    EXPECT_EQ(got, "data: " + c.want + "\n\n");
  }
  // A key spelled by a number keeps the document valid as a string.
  EXPECT_EQ(MaskSecretsInJson(R"({"n":1234567,"m":[1234567]})", {"3456"}),
            R"({"n":"[REDACTED]","m":["[REDACTED]"]})");
}

TEST_F(RelayTest, EveryEscapeFormComesBackValidAndMasked) {
  std::string answer;
  for (const char* path : {"/v1/chat/completions", "/v1/responses"}) {
    const int status = std::string_view(path) == "/v1/responses" ? 400 : 200;
    upstream_.Handle(path, [&answer, status](const FakeRequest&) {
      FakeResponse r = FakeResponse::Text(status, answer);
      r.headers = {{"Content-Type", "application/json"}};
      return r;
    });
  }
  for (const EscapeCase& c : EscapeCases()) {
    SCOPED_TRACE(c.what);
    answer = c.upstream;
    for (const char* path : {"/v1/chat/completions", "/v1/responses"}) {
      auto res = Relay("POST", upstream_.URL(path), "{}");
      EXPECT_EQ(res.status, std::string_view(path) == "/v1/responses" ? 400 : 200);
      EXPECT_EQ(res.body, c.want) << path;
      auto parsed = ParseJson(res.body);
      ASSERT_TRUE(parsed) << res.body;
      ExpectNoKeyAnywhere(*parsed, kKey);
    }
  }
}

TEST_F(RelayTest, UpstreamFailures) {
  upstream_.Handle("/v1/chat/completions", [](const FakeRequest&) {
    return FakeResponse::Redirect(302, "http://127.0.0.1:1/elsewhere");
  });
  upstream_.Handle("/v1/images/generations", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, "[" + std::string(2 * 1024 * 1024, '1') + "]");
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  });
  upstream_.Handle("/v1/responses", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(401, std::string(R"({"error":{"message":"bad key )") +
                                                 kKey + R"(","code":"invalid_api_key"}})");
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  });
  upstream_.Handle("/v1/videos", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(500, "oops");
    r.headers = {{"Content-Type", "text/plain"}};
    return r;
  });
  upstream_.Handle("/v1/audio/speech", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, std::string("ID3") + kKey);
    r.headers = {{"Content-Type", "audio/mpeg"}};
    return r;
  });
  upstream_.Handle("/v1/video/generations", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, "RIFF");
    r.headers = {{"Content-Type", "audio/wav"}};
    return r;
  });

  auto redirect = Relay("POST", upstream_.URL("/v1/chat/completions"), "{}");
  EXPECT_EQ(redirect.status, 502);
  EXPECT_EQ(Msg(redirect.body), "提示：自定义渠道上游连接失败");
  auto big = Relay("POST", upstream_.URL("/v1/images/generations"), "{}");
  EXPECT_EQ(big.status, 502);
  EXPECT_EQ(Msg(big.body), "提示：自定义渠道上游返回无效或过大的 JSON");
  auto unauthorized = Relay("POST", upstream_.URL("/v1/responses"), "{}");
  EXPECT_EQ(unauthorized.status, 401);
  EXPECT_EQ(unauthorized.body.find(kKey), std::string::npos);
  EXPECT_NE(unauthorized.body.find("[REDACTED]"), std::string::npos);
  EXPECT_FALSE(unauthorized.headers.Get("X-Doride-Failure-Category").empty());
  auto plain = Relay("POST", upstream_.URL("/v1/videos"), "{}");
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(Msg(plain.body), "上游 500：oops");
  auto speech = Relay("POST", upstream_.URL("/v1/audio/speech"), "{}");
  EXPECT_EQ(speech.status, 200);
  EXPECT_EQ(speech.headers.Get("Content-Type"), "audio/mpeg");
  EXPECT_EQ(speech.body, std::string("ID3") + kKey);
  auto not_media = Relay("POST", upstream_.URL("/v1/video/generations"), "{}");
  EXPECT_EQ(not_media.status, 502);
  EXPECT_EQ(Msg(not_media.body), "提示：自定义渠道上游返回了不支持的内容类型");
  auto too_big = Relay("POST", upstream_.URL("/v1/responses"), std::string(1024 * 1024 + 1, 'x'));
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(Msg(too_big.body), "自定义渠道请求超过配置上限");
}

TEST_F(RelayTest, StreamStopsAtTheResponseLimit) {
  ws_.service.SetPolicy(RelayPolicy(2, 1));
  upstream_.Handle("/v1/chat/completions", [](const FakeRequest&) {
    FakeResponse r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.chunked = true;
    r.stream = [](testing::ResponseWriter& w) {
      std::string piece(100 * 1024, 'e');
      for (int i = 0; i < 20 && w.Write(piece); ++i) {
      }
    };
    return r;
  });
  auto res = Relay("POST", upstream_.URL("/v1/chat/completions"), "{}", "application/json",
                   std::string("Bearer ") + kKey, {{"Accept", "text/event-stream"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body.size(), 1024u * 1024u);
}

TEST_F(RelayTest, ConcurrencySlots) {
  ws_.service.SetPolicy(RelayPolicy(1));
  testing::Gate entered, release;
  upstream_.Handle("/v1/models", [&](const FakeRequest&) {
    entered.Open();
    release.Wait();
    FakeResponse r = FakeResponse::Text(200, R"({"data":[]})");
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  });
  std::thread first(
      [&] { EXPECT_EQ(Relay("GET", upstream_.URL("/v1/models"), "", "").status, 200); });
  ASSERT_TRUE(entered.Wait());
  auto busy = Relay("GET", upstream_.URL("/v1/models"), "", "");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(Msg(busy.body), "自定义渠道并发请求过多，请等待已有请求完成");
  EXPECT_TRUE(busy.headers.Get("Retry-After").empty());
  release.Open();
  first.join();
  EXPECT_EQ(Relay("GET", upstream_.URL("/v1/models"), "", "").status, 200);
  ws_.service.SetPolicy(RelayPolicy(0));
  auto broken = Relay("GET", upstream_.URL("/v1/models"), "", "");
  EXPECT_EQ(broken.status, 503);
  EXPECT_EQ(Msg(broken.body), "自定义渠道并发协调服务不可用");
}

TEST(RelayRulesTest, OperationAllowList) {
  struct Case {
    std::string method, url, format, type, want;  // want "" = allowed
  } cases[] = {
      {"GET", "https://h/v1/models", "claude", "", ""},
      {"GET", "https://h/v1/models?x=1", "claude", "", "自定义渠道不允许访问该上游接口"},
      {"GET", "https://h/v1/models?Token=1", "openai", "",
       "自定义渠道地址不允许在查询参数中携带密钥"},
      {"GET", "https://h/v1/models?API_KEY=1", "openai", "",
       "自定义渠道地址不允许在查询参数中携带密钥"},
      {"GET", "https://h/v1/a%2F..%2Fmodels", "openai", "", "自定义渠道请求路径无效"},
      {"GET", "https://h/v1/models/", "openai", "", "自定义渠道请求路径无效"},
      {"GET", "https://h/agnesapi?video_id=1&model_name=m", "openai", "", ""},
      {"GET", "https://h/agnesapi?video_id=1", "openai", "",
       "Agnes 视频查询必须提供 video_id 和 model_name"},
      {"GET", "https://h/x/async/task-result?task_id=7", "gemini", "", ""},
      {"GET", "https://h/v1/videos/v1/content", "openai", "", ""},
      {"GET", "https://h/v1beta/models/m/operations/o", "gemini", "", ""},
      {"POST", "https://h/v1/messages?beta=true", "claude", "application/json", ""},
      {"POST", "https://h/v1/chat/completions?x=1", "openai", "application/json",
       "自定义渠道不允许访问该上游接口"},
      {"POST", "https://h/v1/images/edits", "openai", "multipart/form-data; boundary=x", ""},
      {"POST", "https://h/v1beta/models/g:streamGenerateContent?alt=sse", "gemini",
       "application/json", ""},
      {"POST", "https://h/v1beta/models/g:streamGenerateContent?alt=SSE", "gemini",
       "application/json", "自定义渠道不允许使用该查询参数"},
      {"POST", "https://h/v1beta/models/g:generateContent", "gemini", "text/plain",
       "Gemini 自定义渠道生成请求必须使用 application/json"},
      {"POST", "https://h/v1/chat/completions", "openai", "", "自定义渠道生成请求类型无效"},
      {"POST", "https://h/v1/chat/completions", "azure", "application/json",
       "自定义渠道调用格式无效"},
      {"DELETE", "https://h/v1/models", "openai", "", "自定义渠道不允许使用该请求方法"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    auto url = outbound::ParseURL(c.url);
    ASSERT_TRUE(url);
    auto got = AuthorizeCustomRelay(c.method, *url, c.format, c.type);
    EXPECT_EQ(got ? std::string() : got.error().Text(), c.want);
  }
}

TEST(RelayRulesTest, RedactorHoldsBackOnlyAPossibleSecret) {
  RelayStreamRedactor r({"abcd"});
  EXPECT_EQ(r.Push("xxab", false), "xx");
  EXPECT_EQ(r.Push("cdyy a", false), "[REDACTED]yy ");
  EXPECT_EQ(r.Push("", true), "a");
  // An unfinished escape may still spell the secret; text that cannot is
  // released at once.
  RelayStreamRedactor escaped({"abcd"});
  EXPECT_EQ(escaped.Push(R"(x \u0061b\u00)", false), "x ");
  EXPECT_EQ(escaped.Push(R"(63d; \u)", false), "[REDACTED]; ");
  EXPECT_EQ(escaped.Push("zz", false), R"(\uzz)");
  EXPECT_EQ(escaped.Push(R"(\)", true), R"(\)");
  RelayStreamRedactor none({});
  EXPECT_EQ(none.Push("abc", false), "abc");
  EXPECT_EQ(*CustomRelayAPIKey("bearer   k1  "), "k1");
  EXPECT_FALSE(CustomRelayAPIKey("Basic k1"));
  EXPECT_FALSE(CustomRelayAPIKey("Bearer " + std::string(513, 'k')));
}

}  // namespace
}  // namespace zolvex::handler
