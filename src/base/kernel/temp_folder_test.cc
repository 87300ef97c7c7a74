/*
 * Checks that a set folder overrides the default, that readers racing with a swap get the old or
 * new text whole, and that "" restores the default.
 */
#include "base/kernel/temp_folder.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zolvex {
namespace {

TEST(TempFolderTest, SetValueWinsAndEmptyReturnsToDefault) {
  std::string before = ProcessTempDir();
  EXPECT_FALSE(before.empty());
  SetProcessTempDir("/data/cache/tmp");
  EXPECT_EQ(ProcessTempDir(), "/data/cache/tmp");
  // Swapped while readers run: each reader sees one whole value.
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([] {
      for (int n = 0; n < 1000; ++n) {
        std::string v = ProcessTempDir();
        ASSERT_TRUE(v == "/data/cache/tmp" || v == "/new/cache/tmp") << v;
      }
    });
  }
  // This swap can land before, during or after the reads, which is why the readers accept either
  // folder.
  SetProcessTempDir("/new/cache/tmp");
  for (auto& t : readers) t.join();
  EXPECT_EQ(ProcessTempDir(), "/new/cache/tmp");
  SetProcessTempDir("");
  EXPECT_EQ(ProcessTempDir(), before);
}

}  // namespace
}  // namespace zolvex
