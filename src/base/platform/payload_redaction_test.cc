/*
 * Runs literal bodies, URLs and fake request readers through the redaction functions and compares
 * the text that would be logged. Most JSON cases go through Logged, which parses the result back
 * so that checks can address members. Cases about layout, notices or leaked strings look at the
 * raw text, because parsing would hide what they test. Form and Field build multipart bodies.
 * Request wraps a TrackedReader, whose shared counter shows whether the reader handed out for
 * logging was released.
 */
#include "base/platform/payload_redaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <cstring>

#include "base/kernel/json.h"
#include "base/kernel/utf8.h"

namespace zolvex::platform {
namespace {

using namespace std::string_literals;

// Suits only bodies whose log text is itself JSON, since a notice such as the one for an oversized
// body does not parse. On a parse failure the check prints the text and a null value is returned,
// so a later at() on it throws and fails the test.
json::value Logged(std::string_view body, std::string_view content_type = "") {
  std::string text = SanitizeAPICallPayload(body, content_type);
  Result<json::value> v = ParseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

TEST(SanitizeAPICallPayloadTest, HidesCredentialsButKeepsOrdinaryTokens) {
  json::value v = Logged(R"({
    "api_key": "sk-1", "Authorization": "Bearer abc", "client-secret": "s",
    "refresh_token": "r", "id_token": "i", "session-token": "st",
    "securityToken": "sec", "private_key": "-----BEGIN", "x-api-key": "k",
    "max_tokens": 4096, "token": "visible", "model": "gpt", "user_password": {"a": 1}
  })");
  // Separators and case do not matter: "x-api-key" becomes "xapikey" and "client-secret" becomes
  // "clientsecret", each of which contains a listed word. The object under "user_password" is
  // replaced as a whole, not walked.
  for (const char* hidden :
       {"api_key", "Authorization", "client-secret", "refresh_token", "id_token", "session-token",
        "securityToken", "private_key", "x-api-key", "user_password"}) {
    EXPECT_EQ(v.at(hidden), "[REDACTED]") << hidden;
  }
  EXPECT_EQ(v.at("max_tokens"), 4096);
  EXPECT_EQ(v.at("token"), "visible");
  EXPECT_EQ(v.at("model"), "gpt");
}

TEST(SanitizeAPICallPayloadTest, HidesWholeValuesAtAnyDepth) {
  json::value v = Logged(R"({
    "password": ["a", "b"],
    "outer": {"inner": {"apiKey": {"x": 1}, "keep": "yes"}},
    "list": [{"secret": "s"}, {"ok": "v"}],
    "images_b64": ["aGVsbG8=", "d29ybGQ="]
  })");
  // The array collapses to a single marker, so not even its number of elements shows.
  EXPECT_EQ(v.at("password"), "[REDACTED]");
  EXPECT_EQ(v.at("outer").at("inner").at("apiKey"), "[REDACTED]");
  EXPECT_EQ(v.at("outer").at("inner").at("keep"), "yes");
  EXPECT_EQ(v.at("list").at(0).at("secret"), "[REDACTED]");
  EXPECT_EQ(v.at("list").at(1).at("ok"), "v");
  // Array elements are described under the array's key.
  EXPECT_EQ(v.at("images_b64").at(0), "[内嵌编码数据，共 8 字符]");
}

TEST(SanitizeAPICallPayloadTest, DescribesInlineMediaAndEncodedData) {
  // The count in the description is of encoded characters as they stand in the text, not of
  // decoded bytes, hence 5000 below.
  std::string b64(5000, 'A');
  std::string png = "data:image/png;base64," + b64;
  json::object doc{{"b64_json", b64},
                   {"image", png},
                   {"blank", "data:;base64,AAAA"},
                   {"bare", "data:,hello"},
                   {"plain", "data:text/plain,hello world"},
                   {"text", "just words"}};
  json::value v = Logged(WriteJson(doc));
  EXPECT_EQ(v.at("b64_json"), "[内嵌编码数据，共 5000 字符]");
  // For a data URL the count covers the whole text, prefix included: 22 characters of
  // "data:image/png;base64," plus 5000 give 5022.
  EXPECT_EQ(v.at("image").as_string(),
            "[内嵌媒体 image/png，共 " + std::to_string(png.size()) + " 字符]");
  // With no media type before the ";" or "," the description says the type is unknown. The 17
  // characters are 5 for "data:", 8 for ";base64," and 4 of data.
  EXPECT_EQ(v.at("blank"), "[内嵌媒体 未知类型，共 17 字符]");
  EXPECT_EQ(v.at("bare"), "[内嵌媒体 未知类型，共 11 字符]");
  // A data URL is described even when its content is not base64.
  EXPECT_EQ(v.at("plain"), "[内嵌媒体 text/plain，共 27 字符]");
  EXPECT_EQ(v.at("text"), "just words");
}

TEST(SanitizeAPICallURLTest, HidesSecretQueryValues) {
  // Each pair is an input and its expected output. Keys sort by byte, so "X-Amz-Signature" comes
  // before "key". Repeated secret keys collapse into one marker, a pair with a broken escape such
  // as "a=%zz" is dropped, and an empty query loses its "?". The marker's brackets are
  // percent-encoded like those in any other value. The scheme is lower-cased but the host keeps
  // its case.
  const std::pair<std::string, std::string> cases[] = {
      {"https://bucket.s3.amazonaws.com/a.png?X-Amz-Signature=abc&X-Amz-Credential=AKIA/20260101"
       "&key=zzz",
       "https://bucket.s3.amazonaws.com/a.png?X-Amz-Credential=AKIA%2F20260101"
       "&X-Amz-Signature=%5BREDACTED%5D&key=%5BREDACTED%5D"},
      {"https://x.com/p?b=2&a=1", "https://x.com/p?a=1&b=2"},
      {"HTTPS://Cdn.example.com/a b.png?X-Amz-Security-Token=t&v=1",
       "https://Cdn.example.com/a%20b.png?X-Amz-Security-Token=%5BREDACTED%5D&v=1"},
      {"https://x.com/p?sig=1&api-key=2&api-key=3#frag",
       "https://x.com/p?api-key=%5BREDACTED%5D&sig=%5BREDACTED%5D#frag"},
      {"https://x.com/p?a=%zz&b=1", "https://x.com/p?b=1"},
      {"https://x.com/?q=a+b%26c&list=[1]", "https://x.com/?list=%5B1%5D&q=a+b%26c"},
      {"https://x.com/图.png?Signature=s", "https://x.com/%E5%9B%BE.png?Signature=%5BREDACTED%5D"},
      {"https://x.com/p?", "https://x.com/p"},
      {"http://example.com", "http://example.com"},
      {"http://[::1]:8080/v1?access_token=t", "http://[::1]:8080/v1?access_token=%5BREDACTED%5D"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    // ASSERT ends the test on a rejected URL, as there would be no output worth comparing.
    ASSERT_TRUE(SanitizeAPICallURL(in, out)) << in;
    EXPECT_EQ(out, want) << in;
  }
  // The whole text must be the URL. Rejected here are another scheme, a missing scheme, an empty
  // host, a control character, a form without "//" and a URL that follows other words.
  for (std::string not_url :
       {"ftp://host/file?token=x", "/relative/path?token=x", "https:///nohost",
        "https://x.com/p?t=\x01", "http:opaque", "see https://x.com?token=1"}) {
    std::string out;
    EXPECT_FALSE(SanitizeAPICallURL(not_url, out)) << not_url;
  }
  // Inside JSON a rejected text stays as it is.
  json::value v = Logged(R"({"u":"ftp://host/f?token=x","p":"/a?token=x"})");
  EXPECT_EQ(v.at("u"), "ftp://host/f?token=x");
  EXPECT_EQ(v.at("p"), "/a?token=x");
}

// Shapes that carry a secret outside a credential-named JSON member: form
// bodies, user information in URLs, shared-access signatures ("sig") and
// header lists written as name/value pairs. The canary must never reach
// the log text, and the readable parts stay.
TEST(SanitizeAPICallPayloadTest, CanaryNeverSurvivesAnyBodyShape) {
  // Letters, digits and a hyphen pass unchanged through JSON escaping and percent-encoding, so a
  // plain search finds a leak in whichever form the text is logged.
  const std::string canary = "CANARY-5f3a9c1e";
  // The kept part stops a case from passing merely because the whole body was dropped.
  struct Case {
    std::string body;
    // Empty means the body is recognised by its shape. The form labelled text/plain shows that its
    // shape counts there too.
    std::string content_type;
    std::string kept;  // a readable part that must stay
  } cases[] = {
      {"api_key=" + canary + "&model=gpt-image", "application/x-www-form-urlencoded",
       "model=gpt-image"},
      {"model=m&client_secret=" + canary, "", "model=m"},
      {"grant_type=refresh_token&refresh_token=" + canary, "text/plain",
       "grant_type=refresh_token"},
      {"prompt=a+cat&image_url=https%3A%2F%2Fh.example%2Fa.png%3Fsig%3D" + canary,
       "application/x-www-form-urlencoded", "prompt=a+cat"},
      {R"({"url":"https://user:)" + canary + R"(@h.example/a.png"})", "application/json",
       "h.example/a.png"},
      {R"({"url":"https://)" + canary + R"(@h.example/"})", "", "h.example"},
      {R"({"url":"https://acct.blob.core.windows.net/c/v.mp4?sv=2024&se=2026&sig=)" + canary +
           R"("})",
       "application/json", "sv=2024"},
      {R"({"headers":[{"name":"Authorization","value":"Bearer )" + canary +
           R"("},{"name":"X-Trace","value":"t-1"}]})",
       "application/json", "t-1"},
      {R"([{"Name":"x-api-key","Value":")" + canary + R"("}])", "", "x-api-key"},
      {R"({"h":[{"name":"Cookie","value":"sid=)" + canary + R"("}]})", "", "Cookie"},
  };
  for (const Case& c : cases) {
    std::string logged = SanitizeAPICallPayload(c.body, c.content_type);
    EXPECT_EQ(logged.find(canary), std::string::npos) << c.body << "\n -> " << logged;
    EXPECT_NE(logged.find(c.kept), std::string::npos) << c.body << "\n -> " << logged;
  }
  // A form body without credentials is logged as it came.
  EXPECT_EQ(SanitizeAPICallPayload("a=1&b=two", "application/x-www-form-urlencoded"), "a=1&b=two");
  // The output is still a form, so the marker is percent-encoded as a value would be.
  EXPECT_EQ(SanitizeAPICallPayload("api_key=k&n=1", "application/x-www-form-urlencoded"),
            "api_key=%5BREDACTED%5D&n=1");
  std::string out;
  // User name and password together become one marker, so "u:p" leaves no sign that there were two
  // parts.
  ASSERT_TRUE(SanitizeAPICallURL("https://u:p@h.example/x", out));
  EXPECT_EQ(out, "https://%5BREDACTED%5D@h.example/x");
  // Plain text that is no form stays as it is.
  EXPECT_EQ(SanitizeAPICallPayload("a = b, c", "text/plain"), "a = b, c");
}

// Providers that take a document as the text of a member (a request or
// header list written as JSON text) carry credentials one or more levels
// of escaping down.
TEST(SanitizeAPICallPayloadTest, HidesCredentialsInJsonHeldInJsonText) {
  const std::string canary = "CANARY-5f3a9c1e";
  for (const char* name : {"api_key", "password", "access_token", "client_secret", "x-api-key"}) {
    std::string inner = WriteJson(json::object{{name, canary}, {"model", "m1"}});
    // Every round wraps the previous body as a string in a new object, so the credential sits one
    // level of escaping deeper each time, up to three.
    for (int depth = 1; depth <= 3; ++depth) {
      SCOPED_TRACE(::testing::Message() << name << " at depth " << depth);
      std::string body = WriteJson(json::object{{"body", inner}});
      std::string logged = SanitizeAPICallPayload(body, "application/json");
      EXPECT_EQ(logged.find(canary), std::string::npos) << logged;
      // The model name must survive, which shows that the nested text is rewritten at its own
      // level and not blanked out.
      EXPECT_NE(logged.find("m1"), std::string::npos) << logged;
      inner = body;
    }
  }
  json::value v = Logged(R"({"req_json":"{\"api_key\":\"k\",\"prompt\":\"a cat\"}"})");
  // Text in which something was hidden is written anew in compact form, unlike the top-level
  // document, which is indented.
  EXPECT_EQ(v.at("req_json"), R"({"api_key":"[REDACTED]","prompt":"a cat"})");
  // Text that holds no credential, JSON or not, stays as it was written.
  for (const char* kept :
       {R"({ "prompt" : "a cat", "n": 2.50 })", "[1, 2]", "{not json", R"({"a":"b"} trailing)"}) {
    // Rewriting would lose the odd spacing and turn 2.50 into another spelling, so equality proves
    // the text was left alone. Parsing the log first removes the escaping of the outer document.
    EXPECT_EQ(Logged(WriteJson(json::object{{"text", kept}})).at("text"), kept);
  }
  // A multipart text field is such a text too.
  const std::string form =
      "--b\r\nContent-Disposition: form-data; "
      "name=\"options\"\r\n\r\n{\"token\":\"t\",\"secret\":\"" +
      canary + "\"}\r\n--b--\r\n";
  EXPECT_EQ(SanitizeAPICallPayload(form, "multipart/form-data; boundary=b").find(canary),
            std::string::npos);
}

TEST(SanitizeAPICallPayloadTest, WritesSortedIndentedEscapedJson) {
  EXPECT_EQ(SanitizeAPICallPayload(R"({"b":"<x&y>","a":[1,2.5],"c":{}})", "application/json"),
            "{\n  \"a\": [\n    1,\n    2.5\n  ],\n  \"b\": \"\\u003cx\\u0026y\\u003e\",\n"
            "  \"c\": {}\n}");
}

TEST(SanitizeAPICallPayloadTest, HidesCredentialsInBodiesWithInvalidUtf8) {
  // An invalid byte becomes U+FFFD, the three bytes EF BF BD, and the body is still handled as
  // JSON. Otherwise the key rule could not find "api_key".
  json::value v = Logged("{\"api_key\":\"a\xff\",\"note\":\"b\xfe\"}");
  EXPECT_EQ(v.at("api_key"), "[REDACTED]");
  EXPECT_EQ(v.at("note"), "b\xEF\xBF\xBD");
}

TEST(SanitizeAPICallJSONTest, WalksDeepDocumentsWithoutRecursion) {
  // Deep enough to make a walk that calls itself per level costly in stack. The test also relies
  // on ParseJson accepting this nesting.
  constexpr int kDepth = 3000;
  std::string text;
  for (int i = 0; i < kDepth; ++i) text += R"({"a":)";
  text += R"({"password":"x","url":"https://h/p?token=t"})";
  // One brace for each opened level; the innermost object already closes itself.
  text.append(kDepth, '}');
  json::value v = SanitizeAPICallJSON(*ParseJson(text), "");
  const json::value* at = &v;
  for (int i = 0; i < kDepth; ++i) at = &at->at("a");
  EXPECT_EQ(at->at("password"), "[REDACTED]");
  EXPECT_EQ(at->at("url"), "https://h/p?token=%5BREDACTED%5D");
  // The key passed in counts for the root value, and a number is replaced by the marker string
  // just as text is.
  EXPECT_EQ(SanitizeAPICallJSON(json::value(5), "password"), "[REDACTED]");
}

TEST(SanitizeAPICallPayloadTest, LimitsLargeBodies) {
  // An empty body gives empty text and no notice, even when declared as JSON.
  EXPECT_EQ(SanitizeAPICallPayload("", "application/json"), "");
  // The two quotes bring the size to 2,097,152 bytes, twice the 1 MiB limit, so the body is
  // replaced by a notice giving its size and none of it is shown.
  std::string big_json = "\"" + std::string(2097150, 'a') + "\"";
  EXPECT_EQ(SanitizeAPICallPayload(big_json, ""), "[报文过大，已省略，共 2097152 字节]");
  std::string text(204800, 'x');
  std::string cut = SanitizeAPICallPayload(text, "text/plain");
  EXPECT_EQ(cut, std::string(131072, 'x') + "\n[报文已截断，原始长度 204800 字节]");
  // The cut limit is inclusive: exactly 131,072 bytes pass without a notice.
  std::string edge(131072, 'y');
  EXPECT_EQ(SanitizeAPICallPayload(edge, ""), edge);
  // Exactly 1 MiB is still redacted, and its output is cut.
  const std::string head = R"({"api_key":"k","pad":")";
  // The 2 taken off leaves room for the closing quote and brace, so the body lands exactly on the
  // limit.
  std::string mib = head + std::string(1048576 - head.size() - 2, 'p') + "\"}";
  ASSERT_EQ(mib.size(), 1048576u);
  // "api_key" sorts before "pad", so its marker lies in the part that survives the cut. The length
  // in the notice is left unchecked because it need not equal the body's size.
  std::string logged = SanitizeAPICallPayload(mib, "");
  EXPECT_NE(logged.find("[REDACTED]"), std::string::npos);
  EXPECT_NE(logged.find("[报文已截断，原始长度 "), std::string::npos);
}

TEST(SanitizeAPICallPayloadTest, CutKeepsWholeCharacters) {
  // One ASCII byte then three-byte characters: byte 131,072 falls inside one.
  std::string text = "x";
  while (text.size() < 200000) text += "\xe4\xb8\xad";  // U+4E2D
  std::string cut = CutForLog(text);
  const std::string notice = "\n[报文已截断，原始长度 " + std::to_string(text.size()) + " 字节]";
  // Must hold before the next step, where subtracting the notice's size from a shorter text would
  // wrap around.
  ASSERT_TRUE(cut.ends_with(notice));
  std::string kept = cut.substr(0, cut.size() - notice.size());
  // One byte plus 43,690 characters of three bytes make 131,071. The next character would end at
  // 131,074, past the limit, so it is left out whole.
  EXPECT_EQ(kept.size(), 131071u);
  EXPECT_EQ(kept, text.substr(0, 131071));
  EXPECT_TRUE(IsValidUtf8(cut));
}

TEST(SanitizeAPICallPayloadTest, DescribesBinaryBodies) {
  // The s suffix keeps the NUL bytes; a plain literal would end at the first one when turned into
  // a string.
  std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s + std::string(100, '\0');
  EXPECT_EQ(SanitizeAPICallPayload(png, ""),
            "[image/png 二进制报文，共 " + std::to_string(png.size()) + " 字节]");
  EXPECT_EQ(SanitizeAPICallPayload("\x01\x02\x03"s, ""),
            "[application/octet-stream 二进制报文，共 3 字节]");
  // A declared media type is enough to have readable text described as binary. The type is
  // lower-cased and its parameters are dropped.
  EXPECT_EQ(SanitizeAPICallPayload("not really audio", "Audio/MPEG; rate=44100"),
            "[audio/mpeg 二进制报文，共 16 字节]");
  // A declared type does not hide JSON from redaction.
  EXPECT_EQ(Logged(R"({"password":"p"})", "image/png").at("password"), "[REDACTED]");
  // A content type that does not parse is ignored in favour of sniffing.
  EXPECT_EQ(SanitizeAPICallPayload(png, "???"),
            "[image/png 二进制报文，共 " + std::to_string(png.size()) + " 字节]");
  EXPECT_EQ(SanitizeAPICallPayload("plain text", ""), "plain text");
}

// Joins the parts with CRLF line ends and a closing delimiter. The CRLF after the content belongs
// to the next delimiter, so a reported file size equals the content's size. The boundary must not
// occur in the content, as nothing is escaped.
std::string Form(std::initializer_list<std::pair<std::string, std::string>> parts,
                 const std::string& boundary = "BoUnDaRy") {
  std::string out;
  for (const auto& [headers, content] : parts) {
    out += "--" + boundary + "\r\n" + headers + "\r\n\r\n" + content + "\r\n";
  }
  return out + "--" + boundary + "--\r\n";
}

// Has no line end, so callers can append a filename parameter or further header lines. The name
// goes in unescaped and must not contain a quote.
std::string Field(const std::string& name) {
  return "Content-Disposition: form-data; name=\"" + name + "\"";
}

TEST(SanitizeMultipartPayloadTest, DescribesFieldsAndFiles) {
  std::string file = "\x89PNG\r\n\x1a\n"s + std::string(3000, '\x01');
  std::string body = Form(
      {{Field("prompt"), "a <red> cat"},
       {Field("image") + "; filename=\"C:\\photos\\cat.png\"\r\nContent-Type: image/png", file},
       {Field("api_key"), "sk-123"},
       {Field("mask_base64"), "QUJD"},
       {Field("prompt"), "a later prompt"},
       {"Content-Disposition: attachment", "nameless"}});
  std::string text = SanitizeAPICallPayload(body, "multipart/form-data; boundary=BoUnDaRy");
  json::value v = *ParseJson(text);
  // When a part name repeats, the later value replaces the earlier one.
  EXPECT_EQ(v.at("prompt"), "a later prompt");
  // Only the last component of the client's path is logged, cutting C:\photos\cat.png down to
  // cat.png.
  EXPECT_EQ(v.at("image").at("fileName"), "cat.png");
  EXPECT_EQ(v.at("image").at("contentType"), "image/png");
  EXPECT_EQ(v.at("image").at("size"), static_cast<int64_t>(file.size()));
  EXPECT_EQ(v.at("api_key"), "[REDACTED]");
  EXPECT_EQ(v.at("mask_base64"), "[内嵌编码数据，共 4 字符]");
  // A part without a name is kept under the empty key.
  EXPECT_EQ(v.at(""), "nameless");
  // Searches the whole text, since a lookup by key would miss a copy of the secret elsewhere.
  EXPECT_EQ(text.find("sk-123"), std::string::npos);
  // The file's bytes never reach the log, and keys come out sorted.
  EXPECT_EQ(text.find("PNG"), std::string::npos);
  EXPECT_LT(text.find("\"api_key\""), text.find("\"image\""));
}

TEST(SanitizeMultipartPayloadTest, ReadsAtMostAHundredParts) {
  std::string body;
  // Makes p0 to p100, one part more than the limit.
  for (int i = 0; i < 101; ++i)
    body += "--B\r\n" + Field("p" + std::to_string(i)) + "\r\n\r\nx\r\n";
  body += "--B--\r\n";
  StringPayloadReader reader(body);
  json::value v = *ParseJson(SanitizeMultipartPayload(reader, "B"));
  // Reaching the limit is not an error: the first hundred parts are logged and the rest are left
  // out silently.
  EXPECT_EQ(v.as_object().size(), 100u);
  EXPECT_TRUE(v.as_object().contains("p99"));
  EXPECT_FALSE(v.as_object().contains("p100"));
}

TEST(SanitizeMultipartPayloadTest, ReportsBodiesItCannotParse) {
  std::string body = Form({{Field("prompt"), "x"}}, "other");
  EXPECT_EQ(SanitizeAPICallPayload(body, "multipart/form-data; boundary=BoUnDaRy"),
            "[multipart 请求报文无法解析]");
  // Parts read before the failure do not make it into the log either.
  std::string truncated = Form({{Field("prompt"), "x"}});
  // The closing delimiter with its line end is 14 bytes long, so removing 12 leaves just its
  // leading "--" and the form has no proper end.
  truncated.resize(truncated.size() - 12);
  EXPECT_EQ(SanitizeAPICallPayload(truncated, "multipart/form-data; boundary=BoUnDaRy"),
            "[multipart 请求报文无法解析]");
  // Without a boundary the body is treated as text.
  EXPECT_EQ(SanitizeAPICallPayload("abc", "multipart/form-data"), "abc");
}

// A body reader that records that it was closed and can fail after a
// number of bytes.
class TrackedReader final : public PayloadReader {
 public:
  // The counter is borrowed and must outlive the reader. With the default fail_after the reader
  // does not fail.
  TrackedReader(std::string data, std::atomic<int>* closed, size_t fail_after = SIZE_MAX)
      : data_(std::move(data)), closed_(closed), fail_after_(fail_after) {}
  // Destruction counts as closing, so the counter shows that the code under test let go of the
  // reader.
  ~TrackedReader() override { closed_->fetch_add(1); }
  // Delivers bytes up to the failure point and fails on the next call; at the end of the data it
  // returns 0. Position never passes the data's end or the failure point, so the subtractions
  // cannot wrap.
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= fail_after_) return Fail("connection reset");
    size_t k = std::min({n, data_.size() - pos_, fail_after_ - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::atomic<int>* closed_;
  size_t fail_after_;
  size_t pos_ = 0;
};

// The lambda holds its own copy of the body and gives every call a new reader starting at the
// first byte. Only the counter's address is copied, so the counter must outlive the request's
// readers.
LoggedRequest Request(std::string content_type, std::string body, std::atomic<int>* closed,
                      size_t fail_after = SIZE_MAX) {
  return LoggedRequest{std::move(content_type), [=]() -> Result<std::unique_ptr<PayloadReader>> {
                         return std::make_unique<TrackedReader>(body, closed, fail_after);
                       }};
}

TEST(RequestPayloadForLogTest, ReadsAFreshCopyOfTheBody) {
  std::atomic<int> closed{0};
  EXPECT_EQ(RequestPayloadForLog(nullptr), "");
  // A null function object would throw if called, so it has to be tested first.
  LoggedRequest no_body{"application/json", nullptr};
  EXPECT_EQ(RequestPayloadForLog(&no_body), "");
  LoggedRequest cannot_reopen{"application/json", []() -> Result<std::unique_ptr<PayloadReader>> {
                                return Fail("body already consumed");
                              }};
  EXPECT_EQ(RequestPayloadForLog(&cannot_reopen), "");

  LoggedRequest json_request = Request("application/json", R"({"apiKey":"k","n":1})", &closed);
  EXPECT_EQ(RequestPayloadForLog(&json_request), "{\n  \"apiKey\": \"[REDACTED]\",\n  \"n\": 1\n}");
  EXPECT_EQ(closed.load(), 1);

  // One byte over the limit. The notice says only that the limit was exceeded, not how long the
  // body is.
  LoggedRequest huge = Request("application/json", std::string(1048577, ' '), &closed);
  EXPECT_EQ(RequestPayloadForLog(&huge), "[请求报文过大，已省略，超过 1048576 字节]");
  // The reader is released even when the body is given up as too large.
  EXPECT_EQ(closed.load(), 2);

  // The first 100 bytes arrive before the failure, yet none of them are logged.
  LoggedRequest broken = Request("text/plain", std::string(5000, 'x'), &closed, 100);
  EXPECT_EQ(RequestPayloadForLog(&broken), "");
  EXPECT_EQ(closed.load(), 3);
}

TEST(RequestPayloadForLogTest, StreamsMultipartBodiesOfAnySize) {
  std::atomic<int> closed{0};
  // Three times the limit for other bodies, which does not apply to multipart forms: the file's
  // bytes are counted, not logged.
  std::string video(3 * 1048576, 'v');
  std::string body =
      Form({{Field("model"), "m1"},
            {Field("video") + "; filename=\"clip.mp4\"\r\nContent-Type: video/mp4", video}});
  LoggedRequest request = Request("multipart/form-data; boundary=BoUnDaRy", body, &closed);
  json::value v = *ParseJson(RequestPayloadForLog(&request));
  EXPECT_EQ(v.at("model"), "m1");
  EXPECT_EQ(v.at("video").at("size"), static_cast<int64_t>(video.size()));
  EXPECT_EQ(closed.load(), 1);
}

}  // namespace
}  // namespace zolvex::platform
