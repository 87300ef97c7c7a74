/*
 * Runs the checks against real files in a temporary folder, since modes, owners and links are the
 * kernel's to report. Helpers set and read exact modes; the tests then cover tightening a file,
 * refusing wrong kinds of file, a foreign owner, and a folder that must stay untouched.
 */
#include "base/kernel/owner_only.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.h"

namespace zolvex {
namespace {

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

void MakeFile(const std::filesystem::path& p, mode_t mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchmod(fd, mode), 0);  // past the umask
  ::close(fd);
}

TEST(OwnerOnlyTest, RestrictThenCheck) {
  testing::TempDir dir;
  auto p = dir / "state.json";
  MakeFile(p, 0666);
  EXPECT_TRUE(CheckOwnerOnlyPath(p).error().Is(kErrNotOwnerOnly));
  // Read access is enough: fchmod asks who owns the file, not whether it was opened for writing.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(RestrictToOwner(fd));
  ::close(fd);
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_TRUE(CheckOwnerOnlyPath(p));
}

TEST(OwnerOnlyTest, CheckRefusesWhatIsNotAnOwnerOnlyFile) {
  testing::TempDir dir;
  MakeFile(dir / "ok", 0600);
  MakeFile(dir / "group", 0640);
  MakeFile(dir / "other", 0604);
  MakeFile(dir / "exec_other", 0601);
  // The link points at a file that passes, so only the link itself can make the check fail.
  ASSERT_EQ(::symlink((dir / "ok").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  // An ordinary read-only open of a fifo waits for a writer; the check's O_PATH open does not.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(CheckOwnerOnlyPath(dir / "ok"));
  for (const char* name : {"group", "other", "exec_other", "link", "folder", "fifo"}) {
    auto st = CheckOwnerOnlyPath(dir / name);
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().Is(kErrNotOwnerOnly)) << name << ": " << st.error().Text();
  }
  auto missing = CheckOwnerOnlyPath(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().HasErrno(ENOENT));
  EXPECT_FALSE(missing.error().Is(kErrNotOwnerOnly));
}

TEST(OwnerOnlyTest, FileOfAnotherUserFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  testing::TempDir dir;
  auto p = dir / "theirs";
  MakeFile(p, 0600);
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  auto st = CheckOwnerOnlyPath(p);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrNotOwnerOnly));
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Root may change the mode, so the refusal comes from the ownership test that follows.
  EXPECT_FALSE(RestrictToOwner(fd));
  ::close(fd);
}

TEST(OwnerOnlyTest, RestrictLeavesAFolderAlone) {
  testing::TempDir dir;
  auto d = dir / "folder";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  // The umask cuts the mode given to mkdir; this sets exactly 0755 for the comparison below.
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto st = RestrictToOwner(fd);
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrNotOwnerOnly));
  // An unchanged mode shows that the file type was tested before fchmod.
  EXPECT_EQ(ModeOf(d), 0755u);
}

}  // namespace
}  // namespace zolvex
