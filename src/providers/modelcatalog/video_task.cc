/*
 * Decides whether a video task fits a model's capability section and words the refusal when it
 * does not. A section and a route are compiled into VideoTaskRules::Rep, which holds limits per
 * operation in the form the checks read; RecentVideoRules keeps four such results per thread for
 * the ValidateVideo functions that take a whole section. A check first resolves the task's
 * operation, then picks that operation's limits and tries FilesPass and ParametersPass, which
 * build no text. If they do not say yes, ReferenceMediaChecks and ParameterChecks go over the same
 * limits and give the final answer. A rule changed in one set must be changed in the other, or the
 * quick path would accept what the worded path refuses.
 */
#include "providers/modelcatalog/video_task.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/modelcatalog/ascii_fold.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/folded_words.h"
#include "providers/modelcatalog/seedance.h"
#include "providers/modelcatalog/video_operation.h"

namespace zolvex::modelcatalog {

namespace {

constexpr char kUnusableSection[] = "当前视频模型能力参数无效";
constexpr char kNeedsDraftTask[] = "高清成片需要关联已完成的有声样片任务 ID";
constexpr char kResolutionNotOffered[] = "输出分辨率不在当前模型支持范围内";

// Refusals in this code are made here, so they share one error kind and callers can treat them
// alike.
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

// Words a range without its unit, which the caller's message adds: (300, 6000) gives "300–6000"
// and (0, 6000) gives "不超过 6000". It expects at least one positive bound, which holds because it
// is reached after a bound was missed.
std::string ReferenceBound(double least, double most) {
  if (least <= 0) return "不超过 " + FormatDurationBound(most);
  if (most <= 0) return "至少 " + FormatDurationBound(least);
  return FormatDurationBound(least) + "–" + FormatDurationBound(most);
}

// Unlike ReferenceBound this includes the unit: (2, 15) gives "2–15 秒" and (0, 15) gives "15 秒以内".
std::string DurationRequirement(double least, double most) {
  if (least <= 0) return FormatDurationBound(most) + " 秒以内";
  if (most <= 0) return FormatDurationBound(least) + " 秒以上";
  return FormatDurationBound(least) + "–" + FormatDurationBound(most) + " 秒";
}

// The refusals below are built out of line: every reference of every task
// passes through the checks, and one that passes formats nothing.
[[gnu::cold, gnu::noinline]] Status FileTooLarge(const MediaKind& k, int position, int64_t limit) {
  return TaskRefuse(
      fmt::format("第 {} {}参考{}文件过大，当前模型单文件上限为 {}；请压缩或更换后再提交", position,
                  k.size_word, k.kind, FormatMediaByteLimit(limit)));
}

Status ReferenceFileBytes(const MediaKind& k, int position, int64_t bytes, int64_t limit) {
  // A limit below 1 means no limit, and a size below 1 means the size is not known; both pass.
  if (limit < 1 || bytes < 1 || bytes <= limit) return Ok();
  return FileTooLarge(k, position, limit);
}

[[gnu::cold, gnu::noinline]] Status DurationRefusal(const MediaKind& k, int position, int64_t ms,
                                                    double least, double most) {
  // A length below 1 ms counts as unreadable, so the advice is to import the file again rather
  // than to trim or lengthen it.
  if (ms < 1)
    return TaskRefuse(
        fmt::format("第 {} 段参考{}的时长无法读取，请重新导入素材后再提交", position, k.kind));
  // The bound is rounded to milliseconds just as in Durations, so the advice matches the
  // comparison that failed. For 1900 ms against 2–15 seconds, 1900 < 2000 asks for a longer clip;
  // 16000 ms asks for a shorter one.
  bool too_short = ms < DurationLimitMs(least);
  std::string fix = too_short ? fmt::format("请换一段更长的{}后再提交", k.kind)
                              : fmt::format("请裁剪或换一段更短的{}后再提交", k.kind);
  return TaskRefuse(fmt::format("第 {} 段参考{}时长为 {:.2f} 秒，需要改到 {}；{}", position, k.kind,
                                double(ms) / 1000.0, DurationRequirement(least, most), fix));
}

// A duration range and its bounds in whole milliseconds.
struct DurationLimits {
  double least = 0;
  double most = 0;
  int64_t least_ms = 0;
  int64_t most_ms = 0;
};

DurationLimits Durations(double least, double most) {
  return {least, most, DurationLimitMs(least), DurationLimitMs(most)};
}

Status ReferenceDuration(const MediaKind& k, int position, int64_t ms, const DurationLimits& d) {
  // With neither bound set even an unreadable length passes. Once either is set, a length of 0 is
  // refused, also where there is just an upper bound.
  if (d.least <= 0 && d.most <= 0) return Ok();
  bool too_short = ms < d.least_ms;
  bool too_long = d.most > 0 && ms > d.most_ms;
  if (ms >= 1 && !too_short && !too_long) return Ok();
  return DurationRefusal(k, position, ms, d.least, d.most);
}

// A bound of zero or less is none. `low` and `high` hold the same range
// with no bound as an infinity, so a value is checked with two plain
// comparisons.
struct Bounds {
  Bounds() = default;
  // For (300, 0) the stored range is 300 to infinity, so 299 is outside and 300 is inside. `least`
  // and `most` keep the given values because the refusal has to tell a missing bound from a real
  // one.
  Bounds(double least, double most)
      : least(least),
        most(most),
        low(least > 0 ? least : -HUGE_VAL),
        high(most > 0 ? most : HUGE_VAL) {}
  bool Outside(double v) const { return v < low || v > high; }

  double least = 0;
  double most = 0;
  double low = -HUGE_VAL;
  double high = HUGE_VAL;
};

enum class Misfit { kWidth, kHeight, kAspect, kPixels };

[[gnu::cold, gnu::noinline]] Status GeometryRefusal(const MediaKind& k, int position, int64_t w,
                                                    int64_t h, Misfit misfit, Bounds b) {
  std::string prefix = fmt::format("第 {} {}参考{}", position, k.shape_word, k.kind);
  std::string bound = ReferenceBound(b.least, b.most);
  switch (misfit) {
    case Misfit::kWidth:
      return TaskRefuse(fmt::format("{}宽度为 {} 像素，需要 {} 像素；请调整尺寸或更换后再提交",
                                    prefix, w, bound));
    case Misfit::kHeight:
      return TaskRefuse(fmt::format("{}高度为 {} 像素，需要 {} 像素；请调整尺寸或更换后再提交",
                                    prefix, h, bound));
    case Misfit::kAspect:
      return TaskRefuse(fmt::format("{}宽高比为 {:.2f}，需要 {}；请调整尺寸或更换后再提交", prefix,
                                    double(w) / double(h), bound));
    // Leaves the switch for the message below, which also gives width and height, since a pixel
    // total alone is hard to act on.
    case Misfit::kPixels:
      break;
  }
  return TaskRefuse(
      fmt::format("{}像素总量为 {}（{}×{}），需要 {} "
                  "像素；请调整这份素材的尺寸或更换原文件，修改生成分辨率不会改变参考素材",
                  prefix, w * h, w, h, bound));
}

struct GeometryLimits {
  Bounds width;
  Bounds height;
  Bounds aspect;
  Bounds pixels;
};

Status ReferenceGeometry(const MediaKind& k, int position, int64_t w, int64_t h,
                         const GeometryLimits& g) {
  // Unknown dimensions pass here, and this also keeps the aspect division below away from a zero
  // height. VideoReference refuses an unknown size itself where a pixel floor makes it matter.
  if (w < 1 || h < 1) return Ok();
  // The first misfit is the one reported. A 200×4000 image against a minimum width of 300 is
  // refused for its width, even if its aspect is out of range too.
  if (g.width.Outside(double(w)))
    return GeometryRefusal(k, position, w, h, Misfit::kWidth, g.width);
  if (g.height.Outside(double(h)))
    return GeometryRefusal(k, position, w, h, Misfit::kHeight, g.height);
  if (g.aspect.Outside(double(w) / double(h)))
    return GeometryRefusal(k, position, w, h, Misfit::kAspect, g.aspect);
  if (g.pixels.Outside(double(w * h)))
    return GeometryRefusal(k, position, w, h, Misfit::kPixels, g.pixels);
  return Ok();
}

// The limits of one operation as the file checks read them, worked out
// once per compiled section instead of once per file.
struct FileLimits {
  GeometryLimits image;
  GeometryLimits video;
  DurationLimits video_duration;
  DurationLimits audio_duration;
};

// The braces fill GeometryLimits by position, so each group must stay in the order width, height,
// aspect, pixels. Zeros in the config become open bounds through the Bounds constructor.
FileLimits FileLimitsOf(const VideoReferenceConfig& r) {
  FileLimits f;
  f.image = {{double(r.min_image_width), double(r.max_image_width)},
             {double(r.min_image_height), double(r.max_image_height)},
             {r.min_image_aspect, r.max_image_aspect},
             {double(r.min_image_pixels), double(r.max_image_pixels)}};
  f.video = {{double(r.min_video_width), double(r.max_video_width)},
             {double(r.min_video_height), double(r.max_video_height)},
             {r.min_video_aspect, r.max_video_aspect},
             {double(r.min_video_pixels), double(r.max_video_pixels)}};
  f.video_duration = Durations(double(r.min_video_duration), double(r.max_video_duration));
  f.audio_duration = Durations(r.min_audio_duration, double(r.max_audio_duration));
  return f;
}

Status ImageReference(int position, const MediaRef& ref, const VideoReferenceConfig& r,
                      const FileLimits& f) {
  // `position` counts from zero while the messages count from one, hence the + 1.
  ZX_RETURN_IF_ERROR(ReferenceFileBytes(kImage, position + 1, ref.bytes, r.max_image_bytes));
  return ReferenceGeometry(kImage, position + 1, ref.width, ref.height, f.image);
}

Status VideoReference(int position, const MediaRef& ref, const VideoReferenceConfig& r,
                      const FileLimits& f) {
  int n = position + 1;
  // Only a file of unknown duration can be an opaque asset.
  if (ref.duration_ms != 0 || !ReferenceDurationIsOpaqueAsset(ref))
    ZX_RETURN_IF_ERROR(ReferenceDuration(kVideo, n, ref.duration_ms, f.video_duration));
  ZX_RETURN_IF_ERROR(ReferenceFileBytes(kVideo, n, ref.bytes, r.max_video_bytes));
  // ReferenceGeometry lets unknown dimensions through, which would skip a configured pixel floor.
  // They are refused here instead, except for an opaque asset URL.
  if (r.min_video_pixels > 0 && (ref.width <= 0 || ref.height <= 0) &&
      !IsOpaqueVideoAssetURL(ref.url))
    return TaskRefuse(fmt::format("第 {} 个参考视频尺寸无法读取，请重新导入素材后再提交", n));
  return ReferenceGeometry(kVideo, n, ref.width, ref.height, f.video);
}

// Reads a whole text as a finite number: "10" and "7.5" succeed, while "10s", " 10" and "" give
// nothing. Callers trim first. Ratio and size sides are read here too, and negative values are
// returned as they are, because "-1" is a value a section may list.
std::optional<double> ParseSeconds(std::string_view text) {
  // Whole numbers, the usual durations and ratio sides, are read without
  // the floating-point parser; up to 15 digits the value is exact anyway.
  if (!text.empty() && text.size() <= 16) {
    // The 16 characters allowed above are a minus sign plus 15 digits. Fifteen digits fit both
    // int64_t and the exact integer range of a double, so the sum cannot overflow or lose a digit.
    bool negative = text[0] == '-';
    std::string_view digits = text.substr(negative ? 1 : 0);
    int64_t whole = 0;
    bool plain = !digits.empty() && digits.size() <= 15;
    for (size_t i = 0; plain && i < digits.size(); ++i) {
      // A character that is no digit ends the loop through `plain`; `whole` is then wrong but is
      // dropped, and the general parser below starts again from the text.
      plain = digits[i] >= '0' && digits[i] <= '9';
      whole = whole * 10 + (digits[i] - '0');
    }
    if (plain) return negative ? -double(whole) : double(whole);
  }
  double v = 0;
  // from_chars stops at the first character it cannot use and also accepts "inf" and "nan", so
  // both the end position and finiteness have to be tested.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

// "16:9" gives about 1.778. Text without exactly one colon, such as "auto" or "16:9:1", gives
// nothing, and so does a side that is zero, negative or unreadable.
std::optional<double> RatioValue(std::string_view ratio) {
  std::string_view r = TrimSpace(ratio);
  size_t colon = r.find(':');
  if (colon == std::string_view::npos || r.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  std::optional<double> a = ParseSeconds(TrimSpace(r.substr(0, colon)));
  std::optional<double> b = ParseSeconds(TrimSpace(r.substr(colon + 1)));
  if (!a || !b || *a <= 0 || *b <= 0) return std::nullopt;
  return *a / *b;
}

bool HasReferences(const TaskInput& task) {
  return !task.reference_images.empty() || !task.reference_videos.empty() ||
         !task.reference_audios.empty();
}

std::string_view DraftTaskID(const TaskInput& task) {
  return MetadataText(&task.metadata, "videoDraftTaskId");
}

// Whether two sections agree on everything VideoTaskOperation reads, so a
// task resolves to the same operation under both.
bool SameOperationInputs(const VideoCapabilityConfig& a, const VideoCapabilityConfig& b) {
  // This list has to cover what CompileVideoOperationRules takes from a section. If a field it
  // reads were left out, a tightened section could differ there without stored_operations being
  // set, and the stored section's answer would silently be replaced by the tightened one's.
  return a.operations == b.operations && a.default_operation == b.default_operation &&
         a.middle_frame == b.middle_frame && a.prefer_reference_mode == b.prefer_reference_mode &&
         a.operation_references == b.operation_references &&
         a.references.min_images == b.references.min_images &&
         a.references.max_images == b.references.max_images &&
         a.references.max_audios == b.references.max_audios;
}

}  // namespace

// The checked section is the tightened copy for the Seedance 2 family and
// the section itself otherwise; the draft rule still asks the section as
// stored which operation a task is.
struct VideoTaskRules::Rep {
  // The route compiled for.
  std::string interface_type;
  std::string model;
  std::string base_url;
  std::string channel_id;
  bool server = false;

  // When false, the fields below keep their defaults, so each check has to refuse before it reads
  // them.
  bool has_section = false;
  VideoOperationRules checked_operations;
  // Set only when the tightening changed what resolution reads.
  std::optional<VideoOperationRules> stored_operations;

  // Reference limits of the operations the section keys exactly, and
  // "inpaint", whose duration floor differs for one family; every other
  // operation takes `other_limits`. Both the file checks and the count
  // check read them: the route rules only move pixel and duration floors,
  // never a count.
  struct OperationLimits {
    // Matched as exact text by LimitsFor, without trimming or folding.
    std::string operation;
    VideoReferenceConfig limits;
    FileLimits files;
    bool offered = false;  // the section lists the operation
  };
  std::vector<OperationLimits> operation_limits;
  OperationLimits other_limits;
  // Whether audio may be the sole reference. When false, audio needs an image or a video beside
  // it.
  bool audio_only = false;

  // True if the section lists the draft operation or its draft settings say it is supported.
  bool draft_offered = false;

  // When false, no output length is refused, not even one that cannot be read.
  bool duration_supported = true;
  bool duration_continuous = false;
  bool duration_enum = false;
  // The lower bound compared with, from DurationMinimum. `duration_min` is the configured minimum
  // and serves as the point the steps are counted from, so the two are kept apart.
  double duration_least = 0;
  int64_t duration_min = 0;
  int64_t duration_max = 0;
  int64_t duration_step = 0;
  // The permitted lengths for an enum selection. A -1 in here is looked up for the other
  // selections as well.
  std::vector<int64_t> duration_values;
  // Empty when an enum section lists no length at all; ParameterChecks has a separate refusal for
  // that, as there is no range to quote.
  std::string duration_requirement;

  // False for a server capability that lists no ratios, where the task's size is taken as given.
  bool ratios_checked = true;
  FoldedWords ratio_words;
  // Quotients of the listed ratios that parse. An entry such as "auto" is found through
  // `ratio_words` alone.
  std::vector<double> ratio_values;

  // Empty means the section sets no rule, so the requested resolution is not checked.
  FoldedWords resolutions;
  std::string fixed_resolution;
  FoldedWords operations;

  // Returns a reference into this Rep, and Offered tells entries apart by address. Pass that
  // reference on; a copy of `other_limits` would be taken for an entry of its own.
  const OperationLimits& LimitsFor(std::string_view operation) const {
    // Resolution mostly hands back one of the constant names, found by
    // address: the same address is the same text.
    for (const auto& [name, at] : constant_limits)
      if (operation.data() == name) return operation_limits[at];
    for (const OperationLimits& o : operation_limits)
      if (SameText(o.operation, operation)) return o;
    return other_limits;
  }
  // The entries of the constant operation names.
  std::vector<std::pair<const char*, size_t>> constant_limits;
  // `of` is LimitsFor(operation).
  bool Offered(const OperationLimits& of, std::string_view operation) const {
    // An entry of its own has the answer worked out at compile time. The shared fallback stands
    // for many names, so the name itself has to be looked up.
    if (&of != &other_limits) return of.offered;
    return operations.Contains(TrimmedText(operation));
  }
};

namespace {

using VideoRep = VideoTaskRules::Rep;

bool DurationAllowed(const VideoRep& c, int64_t v) {
  const std::vector<int64_t>& values = c.duration_values;
  // Tested before the range, which -1 would fail: it is accepted exactly when the section lists
  // it.
  if (v == -1) return std::find(values.begin(), values.end(), -1) != values.end();
  if (c.duration_enum) return std::find(values.begin(), values.end(), v) != values.end();
  if (double(v) < c.duration_least || v > c.duration_max) return false;
  if (c.duration_continuous) return true;
  // Steps are counted from the configured minimum. With minimum 4 and step 2, 8 passes since 4 % 2
  // is 0, and 7 fails since 3 % 2 is 1. A step below 1 allows nothing here, and testing it first
  // avoids a division by zero.
  return c.duration_step >= 1 && (v - c.duration_min) % c.duration_step == 0;
}

// Accepts a size the section lists by name, or pixel dimensions whose ratio is within 1% of a
// listed one. With 16:9 listed, "1366×768" becomes "1366x768", about 1.7786 against 1.7778; the
// gap of 0.0009 is below the allowed 0.0178, so it passes.
bool RatioAllowed(const VideoRep& c, std::string_view size) {
  FoldedText folded(size, FoldedText::TimesAsX{});
  std::string_view s = folded;
  if (c.ratio_words.Contains(s)) return true;
  size_t x = s.find('x');
  if (x == std::string_view::npos || s.find('x', x + 1) != std::string_view::npos) return false;
  std::optional<double> w = ParseSeconds(TrimSpace(s.substr(0, x)));
  std::optional<double> h = ParseSeconds(TrimSpace(s.substr(x + 1)));
  if (!w || !h || *w <= 0 || *h <= 0) return false;
  double want = *w / *h;
  for (double q : c.ratio_values)
    if (std::abs(q - want) < q * 0.01) return true;
  return false;
}

// IsAutomaticVideoResolution of a text already trimmed and folded.
bool IsAutomaticResolutionWord(std::string_view folded) {
  return folded.empty() || folded == "auto" || folded == "default" || folded == "medium" ||
         folded == "high";
}

// Whether the section offers the requested resolution (trimmed and
// folded) under any of its
// spellings: as written, normalised ("1080" is "1080p", "4K" is "2160p")
// or by its alias ("2160p" is "4k", "1440p" is "2k").
bool ResolutionOffered(const VideoRep& c, std::string_view req) {
  // Automatic words are no resolution to look up, so callers that accept them must test for them
  // first. Turning away the empty text here also lets the code below read the last character.
  if (IsAutomaticResolutionWord(req) || c.resolutions.Empty()) return false;
  if (c.resolutions.Contains(req)) return true;
  std::string_view alias;
  if (req == "4k") alias = "2160p";
  if (req == "2160" || req == "2160p") alias = "4k";
  if (req == "1440" || req == "1440p") alias = "2k";
  if (!alias.empty() && c.resolutions.Contains(alias)) return true;
  // "low" stands for 480p here and has no other spelling.
  if (req == "low") return c.resolutions.Contains("480p");
  if (req == "4k") return c.resolutions.Contains("2160p");
  if (req == "2k") return c.resolutions.Contains("1440p");
  if (req.back() == 'p') return false;  // normalised as it is, looked up above
  // A text of up to 79 characters gets its "p" on the stack; a longer one takes an allocated
  // string with the same result. So "1080" is found in a section that lists "1080p".
  char with_p[80];
  if (req.size() + 1 > sizeof with_p) return c.resolutions.Contains(std::string(req) + "p");
  std::copy(req.begin(), req.end(), with_p);
  with_p[req.size()] = 'p';
  return c.resolutions.Contains(std::string_view(with_p, req.size() + 1));
}

// The draft resolution rule: "720", "720p", "1080" or "1080P", blanks
// around allowed.
bool IsDraftFinalResolution(std::string_view vquality) {
  FoldedText folded(vquality);
  std::string_view t = folded;
  // Folding has already made "1080P" into "1080p", so one lower-case test is enough before the
  // bare number is compared.
  if (!t.empty() && t.back() == 'p') t.remove_suffix(1);
  return t == "720" || t == "1080";
}

}  // namespace

// 31457280 bytes read as "30MB". A limit that is no whole number of mebibytes is given in bytes,
// so the message does not round it.
std::string FormatMediaByteLimit(int64_t bytes) {
  if (bytes % 1048576 == 0) return fmt::format("{}MB", bytes / 1048576);
  return fmt::format("{} 字节", bytes);
}

std::string FormatDurationBound(double value) {
  // Whole values print without a decimal, 4.0 as "4" and 1.8 as "1.8". The size test keeps the
  // cast within the range of int64_t.
  if (value == std::trunc(value) && std::abs(value) < 9.2e18)
    return fmt::format("{}", int64_t(value));
  return fmt::format("{:.1f}", value);
}

std::string VideoDurationRequirement(const VideoDurationConfig& d) {
  // Values of -1, 5 and 10 read "自动 或 5、10 秒": the automatic entry stays apart so the unit follows
  // the numbers alone. No values give an empty text, which ParameterChecks relies on.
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

// Rounds instead of cutting off, since a product such as 1.8 * 1000.0 need not be exact in
// floating point and could otherwise lose a millisecond.
int64_t DurationLimitMs(double seconds) { return int64_t(std::round(seconds * 1000.0)); }

void ApplyFixedVideoResolution(TaskInput* task, const VideoCapabilityConfig* video) {
  // With exactly one resolution there is nothing to choose, so whatever the task asked for is
  // overwritten. With none or several, the task is left alone.
  if (!task || !video || video->resolutions.size() != 1) return;
  std::string name = VideoResolutionNameRequest(video, video->resolutions[0]);
  if (!name.empty()) task->config.vquality = name;
}

// A maximum of 0 here means none allowed, unlike the file bounds, where 0 means no limit. Maxima
// are tested before the image minimum, so the first count that is too high is the one reported.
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
  // Works the limits out anew on each call; the task checks use the ones stored with the compiled
  // rules instead. `position` counts from zero.
  return ImageReference(position, ref, r, FileLimitsOf(r));
}

Status ValidateVideoReferenceVideo(int position, const MediaRef& ref,
                                   const VideoReferenceConfig& r) {
  return VideoReference(position, ref, r, FileLimitsOf(r));
}

namespace {

Status DraftToFinalMedia(const TaskInput& task) {
  // The missing draft ID is reported before surplus references, so a task with both faults hears
  // about the ID first.
  if (DraftTaskID(task).empty()) return TaskRefuse(kNeedsDraftTask);
  if (!HasReferences(task)) return Ok();
  return TaskRefuse("样片转高清成片直接复用原样片设定，不能再附加参考图片、视频或音频");
}

// The worded checks of attached media: counts, then audio without a picture or video, then each
// file, then total lengths. The first failure ends them, and an Ok here is final for the media.
Status ReferenceMediaChecks(const VideoRep& c, std::string_view op, const TaskInput& task) {
  const VideoRep::OperationLimits& of = c.LimitsFor(op);
  const VideoReferenceConfig& limits = of.limits;
  const FileLimits& files = of.files;
  ZX_RETURN_IF_ERROR(ValidateVideoReferenceCounts(limits, task));
  if (!c.audio_only && !task.reference_audios.empty() && task.reference_images.empty() &&
      task.reference_videos.empty())
    return TaskRefuse("当前视频模型不支持只用音频生成视频，请同时添加参考图片或参考视频");
  // The per-file and total checks need the files' size, length and dimensions. For a deferred task
  // they are left out, while the counts and the audio rule above still apply.
  if (task.defer_reference_metadata) return Ok();
  for (size_t i = 0; i < task.reference_images.size(); ++i)
    ZX_RETURN_IF_ERROR(ImageReference(int(i), task.reference_images[i], limits, files));
  int64_t video_ms = 0;
  for (size_t i = 0; i < task.reference_videos.size(); ++i) {
    const MediaRef& ref = task.reference_videos[i];
    ZX_RETURN_IF_ERROR(VideoReference(int(i), ref, limits, files));
    // An opaque asset may have passed with a length of 0 and then adds nothing, so the total
    // covers known lengths.
    if (ref.duration_ms > 0) video_ms += ref.duration_ms;
  }
  // Clips that each fit can still be too long together: 8000 and 7500 ms make 15500, over a total
  // limit of 15 seconds.
  if (limits.max_video_total_duration > 0 && video_ms > limits.max_video_total_duration * 1000)
    return TaskRefuse(fmt::format(
        "参考视频总时长为 {:.2f} 秒，当前模型最多支持 {} 秒；请裁剪或减少参考视频后再提交",
        double(video_ms) / 1000.0, limits.max_video_total_duration));
  int64_t audio_ms = 0;
  for (size_t i = 0; i < task.reference_audios.size(); ++i) {
    const MediaRef& ref = task.reference_audios[i];
    int n = int(i) + 1;
    // As for videos, an unknown length is excused for an opaque asset; any other file with length
    // 0 goes on to the duration check.
    if (ref.duration_ms != 0 || !ReferenceDurationIsOpaqueAsset(ref))
      ZX_RETURN_IF_ERROR(ReferenceDuration(kAudio, n, ref.duration_ms, files.audio_duration));
    ZX_RETURN_IF_ERROR(ReferenceFileBytes(kAudio, n, ref.bytes, limits.max_audio_bytes));
    if (ref.duration_ms > 0) audio_ms += ref.duration_ms;
  }
  if (limits.max_audio_total_duration >= 1 && audio_ms > limits.max_audio_total_duration * 1000)
    return TaskRefuse(fmt::format(
        "参考音频总时长为 {:.2f} 秒，当前模型最多支持 {} 秒；请裁剪或减少参考音频后再提交",
        double(audio_ms) / 1000.0, limits.max_audio_total_duration));
  return Ok();
}

// The worded checks of the output settings, in the order length, ratio, resolution, operation,
// counts. They accept the forms ParametersPass leaves open, such as "1080" for a listed "1080p".
Status ParameterChecks(const VideoRep& c, std::string_view op, const TaskInput& task) {
  const TaskConfig& cfg = task.config;
  // A draft conversion has its own short list of rules and returns before the length, ratio and
  // count checks.
  if (op == kOpDraftToFinal) {
    if (!c.draft_offered) return TaskRefuse("当前视频模型不支持样片转高清成片");
    if (DraftTaskID(task).empty()) return TaskRefuse(kNeedsDraftTask);
    if (!IsDraftFinalResolution(cfg.vquality))
      return TaskRefuse("样片转高清成片仅支持 720p 或 1080p 分辨率");
    if (!c.resolutions.Empty() && !ResolutionOffered(c, FoldedText(cfg.vquality)))
      return TaskRefuse(kResolutionNotOffered);
    return Ok();
  }
  std::string_view seconds = TrimmedText(cfg.video_seconds);
  std::optional<double> value = ParseSeconds(seconds);
  bool allowed = false;
  if (value) {
    // A continuous range takes fractions, so 7.5 passes between 4 and 15. Otherwise the value must
    // be whole, and the 9e18 test keeps the cast to int64_t in range.
    if (c.duration_continuous) {
      allowed = *value >= c.duration_least && *value <= double(c.duration_max);
    } else if (*value == std::trunc(*value) && std::abs(*value) < 9e18) {
      allowed = DurationAllowed(c, int64_t(*value));
    }
  }
  if (!allowed && c.duration_supported) {
    const std::string& requirement = c.duration_requirement;
    // An empty requirement means the section lists no usable length, so the message points to the
    // model's settings instead of quoting an empty range.
    if (requirement.empty())
      return TaskRefuse("当前模型没有可用的输出时长，请先在模型能力里设置至少 4 秒的时长后再提交");
    return TaskRefuse(fmt::format("输出时长为 {} 秒，当前模型只支持 {}；请改成 {} 后再提交",
                                  seconds, requirement, requirement));
  }
  if (!cfg.size.empty() && c.ratios_checked && !RatioAllowed(c, cfg.size))
    return TaskRefuse("画面比例不在当前模型支持范围内");
  if (!c.resolutions.Empty()) {
    FoldedText resolution(cfg.vquality);
    // Automatic words and an empty text leave the resolution open. They are let through here
    // because ResolutionOffered answers false for them.
    if (!IsAutomaticResolutionWord(resolution) && !ResolutionOffered(c, resolution))
      return TaskRefuse(kResolutionNotOffered);
  }
  const VideoRep::OperationLimits& of = c.LimitsFor(op);
  if (!c.Offered(of, op)) return TaskRefuse("当前视频模型不支持该生成模式");
  // Counted here as well because CheckParameters does not run the media checks, and in Check a
  // stored draft operation bypasses them.
  return ValidateVideoReferenceCounts(of.limits, task);
}

// The checks above as plain comparisons over the compiled limits, for the
// task that passes them all: no status is made per file or rule, and no
// text is copied. Whatever this cannot settle at once (a refusal, a file
// of unknown length or size, a size written with "×", a ratio or
// resolution named otherwise than the section lists it, a draft) is left
// to the checks above, which reach the same answer and word the refusal.

bool GeometryFits(int64_t w, int64_t h, const GeometryLimits& g) {
  // Unknown dimensions pass as in ReferenceGeometry; for videos with a pixel floor, FilesPass has
  // already handed them to the worded checks.
  if (w < 1 || h < 1) return true;
  // Every comparison at once: which bound a file misses matters only to
  // the worded refusal.
  const double dw = double(w);
  const double dh = double(h);
  const double aspect = dw / dh;
  const double pixels = double(w * h);
  // The single | evaluates all four tests without branching between them, which is fine as none
  // has a side effect.
  return !(g.width.Outside(dw) | g.height.Outside(dh) | g.aspect.Outside(aspect) |
           g.pixels.Outside(pixels));
}

bool DurationFits(int64_t ms, const DurationLimits& d) {
  if (d.least <= 0 && d.most <= 0) return true;
  // Must accept the same lengths as ReferenceDuration, including the refusal of anything below 1
  // ms once a bound is set.
  return ms >= 1 && ms >= d.least_ms && !(d.most > 0 && ms > d.most_ms);
}

bool BytesFit(int64_t bytes, int64_t limit) { return limit < 1 || bytes < 1 || bytes <= limit; }

bool CountsFit(const VideoReferenceConfig& r, const TaskInput& task) {
  const int64_t images = int64_t(task.reference_images.size());
  return images <= r.max_images && int64_t(task.reference_videos.size()) <= r.max_videos &&
         int64_t(task.reference_audios.size()) <= r.max_audios && images >= r.min_images;
}

// True settles the media as accepted. False means "not settled", not "refused": the caller then
// has to run ReferenceMediaChecks, which may still accept the task.
bool FilesPass(const VideoRep& c, const VideoRep::OperationLimits& of, const TaskInput& task) {
  const VideoReferenceConfig& r = of.limits;
  const FileLimits& f = of.files;
  if (!CountsFit(r, task)) return false;
  if (!c.audio_only && !task.reference_audios.empty() && task.reference_images.empty() &&
      task.reference_videos.empty())
    return false;
  if (task.defer_reference_metadata) return true;
  for (const MediaRef& ref : task.reference_images)
    if (!BytesFit(ref.bytes, r.max_image_bytes) || !GeometryFits(ref.width, ref.height, f.image))
      return false;
  int64_t video_ms = 0;
  for (const MediaRef& ref : task.reference_videos) {
    // A length of 0 is not settled here even if no limit is set, since telling an opaque asset
    // from an unreadable file is the job of VideoReference.
    if (ref.duration_ms == 0 || !DurationFits(ref.duration_ms, f.video_duration) ||
        !BytesFit(ref.bytes, r.max_video_bytes))
      return false;
    if (r.min_video_pixels > 0 && (ref.width <= 0 || ref.height <= 0)) return false;
    if (!GeometryFits(ref.width, ref.height, f.video)) return false;
    if (ref.duration_ms > 0) video_ms += ref.duration_ms;
  }
  if (r.max_video_total_duration > 0 && video_ms > r.max_video_total_duration * 1000) return false;
  int64_t audio_ms = 0;
  for (const MediaRef& ref : task.reference_audios) {
    if (ref.duration_ms == 0 || !DurationFits(ref.duration_ms, f.audio_duration) ||
        !BytesFit(ref.bytes, r.max_audio_bytes))
      return false;
    if (ref.duration_ms > 0) audio_ms += ref.duration_ms;
  }
  return !(r.max_audio_total_duration >= 1 && audio_ms > r.max_audio_total_duration * 1000);
}

// The length rule of ParameterChecks as one yes or no. Where the section supports no duration
// setting, each path ends in true, matching the check that is skipped there.
bool DurationPasses(const VideoRep& c, std::string_view seconds) {
  std::optional<double> value = ParseSeconds(TrimmedText(seconds));
  if (!value) return !c.duration_supported;
  if (c.duration_continuous)
    return (*value >= c.duration_least && *value <= double(c.duration_max)) ||
           !c.duration_supported;
  if (*value == std::trunc(*value) && std::abs(*value) < 9e18 &&
      DurationAllowed(c, int64_t(*value)))
    return true;
  return !c.duration_supported;
}

bool PlainAscii(std::string_view s) {
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

// True needs each setting to be found as the section lists it. "1080" against a listed "1080p", or
// "auto" where it is not listed, gives false and is decided by ParameterChecks. Trimming alone
// does not rewrite "×", hence the plain-ASCII test on the size.
bool ParametersPass(const VideoRep& c, const VideoRep::OperationLimits& of, std::string_view op,
                    const TaskInput& task) {
  const TaskConfig& cfg = task.config;
  if (op == kOpDraftToFinal || !DurationPasses(c, cfg.video_seconds)) return false;
  if (!cfg.size.empty() && c.ratios_checked) {
    std::string_view size = TrimmedText(cfg.size);
    if (!PlainAscii(size) || !c.ratio_words.Contains(size)) return false;
  }
  if (!c.resolutions.Empty() && !c.resolutions.Contains(TrimmedText(cfg.vquality))) return false;
  return c.Offered(of, op) && CountsFit(of.limits, task);
}

// The operation a task resolves to under the stored section and under the
// section it is checked against.
struct TaskOperations {
  // Views into the task's metadata, the rules or a constant, so neither the task nor the rules may
  // go away while these are in use.
  std::string_view stored;
  std::string_view checked;
};

TaskOperations ResolveOperations(const VideoRep& c, const TaskInput& task) {
  TaskOperations ops;
  ops.checked = TaskVideoOperation(c.checked_operations, task);
  // No separate rules means the two sections agree on what resolution reads, so one lookup answers
  // for both.
  ops.stored = c.stored_operations ? TaskVideoOperation(*c.stored_operations, task) : ops.checked;
  return ops;
}

// Builds the rules once for a section and a route. The order matters: the tightened section is
// settled first, then the operation list, then the limits per operation, which read that list. The
// result is handed out as const, so checks read it without changing it.
std::shared_ptr<const VideoRep> CompileVideoRep(const std::optional<VideoCapabilityConfig>& video,
                                                const TaskConfig& route) {
  auto rep = std::make_shared<VideoRep>();
  VideoRep& c = *rep;
  c.interface_type = route.interface_type;
  c.model = route.model;
  c.base_url = route.base_url;
  c.channel_id = route.channel_id;
  c.server = HasServerVideoCapability(route);
  c.has_section = video.has_value();
  // The route is already stored, so Fits works on rules without a section too; the checks see
  // has_section false and refuse.
  if (!video) return rep;

  std::optional<VideoCapabilityConfig> tightened;
  if (!c.server && IsSeedance2Family(route.interface_type, route.model))
    tightened = TightenedVideoCapability(video, route);
  const VideoCapabilityConfig& tight = tightened ? *tightened : *video;
  c.checked_operations = CompileVideoOperationRules(&tight);
  // Stored rules are kept apart only if the tightening could change the resolved operation. Check
  // and CheckReferenceMedia then ask both.
  if (tightened && !SameOperationInputs(*video, tight))
    c.stored_operations = CompileVideoOperationRules(&*video);

  const bool inpaint_floor = !c.server &&
                             IsNativeDreaminaSeedance(route.interface_type, route.model) &&
                             IsSeedance25Model(route.model);
  // Has to come before the first call of limits_for, which looks up in this list whether an
  // operation is offered.
  c.operations = FoldedWords(tight.operations);
  // `limits` is taken by value, so raising the floors changes this operation's copy and leaves the
  // section as it was.
  auto limits_for = [&](std::string_view op, VideoReferenceConfig limits) {
    ApplySeedanceDocumentedVideoPixelFloor(limits, route);
    // Raises a lower minimum and keeps a higher one: 2 becomes 4, and 6 stays 6.
    if (inpaint_floor && op == kOpInpaint && limits.min_video_duration < 4)
      limits.min_video_duration = 4;
    return VideoRep::OperationLimits{std::string(op), limits, FileLimitsOf(limits),
                                     c.operations.Contains(TrimmedText(op))};
  };
  // The operations a task can resolve to, named once each: those the
  // section lists or keys, its default, "inpaint" and the basic ones.
  auto add = [&](std::string_view op) {
    // Operations can be both listed and keyed, and the first entry wins. The limits do not depend
    // on which source named the operation, so the order of adding does not change them.
    for (const VideoRep::OperationLimits& o : c.operation_limits)
      if (o.operation == op) return;
    c.operation_limits.push_back(limits_for(op, VideoReferencesForOperation(&tight, op)));
  };
  for (const std::string& op : tight.operations) add(op);
  if (tight.operation_references)
    for (const auto& [op, unused] : *tight.operation_references) add(op);
  if (!tight.default_operation.empty()) add(tight.default_operation);
  for (const char* op :
       {kOpReferenceToVideo, kOpImageToVideo, kOpTextToVideo, kOpAudioToVideo, kOpInpaint}) {
    add(op);
    // `add` may have found an existing entry instead of appending one, so the index is searched
    // for, not taken from the end. The pointer stored is that of the constant itself, which is
    // what LimitsFor compares with.
    for (size_t i = 0; i < c.operation_limits.size(); ++i)
      if (c.operation_limits[i].operation == op) c.constant_limits.emplace_back(op, i);
  }
  // Any other operation a task names: the shared references.
  c.other_limits = limits_for({}, tight.references);
  c.audio_only = VideoCapabilityAllowsAudioOnly(tight);

  c.draft_offered =
      ContainsCapabilityString(tight.operations, kOpDraftToFinal) || tight.draft.supported;
  const VideoDurationConfig& d = tight.duration;
  c.duration_supported = VideoDurationSupported(tight);
  c.duration_continuous = d.continuous;
  c.duration_enum = d.selection == "enum";
  c.duration_least = DurationMinimum(d);
  c.duration_min = d.min;
  c.duration_max = d.max;
  c.duration_step = d.step;
  c.duration_values = d.values;
  c.duration_requirement = VideoDurationRequirement(d);

  c.ratios_checked = !(c.server && tight.ratios.empty());
  c.ratio_words = FoldedWords(tight.ratios);
  // Entries that do not parse are skipped here but stay in ratio_words, where they can be matched
  // by name.
  for (const std::string& r : tight.ratios)
    if (std::optional<double> q = RatioValue(r)) c.ratio_values.push_back(*q);

  c.resolutions = FoldedWords(tight.resolutions);
  // Reads the section as given, not the tightened copy, the same way ApplyFixedVideoResolution
  // does when it is handed that section.
  if (video->resolutions.size() == 1)
    c.fixed_resolution = VideoResolutionNameRequest(&*video, video->resolutions[0]);
  return rep;
}

}  // namespace

VideoTaskRules VideoTaskRules::Compile(const std::optional<VideoCapabilityConfig>& video,
                                       const TaskConfig& route) {
  return VideoTaskRules(CompileVideoRep(video, route));
}

// Compares the route alone. The section is not kept in the rules, so whoever reuses them must
// compare it separately, as RecentVideoRules does.
bool VideoTaskRules::Fits(const TaskConfig& config) const {
  const VideoRep& c = *rep_;
  return SameText(config.interface_type, c.interface_type) && SameText(config.model, c.model) &&
         SameText(config.base_url, c.base_url) && SameText(config.channel_id, c.channel_id) &&
         HasServerVideoCapability(config) == c.server;
}

Status VideoTaskRules::Check(const TaskInput& task) const {
  const VideoRep& c = *rep_;
  if (!c.has_section) return TaskRefuse(kUnusableSection);
  TaskOperations ops = ResolveOperations(c, task);
  // A stored draft operation is left out of the quick path because its media rules differ: it
  // needs a draft ID and allows no references.
  if (ops.stored != kOpDraftToFinal) {
    const VideoRep::OperationLimits& of = c.LimitsFor(ops.checked);
    if (FilesPass(c, of, task) && ParametersPass(c, of, ops.checked, task)) return Ok();
  }
  // The media rules follow the stored section's operation, while the parameters below are checked
  // under the checked one. The two can differ after tightening.
  if (ops.stored == kOpDraftToFinal) {
    ZX_RETURN_IF_ERROR(DraftToFinalMedia(task));
  } else {
    ZX_RETURN_IF_ERROR(ReferenceMediaChecks(c, ops.checked, task));
  }
  return ParameterChecks(c, ops.checked, task);
}

// Looks at the output settings, the operation and the counts, but at no file. The stored operation
// is not needed since it decides media rules only.
Status VideoTaskRules::CheckParameters(const TaskInput& task) const {
  const VideoRep& c = *rep_;
  if (!c.has_section) return TaskRefuse(kUnusableSection);
  std::string_view op = TaskVideoOperation(c.checked_operations, task);
  if (ParametersPass(c, c.LimitsFor(op), op, task)) return Ok();
  return ParameterChecks(c, op, task);
}

Status VideoTaskRules::CheckReferenceMedia(const TaskInput& task) const {
  const VideoRep& c = *rep_;
  if (!c.has_section) return TaskRefuse(kUnusableSection);
  // Both operations are resolved: the stored one tells whether this is a draft conversion, and the
  // checked one picks the file limits.
  TaskOperations ops = ResolveOperations(c, task);
  if (ops.stored == kOpDraftToFinal) return DraftToFinalMedia(task);
  if (FilesPass(c, c.LimitsFor(ops.checked), task)) return Ok();
  return ReferenceMediaChecks(c, ops.checked, task);
}

// The view points into the compiled rules and lasts as long as they do. It is empty unless the
// section has exactly one resolution with a name to request.
std::string_view VideoTaskRules::FixedResolution() const { return rep_->fixed_resolution; }

namespace {

// The last few sections a thread compiled, found again by value: the
// generation steps hold a task's section, not its compiled form.
const VideoTaskRules& RecentVideoRules(const std::optional<VideoCapabilityConfig>& video,
                                       const TaskConfig& config) {
  struct Entry {
    std::optional<VideoCapabilityConfig> section;
    VideoTaskRules rules;
  };
  constexpr size_t kSlots = 4;
  // One set of slots per thread, so no lock is needed, and a section used by several threads is
  // compiled once in each.
  thread_local std::array<std::optional<Entry>, kSlots> slots;
  thread_local size_t next = 0;
  for (const std::optional<Entry>& e : slots)
    if (e && e->rules.Fits(config) && e->section == video) return e->rules;
  std::optional<Entry>& slot = slots[next];
  // Slots are replaced in turn, so a fifth distinct pair of section and route takes the place of
  // the one compiled first, however recently that was used.
  next = (next + 1) % kSlots;
  slot.emplace(Entry{video, VideoTaskRules::Compile(video, config)});
  return slot->rules;
}

}  // namespace

Status ValidateVideoReferenceMedia(const std::optional<VideoCapabilityConfig>& video,
                                   const TaskInput& task) {
  // Without a section there is nothing to compile, so the refusal comes before the slots are
  // searched and none is spent on it.
  if (!video) return TaskRefuse(kUnusableSection);
  return RecentVideoRules(video, task.config).CheckReferenceMedia(task);
}

Status ValidateVideoTaskParameters(const std::optional<VideoCapabilityConfig>& video,
                                   const TaskInput& task) {
  if (!video) return TaskRefuse(kUnusableSection);
  return RecentVideoRules(video, task.config).CheckParameters(task);
}

// The full check of media and parameters. The two functions above each cover one half, for steps
// that have just that part to verify.
Status ValidateVideoTask(const std::optional<VideoCapabilityConfig>& video, const TaskInput& task) {
  if (!video) return TaskRefuse(kUnusableSection);
  return RecentVideoRules(video, task.config).Check(task);
}

}  // namespace zolvex::modelcatalog
