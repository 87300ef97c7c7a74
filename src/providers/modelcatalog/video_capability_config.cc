/*
 * Turns the video section of a capability document from JSON into a VideoCapabilityConfig and
 * back, checks its rules and answers questions about it. Decoding walks the members by key and
 * passes nested objects to helpers that fill the caller's config in place; it checks JSON types
 * but not ranges, so ValidateVideoCapabilityConfig has to run afterwards, before the numbers are
 * relied on. Validation merges counts through VideoReferencesForOperation, so the rules and later
 * queries see the same effective limits. The resolution functions work on text and match loosely
 * written requests to the names a section offers. No state is kept between calls.
 */
#include "providers/modelcatalog/video_capability_config.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/modelcatalog/ascii_fold.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/json_decode.h"

namespace zolvex::modelcatalog {

namespace json = boost::json;
using decode::Path;

namespace {

// Every broken rule in the validators goes out through here, so they all carry the same kind of
// error. Decoding failures do not: they report the JSON path instead of a message for the user.
Status VideoRefuse(std::string message) { return Fail(BadAuthRequest(std::move(message))); }

// When decode::Double succeeds without yielding a number, out keeps the value it had, so a default
// set by the caller survives.
Status DecodeFloat(const json::value& v, std::string_view path, double& out) {
  std::optional<double> d;
  ZX_RETURN_IF_ERROR(decode::Double(v, path, d));
  if (d) out = *d;
  return Ok();
}

// Keeps "not given" apart from zero: null leaves the optional as it was, while 0 sets it and later
// replaces the shared count. The number is read into a local first, so a failed read does not
// touch out.
Status DecodeOptionalInt(const json::value& v, std::string_view path, std::optional<int64_t>& out) {
  if (v.is_null()) return Ok();
  int64_t n = 0;
  ZX_RETURN_IF_ERROR(decode::Int(v, path, n));
  out = n;
  return Ok();
}

Status DecodeVideoSwitch(const json::value& v, std::string_view path, VideoBooleanConfig& s) {
  return decode::Members(v, path, [&](std::string_view key, const json::value& m) -> Status {
    if (key == "supported") return decode::Bool(m, Path(path, key), s.supported);
    if (key == "default") return decode::Bool(m, Path(path, key), s.default_value);
    return Ok();
  });
}

// Members are matched against lower-case names, and a key that matches none is skipped without an
// error, so a document with extra members still loads.
Status DecodeReferences(const json::value& v, std::string_view path, VideoReferenceConfig& r) {
  return decode::Members(v, path, [&](std::string_view key, const json::value& m) -> Status {
    std::string p = Path(path, key);
    struct IntField {
      const char* key;
      int64_t VideoReferenceConfig::*field;
    };
    // Each row ties a lower-case JSON key to the field it fills. The match is exact, so a row
    // containing a capital letter would never be found. A new integer limit needs a row here and a
    // line in ReferencesJson, or it is lost when the section is written back.
    static constexpr IntField kInts[] = {
        {"promptmaxchars", &VideoReferenceConfig::prompt_max_chars},
        {"promptmaxutf16units", &VideoReferenceConfig::prompt_max_utf16_units},
        {"minimages", &VideoReferenceConfig::min_images},
        {"maximages", &VideoReferenceConfig::max_images},
        {"maximagebytes", &VideoReferenceConfig::max_image_bytes},
        {"minimagewidth", &VideoReferenceConfig::min_image_width},
        {"maximagewidth", &VideoReferenceConfig::max_image_width},
        {"minimageheight", &VideoReferenceConfig::min_image_height},
        {"maximageheight", &VideoReferenceConfig::max_image_height},
        {"minimagepixels", &VideoReferenceConfig::min_image_pixels},
        {"maximagepixels", &VideoReferenceConfig::max_image_pixels},
        {"maxvideos", &VideoReferenceConfig::max_videos},
        {"maxvideobytes", &VideoReferenceConfig::max_video_bytes},
        {"maxvideodurationseconds", &VideoReferenceConfig::max_video_duration},
        {"minvideodurationseconds", &VideoReferenceConfig::min_video_duration},
        {"maxvideototaldurationseconds", &VideoReferenceConfig::max_video_total_duration},
        {"minvideowidth", &VideoReferenceConfig::min_video_width},
        {"maxvideowidth", &VideoReferenceConfig::max_video_width},
        {"minvideoheight", &VideoReferenceConfig::min_video_height},
        {"maxvideoheight", &VideoReferenceConfig::max_video_height},
        {"minvideopixels", &VideoReferenceConfig::min_video_pixels},
        {"maxvideopixels", &VideoReferenceConfig::max_video_pixels},
        {"maxaudios", &VideoReferenceConfig::max_audios},
        {"maxaudiobytes", &VideoReferenceConfig::max_audio_bytes},
        {"maxaudiodurationseconds", &VideoReferenceConfig::max_audio_duration},
        {"maxaudiototaldurationseconds", &VideoReferenceConfig::max_audio_total_duration},
    };
    // The member pointer picks the field of r to fill, and the first matching row ends the search.
    // The double fields cannot share this table because its pointer type is int64_t, so they are
    // tested one by one below.
    for (const IntField& f : kInts)
      if (key == f.key) return decode::Int(m, p, r.*f.field);
    if (key == "minimageaspect") return DecodeFloat(m, p, r.min_image_aspect);
    if (key == "maximageaspect") return DecodeFloat(m, p, r.max_image_aspect);
    if (key == "minvideoaspect") return DecodeFloat(m, p, r.min_video_aspect);
    if (key == "maxvideoaspect") return DecodeFloat(m, p, r.max_video_aspect);
    if (key == "minaudiodurationseconds") return DecodeFloat(m, p, r.min_audio_duration);
    return Ok();
  });
}

// The selection word is stored as it comes; ValidateDuration is what refuses anything other than
// "enum" or "range".
Status DecodeDuration(const json::value& v, std::string_view path, VideoDurationConfig& d) {
  return decode::Members(v, path, [&](std::string_view key, const json::value& m) -> Status {
    std::string p = Path(path, key);
    if (key == "selection") return decode::String(m, p, d.selection);
    if (key == "min") return decode::Int(m, p, d.min);
    if (key == "max") return decode::Int(m, p, d.max);
    if (key == "step") return decode::Int(m, p, d.step);
    if (key == "fractionalmin") return DecodeFloat(m, p, d.fractional_min);
    if (key == "continuous") return decode::Bool(m, p, d.continuous);
    if (key == "values") return decode::Ints(m, p, d.values);
    if (key == "default") return decode::Int(m, p, d.default_value);
    return Ok();
  });
}

// Loops over the object directly instead of through decode::Members, because the outer keys are
// operation words that must keep their exact spelling for later lookups. Only the inner count
// names are matched in lower case. If an entry fails, those read before it stay in out.
Status DecodeOperationReferences(const json::value& v, std::string_view path,
                                 std::map<std::string, VideoOperationReferences>& out) {
  if (!v.is_object()) return Fail(std::string(path) + ": want an object");
  for (const auto& entry : v.get_object()) {
    // A null entry creates no map element, so that operation simply uses the shared counts.
    if (entry.value().is_null()) continue;
    std::string at = Path(path, entry.key());
    // operator[] creates the entry or returns the existing one, so counts are merged into what is
    // already there. An empty object still leaves an entry, with all four counts absent.
    VideoOperationReferences& o = out[std::string(entry.key())];
    ZX_RETURN_IF_ERROR(decode::Members(entry.value(), at,
                                       [&](std::string_view key, const json::value& m) -> Status {
                                         std::string p = Path(at, key);
                                         if (key == "minimages")
                                           return DecodeOptionalInt(m, p, o.min_images);
                                         if (key == "maximages")
                                           return DecodeOptionalInt(m, p, o.max_images);
                                         if (key == "maxvideos")
                                           return DecodeOptionalInt(m, p, o.max_videos);
                                         if (key == "maxaudios")
                                           return DecodeOptionalInt(m, p, o.max_audios);
                                         return Ok();
                                       }));
  }
  return Ok();
}

Status DecodeControls(const json::value& v, std::string_view path,
                      VideoGenerationControlsCapability& c) {
  return decode::Members(v, path, [&](std::string_view key, const json::value& m) -> Status {
    std::string p = Path(path, key);
    if (key == "seed") return decode::OptionalBool(m, p, c.seed);
    if (key == "promptexpansionmodes") return decode::Strings(m, p, c.prompt_expansion_modes);
    if (key == "damagelevels") return decode::Strings(m, p, c.damage_levels);
    return Ok();
  });
}

json::array VideoStrings(const std::vector<std::string>& values) {
  json::array out;
  for (const std::string& v : values) out.emplace_back(v);
  return out;
}

json::object VideoSwitchJson(const VideoBooleanConfig& s) {
  return json::object{{"supported", s.supported}, {"default", s.default_value}};
}

// The split between the two kinds of writer is part of the stored format: some keys appear even at
// zero, others only when set. Reading back into a fresh config gives the same values either way,
// since an omitted key leaves the field at its zero default.
json::object ReferencesJson(const VideoReferenceConfig& r) {
  json::object o;
  auto always = [&](const char* key, int64_t v) { o[key] = v; };
  auto nonzero = [&](const char* key, int64_t v) {
    if (v != 0) o[key] = v;
  };
  auto nonzero_float = [&](const char* key, double v) {
    if (v != 0) o[key] = v;
  };
  always("promptMaxChars", r.prompt_max_chars);
  always("promptMaxUtf16Units", r.prompt_max_utf16_units);
  always("minImages", r.min_images);
  always("maxImages", r.max_images);
  always("maxImageBytes", r.max_image_bytes);
  nonzero("minImageWidth", r.min_image_width);
  nonzero("maxImageWidth", r.max_image_width);
  nonzero("minImageHeight", r.min_image_height);
  nonzero("maxImageHeight", r.max_image_height);
  nonzero_float("minImageAspect", r.min_image_aspect);
  nonzero_float("maxImageAspect", r.max_image_aspect);
  nonzero("minImagePixels", r.min_image_pixels);
  nonzero("maxImagePixels", r.max_image_pixels);
  always("maxVideos", r.max_videos);
  always("maxVideoBytes", r.max_video_bytes);
  always("maxVideoDurationSeconds", r.max_video_duration);
  nonzero("minVideoDurationSeconds", r.min_video_duration);
  nonzero("maxVideoTotalDurationSeconds", r.max_video_total_duration);
  nonzero("minVideoWidth", r.min_video_width);
  nonzero("maxVideoWidth", r.max_video_width);
  nonzero("minVideoHeight", r.min_video_height);
  nonzero("maxVideoHeight", r.max_video_height);
  nonzero_float("minVideoAspect", r.min_video_aspect);
  nonzero_float("maxVideoAspect", r.max_video_aspect);
  nonzero("minVideoPixels", r.min_video_pixels);
  nonzero("maxVideoPixels", r.max_video_pixels);
  always("maxAudios", r.max_audios);
  always("maxAudioBytes", r.max_audio_bytes);
  always("maxAudioDurationSeconds", r.max_audio_duration);
  nonzero_float("minAudioDurationSeconds", r.min_audio_duration);
  nonzero("maxAudioTotalDurationSeconds", r.max_audio_total_duration);
  return o;
}

// "selection" and "default" are written even when empty or zero; the remaining members appear only
// when they differ from their defaults.
json::object DurationJson(const VideoDurationConfig& d) {
  json::object o{{"selection", d.selection}};
  if (d.min != 0) o["min"] = d.min;
  if (d.max != 0) o["max"] = d.max;
  if (d.step != 0) o["step"] = d.step;
  if (d.fractional_min != 0) o["fractionalMin"] = d.fractional_min;
  if (d.continuous) o["continuous"] = true;
  if (!d.values.empty()) {
    json::array values;
    for (int64_t v : d.values) values.emplace_back(v);
    o["values"] = std::move(values);
  }
  o["default"] = d.default_value;
  return o;
}

// Only the fields belonging to the chosen selection are checked. An enum section may hold any min,
// max and step, and a range section any values list, so code reading those fields has to look at
// the selection first.
Status ValidateDuration(const VideoDurationConfig& d) {
  if (d.selection == "enum") {
    if (d.values.empty() || d.values.size() > 100)
      return VideoRefuse("视频固定时长至少需要一个选项");
    // Sorting puts equal values side by side, so one comparison with the previous element finds
    // duplicates: {5, 10, 5} becomes {5, 5, 10} and is refused at index 1. The sort works on a
    // copy because the configured order is what gets written back.
    std::vector<int64_t> sorted = d.values;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) {
      int64_t v = sorted[i];
      // -1 is the automatic choice and the one value allowed outside 1 to 3600; 0 is refused.
      bool valid = v == -1 || (v >= 1 && v <= 3600);
      if (!valid || (i > 0 && sorted[i - 1] == v)) return VideoRefuse("视频固定时长选项无效或重复");
    }
    if (std::find(d.values.begin(), d.values.end(), d.default_value) == d.values.end())
      return VideoRefuse("视频默认时长必须属于固定时长选项");
    return Ok();
  }
  if (d.selection == "range") {
    // A fractional minimum of 0 means unset and passes. Any other value needs a continuous range
    // and must lie between 0.92 and min, both included: with min 1, 0.95 passes and 1.5 does not.
    // The finite test comes first because NaN would slip through the comparisons.
    if (!std::isfinite(d.fractional_min) ||
        (d.fractional_min != 0 &&
         (!d.continuous || d.fractional_min < 0.92 || d.fractional_min > double(d.min))))
      return VideoRefuse("视频小数时长范围无效");
    // The order matters: step >= 1 is tested before the remainder is taken, which rules out a
    // division by zero. A stepped default must be reachable from min: with min 4, max 12 and step
    // 4, 8 passes but 6 leaves a remainder of 2 and is refused. A continuous range skips the
    // remainder test but still needs a step of at least 1.
    bool ok = d.min >= 1 && d.max >= d.min && d.max <= 3600 && d.step >= 1 &&
              d.default_value >= d.min && d.default_value <= d.max &&
              (d.continuous || (d.default_value - d.min) % d.step == 0);
    if (!ok) return VideoRefuse("视频时长范围或默认值无效");
    return Ok();
  }
  return VideoRefuse("视频时长选择方式仅支持范围或固定值");
}

// Keeps a list and its default consistent: a filled list needs a non-blank default taken from it,
// and an empty list needs a blank default. The two messages tell the user which side is wrong.
Status ValidateChoice(const std::vector<std::string>& values, const std::string& chosen,
                      const char* not_member, const char* without_values) {
  if (!values.empty()) {
    if (Trim(chosen).empty() || !ContainsCapabilityString(values, chosen))
      return VideoRefuse(not_member);
  } else if (!Trim(chosen).empty()) {
    return VideoRefuse(without_values);
  }
  return Ok();
}

bool InCountRange(int64_t n) { return n >= 0 && n <= 100; }

}  // namespace

// Fields whose key is absent keep whatever c held, so start from a fresh config unless merging is
// intended. After a failure c may be partly filled and should not be used.
Status DecodeVideoCapabilityConfig(const json::value& value, VideoCapabilityConfig& c) {
  return decode::Members(value, "video", [&](std::string_view key, const json::value& m) -> Status {
    std::string at = Path("video", key);
    if (key == "references") return DecodeReferences(m, at, c.references);
    if (key == "operationreferences") {
      // The map is created before its entries are read, so an empty object still counts as
      // present.
      if (!c.operation_references) c.operation_references.emplace();
      return DecodeOperationReferences(m, at, *c.operation_references);
    }
    if (key == "duration") return DecodeDuration(m, at, c.duration);
    if (key == "durationsupported") return decode::OptionalBool(m, at, c.duration_supported);
    if (key == "ratios") return decode::Strings(m, at, c.ratios);
    if (key == "defaultratio") return decode::String(m, at, c.default_ratio);
    if (key == "resolutions") return decode::Strings(m, at, c.resolutions);
    if (key == "defaultresolution") return decode::String(m, at, c.default_resolution);
    if (key == "generateaudio") return DecodeVideoSwitch(m, at, c.generate_audio);
    if (key == "watermark") return DecodeVideoSwitch(m, at, c.watermark);
    if (key == "draft") return DecodeVideoSwitch(m, at, c.draft);
    if (key == "returnlastframe") return DecodeVideoSwitch(m, at, c.return_last_frame);
    if (key == "operations") return decode::Strings(m, at, c.operations);
    if (key == "defaultoperation") return decode::String(m, at, c.default_operation);
    if (key == "tasktypeconstraints") return decode::Bool(m, at, c.task_type_constraints);
    if (key == "middleframe") return decode::OptionalBool(m, at, c.middle_frame);
    if (key == "referenceorder") return decode::OptionalBool(m, at, c.reference_order);
    if (key == "preferreferencemode") return decode::OptionalBool(m, at, c.prefer_reference_mode);
    if (key == "controls") {
      if (!c.controls) c.controls.emplace();
      return DecodeControls(m, at, *c.controls);
    }
    return Ok();
  });
}

// Optional members are written whenever they hold a value, even false, because absent and false
// can mean different things to the queries; VideoDurationSupported is one example.
json::value VideoCapabilityConfigToJson(const VideoCapabilityConfig& c) {
  json::object o{{"references", ReferencesJson(c.references)}};
  if (c.operation_references) {
    json::object refs;
    // An operation entry without any counts is still written, as an empty object, so it survives a
    // round trip.
    for (const auto& [op, r] : *c.operation_references) {
      json::object e;
      if (r.min_images) e["minImages"] = *r.min_images;
      if (r.max_images) e["maxImages"] = *r.max_images;
      if (r.max_videos) e["maxVideos"] = *r.max_videos;
      if (r.max_audios) e["maxAudios"] = *r.max_audios;
      refs[op] = std::move(e);
    }
    o["operationReferences"] = std::move(refs);
  }
  o["duration"] = DurationJson(c.duration);
  if (c.duration_supported) o["durationSupported"] = *c.duration_supported;
  o["ratios"] = VideoStrings(c.ratios);
  o["defaultRatio"] = c.default_ratio;
  o["resolutions"] = VideoStrings(c.resolutions);
  o["defaultResolution"] = c.default_resolution;
  o["generateAudio"] = VideoSwitchJson(c.generate_audio);
  o["watermark"] = VideoSwitchJson(c.watermark);
  o["draft"] = VideoSwitchJson(c.draft);
  o["returnLastFrame"] = VideoSwitchJson(c.return_last_frame);
  o["operations"] = VideoStrings(c.operations);
  o["defaultOperation"] = c.default_operation;
  if (c.task_type_constraints) o["taskTypeConstraints"] = true;
  if (c.middle_frame) o["middleFrame"] = *c.middle_frame;
  if (c.reference_order) o["referenceOrder"] = *c.reference_order;
  if (c.prefer_reference_mode) o["preferReferenceMode"] = *c.prefer_reference_mode;
  if (c.controls) {
    json::object ctl;
    if (c.controls->seed) ctl["seed"] = *c.controls->seed;
    if (!c.controls->prompt_expansion_modes.empty())
      ctl["promptExpansionModes"] = VideoStrings(c.controls->prompt_expansion_modes);
    if (!c.controls->damage_levels.empty())
      ctl["damageLevels"] = VideoStrings(c.controls->damage_levels);
    o["controls"] = std::move(ctl);
  }
  return o;
}

// Checks run in sequence and the first broken rule decides the message. Simple ranges come before
// the checks that compare fields with each other.
Status ValidateVideoCapabilityConfig(const VideoCapabilityConfig& c) {
  const VideoReferenceConfig& r = c.references;
  if (r.prompt_max_chars < 0 || r.prompt_max_chars > 1000000)
    return VideoRefuse("提示词最大字符数必须在 0-1000000 之间，0 表示交由服务商校验");
  if (r.prompt_max_utf16_units < 0 || r.prompt_max_utf16_units > 1000000)
    return VideoRefuse("提示词最大 UTF-16 单位数必须在 0-1000000 之间，0 表示交由服务商校验");
  const std::pair<const char*, int64_t> counts[] = {{"最少图片引用数", r.min_images},
                                                    {"最大图片引用数", r.max_images},
                                                    {"最大视频引用数", r.max_videos},
                                                    {"最大音频引用数", r.max_audios}};
  for (const auto& [label, n] : counts)
    if (!InCountRange(n)) return VideoRefuse(std::string(label) + "必须在 0-100 之间");
  if (r.max_images < r.min_images) return VideoRefuse("最少图片引用数不能超过最大图片引用数");
  // A braced list needs a single element type and min_audio_duration is a double, so the integers
  // are cast. The cast may round very large values but keeps their sign, which is all that is
  // tested.
  for (double v : {double(r.max_image_bytes), double(r.max_video_bytes), double(r.max_audio_bytes),
                   double(r.max_video_duration), double(r.max_audio_duration),
                   double(r.min_video_duration), r.min_audio_duration,
                   double(r.max_audio_total_duration), double(r.max_video_total_duration)})
    if (v < 0) return VideoRefuse("引用素材限制不能小于 0");
  for (int64_t v : {r.min_image_width, r.max_image_width, r.min_image_height, r.max_image_height,
                    r.min_video_width, r.max_video_width, r.min_video_height, r.max_video_height})
    if (v < 0) return VideoRefuse("引用素材尺寸限制不能小于 0");
  for (double v : {r.min_image_aspect, r.max_image_aspect, r.min_video_aspect, r.max_video_aspect,
                   double(r.min_image_pixels), double(r.max_image_pixels),
                   double(r.min_video_pixels), double(r.max_video_pixels)})
    if (v < 0) return VideoRefuse("引用素材宽高比或像素限制不能小于 0");
  // A maximum of 0 means no limit, so the pair is compared only when the maximum is positive:
  // minimum 5 with maximum 0 passes, minimum 5 with maximum 3 is refused.
  if ((r.max_video_duration > 0 && r.max_video_duration < r.min_video_duration) ||
      (r.max_audio_duration > 0 && r.min_audio_duration > double(r.max_audio_duration)))
    return VideoRefuse("引用素材最小时长不能超过最大时长");
  // This runs whatever duration_supported says, so a model that takes no duration still needs a
  // well-formed duration block.
  ZX_RETURN_IF_ERROR(ValidateDuration(c.duration));
  ZX_RETURN_IF_ERROR(ValidateChoice(c.ratios, c.default_ratio, "默认画面比例必须属于支持值",
                                    "未配置画面比例时不能设置默认比例"));
  ZX_RETURN_IF_ERROR(ValidateChoice(c.resolutions, c.default_resolution,
                                    "默认输出分辨率必须属于支持值",
                                    "未配置输出分辨率时不能设置默认分辨率"));
  if (c.operations.empty() || Trim(c.default_operation).empty() ||
      !ContainsCapabilityString(c.operations, c.default_operation))
    return VideoRefuse("请至少配置一个生成模式，并选择默认模式");
  if (c.operation_references) {
    for (const auto& [op, o] : *c.operation_references) {
      if (!ContainsCapabilityString(c.operations, op))
        return VideoRefuse("参考素材限制对应的生成模式不存在");
      for (const std::optional<int64_t>& n :
           {o.min_images, o.max_images, o.max_videos, o.max_audios})
        if (n && !InCountRange(*n)) return VideoRefuse("参考素材数量限制必须在 0-100 之间");
      // Counts that are fine on their own can clash once merged. With shared minimum 2 and maximum
      // 4, an entry that only sets the maximum to 1 is in range, yet the merged pair is 1 < 2 and
      // is refused.
      VideoReferenceConfig eff = VideoReferencesForOperation(&c, op);
      if (eff.max_images < eff.min_images)
        return VideoRefuse("最少图片引用数不能超过最大图片引用数");
    }
  }
  if (c.controls) {
    for (const std::string& m : c.controls->prompt_expansion_modes) {
      // Only the comparison uses trimmed text; the stored word keeps its spaces. Letter case
      // matters here, so "Fast" is refused.
      std::string t = Trim(m);
      if (t != "fast" && t != "quality" && t != "balanced" && t != "disabled")
        return VideoRefuse("提示词增强模式配置无效");
    }
    for (const std::string& m : c.controls->damage_levels) {
      std::string t = Trim(m);
      if (t != "light" && t != "medium" && t != "heavy") return VideoRefuse("磁带磨损等级配置无效");
    }
  }
  return Ok();
}

// Works on a copy, so the shared limits in the section stay unchanged. Only the four counts can
// differ by operation; sizes, aspects and durations are always the shared ones. A count of 0 in
// the entry does replace the shared one: shared maximum 4 with an entry of 0 gives 0.
VideoReferenceConfig VideoReferencesForOperation(const VideoCapabilityConfig* video,
                                                 std::string_view operation) {
  if (!video) return {};
  VideoReferenceConfig r = video->references;
  if (video->operation_references) {
    auto it = video->operation_references->find(std::string(operation));
    if (it != video->operation_references->end()) {
      const VideoOperationReferences& o = it->second;
      if (o.min_images) r.min_images = *o.min_images;
      if (o.max_images) r.max_images = *o.max_images;
      if (o.max_videos) r.max_videos = *o.max_videos;
      if (o.max_audios) r.max_audios = *o.max_audios;
    }
  }
  return r;
}

// Gives the same answer as the max_audios of VideoReferencesForOperation for audio_to_video,
// without copying the whole record. A change to the merge rule there has to be made here too.
int64_t VideoAudioMaxAudios(const VideoCapabilityConfig* video) {
  if (!video) return 0;
  if (video->operation_references) {
    auto it = video->operation_references->find(kOpAudioToVideo);
    if (it != video->operation_references->end() && it->second.max_audios)
      return *it->second.max_audios;
  }
  return video->references.max_audios;
}

// Three states fold into two: absent and true both count as supported, and only an explicit false
// does not.
bool VideoDurationSupported(const VideoCapabilityConfig& video) {
  return !(video.duration_supported && !*video.duration_supported);
}

// Looks only at the operation list. The number of clips is a separate limit, which may still be 0.
bool VideoCapabilityAllowsAudioOnly(const VideoCapabilityConfig& video) {
  return ContainsCapabilityString(video.operations, kOpAudioToVideo);
}

// A controls object that is present but offers nothing gives false, and so does one whose only
// content is a seed of false.
bool HasAny(const std::optional<VideoGenerationControlsCapability>& controls) {
  if (!controls) return false;
  return (controls->seed && *controls->seed) || !controls->prompt_expansion_modes.empty() ||
         !controls->damage_levels.empty();
}

// In a validated range the fractional minimum never exceeds min, so this can only lower the bound:
// min 1 with 0.95 gives 0.95.
double DurationMinimum(const VideoDurationConfig& d) {
  if (d.continuous && d.fractional_min > 0) return d.fractional_min;
  return double(d.min);
}

// Quality words map to fixed sizes, and text that already ends in "p" is returned with its letter
// case kept, so "1080P" stays "1080P". Blank text has returned before t.back() is called, which is
// undefined on an empty string.
std::string NormalizeVideoResolution(std::string_view text) {
  std::string t = Trim(text);
  std::string lower = ToLowerAscii(t);
  if (lower.empty() || lower == "auto" || lower == "medium" || lower == "high") return "720p";
  if (lower == "low") return "480p";
  if (lower == "4k") return "2160p";
  if (lower == "2k") return "1440p";
  if (t.back() == 'p' || t.back() == 'P') return t;
  return t + "p";
}

// Dropping the "p" first brings "720", "720p" and "720P" to one form. Quality words get no special
// treatment, unlike in NormalizeVideoResolution: "auto" becomes "autop", and blank text becomes a
// bare "p".
std::string NormalizeResolution(std::string_view text) {
  std::string t = ToLowerAscii(Trim(text));
  if (!t.empty() && t.back() == 'p') t.pop_back();
  if (t == "2k") return "1440p";
  if (t == "4k") return "2160p";
  return t + "p";
}

// "low" is not in this list: it names a definite size, which NormalizeVideoResolution turns into
// 480p.
bool IsAutomaticVideoResolution(std::string_view text) {
  std::string_view t = TrimSpace(text);
  return t.empty() || EqualsFolded(t, "auto") || EqualsFolded(t, "default") ||
         EqualsFolded(t, "medium") || EqualsFolded(t, "high");
}

// An empty result covers several cases alike: an automatic request, no section, no listed
// resolutions, or no match. Otherwise the first listed name that fits wins, even if a later one is
// closer: with "4K" listed before "2160p", a request for "2160p" returns "4K".
std::string VideoResolutionNameRequest(const VideoCapabilityConfig* video,
                                       std::string_view requested) {
  std::string req = ToLowerAscii(Trim(requested));
  if (IsAutomaticVideoResolution(req) || !video || video->resolutions.empty()) return "";
  const std::string normalized = ToLowerAscii(NormalizeVideoResolution(req));
  // The alias covers names that normalizing cannot reach, since it turns "4k" into "2160p" but
  // never the reverse. A request for "2160" is normalized to "2160p" and gets the alias "4k", so a
  // section listing only "4K" still matches. "2k" needs no alias because its normalized form is
  // already "1440p".
  std::string_view alias;
  if (req == "4k") alias = "2160p";
  if (req == "2160" || req == "2160p") alias = "4k";
  if (req == "1440" || req == "1440p") alias = "2k";
  for (const std::string& r : video->resolutions) {
    std::string_view offered = TrimSpace(r);
    if (EqualsFolded(offered, req) || EqualsFolded(offered, normalized) ||
        (!alias.empty() && EqualsFolded(offered, alias)))
      return std::string(offered);
  }
  return "";
}

// Neither case nor spaces are evened out, so "720p" and "720P" can both end up in the list.
// Existing elements keep their order.
void AppendUniqueString(std::vector<std::string>& list, std::string_view text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

}  // namespace zolvex::modelcatalog
