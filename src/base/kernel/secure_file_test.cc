/*
 * Runs Protect and Verify on real files and checks both the error and the mode bits left behind.
 * Most tests set up a file with a known mode first, then show that Protect narrows it or refuses
 * it unchanged. Links, FIFOs, missing files and files of another user each get their own case.
 */
#include "base/kernel/secure_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/kernel/files.h"
#include "base/kernel/owner_only.h"
#include "base/testing/temp_dir.h"

namespace zolvex::securefile {
namespace {

// Spelled out instead of taken from kErrInheritable, so a change to the message makes these tests
// fail.
constexpr char kInheritable[] = "令牌文件的访问控制仍可继承";

// Uses lstat, so a link would report its own mode and not that of its target.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The mode is read back because the tests mean nothing if the file got other bits than asked for.
// A failed assertion here ends this helper, not the calling test.
void WriteWithMode(const std::filesystem::path& p, mode_t mode) {
  ASSERT_TRUE(WriteFileAtomic(p, "token-123", {.mode = mode, .sync = false}));
  ASSERT_EQ(ModeOf(p), mode);
}

TEST(SecureFileTest, FreshFileFailsUntilProtected) {
  testing::TempDir dir;
  auto p = dir / "agent-token";
  WriteWithMode(p, 0644);
  auto before = Verify(p);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Text(), kInheritable);
  EXPECT_TRUE(before.error().Is(kErrInheritable));

  ASSERT_TRUE(Protect(p));
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_TRUE(Verify(p));
  EXPECT_EQ(*ReadFile(p), "token-123");
  // Protecting again changes nothing.
  ASSERT_TRUE(Protect(p));
  EXPECT_TRUE(Verify(p));
}

TEST(SecureFileTest, VerifyRefusesAccessForAnyoneButTheOwner) {
  testing::TempDir dir;
  // The last value is 0701: execute permission for others is enough to be refused.
  for (mode_t mode : {0640, 0604, 0602, 0660, 0700 | 0001}) {
    auto p = dir / ("token-" + std::to_string(mode));
    WriteWithMode(p, mode);
    auto st = Verify(p);
    ASSERT_FALSE(st) << std::oct << mode;
    EXPECT_EQ(st.error().Text(), kInheritable) << std::oct << mode;
  }
  // Owner bits alone pass, whatever they are.
  for (mode_t mode : {0600, 0400, 0700}) {
    auto p = dir / ("owner-" + std::to_string(mode));
    WriteWithMode(p, mode);
    EXPECT_TRUE(Verify(p)) << std::oct << mode;
  }
}

TEST(SecureFileTest, SymbolicLinksAreNeverFollowed) {
  testing::TempDir dir;
  auto target = dir / "shared-file";
  WriteWithMode(target, 0644);
  auto link = dir / "agent-token";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  auto st = Protect(link);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().HasErrno(ELOOP)) << st.error().Text();
  EXPECT_EQ(ModeOf(target), 0644u);

  // With the target itself owner-only, the failure below can come only from the link.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  auto verify = Verify(link);
  ASSERT_FALSE(verify);
  EXPECT_EQ(verify.error().Text(), kInheritable);
}

TEST(SecureFileTest, MissingFilesAndOtherKindsOfFile) {
  testing::TempDir dir;
  auto missing = dir / "missing";
  EXPECT_TRUE(Protect(missing).error().HasErrno(ENOENT));
  EXPECT_TRUE(Verify(missing).error().HasErrno(ENOENT));

  auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // mkfifo's mode is cut by the umask, chmod's is not.
  ASSERT_EQ(::chmod(fifo.c_str(), 0644), 0);
  auto st = Protect(fifo);  // must return, not wait for a writer
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrNotOwnerOnly));
  // The refusal comes before any change of mode.
  EXPECT_EQ(ModeOf(fifo), 0644u);
  EXPECT_EQ(Verify(fifo).error().Text(), kInheritable);
}

TEST(SecureFileTest, FileOfAnotherUserFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  testing::TempDir dir;
  auto p = dir / "agent-token";
  // The mode is already 0600, so the owner alone is the reason to fail.
  WriteWithMode(p, 0600);
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  auto st = Protect(p);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrNotOwnerOnly));
  EXPECT_EQ(Verify(p).error().Text(), kInheritable);
}

}  // namespace
}  // namespace zolvex::securefile
