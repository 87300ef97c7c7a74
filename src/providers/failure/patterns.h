// The regular expressions of the failure classification, compiled once when
// the program starts (a pattern that does not compile stops it there) and
// read without locks afterwards. RE2 runs in linear time, which matters:
// every text matched here comes from outside.
//
// Internal to the failure package.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zolvex::failure {

// A text read by several rules, with its ASCII letters in lower case (made
// once, so the words of a pattern are found by plain searches) and whether
// it holds a long s (U+017F) or a Kelvin sign (U+212A), which case-blind
// patterns read as "s" and "k". Views the text it was made from, which must
// outlive it; a text already in lower case is viewed as its own lower form.
class FoldedText {
 public:
  explicit FoldedText(std::string_view text);
  struct AlreadyLower {};
  FoldedText(std::string_view lower, AlreadyLower);
  // The lower form of `other` (which must outlive this) as a text of its
  // own, sharing what `other` notes of its pairs.
  struct LowerOf {};
  FoldedText(const FoldedText& other, LowerOf);
  // Views into itself must stay put.
  FoldedText(const FoldedText&) = delete;
  FoldedText& operator=(const FoldedText&) = delete;

  std::string_view text() const { return text_; }
  std::string_view lower() const { return lower_; }
  bool folds_into_ascii() const { return folds_into_ascii_; }

  // Whether the lower form holds `needle` (in lower case) from byte `from`
  // on. The rules ask some texts for a great many words, most of them
  // absent: after a few questions such a text notes which pairs of adjacent
  // bytes it holds, and a word with a pair it lacks is turned away without
  // a search.
  bool LowerContains(std::string_view needle, size_t from = 0) const;
  bool LowerContainsAny(std::initializer_list<std::string_view> needles) const;

  // A word asked of many texts (a pattern's), with the pairs the index
  // reads of it worked out once.
  struct Word {
    explicit Word(std::string_view word);
    std::string text;
    uint16_t pairs[3] = {};
  };
  bool LowerContains(const Word& word, size_t from = 0) const;

 private:
  bool MayHoldPairsOf(std::string_view needle) const;
  bool MayHoldPairs(const uint16_t (&pairs)[3]) const {
    const uint64_t* held = pairs_of_->pairs_;
    auto has = [&](uint16_t bit) { return (held[bit >> 6] >> (bit & 63)) & 1; };
    return has(pairs[0]) && has(pairs[1]) && has(pairs[2]);
  }
  // Whether the pairs are noted, noting them once enough questions came.
  bool Paired() const { return pairs_of_->paired_ || NotePairs(); }
  bool NotePairs() const;

  std::string_view text_;
  std::string lower_storage_;
  std::string_view lower_;
  bool folds_into_ascii_ = false;
  const FoldedText* pairs_of_ = this;  // the text whose pairs are these
  mutable unsigned questions_ = 0;
  mutable bool paired_ = false;
  mutable uint64_t pairs_[16];  // a bit per hashed pair, once paired_
};

// True when s holds a character that case-blind patterns fold into ASCII.
bool FoldsIntoAscii(std::string_view s);

// One compiled pattern; constructing it with a bad pattern aborts.
//
// A pattern may name words one of which every match contains (in lower
// case; a text is searched for them with ASCII letters folded). A text
// holding none of them is turned away without running the pattern, which
// is most texts for most patterns. A pattern may also name marks one of
// which every match holds besides (the colon of a "name: value"); a text
// without any is turned away too. A text with a long s (U+017F) or a
// Kelvin sign (U+212A), which case-blind patterns read as "s" and "k", is
// always matched.
class Rx {
 public:
  explicit Rx(const char* pattern, std::initializer_list<std::string_view> words = {},
              std::initializer_list<std::string_view> marks = {});
  Rx(const Rx&) = delete;
  Rx& operator=(const Rx&) = delete;
  const re2::RE2& re() const { return re_; }
  // False only when no match is possible: none of the words (or none of
  // the marks) is present.
  bool MayMatch(std::string_view text) const;
  // The same for a text folded beforehand, from byte `from` on.
  bool MayMatch(const FoldedText& text, size_t from = 0) const;

 private:
  re2::RE2 re_;
  std::vector<FoldedText::Word> words_;
  std::vector<FoldedText::Word> marks_;
};

// Submatches of one match; [0] is the whole match, an unmatched group is
// empty (data() null).
using Groups = std::vector<std::string_view>;

bool Matches(const Rx& rx, std::string_view text);
// The first match at or after `from`, with its groups.
bool FindGroups(const Rx& rx, std::string_view text, Groups* out, size_t from = 0);
// Every match replaced by `replacement` (taken literally).
std::string ReplaceAll(const Rx& rx, std::string_view text, std::string_view replacement);
// The same over a folded text, whose words are looked for in its lower
// form; groups view the folded text's own text.
bool Matches(const Rx& rx, const FoldedText& text);
bool FindGroups(const Rx& rx, const FoldedText& text, Groups* out, size_t from = 0);
std::string ReplaceAll(const Rx& rx, const FoldedText& text, std::string_view replacement);
// Whether the text opens as an HTML page: blanks, then "<!doctype",
// "<html", "<head" or "<body" in any case. A plain check, as the pattern
// would find it (its words hold no "s" or "k", the letters a case-blind
// pattern also reads in U+017F and U+212A).
bool IsHtmlBody(std::string_view text);
// The match of a range pattern (duration_range, width_range, height_range,
// aspect_range, pixel_range) and its two bounds, as [1] and [2]: the first
// bound is in group 1 or 3 and the second in group 2 or 4 of the pattern.
// Their words hold no digits, so the bounds are the match's first two
// numbers (with a decimal part where the pattern takes one, as duration's
// and aspect's do); only the match's bounds are asked of the pattern, which
// costs a fraction of asking for its groups.
bool FindRangeBounds(const Rx& rx, const FoldedText& text, bool decimals, Groups* out);
// A moderation code's parts, as FindGroups of moderation_code finds them: a
// few fixed words in a row, read without running the pattern.
bool FindModerationCode(std::string_view code, Groups* out);
// The gateway's "(request id: …)" suffix, as FindGroups of
// gateway_request_id_suffix finds it.
bool FindGatewaySuffix(std::string_view text, Groups* out);
bool FindGatewaySuffix(const FoldedText& text, Groups* out);
inline std::string Group(const Groups& g, size_t i) {
  return i < g.size() ? std::string(g[i]) : std::string();
}

struct Patterns {
  Rx unsafe_id{R"((?i)(?:secret|token|password|apikey|api-key|bearer|sk-))",
               {"secret", "token", "password", "apikey", "api-key", "bearer", "sk-"}};
  Rx gateway_request_id_suffix{
      R"((?i)\s*\((?:request\s*id|请求编号|請求編號)\s*[:：]\s*([A-Za-z0-9._:-]{6,127})\)\s*$)",
      {"(request", "(请求编号", "(請求編號"}};
  Rx embedded_request_id{
      R"((?i)(?:\brequest\s*id|请求编号|請求編號)\s*[:：]\s*([A-Za-z0-9._:-]{6,127})\b)",
      {"request", "请求编号", "請求編號"},
      {":", "："}};
  Rx http_status{R"((?i)(?:HTTP\s+|status(?:\s+code)?\s*[:：]?\s*)(\d{3})\b)", {"http", "status"}};
  Rx wrapped_http_status{R"((?i)Request failed with status code\s+(\d{3}))",
                         {"request failed with status code"}};
  Rx url{R"((?i)(?:https?://|data:[a-z0-9.+-]+/[^;]+;base64,)[^\s"'<>]+)", {"://", ";base64,"}};
  Rx http_verb_quote_artifact{
      R"((?i)\b(?:get|post|put|head|delete|patch|options)\s+(?:""|''|["'])(?:\s*:)?\s*)",
      {"\"", "'"}};
  Rx signed_query{R"((?i)(?:[?&](?:signature|x-amz-signature|x-oss-signature|token|key)=)[^\s&]+)",
                  {"signature=", "token=", "key="}};
  Rx credential_header{
      R"((?im)\b(?:authorization|proxy-authorization|cookie|set-cookie)["']?\s*[=:：][^\r\n]*)",
      {"authorization", "cookie"},
      {"=", ":", "："}};
  Rx secret{
      R"((?i)\b(?:api[_-]?key|secret[_-]?key|access[_-]?token|refresh[_-]?token|password)\b["']?\s*[=:：]\s*(?:"[^"]*"|'[^']*'|[^\s,;]+))"
      R"(|\bbearer\s+[^\s,;]+)"
      R"(|\bsk-[A-Za-z0-9_-]+)"
      R"(|\beyJ[A-Za-z0-9_.-]{20,})",
      {"key", "token", "password", "bearer", "sk-", "eyj"}};
  Rx prompt_echo{R"((?is)(?:\b(?:prompt|input|query)|提示词|输入内容)["']?\s*[=:：].*)",
                 {"prompt", "input", "query", "提示词", "输入内容"},
                 {"=", ":", "："}};
  Rx moderation_code{
      R"(^(input|output)(text|image|video|audio)(?:sensitivecontentdetected|riskdetection)(?:\.(policyviolation|privacyinformation|deepfake))?$)",
      {"input", "output"}};

  Rx duration_range{
      R"((?i)\bduration\s+(?:must\s+be|should\s+be|is\s+required\s+to\s+be)\s+(?:between\s+([0-9]+(?:\.[0-9]+)?)\s*(?:seconds?|secs?|s)?\s+and\s+([0-9]+(?:\.[0-9]+)?)|in\s+(?:the\s+)?range\s*\[?([0-9]+(?:\.[0-9]+)?)\s*[,–-]\s*([0-9]+(?:\.[0-9]+)?)\]?)\s*(?:seconds?|secs?|s)\b)",
      {"duration"}};
  Rx width_range{
      R"((?i)\bwidth\s+(?:must\s+be|should\s+be)\s+between\s+(\d+)\s*(?:px|pixels?)?\s+and\s+(\d+)\s*(?:px|pixels?))",
      {"width"}};
  Rx height_range{
      R"((?i)\bheight\s+(?:must\s+be|should\s+be)\s+between\s+(\d+)\s*(?:px|pixels?)?\s+and\s+(\d+)\s*(?:px|pixels?))",
      {"height"}};
  Rx aspect_range{
      R"((?i)aspect(?:\s*ratio)?\s+(?:must\s+be|should\s+be)\s+between\s+(\d+(?:\.\d+)?)\s+and\s+(\d+(?:\.\d+)?))",
      {"aspect"}};
  Rx pixel_range{
      R"((?i)(?:pixel(?:s)?(?:\s+count)?|total\s+pixels)\s+(?:must\s+be|should\s+be)\s+between\s+(\d+)\s+and\s+(\d+))",
      {"pixel"}};
  Rx request_too_large{
      R"((?i)(?:request\s+(?:body|entity|payload)|payload)\s+(?:is\s+)?too\s+large|(?:request|payload).{0,24}(?:exceeds?|larger than))",
      {"large", "exceed"}};
  Rx single_file_too_large{
      R"((?i)(?:file|image|video|audio)\s+too\s+large|(?:file|image|video|audio).{0,24}(?:exceeds?|larger than)\s+\d+)",
      {"large", "exceed"}};
  Rx infrastructure_text{
      R"((?i)(?:接口请求失败|Request failed with status code|status(?:[_\s]+code)?\s*[:=]|Bad Gateway|Service Unavailable|Gateway Timeout|upstream_error|素材转换失败:|无可用渠道|暂无可用渠道))",
      {"接口请求失败", "request failed with status code", "status", "bad gateway",
       "service unavailable", "gateway timeout", "upstream_error", "素材转换失败:", "无可用渠道"}};
  Rx local_database_error{
      R"((?i)(?:^|:\s*)(?:table\s+[a-z0-9_]+\s+has no column named\s+[a-z0-9_]+|no such (?:column|table):\s*[a-z0-9_.]+|(?:UNIQUE|NOT NULL|CHECK) constraint failed:\s*\S+|FOREIGN KEY constraint failed|database (?:is locked|is malformed)|database disk image is malformed|attempt to write a readonly database|disk I/O error)(?:\b|$))",
      {"table", "no such", "constraint failed", "database", "disk i/o error"}};
  // The ASCII word group of the network words; the Chinese catalogue text
  // is tested as a plain substring, since "\b" never sits next to a Han
  // character.
  Rx network_text{
      R"((?i)\b(?:dial tcp|connection refused|connection reset|forcibly closed by the remote host|software caused connection abort|connection was aborted by the software in your host machine|wsaeconnreset|wsaeconnaborted|no such host|i/o timeout|network error|failed to fetch|fetch failed|socket hang up|econnrefused|econnreset|etimedout)\b)",
      {"dial tcp", "connection", "forcibly closed", "no such host", "i/o timeout", "network error",
       "fetch", "socket hang up", "econn", "etimedout"}};
  Rx malformed_text{
      R"((?i)(?:接口返回非 JSON|没有返回有效 JSON|invalid character|unexpected end of json|<!doctype|<html))",
      {"接口返回非 json", "没有返回有效 json", "invalid character", "unexpected end of json",
       "<!doctype", "<html"}};
  Rx persisted_reference_item_prefix{R"(^参考(?:图片|图|视频|音频|素材) \d+：)"};
  Rx han{R"(\p{Han})"};

  // Reference duration texts.
  Rx ref_duration_named{
      R"(^((?:第 \d+ 段)?(?:参考)?(?:音频|视频)(?:「[^」]*」)?)时长为 (\d+(?:\.\d+)?) 秒[，。]需要改到 ([^；;]+)[；;](.+?)。?$)"};
  Rx ref_duration_output{R"(^输出时长为 ([\d.]+) 秒[，。]当前模型只支持 ([^；;]+)[；;](.+?)。?$)"};
  Rx ref_duration_item{
      R"(^第 (\d+) 段参考(音频|视频)时长为 (\d+(?:\.\d+)?) 秒[，。]需要 (\d+(?:\.\d+)?)–(\d+(?:\.\d+)?) 秒)"};
  Rx ref_duration_unreadable{R"(^第 (\d+) 段参考(音频|视频)的时长无法读取)"};
  Rx ref_duration_stored{
      R"(^参考素材时长不符合模型要求。请检查每段参考音频和视频，将不符合要求的素材调整为 (\d+(?:\.\d+)?)–(\d+(?:\.\d+)?) 秒)"};

  // Reference media constraint texts, by rule.
  Rx rmc3{
      R"(^(当前模型(?:暂不支持参考(?:图片|图|视频|音频)|(?:最多支持|至少需要) \d+ (?:张|个|段)?参考(?:图片|图|视频|音频)|不支持仅使用参考音频))[，。](请[^\n]+?)[。.]?$)"};
  Rx rmc4{R"(^(第 \d+ 个参考视频帧率无法读取))"};
  Rx rmc5{
      R"(^(第 \d+ 个参考视频平均帧率为 \d+(?:\.\d+)? FPS)[，。](?:需要 |请将参考视频重新导出为 )(\d+)–(\d+) FPS)"};
  Rx rmc6{
      R"((?i)^(?:素材转换失败:\s*)?(?:frame rate|framerate|fps) must be between (\d+(?:\.\d+)?)\s*(?:fps)? and (\d+(?:\.\d+)?)[.\s]*$)"};
  Rx rmc8{
      R"((?i)^(?:(?:素材转换失败:\s*)?(?:unsupported (?:video |audio )?codec|(?:video |audio )?codec (?:is )?not supported)[.\s]*$|参考素材编码不受当前模型支持。))"};
  Rx rmc9{R"((?i)^(?:asset (?:is )?(?:not ready|still processing)[.\s]*$|参考素材仍在处理中。))"};
  Rx rmc10{
      R"((?i)^(?:asset (?:access denied|permission denied|forbidden)[.\s]*$|无权访问参考素材。))"};
  Rx rmc11{
      R"(^(参考素材像素总量不符合模型要求)。((?:请将参考素材的宽×高调整到) \d+–\d+ 像素[^{}]*)$)"};
  Rx rmc12{
      R"(^(第 \d+ 个参考视频(?:无法读取|格式或地址不支持|文件过大|尺寸为 \d+×\d+|时长为 \d+(?:\.\d+)? 秒|像素总量为 \d+（\d+×\d+）))[。]([^{}]+)$)"};
  Rx rmc13{
      R"(^参考素材(宽度|高度|宽高比)不符合模型要求。请将(?:宽度|高度|宽高比)调整为 (\d+(?:\.\d+)?)–(\d+(?:\.\d+)?)( 像素| )后重新提交)"};
  Rx rmc14{R"(^(第 \d+ 个参考视频时长为 \d+(?:\.\d+)? 秒)，需要 (\d+)–(\d+) 秒)"};
  Rx rmc15{
      R"(^第 (\d+) 个参考视频[：:]?(?:参考视频)?(?:尺寸|时长)?(?:下载失败|无法读取|无法完整读取|数据无法读取|分段读取失败|在读取期间发生变化|时长无法读取|尺寸无法读取))"};
  Rx rmc16{R"(^第 (\d+) 个参考视频[：:]?(?:参考视频)?需使用)"};
  Rx rmc17{R"(^第 (\d+) 个参考视频[：:]?(?:参考视频)?文件不能超过 (\d+)MB)"};
  Rx rmc18{R"(^(第 \d+ 个参考视频尺寸为 \d+×\d+)，需要宽高均在 (\d+)–(\d+) 像素之间)"};
  Rx rmc19{
      R"(^(第 \d+ (?:张|个|段)参考(?:图|视频|音频)(?:宽度|高度|宽高比|时长)为 \d+(?:\.\d+)?(?: 像素| 秒)?)[，。]需要 ((?:至少|不超过) \d+(?:\.\d+)?(?: 像素| 秒)?))"};
  Rx rmc20{
      R"(^第 (\d+) (张|个|段)参考(图|视频|音频)(宽度|高度)为 (\d+) 像素[，。]需要 (\d+)–(\d+) 像素)"};
  Rx rmc21{
      R"(^第 (\d+) (张|个|段)参考(图|视频|音频)宽高比为 (\d+(?:\.\d+)?)[，。]需要 (\d+(?:\.\d+)?)–(\d+(?:\.\d+)?))"};
  Rx rmc22{
      R"(^(第 \d+ (?:张|个|段)参考(?:图|视频|音频)像素总量为 \d+（\d+×\d+）)，需要 ([^；]+) 像素)"};
  Rx rmc23{R"(^(第 \d+ 个参考视频尺寸无法读取))"};
  Rx rmc24{R"(^第 (\d+) (张|个|段)参考(图|视频|音频)像素总量)"};
  Rx rmc25{R"(^第 (\d+) (张|个|段)参考(图|视频|音频)文件过大[，。]当前模型单文件上限为 ([^；;]+))"};

  // Moderation and reference audio texts.
  Rx moderation_subject{R"(\b(input|output|reference)\s+(text|image|video|audio)\b)",
                        {"input", "output", "reference"}};
  Rx moderation_message{
      R"(may contain sensitive information|includes sensitive content|content (?:safety|policy)|safety policy|copyright restrictions|may contain real person|counterfeit documents or credentials)",
      {"sensitive", "safety", "policy", "copyright", "person", "counterfeit"}};
  Rx audio_duration_error{
      R"((?i)^reference audio (\d+) is (\d+(?:\.\d+)?) seconds; use audio between (\d+(?:\.\d+)?) and (\d+(?:\.\d+)?) seconds)"};
  Rx audio_total_error{
      R"((?i)^reference audio is (\d+(?:\.\d+)?) seconds in total; this model accepts at most (\d+(?:\.\d+)?) seconds of reference audio)"};
  Rx audio_total_persisted{
      R"(^参考音频总时长为 (\d+(?:\.\d+)?) 秒[。，](?:该|当前)模型最多支持 (\d+(?:\.\d+)?) 秒)"};
  Rx audio_number_error{R"((?i)^reference audio (\d+)(?::| requires| exceeds))"};
  Rx audio_issue_persisted{
      R"(^(第 \d+ 段参考音频|参考音频)(无法下载|的格式或时长无法读取|文件过大|不符合模型要求)。)"};
  Rx reference_debug_ids{R"(。排查编号：([^。]+)。?$)", {"。排查编号："}};

  // Local paths.
  Rx local_path_scan{
      R"((?i)(file://[^\r\n"'<>]+)|([a-z]:[\\/][^\r\n:"'<>]+)|(\\\\[^\r\n:"'<>]+)|(/+(?:Users|home|private|tmp|var|Volumes|mnt|media|run|root|opt|srv|etc|data|app|workspace|usr|proc|sys|dev|lib|bin|sbin)/[^\r\n:"'<>]+))",
      {"/", "\\"}};
  Rx diagnostic_token{R"(^[A-Za-z0-9][A-Za-z0-9._:/-]{0,119}$)"};
  Rx safe_app_api_route{
      R"((?i)^/workspace/(?:bootstrap|model-config(?:/capability)?)(?:$|\s|[）),;\]]))"};
};

// The patterns, built on the first call (the desktop program makes it while
// it starts, so a broken pattern stops it there).
const Patterns& Pat();

}  // namespace zolvex::failure
