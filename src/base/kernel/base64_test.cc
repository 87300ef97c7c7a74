/*
 * Checks the strict unpadded codec and the padded decoder against tables of text. The two differ
 * on the same input: "Zm9vYg==" is refused by the first and read as "foob" by the second. Fixed
 * encodings are compared as well, since a round trip alone would pass if encoder and decoder
 * shared the same mistake.
 */
#include "base/kernel/base64.h"

#include <gtest/gtest.h>

#include <vector>

namespace zolvex {
namespace {

TEST(Base64Test, RoundTripsWithoutPadding) {
  // Lengths 0 to 6 cover each remainder modulo three. The last entry passes its length because it
  // ends in a NUL byte.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba",
                                                       "foobar", std::string("\xff\xfe\x00", 3)}) {
    for (auto a : {Base64Alphabet::kStandard, Base64Alphabet::kUrl}) {
      std::string enc = Base64Encode(s, a);
      EXPECT_EQ(enc.find('='), std::string::npos);
      auto dec = Base64Decode(enc, a);
      ASSERT_TRUE(dec) << enc;
      EXPECT_EQ(*dec, s);
    }
  }
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg");
  // The bits 11111011 11111111 split into 62, 63 and 60 (four bits and two zeros), so both symbols
  // that differ between the alphabets appear.
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64Alphabet::kUrl), "-_8");
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8");
}

TEST(Base64Test, RefusesWhatAnEncoderCannotWrite) {
  // "Zm9vYh" differs from the valid "Zm9vYg" only in the unused low bits of its last character.
  const char* bad[] = {"Zm9vYg==", "Zm9vYg=", "Zm9vY", "Zm9v Yg", "Zm9vYh", "-_8"};
  for (const char* b : bad) EXPECT_FALSE(Base64Decode(b)) << b;
  EXPECT_FALSE(Base64Decode("+/8", Base64Alphabet::kUrl));
}

TEST(Base64Test, PaddedDecodingSkipsLineBreaks) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"Zm\n9vYg=\n=", "foob"},
      {"Zm9vYh==", "foob"},  // unused bits before the padding are ignored
  };
  for (const Case& c : cases) {
    auto got = Base64DecodePadded(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  EXPECT_EQ(*Base64DecodePadded("-_8=", Base64Alphabet::kUrl), "\xfb\xff");
}

TEST(Base64Test, PaddedDecodingRefusesBrokenGroups) {
  // The unpadded "Zm9vYg", valid for Base64Decode, is refused here because six characters are not
  // whole groups of four.
  const char* bad[] = {"Zm9vYg", "Zm9vY",     "Zm9vYg=", "Zm9v=Yg=", "Zm9vYg==Zm9v",
                       "Z===",   "Zm9v Yg==", "+/8=x",   "-_8="};
  for (const char* b : bad) EXPECT_FALSE(Base64DecodePadded(b)) << b;
}

}  // namespace
}  // namespace zolvex
