#include "base/kernel/clock.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/kernel/context.h"
#include "base/kernel/time_text.h"

namespace zolvex {
namespace {

using namespace std::chrono;

TimePoint UtcAt(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return time_point_cast<system_clock::duration>(sys_days(year(y) / mo / d) + hours(h) +
                                                 minutes(mi) + seconds(s));
}

// A count of seconds from outside can be any 64-bit number; the sum is held
// at the range's ends, where the plain sum wrapped to an unrelated instant.
TEST(ClockTest, SecondsAfterIsHeldAtTheRangeEnds) {
  const TimePoint now = UtcAt(2026, 12, 20, 0, 0, 0);
  const int64_t to_last = duration_cast<seconds>(TimePoint::max() - now).count();
  struct Case {
    TimePoint from;
    int64_t seconds;
    TimePoint want;
  };
  for (Case c : {Case{now, 900, UtcAt(2026, 12, 20, 0, 15, 0)},
                 Case{now, -86400, UtcAt(2026, 12, 19, 0, 0, 0)},
                 Case{TimePoint{}, 1767225600, UtcAt(2026, 1, 1, 0, 0, 0)},
                 Case{now, to_last, now + seconds(to_last)},
                 Case{now, to_last + 1, TimePoint::max()}, Case{now, 9223372037, TimePoint::max()},
                 Case{now, std::numeric_limits<int64_t>::max(), TimePoint::max()},
                 Case{TimePoint{}, -9223372037, TimePoint::min()},
                 Case{now, std::numeric_limits<int64_t>::min(), TimePoint::min()}}) {
    EXPECT_EQ(SecondsAfter(c.from, c.seconds), c.want) << c.seconds;
  }
  EXPECT_EQ(FormatRfc3339Seconds(SecondsAfter(TimePoint{}, 253402300799)), "2262-04-11T23:47:16Z");
}

// A wait past the last instant a time point can name lasts until its
// context ends; the plain sum wrapped into the past and the wait was
// reported done at once.
TEST(ClockTest, AWaitBeyondTheLastInstantLastsUntilItsContextEnds) {
  // The second is how a caller holds a wait at the last instant from an
  // earlier now, as a provider's longest Retry-After is held.
  for (Duration d : {Duration::max(), Duration(TimePoint::max() - RealClock().Now())}) {
    Context ctx = Context::Background().WithTimeout(milliseconds(50));
    const auto start = steady_clock::now();
    EXPECT_FALSE(RealClock().SleepFor(ctx, d)) << d.count();
    EXPECT_GE(steady_clock::now() - start, milliseconds(40)) << d.count();
  }
  EXPECT_TRUE(RealClock().SleepFor(Context::Background(), Duration::min()));
}

}  // namespace
}  // namespace zolvex
