#include "base/kernel/owned_shared_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

namespace zolvex {
namespace {

using Mode = OwnedSharedMutex::Mode;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A hold taken on a thread of its own: `entered` is ready once it is held,
// and it is kept until `release` is.
struct HeldElsewhere {
  HeldElsewhere(OwnedSharedMutex& mu, Mode mode, std::shared_future<void> release) {
    entered = in.get_future();
    done = std::async(std::launch::async, [this, &mu, mode, release] {
      OwnedSharedMutex::Hold hold(mu, mode);
      in.set_value();
      release.wait();
      return hold.held();
    });
  }
  std::promise<void> in;
  std::future<void> entered;
  std::future<bool> done;
};

TEST(OwnedSharedMutexTest, ReadersHoldItSideBySideAndAWriterAlone) {
  OwnedSharedMutex mu;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::optional<OwnedSharedMutex::Hold> reading(std::in_place, mu, Mode::kShared);
  ASSERT_TRUE(reading->held());

  HeldElsewhere second(mu, Mode::kShared, released);
  EXPECT_EQ(second.entered.wait_for(seconds(20)), std::future_status::ready)
      << "a reader waited for another reader";

  HeldElsewhere writer(mu, Mode::kExclusive, released);
  EXPECT_EQ(writer.entered.wait_for(milliseconds(200)), std::future_status::timeout)
      << "a writer held the lock beside readers";
  reading.reset();
  release.set_value();
  EXPECT_TRUE(second.done.get());
  EXPECT_EQ(writer.entered.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(writer.done.get());
}

TEST(OwnedSharedMutexTest, AThreadThatHoldsItIsRefusedASecondHoldInEitherMode) {
  for (Mode first : {Mode::kShared, Mode::kExclusive}) {
    OwnedSharedMutex mu;
    std::optional<OwnedSharedMutex::Hold> outer(std::in_place, mu, first);
    ASSERT_TRUE(outer->held());
    EXPECT_TRUE(mu.HeldByThisThread());
    for (Mode again : {Mode::kShared, Mode::kExclusive}) {
      OwnedSharedMutex::Hold inner(mu, again);
      EXPECT_FALSE(inner.held());
    }
    // The refused holds let nothing go: a writer elsewhere still waits for
    // the outer hold, and gets the lock once it ends.
    std::promise<void> release;
    release.set_value();
    HeldElsewhere writer(mu, Mode::kExclusive, release.get_future().share());
    EXPECT_EQ(writer.entered.wait_for(milliseconds(100)), std::future_status::timeout);
    outer.reset();
    EXPECT_FALSE(mu.HeldByThisThread());
    EXPECT_TRUE(writer.done.get());
  }
}

}  // namespace
}  // namespace zolvex
