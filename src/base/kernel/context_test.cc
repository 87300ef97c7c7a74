/*
 * Checks how cancellation, causes, deadlines and values pass from a context to its descendants,
 * and what WithoutCancel holds back. The early tests take one rule at a time; the later ones drop
 * ancestor handles, count stop callbacks and race child creation against cancellation. Hour-long
 * timeouts serve as deadlines that do not pass during a test, so a context found done there was
 * cancelled.
 */
#include "base/kernel/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zolvex {
namespace {

TEST(ContextTest, CancelReachesChildrenWithCause) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithCancel();
  EXPECT_FALSE(child.Done());
  Error why = Error::New("shutting down");
  parent.Cancel(why);
  EXPECT_TRUE(child.Done());
  ASSERT_FALSE(child.Err());
  EXPECT_TRUE(child.Err().error().Is(kErrCanceled));
  // The error matches both identities, while its text is the cause's alone.
  EXPECT_TRUE(child.Err().error().Is(why));
  EXPECT_EQ(child.Err().error().Text(), "shutting down");
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, DeadlineIsInheritedAndReported) {
  Context parent = Context::Background().WithTimeout(std::chrono::milliseconds(1));
  Context child = parent.WithTimeout(std::chrono::hours(1));
  ASSERT_TRUE(child.Deadline().has_value());
  // The child asked for an hour but holds exactly the parent's 1 ms deadline.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv, so only the inherited deadline can end this wait; with its own deadline
  // the child would block for an hour.
  EXPECT_FALSE(child.Wait(cv, lock, [] { return false; }));
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().error().Is(kErrDeadlineExceeded));
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  std::mutex mu;
  std::condition_variable_any cv;
  // The cancel may land before or after the wait begins. Either way the wait ends, since a stop
  // request stays set and the wait watches the token, with no notify on cv.
  std::jthread canceller([&] { ctx.Cancel(); });
  std::unique_lock lock(mu);
  EXPECT_FALSE(ctx.Wait(cv, lock, [] { return false; }));
  EXPECT_TRUE(ctx.Done());
}

// The number tells which of several values of this type a lookup found.
struct Marker {
  int n = 0;
};
// A second type, to show that lookups go by type.
struct OtherMarker {};

TEST(ContextTest, ValuesAreFoundThroughChildrenAndFollowCancellation) {
  Context root = Context::Background().WithCancel();
  EXPECT_EQ(root.Value<Marker>(), nullptr);
  Context marked = root.WithValue(Marker{1});
  // The new value hides Marker{1} for this context and its children, while `marked` itself still
  // finds 1.
  Context remarked = marked.WithTimeout(std::chrono::hours(1)).WithValue(Marker{2});
  Context child = remarked.WithCancel();
  ASSERT_NE(marked.Value<Marker>(), nullptr);
  EXPECT_EQ(marked.Value<Marker>()->n, 1);
  EXPECT_EQ(child.Value<Marker>()->n, 2);
  EXPECT_EQ(child.Value<OtherMarker>(), nullptr);
  // The value and cancel children made after the timeout carry its deadline along.
  EXPECT_TRUE(child.Deadline().has_value());
  root.Cancel(Error::New("stop"));
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().error().Text(), "stop");
}

TEST(ContextTest, WithoutCancelKeepsValuesOnly) {
  Context caller = Context::Background().WithTimeout(std::chrono::hours(1)).WithValue(Marker{7});
  // Made before the caller is cancelled, so this shows that a later cancel does not reach it; the
  // last check covers a caller that is already cancelled.
  Context cleanup = caller.WithoutCancel();
  Context bounded = cleanup.WithTimeout(std::chrono::minutes(1));
  caller.Cancel(Error::New("caller left"));
  ASSERT_TRUE(caller.Done());
  EXPECT_FALSE(cleanup.Done());
  EXPECT_FALSE(cleanup.Deadline().has_value());
  EXPECT_FALSE(bounded.Done());
  ASSERT_TRUE(bounded.Deadline().has_value());
  // One minute against the caller's hour: the bound comes from `bounded` itself, as `cleanup` has
  // no deadline to pass on.
  EXPECT_LT(*bounded.Deadline(), *caller.Deadline());
  ASSERT_NE(bounded.Value<Marker>(), nullptr);
  EXPECT_EQ(bounded.Value<Marker>()->n, 7);
  // It can still be cancelled on its own.
  cleanup.Cancel();
  // WithoutCancel cuts only the link upwards; contexts made below it are still cancelled with it.
  EXPECT_TRUE(bounded.Done());
  EXPECT_FALSE(caller.WithoutCancel().Done());
}

// Each way of making a child must keep the ancestors' state alive by itself, so the same steps run
// for each.
TEST(ContextTest, ChildOutlivesTheHandlesOfItsAncestors) {
  struct Case {
    const char* name;
    Context (*make)(const Context&);
  };
  const Case cases[] = {
      {"cancel", [](const Context& c) { return c.WithCancel(); }},
      {"value", [](const Context& c) { return c.WithValue(Marker{3}); }},
      {"timeout", [](const Context& c) { return c.WithTimeout(std::chrono::hours(1)); }},
      {"value then timeout",
       [](const Context& c) { return c.WithValue(Marker{3}).WithTimeout(std::chrono::hours(1)); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Held in an optional so that the handle can be destroyed in the middle of the test.
    std::optional<Context> parent = Context::Background().WithCancel().WithValue(Marker{1});
    Context child = tc.make(*parent);
    Context grandchild = child.WithCancel();
    // From here the ancestors' states live only through the parent pointers of the remaining
    // contexts.
    parent.reset();
    EXPECT_FALSE(grandchild.Done());
    // In the "cancel" and "timeout" cases the marker found is the one set on the dropped parent.
    ASSERT_NE(grandchild.Value<Marker>(), nullptr);
    child.Cancel(Error::New("child stopped"));
    EXPECT_TRUE(grandchild.Done());
    EXPECT_EQ(grandchild.Err().error().Text(), "child stopped");
  }
}

// The tree is root, then `valued`, which branches into `bounded` (with `deepest` below it) and
// `sibling`. One cancel at the root has to reach all four watched contexts.
TEST(ContextTest, CancelThroughValueAndDeadlineChildrenRunsEachStopCallbackOnce) {
  Context root = Context::Background().WithCancel();
  Context valued = root.WithValue(Marker{5});
  Context bounded = valued.WithTimeout(std::chrono::hours(1));
  Context sibling = valued.WithValue(OtherMarker{});
  Context deepest = bounded.WithValue(Marker{6}).WithCancel();
  ASSERT_TRUE(bounded.Deadline().has_value());
  // The deadline passes unchanged through a value child and a cancel child.
  EXPECT_EQ(deepest.Deadline(), bounded.Deadline());
  EXPECT_EQ(deepest.Value<Marker>()->n, 6);
  EXPECT_NE(sibling.Value<OtherMarker>(), nullptr);
  EXPECT_EQ(sibling.Value<Marker>()->n, 5);

  std::atomic<int> runs[4] = {};
  const Context* watched[4] = {&valued, &bounded, &sibling, &deepest};
  // A stop_callback can be neither copied nor moved, so the vector holds pointers. It is declared
  // after `runs`, so the callbacks are gone before the counters they write to.
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> callbacks;
  for (int i = 0; i < 4; ++i) {
    callbacks.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        watched[i]->StopToken(), [&runs, i] { runs[i]++; }));
  }
  root.Cancel(Error::New("root stopped"));
  // Neither this nor the next cancel may run a callback again or replace the first cause.
  root.Cancel(Error::New("again"));
  valued.Cancel();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_TRUE(watched[i]->Done()) << i;
    EXPECT_EQ(watched[i]->Err().error().Text(), "root stopped") << i;
    EXPECT_TRUE(watched[i]->Err().error().Is(kErrCanceled)) << i;
  }
}

// Children made before, during and after the cancel must all end up done with the same cause. Ten
// rounds give the threads different chances to interleave.
TEST(ContextTest, ManyThreadsMakingChildrenWhileTheParentIsCancelled) {
  for (int round = 0; round < 10; ++round) {
    // The root cannot be cancelled, but a value child of it has its own stop source and can be.
    Context parent = Context::Background().WithValue(Marker{round});
    constexpr int kThreads = 8;
    // Each thread appends only to its own inner vector, so the lists need no lock.
    std::vector<std::vector<Context>> made(kThreads);
    std::atomic<int> started{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          started++;
          for (int i = 0; i < 200; ++i) {
            // Rotates through the three ways of making a child; over 200 turns they are used 67,
            // 67 and 66 times.
            Context c = i % 3 == 0   ? parent.WithCancel()
                        : i % 3 == 1 ? parent.WithValue(OtherMarker{})
                                     : parent.WithTimeout(std::chrono::hours(1));
            made[t].push_back(c.WithCancel());
            // Children made and dropped while the cancel runs.
            (void)c.WithValue(Marker{t}).WithCancel();
          }
        });
      }
      while (started.load() < kThreads) std::this_thread::yield();
      // Two cancels race with each other as well as with the makers. The closing brace joins all
      // the threads, so the checks below read finished lists.
      std::jthread other([&] { parent.Cancel(Error::New("first")); });
      parent.Cancel(Error::New("second"));
    }
    // Either cause may win, but the winner must be the one that every child reports.
    std::string cause = parent.Err().error().Text();
    EXPECT_TRUE(cause == "first" || cause == "second") << cause;
    for (const auto& list : made) {
      for (const Context& c : list) {
        ASSERT_TRUE(c.Done());
        EXPECT_EQ(c.Err().error().Text(), cause);
        EXPECT_EQ(c.Value<Marker>()->n, round);
      }
    }
  }
}

}  // namespace
}  // namespace zolvex
