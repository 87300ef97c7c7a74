/*
 * Checks the family lookup, the rounding of pixel counts and the size resolution against tables of
 * input and expected text. Refusals are compared by their whole message, so a change of wording in
 * seedream.cc must be repeated here. The expected counts and examples also follow the bounds in
 * kFamilies.
 */
#include "providers/providerpreset/seedream.h"

#include <gtest/gtest.h>

namespace zolvex::providerpreset {
namespace {

// Flattens a result to one string, so that a success and a refusal can stand in the same column of
// a case table.
std::string SeedreamOutcome(const Result<std::string>& r) {
  return r ? *r : "error: " + r.error().Text();
}

TEST(SeedreamTest, Family) {
  // The last three ids give the empty key: no 3-0 prefix is listed, 5-5 lacks its closing dash,
  // and my- is not a prefix that gets stripped.
  struct Case {
    std::string_view model, want;
  } cases[] = {
      {"doubao-seedream-4-0-250828", "4.0"},
      {"Doubao-Seedream-5-0-260128", "lite"},
      {"seedream-5-0-pro-260128", "pro"},
      {"seedream-5-0-flash-1", "flash"},
      {"dola-seedream-5.5", "5.5"},
      {"doubao-dola-seedream-5-5-1", "5.5"},
      {"seedream-4-5-251128", "4.5"},
      {"seedream-3-0-t2i-250415", ""},
      {"seedream-5-5", ""},
      {"my-seedream-4-0-1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SeedreamFamily(c.model), c.want) << c.model;
  EXPECT_EQ(SeedreamFamilyLabel("pro"), "5.0 Pro");
  EXPECT_EQ(SeedreamFamilyLabel("odd"), "odd");
}

TEST(SeedreamTest, Megapixels) {
  EXPECT_EQ(megapixels(921600), "92 万像素");
  EXPECT_EQ(megapixels(4624220), "462 万像素");
  // 3686400 is 368 units with 6400 left over, more than half a unit, so it rounds up to 369.
  EXPECT_EQ(megapixels(3686400), "369 万像素");
  EXPECT_EQ(megapixels(16777216), "1678 万像素");
  EXPECT_EQ(megapixels(25000), "2 万像素");  // half to even
  EXPECT_EQ(megapixels(35000), "4 万像素");
  EXPECT_EQ(megapixels(35001), "4 万像素");
}

TEST(SeedreamTest, ResolveSize) {
  // Several 5.5 rows sit around its bounds: 2151x2151 is 4626801 pixels, just over 4624220, while
  // 1000x700 is 700000, under 921600. 3000000000 squared still fits in 64 bits, whereas 4000000000
  // squared does not and shows the cap.
  struct Case {
    std::string_view family, size;
    bool layers;
    std::string_view want;
  } cases[] = {
      {"4.5", "", false, "2K"},
      {"4.5", "1:1", false, "2K"},
      {"4.5", "16:9", false, "2560x1440"},
      {"4.5", "auto", false, "2K"},
      {"4.5", "auto", true, "auto"},
      {"4.5", "4k", false, "4K"},
      {"4.5", "1K", false,
       "error: Seedream 4.5 没有 1K 档位，请改选 2K、4K，或直接填宽x高像素（例如 2560x1440）"},
      {"4.5", "16:9", true, "2K"},
      {"4.5", "3K", true,
       "error: Seedream 4.5 的图层拆分不支持 3K，请改选 2K、4K 档位，或选「跟随原图」"},
      {"5.5", "2048 X 2048", false, "2048x2048"},
      {"5.5", "2151x2151", false,
       "error: Seedream 5.5 的图片最多 2048x2048（462 万像素），2151x2151 有 463 万像素"},
      {"5.5", "1000x700", false,
       "error: Seedream 5.5 的图片至少要 1280x720（92 万像素），1000x700 只有 70 万像素"},
      {"5.5", "4096x200", false,
       "error: Seedream 5.5 支持最宽 16:1、最窄 1:16 的图片，4096x200 超出这个范围"},
      {"5.5", "0x100", false, "error: Seedream 5.5 的宽和高要填正整数像素，例如 1280x720"},
      {"5.5", "big", false,
       "error: Seedream 5.5 看不懂尺寸 big，请填 1K、1.5K、2K 档位、16:9 "
       "这类画布比例，或宽x高像素（例如 "
       "1280x720）"},
      {"5.5", "99999999999999999999x1", false,
       "error: Seedream 5.5 看不懂尺寸 99999999999999999999x1，请填 1K、1.5K、2K 档位、16:9 "
       "这类画布比例，或宽x高像素（例如 1280x720）"},
      {"5.5", "3000000000x3000000000", false,
       "error: Seedream 5.5 的图片最多 2048x2048（462 万像素），3000000000x3000000000 有 "
       "900000000000000 万像素"},
      // A product beyond 64 bits is shown at the largest count, never wrapped.
      {"5.5", "4000000000x4000000000", false,
       "error: Seedream 5.5 的图片最多 2048x2048（462 万像素），4000000000x4000000000 有 "
       "922337203685478 万像素"},
      {"pro", "0x100", false, "error: Seedream 5.0 Pro 的宽和高要填正整数像素，例如 1280x720"},
      {"lite", "21:9", false, "3024x1296"},
      {"", "9:16", false, "1440x2560"},
      {"", "auto", false, "auto"},
      {"unknown", "large", false, "large"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SeedreamOutcome(ResolveSeedreamSize(c.family, c.size, c.layers)), c.want)
        << c.family << " " << c.size;
}

TEST(SeedreamTest, AspectBoundsAreInclusive) {
  auto rule = SeedreamSizeRuleFor("lite");
  ASSERT_TRUE(rule);
  // 16384x1024 is exactly 16:1 and exactly 16777216 pixels, so it meets both upper bounds at once.
  EXPECT_TRUE(rule->ValidatePixels("5.0 Lite", 16384, 1024));
  EXPECT_FALSE(rule->ValidatePixels("5.0 Lite", 16385, 1024));
  EXPECT_FALSE(SeedreamSizeRuleFor("3.0"));
}

}  // namespace
}  // namespace zolvex::providerpreset
