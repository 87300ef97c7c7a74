/*
 * Checks an image task in a fixed order and stops at the first refusal, whose text becomes the
 * validation message. It first settles which capability section applies: the given one, a
 * model-specific copy, or the defaults of a hosted model's contract. Against that section it then
 * tests references, mask, size, quality, presets and count. The size helpers return plain errors,
 * which the main check wraps through Refuse, so they must not be returned from it directly.
 */
#include "modelcatalog/image_task.h"

#include <fmt/format.h>

#include <algorithm>

#include "kernel/app_error.h"
#include "kernel/text.h"
#include "modelcatalog/image_capability.h"
#include "providerpreset/endpoint.h"
#include "providerpreset/image_contract.h"
#include "providerpreset/seedream.h"

namespace zolvex::modelcatalog {

namespace {

Status Refuse(std::string message) { return Fail(BadAuthRequest(std::move(message))); }

// Carries a plain refusal's text as the validation message.
Status Refuse(const Error& plain) { return Refuse(plain.Text()); }

// With two_parts set, a width or height may still be missing because its text was not a number;
// callers must test both before use.
struct CustomSize {
  bool skip = false;  // empty or "auto"
  bool two_parts = false;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
};

CustomSize ReadCustomSize(std::string_view size) {
  std::string text(size);
  // The multiplication sign takes two bytes in UTF-8, hence the length of 2. Each pass removes one
  // sign, so the loop ends.
  for (size_t at; (at = text.find("×")) != std::string::npos;) text.replace(at, 2, "x");
  text = ToLowerAscii(Trim(text));
  CustomSize out;
  if (text.empty() || text == "auto") {
    out.skip = true;
    return out;
  }
  size_t at = text.find('x');
  // Exactly one "x" is required: "1024" and "1x2x3" both return with two_parts false.
  if (at == std::string::npos || text.find('x', at + 1) != std::string::npos) return out;
  out.two_parts = true;
  out.width = ParseDecimalInt(std::string_view(text).substr(0, at));
  out.height = ParseDecimalInt(std::string_view(text).substr(at + 1));
  return out;
}

bool IsAutoQuality(std::string_view quality) {
  std::string q = ToLowerAscii(Trim(quality));
  return q == "auto" || q == "any";
}

}  // namespace

Status ValidateMossImageCustomSize(std::string_view size) {
  CustomSize s = ReadCustomSize(size);
  if (s.skip) return Ok();
  if (!s.two_parts) return Fail("自定义图片尺寸请使用宽x高，例如 1024x1024");
  // The optionals are tested first, so an unreadable number is refused here and never
  // dereferenced.
  if (!s.width || !s.height || *s.width < 256 || *s.width > 2048 || *s.height < 256 ||
      *s.height > 2048)
    return Fail("图片尺寸宽高需在 256 到 2048px 之间");
  if (*s.width % 8 != 0 || *s.height % 8 != 0) return Fail("图片尺寸宽高必须是 8 的倍数");
  return Ok();
}

// The multiple-of-16, longest-side, ratio and area rules must all hold. 3840x2160 passes with
// exactly 8294400 pixels, and 1024x640 with exactly 655360. 1024x512 meets the first three rules
// but has only 524288 pixels, so it is refused.
Status ValidateGPTImage2CustomSize(std::string_view size) {
  CustomSize s = ReadCustomSize(size);
  if (s.skip) return Ok();
  if (!s.two_parts) return Fail("自定义图片尺寸请使用宽x高，例如 3840x1920");
  if (!s.width || !s.height || *s.width <= 0 || *s.height <= 0) return Fail("图片尺寸必须是正整数");
  int64_t w = *s.width;
  int64_t h = *s.height;
  if (w % 16 != 0 || h % 16 != 0) return Fail("图片尺寸宽高必须是 16 的倍数");
  int64_t longer = std::max(w, h);
  int64_t shorter = std::min(w, h);
  if (longer > 3840) return Fail("图片尺寸最长边不能超过 3840px");
  if (longer > 3 * shorter) return Fail("图片宽高比不能超过 3:1");
  // Both sides are at most 3840 here, so the product fits easily.
  if (w * h < 655360 || w * h > 8294400) return Fail("图片总像素需在 655360 到 8294400 之间");
  return Ok();
}

// A value listed as it stands wins. Only otherwise is a resolution name mapped to a level, so "2k"
// passes when the list holds "medium".
bool ImageQualityValueAllowed(const std::vector<std::string>& values, std::string_view quality) {
  if (ContainsCapabilityString(values, quality)) return true;
  std::string q = ToLowerAscii(Trim(quality));
  if (q == "1k") return ContainsCapabilityString(values, "low");
  if (q == "2k") return ContainsCapabilityString(values, "medium");
  if (q == "4k") return ContainsCapabilityString(values, "high");
  return false;
}

// Does not trim, so the caller passes trimmed text. "auto" and "any" become the default here,
// which lets the preset check work on a concrete quality.
std::string QualityForImageValidation(std::string_view quality, std::string_view default_quality) {
  std::string q = ToLowerAscii(quality);
  if (q == "auto" || q == "any") return std::string(default_quality);
  return FirstNonEmptyOf(quality, default_quality);
}

Status ValidateImageTask(const std::optional<ImageCapabilityConfig>& given, const TaskInput& task) {
  const TaskConfig& config = task.config;
  // A non-empty version means the section is used as given: the model-specific changes, the hosted
  // contract and the custom size formulas are all skipped.
  bool versioned = config.image_capabilities_version && !config.image_capabilities_version->empty();
  // The section checked: the given one, or defaults or a changed copy kept
  // in `owned`.
  std::optional<ImageCapabilityConfig> owned;
  const ImageCapabilityConfig* section = given ? &*given : nullptr;
  if (!versioned)
    section = ModelSpecificImageCapability(section, config.interface_type, config.model, owned);

  if (!versioned && providerpreset::IsZolvexEndpoint(config.base_url)) {
    if (auto contract = providerpreset::ZolvexImageContract(config.model)) {
      // The contract's defaults replace whatever section was chosen before, so the later checks no
      // longer see the stored one. `section` points into `owned`, which must therefore outlive
      // every use of it.
      owned = DefaultImageCapabilityConfig(contract->protocol, config.model);
      section = &*owned;
      if (auto pixels = contract->PixelSize(config.size); !pixels) return Refuse(pixels.error());
      std::string system = Trim(config.system_prompt);
      // The prompt rule is applied to the system and user prompts joined by a blank line, so a
      // long system prompt counts too.
      std::string composed = system.empty() ? task.prompt : system + "\n\n" + task.prompt;
      if (auto prompt = contract->GenerationPrompt(composed, config.size); !prompt)
        return Refuse(prompt.error());
      std::string quality = ToLowerAscii(Trim(config.quality));
      if (!quality.empty() && quality != "auto" && quality != "any")
        return Refuse("当前图片模型不支持质量选项，请选择自动");
    }
  }
  // Without a section there is nothing to compare with, and the task passes before the Seedream,
  // reference and count checks.
  if (!section) return Ok();
  const ImageCapabilityConfig& c = *section;

  // Runs for versioned tasks as well, unlike the custom size formulas further down.
  if (std::string family = providerpreset::SeedreamFamily(config.model); !family.empty()) {
    bool layers = ToLowerAscii(MetadataString(&task.metadata, "seedreamMode")) == "layers";
    if (auto size = providerpreset::ResolveSeedreamSize(family, config.size, layers); !size)
      return Refuse(size.error());
  }

  std::string model = ToLowerAscii(Trim(config.model));
  // Drops the seven characters of "models/", so that "models/gpt-image-2" still meets the prefix
  // test below.
  if (model.starts_with("models/")) model.erase(0, 7);

  int64_t references = static_cast<int64_t>(task.reference_images.size());
  if (references > c.references.max_images) {
    if (c.references.max_images == 0) return Refuse("当前图片模型仅支持文生图，不支持图片重绘");
    return Refuse(fmt::format("当前图片模型最多支持 {} 张参考图", c.references.max_images));
  }
  // A byte limit below 1 turns the file size check off.
  if (c.references.max_image_bytes >= 1)
    for (const MediaRef& image : task.reference_images)
      if (image.bytes > c.references.max_image_bytes)
        return Refuse("参考图片文件超过当前模型大小限制");

  // Local compositing needs a mask and exactly one reference image. It takes this branch instead
  // of the next, so mask_supported is not consulted for it.
  if (MetadataString(&task.metadata, "maskEditMode") == "local-composite") {
    if (!task.mask || task.reference_images.size() != 1)
      return Refuse("局部融合需要一张原图和一张蒙版");
  } else if (task.mask && !c.references.mask_supported) {
    return Refuse("当前图片模型不支持蒙版编辑");
  }

  std::string size = Trim(config.size);
  bool listed = ContainsCapabilityString(c.size.values, size);
  if (c.size.parameter != "none" && !c.size.allow_custom && !size.empty() && !listed)
    return Refuse("图片尺寸不在当前模型支持范围内");
  // Listed sizes skip the family formulas, which judge only free-form sizes. A blank size may get
  // this far, and the validators let it through.
  bool custom = !versioned && c.size.parameter == "size" && c.size.allow_custom && !listed;
  if (custom && model.starts_with("gpt-image-2"))
    if (auto ok = ValidateGPTImage2CustomSize(config.size); !ok) return Refuse(ok.error());
  if (custom && IsMossImageModel(model))
    if (auto ok = ValidateMossImageCustomSize(config.size); !ok) return Refuse(ok.error());

  std::string quality = Trim(config.quality);
  if (c.quality.supported && !quality.empty() && !IsAutoQuality(quality) &&
      !ImageQualityValueAllowed(c.quality.values, quality))
    return Refuse("图片质量不在当前模型支持范围内");

  // Presets are checked on the values that would take effect: an automatic quality or a blank size
  // is first replaced by the section's default.
  std::string check_quality = QualityForImageValidation(quality, c.quality.default_value);
  std::string ratio = FirstNonEmptyOf(config.size, c.size.default_value);
  ZX_RETURN_IF_ERROR(ValidateImagePresetSelection(c, check_quality, ratio));

  std::optional<int64_t> count = ParseDecimalInt(Trim(config.count));
  // A fixed output count needs an exact match, so a count that does not parse is refused here. In
  // the other branch it passes, and only a number above max_outputs is refused.
  if (c.fixed_outputs >= 1) {
    if (!count || *count != c.fixed_outputs)
      return Refuse(fmt::format("当前图片模型每次固定生成 {} 张", c.fixed_outputs));
  } else if (count && *count > c.max_outputs) {
    return Refuse(fmt::format("当前图片模型单次最多生成 {} 张", c.max_outputs));
  }
  return Ok();
}

}  // namespace zolvex::modelcatalog
