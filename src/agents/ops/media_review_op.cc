/*
 * Runs a review by cutting one clip through the ordinary inspection and handing it to the
 * workspace's review model. Arguments and the reviewer are checked first, so a call that cannot
 * succeed copies no media. The inspection resolves the reference and compares the version, and its
 * errors are returned unchanged.
 */
#include "agents/ops/error.h"
#include "agents/ops/media_ops.h"
#include "agents/ops/params.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::ops {

namespace media_internal {

struct MediaReviewArgs {
  std::string zadavu_id;
  std::string node_id;
  std::string asset_id;
  std::string resource_id;
  std::string expected_version;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string mode;
  std::string question;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("nodeId", node_id);
    f("assetId", asset_id);
    f("resourceId", resource_id);
    f("expectedVersion", expected_version);
    f("startMs", start_ms);
    f("endMs", end_ms);
    f("mode", mode);
    f("question", question);
  }
};

constexpr size_t kReviewQuestionLimit = 4000;
constexpr int64_t kReviewLimitMs = 15'000;

// The model sees a clip that starts at 0, so its times need the source start added: 500 ms in a
// clip cut from 1,000 ms is 1,500 ms in the source.
constexpr char kVideoReviewNote[] =
    "指定片段已交给审片模型；观察可能有遗漏，需与原始要求及可见画面对照。时间位置以截取片段起点为0"
    "，"
    "加上source.startMs后才是原素材位置。";
constexpr char kAudioReviewNote[] =
    "指定音频片段已交给审片模型；观察可能有遗漏，需与原始要求及实际声音对照，不表示主模型亲自听取。"
    "时间位置以截取片段起点为0，加上source.startMs后才是原素材位置。";

}  // namespace media_internal

Result<boost::json::value> RunMediaReview(OpContext& ctx, std::string_view params) {
  using namespace media_internal;
  MediaReviewArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  const std::string question = Trim(args.question);
  // Trimming serves only to catch a blank question; the limit counts the text as sent, outer
  // spaces included, and the model gets it untrimmed. The order of the tests matters too: the
  // subtraction runs only once 0 <= start < end holds, so it cannot overflow.
  if (question.empty() || RuneCount(args.question) > kReviewQuestionLimit || args.start_ms < 0 ||
      args.start_ms >= args.end_ms || args.end_ms - args.start_ms > kReviewLimitMs ||
      Trim(args.expected_version).empty()) {
    return zolvex::Fail(
        InvalidArg("invalid_media_review", "请提供素材版本、明确的15秒以内区间和审查问题"));
  }
  const std::string mode = args.mode.empty() ? "video" : args.mode;
  if (mode != "video" && mode != "audio") {
    return zolvex::Fail(InvalidArg("invalid_media_mode", "mode 必须是 video 或 audio"));
  }
  auto* reviewer = PortsOf(ctx.domain).media_reviewer;
  if (reviewer == nullptr) {
    return zolvex::Fail(Unsupported("media_review_unavailable", "当前工作区未配置审片模型"));
  }
  // The mode is passed explicitly because an inspection without one does not mean video.
  boost::json::object inspect{{"zadavuId", args.zadavu_id},
                              {"expectedVersion", args.expected_version},
                              {"startMs", args.start_ms},
                              {"endMs", args.end_ms},
                              {"mode", mode}};
  // Empty references are left out, so the inspection sees only what the caller named and decides
  // itself whether that is a valid target.
  if (!args.node_id.empty()) inspect["nodeId"] = args.node_id;
  if (!args.asset_id.empty()) inspect["assetId"] = args.asset_id;
  if (!args.resource_id.empty()) inspect["resourceId"] = args.resource_id;
  // The work folder of the inspection is gone once this returns.
  ZX_ASSIGN_OR_RETURN(mediaread::MediaResult clip,
                      RunMediaRead(ctx, "media.inspect", WriteJson(inspect)));
  // Exactly one part of the expected type may go on, since only the first part is sent and hashed.
  const char* want = mode == "video" ? "video/mp4" : "audio/wav";
  if (clip.content.size() != 1 || clip.content[0].mime_type != want) {
    if (mode == "video") {
      return zolvex::Fail(InvalidArg("media_review_requires_video", "审片工具需要视频素材"));
    }
    return zolvex::Fail(InvalidArg("media_review_requires_audio", "审片工具需要音频素材"));
  }
  ZX_ASSIGN_OR_RETURN(MediaReviewObservation seen,
                      reviewer->ReviewMedia(ctx.ctx, clip.content[0], args.question));
  boost::json::object review{{"model", seen.model}, {"observations", seen.observations}};
  // Optional answers are omitted, not sent as empty or null.
  if (!seen.request_id.empty()) review["requestId"] = seen.request_id;
  if (!seen.usage.is_null()) review["usage"] = seen.usage;
  return boost::json::object{{"source", mediaread::ToJson(clip.source)},
                             {"durationMs", clip.duration_ms},
                             {"hasAudio", clip.has_audio},
                             {"mediaSHA256", clip.content[0].sha256},
                             {"review", std::move(review)},
                             {"note", mode == "video" ? kVideoReviewNote : kAudioReviewNote}};
}

}  // namespace zolvex::ops
