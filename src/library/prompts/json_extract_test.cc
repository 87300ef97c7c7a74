#include "library/prompts/json_extract.h"

#include <gtest/gtest.h>

namespace zolvex::prompts {
namespace {

TEST(JsonValueEndTest, MatchesBracketsOutsideStrings) {
  struct Case {
    std::string_view text;
    size_t start;
    int64_t end;
  };
  const Case cases[] = {
      {"{}", 0, 1},
      {"x[1,[2]]y", 1, 7},
      {R"({"a":"}"})", 0, 8},
      {R"({"a":"\"}"})", 0, 10},
      {R"({"a":"\\"})", 0, 9},
      {"{]", 0, -1},
      {"[}", 0, -1},
      {"{[}]", 0, -1},
      {"{{}", 0, -1},
      {R"({"a":"})", 0, -1},
      {"abc", 1, -1},
      {"{}", 5, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonValueEnd(c.text, c.start), c.end) << c.text;
  }
}

TEST(JsonExtractTest, FirstParsingCandidate) {
  struct Case {
    std::string_view text;
    std::string_view want;  // empty: not JSON
  };
  const Case cases[] = {
      {"好的，结果如下：\n```json\n{\"title\":\"t\"}\n```\n希望有用", R"({"title":"t"})"},
      {"[1, 2] then {\"a\":1}", "[1, 2]"},
      // A broken outer candidate yields to the first inner one that parses.
      {"{\"a\": {\"b\": 1}, oops}", R"({"b": 1})"},
      {"{\"s\": \"[not]\"} ", R"({"s": "[not]"})"},
      {"no brackets here", ""},
      {"{unterminated", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto got = ExtractJSONText(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), "模型返回的不是 JSON");
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(JsonExtractTest, PreferredObjectWinsOverEarlierCandidates) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      // An outer wrapper without the key gives way to the inner object.
      {R"({"result": {"skillName": "x"}})", R"({"skillName": "x"})"},
      {R"([1] {"other":1} {"skillName":"y"})", R"({"skillName":"y"})"},
      // Without the key anywhere, the first value that parsed.
      {R"(text [1] {"other":1})", "[1]"},
      // A list holding the key's object is not itself preferred.
      {R"([{"skillName":"z"}])", R"({"skillName":"z"})"},
  };
  for (const Case& c : cases) {
    auto got = ExtractPreferredJSONText(c.text, "skillName");
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  auto none = ExtractPreferredJSONText("{{{", "skillName");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "模型返回的不是 JSON");
}

TEST(JsonExtractTest, GivesUpAfterTheFailedCandidateBound) {
  // Each "[}" is one failed candidate that costs two bytes of scanning.
  auto answer = [](int failures) {
    std::string s;
    for (int i = 0; i < failures; ++i) s += "[}";
    return s + R"({"a":1})";
  };
  auto within = ExtractJSONText(answer(kMaxFailedJsonCandidates - 1));
  ASSERT_TRUE(within);
  EXPECT_EQ(*within, R"({"a":1})");
  auto beyond = ExtractJSONText(answer(kMaxFailedJsonCandidates));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().Text(), "模型返回的不是 JSON");
}

TEST(JsonExtractTest, MegabytesOfUnmatchedBracketsEndAtTheByteBudget) {
  // Every opener scans to the end of the text: without the byte budget this
  // walk would look at about 2^39 bytes.
  const std::string opens(1 << 20, '{');
  auto got = ExtractJSONText(opens + R"({"a":1})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "模型返回的不是 JSON");
  auto preferred = ExtractPreferredJSONText(opens, "a");
  ASSERT_FALSE(preferred);
}

}  // namespace
}  // namespace zolvex::prompts
