#include "providers/modelcatalog/capability_config.h"

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/modelcatalog/ascii_fold.h"
#include "providers/modelcatalog/json_decode.h"

namespace zolvex::modelcatalog {

namespace json = boost::json;
using decode::Path;

namespace {

Status DecodeTextReferences(const json::value& v, std::string_view path, TextReferenceConfig& r) {
  return decode::Members(v, path, [&](std::string_view key, const json::value& m) -> Status {
    std::string p = Path(path, key);
    if (key == "promptmaxchars") return decode::Int(m, p, r.prompt_max_chars);
    if (key == "maximages") return decode::Int(m, p, r.max_images);
    if (key == "maximagebytes") return decode::Int(m, p, r.max_image_bytes);
    if (key == "maxvideos") return decode::Int(m, p, r.max_videos);
    if (key == "maxvideobytes") return decode::Int(m, p, r.max_video_bytes);
    return Ok();
  });
}

Status DecodeText(const json::value& v, TextCapabilityConfig& t) {
  return decode::Members(v, "text", [&](std::string_view key, const json::value& m) -> Status {
    std::string p = Path("text", key);
    if (key == "streaming") return decode::OptionalBool(m, p, t.streaming);
    if (key == "thinking") return decode::OptionalBool(m, p, t.thinking);
    if (key == "references") return DecodeTextReferences(m, p, t.references);
    return Ok();
  });
}

Status DecodeSwitch(const json::value& v, std::string_view path, VideoBooleanConfig& s) {
  return decode::Members(v, path, [&](std::string_view key, const json::value& m) -> Status {
    if (key == "supported") return decode::Bool(m, Path(path, key), s.supported);
    if (key == "default") return decode::Bool(m, Path(path, key), s.default_value);
    return Ok();
  });
}

Status DecodePreset(const json::value& v, std::string_view path, ImageSizePreset& p) {
  return decode::Members(v, path, [&](std::string_view key, const json::value& m) -> Status {
    std::string at = Path(path, key);
    if (key == "tier") return decode::String(m, at, p.tier);
    if (key == "ratio") return decode::String(m, at, p.ratio);
    if (key == "size") return decode::String(m, at, p.size);
    if (key == "width") return decode::Int(m, at, p.width);
    if (key == "height") return decode::Int(m, at, p.height);
    return Ok();
  });
}

Status DecodeSize(const json::value& v, std::string_view path, ImageSizeConfig& s) {
  return decode::Members(v, path, [&](std::string_view key, const json::value& m) -> Status {
    std::string at = Path(path, key);
    if (key == "parameter") return decode::String(m, at, s.parameter);
    if (key == "values") return decode::Strings(m, at, s.values);
    if (key == "default") return decode::String(m, at, s.default_value);
    if (key == "allowcustom") return decode::Bool(m, at, s.allow_custom);
    if (key == "presets") {
      if (!m.is_array()) return Fail(at + ": want an array");
      std::vector<ImageSizePreset> presets;
      for (const json::value& item : m.get_array()) {
        ImageSizePreset p;
        ZX_RETURN_IF_ERROR(DecodePreset(item, at, p));
        presets.push_back(std::move(p));
      }
      s.presets = std::move(presets);
    }
    return Ok();
  });
}

Status DecodeImage(const json::value& v, ImageCapabilityConfig& c) {
  return decode::Members(v, "image", [&](std::string_view key, const json::value& m) -> Status {
    std::string at = Path("image", key);
    if (key == "references") {
      return decode::Members(m, at, [&](std::string_view k, const json::value& r) -> Status {
        std::string p = Path(at, k);
        if (k == "promptmaxchars") return decode::Int(r, p, c.references.prompt_max_chars);
        if (k == "maximages") return decode::Int(r, p, c.references.max_images);
        if (k == "maximagebytes") return decode::Int(r, p, c.references.max_image_bytes);
        if (k == "masksupported") return decode::Bool(r, p, c.references.mask_supported);
        return Ok();
      });
    }
    if (key == "size") return DecodeSize(m, at, c.size);
    if (key == "quality") {
      return decode::Members(m, at, [&](std::string_view k, const json::value& q) -> Status {
        std::string p = Path(at, k);
        if (k == "supported") return decode::Bool(q, p, c.quality.supported);
        if (k == "values") return decode::Strings(q, p, c.quality.values);
        if (k == "default") return decode::String(q, p, c.quality.default_value);
        return Ok();
      });
    }
    if (key == "transparentbackground") return DecodeSwitch(m, at, c.transparent_background);
    if (key == "sequentialgeneration") return DecodeSwitch(m, at, c.sequential_generation);
    if (key == "responseformat") {
      return decode::Members(m, at, [&](std::string_view k, const json::value& r) -> Status {
        if (k == "supported") return decode::Bool(r, Path(at, k), c.response_format.supported);
        if (k == "value") return decode::String(r, Path(at, k), c.response_format.value);
        return Ok();
      });
    }
    if (key == "outputformat") {
      return decode::Members(m, at, [&](std::string_view k, const json::value& r) -> Status {
        if (k == "supported") return decode::Bool(r, Path(at, k), c.output_format.supported);
        return Ok();
      });
    }
    if (key == "maxoutputs") return decode::Int(m, at, c.max_outputs);
    if (key == "generationoutputs") return decode::Ints(m, at, c.generation_outputs);
    if (key == "fixedoutputs") return decode::Int(m, at, c.fixed_outputs);
    return Ok();
  });
}

json::array StringArray(const std::vector<std::string>& values) {
  json::array out;
  for (const std::string& v : values) out.emplace_back(v);
  return out;
}

json::object SwitchToJson(const VideoBooleanConfig& s) {
  return json::object{{"supported", s.supported}, {"default", s.default_value}};
}

}  // namespace

Result<std::optional<ModelCapabilityConfig>> DecodeModelCapabilityConfig(std::string_view text) {
  if (Trim(text).empty()) return std::optional<ModelCapabilityConfig>();
  ZX_ASSIGN_OR_RETURN(json::value root, ParseJson(text));
  ModelCapabilityConfig config;
  if (root.is_null()) return std::optional<ModelCapabilityConfig>(std::move(config));
  if (!root.is_object()) return Fail("capability config: want an object");
  ZX_RETURN_IF_ERROR(
      decode::Members(root, "", [&](std::string_view key, const json::value& m) -> Status {
        if (key == "version") return decode::Int(m, "version", config.version);
        if (key == "text") {
          if (!config.text) config.text.emplace();
          return DecodeText(m, *config.text);
        }
        if (key == "image") {
          if (!config.image) config.image.emplace();
          return DecodeImage(m, *config.image);
        }
        if (key == "video") {
          if (!config.video) config.video.emplace();
          return DecodeVideoCapabilityConfig(m, *config.video);
        }
        return Ok();
      }));
  return std::optional<ModelCapabilityConfig>(std::move(config));
}

json::value ImageCapabilityConfigToJson(const ImageCapabilityConfig& c) {
  json::object size{{"parameter", c.size.parameter},
                    {"values", StringArray(c.size.values)},
                    {"default", c.size.default_value},
                    {"allowCustom", c.size.allow_custom}};
  if (!c.size.presets.empty()) {
    json::array presets;
    for (const ImageSizePreset& p : c.size.presets)
      presets.push_back(json::object{{"tier", p.tier},
                                     {"ratio", p.ratio},
                                     {"size", p.size},
                                     {"width", p.width},
                                     {"height", p.height}});
    size["presets"] = std::move(presets);
  }
  json::object response{{"supported", c.response_format.supported}};
  if (!c.response_format.value.empty()) response["value"] = c.response_format.value;
  json::object out{
      {"references", json::object{{"promptMaxChars", c.references.prompt_max_chars},
                                  {"maxImages", c.references.max_images},
                                  {"maxImageBytes", c.references.max_image_bytes},
                                  {"maskSupported", c.references.mask_supported}}},
      {"size", std::move(size)},
      {"quality", json::object{{"supported", c.quality.supported},
                               {"values", StringArray(c.quality.values)},
                               {"default", c.quality.default_value}}},
      {"transparentBackground", SwitchToJson(c.transparent_background)},
      {"sequentialGeneration", SwitchToJson(c.sequential_generation)},
      {"responseFormat", std::move(response)},
      {"outputFormat", json::object{{"supported", c.output_format.supported}}},
      {"maxOutputs", c.max_outputs},
  };
  if (!c.generation_outputs.empty()) {
    json::array counts;
    for (int64_t n : c.generation_outputs) counts.emplace_back(n);
    out["generationOutputs"] = std::move(counts);
  }
  if (c.fixed_outputs != 0) out["fixedOutputs"] = c.fixed_outputs;
  return out;
}

json::value ModelCapabilityConfigToJson(const ModelCapabilityConfig& config) {
  json::object out{{"version", config.version}};
  if (config.text) {
    const TextCapabilityConfig& t = *config.text;
    json::object text;
    if (t.streaming) text["streaming"] = *t.streaming;
    if (t.thinking) text["thinking"] = *t.thinking;
    text["references"] = json::object{{"promptMaxChars", t.references.prompt_max_chars},
                                      {"maxImages", t.references.max_images},
                                      {"maxImageBytes", t.references.max_image_bytes},
                                      {"maxVideos", t.references.max_videos},
                                      {"maxVideoBytes", t.references.max_video_bytes}};
    out["text"] = std::move(text);
  }
  if (config.image) out["image"] = ImageCapabilityConfigToJson(*config.image);
  if (config.video) out["video"] = VideoCapabilityConfigToJson(*config.video);
  return out;
}

std::string EncodeModelCapabilityConfig(const ModelCapabilityConfig& config) {
  return WriteJson(ModelCapabilityConfigToJson(config));
}

std::string NormalizeCapability(std::string_view text) {
  std::string c = ToLowerAscii(Trim(text));
  if (c == kCapabilityText || c == kCapabilityImage || c == kCapabilityVideo ||
      c == kCapabilityAudio)
    return c;
  return "";
}

std::string CapabilityFromTaskType(std::string_view task_type) {
  std::string t = ToLowerAscii(task_type);
  for (const char* c : {kCapabilityVideo, kCapabilityImage, kCapabilityAudio, kCapabilityText})
    if (t.find(c) != std::string::npos) return c;
  if (t.find("storyboard") != std::string::npos || t.find("agent") != std::string::npos)
    return kCapabilityText;
  return "";
}

bool ContainsCapabilityString(const std::vector<std::string>& list, std::string_view value) {
  std::string_view want = TrimSpace(value);
  for (const std::string& entry : list)
    if (EqualsFolded(TrimSpace(entry), want)) return true;
  return false;
}

std::string MetadataString(const json::object* metadata, std::string_view key) {
  return std::string(MetadataText(metadata, key));
}

std::string_view MetadataText(const json::object* metadata, std::string_view key) {
  if (!metadata || metadata->empty()) return {};
  const json::value* v = metadata->if_contains(key);
  if (!v || !v->is_string()) return {};
  return TrimSpace(std::string_view(v->get_string()));
}

}  // namespace zolvex::modelcatalog
