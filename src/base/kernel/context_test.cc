#include "base/kernel/context.h"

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
  EXPECT_TRUE(child.Err().error().Is(why));
  EXPECT_EQ(child.Err().error().Text(), "shutting down");
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, DeadlineIsInheritedAndReported) {
  Context parent = Context::Background().WithTimeout(std::chrono::milliseconds(1));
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
  EXPECT_EQ(child.Value<Marker>()->n, 2);
  EXPECT_EQ(child.Value<OtherMarker>(), nullptr);
  EXPECT_TRUE(child.Deadline().has_value());
  root.Cancel(Error::New("stop"));
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().error().Text(), "stop");
}

TEST(ContextTest, WithoutCancelKeepsValuesOnly) {
  Context caller = Context::Background().WithTimeout(std::chrono::hours(1)).WithValue(Marker{7});
  Context cleanup = caller.WithoutCancel();
  Context bounded = cleanup.WithTimeout(std::chrono::minutes(1));
  caller.Cancel(Error::New("caller left"));
  ASSERT_TRUE(caller.Done());
  EXPECT_FALSE(cleanup.Done());
  EXPECT_FALSE(cleanup.Deadline().has_value());
  EXPECT_FALSE(bounded.Done());
  ASSERT_TRUE(bounded.Deadline().has_value());
  EXPECT_LT(*bounded.Deadline(), *caller.Deadline());
  ASSERT_NE(bounded.Value<Marker>(), nullptr);
  EXPECT_EQ(bounded.Value<Marker>()->n, 7);
  // It can still be cancelled on its own.
  cleanup.Cancel();
  EXPECT_TRUE(bounded.Done());
  EXPECT_FALSE(caller.WithoutCancel().Done());
}

}  // namespace
}  // namespace zolvex
