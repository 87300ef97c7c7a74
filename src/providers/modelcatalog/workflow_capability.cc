/*
 * Turns a workflow's parameter declarations and default values into settings of a video section. A
 * parameter is looked up by mapping or name, its declared values are cleaned, and a default counts
 * only where it fits them. The section is changed in place, so an unusable duration or an
 * undeclared video or audio parameter leaves what was there. Operations are worked out last,
 * because they follow from the image, video and audio counts read just before.
 */
#include "providers/modelcatalog/workflow_capability.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::modelcatalog {

namespace json = boost::json;

namespace {

// The array maxima apply only when an array parameter declares no usable maximum of its own.
constexpr int64_t kWorkflowArrayImages = 9;
constexpr int64_t kWorkflowArrayMedia = 3;
constexpr int64_t kWorkflowMaxCount = 100;
constexpr int64_t kWorkflowMinSeconds = 1;
constexpr int64_t kWorkflowMaxSeconds = 3600;
// 200 MiB, and 15 MiB for audio below; both are filled in only where the section holds 0.
constexpr int64_t kWorkflowVideoBytes = 209715200;
constexpr int64_t kWorkflowAudioBytes = 15728640;
constexpr int64_t kWorkflowMediaSeconds = 15;

bool EqualFoldTrimmed(std::string_view a, std::string_view b) {
  return ToLowerAscii(Trim(a)) == ToLowerAscii(Trim(b));
}

// The order of the words decides, not the order of the parameters: with "ratio" before "size", a
// parameter named "ratio" wins even if "size" is declared first. The pointer returned points into
// params and lives no longer than that vector.
const protocol::Parameter* FindWorkflowParameter(const std::vector<protocol::Parameter>& params,
                                                 std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    for (const protocol::Parameter& p : params) {
      if (!p.mapping.empty() && EqualFoldTrimmed(p.mapping, word)) return &p;
      if (EqualFoldTrimmed(p.name, word)) return &p;
    }
  }
  return nullptr;
}

// Holds 0 <= min <= max <= 100; both stay 0 for a parameter that is not declared.
struct WorkflowCount {
  int64_t min = 0;
  int64_t max = 0;
};

WorkflowCount ReadWorkflowCount(const protocol::Parameter* p, int64_t array_max) {
  if (p == nullptr) return {};
  int64_t max = ToLowerAscii(Trim(p->type)) == "array" ? array_max : 1;
  // A declared maximum replaces the one implied by the type, and 0 is a valid one that switches
  // the medium off. A negative maximum is ignored.
  if (p->max && *p->max >= 0) max = std::min(*p->max, kWorkflowMaxCount);
  WorkflowCount count{0, max};
  // The minimum is cut to the maximum, so min 500 with max 100000 gives 100 and 100. Without a
  // positive minimum, a required parameter needs at least one item, unless its maximum is 0.
  if (p->min && *p->min > 0)
    count.min = std::min(max, *p->min);
  else if (p->required && max > 0)
    count.min = 1;
  return count;
}

int64_t ClampSeconds(int64_t seconds) {
  return std::clamp(seconds, kWorkflowMinSeconds, kWorkflowMaxSeconds);
}

// The parameter's own name goes first, so a default stored under it wins over one stored under a
// general name.
std::vector<std::string> WorkflowKeys(std::string_view name,
                                      std::initializer_list<std::string_view> rest) {
  std::vector<std::string> keys{std::string(name)};
  for (std::string_view k : rest) keys.emplace_back(k);
  return keys;
}

// Tries listed values, then a min/max range, then a lone default. Each branch builds a fresh
// config, so old range bounds do not linger beside a new list.
void ApplyWorkflowDuration(VideoDurationConfig& duration, const protocol::Parameter& p,
                           const json::object& defaults) {
  std::optional<int64_t> wanted = WorkflowDefaultInt(defaults, WorkflowKeys(p.name, {"duration"}));
  if (!p.values.empty()) {
    std::vector<int64_t> values;
    for (const std::string& raw : p.values) {
      std::string text = Trim(raw);
      if (text.starts_with("+")) continue;
      std::optional<int64_t> n = ParseDecimalInt(text);
      if (!n || *n <= 0) continue;
      // Clamped before the duplicate check: "4000" and "5000" both become 3600 and leave one
      // entry.
      int64_t seconds = ClampSeconds(*n);
      if (std::find(values.begin(), values.end(), seconds) == values.end())
        values.push_back(seconds);
    }
    // A list with no usable entry ends the work here; the range and the default are not tried, and
    // the old duration stays.
    if (values.empty()) return;
    VideoDurationConfig next;
    next.selection = "enum";
    next.values = values;
    next.default_value = values.front();
    if (wanted && std::find(values.begin(), values.end(), *wanted) != values.end())
      next.default_value = *wanted;
    duration = std::move(next);
    return;
  }
  // Both bounds must be present and in order. Clamping keeps that order, which std::clamp below
  // relies on.
  if (p.min && p.max && *p.min > 0 && *p.max >= *p.min) {
    VideoDurationConfig next;
    next.selection = "range";
    next.min = ClampSeconds(*p.min);
    next.max = ClampSeconds(*p.max);
    next.step = 1;
    // A default outside the range is dropped for the previous one moved into it: with 3..12, a
    // default of 20 and a previous 6, the result is 6. The old duration is therefore read before
    // it is overwritten.
    next.default_value = wanted && *wanted >= next.min && *wanted <= next.max
                             ? *wanted
                             : std::clamp(duration.default_value, next.min, next.max);
    duration = std::move(next);
    return;
  }
  // With neither a list nor a range, a positive default becomes the only choice: 8 gives the list
  // {8}.
  if (wanted && *wanted > 0) {
    VideoDurationConfig next;
    next.selection = "enum";
    next.values = {ClampSeconds(*wanted)};
    next.default_value = next.values.front();
    duration = std::move(next);
  }
}

}  // namespace

std::vector<std::string> NormalizeWorkflowStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& raw : values) {
    std::string value = Trim(raw);
    // Checking against what was already kept means the first spelling survives: "720p", "720P"
    // gives "720p".
    if (value.empty() || MatchWorkflowString(out, value)) continue;
    out.push_back(std::move(value));
  }
  return out;
}

// Returns the list's spelling, not the caller's, so a default taken from here is always one of the
// entries.
std::optional<std::string> MatchWorkflowString(const std::vector<std::string>& list,
                                               std::string_view value) {
  std::string wanted = ToLowerAscii(Trim(value));
  if (wanted.empty()) return std::nullopt;
  for (const std::string& entry : list)
    if (ToLowerAscii(Trim(entry)) == wanted) return entry;
  return std::nullopt;
}

std::optional<std::string> WorkflowDefaultString(const json::object& defaults,
                                                 const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    // A parameter without a name puts a blank key at the front; it is skipped rather than looked
    // up.
    if (Trim(key).empty()) continue;
    const json::value* v = defaults.if_contains(key);
    if (v == nullptr) continue;
    std::string text;
    if (v->is_int64()) {
      text = std::to_string(v->get_int64());
    } else if (v->is_uint64()) {
      text = std::to_string(v->get_uint64());
    } else if (v->is_bool()) {
      text = v->get_bool() ? "true" : "false";
    } else if (v->is_double() && std::isfinite(v->get_double())) {
      // Fixed notation never uses an exponent and can run past 300 characters at the extremes of a
      // double, hence the size. 2.5 gives "2.5".
      char buf[400];
      auto end = std::to_chars(buf, buf + sizeof buf, v->get_double(), std::chars_format::fixed);
      text.assign(buf, end.ptr);
    } else if (v->is_string()) {
      text = std::string(v->get_string());
    }
    text = Trim(text);
    // Null, arrays, objects and blank strings leave the text empty, so the next key is tried.
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

// A value that is not a whole number does not stop the search: 2.5 or "+3" passes on to the next
// key, while 4.0 gives 4. Zero and negative numbers are returned, so callers check the range.
std::optional<int64_t> WorkflowDefaultInt(const json::object& defaults,
                                          const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (Trim(key).empty()) continue;
    const json::value* v = defaults.if_contains(key);
    if (v == nullptr) continue;
    if (v->is_int64()) return v->get_int64();
    if (v->is_double()) {
      double d = v->get_double();
      // Only whole numbers that an int64 holds; the bound keeps the cast
      // defined.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18)
        return static_cast<int64_t>(d);
    }
    if (v->is_string()) {
      std::string text = Trim(v->get_string());
      if (text.starts_with("+")) continue;
      if (std::optional<int64_t> n = ParseDecimalInt(text)) return n;
    }
  }
  return std::nullopt;
}

void ApplyProtocolWorkflowVideoCapability(VideoCapabilityConfig* video,
                                          const protocol::ManifestWorkflow& workflow) {
  if (video == nullptr) return;
  const auto& params = workflow.parameters;
  const json::object& defaults = workflow.defaults;
  const protocol::Parameter* ratio_p =
      FindWorkflowParameter(params, {"aspectRatio", "ratio", "size"});
  const protocol::Parameter* resolution_p = FindWorkflowParameter(params, {"resolution"});
  const protocol::Parameter* duration_p = FindWorkflowParameter(params, {"duration"});
  std::vector<std::string> ratios =
      ratio_p != nullptr ? NormalizeWorkflowStrings(ratio_p->values) : std::vector<std::string>{};
  std::vector<std::string> resolutions = resolution_p != nullptr
                                             ? NormalizeWorkflowStrings(resolution_p->values)
                                             : std::vector<std::string>{};

  // Non-empty ratios imply ratio_p is set, which the lookup of its default relies on.
  if (!ratios.empty()) {
    video->ratios = ratios;
    std::optional<std::string> d =
        WorkflowDefaultString(defaults, WorkflowKeys(ratio_p->name, {"aspectRatio", "ratio"}));
    std::optional<std::string> match = d ? MatchWorkflowString(ratios, *d) : std::nullopt;
    video->default_ratio = match.value_or(ratios.front());
  } else if (!resolutions.empty()) {
    // A workflow that lists resolutions but no ratios drops the ratios the section came with.
    video->ratios.clear();
    video->default_ratio.clear();
  }
  if (!resolutions.empty()) {
    video->resolutions = resolutions;
    std::optional<std::string> d =
        WorkflowDefaultString(defaults, WorkflowKeys(resolution_p->name, {"resolution"}));
    std::optional<std::string> match = d ? MatchWorkflowString(resolutions, *d) : std::nullopt;
    video->default_resolution = match.value_or(resolutions.front());
  }
  if (duration_p != nullptr) ApplyWorkflowDuration(video->duration, *duration_p, defaults);

  const protocol::Parameter* images_p = FindWorkflowParameter(params, {"images", "image"});
  const protocol::Parameter* videos_p = FindWorkflowParameter(params, {"videos", "video"});
  const protocol::Parameter* audios_p = FindWorkflowParameter(params, {"audios", "audio"});
  // Without a media parameter, the references and operations already in the section stand.
  if (images_p == nullptr && videos_p == nullptr && audios_p == nullptr) return;
  WorkflowCount images = ReadWorkflowCount(images_p, kWorkflowArrayImages);
  int64_t max_videos = ReadWorkflowCount(videos_p, kWorkflowArrayMedia).max;
  int64_t max_audios = ReadWorkflowCount(audios_p, kWorkflowArrayMedia).max;

  VideoReferenceConfig& r = video->references;
  // Image counts are written even when no image parameter exists, so a workflow with only videos
  // ends with 0 images. Video and audio limits change only when declared.
  r.min_images = images.min;
  r.max_images = images.max;
  if (videos_p != nullptr) {
    r.max_videos = max_videos;
    // A byte limit already set is kept together with its duration; only 0 brings in both defaults.
    if (max_videos > 0 && r.max_video_bytes == 0) {
      r.max_video_bytes = kWorkflowVideoBytes;
      r.max_video_duration = kWorkflowMediaSeconds;
    }
  }
  if (audios_p != nullptr) {
    r.max_audios = max_audios;
    if (max_audios > 0 && r.max_audio_bytes == 0) {
      r.max_audio_bytes = kWorkflowAudioBytes;
      r.max_audio_duration = kWorkflowMediaSeconds;
    }
  }

  const bool has_prompt = FindWorkflowParameter(params, {"prompt"}) != nullptr;
  std::vector<std::string> ops;
  const bool media_optional =
      (videos_p == nullptr || !videos_p->required) && (audios_p == nullptr || !audios_p->required);
  // Text alone is offered only if no medium is required, and then only with a prompt or when no
  // medium can be supplied at all.
  if (images.min == 0 && media_optional &&
      (has_prompt || (images.max == 0 && max_videos == 0 && max_audios == 0)))
    ops.push_back(kOpTextToVideo);
  if (images.max >= 1) ops.push_back(kOpImageToVideo);
  // An array of up to 9 images yields both image operations, a single image only the first.
  if (images.max > 1 || max_videos > 0 || max_audios > 0) ops.push_back(kOpReferenceToVideo);
  // Reached, for example, when a required video parameter declares a maximum of 0; the list must
  // not be empty, since front() is taken below.
  if (ops.empty()) ops.push_back(kOpTextToVideo);
  video->operations = ops;
  if (!MatchWorkflowString(ops, video->default_operation)) video->default_operation = ops.front();
}

}  // namespace zolvex::modelcatalog
