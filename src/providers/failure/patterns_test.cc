/*
 * Checks the text helpers against plainer references, and whole classifications against written
 * results. PatternMatches runs a pattern straight through RE2, and its answer is the yardstick for
 * Matches, FindGroups and ReplaceAll over the shared TrickyTexts table. RequestIDFromMessage is
 * held against RequestIDAfterSanitising in the same way, and against a literal id as well. The
 * classification test has no second implementation: Describe flattens a Failure into one line,
 * which must equal the expected string exactly.
 */
#include "providers/failure/patterns.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "providers/failure/classify.h"
#include "providers/failure/provider_text.h"
#include "providers/failure/rules.h"

namespace zolvex::failure {
namespace {

// The regex alone decides here, so this can judge Matches and FindGroups. A hit anywhere in the
// text counts, unless the pattern anchors itself.
bool PatternMatches(const Rx& rx, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), rx.re());
}

// Texts that each hit a pattern with its words, in other cases, through
// character references, the long s and the Kelvin sign, with the words
// split or missing.
const std::vector<std::string>& TrickyTexts() {
  // Built on the first call and kept for the rest of the run, so the returned reference stays
  // valid for the tests that loop over it.
  static const std::vector<std::string> texts = {
      "",
      "plain words and nothing else",
      "Upstream said (request id: req_0123456789)",
      "failed (REQUEST ID：ABCDEF123456)  ",
      "failed (reqUe\u017ft id: abcdef123456)",
      "失败 (请求编号：abc123456)",
      "失败（請求編號: abc123456）",
      "request_id abcdef: not a label",
      "HTTP 502 from upstream",
      "status code: 429",
      "Status\u00a0code 503",
      "Request failed with status code 500",
      "REQUEST FAILED WITH STATUS CODE 404",
      "see https://example.com/a?b=c for more",
      "see HTTP\u017f://example.com",
      "inline data:image/png;base64,AAAA",
      "inline DATA:image/png;BA\u017fE64,AAAA",
      "POST \"\" : /v1/things",
      "get '' x",
      "https://x.y/file?X-Amz-Signature=abc&token=def",
      "?\u212aey=abc",
      "Authorization: Bearer abc.def",
      "set-coo\u212aie=abc",
      "api_key=sk-abcdef",
      "api_\u212aey = 'value'",
      "\u017fk-abcdef",
      "token eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.payload",
      "prompt: a cat on a mat",
      "提示词：一只猫",
      "PROMPT = x",
      "inputImageSensitiveContentDetected.PrivacyInformation",
      "outputvideoriskdetection",
      "duration must be between 2 and 15 seconds",
      "DURATION must be in range [2, 15] seconds",
      "width must be between 300 and 4096 px",
      "Height must be between 300 and 4096 pixels",
      "aspect ratio must be between 0.4 and 2.5",
      "a\u017fpect ratio must be between 0.4 and 2.5",
      "pixels must be between 100 and 200",
      "total pixels should be between 100 and 200",
      "request entity too large",
      "payload exceeds the limit",
      "image too large",
      "file larger than 10485760",
      "接口请求失败: 上游",
      "502 Bad Gateway",
      "upstream_error",
      "当前分组下暂无可用渠道",
      "table tasks has no column named effect",
      "NOT NULL constraint failed: tasks.id",
      "database is locked",
      "disk I/O error",
      "dial tcp 10.0.0.1:443: connect: connection refused",
      "read: Connection Reset by peer",
      "wsaeconnreset",
      "socket hang up",
      "fetch failed",
      "ETIMEDOUT",
      "接口返回非 JSON 数据",
      "invalid character '<' looking for beginning of value",
      "<!DOCTYPE html><html></html>",
      "input image may contain sensitive information",
      "output video includes sensitive content",
      "reference audio violates the content policy",
      "may contain real person",
      "copyright restrictions apply",
      "counterfeit documents or credentials",
      "任务失败。排查编号：请求 req_0123456789 · 任务 task_0123456789。",
      "/home/user/file.mp4 failed",
      "C:\\Users\\me\\file.mp4 failed",
      "\\\\server\\share\\file failed",
      "file:///tmp/a.png failed",
      "secret: 123",
      "APIKEY",
      "bearer",
  };
  return texts;
}

TEST(PatternWordsTest, EveryPatternWithWordsMatchesExactlyAsItselfWould) {
  const Patterns& p = Pat();
  // Listed by hand: a pattern added to Patterns is compared only once it has a row here and a text
  // in TrickyTexts that it matches.
  const std::pair<const char*, const Rx*> patterns[] = {
      {"unsafe_id", &p.unsafe_id},
      {"gateway_request_id_suffix", &p.gateway_request_id_suffix},
      {"embedded_request_id", &p.embedded_request_id},
      {"http_status", &p.http_status},
      {"wrapped_http_status", &p.wrapped_http_status},
      {"url", &p.url},
      {"http_verb_quote_artifact", &p.http_verb_quote_artifact},
      {"signed_query", &p.signed_query},
      {"credential_header", &p.credential_header},
      {"secret", &p.secret},
      {"prompt_echo", &p.prompt_echo},
      {"moderation_code", &p.moderation_code},
      {"duration_range", &p.duration_range},
      {"width_range", &p.width_range},
      {"height_range", &p.height_range},
      {"aspect_range", &p.aspect_range},
      {"pixel_range", &p.pixel_range},
      {"request_too_large", &p.request_too_large},
      {"single_file_too_large", &p.single_file_too_large},
      {"infrastructure_text", &p.infrastructure_text},
      {"local_database_error", &p.local_database_error},
      {"network_text", &p.network_text},
      {"malformed_text", &p.malformed_text},
      {"moderation_subject", &p.moderation_subject},
      {"moderation_message", &p.moderation_message},
      {"reference_debug_ids", &p.reference_debug_ids},
      {"local_path_scan", &p.local_path_scan},
  };
  for (const auto& [name, rx] : patterns) {
    // Starts afresh for each pattern, so a hit by one can't stand in for another that matched
    // nothing.
    bool matched_one = false;
    for (const std::string& text : TrickyTexts()) {
      const bool expected = PatternMatches(*rx, text);
      matched_one = matched_one || expected;
      EXPECT_EQ(Matches(*rx, text), expected) << name << " on " << text;
      // New for each text, so no groups remain from an earlier hit. Only the yes or no is
      // compared, not what the groups hold.
      Groups g;
      EXPECT_EQ(FindGroups(*rx, text, &g), expected) << name << " on " << text;
      if (!expected) {
        // With no match there is nothing to replace, so the text must come back byte for byte.
        EXPECT_EQ(ReplaceAll(*rx, text, "#"), text) << name << " on " << text;
      }
    }
    // The table reaches every pattern, so the comparison is not vacuous.
    EXPECT_TRUE(matched_one) << name;
  }
}

// One string changes its words while its address and length stay put, the case in which a
// remembered answer found by those two alone would be out of date.
TEST(PatternWordsTest, TextRewrittenInPlaceIsJudgedByItsNewContent) {
  const Rx& rx = Pat().network_text;
  // Both texts are 26 bytes long, so the rewrite below fits the storage already there.
  std::string text = "connection refused by peer";
  // Asserted before Matches is asked: if the pattern itself no longer matched these words, the
  // checks that follow would prove nothing.
  ASSERT_TRUE(PatternMatches(rx, text));
  EXPECT_TRUE(Matches(rx, text));
  // Same buffer, same length, other words: no answer kept for the old text.
  text.replace(0, text.size(), "harmless words only here!!");
  // The new words must be a true miss, or a stale yes from Matches would look like a right one.
  ASSERT_FALSE(PatternMatches(rx, text));
  EXPECT_FALSE(Matches(rx, text));
  // More texts than a thread keeps folded, then the first again.
  for (const std::string& t : TrickyTexts()) EXPECT_EQ(Matches(rx, t), PatternMatches(rx, t)) << t;
  // The first 26 bytes return to storage whose last answer was no, so Matches must change its
  // answer once more.
  text = "connection refused by peer";
  EXPECT_TRUE(Matches(rx, text));
  // A text too long to keep is folded each time.
  std::string longer(20000, 'x');
  // Makes 20019 bytes with the words at the very end, so a reading that stops short would miss
  // them.
  longer += " connection refused";
  EXPECT_EQ(Matches(rx, longer), PatternMatches(rx, longer));
  // Another long text, this time without the pattern's words: the answer for the long text before
  // it must not carry over.
  EXPECT_FALSE(Matches(rx, std::string(20000, 'y')));
}

// What RequestIDFromMessage gave before it learnt to skip the sanitising:
// the id in the sanitised text, screened.
std::string RequestIDAfterSanitising(std::string_view message) {
  // Has to be a named local, because the id found below is a StringPiece into this string and is
  // read after the search.
  std::string clean = SanitizeProviderText(message);
  re2::StringPiece id;
  // Without a label in the sanitised text the result is the empty string, which the cases below
  // write as "".
  if (!re2::RE2::PartialMatch(clean, Pat().embedded_request_id.re(), &id)) return {};
  return SanitizeDebugID(std::string_view(id.data(), id.size()));
}

TEST(RequestIDFromMessageTest, AgreesWithTheSanitisedTextOnEveryLabelForm) {
  struct Case {
    const char* message;
    const char* id;  // the id expected
  };
  // Rows with an empty id are near misses. In "?request id:" the word request belongs to the link
  // and goes away with it, so the label is no longer whole; "requested id" has extra letters
  // inside the label. In the first reference row &#114; is the letter r, which completes "request
  // id".
  const Case cases[] = {
      {"upstream failed, request id: req_0123456789", "req_0123456789"},
      {"REQUEST ID：ABCDEF123456 failed", "ABCDEF123456"},
      {"请求编号：abc123456 失败", "abc123456"},
      {"失败 請求編號: abc123456", "abc123456"},
      // A character reference and a non-ASCII space become the label.
      {"&#114;equest id: abcdef123456", "abcdef123456"},
      {"request&nbsp;id: abcdef123456", "abcdef123456"},
      {"request\u3000id: abcdef123456", "abcdef123456"},
      // The long s reads as "s" in the label.
      {"reque\u017ft id: abcdef123456", "abcdef123456"},
      // A link removed between the label's words leaves a space.
      {"request https://x.example/y id: abcdef123456", "abcdef123456"},
      {"request sk-abcdef id: abcdef123456", "abcdef123456"},
      {"see https://x.example/?request id: abcdef123456", ""},
      {"Rate limit reached for requests per min (RPM): Limit 5", ""},
      {"request failed: id too short", ""},
      {"requested id: abcdef123456", ""},
      {"no label here: abcdef123456", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Agreement alone would pass if both ways gave the same wrong id; the literal id in the next
    // check rules that out.
    EXPECT_EQ(RequestIDFromMessage(c.message), RequestIDAfterSanitising(c.message)) << c.message;
    EXPECT_EQ(RequestIDFromMessage(c.message), c.id) << c.message;
  }
}

// An empty field keeps its bars and shows as two spaces between them. The 524 row has four empty
// fields in the middle and reads "timeout |  |  |  |  | " before the user message, so expected
// strings must keep those double spaces.
std::string Describe(const Failure& f) {
  return f.category + " | " + f.provider_code + " | " + f.provider_message + " | " + f.request_id +
         " | " + f.task_id + " | " + f.UserMessage();
}

// Whole classifications of varied provider bodies: the category, the
// provider's fields as kept and the user message, all at once.
TEST(ClassifyHTTPTest, VariedBodiesClassifyWhole) {
  struct Case {
    // The status alone doesn't settle the category: 200 with an error in the body expects
    // invalid_params, and the 400 rows divide between invalid_params and two moderation
    // categories. The 0 row holds a bare dial error and expects network.
    int status;
    const char* body;
    // Also pins what gets removed: "sk-proj-****abcd" keeps only "****abcd", the link after "at"
    // is gone, and "prompt: a red fox" gives way to the hidden mark.
    const char* expected;
  };
  // Some rows are best read in pairs. &#115; decodes to a plain s and expects
  // moderation_reference, while the long s stays in the message and expects invalid_params. Bounds
  // carry over into the user message: "between 300 and 4096 px" gives 300–4096, even when a prompt
  // echo follows it.
  const Case cases[] = {
      {429,
       R"j({"error":{"message":"Rate limit reached for gpt-image-1 in organization org-abc on requests per min (RPM): Limit 5, Used 5, Requested 1. Please try again in 12s.","type":"requests","param":null,"code":"rate_limit_exceeded"}})j",
       "throttled | rate_limit_exceeded | Rate limit reached for gpt-image-1 in organization "
       "org-abc on requests per min (RPM): Limit 5, Used 5, Requested 1. Please try again in 12s. "
       "|  |  | 请求过于频繁。请稍后再试。"},
      {400,
       R"j({"error":{"code":"invalid_parameter","message":"duration must be in range [2, 15] seconds","param":"duration","type":"invalid_request_error"},"request_id":"req_0123456789abcdef"})j",
       "invalid_params | invalid_parameter | duration must be in range [2, 15] seconds | "
       "req_0123456789abcdef |  | 视频时长不符合模型要求。请将时长调整为 2–15 "
       "秒后重试。排查编号：请求 req_0123456789abcdef。"},
      {401,
       R"j({"error":{"message":"Incorrect API key provided: sk-proj-****abcd. You can find your API key at https://platform.example.com/account/api-keys.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})j",
       "auth | invalid_api_key | Incorrect API key provided: ****abcd. You can find your API key "
       "at |  |  | 模型服务鉴权失败。请检查 API Key 后重试。"},
      {400,
       R"j({"code":"InputImageSensitiveContentDetected.PrivacyInformation","message":"The request failed because the input image may contain real person.","request_id":"20250101abcdef0123456789"})j",
       "moderation_reference | InputImageSensitiveContentDetected.PrivacyInformation | The request "
       "failed because the input image may contain real person. | 20250101abcdef0123456789 |  | "
       "参考图片疑似包含真人形象，该模型拒绝生成。请检查并更换参考图片后重新生成。排查编号：请求 "
       "20250101abcdef0123456789。"},
      {500,
       R"j(接口请求失败: {"error":{"code":"get_channel_failed","message":"当前分组 default 下对于模型 veo-3 无可用渠道","type":"new_api_error"}} (request id: 2025010112345678))j",
       "provider_unavailable | get_channel_failed | 当前分组 default 下对于模型 veo-3 无可用渠道 | "
       "2025010112345678 |  | 模型服务暂时不可用。请稍后重试。排查编号：请求 2025010112345678。"},
      {502,
       "<!DOCTYPE html>\n<html>\n<head><title>502 Bad Gateway</title></head>\n<body>\n"
       "<center><h1>502 Bad Gateway</h1></center>\n</body>\n</html>\n",
       "provider_unavailable |  |  |  |  | 模型服务暂时不可用。请稍后重试。"},
      {400,
       R"j({"error":{"code":400,"message":"Request contains an invalid argument.","status":"INVALID_ARGUMENT"}})j",
       "invalid_params |  | Request contains an invalid argument. |  |  | "
       "模型不接受当前参数。请检查模型、尺寸、时长、格式或数量后重试。"},
      {200,
       R"j({"code":10001,"msg":"任务提交失败：参考图片尺寸过小，请上传不小于 300 像素的图片","data":null})j",
       "invalid_params |  | 任务提交失败：参考图片尺寸过小，请上传不小于 300 像素的图片 |  |  | "
       "任务提交失败：参考图片尺寸过小。请上传不小于 300 像素的图片。"},
      {0, "dial tcp 10.0.0.1:443: connect: connection refused",
       "network |  |  |  |  | 网络连接失败。请检查网络并核对原任务状态后，再决定是否重新生成。"},
      {400, "Height must be between 300 and 4096 pixels",
       "invalid_params |  |  |  |  | 参考素材高度不符合模型要求。请将高度调整为 300–4096 "
       "像素后重新提交。"},
      {413, "request entity too large",
       "input_too_large |  |  |  |  | "
       "整次请求的数据量超过接口上限。请减少参考素材，或改用可公开访问的素材链接后再提交。"},
      {524, "",
       "timeout |  |  |  |  | "
       "模型服务响应超时，请求可能仍在服务端执行。请先查询原任务或到供应商核对状态，不要立即重新提"
       "交。"},
      // Moderation words reached only through a character reference or the
      // long s, and ids written in the message.
      {400,
       R"j({"error":{"code":"invalid_request","message":"input image may contain &#115;ensitive information"}})j",
       "moderation_reference | invalid_request | input image may contain sensitive information |  "
       "|  | 参考图片未通过内容安全审核。请检查并更换参考图片后重新生成。"},
      {400,
       R"j({"error":{"code":"invalid_request","message":"input image may contain \u017fensitive information"}})j",
       "invalid_params | invalid_request | input image may contain ſensitive information |  |  | "
       "模型不接受当前参数。请检查模型、尺寸、时长、格式或数量后重试。"},
      {400,
       R"j({"error":{"code":"failed","message":"output video includes sensitive content (request id: abcdef123456)"}})j",
       "moderation_output | failed | output video includes sensitive content (request id: "
       "abcdef123456) | abcdef123456 |  | "
       "生成视频未通过内容安全审核。请调整提示词；如使用了参考素材，请检查并更换后重新生成。排查编"
       "号：请求 abcdef123456。"},
      {400,
       R"j({"error":{"code":"failed","message":"参考图片格式不支持，请更换为 PNG 或 JPEG 后重新上传。请求编号：abc1234567"}})j",
       "invalid_params | failed | 参考图片格式不支持，请更换为 PNG 或 JPEG "
       "后重新上传。请求编号：abc1234567 | abc1234567 |  | "
       "模型不接受当前参数。请检查模型、尺寸、时长、格式或数量后重试。排查编号：请求 abc1234567。"},
      {400,
       R"j({"error":{"code":"failed","message":"&#21442;&#32771;&#22270;&#29255;&#26684;&#24335;&#19981;&#25903;&#25345;&#65292;&#35831;&#26356;&#25442;&#21518;&#37325;&#26032;&#19978;&#20256;"}})j",
       "invalid_params | failed | 参考图片格式不支持，请更换后重新上传 |  |  | "
       "参考图片格式不支持。请更换后重新上传。"},
      {422, R"j({"detail":"width must be between 300 and 4096 px; prompt: a red fox"})j",
       "invalid_params |  | width must be between 300 and 4096 px; [已隐藏] |  |  | "
       "参考素材宽度不符合模型要求。请将宽度调整为 300–4096 像素后重新提交。"},
      {500, "upstream says: connection reset by peer",
       "provider_unavailable |  |  |  |  | 模型服务暂时不可用。请稍后重试。"},
  };
  for (const Case& c : cases) {
    // A change to any one field or to the user wording fails the row. The body is printed because
    // the cases have no names.
    EXPECT_EQ(Describe(ClassifyHTTP(c.status, "", c.body)), c.expected) << c.body;
  }
}

}  // namespace
}  // namespace zolvex::failure
