/*
 * Exercises the file helpers against real files, each test in a temporary folder of its own. Most
 * tests set up their target with WriteFileAtomic and then check it through ReadFile, stat or a raw
 * descriptor, so both content and permission bits are covered. The crash test forks a child that
 * rewrites one path without end, waits on a pipe until it is under way, kills it and reads the
 * path back. Failures are checked by their errno or error value.
 */
#include "base/kernel/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/temp_dir.h"

namespace zolvex {
namespace {

TEST(FilesTest, AtomicWriteReplacesWithMode) {
  testing::TempDir dir;
  fs::path p = dir / "state.json";
  ASSERT_TRUE(WriteFileAtomic(p, "one", {.mode = 0600}));
  ASSERT_TRUE(WriteFileAtomic(p, "two", {.mode = 0600}));
  EXPECT_EQ(*ReadFile(p), "two");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file left behind
}

TEST(FilesTest, TempFileFollowsPatternAndNeverOpensAnExistingName) {
  testing::TempDir dir;
  auto a = CreateTempFile(dir.path(), ".doc-*.part");
  ASSERT_TRUE(a) << a.error().Text();
  auto b = CreateTempFile(dir.path(), ".doc-*.part");
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_NE(a->path, b->path);
  std::string name = a->path.filename().string();
  // The fixed parts ".doc-" and ".part" take 10 characters, so a longer name proves that the "*"
  // became a non-empty random part.
  EXPECT_TRUE(name.starts_with(".doc-") && name.ends_with(".part") && name.size() > 10) << name;
  struct stat st;
  ASSERT_EQ(::fstat(a->fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(a->fd);
  ::close(b->fd);

  // A folder that is not there is an error, not a file elsewhere.
  auto none = CreateTempFile(dir / "missing", "x-*");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().HasErrno(ENOENT));
}

TEST(FilesTest, AtomicWriteIntoMissingFolderFails) {
  testing::TempDir dir;
  auto st = WriteFileAtomic(dir / "missing" / "x", "data");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().HasErrno(ENOENT));
}

// A writer killed at random moments never leaves a partial target: every
// read sees one whole version.
TEST(FilesTest, KilledWriterLeavesOldOrNewFile) {
  testing::TempDir dir;
  fs::path p = dir / "doc";
  // Both versions have the same length, so the size check below holds whichever one survives.
  const size_t size = 1 << 20;
  std::string a(size, 'a'), b(size, 'b');
  ASSERT_TRUE(WriteFileAtomic(p, a));
  for (int round = 0; round < 5; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      for (int i = 0;; ++i) {
        if (!WriteFileAtomic(p, i % 2 ? a : b)) ::_exit(3);
        // By now b, a and b have each been written once, so the kill falls among later rewrites
        // rather than during startup.
        if (i == 2) {
          char c = 1;
          (void)::write(ready[1], &c, 1);
        }
      }
    }
    ::close(ready[1]);
    char c;
    // With the parent's write end closed, a child that exits early gives end of file here, so the
    // test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(1000 * (round + 1)));
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    // A child whose write failed leaves through _exit(3) and is caught here.
    ASSERT_TRUE(WIFSIGNALED(status));
    auto got = ReadFile(p);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), size);
    EXPECT_TRUE(*got == a || *got == b);
  }
}

// A read at an offset is whole or refused: a range that runs past the end
// of the file is not half filled and reported as read.
TEST(FilesTest, ReadFullyAtFillsTheRangeOrRefuses) {
  testing::TempDir dir;
  const fs::path path = dir / "f";
  ASSERT_TRUE(WriteFileAtomic(path, "0123456789", {.sync = false}));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buf[10] = {};
  EXPECT_TRUE(ReadFullyAt(fd, buf, 4, 3));
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_TRUE(ReadFullyAt(fd, buf, 10, 0));
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  // An empty range succeeds even at the end of the file.
  EXPECT_TRUE(ReadFullyAt(fd, buf, 0, 10));
  // Bytes 8 to 11 are asked for but the file ends after byte 9, so two available bytes are not
  // enough.
  EXPECT_FALSE(ReadFullyAt(fd, buf, 4, 8));
  EXPECT_FALSE(ReadFullyAt(fd, buf, 1, 10));
  ::close(fd);
  // The descriptor is closed by now, so this covers a failing read rather than an end of file.
  EXPECT_FALSE(ReadFullyAt(fd, buf, 1, 0));
}

TEST(FilesTest, ReadFileLimitedRefusesLargerFiles) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "f", std::string(101, 'x')));
  // The limit is inclusive: 101 bytes pass a limit of 101 and fail one of 100.
  EXPECT_TRUE(ReadFileLimited(dir / "f", 101));
  auto r = ReadFileLimited(dir / "f", 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrFileTooLarge));
}

TEST(FilesTest, PrivateDirIsTightened) {
  testing::TempDir dir;
  fs::path d = dir / "a" / "b";
  // The folder must exist first, so that MakePrivateDir changes its mode rather than creating it.
  ASSERT_TRUE(MakeDirs(d, 0755));
  ASSERT_TRUE(MakePrivateDir(d));
  struct stat st;
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace zolvex
