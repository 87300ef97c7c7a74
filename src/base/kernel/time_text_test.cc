#include "base/kernel/time_text.h"

#include <gtest/gtest.h>

namespace zolvex {
namespace {

using namespace std::chrono;

TimePoint At(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  return time_point_cast<system_clock::duration>(sys_days(year(y) / mo / d) + hours(h) +
                                                 minutes(mi) + seconds(s) + nanoseconds(ns));
}

TEST(TimeTextTest, DatabaseFormTrimsFraction) {
  EXPECT_EQ(FormatDbTime(At(2026, 12, 15, 3, 4, 5)), "2026-12-15 03:04:05+00:00");
  EXPECT_EQ(FormatDbTime(At(2026, 12, 15, 3, 4, 5, 500000000)), "2026-12-15 03:04:05.5+00:00");
  EXPECT_EQ(FormatRfc3339(At(2026, 12, 15, 3, 4, 5, 120000)), "2026-12-15T03:04:05.00012Z");
  EXPECT_EQ(FormatFileStamp(At(2026, 1, 2, 3, 4, 5)), "20260102T030405Z");
}

TEST(TimeTextTest, DatabaseTextsSortAsTime) {
  // Texts of increasing times must compare increasing, fraction or not.
  std::vector<TimePoint> times = {At(2026, 3, 1, 0, 0, 0),
                                  At(2026, 3, 1, 0, 0, 0, 1),
                                  At(2026, 3, 1, 0, 0, 0, 100000000),
                                  At(2026, 3, 1, 0, 0, 0, 120000000),
                                  At(2026, 3, 1, 0, 0, 0, 900000000),
                                  At(2026, 3, 1, 0, 0, 1)};
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_LT(FormatDbTime(times[i - 1]), FormatDbTime(times[i])) << i;
  }
}

TEST(TimeTextTest, ParsesStoredForms) {
  TimePoint want = At(2026, 12, 15, 3, 4, 5, 500000000);
  for (const char* text :
       {"2026-12-15 03:04:05.5+00:00", "2026-12-15T03:04:05.5Z", "2026-12-15 11:04:05.5+08:00",
        "2026-12-15T03:04:05.500", "2026-12-14 22:04:05.5-05:00"}) {
    auto t = ParseTime(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*t, want) << text;
  }
  for (const char* text : {"", "2026-13-01 00:00:00", "2026-12-15", "2026-12-15 03:04:05 junk"}) {
    EXPECT_FALSE(ParseTime(text)) << text;
  }
  EXPECT_EQ(*ParseTime(FormatDbTime(want)), want);
}

TEST(TimeTextTest, Rfc3339AloneRefusesTheDatabaseForms) {
  TimePoint want = At(2026, 12, 15, 3, 4, 5, 500000000);
  for (const char* text : {"2026-12-15T03:04:05.5Z", "2026-12-15T11:04:05.500+08:00"}) {
    auto t = ParseRfc3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*t, want) << text;
  }
  for (const char* text :
       {"2026-12-15 03:04:05.5Z", "2026-12-15T03:04:05.500", "2026-12-15T03:04:05+0800",
        "2026-12-15T03:04:05.Z", "2026-12-15t03:04:05Z", "2026-13-15T03:04:05Z", ""}) {
    EXPECT_FALSE(ParseRfc3339(text)) << text;
  }
}

}  // namespace
}  // namespace zolvex
