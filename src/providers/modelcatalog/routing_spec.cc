#include "providers/modelcatalog/routing_spec.h"

#include <algorithm>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"

namespace zolvex::modelcatalog {

namespace json = boost::json;

namespace {

constexpr std::string_view kLegacyImageSizeValues[] = {"1:1",       "3:2",       "2:3",      "4:3",
                                                       "3:4",       "16:9",      "21:9",     "9:16",
                                                       "1024x1024", "1536x1024", "1024x1536"};

OptionConstraint Enumeration(std::vector<json::value> values) {
  OptionConstraint c;
  c.values = std::move(values);
  return c;
}

OptionConstraint Switch(bool supported) {
  if (supported) return Enumeration({json::value(false), json::value(true)});
  return Enumeration({json::value(false)});
}

std::vector<json::value> TextValues(const std::vector<std::string>& values) {
  std::vector<json::value> out;
  for (const std::string& v : values) out.emplace_back(v);
  return out;
}

const char* MissingSectionMessage(std::string_view capability) {
  if (capability == kCapabilityText) return "渠道文本模型尚未配置能力参数";
  if (capability == kCapabilityImage) return "渠道图片模型尚未配置能力参数";
  if (capability == kCapabilityVideo) return "渠道视频模型尚未配置能力参数";
  return "渠道模型尚未配置能力参数";
}

}  // namespace

OptionConstraint ImageSizeOptionConstraint(const ImageSizeConfig& size) {
  std::vector<std::string> kept;
  for (const std::string& v : size.values) {
    std::string t = Trim(v);
    if (t.empty() || t == "*" || std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
    kept.push_back(t);
  }
  if (size.allow_custom) {
    if (kept.empty())
      kept.assign(std::begin(kLegacyImageSizeValues), std::end(kLegacyImageSizeValues));
    kept.push_back("*");
  }
  return Enumeration(TextValues(kept));
}

std::optional<CapabilityImageSize> CapabilityImageSizeFromConfig(const ImageSizeConfig& size) {
  if (size.parameter.empty() || size.parameter == "none") return std::nullopt;
  CapabilityImageSize out;
  out.parameter = size.parameter;
  out.allow_custom = size.allow_custom;
  for (const ImageSizePreset& p : size.presets) {
    std::string tier = Trim(p.tier), ratio = Trim(p.ratio), s = Trim(p.size);
    if (tier.empty() || ratio.empty() || s.empty()) continue;
    out.presets.push_back({s, ToLowerAscii(tier), ratio, p.width, p.height});
  }
  return out;
}

Result<CapabilitySpec> CapabilitySpecFromModelCapabilityConfig(
    const std::optional<ModelCapabilityConfig>& document, std::string_view capability) {
  CapabilitySpec spec;
  spec.version = 1;
  spec.capability = std::string(capability);
  if (capability == kCapabilityAudio) return spec;
  if (!document) return Fail(BadAuthRequest(MissingSectionMessage(capability)));
  if (capability == kCapabilityText) {
    if (!document->text) return Fail(BadAuthRequest(MissingSectionMessage(capability)));
    const TextReferenceConfig& r = document->text->references;
    if (r.max_images > 0) spec.inputs["image"] = {0, r.max_images};
    if (r.max_videos > 0) spec.inputs["video"] = {0, r.max_videos};
    return spec;
  }
  if (capability == kCapabilityImage) {
    if (!document->image) return Fail(BadAuthRequest(MissingSectionMessage(capability)));
    const ImageCapabilityConfig& c = *document->image;
    if (c.references.max_images > 0) spec.inputs["image"] = {0, c.references.max_images};
    if (c.references.mask_supported) spec.inputs["mask"] = {0, 1};
    if (c.size.parameter != "none") {
      spec.options["size"] = ImageSizeOptionConstraint(c.size);
      spec.image_size = CapabilityImageSizeFromConfig(c.size);
    }
    if (c.quality.supported) spec.options["quality"] = Enumeration(TextValues(c.quality.values));
    spec.options["transparentBackground"] = Switch(c.transparent_background.supported);
    OptionConstraint count;
    if (c.fixed_outputs > 0) {
      count.min = count.max = count.step = double(c.fixed_outputs);
    } else {
      count.min = 1;
      count.max = double(c.max_outputs);
      count.step = 1;
    }
    spec.options["count"] = count;
    return spec;
  }
  if (capability == kCapabilityVideo) {
    if (!document->video) return Fail(BadAuthRequest(MissingSectionMessage(capability)));
    const VideoCapabilityConfig& v = *document->video;
    spec.operations = v.operations;
    const VideoReferenceConfig& r = v.references;
    if (r.min_images > 0 || r.max_images > 0) spec.inputs["image"] = {r.min_images, r.max_images};
    if (r.max_videos > 0) spec.inputs["video"] = {0, r.max_videos};
    if (r.max_audios > 0) spec.inputs["audio"] = {0, r.max_audios};
    OptionConstraint seconds;
    if (v.duration.selection == "enum") {
      for (int64_t s : v.duration.values) seconds.values.emplace_back(s);
    } else {
      seconds.min = v.duration.continuous && v.duration.fractional_min > 0
                        ? v.duration.fractional_min
                        : double(v.duration.min);
      seconds.max = double(v.duration.max);
      if (!v.duration.continuous) seconds.step = double(v.duration.step);
    }
    spec.options["videoSeconds"] = seconds;
    spec.options["size"] = Enumeration(TextValues(v.ratios));
    if (!v.resolutions.empty()) spec.options["vquality"] = Enumeration(TextValues(v.resolutions));
    spec.options["videoGenerateAudio"] = Switch(v.generate_audio.supported);
    spec.options["videoWatermark"] = Switch(v.watermark.supported);
    return spec;
  }
  return Fail(BadAuthRequest("未知模型能力类型"));
}

}  // namespace zolvex::modelcatalog
