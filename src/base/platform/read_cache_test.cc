/*
 * Drives BoundedReadCache through its public calls, with threads where sharing or waiting matters
 * and a fake clock where expiry does. Gates hold a loader at a known point, so another call can be
 * made while that load is certainly still running. Most loads go through a counting loader whose
 * value carries the running call number, so the text alone tells a kept value from a reloaded one.
 * Each test builds its own clock, caches and counters, so the tests can run in any order.
 */
#include "base/platform/read_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/fake_clock.h"
#include "base/testing/gate.h"

namespace zolvex::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Cache = BoundedReadCache<std::string, std::string>;

// A loader that counts its calls and answers "<key>#<call>".
struct CountingLoader {
  std::string key;
  int64_t bytes = 0;
  // Borrowed: the counter must outlive the loader. It is atomic because loaders may run on other
  // threads.
  std::atomic<int>* calls;
  Result<Loaded<std::string>> operator()(const Context&) const {
    // fetch_add returns the old count, so the first call is numbered 1. The number counts loads
    // over all keys sharing the counter: "b#2" is the second load overall, not the second load of
    // b.
    int n = calls->fetch_add(1) + 1;
    return Loaded<std::string>{key + "#" + std::to_string(n), bytes};
  }
};

using ::zolvex::testing::Gate;

ReadCacheLimits Limits(int entries, int64_t bytes, int loads, Duration ttl) {
  return ReadCacheLimits{
      .max_entries = entries, .max_bytes = bytes, .max_loads = loads, .ttl = ttl};
}

// With the default of 0 bytes an entry is still charged the 256-byte minimum, so tests that ignore
// size need a byte bound well above that.
Result<std::string> GetCounted(Cache& cache, const std::string& key, std::atomic<int>& calls,
                               int64_t bytes = 0) {
  return cache.Get(Context::Background(), key, CountingLoader{key, bytes, &calls});
}

// A reader that comes late may find the value already kept instead of joining the load. Both paths
// leave the count at 1, because the clock stands still and the entry cannot expire.
TEST(BoundedReadCacheTest, ConcurrentReadersShareOneLoad) {
  testing::FakeClock clock;
  Cache cache(Limits(4, 4096, 4, seconds(2)), clock);
  constexpr int kReaders = 8;
  std::atomic<int> calls{0};
  std::atomic<int> arrived{0};
  Gate all_arrived;
  // Sized before the threads start: each thread writes only its own element, and the vector must
  // not reallocate under them.
  std::vector<Result<std::string>> got(kReaders, Fail("not run"));
  {
    // The inner scope joins the threads when this vector is destroyed, so the checks below read
    // finished results.
    std::vector<std::jthread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&, i] {
        // Counted before Get is entered. Readers that join the load block inside Get, so counting
        // after it would leave the loader waiting for arrivals that cannot happen.
        if (arrived.fetch_add(1) + 1 == kReaders) all_arrived.Open();
        got[i] = cache.Get(Context::Background(), "k",
                           [&](const Context&) -> Result<Loaded<std::string>> {
                             calls.fetch_add(1);
                             // Hold the load until every reader is on its way.
                             all_arrived.Wait();
                             return Loaded<std::string>{"value", 10};
                           });
      });
    }
  }
  EXPECT_EQ(calls.load(), 1);
  for (const auto& r : got) {
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, "value");
  }
}

TEST(BoundedReadCacheTest, RefusesAtOnceWhenEveryLoadSlotIsBusy) {
  testing::FakeClock clock;
  Cache cache(Limits(4, 4096, 1, seconds(2)), clock);
  Gate started, release;
  std::jthread slow([&] {
    auto r = cache.Get(Context::Background(), "a", [&](const Context&) {
      started.Open();
      release.Wait();
      return Result<Loaded<std::string>>(Loaded<std::string>{"A", 1});
    });
    EXPECT_EQ(*r, "A");
  });
  // The loader opens this gate, and Get takes the load slot before it calls the loader. Once the
  // wait succeeds, "a" therefore holds the only slot.
  ASSERT_TRUE(started.Wait());
  std::atomic<int> calls{0};
  Result<std::string> b = GetCounted(cache, "b", calls);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().Is(kErrReadCacheBusy));
  EXPECT_EQ(b.error().Text(), "热点读取正在回源，请稍后重试");
  EXPECT_EQ(calls.load(), 0);
  release.Open();
  // The slot is given back on the slow thread after its loader returns. Without the join the next
  // Get could still be refused.
  slow.join();
  // Number 1 shows that the refused call ran no loader, and the success shows that it left no
  // loading entry for "b" to wait on.
  EXPECT_EQ(*GetCounted(cache, "b", calls), "b#1");
}

TEST(BoundedReadCacheTest, KeepsAFailedLoadForOneSecond) {
  testing::FakeClock clock;
  Cache cache(Limits(4, 4096, 1, seconds(2)), clock);
  std::atomic<int> calls{0};
  auto failing = [&](const Context&) -> Result<Loaded<std::string>> {
    calls.fetch_add(1);
    return Fail("database locked");
  };
  EXPECT_EQ(cache.Get(Context::Background(), "k", failing).error().Text(), "database locked");
  clock.Advance(milliseconds(500));
  EXPECT_EQ(cache.Get(Context::Background(), "k", failing).error().Text(), "database locked");
  EXPECT_EQ(calls.load(), 1);
  // Now exactly 1000 ms after the failure. An entry is fresh only while now is before its expiry,
  // so the error has run out at this instant and the loader runs again.
  clock.Advance(milliseconds(500));
  EXPECT_FALSE(cache.Get(Context::Background(), "k", failing).has_value());
  EXPECT_EQ(calls.load(), 2);
}

TEST(BoundedReadCacheTest, NeverKeepsCancellationsOrDeadlines) {
  testing::FakeClock clock;
  Cache cache(Limits(4, 4096, 1, seconds(2)), clock);
  for (const Error& cause : {kErrDeadlineExceeded, kErrCanceled}) {
    std::atomic<int> calls{0};
    auto interrupted = [&](const Context&) -> Result<Loaded<std::string>> {
      calls.fetch_add(1);
      // Wrapped on purpose: the cache has to recognise the cause through Is, not by comparing the
      // outermost error.
      return Fail(Error::Wrap("read setting", cause));
    };
    EXPECT_TRUE(cache.Get(Context::Background(), "k", interrupted).error().Is(cause));
    EXPECT_TRUE(cache.Get(Context::Background(), "k", interrupted).error().Is(cause));
    // A kept error would have answered the second Get and left the count at 1.
    EXPECT_EQ(calls.load(), 2) << cause.Text();
  }
}

TEST(BoundedReadCacheTest, ReturnsButDoesNotKeepAValueLargerThanTheBound) {
  testing::FakeClock clock;
  Cache cache(Limits(4, 1024, 1, seconds(2)), clock);
  std::atomic<int> calls{0};
  // One byte over the bound of 1024. The caller still gets the value, but the entry is erased when
  // the load ends, so the next call loads again.
  EXPECT_EQ(*GetCounted(cache, "big", calls, 1025), "big#1");
  EXPECT_EQ(*GetCounted(cache, "big", calls, 1025), "big#2");
  EXPECT_EQ(cache.ClearAndCount(), 0);
}

TEST(BoundedReadCacheTest, EvictsTheLeastRecentlyUsedBeyondItsBounds) {
  testing::FakeClock clock;
  // Shared by the three caches below, so the numbers run on from a#1 to b#7 across the blocks.
  std::atomic<int> calls{0};
  {
    // Entry bound 1: B pushes A out.
    Cache cache(Limits(1, 4096, 1, seconds(2)), clock);
    EXPECT_EQ(*GetCounted(cache, "a", calls), "a#1");
    EXPECT_EQ(*GetCounted(cache, "b", calls), "b#2");
    EXPECT_EQ(*GetCounted(cache, "a", calls), "a#3");
    EXPECT_EQ(cache.ClearAndCount(), 1);
  }
  {
    // Byte bound: three entries of 400 bytes do not fit in 1024; the one
    // read least recently goes.
    Cache cache(Limits(8, 1024, 1, seconds(2)), clock);
    EXPECT_EQ(*GetCounted(cache, "a", calls, 400), "a#4");
    EXPECT_EQ(*GetCounted(cache, "b", calls, 400), "b#5");
    EXPECT_EQ(*GetCounted(cache, "a", calls, 400), "a#4");  // a is now the most recent
    // a and b hold 800 bytes and c would make 1200, over 1024. One eviction brings the total to
    // 800 with c included, and b is at the back of the list because a was just read.
    EXPECT_EQ(*GetCounted(cache, "c", calls, 400), "c#6");
    EXPECT_EQ(*GetCounted(cache, "a", calls, 400), "a#4");
    EXPECT_EQ(*GetCounted(cache, "c", calls, 400), "c#6");
    EXPECT_EQ(*GetCounted(cache, "b", calls, 400), "b#7");
  }
  {
    // Small values are charged 256 bytes each: four fit in 1024, five not.
    Cache cache(Limits(8, 1024, 1, seconds(2)), clock);
    // The fourth entry brings the charge to 4 * 256 = 1024, which still fits. The fifth would make
    // 1280, so one entry goes first.
    for (std::string k : {"1", "2", "3", "4", "5"}) EXPECT_TRUE(GetCounted(cache, k, calls, 1));
    EXPECT_EQ(cache.ClearAndCount(), 4);
  }
}

TEST(BoundedReadCacheTest, ReloadsAfterTheTimeToLive) {
  testing::FakeClock clock;
  Cache cache(Limits(4, 4096, 1, seconds(2)), clock);
  std::atomic<int> calls{0};
  EXPECT_EQ(*GetCounted(cache, "k", calls), "k#1");
  // One millisecond short of the two seconds. This hit does not extend the life of the entry: it
  // still expires 2000 ms after its load ended.
  clock.Advance(milliseconds(1999));
  EXPECT_EQ(*GetCounted(cache, "k", calls), "k#1");
  clock.Advance(milliseconds(1));
  EXPECT_EQ(*GetCounted(cache, "k", calls), "k#2");
}

TEST(BoundedReadCacheTest, PeekAnswersOnlyWhatGetWouldAnswerAtOnce) {
  testing::FakeClock clock;
  Cache cache(Limits(2, 4096, 2, seconds(2)), clock);
  std::atomic<int> calls{0};
  EXPECT_FALSE(cache.Peek("a").has_value()) << "nothing kept yet";
  EXPECT_EQ(*GetCounted(cache, "a", calls), "a#1");
  auto kept = cache.Peek("a");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(**kept, "a#1");
  EXPECT_EQ(calls.load(), 1) << "a peek never loads";

  // A kept error is answered too, for as long as Get keeps it.
  auto failing = [](const Context&) -> Result<Loaded<std::string>> {
    return Fail("database locked");
  };
  EXPECT_FALSE(cache.Get(Context::Background(), "e", failing).has_value());
  kept = cache.Peek("e");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->error().Text(), "database locked");
  // The clock is at 1 s: the error of "e" has expired while "a" lives until 2 s. The expired entry
  // stays in the table and keeps occupying one of the two places.
  clock.Advance(seconds(1));
  EXPECT_FALSE(cache.Peek("e").has_value()) << "the kept error has run out";

  // A peek counts as a read: "a" stays when "b" comes in and the bound of
  // two pushes the least recently read out.
  EXPECT_TRUE(cache.Peek("a").has_value());
  // Before the peek above "a" was the least recently read. The peek moved it to the front, so "e"
  // is evicted here and "a" still answers with a#1.
  EXPECT_EQ(*GetCounted(cache, "b", calls), "b#2");
  EXPECT_EQ(*GetCounted(cache, "a", calls), "a#1");

  clock.Advance(seconds(1));
  EXPECT_FALSE(cache.Peek("a").has_value()) << "past its time to live";
  EXPECT_EQ(*GetCounted(cache, "a", calls), "a#3");

  // A load in progress is not an answer.
  Gate entered, release;
  std::jthread loader([&] {
    (void)cache.Get(Context::Background(), "slow",
                    [&](const Context&) -> Result<Loaded<std::string>> {
                      entered.Open();
                      release.Wait();
                      return Loaded<std::string>{"slow#1", 0};
                    });
  });
  entered.Wait();
  // The key is in the table but marked as loading. Peek has to return without waiting, since the
  // gate that ends the load is opened only afterwards.
  EXPECT_FALSE(cache.Peek("slow").has_value());
  release.Open();
  loader.join();
  kept = cache.Peek("slow");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(**kept, "slow#1");
}

TEST(BoundedReadCacheTest, AWaiterWhoseContextEndsLeavesTheLoadRunning) {
  testing::FakeClock clock;
  // Two load slots, so that a waiter wrongly starting its own load would reach the loader and be
  // reported instead of being refused as busy.
  Cache cache(Limits(4, 4096, 2, seconds(2)), clock);
  Gate started, release;
  std::jthread loader([&] {
    auto r = cache.Get(Context::Background(), "k", [&](const Context&) {
      started.Open();
      release.Wait();
      return Result<Loaded<std::string>>(Loaded<std::string>{"loaded", 1});
    });
    EXPECT_EQ(*r, "loaded");
  });
  ASSERT_TRUE(started.Wait());
  Context ctx = Context::Background().WithCancel();
  Result<std::string> waited = Fail("not run");
  std::jthread waiter([&] {
    waited = cache.Get(ctx, "k", [](const Context&) -> Result<Loaded<std::string>> {
      ADD_FAILURE() << "a second load ran";
      return Fail("second load");
    });
  });
  // May come before the waiter enters Get or while it waits there. Get checks the context on entry
  // and again in its wait loop, so both timings end in kErrCanceled.
  ctx.Cancel();
  waiter.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().Is(kErrCanceled));
  release.Open();
  loader.join();
  std::atomic<int> calls{0};
  EXPECT_EQ(*GetCounted(cache, "k", calls), "loaded");
  EXPECT_EQ(calls.load(), 0);
}

TEST(BoundedReadCacheTest, ClearCountsLoadingKeysAndDropsTheirResult) {
  testing::FakeClock clock;
  Cache cache(Limits(4, 4096, 2, seconds(2)), clock);
  std::atomic<int> calls{0};
  EXPECT_TRUE(GetCounted(cache, "a", calls));
  EXPECT_TRUE(GetCounted(cache, "b", calls));
  Gate started, release;
  Result<std::string> loading = Fail("not run");
  std::jthread loader([&] {
    loading = cache.Get(Context::Background(), "c", [&](const Context&) {
      started.Open();
      release.Wait();
      return Result<Loaded<std::string>>(Loaded<std::string>{"C", 1});
    });
  });
  ASSERT_TRUE(started.Wait());
  // Two kept keys and one loading. The running load holds its own shared reference to the entry,
  // so dropping it from the table does not destroy it under the loader.
  EXPECT_EQ(cache.ClearAndCount(), 3);
  release.Open();
  loader.join();
  EXPECT_EQ(*loading, "C");
  // Had "C" been stored after the clear, it would be returned here. The loader of "c" above does
  // not count, so this load is number 3.
  EXPECT_EQ(*GetCounted(cache, "c", calls), "c#3");
  EXPECT_EQ(*GetCounted(cache, "a", calls), "a#4");
}

TEST(BoundedReadCacheTest, EndedContextNeverTouchesTheCache) {
  testing::FakeClock clock;
  Cache cache(Limits(4, 4096, 1, seconds(2)), clock);
  std::atomic<int> calls{0};
  EXPECT_TRUE(GetCounted(cache, "k", calls));
  Context done = Context::Background().WithCancel();
  done.Cancel();
  // Get checks the context before it looks at the table, so "other" gets neither a load nor an
  // entry, and the count and the size stay at 1.
  Result<std::string> r = cache.Get(done, "other", CountingLoader{"other", 0, &calls});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrCanceled));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(cache.ClearAndCount(), 1);
}

TEST(BoundedReadCacheTest, AThrowingLoaderLeavesNothingBehind) {
  testing::FakeClock clock;
  // One entry and one load slot, so anything the failed load kept would show: a leftover entry in
  // the count below, a leftover slot as a refusal of the next Get.
  Cache cache(Limits(1, 4096, 1, seconds(2)), clock);
  EXPECT_THROW(cache.Get(Context::Background(), "k",
                         [](const Context&) -> Result<Loaded<std::string>> {
                           throw std::runtime_error("boom");
                         }),
               std::runtime_error);
  // The load slot and the entry were both given back.
  EXPECT_EQ(cache.ClearAndCount(), 0);
  std::atomic<int> calls{0};
  EXPECT_EQ(*GetCounted(cache, "k", calls), "k#1");
}

TEST(BoundedReadCacheTest, CompositeKeysCompareByAllParts) {
  struct Key {
    std::string user;
    std::string task;
    int64_t after;
    // The cache's map orders keys with std::less, which needs operator<. The compiler derives it
    // from this defaulted comparison, which goes through user, task and after in that order.
    auto operator<=>(const Key&) const = default;
  };
  testing::FakeClock clock;
  BoundedReadCache<Key, int> cache(Limits(256, 8388608, 8, milliseconds(750)), clock);
  int calls = 0;
  auto load = [&](const Context&) { return Result<Loaded<int>>(Loaded<int>{++calls, 1}); };
  EXPECT_EQ(*cache.Get(Context::Background(), Key{"u", "t", 1}, load), 1);
  EXPECT_EQ(*cache.Get(Context::Background(), Key{"u", "t", 2}, load), 2);
  EXPECT_EQ(*cache.Get(Context::Background(), Key{"u", "t", 1}, load), 1);
}

}  // namespace
}  // namespace zolvex::platform
