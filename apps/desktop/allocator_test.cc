// The allocator settings the desktop program links (allocator.cc), read
// back from jemalloc in a program linked the same way: every option is one
// jemalloc knows (a misspelt one is only warned about and ignored), and
// purging runs on jemalloc's own thread.
#include <gtest/gtest.h>
#include <jemalloc/jemalloc.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>

namespace {

template <typename T>
T Read(const char* name) {
  T value{};
  size_t size = sizeof value;
  EXPECT_EQ(mallctl(name, &value, &size, nullptr, 0), 0) << name;
  return value;
}

TEST(DesktopAllocator, PurgesOnItsOwnThreadWithinASecond) {
  EXPECT_TRUE(Read<bool>("opt.background_thread"));
  EXPECT_TRUE(Read<bool>("background_thread")) << "no purging thread running";
  EXPECT_EQ(Read<ssize_t>("opt.dirty_decay_ms"), 1000);
  EXPECT_EQ(Read<ssize_t>("opt.muzzy_decay_ms"), 0);
  // Each arena made after start takes the same times.
  EXPECT_EQ(Read<ssize_t>("arenas.dirty_decay_ms"), 1000);
  EXPECT_EQ(Read<ssize_t>("arenas.muzzy_decay_ms"), 0);
}

TEST(DesktopAllocator, MallocItselfIsJemallocs) {
  // The program's malloc, not only mallctl, is jemalloc's: the block
  // shows in the thread's count of bytes jemalloc handed out.
  const uint64_t before = Read<uint64_t>("thread.allocated");
  void* volatile block = std::malloc(1 << 20);
  ASSERT_NE(block, nullptr);
  EXPECT_GE(Read<uint64_t>("thread.allocated") - before, uint64_t{1} << 20);
  std::free(block);
}

}  // namespace
