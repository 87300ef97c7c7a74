/*
 * Draws ids on several threads and on both sides of a fork, enough of them to cross block refills,
 * and looks for repeats; UUIDs are also checked for their text form.
 */
#include "base/kernel/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

namespace zolvex {
namespace {

TEST(NewIDTest, IdsAreHexAndNeverRepeatAcrossThreads) {
  std::vector<std::vector<std::string>> made(4);
  {
    std::vector<std::jthread> threads;
    for (auto& ids : made) {
      threads.emplace_back([&ids] {
        // 200 ids at 32 a block take seven fills, so refills are covered too.
        for (int i = 0; i < 200; ++i) ids.push_back(NewID());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& ids : made) {
    for (const std::string& id : ids) {
      EXPECT_EQ(id.size(), 32u);
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), 800u);
}

// Ids come from a per-thread block of random bytes; a forked child must not
// hand out the ids its parent is about to.
TEST(NewIDTest, ForkedChildNeverRepeatsTheParentsIds) {
  std::string before = NewID();  // the block is filled now
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string id = NewID();
    [[maybe_unused]] ssize_t n = ::write(fds[1], id.data(), id.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[64] = {};
  // The parent's write end is closed by now, so a child that dies without writing gives 0 here
  // instead of an endless wait.
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(n, 32);
  std::string child(buf, 32);
  std::set<std::string> parent;
  // At most 31 ids are left in the parent's block after the first; 40 use them up and reach into
  // the next block.
  for (int i = 0; i < 40; ++i) parent.insert(NewID());
  EXPECT_FALSE(parent.contains(child));
  EXPECT_NE(child, before);
}

}  // namespace
}  // namespace zolvex

namespace zolvex {
namespace {

TEST(RandomUUIDTest, VersionFourTextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Result<std::string> id = RandomUUID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u) << *id;
    for (size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ((*id)[at], '-') << *id;
    EXPECT_EQ((*id)[14], '4') << *id;
    // The top two bits of byte 8 are forced to 10, which leaves 8, 9, a or b as its first digit.
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    EXPECT_TRUE(seen.insert(*id).second);
  }
}

}  // namespace
}  // namespace zolvex
