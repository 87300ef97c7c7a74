/*
 * Plans how a video is cut into pieces for regeneration and moves that plan through JSON.
 * PlanCharacterReplacement turns shot changes into consecutive segments with reference windows;
 * ReplacementPlanJson and ReplacementPlanFromJson carry the plan between steps, with its ids
 * filled in elsewhere; ReplacementManifest then decodes it again and accepts it only when the
 * segments cover the video and each has its output. The JSON decoders share small readers that
 * leave a field at its default when the key is absent.
 */
#include "task/replacement_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>

#include "kernel/json.h"

namespace zolvex::task {
namespace {

namespace json = boost::json;

constexpr char kDurationLimitsInvalid[] = "人物替换模型时长配置无效";
constexpr char kMediaLimitsInvalid[] = "人物替换模型媒体上限配置无效";
constexpr char kPlanJsonInvalid[] = "人物替换片段记录无法读取";
// A reference clip prefers at least this shorter side and this area, and
// never a longer side beyond the cap.
constexpr double kPreferredShortSide = 300;
constexpr double kPreferredArea = 409'600;
constexpr double kLongSideCap = 2000;

int EvenUp(int v) { return v % 2 == 0 ? v : v + 1; }

// The even number nearest to v inside [lo, hi]; lo when there is none.
int EvenWithin(int v, int lo, int hi) {
  // Both ends are pulled inward to even numbers, and the max keeps the bounds in the order
  // std::clamp requires. With lo = hi = 3 they become 4 and 4, so the result is 4, which the
  // caller's range check then refuses.
  const int even_lo = EvenUp(lo);
  const int even_hi = hi % 2 == 0 ? hi : hi - 1;
  return std::clamp(v, even_lo, std::max(even_lo, even_hi));
}

// An absent or null key leaves *out as it was, which is how defaults and base values survive
// decoding. The conversion must be exact: 2.0 is read as 2, while 1.5 or a string is an error.
Status PlanInt(const json::object& o, std::string_view key, int64_t* out) {
  const json::value* v = JsonFind(o, key);
  if (v == nullptr || v->is_null()) return Ok();
  boost::system::error_code ec;
  const auto n = v->to_number<int64_t>(ec);
  if (ec) return Fail(std::string(key) + " is not an integer");
  *out = n;
  return Ok();
}
Status PlanInt(const json::object& o, std::string_view key, int* out) {
  // Starting from the current value keeps it when the key is absent. The 64-bit pointer selects
  // the other overload, so this call does not recurse.
  int64_t wide = *out;
  ZX_RETURN_IF_ERROR(PlanInt(o, key, &wide));
  if (wide < INT32_MIN || wide > INT32_MAX) return Fail(std::string(key) + " is out of range");
  *out = static_cast<int>(wide);
  return Ok();
}
Status PlanDouble(const json::object& o, std::string_view key, double* out) {
  const json::value* v = JsonFind(o, key);
  if (v == nullptr || v->is_null()) return Ok();
  boost::system::error_code ec;
  const auto n = v->to_number<double>(ec);
  if (ec) return Fail(std::string(key) + " is not a number");
  *out = n;
  return Ok();
}
Status PlanText(const json::object& o, std::string_view key, std::string* out) {
  const json::value* v = JsonFind(o, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(std::string(key) + " is not text");
  *out = std::string(v->get_string());
  return Ok();
}

}  // namespace

Status ReplacementLimits::Validate() const {
  // The ceiling must be at least 5 seconds even when min_seconds is lower: the defaults 2, 4 and
  // 15 pass, but lowering max_seconds to 4 fails although it still equals min_seconds.
  if (!(min_ref_seconds > 0 && min_seconds >= min_ref_seconds &&
        max_seconds >= std::max(min_seconds, 5) && max_seconds <= 15)) {
    return Fail(kDurationLimitsInvalid);
  }
  if (!(min_video_width > 1 && min_video_height > 1 && max_video_width >= min_video_width &&
        max_video_height >= min_video_height && min_video_aspect > 0 &&
        min_video_aspect <= max_video_aspect && max_video_bytes > 0 && max_image_bytes > 0)) {
    return Fail(kMediaLimitsInvalid);
  }
  return Ok();
}

Result<std::pair<int, int>> ReplacementLimits::ReferenceScaleDimensions(int width,
                                                                        int height) const {
  ZX_RETURN_IF_ERROR(Validate());
  if (width <= 0 || height <= 0) return Fail("视频缺少有效宽高");
  const double w = width, h = height;
  // lo is the smallest scale that brings both sides up to their minimum and hi the largest that
  // keeps both within their maximum. If lo exceeds hi no single scale fits, and std::clamp below
  // would have invalid bounds.
  const double lo = std::max(min_video_width / w, min_video_height / h);
  const double hi = std::min(max_video_width / w, max_video_height / h);
  if (lo > hi) return Fail("原视频尺寸无法缩放到模型要求的参考宽高范围");
  // The source size is the starting point, raised when the short side or the area is too small.
  // For 320x240 the candidates are 1, 1.25 and about 2.31, so the result is 740x554.
  double scale =
      std::max({1.0, kPreferredShortSide / std::min(w, h), std::sqrt(kPreferredArea / (w * h))});
  // The order sets the priority: the long side cap overrides the preferred sizes, and the model's
  // own limits override the cap.
  scale = std::min(scale, kLongSideCap / std::max(w, h));
  scale = std::clamp(scale, lo, hi);
  auto side = [&](double v, int min, int max) {
    // Halving before rounding and doubling after gives the nearest even number: 739.01 becomes
    // 740, not 739.
    const int even = 2 * static_cast<int>(std::llround(v * scale / 2));
    return EvenWithin(even, min, max);
  };
  const int rw = side(w, min_video_width, max_video_width);
  const int rh = side(h, min_video_height, max_video_height);
  if (rw < min_video_width || rw > max_video_width || rh < min_video_height ||
      rh > max_video_height) {
    return Fail("参考片段缩放尺寸超出模型要求范围");
  }
  return std::pair<int, int>(rw, rh);
}

// `base` is a copy that the decoded members overwrite. Whether the resulting limits make sense
// together is left to Validate, which is not called here.
Result<ReplacementLimits> ReplacementLimitsFromJson(const json::value& v, ReplacementLimits base) {
  if (!v.is_object()) return Fail("limits are not an object");
  const json::object& o = v.get_object();
  ZX_RETURN_IF_ERROR(PlanInt(o, "minSeconds", &base.min_seconds));
  ZX_RETURN_IF_ERROR(PlanInt(o, "maxSeconds", &base.max_seconds));
  ZX_RETURN_IF_ERROR(PlanInt(o, "minRefSeconds", &base.min_ref_seconds));
  if (const json::value* r = JsonFind(o, "resolutions"); r && !r->is_null()) {
    if (!r->is_array()) return Fail("resolutions is not a list");
    base.resolutions.clear();
    for (const json::value& item : r->get_array()) {
      if (!item.is_string()) return Fail("resolutions holds a non-text value");
      base.resolutions.emplace_back(item.get_string());
    }
  }
  ZX_RETURN_IF_ERROR(PlanText(o, "defaultQuality", &base.default_quality));
  ZX_RETURN_IF_ERROR(PlanInt(o, "maxImageBytes", &base.max_image_bytes));
  ZX_RETURN_IF_ERROR(PlanInt(o, "maxVideoBytes", &base.max_video_bytes));
  ZX_RETURN_IF_ERROR(PlanInt(o, "minVideoWidth", &base.min_video_width));
  ZX_RETURN_IF_ERROR(PlanInt(o, "maxVideoWidth", &base.max_video_width));
  ZX_RETURN_IF_ERROR(PlanInt(o, "minVideoHeight", &base.min_video_height));
  ZX_RETURN_IF_ERROR(PlanInt(o, "maxVideoHeight", &base.max_video_height));
  ZX_RETURN_IF_ERROR(PlanDouble(o, "minVideoAspect", &base.min_video_aspect));
  ZX_RETURN_IF_ERROR(PlanDouble(o, "maxVideoAspect", &base.max_video_aspect));
  return base;
}

json::value ReplacementPlanJson(const ReplacementPlan& p) {
  json::array segments;
  for (const ReplacementSegment& s : p.segments) {
    json::object o{{"startFrame", s.start_frame},
                   {"endFrame", s.end_frame},
                   {"referenceStartFrame", s.reference_start_frame},
                   {"referenceEndFrame", s.reference_end_frame},
                   {"referenceFrames", s.reference_frames},
                   {"generationSeconds", s.generation_seconds}};
    // Empty ids are left out, and the decoder gives back an empty string for a missing key, so the
    // round trip loses nothing.
    if (!s.resource_id.empty()) o["resourceId"] = s.resource_id;
    if (!s.task_id.empty()) o["taskId"] = s.task_id;
    if (!s.output_resource_id.empty()) o["outputResourceId"] = s.output_resource_id;
    segments.push_back(std::move(o));
  }
  json::object o{{"version", p.version}, {"sourceResourceId", p.source_resource_id},
                 {"width", p.width},     {"height", p.height},
                 {"fps", p.fps},         {"frameCount", p.frame_count}};
  // Zero stands for a limit that was not recorded. It is omitted and decodes back to zero, and for
  // max_seconds ReplacementManifest then assumes 15.
  if (p.min_seconds != 0) o["minSeconds"] = p.min_seconds;
  if (p.max_seconds != 0) o["maxSeconds"] = p.max_seconds;
  if (p.min_ref_seconds != 0) o["minRefSeconds"] = p.min_ref_seconds;
  if (p.min_video_aspect != 0) o["minVideoAspect"] = p.min_video_aspect;
  if (p.max_video_aspect != 0) o["maxVideoAspect"] = p.max_video_aspect;
  o["segments"] = std::move(segments);
  return o;
}

Result<ReplacementPlan> ReplacementPlanFromJson(const json::value& v) {
  auto read = [&]() -> Result<ReplacementPlan> {
    if (!v.is_object()) return Fail("plan is not an object");
    const json::object& o = v.get_object();
    ReplacementPlan p;
    ZX_RETURN_IF_ERROR(PlanInt(o, "version", &p.version));
    ZX_RETURN_IF_ERROR(PlanText(o, "sourceResourceId", &p.source_resource_id));
    ZX_RETURN_IF_ERROR(PlanInt(o, "width", &p.width));
    ZX_RETURN_IF_ERROR(PlanInt(o, "height", &p.height));
    ZX_RETURN_IF_ERROR(PlanInt(o, "fps", &p.fps));
    ZX_RETURN_IF_ERROR(PlanInt(o, "frameCount", &p.frame_count));
    ZX_RETURN_IF_ERROR(PlanInt(o, "minSeconds", &p.min_seconds));
    ZX_RETURN_IF_ERROR(PlanInt(o, "maxSeconds", &p.max_seconds));
    ZX_RETURN_IF_ERROR(PlanInt(o, "minRefSeconds", &p.min_ref_seconds));
    ZX_RETURN_IF_ERROR(PlanDouble(o, "minVideoAspect", &p.min_video_aspect));
    ZX_RETURN_IF_ERROR(PlanDouble(o, "maxVideoAspect", &p.max_video_aspect));
    const json::value* segments = JsonFind(o, "segments");
    if (segments != nullptr && !segments->is_null()) {
      if (!segments->is_array()) return Fail("segments is not a list");
      for (const json::value& item : segments->get_array()) {
        if (!item.is_object()) return Fail("a segment is not an object");
        const json::object& so = item.get_object();
        ReplacementSegment s;
        ZX_RETURN_IF_ERROR(PlanInt(so, "startFrame", &s.start_frame));
        ZX_RETURN_IF_ERROR(PlanInt(so, "endFrame", &s.end_frame));
        ZX_RETURN_IF_ERROR(PlanInt(so, "referenceStartFrame", &s.reference_start_frame));
        ZX_RETURN_IF_ERROR(PlanInt(so, "referenceEndFrame", &s.reference_end_frame));
        ZX_RETURN_IF_ERROR(PlanInt(so, "referenceFrames", &s.reference_frames));
        ZX_RETURN_IF_ERROR(PlanInt(so, "generationSeconds", &s.generation_seconds));
        ZX_RETURN_IF_ERROR(PlanText(so, "resourceId", &s.resource_id));
        ZX_RETURN_IF_ERROR(PlanText(so, "taskId", &s.task_id));
        ZX_RETURN_IF_ERROR(PlanText(so, "outputResourceId", &s.output_resource_id));
        p.segments.push_back(std::move(s));
      }
    }
    return p;
  };
  auto plan = read();
  if (!plan) return Fail(Error::WithIdentity(Error::New(kPlanJsonInvalid), plan.error()));
  return plan;
}

Result<ReplacementPlan> ReplacementManifest(const WorkflowNode& node) {
  constexpr size_t kManifestLimit = 262'144;
  const std::string text = JsonString(node.config, "manifest").value_or("");
  if (text.empty() || text.size() > kManifestLimit) return Fail(kPlanJsonInvalid);
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(Error::WithIdentity(Error::New(kPlanJsonInvalid), parsed.error()));
  ZX_ASSIGN_OR_RETURN(ReplacementPlan plan, ReplacementPlanFromJson(*parsed));
  // The decoder checks kinds, not meaning, so values are checked here, with the same frame rate
  // bounds as the planner. The test for no segments must come before front() and back() are used.
  if (plan.version != 1 || plan.source_resource_id.empty() || plan.width <= 0 || plan.height <= 0 ||
      plan.fps < 24 || plan.fps > 60 || plan.frame_count <= 0 || plan.segments.empty()) {
    return Fail("人物替换准备记录无效");
  }
  if (plan.segments.front().start_frame != 0 ||
      plan.segments.back().end_frame != plan.frame_count) {
    return Fail("人物替换时间轴没有覆盖完整视频");
  }
  const int64_t max_reference = int64_t{plan.max_seconds > 0 ? plan.max_seconds : 15} * plan.fps;
  int64_t next = 0;
  for (const ReplacementSegment& s : plan.segments) {
    // Each segment must start where the previous one ended; together with the check on the first
    // start and the last end, this puts each frame in exactly one segment.
    if (s.start_frame != next || s.end_frame <= s.start_frame || s.resource_id.empty()) {
      return Fail("人物替换片段不连续或缺少持久资源");
    }
    next = s.end_frame;
    // The window must contain the segment and stay inside the video. reference_frames may exceed
    // the window but not fall short of it.
    if (s.reference_start_frame < 0 || s.reference_start_frame > s.start_frame ||
        s.reference_end_frame < s.end_frame || s.reference_end_frame > plan.frame_count ||
        s.reference_frames < s.reference_end_frame - s.reference_start_frame ||
        s.reference_frames > max_reference) {
      return Fail("人物替换片段超出模型时间范围");
    }
  }
  // A separate pass, so a broken timeline anywhere is reported before a segment that is merely
  // unfinished.
  for (const ReplacementSegment& s : plan.segments) {
    if (s.output_resource_id.empty()) return Fail("人物替换仍有未完成的生成片段");
  }
  return plan;
}

Result<int> ReplacementFPS(double rate) {
  if (!std::isfinite(rate) || rate <= 0) return Fail("无法读取视频的真实帧率");
  const int64_t rounded = std::llround(rate);
  if (rounded > 60) return 60;
  if (rounded < 25) return 24;
  return static_cast<int>(rounded);
}

// Shots are split into pieces of near equal length, each short enough to leave room for padding.
// The ids and source_resource_id stay empty for the caller to fill in, so a fresh plan does not
// yet pass ReplacementManifest.
Result<ReplacementPlan> PlanCharacterReplacement(int width, int height, int fps,
                                                 int64_t frame_count,
                                                 const std::vector<int64_t>& shot_changes,
                                                 int max_segments,
                                                 const ReplacementLimits& limits) {
  // With the frame rate check below, these bounds keep longest_piece above zero and the division
  // by it valid: even at one second and 24 fps it is 24 - 12 = 12 frames.
  if (limits.min_ref_seconds <= 0 || limits.min_seconds <= 0 ||
      limits.max_seconds < limits.min_seconds || limits.max_seconds < limits.min_ref_seconds) {
    return Fail("人物替换模型时长范围无效");
  }
  const int w = EvenUp(width), h = EvenUp(height);
  const double aspect = h > 0 ? static_cast<double>(w) / h : 0;
  if (w < limits.min_video_width || w > limits.max_video_width || h < limits.min_video_height ||
      h > limits.max_video_height || aspect < limits.min_video_aspect ||
      aspect > limits.max_video_aspect) {
    return Fail(
        fmt::format("当前模型支持宽高2–8192像素、宽高比{:.2g}–{:.2g}的视频，请先调整超出范围的素材",
                    limits.min_video_aspect, limits.max_video_aspect));
  }
  if (fps < 24 || fps > 60 || frame_count <= 0 || frame_count > int64_t{fps} * 3600 ||
      max_segments < 1 || max_segments > 100) {
    return Fail("视频时间轴或最多生成片段数无效");
  }
  std::vector<int64_t> cuts;
  // 0 and frame_count are accepted but dropped, because both are added as the outer cuts below.
  // With 240 frames, {30, 30, 120} becomes 0, 30, 120, 240.
  for (int64_t f : shot_changes) {
    if (f < 0 || f > frame_count) return Fail("镜头边界超出原视频范围");
    if (f > 0 && f < frame_count) cuts.push_back(f);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  cuts.insert(cuts.begin(), 0);
  cuts.push_back(frame_count);

  ReplacementPlan plan;
  plan.width = w;
  plan.height = h;
  plan.fps = fps;
  plan.frame_count = frame_count;
  plan.min_seconds = limits.min_seconds;
  plan.max_seconds = limits.max_seconds;
  plan.min_ref_seconds = limits.min_ref_seconds;
  plan.min_video_aspect = limits.min_video_aspect;
  plan.max_video_aspect = limits.max_video_aspect;

  const int64_t pad = fps / 4;  // a quarter second on each side
  const int64_t max_reference = int64_t{limits.max_seconds} * fps;
  const int64_t min_reference = int64_t{limits.min_ref_seconds} * fps;
  // Room for the padding on both sides is taken off first: at 24 fps and 15 seconds, 360 - 12 =
  // 348 frames. A 960-frame shot then needs 3 pieces, rounded up.
  const int64_t longest_piece = max_reference - 2 * pad;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    const int64_t shot_start = cuts[i], shot_end = cuts[i + 1];
    const int64_t length = shot_end - shot_start;
    const int64_t pieces = (length + longest_piece - 1) / longest_piece;
    for (int64_t k = 0; k < pieces; ++k) {
      ReplacementSegment s;
      // Multiplying before dividing spreads the remainder, and a piece ends on the same value the
      // next one starts with: 1000 frames in 3 pieces are cut at 333 and 666.
      s.start_frame = shot_start + length * k / pieces;
      s.end_frame = shot_start + length * (k + 1) / pieces;
      // The padding is cut off at the shot's ends so that a window does not show a neighbouring
      // shot. Within a 960-frame shot the middle piece 320-640 gets the window 314-646.
      s.reference_start_frame = std::max(shot_start, s.start_frame - pad);
      s.reference_end_frame = std::min(shot_end, s.end_frame + pad);
      // Only the count is raised for a short window; its ends stay put. At 24 fps a 30-frame
      // window is given 48 reference frames.
      s.reference_frames = std::max(s.reference_end_frame - s.reference_start_frame, min_reference);
      if (s.reference_frames > max_reference) return Fail("准备片段超过模型参考时长限制");
      // Whole seconds, rounded up: 332 frames at 24 fps give 14, and 48 frames give 2, which a
      // min_seconds of 4 raises to 4.
      s.generation_seconds =
          std::max(static_cast<int>((s.reference_frames + fps - 1) / fps), limits.min_seconds);
      plan.segments.push_back(std::move(s));
    }
  }
  // The plan is refused whole rather than shortened, since dropping pieces would leave frames
  // uncovered.
  if (plan.segments.size() > static_cast<size_t>(max_segments)) {
    return Fail(fmt::format("视频需要超过{}个生成片段，已在付费前停止；请提高片段上限或缩短输入",
                            max_segments));
  }
  return plan;
}

}  // namespace zolvex::task
