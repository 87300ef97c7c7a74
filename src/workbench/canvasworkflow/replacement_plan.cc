/*
 * Turns a source video's size, frame rate, length and shot changes into a list of frame ranges to
 * regenerate, and checks such a list again once it has been stored. Planning settles the limits
 * first, splits each shot on its own, and records the settled limits in the plan, so the later
 * check works from the same numbers. That check reuses the planner for the header fields and then
 * walks the pieces in order. A separate path sizes reference clips from the limits and the source
 * size, without a plan. Failures come back as error values, and no state is kept between calls.
 */
#include "workbench/canvasworkflow/replacement_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "workbench/canvasworkflow/json_fields.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;

// A reference clip prefers at least this shorter side and this area, and
// never a longer side beyond the cap.
constexpr double kPreferredShortSide = 300;
constexpr double kPreferredArea = 409'600;
constexpr double kLongSideCap = 2000;
// Bounds both the max_segments a caller may ask for and the number of pieces a stored plan may
// hold.
constexpr int64_t kMaxSegments = 100;
// Compared with std::string::size(), so it counts bytes, not characters.
constexpr size_t kMaxIDBytes = 128;

using fields::EvenDown;
using fields::EvenUp;
using fields::ReadDouble;
using fields::ReadInt;
using fields::ReadText;

// Rounds up for a >= 0 and b > 0: 246 frames at 24 per second give (246 + 23) / 24 = 11 seconds. A
// zero b would divide by zero, so the frame rate has to be checked before it gets here.
int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// The defaults with the plan's own durations and aspect range laid over.
ReplacementLimits PlanLimits(int64_t min_seconds, int64_t max_seconds, int64_t min_ref_seconds,
                             double min_aspect, double max_aspect) {
  // A zero, negative or NaN argument fails its > 0 test and leaves the default in place, which is
  // how a plan stored without limits of its own is read. Limits with no parameter here, such as
  // resolutions and byte sizes, stay at their defaults.
  ReplacementLimits l;
  if (min_seconds > 0) l.min_seconds = min_seconds;
  if (max_seconds > 0) l.max_seconds = max_seconds;
  if (min_ref_seconds > 0) l.min_ref_seconds = min_ref_seconds;
  if (min_aspect > 0) l.min_video_aspect = min_aspect;
  if (max_aspect > 0) l.max_video_aspect = max_aspect;
  return l;
}

}  // namespace

bool ReplacementLimits::SupportsQuality(std::string_view quality) const {
  // Only the argument is normalised; the entries of resolutions are compared as they stand, so
  // they must be lower-case and without outer spaces to match.
  const std::string q = ToLowerAscii(Trim(quality));
  return std::find(resolutions.begin(), resolutions.end(), q) != resolutions.end();
}

Status ReplacementLimits::Validate() const {
  // The required order is 0 < reference minimum <= generation minimum <= maximum, with the maximum
  // itself from 5 to 15. A maximum of 4 is refused even when the minimum is also 4.
  if (!(min_ref_seconds > 0 && min_seconds >= min_ref_seconds &&
        max_seconds >= std::max<int64_t>(min_seconds, 5) && max_seconds <= 15)) {
    return Fail("人物替换模型时长配置无效");
  }
  // The condition lists what must hold and is then negated, so a NaN aspect, for which every
  // comparison is false, is refused too.
  if (!(min_video_width >= 2 && min_video_height >= 2 && max_video_width >= min_video_width &&
        max_video_height >= min_video_height && min_video_aspect > 0 &&
        min_video_aspect <= max_video_aspect && max_video_bytes > 0 && max_image_bytes > 0)) {
    return Fail("人物替换模型媒体上限配置无效");
  }
  return Ok();
}

Result<std::pair<int64_t, int64_t>> ReplacementLimits::ReferenceScaleDimensions(
    int64_t width, int64_t height) const {
  // Runs first because the clamping below relies on each minimum being no larger than its maximum.
  ZX_RETURN_IF_ERROR(Validate());
  if (width <= 0 || height <= 0) return Fail("视频缺少有效宽高");
  const double w = static_cast<double>(width), h = static_cast<double>(height);
  // One scale serves both sides to keep the aspect ratio. lo is the smallest scale at which both
  // sides reach their minimum, hi the largest at which neither passes its maximum; the two can
  // cross even when each side's own range is valid.
  const double lo = std::max(min_video_width / w, min_video_height / h);
  const double hi = std::min(max_video_width / w, max_video_height / h);
  if (lo > hi) return Fail("原视频尺寸无法缩放到模型要求的参考宽高范围");
  // The 1.0 means the preferences can only enlarge. For 480x270 the short side asks for 1.11 and
  // the area for 1.78; the larger wins and gives about 853x480, which becomes 854x480.
  double scale =
      std::max({1.0, kPreferredShortSide / std::min(w, h), std::sqrt(kPreferredArea / (w * h))});
  // Comes after the enlargement so the cap can undo it or shrink a large source: 3840x2160 gets
  // 2000 / 3840 = 0.52, or 2000x1125 before rounding.
  scale = std::min(scale, kLongSideCap / std::max(w, h));
  // The model's own range is applied last and so overrides both the preferences and the cap.
  scale = std::min(std::max(scale, lo), hi);
  // Halving, rounding and doubling gives the nearest even number, so 1125 becomes 2 * 563 = 1126.
  // Rounding may step just past a bound, hence the second clamp to even bounds.
  auto side = [&](double v, int64_t min, int64_t max) {
    int64_t even = 2 * static_cast<int64_t>(std::round(v * scale / 2));
    even = std::max(even, EvenUp(min));
    return std::min(even, EvenDown(max));
  };
  const int64_t rw = side(w, min_video_width, max_video_width);
  const int64_t rh = side(h, min_video_height, max_video_height);
  // Still needed after the clamps: a range such as 101 to 101 holds no even number, and the width
  // then ends at 100.
  if (rw < min_video_width || rw > max_video_width || rh < min_video_height ||
      rh > max_video_height) {
    return Fail("参考片段缩放尺寸超出模型要求范围");
  }
  return std::pair<int64_t, int64_t>(rw, rh);
}

json::value ReplacementLimitsToJson(const ReplacementLimits& l) {
  json::array resolutions;
  for (const std::string& r : l.resolutions) resolutions.emplace_back(r);
  return json::object{
      {"minSeconds", l.min_seconds},          {"maxSeconds", l.max_seconds},
      {"minRefSeconds", l.min_ref_seconds},   {"resolutions", std::move(resolutions)},
      {"defaultQuality", l.default_quality},  {"maxImageBytes", l.max_image_bytes},
      {"maxVideoBytes", l.max_video_bytes},   {"minVideoWidth", l.min_video_width},
      {"maxVideoWidth", l.max_video_width},   {"minVideoHeight", l.min_video_height},
      {"maxVideoHeight", l.max_video_height}, {"minVideoAspect", l.min_video_aspect},
      {"maxVideoAspect", l.max_video_aspect}};
}

// Takes base by value and returns it changed, so a failure halfway never leaves the caller with a
// partly overlaid set. The result is not checked for consistency here; that is the work of
// Validate().
Result<ReplacementLimits> ReplacementLimitsFromJson(const json::value& v, ReplacementLimits base) {
  if (!v.is_object()) return Fail("limits are not an object");
  const json::object& o = v.get_object();
  ZX_RETURN_IF_ERROR(ReadInt(o, "minSeconds", &base.min_seconds));
  ZX_RETURN_IF_ERROR(ReadInt(o, "maxSeconds", &base.max_seconds));
  ZX_RETURN_IF_ERROR(ReadInt(o, "minRefSeconds", &base.min_ref_seconds));
  // A list replaces the base list as a whole instead of adding to it, and an empty list leaves no
  // supported quality. A missing or null member keeps the base.
  if (const json::value* r = JsonFind(o, "resolutions"); r && !r->is_null()) {
    if (!r->is_array()) return Fail("resolutions is not a list");
    base.resolutions.clear();
    for (const json::value& item : r->get_array()) {
      if (!item.is_string()) return Fail("resolutions holds a non-text value");
      base.resolutions.emplace_back(item.get_string());
    }
  }
  ZX_RETURN_IF_ERROR(ReadText(o, "defaultQuality", &base.default_quality));
  ZX_RETURN_IF_ERROR(ReadInt(o, "maxImageBytes", &base.max_image_bytes));
  ZX_RETURN_IF_ERROR(ReadInt(o, "maxVideoBytes", &base.max_video_bytes));
  ZX_RETURN_IF_ERROR(ReadInt(o, "minVideoWidth", &base.min_video_width));
  ZX_RETURN_IF_ERROR(ReadInt(o, "maxVideoWidth", &base.max_video_width));
  ZX_RETURN_IF_ERROR(ReadInt(o, "minVideoHeight", &base.min_video_height));
  ZX_RETURN_IF_ERROR(ReadInt(o, "maxVideoHeight", &base.max_video_height));
  ZX_RETURN_IF_ERROR(ReadDouble(o, "minVideoAspect", &base.min_video_aspect));
  ZX_RETURN_IF_ERROR(ReadDouble(o, "maxVideoAspect", &base.max_video_aspect));
  return base;
}

json::value ReplacementPlanToJson(const ReplacementPlan& p) {
  json::array segments;
  for (const ReplacementSegment& s : p.segments) {
    json::object o{{"startFrame", s.start_frame},
                   {"endFrame", s.end_frame},
                   {"referenceStartFrame", s.reference_start_frame},
                   {"referenceEndFrame", s.reference_end_frame},
                   {"referenceFrames", s.reference_frames},
                   {"generationSeconds", s.generation_seconds}};
    if (!s.resource_id.empty()) o["resourceId"] = s.resource_id;
    if (!s.task_id.empty()) o["taskId"] = s.task_id;
    if (!s.output_resource_id.empty()) o["outputResourceId"] = s.output_resource_id;
    segments.push_back(std::move(o));
  }
  json::object o{{"version", p.version}, {"sourceResourceId", p.source_resource_id},
                 {"width", p.width},     {"height", p.height},
                 {"fps", p.fps},         {"frameCount", p.frame_count}};
  // Zero stands for "not set" and PlanLimits reads it as the default, so leaving the member out
  // loses nothing.
  if (p.min_seconds != 0) o["minSeconds"] = p.min_seconds;
  if (p.max_seconds != 0) o["maxSeconds"] = p.max_seconds;
  if (p.min_ref_seconds != 0) o["minRefSeconds"] = p.min_ref_seconds;
  if (p.min_video_aspect != 0) o["minVideoAspect"] = p.min_video_aspect;
  if (p.max_video_aspect != 0) o["maxVideoAspect"] = p.max_video_aspect;
  o["segments"] = std::move(segments);
  return o;
}

Result<ReplacementPlan> ReplacementPlanFromJson(const json::value& v) {
  // The lambda gathers the different read failures in one place, so the caller below can wrap
  // whichever occurs in a single message.
  auto read = [&]() -> Result<ReplacementPlan> {
    if (!v.is_object()) return Fail("plan is not an object");
    const json::object& o = v.get_object();
    ReplacementPlan p;
    // Replaces the member default of 1, so a record without a version reads as 0 and is later
    // refused by ValidatePreparedReplacementPlan.
    p.version = 0;
    ZX_RETURN_IF_ERROR(ReadInt(o, "version", &p.version));
    ZX_RETURN_IF_ERROR(ReadText(o, "sourceResourceId", &p.source_resource_id));
    ZX_RETURN_IF_ERROR(ReadInt(o, "width", &p.width));
    ZX_RETURN_IF_ERROR(ReadInt(o, "height", &p.height));
    ZX_RETURN_IF_ERROR(ReadInt(o, "fps", &p.fps));
    ZX_RETURN_IF_ERROR(ReadInt(o, "frameCount", &p.frame_count));
    ZX_RETURN_IF_ERROR(ReadInt(o, "minSeconds", &p.min_seconds));
    ZX_RETURN_IF_ERROR(ReadInt(o, "maxSeconds", &p.max_seconds));
    ZX_RETURN_IF_ERROR(ReadInt(o, "minRefSeconds", &p.min_ref_seconds));
    ZX_RETURN_IF_ERROR(ReadDouble(o, "minVideoAspect", &p.min_video_aspect));
    ZX_RETURN_IF_ERROR(ReadDouble(o, "maxVideoAspect", &p.max_video_aspect));
    const json::value* segments = JsonFind(o, "segments");
    if (segments != nullptr && !segments->is_null()) {
      if (!segments->is_array()) return Fail("segments is not a list");
      for (const json::value& item : segments->get_array()) {
        if (!item.is_object()) return Fail("a segment is not an object");
        const json::object& so = item.get_object();
        ReplacementSegment s;
        ZX_RETURN_IF_ERROR(ReadInt(so, "startFrame", &s.start_frame));
        ZX_RETURN_IF_ERROR(ReadInt(so, "endFrame", &s.end_frame));
        ZX_RETURN_IF_ERROR(ReadInt(so, "referenceStartFrame", &s.reference_start_frame));
        ZX_RETURN_IF_ERROR(ReadInt(so, "referenceEndFrame", &s.reference_end_frame));
        ZX_RETURN_IF_ERROR(ReadInt(so, "referenceFrames", &s.reference_frames));
        ZX_RETURN_IF_ERROR(ReadInt(so, "generationSeconds", &s.generation_seconds));
        ZX_RETURN_IF_ERROR(ReadText(so, "resourceId", &s.resource_id));
        ZX_RETURN_IF_ERROR(ReadText(so, "taskId", &s.task_id));
        ZX_RETURN_IF_ERROR(ReadText(so, "outputResourceId", &s.output_resource_id));
        p.segments.push_back(std::move(s));
      }
    }
    return p;
  };
  auto plan = read();
  if (!plan) {
    return Fail(Error::WithIdentity(Error::New("人物替换片段记录无法读取"), plan.error()));
  }
  return plan;
}

Result<int64_t> ReplacementFPS(double rate) {
  if (!std::isfinite(rate) || rate <= 0) return Fail("无法读取视频的真实帧率");
  // The cut to 1e9 comes before the cast because converting a double beyond the int64_t range is
  // undefined. Rounding precedes the clamp: 23.976 gives 24, 60.5 gives 61 and then 60, and 12 is
  // raised to 24.
  return std::clamp<int64_t>(static_cast<int64_t>(std::round(std::min(rate, 1e9))), 24, 60);
}

// Splits shot by shot, so no piece or reference window crosses a cut. The source and resource ids
// stay empty in the result; the caller must fill them before the plan can pass
// ValidatePreparedReplacementPlan.
Result<ReplacementPlan> PlanCharacterReplacement(int64_t width, int64_t height, int64_t fps,
                                                 int64_t frame_count,
                                                 const std::vector<int64_t>& cuts,
                                                 int64_t max_segments,
                                                 const std::optional<ReplacementLimits>& given) {
  const ReplacementLimits l =
      given ? PlanLimits(given->min_seconds, given->max_seconds, given->min_ref_seconds,
                         given->min_video_aspect, given->max_video_aspect)
            : ReplacementLimits{};
  ReplacementPlan plan;
  plan.version = 1;
  plan.width = EvenUp(width);
  plan.height = EvenUp(height);
  plan.fps = fps;
  plan.frame_count = frame_count;
  // The settled values are stored, not the ones passed in, so a later check does not depend on the
  // defaults or on the model configuration of that moment.
  plan.min_seconds = l.min_seconds;
  plan.max_seconds = l.max_seconds;
  plan.min_ref_seconds = l.min_ref_seconds;
  plan.min_video_aspect = l.min_video_aspect;
  plan.max_video_aspect = l.max_video_aspect;

  // A maximum of at least 5 also keeps the divisor f * (max_seconds - 1) further down above zero.
  if (!(l.min_ref_seconds >= 1 && l.min_seconds >= l.min_ref_seconds &&
        l.max_seconds >= std::max<int64_t>(l.min_seconds, 5) && l.max_seconds <= 15)) {
    return Fail("人物替换模型时长范围无效");
  }
  // Uses the size as given, before rounding to even. The zero test avoids a division by zero; the
  // range check that follows refuses such a height.
  const double aspect = height != 0 ? static_cast<double>(width) / static_cast<double>(height) : 0;
  if (width < 2 || width > 8192 || height < 2 || height > 8192 || aspect < l.min_video_aspect ||
      aspect > l.max_video_aspect) {
    return Fail(
        fmt::format("当前模型支持宽高2–8192像素、宽高比{:.2g}–{:.2g}的视频，请先调整超出范围的素材",
                    l.min_video_aspect, l.max_video_aspect));
  }
  // The frame rate is tested first, so fps * 3600, an hour of frames, is only computed for a small
  // fps and cannot overflow.
  if (fps < 24 || fps > 60 || frame_count < 1 || frame_count > fps * 3600 || max_segments < 1 ||
      max_segments > kMaxSegments) {
    return Fail("视频时间轴或最多生成片段数无效");
  }
  std::vector<int64_t> bounds = {0, frame_count};
  for (int64_t cut : cuts) {
    if (cut < 0 || cut > frame_count) return Fail("镜头边界超出原视频范围");
    // Cuts at either end add nothing, since 0 and frame_count are already bounds. Cuts may come in
    // any order and repeat; sorting puts equal ones side by side, and the empty shot between them
    // is skipped.
    if (cut > 0 && cut < frame_count) bounds.push_back(cut);
  }
  std::sort(bounds.begin(), bounds.end());

  const int64_t f = fps;
  const int64_t longest = f * l.max_seconds;
  // A quarter second on each side, rounded down: 6 frames at 24, 7 at 30. Both sides together add
  // at most half a second, which fits in the second kept free when a long shot is divided.
  const int64_t context = f / 4;
  for (size_t b = 0; b + 1 < bounds.size(); ++b) {
    const int64_t u = bounds[b], v = bounds[b + 1];
    if (u == v) continue;
    const int64_t n = v - u;
    // The first try leaves a second of room for the reference context.
    int64_t p = n <= longest ? 1 : CeilDiv(n, f * (l.max_seconds - 1));
    for (;;) {
      // Counts the pieces of earlier shots too, because the limit applies to the whole video.
      if (static_cast<int64_t>(plan.segments.size()) + p > max_segments) {
        return Fail(fmt::format(
            "视频需要超过{}个生成片段，已在付费前停止；请提高片段上限或缩短输入", max_segments));
      }
      // Collected apart from the plan, so a split that does not fit leaves no pieces behind.
      std::vector<ReplacementSegment> pieces;
      bool fits = true;
      for (int64_t i = 0; i < p && fits; ++i) {
        ReplacementSegment s;
        // Multiplying before dividing makes each end equal the next start, and lengths differ by
        // at most one frame: 1000 frames in 11 pieces gives 90 or 91 each.
        s.start_frame = u + i * n / p;
        s.end_frame = u + (i + 1) * n / p;
        if (s.end_frame <= s.start_frame) return Fail("准备片段超过模型参考时长限制");
        s.reference_start_frame = std::max(u, s.start_frame - context);
        s.reference_end_frame = std::min(v, s.end_frame + context);
        // May exceed the window itself. A 30-frame shot at 24 fps has a 30-frame window but needs
        // 2 * 24 = 48 reference frames, and its 2 seconds are then raised to the generation
        // minimum of 4.
        s.reference_frames =
            std::max(f * l.min_ref_seconds, s.reference_end_frame - s.reference_start_frame);
        s.generation_seconds = std::max(l.min_seconds, CeilDiv(s.reference_frames, f));
        fits = s.reference_frames <= longest && s.generation_seconds <= l.max_seconds;
        pieces.push_back(std::move(s));
      }
      if (fits) {
        for (ReplacementSegment& s : pieces) plan.segments.push_back(std::move(s));
        break;
      }
      ++p;
    }
  }
  return plan;
}

// Checks run from the header to the pieces to the total coverage, and the first failure is
// returned.
Status ValidatePreparedReplacementPlan(bool outputs_required, const ReplacementPlan& p) {
  if (p.version != 1 || p.source_resource_id.empty() || p.source_resource_id.size() > kMaxIDBytes ||
      p.segments.empty() || p.segments.size() > static_cast<size_t>(kMaxSegments)) {
    return Fail("人物替换准备记录无效");
  }
  const ReplacementLimits l = PlanLimits(p.min_seconds, p.max_seconds, p.min_ref_seconds,
                                         p.min_video_aspect, p.max_video_aspect);
  // Called only for its checks on size, rate, length and limits; the pieces it plans are dropped.
  // It must come before the loop, which divides by p.fps.
  auto header =
      PlanCharacterReplacement(p.width, p.height, p.fps, p.frame_count, {}, kMaxSegments, l);
  if (!header) return Fail(header.error());
  int64_t cursor = 0;
  for (const ReplacementSegment& s : p.segments) {
    // Requiring each start to equal the previous end rules out gaps, overlaps and reordering in
    // one comparison.
    if (s.start_frame != cursor || s.end_frame <= s.start_frame || s.end_frame > p.frame_count ||
        s.reference_start_frame < 0 || s.reference_start_frame > s.start_frame ||
        s.reference_end_frame < s.end_frame || s.reference_end_frame > p.frame_count ||
        s.resource_id.empty() || s.resource_id.size() > kMaxIDBytes) {
      return Fail("人物替换片段不连续或缺少持久资源");
    }
    // Recomputes both derived numbers with the planner's formulas, so a stored value that was
    // altered on its own is caught.
    const int64_t want_frames =
        std::max(p.fps * l.min_ref_seconds, s.reference_end_frame - s.reference_start_frame);
    const int64_t want_seconds = std::max(l.min_seconds, CeilDiv(s.reference_frames, p.fps));
    if (s.reference_frames != want_frames || s.generation_seconds != want_seconds ||
        s.generation_seconds > l.max_seconds) {
      return Fail("人物替换片段超出模型时间范围");
    }
    if (outputs_required &&
        (s.output_resource_id.empty() || s.output_resource_id.size() > kMaxIDBytes)) {
      return Fail("人物替换仍有未完成的生成片段");
    }
    cursor = s.end_frame;
  }
  // The loop only proves that the pieces join up from frame 0; this catches a list that stops
  // early.
  if (cursor != p.frame_count) return Fail("人物替换时间轴没有覆盖完整视频");
  return Ok();
}

}  // namespace zolvex::canvasworkflow
