#include "providers/modelcatalog/image_task.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/modelcatalog/ascii_fold.h"
#include "providers/modelcatalog/folded_words.h"
#include "providers/modelcatalog/image_capability.h"
#include "providers/providerpreset/endpoint.h"
#include "providers/providerpreset/image_contract.h"
#include "providers/providerpreset/seedream.h"

namespace zolvex::modelcatalog {

namespace {

Status Refuse(std::string message) { return Fail(BadAuthRequest(std::move(message))); }

// Carries a plain refusal's text as the validation message.
Status Refuse(const Error& plain) { return Refuse(plain.Text()); }

// ParseDecimalInt's reading into `out`: every image task reads its size
// and count, and an optional returned from another unit costs more than
// the short numbers themselves. Longer texts take the kernel's reading.
bool ReadDecimalInt(std::string_view text, std::optional<int64_t>& out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.size() > 18) {  // 18 digits cannot leave int64
    out = ParseDecimalInt(text);
    return out.has_value();
  }
  out.reset();
  if (s.empty()) return false;
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = negative ? -value : value;
  return true;
}

struct CustomSize {
  bool skip = false;  // empty or "auto"
  bool two_parts = false;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
};

// Digits from `at` on, at most 18 of them (which cannot leave int64).
[[gnu::always_inline]] inline size_t ReadDigits(std::string_view text, size_t at, int64_t& value) {
  const char* p = text.data() + at;
  const char* end = text.data() + std::min(text.size(), at + 18);
  int64_t sum = 0;
  // Four digits at a time while four remain, the usual side of a size
  // ("1024x1024"); each byte is a digit when its high nibble is 3 and its
  // low one below 10.
  while (end - p >= 4) {
    uint32_t four;
    std::memcpy(&four, p, 4);
    uint32_t d = four - 0x30303030u;
    if ((four & 0xF0F0F0F0u) != 0x30303030u || ((d + 0x76767676u) & 0x80808080u) != 0) break;
    // The first byte is the first digit: pairs, then the pairs' value.
    d = d * 10 + (d >> 8);
    d = ((d & 0x00FF00FFu) * (1u + (100u << 16))) >> 16;
    sum = sum * 10000 + int64_t(d & 0xFFFFu);
    p += 4;
    // A side of four digits ends at the next byte (the "x" of "1920x1088"
    // or the text's end); only a longer one reads on.
    if (p == end || static_cast<unsigned char>(*p - '0') >= 10) {
      value = sum;
      return size_t(p - text.data());
    }
  }
  // Summed in a local: a store through `value` each digit would be read
  // back by the next, as the text's bytes may alias it.
  for (; p < end && static_cast<unsigned char>(*p - '0') < 10; ++p) sum = sum * 10 + (*p - '0');
  value = sum;
  return size_t(p - text.data());
}

// A size already folded as ReadCustomSize folds it.
CustomSize SplitCustomSize(std::string_view text) {
  CustomSize out;
  if (text.empty() || text == "auto") {
    out.skip = true;
    return out;
  }
  // The usual form, plain digits on both sides of the "x", in one pass;
  // anything else is split and read as below.
  int64_t width = 0;
  int64_t height = 0;
  size_t x = ReadDigits(text, 0, width);
  if (x > 0 && x < text.size() && text[x] == 'x') {
    size_t end = ReadDigits(text, x + 1, height);
    if (end == text.size() && end > x + 1) {
      out.two_parts = true;
      out.width = width;
      out.height = height;
      return out;
    }
  }
  // Exactly one "x"; a scan of the few bytes beats two searches.
  size_t at = std::string_view::npos;
  int xs = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == 'x' && xs++ == 0) at = i;
  if (xs != 1) return out;
  out.two_parts = true;
  ReadDecimalInt(text.substr(0, at), out.width);
  ReadDecimalInt(text.substr(at + 1), out.height);
  return out;
}

CustomSize ReadCustomSize(std::string_view size) {
  FoldedText folded(size, FoldedText::TimesAsX{});
  return SplitCustomSize(folded);
}

bool IsAutoQuality(std::string_view quality) {
  FoldedText q(quality);
  return q.View() == "auto" || q.View() == "any";
}

// The family size rules, as the refusal a size earns (null for none):
// every task of the family passes through them. The forms over two read
// sides are what a plain "WxH" meets.
[[gnu::always_inline]] inline const char* MossSidesMisfit(int64_t w, int64_t h) {
  if (w < 256 || w > 2048 || h < 256 || h > 2048) return "图片尺寸宽高需在 256 到 2048px 之间";
  if (w % 8 != 0 || h % 8 != 0) return "图片尺寸宽高必须是 8 的倍数";
  return nullptr;
}

const char* MossSizeMisfit(const CustomSize& s) {
  if (s.skip) return nullptr;
  if (!s.two_parts) return "自定义图片尺寸请使用宽x高，例如 1024x1024";
  if (!s.width || !s.height) return MossSidesMisfit(0, 0);
  return MossSidesMisfit(*s.width, *s.height);
}

[[gnu::always_inline]] inline const char* GPTImage2SidesMisfit(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return "图片尺寸必须是正整数";
  if (w % 16 != 0 || h % 16 != 0) return "图片尺寸宽高必须是 16 的倍数";
  int64_t longer = std::max(w, h);
  int64_t shorter = std::min(w, h);
  if (longer > 3840) return "图片尺寸最长边不能超过 3840px";
  if (longer > 3 * shorter) return "图片宽高比不能超过 3:1";
  // Both sides are at most 3840 here, so the product fits easily.
  if (w * h < 655360 || w * h > 8294400) return "图片总像素需在 655360 到 8294400 之间";
  return nullptr;
}

const char* GPTImage2SizeMisfit(const CustomSize& s) {
  if (s.skip) return nullptr;
  if (!s.two_parts) return "自定义图片尺寸请使用宽x高，例如 3840x1920";
  if (!s.width || !s.height) return GPTImage2SidesMisfit(0, 0);
  return GPTImage2SidesMisfit(*s.width, *s.height);
}

Status SizeRule(const char* misfit) { return misfit ? Fail(misfit) : Ok(); }

}  // namespace

Status ValidateMossImageCustomSize(std::string_view size) {
  return SizeRule(MossSizeMisfit(ReadCustomSize(size)));
}

Status ValidateGPTImage2CustomSize(std::string_view size) {
  return SizeRule(GPTImage2SizeMisfit(ReadCustomSize(size)));
}

bool ImageQualityValueAllowed(const std::vector<std::string>& values, std::string_view quality) {
  if (ContainsCapabilityString(values, quality)) return true;
  std::string q = ToLowerAscii(Trim(quality));
  if (q == "1k") return ContainsCapabilityString(values, "low");
  if (q == "2k") return ContainsCapabilityString(values, "medium");
  if (q == "4k") return ContainsCapabilityString(values, "high");
  return false;
}

std::string QualityForImageValidation(std::string_view quality, std::string_view default_quality) {
  std::string q = ToLowerAscii(quality);
  if (q == "auto" || q == "any") return std::string(default_quality);
  return FirstNonEmptyOf(quality, default_quality);
}

// The hosted contract replaces the section for its models on the managed
// endpoint; Moss and Seedream models always take their defaults.
struct ImageTaskRules::Rep {
  bool versioned = false;

  std::optional<providerpreset::ImageContract> contract;
  bool has_section = false;
  std::string seedream_family;
  bool gpt_image_2 = false;  // custom sizes under the GPT Image 2 rules
  bool moss = false;         // custom sizes under the Moss rules

  int64_t max_images = 0;
  int64_t max_image_bytes = 0;
  bool mask_supported = false;

  bool listed_sizes_only = false;
  bool custom_sizes = false;
  FoldedWords sizes;
  std::string default_size;

  bool quality_supported = false;
  FoldedWords qualities;
  bool offers_low = false;
  bool offers_medium = false;
  bool offers_high = false;
  std::string default_quality;
  // The section, kept only when it has presets a quality must match.
  std::optional<ImageCapabilityConfig> preset_section;

  int64_t fixed_outputs = 0;
  int64_t max_outputs = 0;

  // What Passes reads first: nothing to check (neither a contract nor a
  // section), or rules it settles by itself (no contract, family size
  // resolution or presets), and the custom size rule in force.
  bool nothing_checked = false;
  bool plain = false;
  bool gpt_image_2_sizes = false;
  bool moss_sizes = false;
};

namespace {

using ImageRep = ImageTaskRules::Rep;

bool QualityOffered(const ImageRep& c, std::string_view quality) {
  FoldedText q(quality);
  if (c.qualities.Contains(q)) return true;
  if (q.View() == "1k") return c.offers_low;
  if (q.View() == "2k") return c.offers_medium;
  if (q.View() == "4k") return c.offers_high;
  return false;
}

std::shared_ptr<const ImageRep> CompileImageRep(const std::optional<ImageCapabilityConfig>& given,
                                                const TaskConfig& config) {
  auto rep = std::make_shared<ImageRep>();
  ImageRep& r = *rep;
  r.versioned = config.image_capabilities_version && !config.image_capabilities_version->empty();
  // The section checked: the given one, or defaults or a changed copy kept
  // in `owned`.
  std::optional<ImageCapabilityConfig> owned;
  const ImageCapabilityConfig* section = given ? &*given : nullptr;
  if (!r.versioned)
    section = ModelSpecificImageCapability(section, config.interface_type, config.model, owned);
  if (!r.versioned && providerpreset::IsZolvexEndpoint(config.base_url)) {
    if (auto contract = providerpreset::ZolvexImageContract(config.model)) {
      owned = DefaultImageCapabilityConfig(contract->protocol, config.model);
      section = &*owned;
      r.contract = std::move(contract);
    }
  }
  r.has_section = section != nullptr;
  r.nothing_checked = !section && !r.contract;
  if (!section) return rep;
  const ImageCapabilityConfig& c = *section;

  r.seedream_family = providerpreset::SeedreamFamily(config.model);
  std::string model = ToLowerAscii(Trim(config.model));
  if (model.starts_with("models/")) model.erase(0, 7);
  r.gpt_image_2 = model.starts_with("gpt-image-2");
  r.moss = IsMossImageModel(model);

  r.max_images = c.references.max_images;
  r.max_image_bytes = c.references.max_image_bytes;
  r.mask_supported = c.references.mask_supported;

  r.listed_sizes_only = c.size.parameter != "none" && !c.size.allow_custom;
  r.custom_sizes = !r.versioned && c.size.parameter == "size" && c.size.allow_custom;
  r.sizes = FoldedWords(c.size.values);
  r.default_size = c.size.default_value;

  r.quality_supported = c.quality.supported;
  r.qualities = FoldedWords(c.quality.values);
  r.offers_low = ContainsCapabilityString(c.quality.values, "low");
  r.offers_medium = ContainsCapabilityString(c.quality.values, "medium");
  r.offers_high = ContainsCapabilityString(c.quality.values, "high");
  r.default_quality = c.quality.default_value;
  if (c.size.parameter == "aspect_ratio" && !c.size.allow_custom && !c.size.presets.empty())
    r.preset_section = c;

  r.fixed_outputs = c.fixed_outputs;
  r.max_outputs = c.max_outputs;
  r.plain = !r.contract && r.seedream_family.empty() && !r.preset_section;
  r.gpt_image_2_sizes = r.custom_sizes && r.gpt_image_2;
  r.moss_sizes = r.custom_sizes && r.moss;
  return rep;
}

}  // namespace

ImageTaskRules::ImageTaskRules(std::shared_ptr<const ImageRep> rep, const TaskConfig& route)
    : interface_type_(route.interface_type),
      model_(route.model),
      base_url_(route.base_url),
      versioned_(Versioned(route)),
      rep_(std::move(rep)) {}

ImageTaskRules ImageTaskRules::Compile(const std::optional<ImageCapabilityConfig>& section,
                                       const TaskConfig& route) {
  return ImageTaskRules(CompileImageRep(section, route), route);
}

namespace {

// The checks of WordedChecks as plain comparisons over the compiled
// section, for the task that passes them all: no status is made and no
// text copied. Whatever this cannot settle at once (a refusal, a contract or family
// size resolution, a mask mode, a size other than plain "WxH", a quality,
// presets) is left to the worded checks, which reach the same answer.
[[gnu::always_inline]] inline bool Passes(const ImageRep& c, const TaskInput& task) {
  const TaskConfig& config = task.config;
  if (c.nothing_checked) return true;
  if (!c.plain || !task.metadata.empty()) return false;
  if (int64_t(task.reference_images.size()) > c.max_images) return false;
  if (c.max_image_bytes >= 1)
    for (const MediaRef& image : task.reference_images)
      if (image.bytes > c.max_image_bytes) return false;
  if (task.mask && !c.mask_supported) return false;

  // Digits, "x", digits: trimming and folding leave such a size as it is.
  const std::string_view size = config.size;
  if (!size.empty()) {
    int64_t w = 0;
    int64_t h = 0;
    size_t x = ReadDigits(size, 0, w);
    if (x == 0 || x >= size.size() || size[x] != 'x') return false;
    size_t end = ReadDigits(size, x + 1, h);
    if (end != size.size() || end == x + 1) return false;
    if (c.listed_sizes_only && !c.sizes.Contains(size)) return false;
    if (c.gpt_image_2_sizes && GPTImage2SidesMisfit(w, h)) return false;
    if (c.moss_sizes && MossSidesMisfit(w, h)) return false;
  }
  if (c.quality_supported && !TrimmedText(config.quality).empty()) return false;

  // The usual count is one digit, read here; any other takes the full
  // reading.
  const std::string& count_text = config.count;
  std::optional<int64_t> count;
  if (count_text.size() == 1 && static_cast<unsigned char>(count_text[0] - '0') < 10) {
    count = count_text[0] - '0';
  } else if (!count_text.empty()) {
    ReadDecimalInt(TrimmedText(count_text), count);
  }
  if (c.fixed_outputs >= 1) return count && *count == c.fixed_outputs;
  return !count || *count <= c.max_outputs;
}

// The number of pictures asked for: the section's fixed number exactly,
// else at most its most. A count that does not read as a number is the
// fixed number's refusal, and otherwise passes.
Status OutputCount(int64_t fixed_outputs, int64_t max_outputs, std::string_view count_text) {
  std::optional<int64_t> count;
  ReadDecimalInt(TrimmedText(count_text), count);
  if (fixed_outputs >= 1) {
    if (!count || *count != fixed_outputs)
      return Refuse(fmt::format("当前图片模型每次固定生成 {} 张", fixed_outputs));
  } else if (count && *count > max_outputs) {
    return Refuse(fmt::format("当前图片模型单次最多生成 {} 张", max_outputs));
  }
  return Ok();
}

// The checks in order, each refusal worded.
[[gnu::noinline]] Status WordedChecks(const ImageRep& c, const TaskInput& task) {
  const TaskConfig& config = task.config;
  if (c.contract) {
    const providerpreset::ImageContract& contract = *c.contract;
    if (auto pixels = contract.PixelSize(config.size); !pixels) return Refuse(pixels.error());
    std::string system = Trim(config.system_prompt);
    std::string composed = system.empty() ? task.prompt : system + "\n\n" + task.prompt;
    if (auto prompt = contract.GenerationPrompt(composed, config.size); !prompt)
      return Refuse(prompt.error());
    std::string quality = ToLowerAscii(Trim(config.quality));
    if (!quality.empty() && quality != "auto" && quality != "any")
      return Refuse("当前图片模型不支持质量选项，请选择自动");
  }
  if (!c.has_section) return Ok();

  if (!c.seedream_family.empty()) {
    bool layers = EqualsFolded(MetadataText(&task.metadata, "seedreamMode"), "layers");
    if (auto size = providerpreset::ResolveSeedreamSize(c.seedream_family, config.size, layers);
        !size)
      return Refuse(size.error());
  }

  int64_t references = static_cast<int64_t>(task.reference_images.size());
  if (references > c.max_images) {
    if (c.max_images == 0) return Refuse("当前图片模型仅支持文生图，不支持图片重绘");
    return Refuse(fmt::format("当前图片模型最多支持 {} 张参考图", c.max_images));
  }
  if (c.max_image_bytes >= 1)
    for (const MediaRef& image : task.reference_images)
      if (image.bytes > c.max_image_bytes) return Refuse("参考图片文件超过当前模型大小限制");

  if (MetadataText(&task.metadata, "maskEditMode") == "local-composite") {
    if (!task.mask || task.reference_images.size() != 1)
      return Refuse("局部融合需要一张原图和一张蒙版");
  } else if (task.mask && !c.mask_supported) {
    return Refuse("当前图片模型不支持蒙版编辑");
  }

  FoldedText size(config.size);
  if (c.listed_sizes_only && !size.View().empty() && !c.sizes.Contains(size))
    return Refuse("图片尺寸不在当前模型支持范围内");
  if (c.custom_sizes && (c.gpt_image_2 || c.moss)) {
    // A listed size skips the family's size rules; one that passes them
    // needs no lookup. Without a "×" the folded size is already the text
    // the rules read.
    CustomSize parsed = size.HasTimes() ? ReadCustomSize(config.size) : SplitCustomSize(size);
    const char* misfit = c.gpt_image_2 ? GPTImage2SizeMisfit(parsed) : nullptr;
    if (!misfit && c.moss) misfit = MossSizeMisfit(parsed);
    if (misfit && !c.sizes.Contains(size)) return Refuse(misfit);
  }

  std::string_view quality = TrimmedText(config.quality);
  if (c.quality_supported && !quality.empty() && !IsAutoQuality(quality) &&
      !QualityOffered(c, quality))
    return Refuse("图片质量不在当前模型支持范围内");

  if (c.preset_section) {
    std::string check_quality = QualityForImageValidation(quality, c.default_quality);
    std::string ratio = FirstNonEmptyOf(config.size, c.default_size);
    ZX_RETURN_IF_ERROR(ValidateImagePresetSelection(*c.preset_section, check_quality, ratio));
  }

  return OutputCount(c.fixed_outputs, c.max_outputs, config.count);
}

}  // namespace

Status ValidateImageOutputCount(const ImageCapabilityConfig& section, const TaskInput& task) {
  return OutputCount(section.fixed_outputs, section.max_outputs, task.config.count);
}

Status ImageTaskRules::Check(const TaskInput& task) const {
  const ImageRep& c = *rep_;
  if (Passes(c, task)) return Ok();
  return WordedChecks(c, task);
}

namespace {

// The last few sections a thread compiled, found again by value: the
// generation steps hold a task's section, not its compiled form.
const ImageTaskRules& RecentImageRules(const std::optional<ImageCapabilityConfig>& section,
                                       const TaskConfig& config) {
  struct Entry {
    std::optional<ImageCapabilityConfig> section;
    ImageTaskRules rules;
  };
  constexpr size_t kSlots = 4;
  thread_local std::array<std::optional<Entry>, kSlots> slots;
  thread_local size_t next = 0;
  for (const std::optional<Entry>& e : slots)
    if (e && e->rules.Fits(config) && e->section == section) return e->rules;
  std::optional<Entry>& slot = slots[next];
  next = (next + 1) % kSlots;
  slot.emplace(Entry{section, ImageTaskRules::Compile(section, config)});
  return slot->rules;
}

}  // namespace

Status ValidateImageTask(const std::optional<ImageCapabilityConfig>& section,
                         const TaskInput& task) {
  return RecentImageRules(section, task.config).Check(task);
}

}  // namespace zolvex::modelcatalog
