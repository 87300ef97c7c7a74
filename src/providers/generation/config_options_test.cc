/*
 * Checks how option texts read in the lenient and the strict way, what counts as blank, and that a
 * Config keeps its texts through a decode and an encode. The first three tests build options
 * directly; the last goes through the JSON of a whole Config.
 */
#include "providers/generation/config_options.h"

#include <gtest/gtest.h>

#include "providers/generation/types.h"

namespace zolvex::generation {
namespace {

TEST(ConfigOptionTest, FlagReadings) {
  struct Case {
    const char* text;
    std::optional<bool> value;
    std::optional<bool> strict;
  };
  const Case cases[] = {
      {"true", true, true},
      {"false", false, false},
      {" TRUE ", true, std::nullopt},
      {"False", false, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"auto", std::nullopt, std::nullopt},
      {"1", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FlagOption flag = c.text;
    EXPECT_EQ(flag.Value(), c.value);
    EXPECT_EQ(flag.Strict(), c.strict);
    // With true as the fallback, only a text that reads as false gives false; "auto" and "1" do
    // not read and give true.
    EXPECT_EQ(flag.Or(true), c.value.value_or(true));
  }
}

TEST(ConfigOptionTest, CountAndNumberReadings) {
  EXPECT_EQ(CountOption(" 4 ").Value(), 4);
  EXPECT_EQ(CountOption(" 4 ").Strict(), std::nullopt);
  EXPECT_EQ(CountOption("-1").Strict(), -1);
  EXPECT_EQ(CountOption("4.5").Value(), std::nullopt);
  // Twenty nines exceed the int64_t maximum of about 9.22e18; the answer is nullopt, not a clamped
  // number.
  EXPECT_EQ(CountOption("99999999999999999999").Value(), std::nullopt);
  EXPECT_EQ(CountOption("").Or(7), 7);

  EXPECT_EQ(NumberOption("1.250").Value(), 1.25);
  EXPECT_EQ(NumberOption("+0.5").Strict(), 0.5);
  EXPECT_EQ(NumberOption(" 2 ").Strict(), std::nullopt);
  EXPECT_EQ(NumberOption(" 2 ").Value(), 2.0);
  // 1e999 is beyond the range of double, so from_chars reports an error, while "nan" parses and is
  // stopped by the finiteness check.
  EXPECT_EQ(NumberOption("1e999").Value(), std::nullopt);
  EXPECT_EQ(NumberOption("nan").Value(), std::nullopt);
}

TEST(ConfigOptionTest, BlankMeansLeftAlone) {
  EXPECT_TRUE(CountOption("").IsBlank());
  EXPECT_TRUE(CountOption(" \t").IsBlank());
  EXPECT_FALSE(CountOption("x").IsBlank());
}

// The stored text survives a decode and an encode unchanged, whatever the
// option's reading makes of it.
TEST(ConfigOptionTest, StoredTextIsKeptAsWritten) {
  Config config;
  ASSERT_TRUE(DecodeConfig(
      R"({"count":" 2","audioSpeed":1.250,"transparentBackground":"TRUE","seedreamMaxImages":"04","videoArkPrivateAssetUpload":true})",
      config));
  EXPECT_EQ(config.count.text, " 2");
  // The trailing zero shows that the number's source text is kept; a double printed back would
  // give 1.25.
  EXPECT_EQ(config.audio_speed.text, "1.250");
  EXPECT_EQ(config.transparent_background.Value(), true);
  EXPECT_EQ(config.transparent_background.Strict(), std::nullopt);
  // "04" counts as 4, yet its leading zero must still be there in the encoding below.
  EXPECT_EQ(config.seedream.max_images.Value(), 4);
  EXPECT_EQ(config.ark.private_asset_upload.text, "true");

  Config again;
  const std::string encoded = EncodeConfig(config);
  ASSERT_TRUE(DecodeConfig(encoded, again));
  // The bare number 1.250 comes in without quotes and goes out as a string, so the first encoding
  // differs from the input; from then on a decode and an encode change nothing.
  EXPECT_EQ(EncodeConfig(again), encoded);
  EXPECT_NE(encoded.find(R"("count":" 2")"), std::string::npos);
  EXPECT_NE(encoded.find(R"("audioSpeed":"1.250")"), std::string::npos);
  EXPECT_NE(encoded.find(R"("seedreamMaxImages":"04")"), std::string::npos);
}

}  // namespace
}  // namespace zolvex::generation
