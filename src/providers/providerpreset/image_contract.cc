/*
 * Holds the image contracts as JSON text, decodes them, and uses them to turn a user's size choice
 * and prompt into what is sent to the service. Lookups read the tables from LoadedTables, not the
 * text itself. GenerationPrompt relies on PixelSize to settle the size first and then finds the
 * preset with that size, so both always agree on which sizes are allowed.
 */
#include "providers/providerpreset/image_contract.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/providerpreset/json_fields.h"
#include "providers/providerpreset/startup.h"

namespace zolvex::providerpreset {

// The Midjourney entry maps just 1:1 in "sizes"; its other ratios are resolved through "presets".
// Its side limits admit 1024x1024 alone, and the other six presets exceed both the side and the
// pixel limit, so they are valid only because they are listed.
std::string_view ImageContractJSON() {
  return R"([
  {"model": "hy-image-v3", "protocol": "openai-image", "path": "/images/generations",
   "promptMaxChars": 0, "maxImages": 3, "maxImageBytes": 10485760,
   "minSide": 512, "maxSide": 2048, "maxPixels": 1048576,
   "sizes": {"1:1": "1024x1024", "3:2": "1152x768", "2:3": "768x1152", "4:3": "1024x768",
             "3:4": "768x1024", "16:9": "1280x720", "9:16": "720x1280", "21:9": "1344x576"}},
  {"model": "midjourney-v8.2", "protocol": "openai-image", "path": "/images/generations",
   "generationOutputs": [4, 8, 12], "fixedOutputs": 4,
   "promptMaxChars": 0, "maxImages": 1, "maxImageBytes": 10485760,
   "minSide": 1024, "maxSide": 1024, "maxPixels": 1048576,
   "sizes": {"1:1": "1024x1024"},
   "presets": [
     {"tier": "1k", "ratio": "1:1", "size": "1024x1024", "width": 1024, "height": 1024},
     {"tier": "1k", "ratio": "16:9", "size": "1456x816", "width": 1456, "height": 816},
     {"tier": "1k", "ratio": "9:16", "size": "816x1456", "width": 816, "height": 1456},
     {"tier": "1k", "ratio": "4:3", "size": "1232x928", "width": 1232, "height": 928},
     {"tier": "1k", "ratio": "3:4", "size": "928x1232", "width": 928, "height": 1232},
     {"tier": "1k", "ratio": "3:2", "size": "1344x896", "width": 1344, "height": 896},
     {"tier": "1k", "ratio": "2:3", "size": "896x1344", "width": 896, "height": 1344}
   ]}
])";
}

namespace {

// Keys may be missing and then leave the field at its default, an empty string or 0; a value that
// cannot be read fails the whole preset.
Result<ImagePreset> DecodeImagePreset(const boost::json::value& v) {
  if (!v.is_object()) return Fail("field presets: want objects");
  ImagePreset p;
  const auto& o = v.get_object();
  if (const auto* f = o.if_contains("tier")) ZX_RETURN_IF_ERROR(fields::Read(*f, "tier", p.tier));
  if (const auto* f = o.if_contains("ratio"))
    ZX_RETURN_IF_ERROR(fields::Read(*f, "ratio", p.ratio));
  if (const auto* f = o.if_contains("size")) ZX_RETURN_IF_ERROR(fields::Read(*f, "size", p.size));
  if (const auto* f = o.if_contains("width"))
    ZX_RETURN_IF_ERROR(fields::Read(*f, "width", p.width));
  if (const auto* f = o.if_contains("height"))
    ZX_RETURN_IF_ERROR(fields::Read(*f, "height", p.height));
  return p;
}

Result<ImageContract> DecodeImageContract(const boost::json::value& v) {
  if (!v.is_object()) return Fail("image contract: want an object");
  ImageContract c;
  for (const auto& member : v.get_object()) {
    std::string_view key = member.key();
    const auto& value = member.value();
    // Starts out as success, so a key that no branch below recognises passes the check at the end
    // of the loop and is ignored.
    Status ok;
    if (key == "model")
      ok = fields::Read(value, key, c.model);
    else if (key == "protocol")
      ok = fields::Read(value, key, c.protocol);
    else if (key == "path")
      ok = fields::Read(value, key, c.path);
    else if (key == "generationOutputs")
      ok = fields::Read(value, key, c.generation_outputs);
    else if (key == "fixedOutputs")
      ok = fields::Read(value, key, c.fixed_outputs);
    else if (key == "promptMaxChars")
      ok = fields::Read(value, key, c.prompt_max_chars);
    else if (key == "maxImages")
      ok = fields::Read(value, key, c.max_images);
    else if (key == "maxImageBytes")
      ok = fields::Read(value, key, c.max_image_bytes);
    else if (key == "minSide")
      ok = fields::Read(value, key, c.min_side);
    else if (key == "maxSide")
      ok = fields::Read(value, key, c.max_side);
    else if (key == "maxPixels")
      ok = fields::Read(value, key, c.max_pixels);
    else if (key == "sizes")
      ok = fields::Read(value, key, c.sizes);
    else if (key == "presets") {
      c.presets.clear();
      // A null value means no presets and is not an error.
      if (!value.is_null()) {
        if (!value.is_array()) return Fail("field presets: want an array");
        for (const auto& item : value.get_array()) {
          ZX_ASSIGN_OR_RETURN(ImagePreset p, DecodeImagePreset(item));
          c.presets.push_back(std::move(p));
        }
      }
    }
    ZX_RETURN_IF_ERROR(ok);
  }
  return c;
}

// Turns the multiplication sign into a plain x, so "1024×768" becomes "1024x768". The sign takes
// two bytes in UTF-8, hence the 2 in replace. Only blanks at the ends go; inner ones stay and
// later make the size unreadable.
std::string NormaliseSizeChoice(std::string_view size) {
  std::string text(size);
  for (size_t at; (at = text.find("×")) != std::string::npos;) text.replace(at, 2, "x");
  return ToLowerAscii(Trim(text));
}

// Empty parts are kept, so the result has one part more than there are separators: "1x2x3" gives
// three and "2k" gives one. The parts point into s and must not outlive it.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

// One bad entry fails the whole list; no partial table is returned.
Result<std::vector<ImageContract>> DecodeImageContracts(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(boost::json::value root, ParseJson(text));
  if (!root.is_array()) return Fail("image contracts: want an array");
  std::vector<ImageContract> contracts;
  for (const auto& item : root.get_array()) {
    ZX_ASSIGN_OR_RETURN(ImageContract c, DecodeImageContract(item));
    contracts.push_back(std::move(c));
  }
  return contracts;
}

// Compares whole names, so "midjourney" does not find "midjourney-v8.2". The result is a copy the
// caller may change freely.
std::optional<ImageContract> ZolvexImageContract(std::string_view model_id) {
  std::string id = ToLowerAscii(Trim(model_id));
  for (const ImageContract& c : LoadedTables().image_contracts)
    if (ToLowerAscii(c.model) == id) return c;
  return std::nullopt;
}

// Resolves a choice in steps: the ratio table, then the presets, then an explicit width and
// height. For hy-image-v3, "16:9" becomes "1280x720" from the table, which then still has to pass
// the side and pixel limits.
Result<std::string> ImageContract::PixelSize(std::string_view size) const {
  std::string choice = NormaliseSizeChoice(size);
  // No choice and "auto" both mean square.
  if (choice.empty() || choice == "auto") choice = "1:1";
  std::string candidate = choice;
  if (auto it = sizes.find(choice); it != sizes.end()) candidate = it->second;
  // Presets must be tried before the limits. Midjourney's 1456x816 is wider than its maximum side
  // of 1024 and would otherwise be refused. A ratio matches only presets of the "1k" tier, an
  // exact size those of any tier.
  for (const ImagePreset& p : presets) {
    if (candidate == p.size) return p.size;
    if (p.tier == "1k" && candidate == p.ratio) return p.size;
  }
  auto parts = SplitAll(candidate, 'x');
  if (parts.size() != 2) return Fail(fmt::format("当前图片模型不支持尺寸 {}", candidate));
  // The size is rebuilt from the parsed numbers, so "0800x0600" is sent as "800x600". A part that
  // is not a number falls through to the range message below.
  auto width = ParseDecimalInt(parts[0]);
  auto height = ParseDecimalInt(parts[1]);
  // Sides first: only bounded sides are multiplied.
  if (width && height && min_side <= *width && min_side <= *height && *width <= max_side &&
      *height <= max_side && *width * *height <= max_pixels)
    return fmt::format("{}x{}", *width, *height);
  return Fail(fmt::format("当前图片模型宽高须在 {}～{} 之间，总像素不能超过 {}", min_side, max_side,
                          max_pixels));
}

// Makes the size choice the sole source of the ratio flag. With 16:9 chosen, "--aspect 16:9 a cat"
// becomes "a cat --ar 16:9", while "a cat --ar 4:3" is refused.
Result<std::string> ImageContract::GenerationPrompt(std::string_view prompt,
                                                    std::string_view size) const {
  // Prompts for other models are returned as they are, and their size choice is not checked here.
  if (model != "midjourney-v8.2" || presets.empty()) return std::string(prompt);
  ZX_ASSIGN_OR_RETURN(std::string pixels, PixelSize(size));
  const ImagePreset* preset = nullptr;
  for (const ImagePreset& p : presets)
    if (p.size == pixels) {
      preset = &p;
      break;
    }
  // Guards against a size that PixelSize allows but no preset lists. The compiled table has none,
  // since the one size within its limits, 1024x1024, is itself a preset.
  if (!preset) return Fail("当前 Midjourney 不支持所选尺寸");

  const Tables& tables = LoadedTables();
  const re2::RE2& ratio_flag = *tables.mj_ratio_flag;
  re2::StringPiece text(prompt.data(), prompt.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  // Checks every ratio flag in the prompt, not just the first, so a later contradicting one is
  // refused too.
  while (pos <= text.size() &&
         ratio_flag.Match(text, pos, text.size(), re2::RE2::UNANCHORED, groups, 2)) {
    // A flag without a value gives an empty group, whose data may be null. The empty text differs
    // from the preset's ratio, so "a cat --ar" counts as a conflict.
    std::string_view value(groups[1].data() ? groups[1].data() : "", groups[1].size());
    if (value != preset->ratio)
      return Fail("提示词中的 --ar/--aspect 与宽高比选项冲突，请统一后提交");
    // Continues right behind the last match; match positions are pointers into text, hence the
    // subtraction.
    pos = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
  }
  // Runs after the ratio check, so a prompt with both problems reports the ratio conflict.
  if (re2::RE2::PartialMatch(text, *tables.mj_unsupported_flag))
    return Fail("当前官方 Midjourney 渠道仅支持原生标准档，不支持 HD、质量、速度、版本或重复参数");
  std::string rest(prompt);
  // The flag is replaced by a blank rather than by nothing, so the words on either side of it do
  // not run together.
  re2::RE2::GlobalReplace(&rest, ratio_flag, " ");
  rest = Trim(rest);
  // Tested before the flag is appended; afterwards a prompt made up of nothing but "--ar 16:9"
  // would no longer look empty.
  if (rest.empty()) return Fail("请输入图片内容描述");
  if (preset->ratio != "1:1") rest += " --ar " + preset->ratio;
  return rest;
}

}  // namespace zolvex::providerpreset
