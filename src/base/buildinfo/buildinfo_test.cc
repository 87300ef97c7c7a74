/*
 * Tests how build facts are merged, how a version is stamped from product and commit, and how the
 * result is written as JSON. Compose and StampedVersion run on literal tables, so their rows hold
 * for any build. Current depends on how this binary was built, so its test derives the expected
 * version from the commit that Current itself reports.
 */
#include "base/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"

namespace zolvex::buildinfo {
namespace {

TEST(BuildInfoTest, FallbacksAndRecord) {
  // The blanks around the commit show that record values are trimmed before use.
  BuildRecord record = {{"vcs.revision", " abc123 "}, {"vcs.time", "2026-12-01T10:00:00Z"}};
  struct Case {
    Linked linked;
    const BuildRecord* record;
    std::string version, commit, time;
  };
  // Blank linked values count as missing. The last row passes a record too, yet keeps its own
  // commit and time, because the record fills in only what is still "unknown".
  const Case cases[] = {
      {{"", "", ""}, nullptr, "dev", "unknown", "unknown"},
      {{"  ", " ", "\t"}, nullptr, "dev", "unknown", "unknown"},
      {{"", "", ""}, &record, "dev", "abc123", "2026-12-01T10:00:00Z"},
      {{" 1.4.0 ", "fixed", "2026-01-01T00:00:00Z"},
       &record,
       "1.4.0",
       "fixed",
       "2026-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    Info info = Compose(c.linked, c.record, "gcc x");
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.commit, c.commit);
    EXPECT_EQ(info.build_time, c.time);
  }
}

TEST(BuildInfoTest, StampedVersionNamesTheCommit) {
  struct Case {
    std::string product, commit;
    bool modified;
    std::string want;
  };
  // A commit shorter than eight characters is used whole, as with "abc". Without a commit there is
  // nothing to mark, so modified adds no ".dirty", and without a product version the result stays
  // empty whatever the commit.
  const Case cases[] = {
      {"0.1.0", "614a03631f2e9d0c7b3e0a1d2c3b4a5f60718293", false, "0.1.0+614a0363"},
      {"0.1.0", "614a03631f2e9d0c7b3e0a1d2c3b4a5f60718293", true, "0.1.0+614a0363.dirty"},
      {" 0.1.0 ", " 614a0363 ", false, "0.1.0+614a0363"},
      {"0.1.0", "abc", false, "0.1.0+abc"},
      {"0.1.0", "", false, "0.1.0"},
      {"0.1.0", "", true, "0.1.0"},
      {"", "614a03631f2e", true, ""},
      {"", "", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StampedVersion(c.product, c.commit, c.modified), c.want)
        << c.product << " " << c.commit << " " << c.modified;
  }
  // Neither known: the build is "dev".
  EXPECT_EQ(Compose({StampedVersion("", ""), "", ""}, nullptr, "gcc").version, "dev");
}

// A build of this checkout names the project's version and the commit it
// was built from (marked when the checkout had local changes), and the
// commit it reports is that commit.
TEST(BuildInfoTest, CurrentIsTheProjectVersionAndItsCommit) {
  const Info info = Current();
  ASSERT_TRUE(info.version.starts_with(ZX_PROJECT_VERSION)) << info.version;
  if (info.commit != "unknown") {
    // The checkout's state at build time isn't known here, so both the clean and the ".dirty" form
    // are accepted.
    const std::string clean = std::string(ZX_PROJECT_VERSION) + "+" + info.commit.substr(0, 8);
    EXPECT_TRUE(info.version == clean || info.version == clean + ".dirty") << info.version;
  } else {
    EXPECT_EQ(info.version, ZX_PROJECT_VERSION);
  }
}

TEST(BuildInfoTest, JsonKeysInOrder) {
  Info info = Compose({"1", "c", "t"}, nullptr, "gcc 12");
  // Comparing the whole text pins the key order, which follows the order of insertion in ToJson.
  EXPECT_EQ(WriteJson(ToJson(info)),
            R"({"version":"1","commit":"c","buildTime":"t","compiler":"gcc 12"})");
  EXPECT_FALSE(Current().version.empty());
  EXPECT_FALSE(Current().commit.empty());
}

}  // namespace
}  // namespace zolvex::buildinfo
