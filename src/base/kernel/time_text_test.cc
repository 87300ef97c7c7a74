/*
 * Checks the time text functions by comparing exact strings and exact instants. The At helper
 * turns calendar fields into a TimePoint; the tests then format it, parse written texts back, or
 * run both directions and compare. Most are tables of texts, and each failure message carries the
 * text or index that caused it. The appending functions get a string that already holds something,
 * so that overwriting it would show as well. The final test sets the digit-copying path against
 * parsing and formatting, which serves there as its reference.
 */
#include "base/kernel/time_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zolvex {
namespace {

using namespace std::chrono;

// Builds a UTC instant from calendar fields, with `ns` as the fraction of the second. The date is
// not checked, so callers must pass a real one; the clock fields are simply added as durations.
TimePoint At(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  return time_point_cast<system_clock::duration>(sys_days(year(y) / mo / d) + hours(h) +
                                                 minutes(mi) + seconds(s) + nanoseconds(ns));
}

TEST(TimeTextTest, DatabaseFormTrimsFraction) {
  EXPECT_EQ(FormatDbTime(At(2026, 12, 15, 3, 4, 5)), "2026-12-15 03:04:05+00:00");
  EXPECT_EQ(FormatDbTime(At(2026, 12, 15, 3, 4, 5, 500000000)), "2026-12-15 03:04:05.5+00:00");
  // 120000 ns is the nine-digit fraction 000120000; only the zeros at the end go, the leading ones
  // carry the value, which leaves .00012.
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
    // The order holds because '+' sorts before '.', and '.' before the digits. "00:00:00+00:00"
    // thus comes before "00:00:00.000000001+00:00", and ".1+00:00" before ".12+00:00", since '+'
    // is below '2'.
    EXPECT_LT(FormatDbTime(times[i - 1]), FormatDbTime(times[i])) << i;
  }
}

TEST(TimeTextTest, ParsesStoredForms) {
  TimePoint want = At(2026, 12, 15, 3, 4, 5, 500000000);
  // Five spellings of one instant: 11:04:05.5 at +08:00 is eight hours ahead of 03:04:05.5 UTC,
  // and 22:04:05.5 at -05:00 on the 14th is five hours behind it, so the parser must carry into
  // the next day.
  for (const char* text :
       {"2026-12-15 03:04:05.5+00:00", "2026-12-15T03:04:05.5Z", "2026-12-15 11:04:05.5+08:00",
        "2026-12-15T03:04:05.500", "2026-12-14 22:04:05.5-05:00"}) {
    auto t = ParseTime(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*t, want) << text;
  }
  // A date alone is not a time, and text left over after a complete time must fail the parse
  // instead of being ignored.
  for (const char* text : {"", "2026-13-01 00:00:00", "2026-12-15", "2026-12-15 03:04:05 junk"}) {
    EXPECT_FALSE(ParseTime(text)) << text;
  }
  EXPECT_EQ(*ParseTime(FormatDbTime(want)), want);
}

// The stored form is read at its fixed places; these are the texts where
// reading it that way could go wrong, each with the time every reader must
// give (unix nanoseconds, or none).
TEST(TimeTextTest, ReadsTheDatabaseFormExactly) {
  // Nanoseconds in a second. The wanted values below are written as whole seconds times kSec plus
  // the fraction, so they do not depend on the At helper.
  constexpr int64_t kSec = 1000000000;
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // The accepted texts include some that FormatDbTime does not write: a tenth fraction digit has
  // no effect, second 60 counts as the first second of the next minute (1483228800 is 2017-01-01
  // 00:00:00), and a blank before the offset, "-00:00" or a small "t" are read too. Half a second
  // before 1970 is -1 s plus 0.5 s, so -500000000 ns. The refused ones have impossible dates or
  // clock fields, a bad fraction, or a character out of place.
  const Case cases[] = {
      {"2026-12-15 03:04:05+00:00", UnixNanos(At(2026, 12, 15, 3, 4, 5))},
      {"2024-02-29 23:59:59.999999999+00:00", 1709251199 * kSec + 999999999},
      {"2024-02-29 23:59:59.1234567891+00:00", 1709251199 * kSec + 123456789},
      {"1969-12-31 23:59:59.5+00:00", -kSec / 2},
      {"2016-12-31 23:59:60+00:00", 1483228800 * kSec},
      {"1970-01-01 00:00:00.000000001+00:00", 1},
      {"2026-12-15 03:04:05.5 +00:00", UnixNanos(At(2026, 12, 15, 3, 4, 5, 500000000))},
      {"2026-12-15 03:04:05.5-00:00", UnixNanos(At(2026, 12, 15, 3, 4, 5, 500000000))},
      {"2026-12-15t03:04:05.5+00:00", UnixNanos(At(2026, 12, 15, 3, 4, 5, 500000000))},
      {"2026-12-15 03:04:05.+00:00", std::nullopt},
      {"2026-12-15 03:04:05.5x+00:00", std::nullopt},
      {"2026-12-15 03:04:05,5+00:00", std::nullopt},
      {"2023-02-29 00:00:00+00:00", std::nullopt},
      {"2026-04-31 00:00:00+00:00", std::nullopt},
      {"2026-00-10 00:00:00+00:00", std::nullopt},
      {"2026-12-00 00:00:00+00:00", std::nullopt},
      {"2026-12-15 24:00:00+00:00", std::nullopt},
      {"2026-12-15 23:60:00+00:00", std::nullopt},
      {"2026-12-15 23:59:61+00:00", std::nullopt},
      {"2026-1a-15 03:04:05+00:00", std::nullopt},
      {"+026-12-15 03:04:05+00:00", std::nullopt},
      {"2026-12-15 03:04:05+00:00 ", std::nullopt},
      {"2026-12-15 03:04:5+00:00", std::nullopt},
      {"2026-12-15  3:04:05+00:00", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<TimePoint> got = ParseTime(c.text);
    // Both sides must agree on whether there is a time; this also makes it valid to dereference
    // c.want whenever `got` holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(UnixNanos(*got), *c.want) << c.text;
    }
  }
}

// A time a TimePoint cannot hold is held at the nearest end of its range,
// where the sum used to wrap to an unrelated instant (a far-off expiry read
// as long past, the zero date some writers store read as 1754); the last
// nanoseconds on either side are held exactly, offsets included.
TEST(TimeTextTest, HoldsTimesOutsideTheRangeAtItsEnds) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    int64_t want;
  };
  // The largest count, 9223372036854775807 ns, is 2262-04-11 23:47:16.854775807 UTC. Offsets count
  // before the limit applies: 23:00 at -01:00 is midnight of the 12th and lands on kMax, while
  // 07:47:16.854775807 at +08:00 is exactly kMax. At the low end the whole second 00:12:43 is
  // already below kMin, and only its fraction .145224193 brings it up to kMin + 1, so limiting the
  // seconds before adding the fraction would give a wrong instant.
  const Case cases[] = {
      {"2262-04-11T23:47:16.854775807Z", kMax},
      {"2262-04-11 23:47:16.854775807+00:00", kMax},
      {"2262-04-12T07:47:16.854775807+08:00", kMax},
      {"2262-04-11T23:47:16.854775806Z", kMax - 1},
      {"2262-04-11T23:47:16.854775808Z", kMax},
      {"2262-04-11 23:47:17+00:00", kMax},
      {"2262-04-11T23:00:00-01:00", kMax},
      {"9999-12-31T23:59:59Z", kMax},
      {"9999-12-31 23:59:59.999999999+00:00", kMax},
      {"1677-09-21T00:12:43.145224192Z", kMin},
      {"1677-09-21T00:12:43.145224193Z", kMin + 1},
      {"1677-09-21T00:12:43.145224191Z", kMin},
      {"1677-09-21 00:12:43+00:00", kMin},
      {"1677-09-21T08:00:00+08:00", kMin},
      {"0001-01-01T00:00:00Z", kMin},
      {"0001-01-01 00:00:00+00:00", kMin},
  };
  for (const Case& c : cases) {
    Result<TimePoint> got = ParseTime(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(UnixNanos(*got), c.want) << c.text;
  }
  auto far = ParseRfc3339("9999-12-31T23:59:59Z");
  ASSERT_TRUE(far);
  // A far-off time must still compare later than the last whole second in range, through the
  // strict parser as well.
  EXPECT_GT(*far, *ParseRfc3339("2262-04-11T23:47:16Z"));
}

TEST(TimeTextTest, Rfc3339AloneRefusesTheDatabaseForms) {
  TimePoint want = At(2026, 12, 15, 3, 4, 5, 500000000);
  for (const char* text : {"2026-12-15T03:04:05.5Z", "2026-12-15T11:04:05.500+08:00"}) {
    auto t = ParseRfc3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*t, want) << text;
  }
  // Each text breaks one rule of the strict form: a blank separator, no offset, an offset without
  // its colon, a point without digits, a small "t", month 13, and no text at all.
  for (const char* text :
       {"2026-12-15 03:04:05.5Z", "2026-12-15T03:04:05.500", "2026-12-15T03:04:05+0800",
        "2026-12-15T03:04:05.Z", "2026-12-15t03:04:05Z", "2026-13-15T03:04:05Z", ""}) {
    EXPECT_FALSE(ParseRfc3339(text)) << text;
  }
}

// Appending gives FormatRfc3339's text after what the output held.
TEST(TimeTextTest, AppendsRfc3339AfterWhatTheTextHolds) {
  // The 1700 case has a negative count with a fraction. Division that rounds towards zero would
  // give second 1 with a remainder of -1 ns; the formatter has to round down to second 0 and keep
  // .999999999.
  const std::vector<std::pair<TimePoint, std::string>> cases = {
      {At(2026, 12, 15, 3, 4, 5), "2026-12-15T03:04:05Z"},
      {At(2026, 12, 15, 3, 4, 5, 120000), "2026-12-15T03:04:05.00012Z"},
      {At(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00Z"},
      {At(1700, 1, 1, 0, 0, 0, 999999999), "1700-01-01T00:00:00.999999999Z"},
      {At(2261, 12, 31, 23, 59, 59, 100), "2261-12-31T23:59:59.0000001Z"},
  };
  for (const auto& [t, text] : cases) {
    EXPECT_EQ(FormatRfc3339(t), text);
    std::string out = "{\"at\":\"";
    AppendRfc3339(out, t);
    EXPECT_EQ(out, "{\"at\":\"" + text);
  }
}

// The digits of a stored time written straight as RFC 3339 are what parsing
// and formatting it give; a text they would not give back digit for digit
// is left to that road.
TEST(TimeTextTest, WritesStoredTimesAsRfc3339FromTheirDigits) {
  // Zeros at the end of a fraction are legal in a stored text but not in the output: ".500000000"
  // must become ".5", and ".000" must vanish together with its point. The first second of 1900 and
  // the last of 2199 are the edges of the accepted years.
  for (const char* stored :
       {"2026-12-15 03:04:05+00:00", "2026-12-15 03:04:05.5+00:00",
        "2026-12-15 03:04:05.500000000+00:00", "2026-12-15 03:04:05.000+00:00",
        "2026-12-15 03:04:05.000000001+00:00", "2026-12-15 03:04:05.120300+00:00",
        "2024-02-29 23:59:59.999999999+00:00", "1900-01-01 00:00:00+00:00",
        "2199-12-31 23:59:59.9+00:00"}) {
    std::string out = "[";
    ASSERT_TRUE(AppendDbTimeAsRfc3339(out, stored)) << stored;
    auto t = ParseTime(stored);
    ASSERT_TRUE(t) << stored;
    EXPECT_EQ(out, "[" + FormatRfc3339(*t)) << stored;
  }
  // Instants across the range, each through its stored form.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 20000; ++i) {
    // A xorshift step from a fixed seed, so every run tests the same instants and a failure can be
    // repeated.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // The remainder fits in int64_t, so the cast keeps its value. Subtracting 2208988800 seconds
    // puts the smallest possible draw at 1900-01-01 00:00:00, the earliest time the digit path
    // accepts.
    const int64_t ns = static_cast<int64_t>(x % 7258118400000000000ull) - 2208988800000000000ll;
    // One draw in three is cut to whole seconds and one to microseconds, so that texts with no
    // fraction and with short ones come up; random nanoseconds alone would nearly always have long
    // fractions.
    TimePoint t = time_point_cast<system_clock::duration>(
        sys_time<nanoseconds>(nanoseconds(i % 3 == 0   ? ns - ns % 1000000000
                                          : i % 3 == 1 ? ns - ns % 1000
                                                       : ns)));
    std::string out;
    ASSERT_TRUE(AppendDbTimeAsRfc3339(out, FormatDbTime(t))) << FormatDbTime(t);
    EXPECT_EQ(out, FormatRfc3339(t)) << FormatDbTime(t);
  }
  for (const char* other :
       {"2026-12-15 03:04:60+00:00", "2026-02-29 03:04:05+00:00", "2026-12-15 24:00:00+00:00",
        "2026-12-15 03:04:05.1234567891+00:00", "2026-12-15 03:04:05.+00:00",
        "2026-12-15T03:04:05+00:00", "2026-12-15 03:04:05Z", "2026-12-15 11:04:05+08:00",
        "1899-12-31 23:59:59+00:00", "2200-01-01 00:00:00+00:00", "2026-12-15 03:04:05",
        "2026-12-15 03:04:0x+00:00", "2026-12-15 03:04:05.5a+00:00", ""}) {
    std::string out = "kept";
    EXPECT_FALSE(AppendDbTimeAsRfc3339(out, other)) << other;
    // A refusal must leave the output untouched, since the caller may go on to append the time by
    // another way; a half-written date would spoil it.
    EXPECT_EQ(out, "kept") << other;
  }
}

}  // namespace
}  // namespace zolvex
