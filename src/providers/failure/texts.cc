// Specialised failure texts: moderation that names what was refused,
// reference audio problems, task-mode constraints of video models, the VOD
// image service's failures and reference preparation that failed before
// anything was submitted. Each rule also reads back the texts it wrote,
// since those are what a failed task stores.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/failure/patterns.h"
#include "providers/failure/rules.h"
#include "providers/failure/text_util.h"

namespace zolvex::failure {
namespace {

// An unlisted medium gets the audio label. Input text has its own word, "输入文本", while the other
// input media are called reference material.
std::string_view MediumLabel(std::string_view medium, bool output) {
  if (medium == "text") return output ? "生成文字" : "输入文本";
  if (medium == "image") return output ? "生成图片" : "参考图片";
  if (medium == "video") return output ? "生成视频" : "参考视频";
  return output ? "生成音频" : "参考音频";
}

// Builds the plain verdict first and then lets the subtype replace the reason, and in one case the
// action. A direction other than "output" counts as input, and an unknown or empty subtype keeps
// the plain verdict. For example, input, image and "privacyinformation" give category
// moderation_reference, the reason "参考图片疑似包含真人形象，该模型拒绝生成" and the action "请检查并更换参考图片后重新生成". Each
// reason has to keep "未通过" or "疑似包含真人形象", since PersistedModerationCopy turns away texts with
// neither.
Failure ModerationFailure(std::string_view direction, std::string_view medium,
                          std::string_view subtype) {
  const bool output = direction == "output";
  Failure f;
  if (output) {
    f.category = "moderation_output";
  } else {
    f.category = medium == "text" ? "moderation_input" : "moderation_reference";
  }
  std::string label(MediumLabel(medium, output));
  f.reason = label + "未通过内容安全审核";
  if (output) {
    f.action = "请调整提示词；如使用了参考素材，请检查并更换后重新生成";
  } else if (medium == "text") {
    f.action = "请调整提示词后重新生成";
  } else {
    f.action = "请检查并更换" + label + "后重新生成";
  }
  if (subtype == "policyviolation") {
    f.reason = label + "未通过上游版权审核";
    // Generated audio is the one case where the subtype changes the action too.
    if (output && medium == "audio") {
      f.action = "请调整音乐或音频相关提示词；如使用了参考音频，请检查并更换后重新生成";
    }
  } else if (subtype == "privacyinformation") {
    f.reason = label + "未通过隐私审核";
    // The wording about a real person is for reference pictures and videos; text, audio and
    // generated media keep the general privacy reason.
    if (!output && (medium == "image" || medium == "video")) {
      f.reason = label + "疑似包含真人形象，该模型拒绝生成";
    }
  } else if (subtype == "deepfake") {
    f.reason = label + "未通过伪造内容审核";
  }
  return f;
}

// A copy as it is stored, beside the Failure to give back when a stored message begins with it.
struct StoredModeration {
  std::string prefix;  // reason + "。" + action + "。"
  Failure failure;
};

// The copies of every direction, medium and subtype, in the order a stored
// message is tested against them: input before output, text, image, video,
// audio, and the plain verdict before the three subtypes.
const std::vector<StoredModeration>& StoredModerations() {
  // Built on first use, which the language makes safe between threads, and read-only afterwards,
  // so the returned reference stays valid. It holds 2 directions × 4 media × 4 subtypes = 32 rows.
  // Since the rows come from ModerationFailure itself, a reworded copy is recognised in its new
  // form without a second edit here.
  static const std::vector<StoredModeration> table = [] {
    std::vector<StoredModeration> out;
    for (std::string_view direction : {"input", "output"}) {
      for (std::string_view medium : {"text", "image", "video", "audio"}) {
        for (std::string_view subtype : {"", "policyviolation", "privacyinformation", "deepfake"}) {
          Failure f = ModerationFailure(direction, medium, subtype);
          out.push_back({f.reason + "。" + f.action + "。", f});
        }
      }
    }
    return out;
  }();
  return table;
}

// True when text begins with reason + "。" + action + "。" (or without the
// last mark when `final_mark` is off), compared without building the text.
// Whether text and head agree in their first few bytes (a character of
// Chinese): the tables are read row by row for most failures, and nearly
// every row parts from the text there.
inline bool SameLead(std::string_view text, std::string_view head) {
  // Three bytes are one Chinese character in UTF-8. A shorter head is compared in full, and a text
  // shorter than that cannot begin with the head. A match here proves little: BeginsWithCopy still
  // has to decide.
  const size_t n = std::min<size_t>(head.size(), 3);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] != head[i]) return false;
  }
  return true;
}

// Cuts the reason, the mark and the action off a local view one after the other. It tests a
// beginning, so more text may follow the copy. With final_mark off the text may end right after
// the action, and one that does have the mark passes as well.
bool BeginsWithCopy(std::string_view text, std::string_view reason, std::string_view action,
                    bool final_mark) {
  constexpr std::string_view kStop = "。";
  if (!text.starts_with(reason)) return false;
  text.remove_prefix(reason.size());
  if (!text.starts_with(kStop)) return false;
  text.remove_prefix(kStop.size());
  if (!text.starts_with(action)) return false;
  text.remove_prefix(action.size());
  return !final_mark || text.starts_with(kStop);
}

// Chosen by the exact problem wording, which ReferenceAudioCopyOfSanitized either writes or reads
// back from a stored text. A problem reworded there but not here falls through to the general
// advice in the last line.
std::string_view AudioAction(std::string_view problem) {
  if (problem == "无法下载") return "请重新上传音频，确认素材链接可公开访问后再提交";
  if (problem == "的格式或时长无法读取") {
    return "请将音频重新导出为 MP3 或 WAV，确认文件完整且含有音轨后再上传";
  }
  if (problem == "文件过大") return "请压缩或更换音频，确保文件不超过模型的大小限制后再提交";
  return "请检查参考音频的时长、格式和大小，调整后再提交";
}

struct ConstraintRow {
  std::string_view reason;
  std::string_view action;
};

// TaskConstraintCopyBy picks these rows by index, so a row inserted or moved here changes which
// copy its conditions return. PersistedTaskConstraintCopy reads the same rows to recognise stored
// texts, so a reworded row no longer matches messages stored in the old words.
constexpr std::array<ConstraintRow, 8> kTaskConstraints = {{
    {"无法读取首帧图片的尺寸", "请重新上传 PNG、JPEG 或 WebP 图片后再生成"},
    {"当前渠道无法保持这张首帧图的比例",
     "请将首帧调整为 1:1、4:3、3:4、9:16、16:9 或 21:9，或更换模型"},
    {"输出比例需要与首帧一致", "请使用随首帧比例，或先调整首帧图片的尺寸"},
    {"当前渠道暂不支持自适应画幅", "首帧生成请更换模型；文生视频请指定固定比例后再提交"},
    {"首尾帧模式的画面比例需跟随首帧",
     "请选择自适应比例后重新生成；如需指定比例，请改用参考生成模式"},
    {"当前任务模式不支持指定的视频时长",
     "编辑视频时请使用跟随原视频的时长；如需生成指定时长，请改用参考生成模式"},
    {"生成参数与当前任务模式不兼容",
     "请检查所选模式；首尾帧和延长需跟随素材比例，编辑还需跟随原视频时长"},
    {"当前任务模式的画面比例需跟随输入素材",
     "请选择自适应比例后重新生成；如需指定比例，请改用参考生成模式"},
}};

// The key is what the code tables below point to, and also what follows "vod_image_" in a code.
// The category does double duty: it goes into the Failure, and a code equal to it confirms a
// stored message in VodImageErrorCopy. Rows marked uncertain are also confirmed by the code
// "image_result_unknown".
struct VodRow {
  std::string_view key;
  std::string_view category;
  bool uncertain;
  std::string_view reason;
  std::string_view action;
};

// Reason and action are shown to the user and also matched against stored messages, so a change of
// wording stops older messages from being recognised. Keys used by the code tables or named in
// VodImageErrorCopy must stay, because the rows found for them are used without a null test.
constexpr VodRow kVodImageFailures[] = {
    {"capacity", "concurrency", false, "图片服务当前繁忙", "请稍后再试"},
    {"rate", "throttled", false, "图片服务请求过于频繁", "请稍后再试"},
    {"channel_auth", "permission", false, "当前图片服务未通过授权", "请联系支持检查渠道权限后再试"},
    {"channel_config", "permission", false, "当前图片服务配置有误", "请联系支持检查服务配置后再试"},
    {"input_missing", "input_inaccessible", false, "参考素材不存在或已无法访问",
     "请检查并更换参考素材后重新生成"},
    {"invalid_params", "invalid_params", false, "图片生成参数不符合要求",
     "请检查模型、尺寸、格式和数量后再试"},
    {"invalid_media", "invalid_params", false, "参考素材格式不受当前模型支持",
     "请转换图片格式后更换参考素材"},
    {"duplicate", "submission_uncertain", true, "检测到已有相同的图片任务",
     "请先查看原任务结果，不要重复提交"},
    {"create_unknown", "submission_uncertain", true, "尚未确认图片任务是否创建成功",
     "请联系支持核对原任务，不要重复提交"},
    {"task_internal", "async_failed", false, "图片任务因模型服务内部错误而失败",
     "请保留排查信息并联系支持核对结果，再决定是否重新生成"},
    {"task_failed", "async_failed", false, "模型未能完成这次图片生成",
     "请保留排查信息并联系支持核对原因，再决定是否重新生成"},
    {"task_timeout", "timeout", true, "图片任务执行超时",
     "请联系支持查询原任务结果，不要立即重新生成"},
    {"cancelled", "cancelled", false, "图片任务已取消", "如仍需生成，请确认后重新提交"},
    {"query_failed", "submission_uncertain", true, "暂时无法查询图片任务结果",
     "请稍后查看原任务，不要重复提交"},
    {"query_rejected", "submission_uncertain", true, "原图片任务查询被服务拒绝",
     "请联系支持修复查询，不要重复提交"},
    {"query_missing", "submission_uncertain", true, "暂时无法找到原图片任务",
     "请联系支持核对任务记录，不要重复提交"},
    {"query_auth", "submission_uncertain", true, "图片服务暂时无权查询原任务",
     "请联系支持检查渠道权限并恢复查询，不要重复提交"},
    {"unknown", "submission_uncertain", true, "图片任务结果尚未确认",
     "请先查看原任务或联系支持核对，不要重复提交"},
    {"partial", "partial_success", true, "部分图片已生成，任务未全部完成",
     "请联系支持取回图片，再决定是否补做"},
    {"results_missing", "results_missing", true, "图片任务已结束，但未返回可用图片",
     "请联系支持核对原任务，不要重复提交"},
    {"download_failed", "download_failed", true, "图片已生成，但下载失败",
     "请联系支持取回原图片，不要重新生成"},
    {"request_large", "input_too_large", false, "图片请求的数据量超过服务上限",
     "请减少参考素材或压缩图片后再试"},
    {"unsupported", "model_missing", false, "当前图片服务不支持这次请求",
     "请联系支持检查模型、接口和地域设置"},
    {"response_large", "submission_uncertain", true, "图片服务返回的数据超过接口上限",
     "请联系支持取回结果，不要重复提交"},
    {"source_busy", "input_inaccessible", false, "图片任务所需资源正在被占用",
     "请确认参考素材可用后再试"},
    {"dry_run", "invalid_params", false, "本次为服务检查，未执行图片生成",
     "请联系支持检查渠道配置后再试"},
    {"moderation", "moderation_input", false, "提示词或参考素材未通过内容安全审核",
     "请调整提示词或参考素材后重新生成"},
};
// The size is pinned, so a row added or lost without changing this number stops the build. The two
// code tables below are guarded in the same way.
static_assert(std::size(kVodImageFailures) == 27);

// The key has to name a row of kVodImageFailures, as the result of FindVod for it is dereferenced
// directly.
struct VodCode {
  std::string_view code;
  std::string_view key;
};

// Error codes of the VOD API at task creation.
constexpr VodCode kVodCreateCodes[] = {
    {"FailedOperation", "create_unknown"},
    {"InternalError", "create_unknown"},
    {"FailedOperation.InvalidVodUser", "channel_config"},
    {"InvalidParameterValue.SessionContextTooLong", "channel_config"},
    {"InvalidParameterValue.SessionIdTooLong", "channel_config"},
    {"InvalidParameterValue.SubAppId", "channel_config"},
    {"InvalidParameter", "invalid_params"},
    {"InvalidParameterValue", "invalid_params"},
    {"InvalidRequest", "invalid_params"},
    {"MissingParameter", "invalid_params"},
    {"UnknownParameter", "invalid_params"},
    {"InvalidParameterValue.FileId", "input_missing"},
    {"ResourceNotFound", "input_missing"},
    {"InvalidParameterValue.SessionId", "duplicate"},
    {"LimitExceeded.Quota", "capacity"},
    {"LimitExceeded", "capacity"},
    {"ResourceInsufficient", "capacity"},
    {"ResourceUnavailable", "capacity"},
    {"ServiceUnavailable", "capacity"},
    {"UnauthorizedOperation", "channel_auth"},
    {"AuthFailure", "channel_auth"},
    {"AuthFailure.InvalidAuthorization", "channel_auth"},
    {"AuthFailure.InvalidSecretId", "channel_auth"},
    {"AuthFailure.MFAFailure", "channel_auth"},
    {"AuthFailure.SecretIdNotFound", "channel_auth"},
    {"AuthFailure.SignatureExpire", "channel_auth"},
    {"AuthFailure.SignatureFailure", "channel_auth"},
    {"AuthFailure.TokenFailure", "channel_auth"},
    {"AuthFailure.UnauthorizedOperation", "channel_auth"},
    {"IpInBlacklist", "channel_auth"},
    {"IpNotInWhitelist", "channel_auth"},
    {"ActionOffline", "unsupported"},
    {"InvalidAction", "unsupported"},
    {"NoSuchProduct", "unsupported"},
    {"NoSuchVersion", "unsupported"},
    {"UnsupportedOperation", "unsupported"},
    {"UnsupportedProtocol", "unsupported"},
    {"UnsupportedRegion", "unsupported"},
    {"DryRunOperation", "dry_run"},
    {"RequestLimitExceeded", "rate"},
    {"RequestLimitExceeded.GlobalRegionUinLimitExceeded", "rate"},
    {"RequestLimitExceeded.IPLimitExceeded", "rate"},
    {"RequestLimitExceeded.UinLimitExceeded", "rate"},
    {"RequestSizeLimitExceeded", "request_large"},
    {"ResourceInUse", "source_busy"},
    {"ResponseSizeLimitExceeded", "response_large"},
    {"InvalidParameter.VoilationContent", "moderation"},
    {"InvalidParameter.ViolationContent", "moderation"},
    {"ContentModerationFailed", "moderation"},
};
static_assert(std::size(kVodCreateCodes) == 49);

// The same codes can mean something else once the task runs.
constexpr VodCode kVodTaskCodes[] = {
    {"RequestLimitExceeded", "capacity"},
    {"FailedOperation", "capacity"},
    {"ResourceInsufficient", "capacity"},
    {"InvalidParameter.VoilationContent", "moderation"},
    {"InvalidParameter.ViolationContent", "moderation"},
    {"ContentModerationFailed", "moderation"},
    {"InvalidParameterValue", "invalid_params"},
    {"InvalidParameter", "invalid_params"},
    {"InvalidParameter.MediaFormat", "invalid_media"},
    {"InternalError", "task_internal"},
    {"ModelGenerateFailed", "task_failed"},
    {"ResourceNotFound", "input_missing"},
    {"OperationCanceled", "cancelled"},
    {"TaskTimeout", "task_timeout"},
};
static_assert(std::size(kVodTaskCodes) == 14);

// Gives nullptr for an unknown key, which matters for keys cut from a caller's code. The pointer
// leads into a constant table and stays valid.
const VodRow* FindVod(std::string_view key) {
  for (const VodRow& row : kVodImageFailures) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

// Compares the whole code, case included, and does not fall back from a dotted code to its first
// part: "LimitExceeded.Other" gets the fallback, not the row of "LimitExceeded". The table matters
// as much as the code, since "FailedOperation" means create_unknown at creation and capacity once
// the task runs.
template <size_t N>
std::string_view LookupVodCode(const VodCode (&table)[N], std::string_view code,
                               std::string_view fallback) {
  for (const VodCode& c : table) {
    if (c.code == code) return c.key;
  }
  return fallback;
}

// Fills in what the table knows. Provider code, structured and from_code are left to the caller,
// which knows where the row came from.
Failure VodFailure(const VodRow& row) {
  Failure f;
  f.category = std::string(row.category);
  f.uncertain = row.uncertain;
  f.reason = std::string(row.reason);
  f.action = std::string(row.action);
  return f;
}

// Expects text already in lower case; the phrases are compared as they stand.
bool RejectedBySafetySystem(std::string_view lower) {
  return ContainsAny(lower,
                     {"rejected by the safety system", "rejected as a result of our safety system",
                      "rejected as a result of the safety system"});
}

struct PreparationRow {
  std::string_view code;
  std::string_view reason;
  std::string_view action;
};

// The last two rows share one reason and differ in the action alone, so a stored text can be told
// apart only by comparing the action too.
constexpr std::array<PreparationRow, 3> kReferencePreparationFailures = {{
    {"image_reference_upload_failed", "参考图片上传失败，本次尚未开始生成", "请稍后重试"},
    {"reference_media_upload_failed", "参考素材上传失败，本次尚未开始生成",
     "请检查对象存储配置和公开读取权限后重试"},
    {"reference_preupload_failed", "参考素材上传失败，本次尚未开始生成", "请检查网络或稍后重试"},
}};

}  // namespace

// Both inputs are lowered before the shared rule runs, as its phrases are written in lower case.
std::optional<Failure> ModerationErrorCopy(std::string_view code, std::string_view message) {
  const std::string lower = ToLowerAscii(message);
  return ModerationErrorCopyOfLower(ToLowerAscii(code),
                                    FoldedText(lower, FoldedText::AlreadyLower{}));
}

// The code is read first and the message is consulted only when the code is not a moderation code.
// Either way the result is reduced to direction, medium and subtype, from which ModerationFailure
// writes the copy. No value means that neither one told enough.
std::optional<Failure> ModerationErrorCopyOfLower(std::string_view lower_code,
                                                  const FoldedText& folded) {
  Groups g;
  std::string direction, medium, subtype;
  if (FindModerationCode(lower_code, &g)) {
    direction = Group(g, 1);
    medium = Group(g, 2);
    subtype = Group(g, 3);
  } else {
    // Such a message leaves open which input was refused, while the copies below name one medium,
    // so no answer is given. This comes before the output test and wins when a message holds both
    // phrases.
    if (folded.LowerContainsAny({"prompt or reference ", "prompt or input "})) return std::nullopt;
    // This message says that the output was refused but not which medium, so it gets a copy that
    // speaks of the result in general instead of passing through ModerationFailure.
    if (folded.LowerContains("output may contain sensitive information")) {
      Failure f;
      f.category = "moderation_output";
      f.reason = "生成结果未通过内容安全审核";
      f.action = "请调整提示词或参考素材后重新生成";
      return f;
    }
    Groups subject;
    // Both are needed: the subject says what was judged, and the second pattern confirms that the
    // message is a refusal. A message that matches just one of them is not treated as moderation.
    if (!FindGroups(Pat().moderation_subject, folded, &subject) ||
        !Matches(Pat().moderation_message, folded)) {
      return std::nullopt;
    }
    direction = Group(subject, 1) == "output" ? "output" : "input";
    medium = Group(subject, 2);
    // The first phrase found decides. With none of them the subtype stays empty, which
    // ModerationFailure reads as the plain verdict.
    if (folded.LowerContains("copyright restrictions")) {
      subtype = "policyviolation";
    } else if (folded.LowerContains("may contain real person")) {
      subtype = "privacyinformation";
    } else if (folded.LowerContains("counterfeit documents or credentials")) {
      subtype = "deepfake";
    }
  }
  return ModerationFailure(direction, medium, subtype);
}

std::optional<Failure> PersistedModerationCopy(std::string_view stored) {
  // Every moderation copy says "未通过" or "疑似包含真人形象"; most texts are
  // turned away here without comparing against each copy.
  if (!ContainsAny(stored, {"未通过", "疑似包含真人形象"})) return std::nullopt;
  // The stored text may go on after the copy, but it has to start with it at the first byte, as
  // nothing is trimmed here. For instance "输入文本未通过内容安全审核。请调整提示词后重新生成。" followed by anything gives
  // moderation_input.
  for (const StoredModeration& m : StoredModerations()) {
    if (stored.starts_with(m.prefix)) return m.failure;
  }
  return std::nullopt;
}

// Without `known`, only texts about reference audio are read; a text that
// names no audio (and holds no character reference that might spell it) is
// turned away before the sanitising.
std::optional<Copy> ReferenceAudioCopy(std::string_view raw, bool known) {
  if (!known && !Contains(ToLowerAscii(raw), "audio") && !Contains(raw, "音频") &&
      !Contains(raw, "&")) {
    return std::nullopt;
  }
  return ReferenceAudioCopyOfSanitized(SanitizeProviderText(raw), known);
}

std::optional<Copy> ReferenceAudioCopy(const FoldedText& raw, bool known) {
  // The same test as in the overload above, on a text already folded. The two have to turn away
  // the same texts, or the answer would depend on which form the caller holds.
  if (!known && !raw.LowerContainsAny({"audio", "音频"}) && !Contains(raw.text(), "&")) {
    return std::nullopt;
  }
  return ReferenceAudioCopyOfSanitized(SanitizeProviderText(raw.text()), known);
}

// Tries the most exact statements first: one clip's duration, then the total, then a general
// problem with a clip. With groups 3, 20, 2 and 15 the first rule yields "第 3 段参考音频时长为 20 秒" and
// "需要 2–15 秒；请裁剪或更换这段素材后再提交". With known set, a text that matches nothing still gets a copy;
// without it, the result may be none.
std::optional<Copy> ReferenceAudioCopyOfSanitized(std::string_view text, bool known) {
  const Patterns& p = Pat();
  Groups g;
  if (FindGroups(p.audio_duration_error, text, &g)) {
    return Copy{"第 " + Group(g, 1) + " 段参考音频时长为 " + Group(g, 2) + " 秒",
                "需要 " + Group(g, 3) + "–" + Group(g, 4) + " 秒；请裁剪或更换这段素材后再提交"};
  }
  // One pattern reads the provider's wording and the other the wording written here, so both must
  // keep the total in group 1 and the limit in group 2.
  if (FindGroups(p.audio_total_error, text, &g) || FindGroups(p.audio_total_persisted, text, &g)) {
    return Copy{"参考音频总时长为 " + Group(g, 1) + " 秒",
                "该模型最多支持 " + Group(g, 2) + " 秒参考音频；请裁剪或减少参考音频后再提交"};
  }
  std::string subject = "参考音频";
  // The number is copied into the subject now because the next search reuses g.
  bool numbered = FindGroups(p.audio_number_error, text, &g);
  if (numbered) subject = "第 " + Group(g, 1) + " 段参考音频";
  std::string problem;
  // A text this function wrote earlier gives back its own subject and problem, replacing any
  // subject found above. AudioAction then picks the action from the same problem wording, so the
  // copy comes out as before.
  if (FindGroups(p.audio_issue_persisted, text, &g)) {
    subject = Group(g, 1);
    problem = Group(g, 2);
  } else {
    // Without known, a text that names no numbered clip is not claimed, even if it speaks of
    // audio.
    if (!known && !numbered) return std::nullopt;
    std::string lower = ToLowerAscii(text);
    // The order decides when several words occur: "invalid audio: over the byte limit" is reported
    // as too large, not as unreadable. A text with none of the listed causes counts as a download
    // problem if it mentions "url" or "redirect", and otherwise as not meeting the model's
    // requirements.
    if (ContainsAny(lower, {"15 mib", "byte limit"})) {
      problem = "文件过大";
    } else if (ContainsAny(lower, {"duration could not be measured", "invalid", "unsupported",
                                   "readable audio track"})) {
      problem = "的格式或时长无法读取";
    } else if (ContainsAny(lower, {"download", "https url"})) {
      problem = "无法下载";
    } else if (!Contains(lower, "url") && !Contains(lower, "redirect")) {
      problem = "不符合模型要求";
    } else {
      problem = "无法下载";
    }
  }
  // Subject and problem are joined without a space or mark, which is why one problem begins with
  // "的": "第 2 段参考音频" + "的格式或时长无法读取".
  return Copy{subject + problem, std::string(AudioAction(problem))};
}

namespace {

// Walks the list in group 1, whose parts are separated by " · ", and sorts them by label, as in
// "请求 req-123456 · 任务 task-7788". The order of the parts does not matter, an unlabelled part is
// skipped, and of two parts with the same label the later one counts. Both ids pass through
// SanitizeDebugID before they are returned.
std::pair<std::string, std::string> ReferenceIDsOf(const Groups& g) {
  std::string request_id, task_id;
  std::string_view rest = g[1];
  while (true) {
    size_t sep = rest.find(" · ");
    // Without a separator left, substr takes the whole rest, so the last part is handled before
    // the loop ends.
    std::string_view part = rest.substr(0, sep);
    if (Begins(part, "请求 ")) request_id = SanitizeDebugID(part.substr(std::strlen("请求 ")));
    if (Begins(part, "任务 ")) task_id = SanitizeDebugID(part.substr(std::strlen("任务 ")));
    if (sep == std::string_view::npos) break;
    rest = rest.substr(sep + std::strlen(" · "));
  }
  return {request_id, task_id};
}

}  // namespace

// The request id comes first and the task id second; both are empty when the text holds no id
// list.
std::pair<std::string, std::string> PersistedReferenceIDs(std::string_view stored) {
  Groups g;
  if (!FindGroups(Pat().reference_debug_ids, stored, &g)) return {};
  return ReferenceIDsOf(g);
}

std::pair<std::string, std::string> PersistedReferenceIDs(const FoldedText& stored) {
  Groups g;
  if (!FindGroups(Pat().reference_debug_ids, stored, &g)) return {};
  return ReferenceIDsOf(g);
}

std::optional<Copy> TaskConstraintCopy(std::string_view text) {
  return TaskConstraintCopyOfLower(ToLowerAscii(text));
}

namespace {

// The word test is passed in, so a plain lower-case text and a FoldedText share one set of
// conditions and cannot drift apart. The words are in lower case and expect a text in that form.
template <class Has>
std::optional<Copy> TaskConstraintCopyBy(const Has& has) {
  auto row = [](size_t i) {
    return Copy{std::string(kTaskConstraints[i].reason), std::string(kTaskConstraints[i].action)};
  };
  if (has("video_first_frame_ratio_unreadable")) return row(0);
  if (has("video_first_frame_ratio_unsupported")) return row(1);
  if (has("video_first_frame_ratio_mismatch")) return row(2);
  if (has("视频画幅仅支持") && has("当前传入 adaptive")) return row(3);
  // From here on the message must name the constraint. A ratio together with a first frame is
  // tested before the duration, and the duration before a ratio alone. So "ratio" with "duration"
  // gives row 5, adding "first_frame" makes it row 4, "ratio" alone gives row 7, and neither gives
  // row 6.
  if (!has("tasktypeconstraint")) return std::nullopt;
  const bool ratio = has("ratio");
  if (ratio && (has("first-frame") || has("first_frame"))) return row(4);
  if (has("duration")) return row(5);
  if (!ratio) return row(6);
  return row(7);
}

}  // namespace

std::optional<Copy> TaskConstraintCopyOfLower(std::string_view lower) {
  return TaskConstraintCopyBy([&](std::string_view n) { return Contains(lower, n); });
}

std::optional<Copy> TaskConstraintCopyOfLower(const FoldedText& lower) {
  return TaskConstraintCopyBy([&](std::string_view n) { return lower.LowerContains(n); });
}

std::optional<Copy> PersistedTaskConstraintCopy(std::string_view stored) {
  std::string_view text = TrimSpaceQuick(stored);
  for (const ConstraintRow& row : kTaskConstraints) {
    // The final mark is optional, so a stored text that ends right after the action is still
    // recognised. The copy is built from the row, which leaves behind whatever followed in the
    // stored text.
    if (SameLead(text, row.reason) && BeginsWithCopy(text, row.reason, row.action, false)) {
      return Copy{std::string(row.reason), std::string(row.action)};
    }
  }
  return std::nullopt;
}

// Codes that do not say by themselves what failed. The two bad_response codes are added to the
// generic ones for VOD alone; both are compared in their normalised form.
bool GenericVODCode(std::string_view code) {
  std::string n = NormalizeCode(code);
  return GenericProviderCode(n) || n == "bad_response" || n == "bad_response_body";
}

std::optional<Failure> VodImageErrorCopy(std::string_view code, std::string_view message) {
  return VodImageErrorCopy(FactsOfCode(code), code, message);
}

// Goes from the strongest evidence to the weakest: a known pair of code and message, a code that
// names a row, a stored copy confirmed by its code, and last the provider's own message, which is
// read only under a generic code. The facts must belong to the same code, since generic_vod is
// taken from them and not worked out again.
std::optional<Failure> VodImageErrorCopy(const CodeFacts& facts, std::string_view code,
                                         std::string_view message) {
  if (code == "access_denied" &&
      Begins(message, "你的请求触发了上游内容安全策略，类别：内容安全")) {
    Failure f = VodFailure(*FindVod("moderation"));
    f.from_code = true;
    return f;
  }
  // Marks a failure as read from a code. The code to record is passed separately because it may be
  // the one inside the message instead of the caller's outer code.
  auto finish = [](const VodRow& row, std::string_view provider_code) {
    Failure f = VodFailure(row);
    f.provider_code = SanitizeProviderCode(provider_code);
    f.structured = true;
    f.from_code = true;
    return f;
  };
  if (Begins(code, "vod_image_")) {
    // "vod_image_rate" finds the row "rate". An unknown ending is no error: the message is still
    // tried below.
    if (const VodRow* row = FindVod(code.substr(std::strlen("vod_image_")))) {
      return finish(*row, code);
    }
  }
  const bool generic = facts.generic_vod;
  // Every row's reason opens past ASCII: a message that opens in ASCII is
  // none of them.
  static_assert(std::all_of(
      std::begin(kVodImageFailures), std::end(kVodImageFailures), [](const VodRow& row) {
        return !row.reason.empty() && static_cast<unsigned char>(row.reason[0]) >= 0x80;
      }));
  // The cast matters where char is signed, since a lead byte above 0x7F would then compare as
  // negative. The test for an empty message has to come before the first byte is read.
  if (!message.empty() && static_cast<unsigned char>(message[0]) >= 0x80) {
    for (const VodRow& row : kVodImageFailures) {
      if (!SameLead(message, row.reason) ||
          !BeginsWithCopy(message, row.reason, row.action, true)) {
        continue;
      }
      // The wording alone is not enough; the code must be generic or agree with the row.
      // "图片服务当前繁忙。请稍后再试。" is accepted under "concurrency", the category of its row, but not under
      // "throttled".
      if (generic || code == row.category || (code == "image_result_unknown" && row.uncertain)) {
        return finish(row, code);
      }
    }
  }
  if (!generic) return std::nullopt;
  const std::string_view m = TrimSpaceQuick(message);
  constexpr std::string_view kTaskPrefix = "VOD image task failed [";
  if (m.starts_with(kTaskPrefix)) {
    // "VOD image task failed [TaskTimeout]: ..." yields "TaskTimeout" and so the row task_timeout.
    // Without the closing "]:" there is no code to trust and no answer; empty brackets give an
    // empty code, which falls back to task_failed.
    size_t close = m.find("]:", kTaskPrefix.size());
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inner = m.substr(kTaskPrefix.size(), close - kTaskPrefix.size());
    std::string_view key = LookupVodCode(kVodTaskCodes, inner, "task_failed");
    // A refusal by the safety system can arrive with no code or with the general
    // ModelGenerateFailed, so the wording is consulted in those two cases. A more specific code
    // keeps its own row.
    if ((inner.empty() || inner == "ModelGenerateFailed") &&
        RejectedBySafetySystem(ToLowerAscii(m))) {
      key = "moderation";
    }
    return finish(*FindVod(key), inner);
  }
  // The form of a failed creation: "VOD LimitExceeded: ..." takes what stands between the prefix
  // and the first colon, here "LimitExceeded", and finds the row capacity.
  if (Begins(m, "VOD ")) {
    std::string_view after = m.substr(4);
    size_t colon = after.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view inner = after.substr(0, colon);
    // A space or bracket shows that this is prose and not a code, as in "VOD request failed: ...".
    // Without this test such a sentence would be looked up and reported as create_unknown.
    if (HoldsAnyByte(inner, " []")) return std::nullopt;
    // An unlisted code is treated as create_unknown, whose row is uncertain and tells the user not
    // to submit again, as the task may exist.
    return finish(*FindVod(LookupVodCode(kVodCreateCodes, inner, "create_unknown")), inner);
  }
  return std::nullopt;
}

bool IsReferencePreparationCode(std::string_view code) {
  return ReferencePreparationCopy(code).has_value();
}

std::optional<Copy> ReferencePreparationCopy(std::string_view code) {
  for (const PreparationRow& row : kReferencePreparationFailures) {
    if (row.code == code) return Copy{std::string(row.reason), std::string(row.action)};
  }
  return std::nullopt;
}

std::optional<Failure> PersistedReferencePreparationFailure(std::string_view stored) {
  // Every preparation reason begins with "参考".
  if (!Begins(TrimSpaceQuick(stored), "参考")) return std::nullopt;
  std::string text = TrimQuick(stored);
  // The ids are read from the stored text first and put into each candidate below, since the whole
  // message is rebuilt with UserMessage and compared with the text.
  auto [request_id, task_id] = PersistedReferenceIDs(text);
  for (const PreparationRow& row : kReferencePreparationFailures) {
    Failure f;
    f.category = "provider_unavailable";
    f.from_code = true;
    f.provider_code = std::string(row.code);
    f.reason = std::string(row.reason);
    f.action = std::string(row.action);
    f.request_id = request_id;
    f.task_id = task_id;
    std::string message = f.UserMessage();
    // The text must equal the rebuilt message, with or without its final "。"; a text that merely
    // begins with a copy does not count. The mark takes three bytes in UTF-8, hence strlen and not
    // 1, and ends_with ensures that there is a mark to cut off.
    if (text == message ||
        (message.ends_with("。") &&
         text == std::string_view(message).substr(0, message.size() - std::strlen("。")))) {
      return f;
    }
  }
  return std::nullopt;
}

}  // namespace zolvex::failure
