/*
 * Runs the copy and move paths on real files in temporary folders and compares whole file contents
 * afterwards. The copy tests check the bytes, the returned count and the new offset together,
 * whichever way the system lets the copy run. The move tests cover one file that may be renamed
 * and a table of bodies that must be left alone. In that table both the source and the target are
 * looked at, since a refusal must change neither.
 */
#include "library/asset/body.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"

namespace zolvex::asset {
namespace {

// Bytes that differ at every offset, so a copy from the wrong place shows.
std::string Counting(size_t n) {
  // i * 7 alone repeats every 256 bytes, which would hide a copy shifted by 256. The slow term i /
  // 251 breaks that: offset 0 holds 0, while offset 256 gives 1792 + 1, which is 1 in a byte.
  std::string s(n, '\0');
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
  // In order: the whole file, a range inside it, a range cut short by the end (10 of 1000 bytes),
  // a start at the very end, and an odd start past 1 MiB. The file's 3 MiB exceed the 1 MiB copy
  // buffer, so the fallback needs several rounds.
  for (const CopyCase& c :
       {CopyCase{0, -1, size}, CopyCase{5, 1000, 1000}, CopyCase{size - 10, 1000, 10},
        CopyCase{size, -1, 0}, CopyCase{(1 << 20) + 3, -1, size - (1 << 20) - 3}}) {
    int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    // Leaves the target's own offset at 4; a copy that wrote from offset 0 would overwrite these
    // bytes.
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
  // Moves the body's position to 10, so CopyTo must append the other 99990 bytes and no more.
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
  // The descriptor is closed by now, but a BytesBody inherits the CopyTo that answers false
  // without using it.
  EXPECT_FALSE(*in_memory.CopyTo(out));  // read through the caller's buffer
}

int OpenRead(const std::filesystem::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }

int OpenDir(const std::filesystem::path& p) {
  return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

TEST(FileBodyMoveTest, AHandedOverFileChangesItsNameAndCountsAsRead) {
  testing::TempDir dir;
  const std::string bytes = Counting(70000);
  ASSERT_TRUE(WriteFileAtomic(dir / "download", bytes));
  std::filesystem::create_directory(dir / "store");
  FileBody body(OpenRead(dir / "download"), (dir / "download").string());
  // MoveTo takes an open folder and a name inside it, and uses the descriptor only during the
  // call, so the test may close it right after.
  const int store = OpenDir(dir / "store");
  ASSERT_GE(store, 0);
  auto moved = body.MoveTo(store, "taken");
  ::close(store);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_TRUE(*moved);
  EXPECT_FALSE(std::filesystem::exists(dir / "download"));
  EXPECT_EQ(*ReadFile(dir / "store" / "taken"), bytes);
  char more;
  EXPECT_EQ(*body.Read(std::span<char>(&more, 1)), 0u);
  char head[4];
  ASSERT_TRUE(body.Rewind());
  EXPECT_EQ(*body.Read(head), 4u);  // the descriptor still reads the moved file
  EXPECT_EQ(std::string(head, 4), bytes.substr(0, 4));
}

// Every body that is not an unread file given up whole under its own name
// stays where it is, so the caller copies it.
TEST(FileBodyMoveTest, AnythingButAnUnreadHandedOverFileStaysInPlace) {
  // Each builder gets a fresh folder that already holds the download and an empty store, and may
  // add files of its own before opening the body.
  struct Case {
    const char* what;
    std::function<std::unique_ptr<FileBody>(const std::filesystem::path& dir)> body;
  };
  const std::vector<Case> cases = {
      {"no name handed over",
       [](const std::filesystem::path& d) {
         return std::make_unique<FileBody>(OpenRead(d / "download"));
       }},
      {"partly read",
       [](const std::filesystem::path& d) {
         // One byte is enough: any position other than 0 rules the move out.
         auto b = std::make_unique<FileBody>(OpenRead(d / "download"), (d / "download").string());
         char c;
         (void)b->Read(std::span<char>(&c, 1));
         return b;
       }},
      {"the name is another file's",
       [](const std::filesystem::path& d) {
         EXPECT_TRUE(WriteFileAtomic(d / "other", "other"));
         return std::make_unique<FileBody>(OpenRead(d / "download"), (d / "other").string());
       }},
      {"a second name reaches the file",
       [](const std::filesystem::path& d) {
         // The link count is now 2, and a file moved into the store could still be changed through
         // the second name.
         std::filesystem::create_hard_link(d / "download", d / "second");
         return std::make_unique<FileBody>(OpenRead(d / "download"), (d / "download").string());
       }},
      {"the target name is taken",
       [](const std::filesystem::path& d) {
         // The rename must fail here rather than replace the earlier file.
         EXPECT_TRUE(WriteFileAtomic(d / "store" / "taken", "earlier"));
         return std::make_unique<FileBody>(OpenRead(d / "download"), (d / "download").string());
       }},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    ASSERT_TRUE(WriteFileAtomic(dir / "download", "downloaded"));
    std::filesystem::create_directory(dir / "store");
    std::unique_ptr<FileBody> body = c.body(dir.path());
    // Noted before the move, because afterwards a wrongly moved file would pass for one the
    // builder had put there.
    const bool target_taken = std::filesystem::exists(dir / "store" / "taken");
    const int store = OpenDir(dir / "store");
    ASSERT_GE(store, 0);
    auto moved = body->MoveTo(store, "taken");
    ::close(store);
    // A refusal is a successful result holding false, not an error; an error would tell the caller
    // to stop instead of copying.
    ASSERT_TRUE(moved) << c.what;
    EXPECT_FALSE(*moved) << c.what;
    EXPECT_EQ(*ReadFile(dir / "download"), "downloaded") << c.what;
    if (target_taken) {
      EXPECT_EQ(*ReadFile(dir / "store" / "taken"), "earlier") << c.what;
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / "store" / "taken")) << c.what;
    }
  }
}

}  // namespace
}  // namespace zolvex::asset
