/*
 * Builds, adapts and checks the description of what an image model accepts: prompt and reference
 * limits, sizes, quality steps and output counts. DefaultImageCapabilityConfig picks a table by
 * model name first and by protocol second. ModelSpecificImageCapability corrects a stored section
 * for certain models, and MergeDraftImageCapability fills the gaps of a drafted one from defaults.
 * ValidateImageCapabilityConfig normalises a section in place while checking it. The size and
 * ratio lists are function statics, built on first use and handed out by const reference.
 */
#include "providers/modelcatalog/image_capability.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <set>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "providers/providerpreset/image_contract.h"
#include "providers/providerpreset/seedream.h"

namespace zolvex::modelcatalog {

namespace {

// 30 * 1024 * 1024 bytes.
constexpr int64_t kThirtyMiB = 31457280;

// The same shape that ValidateImageCapabilityConfig gives a section without quality support: no
// values and "auto" as default.
ImageQualityConfig NoQuality() { return ImageQualityConfig{false, {}, "auto"}; }

// The braced initialisers here and below are positional, so a member added in the middle of one of
// these structs would shift the values after it.
ImageCapabilityConfig MossDefaults() {
  ImageCapabilityConfig c;
  c.references = {4000, 0, 0, false};
  c.size = {"size", MossImageSizes(), "1:1", true, {}};
  c.quality = NoQuality();
  c.response_format = {true, "url"};
  c.max_outputs = 1;
  return c;
}

// The common part is set first and each family then adjusts it. The last branch takes whatever
// family is not named above it. The default "2K" appears in each of the four value lists, so a
// change to a list should keep it there.
ImageCapabilityConfig SeedreamDefaults(std::string_view family) {
  ImageCapabilityConfig c;
  c.references = {32000, 14, kThirtyMiB, false};
  c.size = {"size", {}, "2K", true, {}};
  c.quality = NoQuality();
  c.response_format = {true, ""};
  c.max_outputs = 15;
  if (family == "5.5" || family == "pro" || family == "flash") {
    c.size.values = {"1K", "1.5K", "2K"};
    c.references.max_images = 10;
    c.transparent_background.supported = true;
    c.output_format.supported = true;
  } else if (family == "lite") {
    c.size.values = {"2K", "3K", "4K"};
    c.sequential_generation.supported = true;
    c.output_format.supported = true;
  } else if (family == "4.0") {
    c.size.values = {"1K", "2K", "4K"};
    c.sequential_generation.supported = true;
  } else {  // "4.5"
    c.size.values = {"2K", "4K"};
    c.sequential_generation.supported = true;
  }
  return c;
}

// Translates a hosted contract into a section. Ratios are offered in each case, but the pixel
// sizes behind them are listed just when the contract fixes its output count. Presets are appended
// afterwards, so the list is a sorted part followed by what the presets add.
ImageCapabilityConfig HostedDefaults(const providerpreset::ImageContract& contract) {
  ImageCapabilityConfig c;
  c.references = {contract.prompt_max_chars, contract.max_images, contract.max_image_bytes, false};
  std::vector<std::string> values;
  for (const auto& [ratio, pixels] : contract.sizes) {
    values.push_back(ratio);
    if (contract.fixed_outputs > 0) values.push_back(pixels);
  }
  std::sort(values.begin(), values.end());
  // ValidatePresets demands that a preset's size be among the values, so the missing ones are
  // added here, each once.
  for (const auto& preset : contract.presets)
    for (const std::string* v : {&preset.ratio, &preset.size})
      if (std::find(values.begin(), values.end(), *v) == values.end()) values.push_back(*v);
  // Custom sizes make sense when the contract leaves a range of side lengths; equal minimum and
  // maximum rule them out.
  c.size = {"size", std::move(values), "1:1", contract.min_side != contract.max_side, {}};
  for (const auto& p : contract.presets)
    c.size.presets.push_back({p.tier, p.ratio, p.size, p.width, p.height});
  c.quality = NoQuality();
  // Keeps max_outputs at least 1 and never below fixed_outputs, as validation requires: 0 and 1
  // both give 1, and 4 gives 4.
  c.max_outputs = contract.fixed_outputs > 1 ? contract.fixed_outputs : 1;
  c.fixed_outputs = contract.fixed_outputs;
  c.generation_outputs.assign(contract.generation_outputs.begin(),
                              contract.generation_outputs.end());
  c.response_format = {contract.fixed_outputs > 0, ""};
  return c;
}

// Overwrites the parts in which these models differ and leaves the prompt length and image byte
// limits of the table it is applied to.
void ApplyGrok(ImageCapabilityConfig& c, int64_t max_images) {
  c.references.max_images = max_images;
  c.references.mask_supported = false;
  c.size = {"aspect_ratio", ShortImageRatios(), "1:1", false, {}};
  c.quality = {true, {"1k", "2k"}, "2k"};
  c.transparent_background.supported = false;
  c.response_format = {true, ""};
  c.output_format.supported = false;
  c.max_outputs = 1;
}

// The four standard steps plus "xhigh" and "max".
const std::vector<std::string>& ExtendedGPTQualities() {
  static const std::vector<std::string> values{"auto", "low", "medium", "high", "xhigh", "max"};
  return values;
}

// Empty parts are kept, so the count shows the shape of the text: "16:9" gives two parts, "1:2:3"
// three, and "" a single empty one. The parts are views into the argument and live no longer than
// its text.
std::vector<std::string_view> SplitParts(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The refusals in this code go through here, so they reach the caller as one kind of error.
Status Invalid(std::string message) { return Fail(BadAuthRequest(std::move(message))); }

// The preset checks of the configuration rules, in order.
Status ValidatePresets(const ImageCapabilityConfig& section) {
  // Holds tier and reduced ratio of the presets seen so far, to find duplicates.
  std::set<std::string> keys;
  for (const ImageSizePreset& p : section.size.presets) {
    // Compared exactly and in lower case, the spelling ImageResolutionTier returns; "1K" is
    // refused.
    if (p.tier != "1k" && p.tier != "2k" && p.tier != "4k")
      return Invalid("图片分辨率档位仅支持 1K、2K、4K");
    auto parts = SplitParts(p.ratio, ':');
    if (parts.size() != 2) return Invalid("图片预设比例格式无效");
    // Text that is no number is refused along with values out of range. The long side may be at
    // most three times the short one: 21:9 passes since 21 <= 27, and 4:1 fails since 4 > 3.
    auto a = ParseDecimalInt(parts[0]);
    auto b = ParseDecimalInt(parts[1]);
    if (!a || !b || *a < 1 || *a > 100000 || *b < 1 || *b > 100000 ||
        std::max(*a, *b) > 3 * std::min(*a, *b))
      return Invalid("图片预设比例无效");
    // The size text must match width and height to the letter, so the two can't drift apart.
    // 3840x2160 has 8294400 pixels and sits exactly on the upper limit.
    int64_t w = p.width;
    int64_t h = p.height;
    // Sides are bounded before they are multiplied, so the products below
    // stay far inside 64 bits (at most about 4e11).
    if (w <= 0 || h <= 0 || std::max(w, h) > 3840 || std::min(w, h) * 3 < std::max(w, h) ||
        w * h < 655360 || w * h > 8294400 || p.size != fmt::format("{}x{}", w, h))
      return Invalid("图片预设像素尺寸无效");
    // Cross-multiplying compares w/h with a/b without fractions and allows 2.5 percent. For 16:9
    // at 1824x1024 the difference is 16416 - 16384 = 32, and 32000 is within 25 * 16384 = 409600.
    // For 3:2 at 1024x1024 it is 1024, and 1024000 exceeds 76800.
    int64_t diff = *b * w - *a * h;
    if (diff < 0) diff = -diff;
    if (diff * 1000 > 25 * *a * h) return Invalid("图片预设像素尺寸与宽高比不一致");
    // Reducing the ratio makes 32:18 and 16:9 the same key, so one tier can't hold both. The same
    // ratio under another tier is fine.
    int64_t g = std::gcd(*a, *b);
    if (!keys.insert(fmt::format("{}:{}:{}", p.tier, *a / g, *b / g)).second)
      return Invalid("图片尺寸预设重复");
    // The values list holds ratios or pixel sizes depending on the parameter, so the preset is
    // looked up in the matching spelling.
    const std::string& listed = section.size.parameter == "aspect_ratio" ? p.ratio : p.size;
    if (!ContainsCapabilityString(section.size.values, listed))
      return Invalid("图片预设必须包含在尺寸支持值中");
  }
  return Ok();
}

}  // namespace

// Ratios and pixel sizes share one list. The sides of the pixel sizes are multiples of 16, and new
// entries should keep to that: ModelSpecificImageCapability replaces a stored size that breaks it.
const std::vector<std::string>& StandardImageSizes() {
  static const std::vector<std::string> sizes{
      "auto",      "1:1",       "3:2",       "2:3",       "4:3",       "3:4",       "16:9",
      "21:9",      "9:16",      "1024x1024", "1360x1024", "1024x1360", "1536x1024", "1024x1536",
      "1024x1280", "1280x1024", "2048x880",  "1824x1024", "1024x1824", "2048x2048", "2304x1728",
      "1728x2304", "2496x1664", "1664x2496", "1792x2240", "2240x1792", "3136x1344", "2752x1536",
      "1536x2752", "2880x2880", "3264x2448", "2448x3264", "3504x2336", "2336x3504", "2560x3200",
      "3200x2560", "3808x1632", "3840x2160", "2160x3840"};
  return sizes;
}

// Has no "auto", so a default taken from here must be a concrete ratio or size.
const std::vector<std::string>& MossImageSizes() {
  static const std::vector<std::string> sizes{
      "1:1",       "3:2",       "2:3",       "4:3",       "3:4",       "16:9",     "9:16",
      "1024x1024", "1024x768",  "768x1024",  "1360x1024", "1024x1360", "1280x720", "720x1280",
      "1536x1024", "1024x1536", "1824x1024", "1024x1824", "2048x2048"};
  return sizes;
}

const std::vector<std::string>& ShortImageRatios() {
  static const std::vector<std::string> ratios{"1:1", "3:4", "4:3", "9:16", "16:9", "2:3", "3:2"};
  return ratios;
}

// Looks at the part after the last slash and at its beginning, so "vendor/Moss-Image-x" matches as
// well.
bool IsMossImageModel(std::string_view model) {
  std::string m = ToLowerAscii(Trim(model));
  size_t slash = m.rfind('/');
  std::string_view last =
      slash == std::string::npos ? std::string_view(m) : std::string_view(m).substr(slash + 1);
  return last.starts_with("moss-image");
}

// The whole name must match apart from letter case and outer spaces. Unlike the check above, a
// prefix ending in a slash is not removed.
bool IsExtendedGPTImageModel(std::string_view protocol, std::string_view model) {
  if (protocol != "openai-image") return false;
  std::string m = ToLowerAscii(Trim(model));
  for (std::string_view suffix :
       {"2.5", "2.5-flare", "2.5-sunburst", "2.6", "2.6-flare", "2.6-sunburst"})
    if (m == "gpt-image-" + std::string(suffix)) return true;
  return false;
}

// An exact match, so "gpt-image-2.5" falls under the extended check and not under this one.
bool IsGPTImage2Model(std::string_view protocol, std::string_view model) {
  return protocol == "openai-image" && ToLowerAscii(Trim(model)) == "gpt-image-2";
}

ImageCapabilityConfig DefaultImageCapabilityConfig(std::string_view protocol,
                                                   std::string_view model) {
  // Name checks come before the protocol, so these models get their own table whichever protocol
  // carries them.
  if (IsMossImageModel(model)) return MossDefaults();
  if (std::string family = providerpreset::SeedreamFamily(model); !family.empty())
    return SeedreamDefaults(family);
  if (protocol == "openai-image")
    if (auto contract = providerpreset::ZolvexImageContract(model))
      return HostedDefaults(*contract);

  // The general table. The branches below change what differs for a protocol and inherit the rest,
  // so an edit here reaches all of them.
  ImageCapabilityConfig c;
  c.references = {32000, 16, kThirtyMiB, true};
  c.size = {"size", StandardImageSizes(), "1:1", true, {}};
  c.quality = {true, {"auto", "low", "medium", "high"}, "auto"};
  c.transparent_background.supported = true;
  c.output_format.supported = true;
  c.response_format = {true, ""};
  c.max_outputs = 15;

  if (IsExtendedGPTImageModel(protocol, model)) c.quality.values = ExtendedGPTQualities();
  if (IsGPTImage2Model(protocol, model)) c.quality = {true, {"low", "medium", "high"}, "low"};
  if (protocol == "grok-image") {
    ApplyGrok(c, 1);
  } else if (protocol == "agnes-image") {
    if (ToLowerAscii(Trim(model)) == "agnes-image-2.5-pro") {
      c.references.max_images = 9;
      c.size.values = {"auto", "1:1",  "4:3", "3:4", "16:9", "9:16", "2:3", "3:2",
                       "21:9", "9:21", "4:5", "5:4", "1:4",  "4:1",  "1:8", "8:1"};
    } else {
      c.references.max_images = 14;
      c.size.values = {"auto", "1:1", "2:3",  "3:2",  "3:4", "4:3",
                       "4:5",  "5:4", "9:16", "16:9", "21:9"};
    }
    c.references.mask_supported = false;
    c.size.parameter = "aspect_ratio";
    // Custom sizes are off below, so validation requires the default to be listed; both lists
    // above contain "auto".
    c.size.default_value = "auto";
    c.size.allow_custom = false;
    c.quality = {false, {"auto"}, "auto"};
    c.transparent_background.supported = false;
    c.response_format = {false, ""};
    c.output_format.supported = false;
    c.max_outputs = 4;
  } else if (protocol == "gemini-image") {
    c.references.mask_supported = false;
    c.size = {"aspect_ratio",
              {"auto", "1:1", "2:3", "3:2", "3:4", "4:3", "9:16", "16:9", "21:9"},
              "1:1",
              false,
              {}};
    c.transparent_background.supported = false;
    c.response_format.supported = false;
    c.output_format.supported = false;
    c.max_outputs = 4;
  } else if (protocol == "volcengine-ark-image" || protocol == "volcengine-ark-agent-plan-image" ||
             protocol == "volcengine-jimeng-image") {
    // Sizes, their default and custom sizes stay as in the general table; just the optional
    // features are switched off.
    c.references.mask_supported = false;
    c.quality.supported = false;  // the values stay listed
    c.transparent_background.supported = false;
    c.response_format.supported = false;
    c.output_format.supported = false;
    if (protocol == "volcengine-jimeng-image") c.references.max_images = 14;
  }
  // Runs after the protocol branches so that it overrides them. The grok-image protocol is
  // excluded because a second pass would turn its limit of 1 reference image into 0.
  if (protocol != "grok-image" && ToLowerAscii(Trim(model)).starts_with("grok-imagine-image"))
    ApplyGrok(c, 0);
  return c;
}

namespace {

constexpr std::string_view kUnevenWideSize = "2048x878";  // not a multiple of 16
constexpr std::string_view kEvenWideSize = "2048x880";

// Looks in the same three places that the rewrite in ModelSpecificImageCapability touches:
// default, values and presets. A place added to one has to be added to the other, or the size
// would go unnoticed.
bool HoldsUnevenWideSize(const ImageCapabilityConfig& c) {
  if (c.size.default_value == kUnevenWideSize) return true;
  for (const std::string& v : c.size.values)
    if (v == kUnevenWideSize) return true;
  for (const ImageSizePreset& p : c.size.presets)
    if (p.size == kUnevenWideSize) return true;
  return false;
}

// The order of the values counts, so the same words listed in another order are a difference.
bool SameQuality(const ImageQualityConfig& a, const ImageQualityConfig& b) {
  return a.supported == b.supported && a.values == b.values && a.default_value == b.default_value;
}

}  // namespace

// Returns either the section it was given, possibly null, or a pointer into `changed`, which must
// therefore outlive the result. `changed` is filled exactly when the section is replaced, and the
// caller's section is never modified.
const ImageCapabilityConfig* ModelSpecificImageCapability(
    const ImageCapabilityConfig* section, std::string_view protocol, std::string_view model,
    std::optional<ImageCapabilityConfig>& changed) {
  // For these models the stored section is ignored altogether and the built-in table used, even
  // when no section was stored.
  if (IsMossImageModel(model) || !providerpreset::SeedreamFamily(model).empty()) {
    changed = DefaultImageCapabilityConfig(protocol, model);
    return &*changed;
  }
  if (!section || protocol != "openai-image") return section;
  std::string lowered = ToLowerAscii(Trim(model));
  if (lowered != "gpt-image-2" && !IsExtendedGPTImageModel(protocol, model)) return section;

  const ImageQualityConfig& q = section->quality;
  // True when the section still carries the general quality setting: four values, all four
  // standard words among them, and "auto" as default. A list such as "low" and "high" alone is
  // taken as a deliberate choice and kept.
  bool four_standard = q.supported && q.default_value == "auto" && q.values.size() == 4;
  for (std::string_view word : {"auto", "low", "medium", "high"})
    four_standard = four_standard && ContainsCapabilityString(q.values, word);
  std::optional<ImageQualityConfig> quality;
  if (four_standard) {
    quality = DefaultImageCapabilityConfig(protocol, lowered).quality;
    // An equal setting is dropped, so that it alone does not cause a copy of the section.
    if (SameQuality(*quality, q)) quality.reset();
  }
  // A section these rules leave as it is is used as it stands.
  if (!quality && !HoldsUnevenWideSize(*section)) return section;

  changed = *section;
  ImageCapabilityConfig& copy = *changed;
  if (quality) copy.quality = std::move(*quality);
  // An older table listed 2048x878, which is not a multiple of 16.
  for (std::string& v : copy.size.values)
    if (v == kUnevenWideSize) v = kEvenWideSize;
  if (copy.size.default_value == kUnevenWideSize) copy.size.default_value = kEvenWideSize;
  for (ImageSizePreset& p : copy.size.presets)
    if (p.size == kUnevenWideSize) {
      // Text and height change together, since ValidatePresets compares the text with width and
      // height. The new shape still fits 21:9: 9 * 2048 = 18432 against 21 * 880 = 18480.
      p.size = kEvenWideSize;
      p.height = 880;
    }
  return &copy;
}

std::optional<ImageCapabilityConfig> ApplyModelSpecificImageCapability(
    const std::optional<ImageCapabilityConfig>& section, std::string_view protocol,
    std::string_view model) {
  // The returned pointer can be ignored, because `changed` alone tells whether the section was
  // replaced.
  std::optional<ImageCapabilityConfig> changed;
  ModelSpecificImageCapability(section ? &*section : nullptr, protocol, model, changed);
  if (changed) return changed;
  return section;
}

// The draft wins wherever it says something. Without a draft the defaults are returned, and
// without defaults the draft comes back untouched, a "*" in its sizes included.
std::optional<ImageCapabilityConfig> MergeDraftImageCapability(
    const std::optional<ImageCapabilityConfig>& defaults,
    const std::optional<ImageCapabilityConfig>& drafted) {
  if (!drafted) return defaults;
  ImageCapabilityConfig merged = *drafted;
  if (!defaults) return merged;
  if (merged.references.prompt_max_chars <= 0)
    merged.references.prompt_max_chars = defaults->references.prompt_max_chars;
  if (merged.max_outputs <= 0) merged.max_outputs = defaults->max_outputs;
  // Without a parameter the size part is taken from the defaults as a whole, so that values and
  // default value fit together. A list of nothing but "*" becomes the standard list, while "*"
  // next to "1:1" stays. The check for an empty list is needed because all_of is true for one.
  if (merged.size.parameter.empty()) {
    merged.size = defaults->size;
  } else if (!merged.size.values.empty() &&
             std::all_of(merged.size.values.begin(), merged.size.values.end(),
                         [](const std::string& v) { return v == "*"; })) {
    merged.size.values = StandardImageSizes();
  }
  return merged;
}

// Both ways of naming a step lead to one tier, so "Medium" and "2K" give "2k". Anything else,
// "auto" included, gives "", which callers read as no tier.
std::string ImageResolutionTier(std::string_view quality) {
  std::string q = ToLowerAscii(Trim(quality));
  if (q == "1k" || q == "low") return "1k";
  if (q == "2k" || q == "medium") return "2k";
  if (q == "4k" || q == "high") return "4k";
  return "";
}

// Applies when ratio and quality together select a preset: the parameter is a ratio, custom sizes
// are off and presets exist. Quality "high" with "16:9" then needs a 4k preset for 16:9. The ratio
// is compared as text, so "32:18" does not match "16:9".
Status ValidateImagePresetSelection(const ImageCapabilityConfig& section, std::string_view quality,
                                    std::string_view ratio) {
  if (section.size.parameter != "aspect_ratio" || section.size.allow_custom ||
      section.size.presets.empty() || ratio == "auto")
    return Ok();
  std::string tier = ImageResolutionTier(quality);
  // A quality without a tier, such as "auto", leaves nothing to check.
  if (tier.empty()) return Ok();
  for (const ImageSizePreset& p : section.size.presets)
    if (p.tier == tier && p.ratio == ratio) return Ok();
  return Invalid("当前分辨率不支持所选图片宽高比");
}

// Rewrites the section as it goes, so after a refusal it may already be partly normalised. The
// order matters: size and quality are brought into shape before the preset checks read them.
Status ValidateImageCapabilityConfig(ImageCapabilityConfig& section) {
  ImageReferenceConfig& r = section.references;
  if (r.prompt_max_chars < 0 || r.prompt_max_chars > 1000000)
    return Invalid("提示词最大字符数必须在 0-1000000 之间，0 表示交由服务商校验");
  if (r.max_images < 0 || r.max_images > 100 || r.max_image_bytes < 0)
    return Invalid("图片引用限制无效");
  if (section.max_outputs < 1 || section.max_outputs > 100)
    return Invalid("单次图片数量必须在 1-100 之间");
  // Needs max_outputs to be checked already, as it serves as the upper bound; 0 is allowed.
  if (section.fixed_outputs < 0 || section.fixed_outputs > section.max_outputs)
    return Invalid("固定图片数量必须在单次图片数量范围内");
  std::string format = ToLowerAscii(Trim(section.response_format.value));
  if (!format.empty() && format != "b64_json" && format != "url")
    return Invalid("图片响应格式仅支持 b64_json 或 url");
  section.response_format.value = format;

  ImageSizeConfig& size = section.size;
  // With no size sent, whatever was configured for it is cleared, so ValidatePresets below finds
  // no presets to object to.
  if (size.parameter == "none") {
    size.values.clear();
    size.presets.clear();
    size.default_value = "auto";
    size.allow_custom = false;
  } else if (size.parameter == "size" || size.parameter == "aspect_ratio") {
    // A blank default is refused even when custom sizes are allowed; membership in the list
    // matters just when they are not.
    if (Trim(size.default_value).empty()) return Invalid("请配置默认图片尺寸或比例");
    if (!size.allow_custom && !ContainsCapabilityString(size.values, size.default_value))
      return Invalid("默认图片尺寸必须属于支持值");
  } else {
    return Invalid("尺寸参数仅支持不发送、size 或 aspect_ratio");
  }
  ZX_RETURN_IF_ERROR(ValidatePresets(section));

  ImageQualityConfig& q = section.quality;
  if (q.supported) {
    if (q.values.empty() || Trim(q.default_value).empty() ||
        !ContainsCapabilityString(q.values, q.default_value))
      return Invalid("请配置图片质量支持值和默认值");
  } else {
    // Resetting to "auto" also lets the combination check below pass, since "auto" belongs to no
    // tier.
    q.values.clear();
    q.default_value = "auto";
  }
  // The two defaults are each valid by now, but together they may still name a combination without
  // a preset.
  if (!ValidateImagePresetSelection(section, q.default_value, size.default_value))
    return Invalid("默认图片分辨率与宽高比不在已配置的组合中");
  // A default must not switch on a feature the model lacks.
  if (!section.transparent_background.supported)
    section.transparent_background.default_value = false;
  return Ok();
}

}  // namespace zolvex::modelcatalog
