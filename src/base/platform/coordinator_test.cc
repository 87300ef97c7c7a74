#include "base/platform/coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/testing/fake_clock.h"

namespace zolvex::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A fake clock that also records how long each sleeper asked to wait, so a
// test can tell the retries of a waiting acquisition apart.
class RecordingClock final : public Clock {
 public:
  TimePoint Now() const override { return fake.Now(); }
  bool SleepUntil(const Context& ctx, TimePoint until) const override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(until - fake.Now());
    }
    cv_.notify_all();
    return fake.SleepUntil(ctx, until);
  }
  // Waits (bounded) until n sleeps have begun and the n-th sleeper blocks.
  bool WaitForSleeps(size_t n) const {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, seconds(10), [&] { return waits_.size() >= n; })) return false;
    lock.unlock();
    return fake.WaitForSleepers(1);
  }
  std::vector<Duration> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

  testing::FakeClock fake;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<Duration> waits_;
};

Context Cancelled() {
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  return ctx;
}

std::shared_ptr<SlotLease> MustAcquire(Coordinator& c, std::string_view scope, int limit,
                                       Duration ttl) {
  Result<std::shared_ptr<SlotLease>> lease =
      c.AcquireLease(Context::Background(), scope, limit, ttl);
  EXPECT_TRUE(lease.has_value());
  return lease ? *lease : nullptr;
}

TEST(CoordinatorTest, GrantsUpToTheLimitAndFreesOnRelease) {
  testing::FakeClock clock;
  Coordinator c(clock);
  auto a = MustAcquire(c, "channel:x", 2, seconds(30));
  auto b = MustAcquire(c, "channel:x", 2, seconds(30));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(MustAcquire(c, "channel:x", 2, seconds(30)), nullptr);
  // Scopes are independent.
  EXPECT_NE(MustAcquire(c, "channel:y", 2, seconds(30)), nullptr);
  a->Release();
  EXPECT_NE(MustAcquire(c, "channel:x", 2, seconds(30)), nullptr);
}

TEST(CoordinatorTest, TokensNameTheInstance) {
  Coordinator c;
  auto lease = MustAcquire(c, "s", 1, seconds(1));
  ASSERT_NE(lease, nullptr);
  ASSERT_EQ(c.InstanceID().size(), 32u);
  EXPECT_EQ(lease->Token().substr(0, 33), c.InstanceID() + ":");
  EXPECT_EQ(lease->Token().size(), 65u);
  EXPECT_NE(Coordinator().InstanceID(), c.InstanceID());
}

// Slots held by release function and leases with a token share one scope:
// each counts once towards the limit and each release frees only its own.
TEST(CoordinatorTest, ReleaseFunctionsAndLeasesCountApartInOneScope) {
  testing::FakeClock clock;
  Coordinator c(clock);
  const Context bg = Context::Background();
  std::vector<ReleaseFunc> held;
  for (int i = 0; i < 3; ++i) {
    Result<ReleaseFunc> r = c.Acquire(bg, "channel:x", 5, seconds(30));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(*r) << "slot " << i;
    held.push_back(*r);
  }
  auto lease = MustAcquire(c, "channel:x", 5, seconds(30));
  ASSERT_NE(lease, nullptr);
  Result<ReleaseFunc> fifth = c.Acquire(bg, "channel:x", 5, seconds(30));
  ASSERT_TRUE(fifth.has_value() && *fifth);
  Result<ReleaseFunc> full = c.Acquire(bg, "channel:x", 5, seconds(30));
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(*full);
  EXPECT_EQ(MustAcquire(c, "channel:x", 5, seconds(30)), nullptr);

  // Two releases, one of them twice: exactly two slots come back.
  held[0]();
  held[0]();
  held[2]();
  for (int i = 0; i < 2; ++i) {
    Result<ReleaseFunc> again = c.Acquire(bg, "channel:x", 5, seconds(30));
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(*again) << "freed slot " << i;
  }
  Result<ReleaseFunc> over = c.Acquire(bg, "channel:x", 5, seconds(30));
  ASSERT_TRUE(over.has_value());
  EXPECT_FALSE(*over);
  // The lease was untouched by the releases around it.
  EXPECT_TRUE(lease->Renew(bg).has_value());

  // Arguments are checked on this path as well.
  for (auto [limit, ttl] : {std::pair{0, Duration(seconds(1))}, std::pair{1, Duration::zero()}}) {
    Result<ReleaseFunc> bad = c.Acquire(bg, "channel:x", limit, ttl);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(), kInvalidLeaseMessage);
  }
}

// A copy of a release function that runs late, after the slot it held was
// freed or pruned and taken by someone else, must free nothing: the slot's
// key is never handed out again, whatever the scope's entry went through.
TEST(CoordinatorTest, AReleaseRunLateFreesNoOtherHoldersSlot) {
  struct Case {
    const char* name;
    bool expire;         // the first holder expires and is pruned instead of released
    bool empty_between;  // the scope is emptied and made again in between
  };
  const Case cases[] = {
      {"released, then taken", false, false},
      {"released, scope made again under another name first", false, true},
      {"expired and pruned, then taken", true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::FakeClock clock;
    Coordinator c(clock);
    const Context bg = Context::Background();
    Result<ReleaseFunc> first = c.Acquire(bg, "channel:x", 1, seconds(10));
    ASSERT_TRUE(first.has_value() && *first);
    ReleaseFunc copy = *first;
    if (tc.expire) {
      clock.Advance(seconds(10));
    } else {
      (*first)();
    }
    if (tc.empty_between) {
      Result<ReleaseFunc> other = c.Acquire(bg, "channel:other", 1, seconds(10));
      ASSERT_TRUE(other.has_value() && *other);
      (*other)();
    }
    Result<ReleaseFunc> second = c.Acquire(bg, "channel:x", 1, seconds(10));
    ASSERT_TRUE(second.has_value() && *second);
    copy();
    (*first)();
    Result<ReleaseFunc> third = c.Acquire(bg, "channel:x", 1, seconds(10));
    ASSERT_TRUE(third.has_value());
    EXPECT_FALSE(*third) << "a late release freed the second holder's slot";
    (*second)();
    Result<ReleaseFunc> fourth = c.Acquire(bg, "channel:x", 1, seconds(10));
    ASSERT_TRUE(fourth.has_value());
    EXPECT_TRUE(*fourth);
  }
}

// A scope that empties gives its entry back for the next scope made; what
// its holders were must not follow the entry to its new name, nor must the
// scopes still standing lose theirs.
TEST(CoordinatorTest, AnEmptiedScopeComesBackEmptyUnderAnyName) {
  testing::FakeClock clock;
  Coordinator c(clock);
  const Context bg = Context::Background();
  auto kept = MustAcquire(c, "kept", 1, seconds(10));
  ASSERT_NE(kept, nullptr);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string name = "scope-" + std::to_string(round) + std::string(20, 'n');
    std::vector<ReleaseFunc> held;
    for (int i = 0; i < 3; ++i) {
      Result<ReleaseFunc> r = c.Acquire(bg, name, 3, seconds(10));
      ASSERT_TRUE(r.has_value() && *r) << i;
      held.push_back(*r);
    }
    Result<ReleaseFunc> full = c.Acquire(bg, name, 3, seconds(10));
    ASSERT_TRUE(full.has_value());
    EXPECT_FALSE(*full);
    for (ReleaseFunc& release : held) release();
    // The emptied entry comes back under a new name with no holder in it.
    auto lease = MustAcquire(c, "fresh-" + std::to_string(round), 1, seconds(10));
    ASSERT_NE(lease, nullptr);
    EXPECT_EQ(MustAcquire(c, "fresh-" + std::to_string(round), 1, seconds(10)), nullptr);
    lease->Release();
    // And the old name starts over as well.
    Result<ReleaseFunc> again = c.Acquire(bg, name, 1, seconds(10));
    ASSERT_TRUE(again.has_value() && *again);
    (*again)();
  }
  EXPECT_EQ(MustAcquire(c, "kept", 1, seconds(10)), nullptr);
  EXPECT_TRUE(kept->Renew(bg).has_value());
  kept->Release();
  EXPECT_NE(MustAcquire(c, "kept", 1, seconds(10)), nullptr);
}

// Scopes that empty in turns, and one that empties and fills again before
// another empties: each still admits exactly its limit afterwards.
TEST(CoordinatorTest, ScopesEmptyingInTurnsKeepTheirOwnCounts) {
  testing::FakeClock clock;
  Coordinator c(clock);
  const Context bg = Context::Background();
  auto take = [&](const std::string& scope) {
    Result<ReleaseFunc> r = c.Acquire(bg, scope, 1, seconds(10));
    EXPECT_TRUE(r.has_value());
    return r ? *r : ReleaseFunc();
  };
  // Each round: the first scope empties, fills again and is held while the
  // second fills and empties; the held one must keep its holder.
  const std::pair<const char*, const char*> rounds[] = {
      {"b", "c"}, {"c", "b"}, {"b", "b2"}, {"a", "b"}, {"a", "a2"}};
  for (const auto& [refilled, other] : rounds) {
    SCOPED_TRACE(std::string(refilled) + " then " + other);
    ReleaseFunc first = take(refilled);
    ASSERT_TRUE(first);
    first();
    ReleaseFunc held = take(refilled);
    ASSERT_TRUE(held);
    ReleaseFunc passing = take(other);
    ASSERT_TRUE(passing);
    EXPECT_FALSE(take(other));
    passing();
    EXPECT_FALSE(take(refilled)) << "the held slot was lost when another scope emptied";
    held();
    ReleaseFunc again = take(refilled);
    EXPECT_TRUE(again);
    if (again) again();
  }
}

TEST(CoordinatorTest, AnExpiredHolderStopsCounting) {
  testing::FakeClock clock;
  Coordinator c(clock);
  auto stale = MustAcquire(c, "s", 1, seconds(10));
  clock.Advance(seconds(9));
  EXPECT_EQ(MustAcquire(c, "s", 1, seconds(10)), nullptr);
  clock.Advance(seconds(1));  // the expiry is no longer after now
  EXPECT_NE(MustAcquire(c, "s", 1, seconds(10)), nullptr);
  Status renewed = stale->Renew(Context::Background());
  ASSERT_FALSE(renewed.has_value());
  EXPECT_TRUE(renewed.error().Is(kErrSlotLeaseLost));
}

TEST(CoordinatorTest, RenewKeepsALiveLease) {
  testing::FakeClock clock;
  Coordinator c(clock);
  auto lease = MustAcquire(c, "s", 1, seconds(10));
  clock.Advance(seconds(8));
  ASSERT_TRUE(lease->Renew(Context::Background()).has_value());
  clock.Advance(seconds(8));  // 16 s after acquisition, 8 s after renewal
  EXPECT_EQ(MustAcquire(c, "s", 1, seconds(10)), nullptr);
}

TEST(CoordinatorTest, ReleasedLeasesAreLostForGood) {
  testing::FakeClock clock;
  Coordinator c(clock);
  auto lease = MustAcquire(c, "s", 1, seconds(10));
  lease->Release();
  lease->Release();
  for (Status s : {lease->Renew(Context::Background()), lease->Reacquire(Context::Background())}) {
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(kErrSlotLeaseLost));
    EXPECT_EQ(s.error().Text(), "并发租约已失效");
  }
  // A second release must not have touched the slot another holder took.
  auto next = MustAcquire(c, "s", 1, seconds(10));
  lease->Release();
  EXPECT_EQ(MustAcquire(c, "s", 1, seconds(10)), nullptr);
  next->Release();
  EXPECT_NE(MustAcquire(c, "s", 1, seconds(10)), nullptr);
}

TEST(CoordinatorTest, ReacquireBringsBackAPrunedLeaseOverTheLimit) {
  testing::FakeClock clock;
  Coordinator c(clock);
  auto first = MustAcquire(c, "s", 1, seconds(10));
  clock.Advance(seconds(11));
  auto second = MustAcquire(c, "s", 1, seconds(10));  // prunes the first
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(first->Reacquire(Context::Background()).has_value());
  // Both hold now: freeing one still leaves the scope full.
  second->Release();
  EXPECT_EQ(MustAcquire(c, "s", 1, seconds(10)), nullptr);
  EXPECT_TRUE(first->Renew(Context::Background()).has_value());
}

TEST(CoordinatorTest, RefusesInvalidLeaseArguments) {
  Coordinator c;
  const std::pair<int, Duration> cases[] = {
      {0, seconds(1)}, {-1, seconds(1)}, {1, Duration::zero()}, {1, Duration(-1)}};
  for (const auto& [limit, ttl] : cases) {
    auto lease = c.AcquireLease(Context::Background(), "s", limit, ttl);
    ASSERT_FALSE(lease.has_value()) << limit << " " << ttl.count();
    EXPECT_EQ(lease.error().Text(), "并发租约参数无效");
  }
}

TEST(CoordinatorTest, EndedContextsFailBeforeAnyWork) {
  testing::FakeClock clock;
  Coordinator c(clock);
  auto held = MustAcquire(c, "s", 1, seconds(10));
  Context done = Cancelled();
  auto lease = c.AcquireLease(done, "s", 5, seconds(1));
  ASSERT_FALSE(lease.has_value());
  EXPECT_TRUE(lease.error().Is(kErrCanceled));
  EXPECT_TRUE(held->Renew(done).error().Is(kErrCanceled));
  auto allowed = c.Allow(done, "k", 5, seconds(1));
  ASSERT_FALSE(allowed.has_value());
  EXPECT_EQ(c.LocalRateCount(), 0);
  auto waited = c.AcquireWithWait(done, "free", 1, seconds(1));
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().Is(kErrCanceled));
  EXPECT_NE(MustAcquire(c, "free", 1, seconds(1)), nullptr);
}

TEST(CoordinatorTest, AcquireWithWaitRetriesUntilASlotFrees) {
  RecordingClock clock;
  Coordinator c(clock);
  auto held = MustAcquire(c, "s", 1, seconds(60));
  Result<ReleaseFunc> got = Fail("not run");
  std::jthread waiter([&] { got = c.AcquireWithWait(Context::Background(), "s", 1, seconds(60)); });

  ASSERT_TRUE(clock.WaitForSleeps(1));  // first try failed
  clock.fake.Advance(milliseconds(200));
  ASSERT_TRUE(clock.WaitForSleeps(2));  // second try failed
  clock.fake.Advance(milliseconds(50));
  held->Release();  // 250 ms after the first try
  clock.fake.Advance(milliseconds(400));
  waiter.join();

  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE(*got);
  EXPECT_EQ(clock.Waits().size(), 2u);  // the third try succeeded
  EXPECT_EQ(MustAcquire(c, "s", 1, seconds(60)), nullptr);
  (*got)();
  EXPECT_NE(MustAcquire(c, "s", 1, seconds(60)), nullptr);
}

TEST(CoordinatorTest, AcquireWithWaitBacksOffUpToTwoSeconds) {
  RecordingClock clock;
  Coordinator c(clock);
  auto held = MustAcquire(c, "s", 1, std::chrono::hours(1));
  Context ctx = Context::Background().WithCancel();
  Result<ReleaseFunc> got = Fail("not run");
  std::jthread waiter([&] { got = c.AcquireWithWait(ctx, "s", 1, seconds(60)); });
  const std::pair<milliseconds, milliseconds> bounds[] = {
      {milliseconds(100), milliseconds(200)},   {milliseconds(200), milliseconds(400)},
      {milliseconds(400), milliseconds(800)},   {milliseconds(800), milliseconds(1600)},
      {milliseconds(1000), milliseconds(2000)}, {milliseconds(1000), milliseconds(2000)},
  };
  for (size_t i = 0; i < std::size(bounds); ++i) {
    ASSERT_TRUE(clock.WaitForSleeps(i + 1));
    Duration wait = clock.Waits()[i];
    EXPECT_GE(wait, bounds[i].first) << i;
    EXPECT_LE(wait, bounds[i].second) << i;
    if (i + 1 < std::size(bounds)) clock.fake.Advance(seconds(2));
  }
  ctx.Cancel();
  waiter.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kErrCanceled));
}

TEST(CoordinatorTest, NeverGrantsMoreThanTheLimitUnderContention) {
  Coordinator c;
  constexpr int kLimit = 3;
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::atomic<int> granted{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 32; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
          auto lease = c.AcquireLease(Context::Background(), "hot", kLimit, seconds(60));
          ASSERT_TRUE(lease.has_value());
          if (!*lease) continue;
          int now = holders.fetch_add(1) + 1;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          granted.fetch_add(1);
          holders.fetch_sub(1);
          (*lease)->Release();
        }
      });
    }
  }
  EXPECT_LE(most.load(), kLimit);
  EXPECT_GT(granted.load(), 0);
  // Everything was released: the scope is empty again.
  for (int i = 0; i < kLimit; ++i) EXPECT_NE(MustAcquire(c, "hot", kLimit, seconds(1)), nullptr);
}

TEST(CoordinatorTest, AllowKeepsAFixedWindowPerKey) {
  testing::FakeClock clock;
  Coordinator c(clock);
  Context ctx = Context::Background();
  const Duration window = seconds(60);
  EXPECT_TRUE(*c.Allow(ctx, "k", 2, window));
  clock.Advance(seconds(1));
  EXPECT_TRUE(*c.Allow(ctx, "k", 2, window));
  clock.Advance(seconds(1));
  EXPECT_FALSE(*c.Allow(ctx, "k", 2, window));
  EXPECT_EQ(c.RateRetryAfter(ctx, "k", window), seconds(58));
  EXPECT_EQ(c.RateRetryAfter(ctx, "never", window), seconds(1));
  clock.Advance(milliseconds(57500));  // 59.5 s into the window
  EXPECT_EQ(c.RateRetryAfter(ctx, "k", window), seconds(1));
  EXPECT_FALSE(*c.Allow(ctx, "k", 2, window));
  clock.Advance(milliseconds(500));  // 60 s: a new window with count 1
  EXPECT_TRUE(*c.Allow(ctx, "k", 2, window));
  EXPECT_TRUE(*c.Allow(ctx, "k", 2, window));
  EXPECT_FALSE(*c.Allow(ctx, "k", 2, window));
  EXPECT_EQ(c.RateRetryAfter(Cancelled(), "k", window), window);
}

TEST(CoordinatorTest, AWindowOfZeroAdmitsEveryRequest) {
  testing::FakeClock clock;
  Coordinator c(clock);
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(*c.Allow(Context::Background(), "k", 1, Duration::zero()));
  // A request that opens a window is admitted whatever the limit.
  EXPECT_TRUE(*c.Allow(Context::Background(), "other", 0, seconds(60)));
  EXPECT_FALSE(*c.Allow(Context::Background(), "other", 0, seconds(60)));
  EXPECT_EQ(c.LocalRateCount(), 2);
  EXPECT_EQ(c.ClearLocalRate(), 2);
  EXPECT_EQ(c.LocalRateCount(), 0);
  EXPECT_TRUE(*c.Allow(Context::Background(), "other", 0, seconds(60)));
}

TEST(CoordinatorTest, SharedStateHooksReportNothingOpen) {
  Coordinator c;
  Context live = Context::Background();
  Context done = Cancelled();
  EXPECT_FALSE(*c.CircuitOpen(live, "ch"));
  EXPECT_TRUE(c.CircuitOpen(done, "ch").error().Is(kErrCanceled));
  EXPECT_EQ(*c.RouteCatalogVersion(live), 0);
  EXPECT_TRUE(c.BumpRouteCatalogVersion(live).has_value());
  EXPECT_FALSE(c.BumpRouteCatalogVersion(done).has_value());
  EXPECT_EQ(*c.RouteBlockedUntil(live, "r"), TimePoint());
  EXPECT_TRUE(c.BlockRoute(live, "r", TimePoint() + seconds(5)).has_value());
  EXPECT_EQ(*c.RouteBlockedUntil(live, "r"), TimePoint());
}

}  // namespace
}  // namespace zolvex::platform
