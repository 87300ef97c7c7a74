/*
 * Decides whether a video model can do character replacement and narrows the default
 * ReplacementLimits to what that model allows. ResolveReplacementCapability has CapabilityOf bring
 * the three input forms down to one configuration, takes the length range from
 * ContiguousDurationWindow, and answers nullopt without a reason as soon as a requirement is
 * missed. The remaining functions build the catalogue entries, check a node's settings and read
 * the finish step's manifest. The name test for refused models is shared by the resolver and the
 * settings check, so a change to it affects both.
 */
#include "workbench/canvasworkflow/replacement_capability.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/modelcatalog/capability_normalize.h"
#include "providers/modelcatalog/video_capability_config.h"
#include "workbench/canvasworkflow/json_fields.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;
namespace mc = modelcatalog;

// Measured in bytes of the raw text before decoding, whereas kInstructionsLimit counts code points
// after trimming.
constexpr size_t kManifestLimit = 262'144;
constexpr size_t kInstructionsLimit = 2000;
constexpr char kManifestUnreadable[] = "人物替换片段记录无法读取";

std::string Normalized(std::string_view model) { return ToLowerAscii(Trim(model)); }

InputPort SourceVideo() { return {"video", "原视频", "video", true, false}; }

std::optional<mc::ModelCapabilityConfig> CapabilityOf(std::string_view protocol,
                                                      std::string_view model,
                                                      const ReplacementCapabilityInput& input) {
  // Without a configuration, only the models that IsKnownSeedance20FastSKU names get built-in
  // defaults, and only under a protocol that is not blank. Any other model is refused here.
  if (std::holds_alternative<std::monostate>(input)) {
    if (Trim(protocol).empty() || !IsKnownSeedance20FastSKU(model)) return std::nullopt;
    return mc::DefaultModelCapabilityConfigForModel(protocol, model);
  }
  if (const auto* ref = std::get_if<const mc::ModelCapabilityConfig*>(&input)) {
    if (*ref == nullptr) return std::nullopt;
    return **ref;
  }
  const json::value& value = std::get<json::value>(input);
  // The decoder takes text, so the value is written out first. A JSON null counts as no
  // configuration and is turned away before decoding.
  const std::string text = WriteJson(value);
  if (Trim(text) == "null") return std::nullopt;
  auto decoded = mc::DecodeModelCapabilityConfig(text);
  // Decoding can fail, or succeed without yielding a configuration; both become nullopt, so the
  // caller cannot tell them apart.
  if (!decoded || !*decoded) return std::nullopt;
  return std::move(**decoded);
}

}  // namespace

// Searches anywhere in the lowered name, so vendor prefixes and suffixes do not matter: "
// Doubao-Seedance-2.5-Pro " matches.
bool IsUnsupported25ReplacementSKU(std::string_view model) {
  const std::string m = Normalized(model);
  return m.find("seedance-2.5") != std::string::npos || m.find("seedance-2-5") != std::string::npos;
}

// Only the part after the last slash is compared. "Vendor/Doubao-Seedance-2-0-Fast-250101" is cut
// to "doubao-seedance-2-0-fast-250101" and matches by prefix, while the short form
// "seedance-2.0-fast" must match exactly, so "seedance-2.0-fast-preview" does not.
bool IsKnownSeedance20FastSKU(std::string_view model) {
  std::string m = Normalized(model);
  if (const size_t slash = m.rfind('/'); slash != std::string::npos) m = m.substr(slash + 1);
  return m == "seedance-2.0-fast" || m == "doubao-seedance-2-0-fast" ||
         m == "dreamina-seedance-2-0-fast" || m.starts_with("doubao-seedance-2-0-fast-") ||
         m.starts_with("dreamina-seedance-2-0-fast-");
}

std::optional<std::pair<int64_t, int64_t>> ContiguousDurationWindow(
    const mc::VideoDurationConfig& d) {
  // Any selection other than "enum" is treated as a range with min, max and step.
  if (d.selection == "enum") {
    if (d.values.empty()) return std::nullopt;
    std::vector<int64_t> values = d.values;
    // The loop below compares each value only with the end of the current run, so it depends on
    // ascending order.
    std::sort(values.begin(), values.end());
    std::pair<int64_t, int64_t> best{values[0], values[0]};
    std::pair<int64_t, int64_t> run = best;
    for (size_t i = 1; i < values.size(); ++i) {
      // An equal value stays in the run, so duplicates do not break it. With 4, 5, 6, 8, 9, 10,
      // 11, 12 the run 4 to 6 ends at 8, and 8 to 12 then replaces it as the longer one.
      if (values[i] == run.second || values[i] == run.second + 1) {
        run.second = values[i];
      } else {
        run = {values[i], values[i]};
      }
      // The strict comparison keeps the earlier run on a tie: 4, 5, 8, 9 gives 4 to 5.
      if (run.second - run.first > best.second - best.first) best = run;
    }
    if (best.second <= 0) return std::nullopt;
    return best;
  }
  // A step above 1 leaves gaps between the lengths, so no run of whole seconds exists.
  if (d.step > 1) return std::nullopt;
  const int64_t lo = d.min > 1 ? d.min : 1;
  if (d.max < lo) return std::nullopt;
  return std::pair<int64_t, int64_t>(lo, d.max);
}

std::optional<ReplacementLimits> ResolveReplacementCapability(
    std::string_view protocol, std::string_view model, const ReplacementCapabilityInput& input) {
  // The name is tested before the configuration is looked at, so a refused model stays refused
  // whatever its configuration offers.
  if (IsUnsupported25ReplacementSKU(model)) return std::nullopt;
  const std::optional<mc::ModelCapabilityConfig> config = CapabilityOf(protocol, model, input);
  if (!config || !config->video) return std::nullopt;
  const mc::VideoCapabilityConfig& video = *config->video;
  // An unset flag passes; only an explicit false refuses.
  if (video.duration_supported && !*video.duration_supported) return std::nullopt;
  if (std::find(video.operations.begin(), video.operations.end(), mc::kOpReferenceToVideo) ==
      video.operations.end()) {
    return std::nullopt;
  }
  // A working copy, so that the counts given for this one operation can be laid over the general
  // ones. Only the counts are overridden; byte, size, aspect and duration limits stay the general
  // ones.
  mc::VideoReferenceConfig refs = video.references;
  if (video.operation_references) {
    if (auto it = video.operation_references->find(mc::kOpReferenceToVideo);
        it != video.operation_references->end()) {
      if (it->second.min_images) refs.min_images = *it->second.min_images;
      if (it->second.max_images) refs.max_images = *it->second.max_images;
      if (it->second.max_videos) refs.max_videos = *it->second.max_videos;
      if (it->second.max_audios) refs.max_audios = *it->second.max_audios;
    }
  }
  // The request carries one video and one image, so a model that takes none of either, or demands
  // two or more images, cannot serve it.
  if (refs.max_videos < 1 || refs.max_images < 1 || refs.min_images > 1) return std::nullopt;

  // Starts from the struct's defaults; a model value of zero or below counts as not given and
  // leaves the default. Width and height bounds are held within 2 to 8192 and aspect bounds within
  // 0.4 to 2.5, while byte limits and the minimum reference length are taken as they come.
  ReplacementLimits l;
  if (refs.min_video_duration > 0) l.min_ref_seconds = refs.min_video_duration;
  if (refs.max_image_bytes > 0) l.max_image_bytes = refs.max_image_bytes;
  if (refs.max_video_bytes > 0) l.max_video_bytes = refs.max_video_bytes;
  if (refs.min_video_width > 0) l.min_video_width = std::max<int64_t>(2, refs.min_video_width);
  if (refs.max_video_width > 0) l.max_video_width = std::min<int64_t>(8192, refs.max_video_width);
  if (refs.min_video_height > 0) l.min_video_height = std::max<int64_t>(2, refs.min_video_height);
  if (refs.max_video_height > 0) {
    l.max_video_height = std::min<int64_t>(8192, refs.max_video_height);
  }
  if (refs.min_video_aspect > 0) l.min_video_aspect = std::max(0.4, refs.min_video_aspect);
  if (refs.max_video_aspect > 0) l.max_video_aspect = std::min(2.5, refs.max_video_aspect);
  // Clamping can make bounds cross: a width range of 9000 to 10000 turns into 9000 to 8192 and is
  // refused here.
  if (l.min_video_width > l.max_video_width || l.min_video_height > l.max_video_height ||
      l.min_video_aspect > l.max_video_aspect) {
    return std::nullopt;
  }
  const auto window = ContiguousDurationWindow(video.duration);
  if (!window) return std::nullopt;
  int64_t longest = window->second;
  if (refs.max_video_duration > 0) longest = std::min(longest, refs.max_video_duration);
  longest = std::min<int64_t>(longest, 15);
  const int64_t shortest = std::max(window->first, l.min_ref_seconds);
  // The longest length must reach both the shortest one and 5 s. A range of 1 to 30 with a 3 s
  // reference minimum becomes 3 to 15 and passes; a range of 2 to 4 ends at 4 and is refused.
  if (shortest <= 0 || longest < std::max<int64_t>(shortest, 5)) return std::nullopt;
  l.min_seconds = shortest;
  l.max_seconds = longest;

  std::vector<std::string> kept;
  for (const std::string& r : video.resolutions) {
    const std::string q = ToLowerAscii(Trim(r));
    // Keeps the model's order and drops repeats: "1080p", "720P ", "480p", "720p" leaves 720p,
    // 480p.
    if ((q == "480p" || q == "720p") && std::find(kept.begin(), kept.end(), q) == kept.end()) {
      kept.push_back(q);
    }
  }
  if (kept.empty()) return std::nullopt;
  // Has to be worked out before kept is moved into the result just below.
  l.default_quality =
      std::find(kept.begin(), kept.end(), "720p") != kept.end() ? "720p" : kept.front();
  l.resolutions = std::move(kept);
  return l;
}

// The quality options and the range of 1 to 100 repeat what ValidateCharacterReplacement enforces,
// so the two must change together.
Operation CharacterReplacementOperation() {
  Field quality = fields::MakeField("vquality", "生成清晰度", "select");
  quality.options = std::vector<FieldOption>{{"720p", "720p", {}}, {"480p", "480p", {}}};
  Field segments = fields::MakeField("maxSegments", "最多生成片段数（默认12）", "number");
  segments.min = 1;
  segments.max = 100;
  return fields::MakeOperation(
      kReplaceCharacterOperation, "单人物替换", "video",
      {{"video", "原视频", "video", true, false}, {"character", "目标人物", "image", true, false}},
      {fields::MakeField("modelOption", "模型", "select"), std::move(quality), std::move(segments),
       fields::MakeField("instructions", "补充要求（可选）", "textarea")});
}

// The "manifest" key of the finish step is the one ReplacementManifest reads from the node's
// config.
std::vector<Operation> ReplacementLocalOperations() {
  return {fields::MakeOperation("video.replacement-prepare", "准备人物替换片段", "text",
                                {SourceVideo()},
                                {fields::MakeField("maxSegments", "片段上限", "number"),
                                 fields::MakeField("minSeconds", "最小时长", "number"),
                                 fields::MakeField("maxSeconds", "最大时长", "number"),
                                 fields::MakeField("limits", "能力上限", "string")}),
          fields::MakeOperation("video.replacement-finish", "恢复人物替换时间轴", "video",
                                {SourceVideo()},
                                {fields::MakeField("manifest", "已完成片段记录", "string")})};
}

// Checks run in a fixed order and the first failure supplies the message. Only modelOption is
// required; the other settings may be absent.
Status ValidateCharacterReplacement(const Node& node) {
  const json::object& c = node.config;
  {
    const std::string option = Trim(StringValue(JsonFind(c, "modelOption")));
    // The value has the form channel::model and is split at the first "::", so a later "::" stays
    // in the model. Without a separator both parts are empty and the option is refused.
    const size_t sep = option.find("::");
    const std::string channel = sep == std::string::npos ? "" : Trim(option.substr(0, sep));
    const std::string model = sep == std::string::npos ? "" : Trim(option.substr(sep + 2));
    // Only the model's name is judged here; its capability configuration is not consulted.
    if (channel.empty() || model.empty() || IsUnsupported25ReplacementSKU(model)) {
      return Fail("单人物替换请选择已启用且支持视频与图片参考的模型");
    }
  }
  if (const json::value* n = JsonFind(c, "maxSegments"); n != nullptr) {
    // The kind is tested first because to_number throws on a value that is not a number. An
    // explicit null therefore fails, 12.0 passes as a whole number and 12.5 does not.
    const bool number = n->is_int64() || n->is_uint64() || n->is_double();
    const double v = number ? n->to_number<double>() : 0;
    if (!number || !std::isfinite(v) || std::floor(v) != v || v < 1 || v > 100) {
      return Fail("最多生成片段数需为1到100的整数");
    }
  }
  if (const json::value* q = JsonFind(c, "vquality"); q != nullptr && q->is_string()) {
    // Compared exactly, unlike the resolver's resolutions, which are trimmed and lowered: "720P"
    // is refused here.
    if (q->get_string() != "720p" && q->get_string() != "480p") {
      return Fail("人物替换清晰度需为480p或720p");
    }
  }
  if (RuneCount(Trim(StringValue(JsonFind(c, "instructions")))) > kInstructionsLimit) {
    return Fail("补充要求不能超过2000字");
  }
  return Ok();
}

Result<ReplacementPlan> ReplacementManifest(const Node& node) {
  const std::string text = ConfigString(node.config, "manifest");
  // The size is checked before parsing, so an oversized text is never decoded.
  if (text.empty() || text.size() > kManifestLimit) return Fail(kManifestUnreadable);
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(Error::WithIdentity(Error::New(kManifestUnreadable), parsed.error()));
  ZX_ASSIGN_OR_RETURN(ReplacementPlan plan, ReplacementPlanFromJson(*parsed));
  // Being readable is not enough: the plan is returned only after it has passed this check too.
  ZX_RETURN_IF_ERROR(ValidatePreparedReplacementPlan(true, plan));
  return plan;
}

}  // namespace zolvex::canvasworkflow
