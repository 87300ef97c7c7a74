#include "base/kernel/text.h"

#include <gtest/gtest.h>

#include <set>

#include "base/kernel/random.h"
#include "base/kernel/utf8.h"

namespace zolvex {
namespace {

TEST(TextTest, FirstNonEmptyTrimsUnicodeSpace) {
  EXPECT_EQ(FirstNonEmpty({" ", "\tb\n", "c"}), "b");
  EXPECT_EQ(FirstNonEmpty({}), "");
  EXPECT_EQ(FirstNonEmpty({"\xe3\x80\x80x\xc2\xa0"}), "x");  // ideographic and no-break space
}

TEST(TextTest, TrimSpaceCutsOnlyWhiteSpaceAtTheEnds) {
  struct Case {
    std::string_view in, out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"abc", "abc"},
           {"a b", "a b"},
           {" a", "a"},
           {"a\t", "a"},
           {"\xc2\xa0"
            "a",
            "a"},                             // no-break space before a visible start
           {"a\xe3\x80\x80", "a"},            // ideographic space after a visible end
           {"\xe4\xb8\x80", "\xe4\xb8\x80"},  // a text that is all one letter
           {"a\x7f", "a\x7f"},                // DEL is no space
           {"\x85", "\x85"},                  // a lone byte, not the code point U+0085
           {"", ""},
           {" \n ", ""},
       })
    EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

TEST(TextTest, UniqueNonEmptyKeepsFirstOrderCaseSensitive) {
  EXPECT_EQ(UniqueNonEmpty({" a", "b", "a ", "", "B"}), (std::vector<std::string>{"a", "b", "B"}));
  EXPECT_TRUE(UniqueNonEmpty({" ", ""}).empty());
}

TEST(TextTest, TruncateRunesCountsCodePoints) {
  EXPECT_EQ(TruncateRunes("一二三四五六", 4), "一二三四...");
  EXPECT_EQ(TruncateRunes("一二三四", 4), "一二三四");
  // Invalid bytes count as one each and become U+FFFD once cut.
  EXPECT_EQ(TruncateRunes("\xff\xfe"
                          "abc",
                          2),
            "\xef\xbf\xbd\xef\xbf\xbd...");
  EXPECT_EQ(TruncateRunes("\xff", 1), "\xff");
  EXPECT_EQ(RuneCount("a\xe4\xb8"), 3u);  // a cut multi-byte sequence counts per byte
}

TEST(TextTest, CutUtf8NeverSplitsACharacter) {
  // "a" then U+4E00 (3 bytes), U+00E9 (2 bytes), U+1F600 (4 bytes).
  const std::string text = "a\xe4\xb8\x80\xc3\xa9\xf0\x9f\x98\x80";
  struct Case {
    size_t max;
    size_t kept;
  } cases[] = {
      {0, 0}, {1, 1}, {2, 1}, {3, 1},   {4, 4},   {5, 4},    {6, 6},
      {7, 6}, {8, 6}, {9, 6}, {10, 10}, {11, 10}, {100, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    std::string_view cut = CutUtf8(text, c.max);
    EXPECT_EQ(cut.size(), c.kept);
    EXPECT_TRUE(IsValidUtf8(cut));
  }
  // Bytes that never formed a character are not the cut's to mend.
  EXPECT_EQ(CutUtf8("ab\x80\x80\x80\x80\x80", 4), "ab\x80\x80");
  EXPECT_EQ(CutUtf8("\xff\xfe\xfd", 2), "\xff\xfe");
  // A lead byte whose sequence is broken anyway is cut like any byte.
  EXPECT_EQ(CutUtf8("a\xe4"
                    "bcd",
                    2),
            "a\xe4");
}

TEST(TextTest, DefaultStringAndSizes) {
  EXPECT_EQ(DefaultString(" x ", "y"), " x ");
  EXPECT_EQ(DefaultString(" \t", "y"), "y");
  EXPECT_EQ(Megabytes(3), 3 * 1048576);
  EXPECT_EQ(Gigabytes(2), 2LL * 1073741824);
}

TEST(TextTest, NewIDIsLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewID();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(TextTest, QuoteTextEscapesWhatCannotBeSeen) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {" x ", R"(" x ")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\tend\r", R"("l1\nl2\tend\r")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"时长 ok é", "\"时长 ok é\""},
      {"a\u2028b\ufeff\u200b", R"("a\u2028b\ufeff\u200b")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zolvex

namespace zolvex {
namespace {

TEST(ParseDecimalIntTest, ReadsSignedDigitsOnly) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"0800", 800},
      {"+12", 12},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimalInt(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zolvex
