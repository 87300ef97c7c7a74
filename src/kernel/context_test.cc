/*
 * Tests how contexts derived from one another share their fate: cancelling a parent or passing its
 * deadline ends its children, and values set on an ancestor are found from below. Wait is given a
 * predicate that stays false, so it can return only because the context is done.
 */
#include "kernel/context.h"

#include <gtest/gtest.h>

#include <thread>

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
  // The child's error must match both the general sentinel and the caller's own cause, while its
  // text is the cause's alone.
  EXPECT_TRUE(child.Err().error().Is(why));
  EXPECT_EQ(child.Err().error().Text(), "shutting down");
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, DeadlineIsInheritedAndReported) {
  Context parent = Context::Background().WithTimeout(std::chrono::milliseconds(1));
  // The child asks for an hour but its parent ends after 1 ms, so the earlier deadline wins.
  Context child = parent.WithTimeout(std::chrono::hours(1));
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  EXPECT_FALSE(child.Wait(cv, lock, [] { return false; }));
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().error().Is(kErrDeadlineExceeded));
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  std::mutex mu;
  std::condition_variable_any cv;
  // The cancel may land before or during the wait, and both orders must end it.
  std::jthread canceller([&] { ctx.Cancel(); });
  std::unique_lock lock(mu);
  EXPECT_FALSE(ctx.Wait(cv, lock, [] { return false; }));
  EXPECT_TRUE(ctx.Done());
}

struct Marker {
  int n = 0;
};
struct OtherMarker {};

TEST(ContextTest, ValuesAreFoundThroughChildrenAndFollowCancellation) {
  Context root = Context::Background().WithCancel();
  EXPECT_EQ(root.Value<Marker>(), nullptr);
  Context marked = root.WithValue(Marker{1});
  Context remarked = marked.WithTimeout(std::chrono::hours(1)).WithValue(Marker{2});
  Context child = remarked.WithCancel();
  ASSERT_NE(marked.Value<Marker>(), nullptr);
  EXPECT_EQ(marked.Value<Marker>()->n, 1);
  // The nearest value wins: 2 hides the 1 set further up.
  EXPECT_EQ(child.Value<Marker>()->n, 2);
  EXPECT_EQ(child.Value<OtherMarker>(), nullptr);
  EXPECT_TRUE(child.Deadline().has_value());
  root.Cancel(Error::New("stop"));
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().error().Text(), "stop");
}

}  // namespace
}  // namespace zolvex
