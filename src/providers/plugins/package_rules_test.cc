/*
 * Pins down the package rules by example, with the edge of each range next to the value just past
 * it. The tests call the functions directly and share no state; times are fixed instants passed in
 * as "now", so the results do not depend on the clock. Registry tests pass their own address sets,
 * which shows that the accepted registries come from the settings and not from fixed text.
 */
#include "providers/plugins/package_rules.h"

#include <gtest/gtest.h>

#include "base/kernel/app_error.h"
#include "base/kernel/time_text.h"
#include "providers/plugins/shipped.h"

namespace zolvex::plugins {
namespace {

// Dereferences without a check, so it is meant only for well-formed literals.
TimePoint At(std::string_view rfc3339) { return *ParseRfc3339(rfc3339); }

// Rows worth keeping: "V2.0.0" is unreadable because only a lower-case v is stripped, "01.0.1"
// wins on its patch number after the leading zero goes, and the 20-digit major does not fit and so
// is never newer. "1.2" fails on either side because exactly three parts are required.
TEST(PackageRulesTest, Versions) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"v1.10.0", "1.2.3", true},     {"1.2.3", "1.2.3-beta.1", false},
      {"1.2.4-rc.1", "1.2.3", true},  {"1.2", "1.0.0", false},
      {"1.0.0", "1.2", false},        {"1.0.0", "dev", false},
      {"V2.0.0", "1.0.0", false},     {"01.0.1", "1.0.0", true},
      {"1.0.0+build", "0.9.9", true}, {"99999999999999999999.0.0", "1.0.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewerVersion(c.candidate, c.current), c.newer) << c.candidate << " " << c.current;
  }
  EXPECT_FALSE(ParseVersionCore("1.2"));
  EXPECT_FALSE(ParseVersionCore("1..2"));
  EXPECT_EQ(*ParseVersionCore(" v3.04.5-x "), (VersionCore{3, 4, 5}));
}

TEST(PackageRulesTest, Registries) {
  MarketAddresses a;
  auto refused = NormalizeNpmRegistry("https://registry.example.org", a);
  ASSERT_FALSE(refused);
  // Checks that the failure carries an AppError, since callers get their status and reason from
  // it.
  const AppError* e = FindAppError(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 400);
  EXPECT_EQ(e->code, 400);
  EXPECT_EQ(e->reason, "plugin_registry_unsupported");
  EXPECT_EQ(e->message, "只支持 npmmirror 与 npmjs 两个下载源");
  EXPECT_EQ(*NormalizeNpmRegistry("  ", a), a.npm_mirror);
  // Blanks and repeated slashes at the end are both removed before the comparison.
  EXPECT_EQ(*NormalizeNpmRegistry(" " + a.npm_public + "// ", a), a.npm_public);
  EXPECT_EQ(MarketRegistry("https://evil.example", a), a.npm_mirror);
  EXPECT_EQ(NpmRegistryOrder(a.npm_public + "/", a)[0], a.npm_public);
  EXPECT_EQ(NpmRegistryOrder("", a)[0], a.npm_mirror);
  // The unknown address is ignored, not refused; finding the public registry second shows that the
  // mirror comes first.
  EXPECT_EQ(NpmRegistryOrder("https://other", a)[1], a.npm_public);

  // A test points the registries at loopback fakes.
  MarketAddresses fake{"https://127.0.0.1:4001", "https://127.0.0.1:4002", ""};
  EXPECT_EQ(*NormalizeNpmRegistry("https://127.0.0.1:4001/", fake), fake.npm_public);
  // Once the settings are replaced, the default public address is just another unsupported
  // registry.
  EXPECT_FALSE(NormalizeNpmRegistry(a.npm_public, fake));
}

TEST(PackageRulesTest, Windows) {
  // A bare-date until covers that whole day at +08:00.
  EXPECT_TRUE(CuratedEntryLiveAt("", "2026-03-01", At("2026-03-01T23:59:59+08:00")));
  // One second after the case above: the next midnight at +08:00 is already outside the window.
  EXPECT_FALSE(CuratedEntryLiveAt("", "2026-03-01", At("2026-03-02T00:00:00+08:00")));
  EXPECT_TRUE(CuratedEntryLiveAt("2026-03-01", "", At("2026-03-01T00:00:00+08:00")));
  EXPECT_FALSE(CuratedEntryLiveAt("2026-03-01", "", At("2026-02-28T23:59:59+08:00")));
  // Instants compare as they are: a start equal to now is live, an end is not.
  EXPECT_TRUE(CuratedEntryLiveAt("2026-03-01T10:00:00Z", "", At("2026-03-01T10:00:00Z")));
  // 10:00 at +02:00 is 08:00Z, exactly "now", so the entry has ended; one second earlier it is
  // still live.
  EXPECT_FALSE(CuratedEntryLiveAt("", "2026-03-01T10:00:00+02:00", At("2026-03-01T08:00:00Z")));
  EXPECT_TRUE(CuratedEntryLiveAt("", "2026-03-01T10:00:00+02:00", At("2026-03-01T07:59:59Z")));
  // A bound that does not parse makes the entry never live.
  EXPECT_FALSE(CuratedEntryLiveAt("soon", "", At("2026-03-01T00:00:00Z")));
  // "Now" lies well before the written date, so only the impossible day, 30 February, can make
  // this false.
  EXPECT_FALSE(CuratedEntryLiveAt("", "2026-02-30", At("2026-01-01T00:00:00Z")));
  // Two blank bounds leave the window open on both sides, even for a date long past.
  EXPECT_TRUE(CuratedEntryLiveAt(" ", "", At("1990-01-01T00:00:00Z")));
  // Months and days need two digits; this text has 8 characters, not 10.
  EXPECT_FALSE(ParsePartnerBoundTime("2026-3-1", false).ok);
}

TEST(PackageRulesTest, IdsLinksAndSpecs) {
  EXPECT_TRUE(ValidCuratedBuiltinID(" zolvex-plugin-a "));
  // The part after the prefix may have 50 characters, and the next line adds one too many.
  EXPECT_TRUE(ValidCuratedBuiltinID("zolvex-plugin-" + std::string(50, 'x')));
  EXPECT_FALSE(ValidCuratedBuiltinID("zolvex-plugin-" + std::string(51, 'x')));
  EXPECT_FALSE(ValidCuratedBuiltinID("zolvex-plugin-Abc"));
  // A hyphen is allowed inside the last part but not as its first character.
  EXPECT_FALSE(ValidCuratedBuiltinID("zolvex-plugin--a"));
  EXPECT_TRUE(ValidPartnerPresetID("ab"));
  EXPECT_FALSE(ValidPartnerPresetID("a"));
  // Fits the pattern and fails only because the name is reserved.
  EXPECT_FALSE(ValidPartnerPresetID("openai"));

  EXPECT_EQ(SanitizeHTTPSURL(" HTTPS://example.com/a?b=1 "), "https://example.com/a?b=1");
  for (const char* bad : {"http://example.com", "https://u:p@example.com", "https://e.com/#x",
                          "https:///path", "javascript:alert(1)", ""}) {
    EXPECT_EQ(SanitizeHTTPSURL(bad), "") << bad;
  }
  std::string long_url = "https://e.com/" + std::string(2048 - 14, 'a');
  EXPECT_EQ(SanitizeHTTPSURL(long_url), long_url);
  EXPECT_EQ(SanitizeHTTPSURL(long_url + "a"), "");

  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(SplitNpmPackageSpec("@scope/pkg@^1.2"), (P{"@scope/pkg", "^1.2"}));
  EXPECT_EQ(SplitNpmPackageSpec("@scope/pkg"), (P{"@scope/pkg", ""}));
  // With no slash there is nowhere to look for a version, so the leading "@" stays part of the
  // name.
  EXPECT_EQ(SplitNpmPackageSpec("@scope"), (P{"@scope", ""}));
  EXPECT_EQ(SplitNpmPackageSpec("pkg@ latest"), (P{"pkg", "latest"}));
  EXPECT_EQ(SplitNpmPackageSpec("  "), (P{"", ""}));
  EXPECT_EQ(NpmPackagePath("@scope/a b"), "@scope/a%20b");
  // Without a scope the slash is part of the name and must be escaped.
  EXPECT_EQ(NpmPackagePath("a/b"), "a%2Fb");

  // Default places, with no shipped folder set up by the test, so the answers below follow from
  // the spec's text.
  ShippedPlaces none;
  EXPECT_EQ(NpmPackageName("left-pad@1", none).value_or(""), "left-pad");
  for (const char* not_npm : {"/abs/path", "./rel", "github:o/r", "https://x/y.tgz", ""}) {
    EXPECT_FALSE(NpmPackageName(not_npm, none)) << not_npm;
  }
  EXPECT_EQ(MarketCachePath("/d"), "/d/plugins/market-registry-cache.json");
  // A blank folder must give an empty path, not one beginning with a space.
  EXPECT_EQ(MarketCachePath(" "), "");
}

}  // namespace
}  // namespace zolvex::plugins
