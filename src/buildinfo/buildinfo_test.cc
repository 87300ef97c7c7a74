/*
 * Checks which source wins for each build field and how the result is written as JSON.
 */
#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "kernel/json.h"

namespace zolvex::buildinfo {
namespace {

TEST(BuildInfoTest, FallbacksAndRecord) {
  BuildRecord record = {{"vcs.revision", " abc123 "}, {"vcs.time", "2026-12-01T10:00:00Z"}};
  struct Case {
    Linked linked;
    const BuildRecord* record;
    std::string version, commit, time;
  };
  // The rows go from no source, through blank linked values and the record alone, to both
  // together, where the linked values win. The padded " 1.4.0 " and " abc123 " show that both
  // sources are trimmed.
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

TEST(BuildInfoTest, JsonKeysInOrder) {
  Info info = Compose({"1", "c", "t"}, nullptr, "gcc 12");
  EXPECT_EQ(WriteJson(ToJson(info)),
            R"({"version":"1","commit":"c","buildTime":"t","compiler":"gcc 12"})");
  // The real values differ between builds, so only their presence is checked.
  EXPECT_FALSE(Current().version.empty());
  EXPECT_FALSE(Current().commit.empty());
}

}  // namespace
}  // namespace zolvex::buildinfo
