// The size rules of the Seedream image model family, which apply on any
// channel that serves a Seedream model: the family of a model id, the tiers
// and pixel bounds of each family, and the resolution of a size choice to
// the size sent. The tables are constants; every function is pure and safe
// from any thread. Errors are plain errors whose text is the user's
// message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::providerpreset {

struct SeedreamSizeRule {
  std::vector<std::string> tiers;
  int64_t min_pixels = 0;  // inclusive bound of width times height
  int64_t max_pixels = 0;  // inclusive
  std::string min_example_size;
  std::string max_example_size;

  Status ValidatePixels(std::string_view label, int64_t width, int64_t height) const;
};

// "5.5", "pro", "flash", "lite", "4.5", "4.0", or "" for other models.
std::string SeedreamFamily(std::string_view model_id);
// The family's label ("5.0 Pro"); an unknown key comes back unchanged.
std::string SeedreamFamilyLabel(std::string_view family);
std::optional<SeedreamSizeRule> SeedreamSizeRuleFor(std::string_view family);
// The size to send for a size choice, or the refusal. layers is set when
// the image is split into layers.
Result<std::string> ResolveSeedreamSize(std::string_view family, std::string_view size,
                                        bool layers);

// "92 万像素": the count in units of ten thousand, rounded half to even.
std::string megapixels(int64_t count);
bool IsSeedreamTierName(std::string_view text);
struct SeedreamPixelSize {
  int64_t width = 0;
  int64_t height = 0;
};
// "2048 X 2048", "2048×2048", "+800x600"; nullopt when it does not read.
std::optional<SeedreamPixelSize> ParseSeedreamPixelSize(std::string_view text);

}  // namespace zolvex::providerpreset
