/*
 * Maps the subtitle, watermark and privacy erase kinds to their operation, model and labels, and
 * decodes the JSON body of an erase request. One fixed table drives the lookups: an erase type or
 * model picks a row, and the task operation and stage text come from it. Decoding checks types
 * only and stops at the first mismatch; an unknown erase type passes and is left to the lookup's
 * fallbacks.
 */
#include "providers/generation/managed/smart_erase.h"

#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>
#include <optional>
#include <string>

#include "base/kernel/text.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

// Row order matters: ResolveSmartEraseSpec picks its fallbacks by index, 0 subtitle, 1 watermark,
// 2 privacy.
const std::array<SmartEraseSpec, 3>& Specs() {
  static const std::array<SmartEraseSpec, 3> kSpecs = {{
      {"subtitle", "subtitle_erase", "video-subtitle-erase", "视频去字幕", "正在消除视频字幕"},
      {"watermark", "watermark_erase", "video-watermark-erase", "视频去水印", "正在消除视频水印"},
      {"privacy", "privacy_protect", "video-privacy-protect", "视频隐私打码", "正在进行隐私打码"},
  }};
  return kSpecs;
}

Error WrongType(std::string_view key, std::string_view want) {
  return Error::New(fmt::format("JSON member \"{}\" must be {}", key, want));
}

// A missing or null member leaves out untouched, so the caller's default survives. Bool and Number
// follow the same rule.
Status Text(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(WrongType(key, "a string"));
  out = std::string(v->get_string());
  return Ok();
}

Status Bool(const json::object& o, std::string_view key, std::optional<bool>& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_bool()) return Fail(WrongType(key, "a boolean"));
  out = v->get_bool();
  return Ok();
}

Status Number(const json::object& o, std::string_view key, std::optional<double>& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_number()) return Fail(WrongType(key, "a number"));
  out = v->to_number<double>();
  return Ok();
}

}  // namespace

// The erase type wins over the model: " Watermark " with model "video-privacy-protect" gives the
// watermark row. The model is trimmed but compared case-sensitively, and whatever matches nothing
// becomes subtitle, so the lookup cannot fail.
SmartEraseSpec ResolveSmartEraseSpec(const SubtitleEraseOptions& options, std::string_view model) {
  const std::string named = ToLowerAscii(Trim(options.erase_type));
  for (const SmartEraseSpec& spec : Specs()) {
    if (spec.erase_type == named) return spec;
  }
  const std::string picked = Trim(model);
  if (picked == "video-privacy-protect") return Specs()[2];
  if (picked == "video-watermark-erase") return Specs()[1];
  return Specs()[0];
}

std::string SmartEraseTaskOperation(const SmartEraseSpec& spec) {
  return "media.video." + spec.managed_operation;
}

// Accepts both spellings, "subtitle_erase" and "media.video.subtitle_erase".
std::string SmartEraseStageForTask(std::string_view operation, std::string_view model) {
  const std::string op = Trim(operation);
  for (const SmartEraseSpec& spec : Specs()) {
    if (op == spec.managed_operation || op == SmartEraseTaskOperation(spec)) {
      return spec.active_stage;
    }
  }
  // Empty options match no row, so the model alone decides here.
  return ResolveSmartEraseSpec(SubtitleEraseOptions{}, model).active_stage;
}

// No member is required: an empty object decodes to the defaults, and unknown members are ignored.
Result<SubtitleEraseRequest> DecodeSubtitleEraseRequest(const json::value& value) {
  if (!value.is_object()) return Fail(Error::New("request body must be a JSON object"));
  const json::object& o = value.get_object();
  SubtitleEraseRequest out;
  SubtitleEraseOptions& e = out.options;
  // The first pair is spelled out because it gives the list its element type.
  for (auto [key, field] :
       {std::pair<std::string_view, std::string*>{"resourceId", &out.resource_id},
        {"channelId", &out.channel_id},
        {"eraseType", &e.erase_type},
        {"eraseMethod", &e.erase_method},
        {"subtitleModel", &e.subtitle_model},
        {"watermarkModel", &e.watermark_model},
        {"privacyModel", &e.privacy_model},
        {"subtitleLang", &e.subtitle_lang},
        {"subtitleFormat", &e.subtitle_format},
        {"translateDstLang", &e.translate_dst_lang},
        {"clientOperationId", &out.client_operation_id},
        {"projectId", &out.project_id},
        {"nodeId", &out.node_id}}) {
    ZX_RETURN_IF_ERROR(Text(o, key, *field));
  }
  // Null counts as absent for the list itself, but a null inside it is refused.
  if (const json::value* v = o.if_contains("privacyTargets"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return Fail(WrongType("privacyTargets", "a list of strings"));
    for (const json::value& item : v->get_array()) {
      if (!item.is_string()) return Fail(WrongType("privacyTargets", "a list of strings"));
      e.privacy_targets.emplace_back(item.get_string());
    }
  }
  if (const json::value* v = o.if_contains("region"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) return Fail(WrongType("region", "an object"));
    // Filled separately and assigned once all four numbers decode. An empty object still sets a
    // region, with its fields unset.
    SubtitleEraseRegion region;
    ZX_RETURN_IF_ERROR(Number(v->get_object(), "x", region.x));
    ZX_RETURN_IF_ERROR(Number(v->get_object(), "y", region.y));
    ZX_RETURN_IF_ERROR(Number(v->get_object(), "width", region.width));
    ZX_RETURN_IF_ERROR(Number(v->get_object(), "height", region.height));
    e.region = region;
  }
  std::optional<bool> flag;
  ZX_RETURN_IF_ERROR(Bool(o, "ocrExtract", flag));
  e.ocr_extract = flag.value_or(false);
  // Bool does not write when the member is absent, so without this reset an ocrExtract of true
  // would carry over into translate.
  flag.reset();
  ZX_RETURN_IF_ERROR(Bool(o, "translate", flag));
  e.translate = flag.value_or(false);
  // Decoded straight into optionals, which keeps "not given" apart from an explicit false.
  ZX_RETURN_IF_ERROR(Bool(o, "useOriginalPos", e.use_original_pos));
  ZX_RETURN_IF_ERROR(Bool(o, "useOriginalSize", e.use_original_size));
  // Boost.JSON parses integers beyond the int64 range as uint64, so 9223372036854775808 is
  // refused, as is 5.0, which is a double.
  if (const json::value* v = o.if_contains("subtitleEmbedId"); v != nullptr && !v->is_null()) {
    if (v->is_int64()) {
      e.subtitle_embed_id = v->get_int64();
    } else if (v->is_uint64() && v->get_uint64() <= uint64_t{INT64_MAX}) {
      e.subtitle_embed_id = static_cast<int64_t>(v->get_uint64());
    } else {
      return Fail(WrongType("subtitleEmbedId", "an integer"));
    }
  }
  return out;
}

}  // namespace zolvex::generation
