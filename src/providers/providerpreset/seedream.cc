/*
 * Recognises Seedream model ids and turns a size choice into the size string to send, or into a
 * refusal. An id passes through SeedreamFamily to a short key, the key finds a row in kFamilies,
 * and SeedreamSizeRuleFor copies that row into a rule that can check pixel sizes.
 * ResolveSeedreamSize ties these together: it tries ratio, auto, tier and pixel readings in a
 * fixed order, and the first that fits decides. An id of another model gives the empty key, which
 * has no rule.
 */
#include "providers/providerpreset/seedream.h"

#include <fmt/format.h>

#include <array>

#include "base/kernel/text.h"

namespace zolvex::providerpreset {

namespace {

// One row per family key. A family with two tiers leaves the third slot empty, and
// SeedreamSizeRuleFor drops empty slots so they never reach a message. min_pixels is the product
// of min_example, for instance 1280 x 720 = 921600, so the two must change together.
struct FamilyRow {
  std::string_view key;
  std::string_view label;
  std::array<std::string_view, 3> tiers;
  int64_t min_pixels;
  int64_t max_pixels;
  std::string_view min_example;
  std::string_view max_example;
};

// The first three families allow a little more than 2048x2048 (4194304)
// pixels while their example stays 2048x2048.
constexpr FamilyRow kFamilies[] = {
    {"5.5", "5.5", {"1K", "1.5K", "2K"}, 921600, 4624220, "1280x720", "2048x2048"},
    {"pro", "5.0 Pro", {"1K", "1.5K", "2K"}, 921600, 4624220, "1280x720", "2048x2048"},
    {"flash", "5.0 Flash", {"1K", "1.5K", "2K"}, 921600, 4624220, "1280x720", "2048x2048"},
    {"lite", "5.0 Lite", {"2K", "3K", "4K"}, 3686400, 16777216, "2560x1440", "4096x4096"},
    {"4.5", "4.5", {"2K", "4K", ""}, 3686400, 16777216, "2560x1440", "4096x4096"},
    {"4.0", "4.0", {"1K", "2K", "4K"}, 921600, 16777216, "1280x720", "4096x4096"},
};

struct RatioSize {
  std::string_view ratio;
  std::string_view size;
};
// Each size here lies between 3686400 pixels (2560x1440) and 4153344 (2496x1664), inside the
// bounds of every row in kFamilies, so a ratio choice resolves for each family. 1:1 has no entry
// because ResolveSeedreamSize turns it into 2K first.
constexpr RatioSize kRatioSizes[] = {
    {"4:3", "2304x1728"}, {"3:4", "1728x2304"}, {"16:9", "2560x1440"}, {"9:16", "1440x2560"},
    {"3:2", "2496x1664"}, {"2:3", "1664x2496"}, {"21:9", "3024x1296"},
};

const FamilyRow* FindFamily(std::string_view key) {
  for (const FamilyRow& row : kFamilies)
    if (row.key == key) return &row;
  return nullptr;
}

std::string JoinTiers(const std::vector<std::string>& tiers) {
  std::string out;
  for (const std::string& t : tiers) {
    if (!out.empty()) out += "、";
    out += t;
  }
  return out;
}

}  // namespace

std::string SeedreamFamily(std::string_view model_id) {
  std::string id = ToLowerAscii(Trim(model_id));
  std::string_view rest = id;
  // Both prefixes are optional and stripped in this order, so doubao-dola-seedream-... is read
  // while dola-doubao-seedream-... is not.
  if (rest.starts_with("doubao-")) rest.remove_prefix(7);
  if (rest.starts_with("dola-")) rest.remove_prefix(5);
  if (!rest.starts_with("seedream-")) return "";
  rest.remove_prefix(9);
  // The first match wins, so 5-0-pro- and 5-0-flash- must stand before the shorter 5-0-, which
  // would otherwise claim them as lite. The dashed forms need their closing dash: 5-5-1 gives 5.5,
  // but a bare 5-5 gives an empty key.
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"5-5-", "5.5"},  {"5.5", "5.5"},  {"5-0-pro-", "pro"}, {"5-0-flash-", "flash"},
      {"5-0-", "lite"}, {"4-5-", "4.5"}, {"4-0-", "4.0"},
  };
  for (const auto& [prefix, key] : kPrefixes)
    if (rest.starts_with(prefix)) return std::string(key);
  return "";
}

std::string SeedreamFamilyLabel(std::string_view family) {
  const FamilyRow* row = FindFamily(family);
  return std::string(row ? row->label : family);
}

std::optional<SeedreamSizeRule> SeedreamSizeRuleFor(std::string_view family) {
  const FamilyRow* row = FindFamily(family);
  if (!row) return std::nullopt;
  SeedreamSizeRule rule;
  for (std::string_view t : row->tiers)
    if (!t.empty()) rule.tiers.emplace_back(t);
  rule.min_pixels = row->min_pixels;
  rule.max_pixels = row->max_pixels;
  rule.min_example_size = row->min_example;
  rule.max_example_size = row->max_example;
  return rule;
}

std::string megapixels(int64_t count) {
  // Whole units of ten thousand, an exact half going to the even neighbour.
  int64_t q = count / 10000;
  int64_t r = count % 10000;
  // Division truncates toward zero, so a negative count is first moved to floor form: -25000
  // becomes q = -3, r = 5000, and the half then goes to the even -2.
  if (r < 0) {
    r += 10000;
    --q;
  }
  if (r > 5000 || (r == 5000 && q % 2 != 0)) ++q;
  return fmt::format("{} 万像素", q);
}

bool IsSeedreamTierName(std::string_view text) {
  return text == "1K" || text == "1.5K" || text == "2K" || text == "3K" || text == "4K";
}

std::optional<SeedreamPixelSize> ParseSeedreamPixelSize(std::string_view text) {
  std::string s = Trim(text);
  // The sign takes two bytes in UTF-8, hence the replaced length of 2.
  for (size_t at; (at = s.find("×")) != std::string::npos;) s.replace(at, 2, "x");
  for (char& c : s)
    if (c == 'X') c = 'x';
  s = ToLowerAscii(s);
  size_t at = s.find('x');
  if (at == std::string::npos || s.find('x', at + 1) != std::string::npos) return std::nullopt;
  auto width = ParseDecimalInt(Trim(std::string_view(s).substr(0, at)));
  auto height = ParseDecimalInt(Trim(std::string_view(s).substr(at + 1)));
  if (!width || !height) return std::nullopt;
  return SeedreamPixelSize{*width, *height};
}

Status SeedreamSizeRule::ValidatePixels(std::string_view label, int64_t width,
                                        int64_t height) const {
  if (width <= 0 || height <= 0)
    return Fail(
        fmt::format("Seedream {} 的宽和高要填正整数像素，例如 {}", label, min_example_size));
  double aspect = static_cast<double>(width) / static_cast<double>(height);
  // Shape is judged before area: 4096x200 is 20.48:1 and also under 921600 pixels, yet the message
  // names the shape. 0.0625 is 1/16, and both ends are allowed.
  if (aspect < 0.0625 || aspect > 16)
    return Fail(fmt::format("Seedream {} 支持最宽 16:1、最窄 1:16 的图片，{}x{} 超出这个范围",
                            label, width, height));
  // Within 16:1 either side fits in 64 bits only when both are bounded, so
  // the product is taken in 128 bits.
  __int128 pixels = static_cast<__int128>(width) * height;
  int64_t shown = pixels > INT64_MAX ? INT64_MAX : static_cast<int64_t>(pixels);
  if (pixels < min_pixels)
    return Fail(fmt::format("Seedream {} 的图片至少要 {}（{}），{}x{} 只有 {}", label,
                            min_example_size, megapixels(min_pixels), width, height,
                            megapixels(shown)));
  if (pixels > max_pixels)
    return Fail(fmt::format("Seedream {} 的图片最多 {}（{}），{}x{} 有 {}", label, max_example_size,
                            megapixels(max_pixels), width, height, megapixels(shown)));
  return Ok();
}

Result<std::string> ResolveSeedreamSize(std::string_view family, std::string_view size,
                                        bool layers) {
  std::string choice = Trim(size);
  if (choice.empty() || choice == "1:1") choice = "2K";
  std::optional<SeedreamSizeRule> rule = SeedreamSizeRuleFor(family);
  std::string label = SeedreamFamilyLabel(family);
  std::string lower = ToLowerAscii(choice);
  for (const RatioSize& r : kRatioSizes) {
    if (lower != r.ratio) continue;
    // A layer split takes the 2K tier in place of the ratio's pixel size, even for a family
    // without a rule.
    if (layers) return std::string("2K");
    if (rule) {
      auto pixels = ParseSeedreamPixelSize(r.size);
      ZX_RETURN_IF_ERROR(rule->ValidatePixels(label, pixels->width, pixels->height));
    }
    return std::string(r.size);
  }
  if (lower == "auto") return std::string(rule && !layers ? "2K" : "auto");
  if (!rule) return choice;
  std::string upper = ToUpperAscii(choice);
  for (const std::string& tier : rule->tiers)
    if (upper == tier) return upper;
  std::string tiers = JoinTiers(rule->tiers);
  // With layers, only ratios, auto and the family's own tiers get past here; even a pixel size
  // within bounds, such as 2048x2048, is refused.
  if (layers)
    return Fail(fmt::format("Seedream {} 的图层拆分不支持 {}，请改选 {} 档位，或选「跟随原图」",
                            label, choice, tiers));
  if (IsSeedreamTierName(upper))
    return Fail(fmt::format("Seedream {} 没有 {} 档位，请改选 {}，或直接填宽x高像素（例如 {}）",
                            label, choice, tiers, rule->min_example_size));
  if (auto pixels = ParseSeedreamPixelSize(choice)) {
    ZX_RETURN_IF_ERROR(rule->ValidatePixels(label, pixels->width, pixels->height));
    return fmt::format("{}x{}", pixels->width, pixels->height);
  }
  return Fail(fmt::format(
      "Seedream {} 看不懂尺寸 {}，请填 {} 档位、16:9 这类画布比例，或宽x高像素（例如 {}）", label,
      choice, tiers, rule->min_example_size));
}

}  // namespace zolvex::providerpreset
