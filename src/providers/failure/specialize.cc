// Sharpening of a classified failure by what the provider's message says:
// the category a vague invalid-parameter reply really means, which input a
// moderation verdict concerns, and Chinese copies for thinking-mode tool
// choice, durations, reference media limits and request sizes. Also the two
// recognisers of the reference media texts this system writes itself.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/failure/patterns.h"
#include "providers/failure/rules.h"
#include "providers/failure/text_util.h"

namespace zolvex::failure {

using namespace std::string_view_literals;
namespace {

// These categories may be reworded by SpecializeModeration even when the provider's code is
// authoritative.
bool IsModerationCategory(std::string_view c) {
  return c == "moderation_input" || c == "moderation_reference" || c == "moderation_output";
}

// The two vague categories, which later steps may replace by something the message says more
// exactly.
bool UnknownOrInvalid(std::string_view c) { return c == "unknown" || c == "invalid_params"; }

// Reads a whole string as a number or gives nothing. strtod needs a terminated string, hence the
// copy, and it stops at the first character it cannot use, so the end pointer is compared with the
// end of the text: "2.5" passes and "2.5s" does not.
std::optional<double> Decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string copy(s);
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return v;
}

// Replaces category, reason and action together, so no half of an earlier copy survives. Ids,
// provider code and the uncertain flag stay as they are.
void Set(Failure& f, std::string_view category, std::string reason, std::string action) {
  f.category = std::string(category);
  f.reason = std::move(reason);
  f.action = std::move(action);
}

// Whether the sanitised message could hold one of the moderation phrases
// ModerationErrorCopy reads in a message. Without a "&" (a character
// reference) or a long s (U+017F, which the case-blind secret pattern reads
// as "s" and may remove right after a letter) the sanitiser makes no
// letters and never joins two, so every word of a phrase it leaves was a
// word of the raw text; each phrase has one of these words.
bool MayNameModeration(const FoldedText& message) {
  if (ContainsAny(message.text(), {"&", "\u017f"})) return true;
  // The list must hold a word of each phrase that ModerationErrorCopy knows. A phrase added there
  // without its word here would go unnoticed, because the caller then passes an empty message on.
  return message.LowerContainsAny(
      {"sensitive", "safety", "policy", "copyright", "person", "counterfeit"});
}

}  // namespace

// Like the wrappers below it, this builds a code book and a prepared reading for one call. The
// book is declared first and therefore outlives the fields made with it. A caller with several
// steps to run does better with one PreparedFields and the overloads that take it, which share
// what has been derived.
bool HasAuthoritativeProviderCode(const ProviderFields& p) {
  CodeBook book;
  PreparedFields fields(p, book);
  return fields.authoritative();
}

void RefineInvalidParams(Failure& f, const ProviderFields& p) {
  CodeBook book;
  PreparedFields fields(p, book);
  RefineInvalidParams(f, fields);
}

void SpecializeModeration(Failure& f, const ProviderFields& p) {
  CodeBook book;
  PreparedFields fields(p, book);
  SpecializeModeration(f, fields);
}

void SpecializeThinkingToolChoice(Failure& f, const ProviderFields& p) {
  CodeBook book;
  PreparedFields fields(p, book);
  SpecializeThinkingToolChoice(f, fields);
}

void SpecializeDurationRange(Failure& f, const ProviderFields& p) {
  CodeBook book;
  PreparedFields fields(p, book);
  SpecializeDurationRange(f, fields);
}

void SpecializeMediaConstraints(Failure& f, const ProviderFields& p) {
  CodeBook book;
  PreparedFields fields(p, book);
  SpecializeMediaConstraints(f, fields);
}

// Two steps of different strength. The first lets the message replace a vague category by whatever
// it names, provided the code is not authoritative. The second works under an authoritative code
// too, but accepts four categories only.
void RefineInvalidParams(Failure& f, PreparedFields& p) {
  if (!p.authoritative() && UnknownOrInvalid(f.category)) {
    if (const auto& c = p.message_category()) f.category = *c;
  }
  // Tested after the first step and on its result. With an authoritative code, "maximum context
  // length exceeded" still turns invalid_params into context_too_long, while a throttling message
  // changes nothing.
  if (f.category == "invalid_params"sv) {
    const auto& c = p.message_category();
    if (c && EqualsAny(*c, {"model_missing", "input_too_large", "context_too_long",
                            "input_inaccessible"})) {
      f.category = *c;
    }
  }
}

// Tries the most exact source first: a copy stored earlier, then the phrases of code and message,
// then loose words about prompt and reference. The order matters because each later source knows
// less about which input was refused.
void SpecializeModeration(Failure& f, PreparedFields& prepared) {
  const ProviderFields& p = prepared.fields();
  const bool authoritative = prepared.authoritative();
  if (std::optional<Failure> stored = PersistedModerationCopy(p.message)) {
    // A stored copy is believed when it agrees with the category already found. Otherwise it may
    // decide only where that category is vague and no authoritative code speaks against it.
    if (f.category == stored->category || (!authoritative && UnknownOrInvalid(f.category))) {
      Set(f, stored->category, stored->reason, stored->action);
      auto [request_id, task_id] = PersistedReferenceIDs(prepared.message());
      // Ids that the failure already has take precedence; the debug line of the stored text fills
      // the gaps.
      if (f.request_id.empty()) f.request_id = request_id;
      if (f.task_id.empty()) f.task_id = task_id;
      return;
    }
  }
  // Runs for a failure of any category, so this function is not without effect on failures that
  // have nothing to do with moderation. It must come before the returns below.
  if (f.request_id.empty()) f.request_id = prepared.message_request_id();
  if (IsModerationCategory(f.category) || (!authoritative && UnknownOrInvalid(f.category))) {
    // Sanitising is the costly part and is skipped when no moderation phrase can come out of it.
    // The empty message then leaves the decision to the code alone.
    const std::string lower_message = MayNameModeration(prepared.message())
                                          ? ToLowerAscii(prepared.sanitized_message())
                                          : std::string();
    if (std::optional<Failure> m = ModerationErrorCopyOfLower(
            prepared.code().lower, FoldedText(lower_message, FoldedText::AlreadyLower{}))) {
      Set(f, m->category, m->reason, m->action);
      return;
    }
  }
  // A vague failure whose code and message matched no phrase ends here. The words looked for below
  // choose between moderation categories and do not prove that there was a moderation verdict.
  if (!IsModerationCategory(f.category)) return;
  // A code, type or status that names the category outranks the wording of the message, so
  // category and copy are kept.
  if (prepared.code().names_category || prepared.type().names_category ||
      prepared.status().names_category) {
    return;
  }
  const std::string& m = prepared.lower_message_and_code();
  // Must precede ModerationCategoryFromMessage, which has to settle on one category. "prompt and
  // reference image rejected" concerns both inputs and gets advice for both.
  if (ContainsAny(m, {"prompt", "提示词"}) &&
      ContainsAny(m, {"reference image", "input image", "参考"})) {
    Set(f, "moderation_input", "提示词或参考素材未通过内容安全审核",
        "请调整提示词或参考素材后重新生成");
    return;
  }
  // Changes the category alone; reason and action remain what they were.
  f.category = ModerationCategoryFromMessage(m);
}

// Sharpens the copy and keeps the category. The text searched is message and code together, so
// either may supply the words; "tool_choice" must come with a sign of thinking mode or of missing
// support.
void SpecializeThinkingToolChoice(Failure& f, PreparedFields& p) {
  if (f.category != "invalid_params"sv) return;
  const std::string& m = p.lower_message_and_code();
  if (Contains(m, "tool_choice") &&
      ContainsAny(m, {"thinking", "reasoning", "not support", "unsupported"})) {
    f.reason = "当前模型为思考或推理模式，不支持强制工具调用";
    f.action = "请改用自动工具选择或更换非思考模式模型";
  }
}

void SpecializeDurationRange(Failure& f, PreparedFields& p) {
  if (f.category != "invalid_params"sv) return;
  // The prompt echo is taken out first, or a range that the user wrote into the prompt could pass
  // for the provider's limit.
  const FoldedText& msg = p.message_without_prompt();
  Groups g;
  if (!FindRangeBounds(Pat().duration_range, msg, /*decimals=*/true, &g)) return;
  std::string lo = Group(g, 1);
  std::string hi = Group(g, 2);
  std::optional<double> low = Decimal(lo), high = Decimal(hi);
  // Rejects what cannot be a range of durations: 5 to 3 fails the order test and 1 to 90000 the
  // upper bound, while a lower bound of 0 and an upper one of exactly 86400 are let through.
  // Writing the order test as a negation also turns away equal bounds and NaN. The failure then
  // keeps its copy.
  if (!low || !high || *low < 0 || !(*low < *high) || *high > 86400) return;
  f.reason = "视频时长不符合模型要求";
  // The copy uses the text of the groups and not the parsed numbers, which serve the check alone,
  // so 2 and 15 appear as "2–15" without added decimals.
  f.action = "请将时长调整为 " + lo + "–" + hi + " 秒后重试";
  // The same range means something else when the message speaks of reference material: then the
  // clip has to be changed and not the requested length. The first copy is overwritten.
  if (msg.LowerContainsAny({"素材", "reference", "audio"})) {
    f.reason = "参考素材时长不符合模型要求";
    f.action =
        "请检查每段参考音频和视频，将不符合要求的素材调整为 " + lo + "–" + hi + " 秒后重新提交";
  }
}

// Runs down a list from specific to general, and the first match returns. Provider codes come
// first, then task constraints, the known reference texts, the numeric ranges and last the size
// limits. If nothing matches, the failure leaves unchanged.
void SpecializeMediaConstraints(Failure& f, PreparedFields& p) {
  if (!EqualsAny(f.category,
                 {"unknown", "invalid_params", "input_too_large", "input_inaccessible"})) {
    return;
  }
  const FoldedText& folded = p.message_without_prompt();
  std::string_view msg = folded.text();
  const std::string& code = p.code().lower;
  if (code == "reference_unavailable") {
    // The provider's own words become the reason once sanitised. They may be empty from the start
    // or after sanitising, and then a fixed sentence takes their place.
    std::string reason = SanitizeProviderText(msg);
    Set(f, "input_inaccessible", reason.empty() ? "参考素材暂时无法读取" : reason,
        "请稍后重试，或重新上传参考素材后再试");
    return;
  }
  if (code == "invalid_upscale_source") {
    std::string_view lower = folded.lower();
    // Video is looked for before image, so a message that names both gets the video copy. One that
    // names neither drops through to the general rules, which can still recognise it.
    if (Contains(lower, "video")) {
      Set(f, "invalid_params", "超分视频素材不符合要求",
          "请使用 5 分钟以内的有效 MP4/MOV 视频后重试");
      return;
    }
    if (Contains(lower, "image")) {
      Set(f, "invalid_params", "超分图片素材不符合要求",
          "请使用 30MB 以内、像素不超过 3200 万的 JPEG/PNG/WebP 图片后重试");
      return;
    }
  }
  // Task constraints may settle a vague category only. A failure already classed as too large or
  // inaccessible skips them, since Set would turn it into invalid_params.
  if (UnknownOrInvalid(f.category)) {
    // The stored form is tried before the provider form, because it can also carry ids in its
    // debug line, and these would be lost on the other path.
    if (std::optional<Copy> c = PersistedTaskConstraintCopy(msg)) {
      Set(f, "invalid_params", c->reason, c->action);
      auto [request_id, task_id] = PersistedReferenceIDs(folded);
      if (f.request_id.empty()) f.request_id = request_id;
      if (f.task_id.empty()) f.task_id = task_id;
      return;
    }
    // Code and message are searched as one text, so a constraint named by the code alone is found
    // when the message is empty. Both parts are in lower case, as TaskConstraintCopyOfLower
    // demands, and the space keeps the last word of one from joining the first of the other.
    std::string lower = code;
    lower += ' ';
    lower += folded.lower();
    if (std::optional<Copy> c = TaskConstraintCopyOfLower(lower)) {
      Set(f, "invalid_params", c->reason, c->action);
      return;
    }
  }
  if (std::optional<Copy> c = ReferenceMediaConstraintCopy(folded)) {
    // The category is read off the Chinese reason: "第 3 个参考视频文件过大" holds "过大" and becomes
    // input_too_large, while a frame-rate reason becomes invalid_params. Rewording a size copy
    // without "过大" would change its category.
    Set(f, Contains(c->reason, "过大") ? "input_too_large" : "invalid_params", c->reason,
        c->action);
    return;
  }
  const Patterns& pat = Pat();
  Groups g;
  if (FindRangeBounds(pat.height_range, folded, /*decimals=*/false, &g)) {
    Set(f, "invalid_params", "参考素材高度不符合模型要求",
        "请将高度调整为 " + Group(g, 1) + "–" + Group(g, 2) + " 像素后重新提交");
    return;
  }
  if (FindRangeBounds(pat.width_range, folded, /*decimals=*/false, &g)) {
    Set(f, "invalid_params", "参考素材宽度不符合模型要求",
        "请将宽度调整为 " + Group(g, 1) + "–" + Group(g, 2) + " 像素后重新提交");
    return;
  }
  // Ratios are read with decimals, as in 0.4–2.5; the bounds in pixels are matched as whole
  // numbers.
  if (FindRangeBounds(pat.aspect_range, folded, /*decimals=*/true, &g)) {
    Set(f, "invalid_params", "参考素材宽高比不符合模型要求",
        "请将宽高比调整为 " + Group(g, 1) + "–" + Group(g, 2) + " 后重新提交");
    return;
  }
  if (FindRangeBounds(pat.pixel_range, folded, /*decimals=*/false, &g)) {
    Set(f, "invalid_params", "参考素材像素总量不符合模型要求",
        "请将参考素材的宽×高调整到 " + Group(g, 1) + "–" + Group(g, 2) +
            " 像素；修改生成分辨率不会改变参考素材");
    return;
  }
  // Three independent signs of an oversized request: the pattern, the code, and the Chinese reason
  // this branch writes itself. It is tested before the single-file rule, whose advice to replace
  // one file would not fit a request that is too large as a whole.
  if (Matches(pat.request_too_large, folded) || code == "video_request_body_too_large" ||
      Begins(msg, "整次请求的数据量超过接口上限")) {
    Set(f, "input_too_large", "整次请求的数据量超过接口上限",
        "请减少参考素材，或改用可公开访问的素材链接后再提交");
    return;
  }
  if (Matches(pat.single_file_too_large, folded)) {
    Set(f, "input_too_large", "单个参考文件过大", "请压缩或更换该素材后再提交");
  }
}

namespace {

// The duration texts other than reference audio's.
std::optional<Copy> DurationTextCopy(std::string_view text) {
  // Turns away most texts before a pattern is tried. A new pattern below needs its opening words
  // in this list, or it is not reached.
  if (!StartsWithAny(text, {"第 ", "参考", "音频", "视频", "输出时长为 "})) return std::nullopt;
  const Patterns& p = Pat();
  Groups g;
  if (FindGroups(p.ref_duration_named, text, &g)) {
    return Copy{Group(g, 1) + "时长为 " + Group(g, 2) + " 秒",
                "需要改到 " + Group(g, 3) + "；" + Group(g, 4)};
  }
  if (FindGroups(p.ref_duration_output, text, &g)) {
    return Copy{"输出时长为 " + Group(g, 1) + " 秒",
                "当前模型只支持 " + Group(g, 2) + "；" + Group(g, 3)};
  }
  if (FindGroups(p.ref_duration_item, text, &g)) {
    return Copy{"第 " + Group(g, 1) + " 段参考" + Group(g, 2) + "时长为 " + Group(g, 3) + " 秒",
                "需要 " + Group(g, 4) + "–" + Group(g, 5) + " 秒；请裁剪或更换这段素材后再提交"};
  }
  if (FindGroups(p.ref_duration_unreadable, text, &g)) {
    return Copy{"第 " + Group(g, 1) + " 段参考" + Group(g, 2) + "的时长无法读取",
                "请重新导入素材后再提交"};
  }
  // Gives back the reference copy that SpecializeDurationRange writes, rebuilt from its two
  // bounds. The wording in both places has to stay the same.
  if (FindGroups(p.ref_duration_stored, text, &g)) {
    return Copy{"参考素材时长不符合模型要求",
                "请检查每段参考音频和视频，将不符合要求的素材调整为 " + Group(g, 1) + "–" +
                    Group(g, 2) + " 秒后重新提交"};
  }
  return std::nullopt;
}

// ASCII letters of s taken in lower case against prefixes in lower case.
bool StartsWithAnyLower(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    // A text shorter than the prefix cannot match, and the check also keeps the index below inside
    // the text.
    if (s.size() < p.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < p.size(); ++i) {
      char c = s[i];
      // Folds A to Z alone, so "FPS" meets "fps". The bytes of Chinese characters lie outside that
      // range and are compared as they are.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      same = c == p[i];
    }
    if (same) return true;
  }
  return false;
}

// The rules of ReferenceMediaConstraintCopy over the text's head: the text
// trimmed, cut before its debug line and without a gateway suffix.
std::optional<Copy> MediaConstraintCopyOfHead(std::string_view head) {
  const Patterns& p = Pat();
  Groups g;
  // Divides at the first full stop, which goes into neither part; later stops stay in the action.
  // Without one the whole text is the reason and the action is empty. The stop takes several bytes
  // in UTF-8, hence its measured length.
  auto split_at_stop = [&](std::string_view s) {
    size_t dot = s.find("。");
    if (dot == std::string_view::npos) return Copy{std::string(s), ""};
    return Copy{std::string(s.substr(0, dot)), std::string(s.substr(dot + std::strlen("。")))};
  };
  if (Begins(head, "当前渠道需要在线素材链接：")) return split_at_stop(head);
  // Both texts open with "当前": most heads are turned away by one search.
  if ((Contains(head, "当前") &&
       ContainsAny(head, {"当前模型协议要求公网素材地址",
                          "当前 JSON 视频协议的参考素材不能使用内嵌数据"})) ||
      Begins(head, "当前渠道暂不支持直接使用本地素材")) {
    return Copy{"当前渠道暂不支持直接使用本地素材",
                "请使用可访问的 HTTPS 素材链接，或选择支持本地素材的渠道"};
  }
  // The remaining texts all open with one of these words; most provider
  // texts are turned away here before the anchored patterns run.
  if (!StartsWithAnyLower(
          head, {"当前模型", "第 ", "素材转换失败", "参考", "无权访问", "整次请求", "frame", "fps",
                 "unsupported", "codec", "video ", "audio ", "asset"})) {
    // The list above is a precondition for the patterns below: one whose texts open with another
    // word would not run. From here on the first match wins, so the order of the tests is part of
    // the result.
    return std::nullopt;
  }
  if (FindGroups(p.rmc3, head, &g)) return Copy{Group(g, 1), Group(g, 2)};
  if (FindGroups(p.rmc4, head, &g)) {
    return Copy{Group(g, 1), "请重新导出 MP4/MOV 视频后上传，确保文件完整且包含有效的视频轨"};
  }
  if (FindGroups(p.rmc5, head, &g)) {
    return Copy{Group(g, 1),
                "请将参考视频重新导出为 " + Group(g, 2) + "–" + Group(g, 3) + " FPS 后再提交"};
  }
  if (FindGroups(p.rmc6, head, &g)) {
    return Copy{"参考视频帧率不符合要求",
                "请将参考视频重新导出为 " + Group(g, 1) + "–" + Group(g, 2) + " FPS 后再提交"};
  }
  // Reads back the copy that the branch above produces once it has been stored. Its action is
  // taken over whole, with the closing full stop if there is one.
  if (Begins(head, "参考视频帧率不符合要求。请将参考视频重新导出为 ")) {
    return split_at_stop(head);
  }
  if (Matches(p.rmc8, head)) {
    return Copy{"参考素材编码不受当前模型支持",
                "请将视频重新导出为常见的 H.264 MP4，音频重新导出为 MP3 或 WAV "
                "后替换素材；只修改文件后缀无效"};
  }
  if (Matches(p.rmc9, head)) {
    return Copy{"参考素材仍在处理中", "请在素材库确认处理完成后再生成，不要重复上传或反复提交"};
  }
  if (Matches(p.rmc10, head)) {
    return Copy{"无权访问参考素材",
                "请使用上传该素材的账号与渠道，或重新上传原文件；检查素材权限，无需修改提示词"};
  }
  if (FindGroups(p.rmc11, head, &g)) return Copy{Group(g, 1), Group(g, 2)};
  if (FindGroups(p.rmc12, head, &g)) return Copy{Group(g, 1), Group(g, 2)};
  // Restates a range copy in the form used by SpecializeMediaConstraints. Group 1 names the
  // property and appears in both halves; group 4 goes straight behind the upper bound and so has
  // to bring its own unit and spacing.
  if (FindGroups(p.rmc13, head, &g)) {
    return Copy{"参考素材" + Group(g, 1) + "不符合模型要求", "请将" + Group(g, 1) + "调整为 " +
                                                                 Group(g, 2) + "–" + Group(g, 3) +
                                                                 Group(g, 4) + "后重新提交"};
  }
  if (FindGroups(p.rmc14, head, &g)) {
    return Copy{Group(g, 1),
                "请将这段参考视频裁剪或更换为 " + Group(g, 2) + "–" + Group(g, 3) + " 秒"};
  }
  if (FindGroups(p.rmc15, head, &g)) {
    return Copy{"第 " + Group(g, 1) + " 个参考视频无法读取",
                "请检查素材链接，或重新导出 MP4/MOV 文件后导入"};
  }
  if (FindGroups(p.rmc16, head, &g)) {
    return Copy{"第 " + Group(g, 1) + " 个参考视频格式或地址不支持",
                "请导入 MP4/MOV 文件，或使用可公开访问的 HTTP/HTTPS 视频链接"};
  }
  // "第 3 个参考视频文件不能超过 50MB" gives 3 for the reason and 50 for the advice. The word "过大" in the
  // reason later makes the category input_too_large.
  if (FindGroups(p.rmc17, head, &g)) {
    return Copy{"第 " + Group(g, 1) + " 个参考视频文件过大",
                "请压缩至 " + Group(g, 2) + "MB 以内或更换素材"};
  }
  if (FindGroups(p.rmc18, head, &g)) {
    return Copy{Group(g, 1),
                "请将这段参考视频的宽和高均调整到 " + Group(g, 2) + "–" + Group(g, 3) + " 像素"};
  }
  if (FindGroups(p.rmc19, head, &g)) {
    std::string reason = Group(g, 1);
    // The advice depends on what was measured. "第 2 段参考音频时长为 40 秒，需要 不超过 30 秒" holds "时长" in its
    // reason and is told to trim the clip; other measurements are told to change the size.
    return Copy{reason, "需要 " + Group(g, 2) + "；" +
                            (Contains(reason, "时长") ? "请裁剪或更换这段素材后再提交"
                                                      : "请调整尺寸或更换后再提交")};
  }
  // Groups 1 to 3 say which item it is (number, measure word, kind), 4 and 5 the property and its
  // value, 6 and 7 the accepted bounds.
  if (FindGroups(p.rmc20, head, &g)) {
    return Copy{"第 " + Group(g, 1) + " " + Group(g, 2) + "参考" + Group(g, 3) + Group(g, 4) +
                    "为 " + Group(g, 5) + " 像素",
                "需要 " + Group(g, 6) + "–" + Group(g, 7) + " 像素；请调整尺寸或更换后再提交"};
  }
  if (FindGroups(p.rmc21, head, &g)) {
    return Copy{
        "第 " + Group(g, 1) + " " + Group(g, 2) + "参考" + Group(g, 3) + "宽高比为 " + Group(g, 4),
        "需要 " + Group(g, 5) + "–" + Group(g, 6) + "；请调整尺寸或更换后再提交"};
  }
  if (FindGroups(p.rmc22, head, &g)) {
    return Copy{Group(g, 1),
                "需要 " + Group(g, 2) +
                    " 像素；请调整这份素材的尺寸或更换原文件，修改生成分辨率不会改变参考素材"};
  }
  if (FindGroups(p.rmc23, head, &g)) return Copy{Group(g, 1), "请重新导出 MP4/MOV 后导入"};
  if (FindGroups(p.rmc24, head, &g)) {
    return Copy{"第 " + Group(g, 1) + " " + Group(g, 2) + "参考" + Group(g, 3) +
                    "像素总量不符合当前模型要求",
                "请调整尺寸或更换后再提交"};
  }
  if (FindGroups(p.rmc25, head, &g)) {
    return Copy{"第 " + Group(g, 1) + " " + Group(g, 2) + "参考" + Group(g, 3) + "文件过大",
                "当前模型单文件上限为 " + Group(g, 4) + "；请压缩或更换后再提交"};
  }
  // Matches by its opening alone, so a limit written after it, such as "，超过 30MB", is dropped from
  // the copy.
  if (Begins(head, "整次请求的参考素材合计过大")) {
    return Copy{"整次请求的参考素材合计过大", "请减少素材后再提交"};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Copy> ReferenceDurationCopy(std::string_view text) {
  // The audio rules go first and are told that the text is not known to be about audio, so they
  // claim it only if it says so itself.
  if (std::optional<Copy> audio = ReferenceAudioCopy(text, false)) return audio;
  return DurationTextCopy(text);
}

std::optional<Copy> ReferenceDurationCopy(const FoldedText& text) {
  if (std::optional<Copy> audio = ReferenceAudioCopy(text, false)) return audio;
  return DurationTextCopy(text.text());
}

std::optional<Copy> ReferenceMediaConstraintCopy(std::string_view raw) {
  // Owns the characters that the head points into and must live until the copy has been built.
  std::string trimmed = TrimQuick(raw);
  return MediaConstraintCopyOfHead(
      StripGatewayRequestIDSuffix(Before(trimmed, "。排查编号：")).first);
}

std::optional<Copy> ReferenceMediaConstraintCopy(const PreparedText& text) {
  // Without a debug line to cut, the suffix is the one the text ends with.
  const std::string_view whole = text.text();
  // The gateway suffix held by the prepared text was looked for at the end of the whole text. With
  // a debug line behind it the suffix sits further in, so that reading does not help and the head
  // is cut and searched afresh.
  if (Before(whole, "。排查编号：").size() != whole.size()) {
    return ReferenceMediaConstraintCopy(text.folded());
  }
  const Groups* suffix = text.gateway_suffix();
  if (suffix == nullptr) return MediaConstraintCopyOfHead(whole);
  // Group 0 is the entire suffix and views the same characters as the text, which is what makes
  // this pointer difference the offset where the suffix begins.
  const size_t start = static_cast<size_t>((*suffix)[0].data() - whole.data());
  // Trimmed again, because cutting the suffix can leave the space that stood before it.
  return MediaConstraintCopyOfHead(TrimQuick(whole.substr(0, start)));
}

std::optional<Copy> ReferenceMediaConstraintCopy(const FoldedText& raw) {
  const std::string_view lead = Before(TrimSpaceQuick(raw.text()), "。排查编号：");
  // A text the suffix pattern cannot match keeps its lead as it is.
  if (!Pat().gateway_request_id_suffix.MayMatch(raw)) return MediaConstraintCopyOfHead(lead);
  // The debug line was cut first, so a suffix in front of it now ends the text and can be
  // stripped.
  return MediaConstraintCopyOfHead(StripGatewayRequestIDSuffix(lead).first);
}

}  // namespace zolvex::failure
