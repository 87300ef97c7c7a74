/*
 * Checks ticket issue, sliding expiry and eviction against a fake clock, so hours pass at once and
 * each expected expiry is exact.
 */
#include "library/asset/media_tickets.h"

#include <gtest/gtest.h>

#include "base/testing/fake_clock.h"

namespace zolvex::asset {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

TEST(MediaTicketsTest, IssueAndVariant) {
  testing::FakeClock clock;
  MediaTicketStore store(clock, minutes(20));
  auto t = store.Issue(" u ", " r ", "  PlayBack ", "a.mp4", "video/mp4");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ticket.size(), 64u);
  EXPECT_EQ(t->ticket.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto got = store.Lookup(t->ticket);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->user_id, "u");
  EXPECT_EQ(got->variant, "playback");
  EXPECT_EQ(NormalizeMediaTicketVariant(""), "original");
  EXPECT_EQ(NormalizeMediaTicketVariant("thumb"), "original");
  // One character short, so the length check in Lookup turns it away before the map is searched.
  EXPECT_FALSE(store.Lookup(t->ticket.substr(1)));
}

TEST(MediaTicketsTest, SlidesOnlyInTheSecondHalfAndNeverPastSixHours) {
  testing::FakeClock clock;
  MediaTicketStore store(clock, minutes(20));
  TimePoint issued = clock.Now();
  auto t = store.Issue("u", "r", "", "", "");
  ASSERT_TRUE(t);
  clock.Advance(minutes(5));
  // 15 of 20 minutes are left, more than half, so the expiry stays where it was.
  EXPECT_EQ(store.Lookup(t->ticket)->expires_at, issued + minutes(20));
  clock.Advance(minutes(10));  // 15 minutes after issue
  TimePoint use = clock.Now();
  // Now 5 minutes are left, so the expiry moves to 35 minutes after issue.
  EXPECT_EQ(store.Lookup(t->ticket)->expires_at, use + minutes(20));
  // Used every 15 minutes it lives until six hours after its issue.
  while (clock.Now() < issued + hours(6) - minutes(15)) {
    clock.Advance(minutes(15));
    ASSERT_TRUE(store.Lookup(t->ticket));
  }
  clock.Set(issued + hours(6) - minutes(1));
  // The last use in the loop, at 345 minutes, asked for 365 and was capped at 360. This use cannot
  // move it further.
  EXPECT_EQ(store.Lookup(t->ticket)->expires_at, issued + hours(6));
  clock.Set(issued + hours(6));
  // The expiry instant itself already counts as expired.
  EXPECT_FALSE(store.Lookup(t->ticket));
  EXPECT_EQ(store.Size(), 0u);  // the expired ticket was removed
}

TEST(MediaTicketsTest, FullStoreEvictsTheEarliest) {
  testing::FakeClock clock;
  MediaTicketStore store(clock, minutes(20));
  auto first = store.Issue("u", "r0", "", "", "");
  ASSERT_TRUE(first);
  // The issues span about two seconds of a 20 minute lifetime, so none has expired when the store
  // fills and the next issue must evict by earliest expiry.
  for (size_t i = 1; i < MediaTicketStore::kMaxTickets; ++i) {
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(store.Issue("u", "r", "", "", ""));
  }
  auto second_oldest = store.Size();
  EXPECT_EQ(second_oldest, 2048u);
  clock.Advance(std::chrono::milliseconds(1));
  auto last = store.Issue("u", "r2049", "", "", "");
  ASSERT_TRUE(last);
  EXPECT_EQ(store.Size(), 2048u);
  EXPECT_FALSE(store.Lookup(first->ticket));
  EXPECT_TRUE(store.Lookup(last->ticket));
}

}  // namespace
}  // namespace zolvex::asset
