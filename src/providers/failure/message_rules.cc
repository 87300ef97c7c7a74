// Word and pattern rules over free provider text: the category a message
// states, the terminal conditions (network, malformed reply, failed
// download, cancellation, missing results, full local disk), the system's
// own stored messages, the outbound policy's refusals, and whether a
// provider's Chinese text is a copy fit to show users.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/failure/patterns.h"
#include "providers/failure/rules.h"
#include "providers/failure/text_util.h"

namespace zolvex::failure {
namespace {

// A Chinese code, as the catalogue writes it; "\b" never applies next to a
// Han character, so it is tested as a plain substring.
constexpr std::string_view kConnectFailedText = "连接模型服务失败";

// Needles in lower case (or without ASCII letters) in a text in lower
// case, or in a folded text's lower form through its pair index. A needle
// without ASCII letters is found in the lower form exactly where it is
// found in the text.
bool Has(std::string_view lower, std::string_view needle) { return Contains(lower, needle); }
bool Has(const FoldedText& text, std::string_view needle) { return text.LowerContains(needle); }
template <class Text>
bool HasAny(const Text& text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (Has(text, n)) return true;
  }
  return false;
}

// A copy needs a Han character, which plain ASCII without a character
// reference cannot hold; most provider texts end here.
bool CannotHoldChineseCopy(std::string_view raw) {
  return !Contains(raw, "&") && std::all_of(raw.begin(), raw.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  });
}

// The reasons a stored message may begin with, by category, in the order of
// the category table; "unknown" is left out.
const std::vector<std::pair<std::string_view, std::string_view>>& StoredReasons() {
  static const std::vector<std::pair<std::string_view, std::string_view>> reasons = [] {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (std::string_view id : AllCategories()) {
      if (id != "unknown") out.emplace_back(CopyOf(id).reason, id);
    }
    return out;
  }();
  return reasons;
}

}  // namespace

bool HasHan(std::string_view s) {
  // A Han character is never ASCII, and one of the first block of unified
  // ideographs (U+4E00 to U+9FA5, Han in every Unicode version) settles it
  // without the pattern.
  bool ascii = true;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) continue;
    ascii = false;
    if (c < 0xE4 || c > 0xE9 || i + 2 >= s.size()) continue;
    const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    const unsigned char c2 = static_cast<unsigned char>(s[i + 2]);
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) continue;
    const uint32_t r = (uint32_t{c & 0x0Fu} << 12) | (uint32_t{c1 & 0x3Fu} << 6) | (c2 & 0x3Fu);
    if (r >= 0x4E00 && r <= 0x9FA5) return true;
  }
  return !ascii && Matches(Pat().han, s);
}

std::string WithoutPrompt(std::string_view text) { return ReplaceAll(Pat().prompt_echo, text, ""); }

std::string WithoutPrompt(const FoldedText& text) {
  return ReplaceAll(Pat().prompt_echo, text, "");
}

namespace {

template <class Text>
bool ContentSafetyIn(const Text& t) {
  if (HasAny(t, {"rejected by the safety system", "rejected as a result of our safety system",
                 "rejected as a result of the safety system", "contentmoderationfailed",
                 "invalidparameter.voilationcontent", "invalidparameter.violationcontent",
                 "上游内容安全策略", "sensitive_words_detected", "content policy", "content safety",
                 "safety policy", "data inspection", "prohibited_content", "内容安全审核",
                 "内容审核未通过", "moderation"})) {
    return true;
  }
  if (Has(t, "blocked by") && HasAny(t, {"safety", "policy", "content"})) return true;
  return Has(t, "safety") && HasAny(t, {"blocked", "violat", "filter"});
}

template <class Text>
FailureCategory ModerationCategoryIn(const Text& t) {
  if ((Has(t, "output") && HasAny(t, {"image", "video", "result"})) || Has(t, "生成结果")) {
    return "moderation_output";
  }
  if (HasAny(t, {"reference image", "input image", "参考图", "参考图片"})) {
    return "moderation_reference";
  }
  return "moderation_input";
}

}  // namespace

bool ContainsContentSafety(std::string_view t) { return ContentSafetyIn(t); }

FailureCategory ModerationCategoryFromMessage(std::string_view t) {
  return ModerationCategoryIn(t);
}

namespace {

// The rules of CategoryFromProviderMessage over the text trimmed, without
// its prompt echoes and in lower case (its text and its lower form alike).
std::optional<FailureCategory> CategoryOfLowerMessage(const FoldedText& folded) {
  const std::string_view t = folded.lower();
  if (TaskConstraintCopyOfLower(folded)) return "invalid_params";
  if (t.empty()) return std::nullopt;
  if (std::optional<Failure> m = ModerationErrorCopyOfLower("", folded)) return m->category;
  const Patterns& p = Pat();
  if (Matches(p.duration_range, folded) || Matches(p.width_range, folded) ||
      Matches(p.height_range, folded) || Matches(p.aspect_range, folded) ||
      Matches(p.pixel_range, folded)) {
    return "invalid_params";
  }
  if (Matches(p.request_too_large, folded) || Matches(p.single_file_too_large, folded) ||
      Begins(t, "整次请求的数据量超过接口上限")) {
    return "input_too_large";
  }
  if (Has(folded, "tool_choice") &&
      HasAny(folded, {"thinking", "reasoning", "not support", "unsupported"})) {
    return "invalid_params";
  }
  if (ContentSafetyIn(folded)) return ModerationCategoryIn(folded);
  if (Has(folded, "insufficient_quota") ||
      (HasAny(folded, {"quota", "balance", "额度", "余额", "欠费"}) && !Has(folded, "rate"))) {
    if (HasAny(folded, {"arrearage", "billing_hard_limit", "供应商"})) return "quota_upstream";
    return "quota_unknown";
  }
  if (HasAny(folded, {"rate limit", "too many requests", "throttl", "频繁"})) return "throttled";
  if (HasAny(folded, {"context length", "maximum context", "too many tokens", "max_tokens"}) ||
      (Has(folded, "长度") && HasAny(folded, {"最大", "超出"}))) {
    return "context_too_long";
  }
  if (HasAny(folded, {"model_not_found", "model not found", "模型不存在", "模型或模型接口不存在",
                      "405 method not allowed", "method not allowed", "http 405", "status 405"}) ||
      (Has(folded, "does not exist") && Has(folded, "model"))) {
    return "model_missing";
  }
  if (HasAny(folded, {"invalid api key", "incorrect api key", "authentication", "unauthorized",
                      "鉴权失败"})) {
    return "auth";
  }
  if (Has(folded, "permission") && HasAny(folded, {"denied", "model", "access"})) {
    return "permission";
  }
  if (HasAny(folded, {"url error", "failed to download", "cannot fetch", "invalid image url",
                      "无法读取"})) {
    return "input_inaccessible";
  }
  if (HasAny(folded, {"too large", "payload too large", "file size", "过大"})) {
    return "input_too_large";
  }
  if (HasAny(folded, {"invalid", "parameter", "argument", "请检查模型和参数"})) {
    return "invalid_params";
  }
  return std::nullopt;
}

}  // namespace

std::optional<FailureCategory> CategoryFromProviderMessage(std::string_view text) {
  const std::string lower = ToLowerAscii(TrimQuick(WithoutPrompt(text)));
  return CategoryOfLowerMessage(FoldedText(lower, FoldedText::AlreadyLower{}));
}

std::optional<FailureCategory> CategoryFromProviderMessage(const FoldedText& text) {
  // Lower case and trimming commute, and a text the prompt pattern cannot
  // match comes back as it was: its lower form is already at hand.
  if (!Pat().prompt_echo.MayMatch(text)) {
    const std::string_view lower = TrimSpaceQuick(text.lower());
    if (lower.size() == text.lower().size()) {
      return CategoryOfLowerMessage(FoldedText(text, FoldedText::LowerOf{}));
    }
    return CategoryOfLowerMessage(FoldedText(lower, FoldedText::AlreadyLower{}));
  }
  const std::string lower = ToLowerAscii(TrimQuick(WithoutPrompt(text)));
  return CategoryOfLowerMessage(FoldedText(lower, FoldedText::AlreadyLower{}));
}

bool IsNetworkText(std::string_view text) {
  return Matches(Pat().network_text, text) || Contains(text, kConnectFailedText);
}

bool IsNetworkText(const FoldedText& text) {
  return Matches(Pat().network_text, text) || text.LowerContains(kConnectFailedText);
}

bool IsMalformedText(std::string_view text) { return Matches(Pat().malformed_text, text); }

bool IsMalformedText(const FoldedText& text) { return Matches(Pat().malformed_text, text); }

namespace {

template <class Text>
bool DownloadTextIn(const Text& text) {
  return Has(text, "视频结果下载失败") || (Has(text, "下载失败") && Has(text, "结果"));
}

template <class Text>
bool ResultsMissingIn(const Text& text) {
  return HasAny(text, {"没有返回图片", "没有返回视频", "没有可用结果", "接口没有返回"});
}

}  // namespace

bool IsDownloadText(std::string_view text) { return DownloadTextIn(text); }

bool IsCancelledText(std::string_view text) {
  return ContainsAny(text, {"任务已取消", "请求已取消"}) ||
         Contains(ToLowerAscii(text), "context canceled");
}

bool IsCancelledText(const FoldedText& text) {
  return text.LowerContainsAny({"任务已取消", "请求已取消", "context canceled"});
}

bool IsResultsMissingText(std::string_view text) { return ResultsMissingIn(text); }

namespace {

template <class Text>
bool ApplyTerminalCategory(Failure& f, const Text& text) {
  if (IsNetworkText(text)) {
    f.category = "network";
  } else if (DownloadTextIn(text)) {
    f.category = "download_failed";
    f.uncertain = true;
  } else if (IsCancelledText(text)) {
    f.category = "cancelled";
  } else if (ResultsMissingIn(text)) {
    f.category = "results_missing";
  } else {
    return false;
  }
  return true;
}

template <class Text>
bool DiskFullInLower(const Text& t) {
  return HasAny(t, {"write local resource", "生成内容写入资源存储失败", "database or disk is full",
                    "本地磁盘空间不足"}) &&
         HasAny(t, {"no space left on device", "not enough space on the disk", "disk full",
                    "database or disk is full", "本地磁盘空间不足"});
}

}  // namespace

bool ApplyTerminalMessageCategory(Failure& f, std::string_view text) {
  return ApplyTerminalCategory(f, text);
}

bool ApplyTerminalMessageCategory(Failure& f, const FoldedText& text) {
  return ApplyTerminalCategory(f, text);
}

bool IsLocalDiskFullMessage(std::string_view text) {
  return DiskFullInLower(std::string_view(ToLowerAscii(text)));
}

bool IsLocalDiskFullMessage(const FoldedText& text) { return DiskFullInLower(text); }

std::optional<Copy> OutboundPolicyCopy(std::string_view text) {
  std::string_view head = Before(TrimSpaceQuick(text), "。");
  constexpr std::string_view kBlocked = "模型服务地址被出站安全策略拦截";
  if (head == "外部服务域名解析失败") {
    return Copy{"模型服务域名解析失败",
                "请检查渠道服务地址中的域名是否正确，并确认运行 Zolvex "
                "的设备能够正常联网和解析该域名"};
  }
  if (EqualsAny(head, {"不允许访问本机或内网地址", "不允许访问保留地址或特殊用途地址",
                       "不允许访问本机、内网或链路本地地址"})) {
    return Copy{std::string(kBlocked),
                "请检查渠道的服务地址；如需连接可信的本地或内网服务，请联系管理员仅将该主机加入"
                "允许列表后重启服务"};
  }
  if (head == "不允许访问链路本地、未指定或组播地址") {
    return Copy{std::string(kBlocked),
                "该地址属于链路本地或云主机元数据网段，允许列表也不能放行。请改用回环或局域网地址"};
  }
  return std::nullopt;
}

FailureCategory MatchPersistedCategory(std::string_view text) {
  if (Begins(text, "当前账号额度不足")) return "quota_user";
  if (Begins(text, "提示词或参考素材未通过内容安全审核")) return "moderation_input";
  if (Begins(text, "视频时长不符合模型要求")) return "invalid_params";
  for (const auto& [reason, id] : StoredReasons()) {
    if (Begins(text, reason)) return std::string(id);
  }
  if (Contains(text, "真人形象")) return "moderation_reference";
  if (Contains(text, "不支持强制工具调用")) return "invalid_params";
  if (ContainsAny(text, {"可能仍在服务端执行", "请勿立即重试"})) return "timeout";
  return "unknown";
}

namespace {

// UserFacingChineseCopy of a trimmed text, folded. The fields, when given,
// hold that text as their message, and so its sanitised form.
std::optional<Copy> ChineseCopyOf(const FoldedText& folded, PreparedFields* fields) {
  std::string_view text = folded.text();
  const Patterns& p = Pat();
  if (text.empty() || IsHtmlBody(text) || HoldsAnyByte(text, "{}<>")) {
    return std::nullopt;
  }
  // The fields' message, when sanitising left it untouched, holds none of
  // these.
  const bool untouched = fields != nullptr && fields->message_untouched();
  if (!untouched && (Matches(p.url, folded) || Matches(p.signed_query, folded) ||
                     Matches(p.credential_header, folded) || Matches(p.secret, folded) ||
                     Matches(p.prompt_echo, folded) || HasLocalPath(folded))) {
    return std::nullopt;
  }
  if (Matches(p.local_database_error, folded) || IsLocalDiskFullMessage(folded) ||
      Matches(p.infrastructure_text, folded) || OutboundPolicyCopy(text)) {
    return std::nullopt;
  }
  // Without a debug line or a gateway suffix to cut, the head is the whole
  // text, whose sanitised form the fields may already hold.
  const std::string_view lead = Before(text, "。排查编号：");
  const std::string head = fields != nullptr && lead.size() == text.size() &&
                                   !p.gateway_request_id_suffix.MayMatch(folded)
                               ? fields->sanitized_message()
                               : SanitizeProviderText(StripGatewayRequestIDSuffix(lead).first);
  if (head.empty() || ContainsAny(head, {"[已隐藏]", "[路径已隐藏]"}) || !HasHan(head)) {
    return std::nullopt;
  }
  std::string_view h = head;
  while (h.ends_with("。")) h.remove_suffix(std::strlen("。"));
  std::string s = TrimQuick(h);
  if (s.empty() ||
      EqualsAny(s, {"已停止", "参数无效", "参数错误", "操作失败", "生成失败", "任务失败",
                    "无效参数", "未知错误", "请求失败", "调用失败", "请求参数错误",
                    "模型服务请求失败", "生成失败。请查看详情后再决定是否重试"})) {
    return std::nullopt;
  }
  // Most copy survives sanitising as it came: its fold is then at hand.
  std::optional<FoldedText> own_fold;
  const FoldedText& folded_s = s == text ? folded : own_fold.emplace(s);
  if (IsNetworkText(folded_s) || DownloadTextIn(folded_s) || IsCancelledText(folded_s) ||
      ResultsMissingIn(folded_s)) {
    return std::nullopt;
  }
  // Only whether there are more than five Han characters matters, and only
  // without a Chinese stop, comma, semicolon or colon.
  size_t han = 0;
  const bool stops = ContainsAny(s, {"。", "，", "；", "："});
  for (size_t i = 0; !stops && han <= 5 && i < s.size();) {
    Groups g;
    if (!FindGroups(p.han, s, &g, i)) break;
    ++han;
    i = static_cast<size_t>(g[0].data() - s.data()) + g[0].size();
  }
  if (han <= 5 && !stops) return std::nullopt;
  if (size_t dot = s.find("。"); dot != std::string::npos) {
    std::string after = TrimQuick(std::string_view(s).substr(dot + std::strlen("。")));
    if (!after.empty()) return Copy{TrimQuick(std::string_view(s).substr(0, dot)), after};
  }
  for (std::string_view sep : {"，请", "；请"}) {
    size_t at = s.find(sep);
    if (at == std::string::npos) continue;
    std::string before = TrimQuick(std::string_view(s).substr(0, at));
    if (before.empty()) continue;
    return Copy{before, "请" + TrimQuick(std::string_view(s).substr(at + sep.size()))};
  }
  return Copy{s, ""};
}

}  // namespace

std::optional<Copy> UserFacingChineseCopy(std::string_view raw) {
  if (CannotHoldChineseCopy(raw)) return std::nullopt;
  const std::string text = TrimQuick(raw);
  return ChineseCopyOf(FoldedText(text), nullptr);
}

std::optional<Copy> UserFacingChineseCopy(const FoldedText& raw) {
  if (CannotHoldChineseCopy(raw.text())) return std::nullopt;
  const std::string_view text = TrimSpaceQuick(raw.text());
  if (text.size() == raw.text().size()) return ChineseCopyOf(raw, nullptr);
  return ChineseCopyOf(FoldedText(text), nullptr);
}

std::optional<Copy> UserFacingChineseCopy(PreparedFields& p) {
  const FoldedText& raw = p.message();
  if (CannotHoldChineseCopy(raw.text())) return std::nullopt;
  const std::string_view text = TrimSpaceQuick(raw.text());
  if (text.size() == raw.text().size()) return ChineseCopyOf(raw, &p);
  return ChineseCopyOf(FoldedText(text), nullptr);
}

bool IsActionableParameterCopy(std::string_view raw_reason, std::string_view raw_action) {
  std::string reason = TrimQuick(raw_reason);
  std::string action = TrimQuick(raw_action);
  if (StartsWithAny(action, {"请稍后", "请查看", "请先查询", "请联系支持", "请重试", "点击「"})) {
    return false;
  }
  if (ContainsAny(reason,
                  {"生成失败", "请求失败", "操作失败", "任务失败", "调用失败", "模型服务请求失败",
                   "暂时不可用", "服务繁忙", "系统繁忙", "频率", "频繁", "限流", "并发"})) {
    return false;
  }
  if (!ContainsAny(reason, {"模型", "参考",   "素材", "图片", "视频",   "音频",    "首帧",
                            "尾帧", "首尾帧", "文件", "参数", "尺寸",   "分辨率",  "比例",
                            "时长", "帧率",   "编码", "格式", "提示词", "无法识别"})) {
    return false;
  }
  if (ContainsAny(action, {"调整", "减少", "更换", "裁剪", "重新导出", "上传", "移除", "修改",
                           "缩短", "压缩", "图片用", "视频用", "音频用"})) {
    return true;
  }
  if (!action.empty()) return false;
  return ContainsAny(reason,
                     {"不支持", "仅支持", "只支持", "最多支持", "至少需要", "无法识别文件"});
}

}  // namespace zolvex::failure
