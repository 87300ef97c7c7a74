/*
 * Checks a video task against its model's capability section and refuses it at the first broken
 * rule, with a message that usually names the limit. The three validators that take a whole task
 * build a CheckedSection, resolve the task's operation on it, then run the media checks, the
 * parameter checks or both. Whether the draft-to-final media rule applies is decided by the stored
 * section, while limits and parameters come from the checked one. The only state kept between
 * calls is a small per-thread cache of tightened sections.
 */
#include "modelcatalog/video_task.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>

#include "kernel/app_error.h"
#include "kernel/text.h"
#include "modelcatalog/capability_config.h"
#include "modelcatalog/seedance.h"
#include "modelcatalog/video_operation.h"

namespace zolvex::modelcatalog {

namespace {

constexpr char kUnusableSection[] = "当前视频模型能力参数无效";
constexpr char kNeedsDraftTask[] = "高清成片需要关联已完成的有声样片任务 ID";
constexpr char kResolutionNotOffered[] = "输出分辨率不在当前模型支持范围内";

Status TaskRefuse(std::string message) { return Fail(BadAuthRequest(std::move(message))); }

// "个" for a video, "张" for an image, "段" for audio in size messages.
struct MediaKind {
  const char* kind;        // 图, 视频, 音频
  const char* size_word;   // measure word of the size message
  const char* shape_word;  // measure word of the geometry message
};
constexpr MediaKind kImage{"图", "张", "张"};
constexpr MediaKind kVideo{"视频", "个", "个"};
constexpr MediaKind kAudio{"音频", "段", "个"};

// A bound of zero or less is an open end. ReferenceGeometry calls this only after Bounds::Outside
// has been true, so at least one end is set: 0 and 4000 give "不超过 4000".
std::string ReferenceBound(double least, double most) {
  if (least <= 0) return "不超过 " + FormatDurationBound(most);
  if (most <= 0) return "至少 " + FormatDurationBound(least);
  return FormatDurationBound(least) + "–" + FormatDurationBound(most);
}

// The same open-end rule in seconds: 2 and 15 give "2–15 秒", 0 and 15 give "15 秒以内".
// ReferenceDuration returns before this when both ends are open.
std::string DurationRequirement(double least, double most) {
  if (least <= 0) return FormatDurationBound(most) + " 秒以内";
  if (most <= 0) return FormatDurationBound(least) + " 秒以上";
  return FormatDurationBound(least) + "–" + FormatDurationBound(most) + " 秒";
}

Status ReferenceFileBytes(const MediaKind& k, int position, int64_t bytes, int64_t limit) {
  // A limit below 1 means no limit, and a size below 1 means the size is unknown, which passes. A
  // file of exactly the limit passes too.
  if (limit < 1 || bytes < 1 || bytes <= limit) return Ok();
  return TaskRefuse(
      fmt::format("第 {} {}参考{}文件过大，当前模型单文件上限为 {}；请压缩或更换后再提交", position,
                  k.size_word, k.kind, FormatMediaByteLimit(limit)));
}

Status ReferenceDuration(const MediaKind& k, int position, int64_t ms, double least, double most) {
  // Without a bound the duration does not matter, so an unreadable one must not cause a refusal
  // here.
  if (least <= 0 && most <= 0) return Ok();
  // Once a bound exists an unknown duration is refused, unlike an unknown file size, which passes.
  if (ms < 1)
    return TaskRefuse(
        fmt::format("第 {} 段参考{}的时长无法读取，请重新导入素材后再提交", position, k.kind));
  // Whole milliseconds are compared to keep floating-point error out of the limits. A least of 0
  // needs no guard because ms is at least 1 here; a most of 0 does, or it would refuse every clip.
  bool too_short = ms < DurationLimitMs(least);
  bool too_long = most > 0 && ms > DurationLimitMs(most);
  if (!too_short && !too_long) return Ok();
  std::string fix = too_short ? fmt::format("请换一段更长的{}后再提交", k.kind)
                              : fmt::format("请裁剪或换一段更短的{}后再提交", k.kind);
  return TaskRefuse(fmt::format("第 {} 段参考{}时长为 {:.2f} 秒，需要改到 {}；{}", position, k.kind,
                                double(ms) / 1000.0, DurationRequirement(least, most), fix));
}

// An inclusive range in which an end of zero or less is open, so a default Bounds lets everything
// through.
struct Bounds {
  double least = 0;
  double most = 0;
  bool Outside(double v) const { return (least > 0 && v < least) || (most > 0 && v > most); }
};

Status ReferenceGeometry(const MediaKind& k, int position, int64_t w, int64_t h, Bounds width,
                         Bounds height, Bounds aspect, Bounds pixels) {
  // Unknown dimensions pass, and the division by h below needs this guard. A caller that must have
  // the dimensions checks for them first, as ValidateVideoReferenceVideo does.
  if (w < 1 || h < 1) return Ok();
  // Named only in a refusal, so a file that passes formats nothing.
  auto prefix = [&] { return fmt::format("第 {} {}参考{}", position, k.shape_word, k.kind); };
  // Width, height, aspect ratio and pixel count are tested in that order, and only the first miss
  // is reported.
  if (width.Outside(double(w)))
    return TaskRefuse(fmt::format("{}宽度为 {} 像素，需要 {} 像素；请调整尺寸或更换后再提交",
                                  prefix(), w, ReferenceBound(width.least, width.most)));
  if (height.Outside(double(h)))
    return TaskRefuse(fmt::format("{}高度为 {} 像素，需要 {} 像素；请调整尺寸或更换后再提交",
                                  prefix(), h, ReferenceBound(height.least, height.most)));
  double ratio = double(w) / double(h);
  if (aspect.Outside(ratio))
    return TaskRefuse(fmt::format("{}宽高比为 {:.2f}，需要 {}；请调整尺寸或更换后再提交", prefix(),
                                  ratio, ReferenceBound(aspect.least, aspect.most)));
  int64_t count = w * h;
  if (pixels.Outside(double(count)))
    return TaskRefuse(
        fmt::format("{}像素总量为 {}（{}×{}），需要 {} "
                    "像素；请调整这份素材的尺寸或更换原文件，修改生成分辨率不会改变参考素材",
                    prefix(), count, w, h, ReferenceBound(pixels.least, pixels.most)));
  return Ok();
}

// Reads the whole text as one finite number, for seconds and for the sides of a ratio. "5s", " 5"
// and an empty text give nothing, so callers trim first. from_chars accepts "inf" and "nan", hence
// the isfinite test. Negative numbers are returned, and callers apply their own range.
std::optional<double> ParseSeconds(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

bool VideoDurationAllowed(const VideoDurationConfig& d, int64_t v) {
  const std::vector<int64_t>& values = d.values;
  // -1 stands for an automatic duration. It is allowed only when listed in values, whatever the
  // selection kind, and must be settled before the range test.
  if (v == -1) return std::find(values.begin(), values.end(), -1) != values.end();
  if (d.selection == "enum") return std::find(values.begin(), values.end(), v) != values.end();
  if (double(v) < DurationMinimum(d) || v > d.max) return false;
  if (d.continuous) return true;
  // Steps count from min, not from zero: min 5 with step 5 allows 5, 10 and 15, and min 4 with
  // step 3 allows 4, 7 and 10. Testing step first avoids a modulo by zero.
  return d.step >= 1 && (v - d.min) % d.step == 0;
}

// Turns "16:9" into about 1.778. Text without exactly one colon, or with a side that is not a
// positive number, gives nothing, so a result is positive and can scale the tolerance in
// VideoRatioAllowed.
std::optional<double> RatioValue(std::string_view ratio) {
  std::string r = Trim(ratio);
  size_t colon = r.find(':');
  if (colon == std::string::npos || r.find(':', colon + 1) != std::string::npos)
    return std::nullopt;
  std::optional<double> a = ParseSeconds(Trim(std::string_view(r).substr(0, colon)));
  std::optional<double> b = ParseSeconds(Trim(std::string_view(r).substr(colon + 1)));
  if (!a || !b || *a <= 0 || *b <= 0) return std::nullopt;
  return *a / *b;
}

// Accepts a size that is itself in the list, or a width and height whose quotient is close to a
// listed ratio. "1920×1080" becomes "1920x1080", about 1.778, and so matches "16:9".
bool VideoRatioAllowed(const std::vector<std::string>& ratios, std::string_view size) {
  std::string s(size);
  // The multiplication sign takes two bytes in UTF-8, so two bytes are replaced. Each pass removes
  // one sign, which ends the loop.
  for (size_t at; (at = s.find("×")) != std::string::npos;) s.replace(at, 2, "x");
  s = Trim(ToLowerAscii(s));
  if (ContainsCapabilityString(ratios, s)) return true;
  size_t x = s.find('x');
  if (x == std::string::npos || s.find('x', x + 1) != std::string::npos) return false;
  std::optional<double> w = ParseSeconds(Trim(std::string_view(s).substr(0, x)));
  std::optional<double> h = ParseSeconds(Trim(std::string_view(s).substr(x + 1)));
  if (!w || !h || *w <= 0 || *h <= 0) return false;
  double want = *w / *h;
  for (const std::string& r : ratios) {
    std::optional<double> q = RatioValue(r);
    // The tolerance is one percent of the listed ratio. Against 16:9, 1366x768 is off by about
    // 0.001 and passes; 1280x704 is off by about 0.04 and fails. Entries that are not ratios are
    // skipped.
    if (q && std::abs(*q - want) < *q * 0.01) return true;
  }
  return false;
}

bool HasReferences(const TaskInput& task) {
  return !task.reference_images.empty() || !task.reference_videos.empty() ||
         !task.reference_audios.empty();
}

std::string DraftTaskID(const TaskInput& task) {
  return MetadataString(&task.metadata, "videoDraftTaskId");
}

// A section tightened for one model, kept so the next task for the same
// model and section is checked without copying and tightening it again. The
// tightening reads nothing of a task but its protocol and model id (and
// whether its capability is versioned, which never reaches here).
struct TightenedEntry {
  // A full copy, because later lookups compare by value and the caller's section may have changed
  // or gone by then.
  VideoCapabilityConfig section;
  std::string interface_type;
  std::string model;
  // Shared with each CheckedSection that uses it, so overwriting the slot does not free a section
  // still being read.
  std::shared_ptr<const VideoCapabilityConfig> tightened;
};

// The last few sections a thread tightened, found again by value.
std::shared_ptr<const VideoCapabilityConfig> CompiledTightened(
    const VideoCapabilityConfig& section, const std::optional<VideoCapabilityConfig>& video,
    const TaskConfig& cfg) {
  constexpr size_t kSlots = 4;
  // Thread-local slots need no lock. They are overwritten in turn, and a hit does not move an
  // entry's turn back.
  thread_local std::array<std::optional<TightenedEntry>, kSlots> slots;
  thread_local size_t next = 0;
  for (const std::optional<TightenedEntry>& e : slots) {
    // The two short strings are compared first, so the costly section comparison runs only when
    // they match.
    if (e && e->interface_type == cfg.interface_type && e->model == cfg.model &&
        e->section == section)
      return e->tightened;
  }
  // The key is taken from section but the copy is made from video, so both must be the same
  // section, or a wrong result would be cached. The dereference below relies on video holding a
  // value.
  std::optional<VideoCapabilityConfig> tight = TightenedVideoCapability(video, cfg);
  auto shared = std::make_shared<const VideoCapabilityConfig>(std::move(*tight));
  slots[next] = TightenedEntry{section, cfg.interface_type, cfg.model, shared};
  next = (next + 1) % kSlots;
  return shared;
}

// The section one check holds a task to: a tightened copy when the Seedance
// rules change it, otherwise the section itself, uncopied.
class CheckedSection {
 public:
  // Keeps a pointer to the section, which must outlive this object when no tightened copy replaces
  // it.
  CheckedSection(const VideoCapabilityConfig& section,
                 const std::optional<VideoCapabilityConfig>& video, const TaskConfig& cfg)
      : section_(&section) {
    // A section for which HasServerVideoCapability holds is used as stored, even for a model of
    // the Seedance 2 family.
    if (!HasServerVideoCapability(cfg) && IsSeedance2Family(cfg.interface_type, cfg.model)) {
      copy_ = CompiledTightened(section, video, cfg);
      section_ = copy_.get();
    }
  }
  CheckedSection(const CheckedSection&) = delete;
  CheckedSection& operator=(const CheckedSection&) = delete;
  const VideoCapabilityConfig& Get() const { return *section_; }
  // True whenever the rules were applied, even if they changed no value. ResolveOperations
  // therefore still compares the two sections.
  bool Tightened() const { return copy_ != nullptr; }

 private:
  const VideoCapabilityConfig* section_;
  std::shared_ptr<const VideoCapabilityConfig> copy_;
};

// Whether two sections agree on everything VideoTaskOperation reads, so a
// task resolves to the same operation under both.
bool SameOperationInputs(const VideoCapabilityConfig& a, const VideoCapabilityConfig& b) {
  // When VideoTaskOperation starts to read another field, add it here; otherwise ResolveOperations
  // would reuse one answer for sections that resolve differently.
  return a.operations == b.operations && a.default_operation == b.default_operation &&
         a.middle_frame == b.middle_frame && a.prefer_reference_mode == b.prefer_reference_mode &&
         a.operation_references == b.operation_references &&
         a.references.min_images == b.references.min_images &&
         a.references.max_images == b.references.max_images &&
         a.references.max_audios == b.references.max_audios;
}

// The operation a task resolves to under the stored section and under the
// section it is checked against; one resolution when the two sections agree
// on what the resolution reads.
struct TaskOperations {
  // Decides only whether the draft-to-final media rule applies.
  std::string stored;
  // Selects the reference limits and the parameter rules.
  std::string checked;
};

TaskOperations ResolveOperations(const VideoCapabilityConfig& video, const CheckedSection& tight,
                                 const TaskInput& task) {
  TaskOperations ops;
  ops.checked = VideoTaskOperation(&tight.Get(), task);
  ops.stored = tight.Tightened() && !SameOperationInputs(video, tight.Get())
                   ? VideoTaskOperation(&video, task)
                   : ops.checked;
  return ops;
}

}  // namespace

std::string FormatMediaByteLimit(int64_t bytes) {
  // Only an exact multiple is shown in MB, so the message never misstates the limit: 20971520
  // gives "20MB", while 1500000 stays "1500000 字节".
  if (bytes % 1048576 == 0) return fmt::format("{}MB", bytes / 1048576);
  return fmt::format("{} 字节", bytes);
}

std::string FormatDurationBound(double value) {
  // Whole values lose their decimals, so 4.0 gives "4" and 2.5 gives "2.5". The magnitude test
  // keeps the cast within int64 range, outside which it would be undefined.
  if (value == std::trunc(value) && std::abs(value) < 9.2e18)
    return fmt::format("{}", int64_t(value));
  return fmt::format("{:.1f}", value);
}

// For an enumeration of 5, -1 and 10 the result is "自动 或 5、10 秒", with automatic first wherever it
// is listed. An empty enumeration gives an empty text, which ParameterChecks answers with a
// message of its own. A range from 4 to 15 gives "4–15 秒".
std::string VideoDurationRequirement(const VideoDurationConfig& d) {
  if (d.selection == "enum") {
    std::vector<std::string> entries;
    std::vector<std::string> seconds;
    for (int64_t v : d.values) {
      if (v == -1)
        entries.push_back("自动");
      else
        seconds.push_back(fmt::format("{}", v));
    }
    if (!seconds.empty()) entries.push_back(fmt::format("{} 秒", fmt::join(seconds, "、")));
    return fmt::format("{}", fmt::join(entries, " 或 "));
  }
  if (d.max > 0)
    return FormatDurationBound(DurationMinimum(d)) + "–" + fmt::format("{}", d.max) + " 秒";
  return FormatDurationBound(DurationMinimum(d)) + " 秒以上";
}

// Rounding matters because a product can fall just short of the whole number: 1.005 * 1000 is
// slightly below 1005 in a double, and truncation would give 1004.
int64_t DurationLimitMs(double seconds) { return int64_t(std::round(seconds * 1000.0)); }

void ApplyFixedVideoResolution(TaskInput* task, const VideoCapabilityConfig* video) {
  if (!task || !video || video->resolutions.size() != 1) return;
  std::string name = VideoResolutionNameRequest(video, video->resolutions[0]);
  // When no name comes back the task keeps the resolution it had, rather than having it blanked.
  if (!name.empty()) task->config.vquality = name;
}

// A maximum of 0 here means none are allowed, unlike the byte, size and duration limits, where 0
// means unlimited.
Status ValidateVideoReferenceCounts(const VideoReferenceConfig& r, const TaskInput& task) {
  if (int64_t(task.reference_images.size()) > r.max_images)
    return TaskRefuse(fmt::format("当前生成模式最多支持 {} 张参考图", r.max_images));
  if (int64_t(task.reference_videos.size()) > r.max_videos)
    return TaskRefuse(fmt::format("当前生成模式最多支持 {} 个参考视频", r.max_videos));
  if (int64_t(task.reference_audios.size()) > r.max_audios)
    return TaskRefuse(fmt::format("当前生成模式最多支持 {} 段参考音频", r.max_audios));
  if (int64_t(task.reference_images.size()) < r.min_images)
    return TaskRefuse(fmt::format("当前生成模式至少需要 {} 张参考图", r.min_images));
  return Ok();
}

Status ValidateVideoReferenceImage(int position, const MediaRef& ref,
                                   const VideoReferenceConfig& r) {
  // The position is shifted by one because messages count from 1.
  ZX_RETURN_IF_ERROR(ReferenceFileBytes(kImage, position + 1, ref.bytes, r.max_image_bytes));
  return ReferenceGeometry(kImage, position + 1, ref.width, ref.height,
                           {double(r.min_image_width), double(r.max_image_width)},
                           {double(r.min_image_height), double(r.max_image_height)},
                           {r.min_image_aspect, r.max_image_aspect},
                           {double(r.min_image_pixels), double(r.max_image_pixels)});
}

Status ValidateVideoReferenceVideo(int position, const MediaRef& ref,
                                   const VideoReferenceConfig& r) {
  int n = position + 1;
  // Without this exemption, an opaque asset with no known duration would be refused as unreadable
  // whenever a bound is set.
  if (!ReferenceDurationIsOpaqueAsset(ref))
    ZX_RETURN_IF_ERROR(ReferenceDuration(kVideo, n, ref.duration_ms, double(r.min_video_duration),
                                         double(r.max_video_duration)));
  ZX_RETURN_IF_ERROR(ReferenceFileBytes(kVideo, n, ref.bytes, r.max_video_bytes));
  // ReferenceGeometry lets unknown dimensions through, so a pixel minimum would go unchecked. This
  // refuses such a video first, unless its URL is an opaque asset.
  if (r.min_video_pixels > 0 && (ref.width <= 0 || ref.height <= 0) &&
      !IsOpaqueVideoAssetURL(ref.url))
    return TaskRefuse(fmt::format("第 {} 个参考视频尺寸无法读取，请重新导入素材后再提交", n));
  return ReferenceGeometry(kVideo, n, ref.width, ref.height,
                           {double(r.min_video_width), double(r.max_video_width)},
                           {double(r.min_video_height), double(r.max_video_height)},
                           {r.min_video_aspect, r.max_video_aspect},
                           {double(r.min_video_pixels), double(r.max_video_pixels)});
}

namespace {

Status DraftToFinalMedia(const TaskInput& task) {
  if (DraftTaskID(task).empty()) return TaskRefuse(kNeedsDraftTask);
  if (!HasReferences(task)) return Ok();
  return TaskRefuse("样片转高清成片直接复用原样片设定，不能再附加参考图片、视频或音频");
}

Status ReferenceMediaChecks(const VideoCapabilityConfig& tight, std::string_view op,
                            const TaskInput& task) {
  const TaskConfig& cfg = task.config;
  // A local copy, so the two adjustments below never reach the tightened section that is shared
  // through the cache.
  VideoReferenceConfig limits = VideoReferencesForOperation(&tight, op);
  ApplySeedanceDocumentedVideoPixelFloor(limits, cfg);
  // Raises the minimum and never lowers it: 0 or 2 becomes 4, and 6 stays 6.
  if (!HasServerVideoCapability(cfg) && IsNativeDreaminaSeedance(cfg.interface_type, cfg.model) &&
      IsSeedance25Model(cfg.model) && op == kOpInpaint && limits.min_video_duration < 4)
    limits.min_video_duration = 4;
  ZX_RETURN_IF_ERROR(ValidateVideoReferenceCounts(limits, task));
  if (!VideoCapabilityAllowsAudioOnly(tight) && !task.reference_audios.empty() &&
      task.reference_images.empty() && task.reference_videos.empty())
    return TaskRefuse("当前视频模型不支持只用音频生成视频，请同时添加参考图片或参考视频");
  // With deferred metadata only the counts and the audio-only rule are enforced; every per-file
  // check and both duration totals are skipped.
  if (task.defer_reference_metadata) return Ok();
  for (size_t i = 0; i < task.reference_images.size(); ++i)
    ZX_RETURN_IF_ERROR(ValidateVideoReferenceImage(int(i), task.reference_images[i], limits));
  int64_t video_ms = 0;
  for (size_t i = 0; i < task.reference_videos.size(); ++i) {
    const MediaRef& ref = task.reference_videos[i];
    ZX_RETURN_IF_ERROR(ValidateVideoReferenceVideo(int(i), ref, limits));
    // Unknown durations add nothing, so the total covers only the clips whose length is known.
    if (ref.duration_ms > 0) video_ms += ref.duration_ms;
  }
  // The cap is in seconds and the sum in milliseconds: a cap of 15 allows exactly 15000 and
  // refuses 15001. A cap of 0 means no cap.
  if (limits.max_video_total_duration > 0 && video_ms > limits.max_video_total_duration * 1000)
    return TaskRefuse(fmt::format(
        "参考视频总时长为 {:.2f} 秒，当前模型最多支持 {} 秒；请裁剪或减少参考视频后再提交",
        double(video_ms) / 1000.0, limits.max_video_total_duration));
  int64_t audio_ms = 0;
  for (size_t i = 0; i < task.reference_audios.size(); ++i) {
    const MediaRef& ref = task.reference_audios[i];
    int n = int(i) + 1;
    if (!ReferenceDurationIsOpaqueAsset(ref))
      ZX_RETURN_IF_ERROR(ReferenceDuration(kAudio, n, ref.duration_ms, limits.min_audio_duration,
                                           double(limits.max_audio_duration)));
    ZX_RETURN_IF_ERROR(ReferenceFileBytes(kAudio, n, ref.bytes, limits.max_audio_bytes));
    if (ref.duration_ms > 0) audio_ms += ref.duration_ms;
  }
  if (limits.max_audio_total_duration >= 1 && audio_ms > limits.max_audio_total_duration * 1000)
    return TaskRefuse(fmt::format(
        "参考音频总时长为 {:.2f} 秒，当前模型最多支持 {} 秒；请裁剪或减少参考音频后再提交",
        double(audio_ms) / 1000.0, limits.max_audio_total_duration));
  return Ok();
}

Status ParameterChecks(const VideoCapabilityConfig& c, const std::string& op,
                       const TaskInput& task) {
  const TaskConfig& cfg = task.config;
  // This operation has its own short rule set and returns early, so duration, ratio and reference
  // counts are not looked at.
  if (op == kOpDraftToFinal) {
    // Either the listed operation or the draft flag is enough.
    if (!ContainsCapabilityString(c.operations, kOpDraftToFinal) && !c.draft.supported)
      return TaskRefuse("当前视频模型不支持样片转高清成片");
    if (DraftTaskID(task).empty()) return TaskRefuse(kNeedsDraftTask);
    std::string res = NormalizeResolution(cfg.vquality);
    if (res != "720p" && res != "1080p")
      return TaskRefuse("样片转高清成片仅支持 720p 或 1080p 分辨率");
    // An empty resolution list adds no limit beyond the two names above.
    if (!c.resolutions.empty() && VideoResolutionNameRequest(&c, cfg.vquality).empty())
      return TaskRefuse(kResolutionNotOffered);
    return Ok();
  }
  std::string seconds = Trim(cfg.video_seconds);
  std::optional<double> value = ParseSeconds(seconds);
  bool allowed = false;
  if (value) {
    // A continuous range takes fractions such as 4.5. Otherwise the value must be whole, so "5.0"
    // counts as 5 and "5.5" is refused, and the magnitude test keeps the cast in range.
    if (c.duration.continuous) {
      allowed = *value >= DurationMinimum(c.duration) && *value <= double(c.duration.max);
    } else if (*value == std::trunc(*value) && std::abs(*value) < 9e18) {
      allowed = VideoDurationAllowed(c.duration, int64_t(*value));
    }
  }
  // A model without duration support accepts whatever the task carries, even text that is not a
  // number.
  if (!allowed && VideoDurationSupported(c)) {
    std::string requirement = VideoDurationRequirement(c.duration);
    if (requirement.empty())
      return TaskRefuse("当前模型没有可用的输出时长，请先在模型能力里设置至少 4 秒的时长后再提交");
    return TaskRefuse(fmt::format("输出时长为 {} 秒，当前模型只支持 {}；请改成 {} 后再提交",
                                  seconds, requirement, requirement));
  }
  // An empty size is not checked. An empty ratio list means no limit only when
  // HasServerVideoCapability holds; otherwise it refuses every size given.
  if (!cfg.size.empty() && !(HasServerVideoCapability(cfg) && c.ratios.empty()) &&
      !VideoRatioAllowed(c.ratios, cfg.size))
    return TaskRefuse("画面比例不在当前模型支持范围内");
  if (!c.resolutions.empty() && !IsAutomaticVideoResolution(cfg.vquality) &&
      VideoResolutionNameRequest(&c, cfg.vquality).empty())
    return TaskRefuse(kResolutionNotOffered);
  if (!ContainsCapabilityString(c.operations, op))
    return TaskRefuse("当前视频模型不支持该生成模式");
  // Repeats the count check of ReferenceMediaChecks because ValidateVideoTaskParameters runs this
  // function without it.
  return ValidateVideoReferenceCounts(VideoReferencesForOperation(&c, op), task);
}

}  // namespace

Status ValidateVideoReferenceMedia(const std::optional<VideoCapabilityConfig>& video,
                                   const TaskInput& task) {
  if (!video) return TaskRefuse(kUnusableSection);
  CheckedSection tight(*video, video, task.config);
  TaskOperations ops = ResolveOperations(*video, tight, task);
  // The stored operation picks this branch, because tightening may alter what the task resolves
  // to.
  if (ops.stored == kOpDraftToFinal) return DraftToFinalMedia(task);
  return ReferenceMediaChecks(tight.Get(), ops.checked, task);
}

Status ValidateVideoTaskParameters(const std::optional<VideoCapabilityConfig>& video,
                                   const TaskInput& task) {
  if (!video) return TaskRefuse(kUnusableSection);
  CheckedSection tight(*video, video, task.config);
  // Only the checked operation is needed here, so the stored section is not resolved.
  return ParameterChecks(tight.Get(), VideoTaskOperation(&tight.Get(), task), task);
}

// The two halves above on one tightened section and one resolution of the
// operation.
Status ValidateVideoTask(const std::optional<VideoCapabilityConfig>& video, const TaskInput& task) {
  if (!video) return TaskRefuse(kUnusableSection);
  CheckedSection tight(*video, video, task.config);
  TaskOperations ops = ResolveOperations(*video, tight, task);
  if (ops.stored == kOpDraftToFinal) {
    ZX_RETURN_IF_ERROR(DraftToFinalMedia(task));
  } else {
    ZX_RETURN_IF_ERROR(ReferenceMediaChecks(tight.Get(), ops.checked, task));
  }
  // Runs last, so media refusals win over parameter refusals. The checked operation may differ
  // from the stored one, so a task that took the draft branch can still meet the ordinary
  // parameter rules.
  return ParameterChecks(tight.Get(), ops.checked, task);
}

}  // namespace zolvex::modelcatalog
