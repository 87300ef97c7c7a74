/*
 * Pins the joining rules with tables of inputs and exact expected texts. One test runs Join over
 * many pairs of base and path, one covers blanks and empty paths, and one puts the same bases
 * through the four helpers so that their results can be compared side by side.
 */
#include "system/channelurl/join.h"

#include <gtest/gtest.h>

namespace zolvex::channelurl {
namespace {

constexpr std::string_view kOrigin = "https://api.example.com";

// The loop puts kOrigin before both `base` and `want`, so a row shows only the part that joining
// can change.
struct JoinCase {
  std::string base;  // after the origin
  std::string path;
  std::string prefix;
  std::string want;  // after the origin
};

TEST(JoinTest, JoinsBasesAndPathsWithoutDoublingOrDroppingVersions) {
  // Together the rows fix who decides the version: the path's own wins, then the base's, and
  // `prefix` is used when neither has one. For base "/v1/videos" and path "/videos", the prefixed
  // path "/v1/videos" equals the base's last 10 characters, which are cut and written again.
  const JoinCase cases[] = {
      {"", "/chat/completions", "/v1", "/v1/chat/completions"},
      {"/", "chat/completions", "/v1", "/v1/chat/completions"},
      {"/v1", "/chat/completions", "/v1", "/v1/chat/completions"},
      {"/v1/", "/v1/chat/completions", "/v1", "/v1/chat/completions"},
      {"/v1", "/v1beta/models", "/v1beta", "/v1beta/models"},
      {"/v1beta", "/v1/models", "/v1", "/v1/models"},
      {"/api/v3", "/chat/completions", "/v1", "/api/v3/chat/completions"},
      {"/api/v3", "/v1/chat/completions", "/v1", "/v1/chat/completions"},
      {"/v1/chat", "/v1/chat/completions", "/v1", "/v1/chat/completions"},
      {"/v1/chat/completions", "/chat/completions", "/v1", "/v1/chat/completions"},
      {"/v1/chat/completions", "/v1/chat/completions", "/v1", "/v1/chat/completions"},
      {"/chat/completions", "/chat/completions", "/v1", "/v1/chat/completions"},
      {"/openai", "/chat/completions", "/v1", "/openai/v1/chat/completions"},
      {"/compatible-mode/v1", "/v1/chat/completions", "/v1",
       "/compatible-mode/v1/chat/completions"},
      {"/videos", "/v1/videos/abc/content", "/v1", "/v1/videos/abc/content"},
      {"/v1/videos", "/videos", "/v1", "/v1/videos"},
      {"/v1", "/v1?x=1", "/v1", "/v1?x=1"},
      {"/custom/path#", "/v1/chat/completions", "/v1", "/custom/path/chat/completions"},
      {"/custom/chat/completions#", "/v1/chat/completions", "/v1", "/custom/chat/completions"},
      {"/custom#", "/models", "/v1", "/custom/models"},
      // A base written in capitals still carries its version.
      {"/V1", "/v1/models", "/v1", "/V1/models"},
      // Two "#" is not raw: the text is kept and the path goes after it.
      {"/a#b#", "/v1/models", "/v1", "/a#b#/v1/models"},
      // A query stays, and the path follows its text.
      {"/x?key=1", "/v1/models", "/v1", "/x?key=1/v1/models"},
      {"/v1/query", "/v1/query/tasks/7", "/v1", "/v1/query/tasks/7"},
  };
  for (const JoinCase& c : cases) {
    std::string base = std::string(kOrigin) + c.base;
    // EXPECT_EQ carries on after a mismatch, so one run reports all failing rows, and the streamed
    // text tells them apart.
    EXPECT_EQ(Join(base, c.path, c.prefix), std::string(kOrigin) + c.want)
        << "base " << c.base << " path " << c.path;
  }
}

TEST(JoinTest, BlanksAroundBaseAndPathAreIgnored) {
  EXPECT_EQ(Join("  https://h/v1/  ", "  /models \t", "/v1"), "https://h/v1/models");
  // The path is trimmed before the test for emptiness, so blanks alone return the cleaned base,
  // without its raw mark.
  EXPECT_EQ(Join("https://h/custom#", "   ", "/v1"), "https://h/custom");
  EXPECT_EQ(Join("https://h/custom/", "", "/v1"), "https://h/custom");
}

TEST(JoinTest, CleanAndNormalizeBase) {
  struct Case {
    std::string base;
    bool raw;
    std::string clean;
    std::string normalized;
    std::string prefix;
  };
  const Case cases[] = {
      {"#", true, "", "", ""},
      {" https://h/v1/ ", false, "https://h/v1", "https://h/v1", "/v1"},
      {"https://h/custom/#", true, "https://h/custom", "https://h/custom#", ""},
      {"https://h/a#b#", false, "https://h/a#b#", "https://h/a#b#", ""},
      {"https://h/x/?k=1/", false, "https://h/x/?k=1/", "https://h/x/?k=1/", ""},
      {"https://h/api/plan/v3", false, "https://h/api/plan/v3", "https://h/api/plan/v3",
       "/api/plan/v3"},
      {"https://h/API/V3", false, "https://h/API/V3", "https://h/API/V3", "/api/v3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRawBase(c.base), c.raw) << c.base;
    EXPECT_EQ(CleanBase(c.base), c.clean) << c.base;
    EXPECT_EQ(NormalizeBase(c.base), c.normalized) << c.base;
    EXPECT_EQ(BasePrefix(c.base), c.prefix) << c.base;
  }
}

}  // namespace
}  // namespace zolvex::channelurl
