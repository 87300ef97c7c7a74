#include "providers/failure/prepared.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "providers/failure/patterns.h"

namespace zolvex::failure {
namespace {

// The range texts the bounds are read from by hand, beside texts that
// only look like them: decimals, brackets, dashes, units stuck to the
// numbers, other cases, a long s, and numbers before and after the match.
TEST(FindRangeBoundsTest, ReadsTheBoundsThePatternsGroupsHold) {
  struct Range {
    const char* name;
    const Rx* rx;
    bool decimals;
  };
  const Patterns& p = Pat();
  const Range ranges[] = {
      {"duration", &p.duration_range, true}, {"width", &p.width_range, false},
      {"height", &p.height_range, false},    {"aspect", &p.aspect_range, true},
      {"pixel", &p.pixel_range, false},
  };
  // The duration pattern writes each bound in one of two groups.
  auto either = [](const Groups& g, size_t a, size_t b) {
    return Group(g, a).empty() ? Group(g, b) : Group(g, a);
  };
  const std::vector<std::string> texts = {
      "duration must be between 2 and 15 seconds",
      "Duration should be between 2.5s and 10.25 secs",
      "duration must be in range [2, 15] seconds",
      "duration must be in the range [2.5 – 12] s",
      "duration is required to be in range 3-8 sec (got 20)",
      "error 400: duration must be between 2. and 15 seconds",
      "duration must be between 2 and 15.seconds, then duration must be between 3 and 9 s",
      "durat\u017fion must be between 1 and 2 s; DURATION MUST BE BETWEEN 4 AND 6 SECONDS",
      "width must be between 64px and 4096 pixels",
      "WIDTH SHOULD BE BETWEEN 300 AND 2000 PX",
      "width must be between 300 and 2000.5 pixels",
      "height must be between 300 and 4096 pixels",
      "Height must be between 300 px and 4096px, height must be between 1 and 2 px",
      "height must be between 12.5 and 40 pixels",
      "aspect ratio must be between 0.4 and 2.5",
      "Aspect must be between 1 and 3.",
      "aspect ratio should be between 2.5.1 and 3",
      "pixels must be between 1000 and 2000000",
      "total pixels should be between 409600 and 8294400.5",
      "pixel count must be between 10 and 20 and then 30",
      "no range here: between 1 and 2",
      "",
  };
  size_t matches = 0;
  for (const Range& r : ranges) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(std::string(r.name) + ": " + text);
      const FoldedText folded(text);
      Groups want, got;
      const bool matched = FindGroups(*r.rx, folded, &want);
      ASSERT_EQ(FindRangeBounds(*r.rx, folded, r.decimals, &got), matched);
      if (!matched) continue;
      EXPECT_EQ(got[0], want[0]);
      EXPECT_EQ(Group(got, 1), either(want, 1, 3));
      EXPECT_EQ(Group(got, 2), either(want, 2, 4));
      ++matches;
    }
  }
  // Most texts match their own pattern.
  EXPECT_GE(matches, texts.size() / 2);
}

// The gateway suffix read by hand, beside texts that only look like it:
// label forms, colons in the id, ids too short and too long, text after
// the ")", a later "(", and the long s and Kelvin sign the pattern reads
// as ASCII letters.
TEST(FindGatewaySuffixTest, FindsTheMatchAndIdThePatternFinds) {
  const std::string id127(127, 'a');
  const std::vector<std::string> texts = {
      "Upstream said (request id: req_0123456789)",
      "failed  \t(REQUEST ID：ABCDEF123456)  \n",
      "failed(requestid:abcdef)",
      "failed (Request \t Id :  abc.def-1:2)",
      "failed (request id::abcdef)",
      "failed (request id: :abcdef)",
      "failed (request id: abcde)",
      "failed (request id: " + id127 + ")",
      "failed (request id: " + id127 + "a)",
      "失败 (请求编号：abc123456)",
      "失败 (請求編號: abc123456 )",
      "失败 (请求编号abc123456)",
      "failed (request id: abcdef) later",
      "failed (request id: abcdef) (x)",
      "failed (x) (request id: abcdef)",
      "failed ( request id: abcdef)",
      "failed (request id: abc def)",
      "failed (request id: abcdef)\v",
      "failed (reque\u017ft id: abcdef123456)",
      "failed (request id: \u212aabcdef)",
      "failed (request id: abcdef",
      "(request id: abcdef)",
      "no suffix at all",
      "",
  };
  size_t matches = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Groups want;
    const bool matched = FindGroups(Pat().gateway_request_id_suffix, text, &want);
    Groups plain, folded;
    ASSERT_EQ(FindGatewaySuffix(text, &plain), matched);
    ASSERT_EQ(FindGatewaySuffix(FoldedText(text), &folded), matched);
    if (!matched) continue;
    for (const Groups* got : {&plain, &folded}) {
      EXPECT_EQ((*got)[0], want[0]);
      EXPECT_EQ((*got)[1], want[1]);
    }
    ++matches;
  }
  EXPECT_GE(matches, 8u);
}

// Books share the facts of the codes a thread met: every book, early or
// late, with its codes still kept or pushed out by others, or too long to
// keep, gives the facts the code has on its own.
TEST(CodeBookTest, GivesEachCodesOwnFactsAcrossBooks) {
  std::vector<std::string> codes = {"rate_limit_exceeded",
                                    "invalid_request_error",
                                    "429",
                                    "InputImageSensitiveContentDetected.PrivacyInformation",
                                    "insufficient-quota",
                                    " Safety ",
                                    "unknown",
                                    "ok"};
  for (int i = 0; i < 20; ++i) codes.push_back("unlisted_code_" + std::to_string(i));
  codes.push_back(std::string(200, 'x') + "_rate_limit");
  auto same = [](const CodeFacts& a, const CodeFacts& b) {
    return a.lower == b.lower && a.listed == b.listed && a.category == b.category &&
           a.generic == b.generic && a.generic_vod == b.generic_vod &&
           a.non_authoritative == b.non_authoritative && a.names_category == b.names_category;
  };
  for (int round = 0; round < 3; ++round) {
    CodeBook book;
    for (size_t i = 0; i < codes.size(); ++i) {
      // Each round asks in another order, and each code twice.
      const std::string& code = codes[(i * (round + 1)) % codes.size()];
      SCOPED_TRACE(code);
      const CodeFacts& first = book.Of(code);
      EXPECT_TRUE(same(first, FactsOfCode(code)));
      EXPECT_EQ(&book.Of(code), &first);
    }
  }
}

}  // namespace
}  // namespace zolvex::failure
