/*
 * Checks that CopyFileBytes and FileBody::CopyTo move the right bytes between real files in a
 * temporary directory. Patterned input is written first, copied through raw descriptors, and the
 * target is read back after both are closed. The second test mixes Read and CopyTo on one body,
 * since both advance the same position.
 */
#include "asset/body.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "kernel/files.h"
#include "testing/temp_dir.h"

namespace zolvex::asset {
namespace {

// Bytes that differ at every offset, so a copy from the wrong place shows.
std::string Counting(size_t n) {
  std::string s(n, '\0');
  // The i / 251 term breaks the 256-byte period of i * 7: offsets 0 and 256 would both give 0, but
  // the second gives 1.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

struct CopyCase {
  int64_t offset;
  int64_t want;
  int64_t copied;  // what comes back, and how far the offset moves
};

TEST(CopyFileBytesTest, CopiesTheAskedRangeAfterWhatTheTargetHolds) {
  testing::TempDir dir;
  const std::string bytes = Counting(3 << 20);
  ASSERT_TRUE(WriteFileAtomic(dir / "in", bytes));
  const int64_t size = static_cast<int64_t>(bytes.size());
  // A want of -1 asks for the rest of the file. Asking 1000 from size - 10 yields 10, and starting
  // at size yields 0 without an error.
  for (const CopyCase& c :
       {CopyCase{0, -1, size}, CopyCase{5, 1000, 1000}, CopyCase{size - 10, 1000, 10},
        CopyCase{size, -1, 0}, CopyCase{(1 << 20) + 3, -1, size - (1 << 20) - 3}}) {
    int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    // The copy must land at the target's current position, 4, and leave these bytes alone.
    ASSERT_EQ(::write(out, "head", 4), 4);
    int64_t offset = c.offset;
    auto copied = CopyFileBytes(in, &offset, out, c.want);
    ::close(in);
    ::close(out);
    ASSERT_TRUE(copied) << copied.error().Text();
    EXPECT_EQ(*copied, c.copied) << c.offset << " " << c.want;
    EXPECT_EQ(offset, c.offset + c.copied);
    EXPECT_EQ(*ReadFile(dir / "out"),
              "head" + bytes.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.copied)));
  }
}

TEST(CopyFileBytesTest, AFileBodyCopiesWhatItHasNotBeenReadOf) {
  testing::TempDir dir;
  const std::string bytes = Counting(100000);
  ASSERT_TRUE(WriteFileAtomic(dir / "in", bytes));
  FileBody body(::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
  char first[10];
  // Moves the body on by 10, so CopyTo has 99990 bytes left to deliver.
  ASSERT_EQ(*body.Read(first), 10u);
  int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  auto copied = body.CopyTo(out);
  ::close(out);
  ASSERT_TRUE(copied);
  EXPECT_TRUE(*copied);
  EXPECT_EQ(*ReadFile(dir / "out"), bytes.substr(10));
  char more;
  EXPECT_EQ(*body.Read(std::span<char>(&more, 1)), 0u);  // all of it counts as read
  BytesBody in_memory("x");
  EXPECT_FALSE(*in_memory.CopyTo(out));  // read through the caller's buffer
}

}  // namespace
}  // namespace zolvex::asset
