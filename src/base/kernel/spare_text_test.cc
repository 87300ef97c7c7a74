#include "base/kernel/spare_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zolvex {
namespace {

constexpr size_t kMin = 1024;

// A string of `capacity` bytes of room holding `size` bytes of text.
std::string Buffer(size_t capacity, size_t size) {
  std::string s;
  s.reserve(capacity);
  s.assign(size, 'x');
  return s;
}

TEST(SpareTextTest, KeepsABufferOnlyWhenItIsNearTheTextItHeld) {
  struct Case {
    const char* name;
    size_t capacity, size;
    bool kept;
  } cases[] = {
      {"full", 4096, 4096, true},
      {"half full", 4096, 2048, true},
      {"under half full", 4096, 2047, false},
      {"empty", 4096, 0, false},
      {"too small to keep", kMin - 1, kMin - 1, false},
      {"at the smallest kept", kMin, kMin, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpareText spare(kMin);
    std::string given = Buffer(c.capacity, c.size);
    const size_t capacity = given.capacity();
    spare.Give(std::move(given));
    EXPECT_EQ(spare.KeptCapacity(), c.kept ? capacity : 0);
    std::string taken = spare.Take();
    EXPECT_TRUE(taken.empty());  // nothing of the earlier text shows
    EXPECT_EQ(taken.capacity() >= capacity, c.kept);
    EXPECT_EQ(spare.KeptCapacity(), 0u);
  }
}

TEST(SpareTextTest, OneBufferIsKeptAndATakenOneIsNotHandedTwice) {
  SpareText spare(kMin);
  spare.Give(Buffer(8192, 8192));
  spare.Give(Buffer(16384, 16384));  // one is kept already: this one goes
  EXPECT_LT(spare.KeptCapacity(), 16384u);
  EXPECT_GE(spare.KeptCapacity(), 8192u);

  std::string first = spare.Take();
  std::string second = spare.Take();  // a nested call or another thread
  EXPECT_GE(first.capacity(), 8192u);
  EXPECT_LT(second.capacity(), kMin);
}

TEST(SpareTextTest, ALeaseHandsItsBufferBackOnEveryWayOut) {
  SpareText spare(kMin);
  size_t capacity = 0;
  auto write = [&](size_t n, bool fail) -> bool {
    SpareText::Lease lease(spare);
    EXPECT_TRUE(lease.text().empty());
    lease.text().append(n, 'y');
    capacity = lease.text().capacity();
    if (fail) return false;
    return true;
  };
  EXPECT_FALSE(write(5000, true));
  EXPECT_EQ(spare.KeptCapacity(), capacity);
  // A shorter text is written into the kept buffer, which is kept again
  // while the text fills half of it, and let go once it does not.
  EXPECT_TRUE(write(3000, false));
  EXPECT_EQ(capacity, spare.KeptCapacity());
  EXPECT_TRUE(write(100, false));
  EXPECT_EQ(spare.KeptCapacity(), 0u);
}

}  // namespace
}  // namespace zolvex
