/*
 * Plays the market client's part with real files: WriteState produces a protected state file, and
 * the tests then change its mode, owner or kind and look at what Check and Protect answer. Error
 * texts are compared whole, so an attached cause would show up. The two functions part ways on
 * system errors: Check reduces them to its unreadable text, while Protect hands them on.
 */
#include "base/kernel/private_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"

namespace zolvex::privatefile {
namespace {

// Written out here rather than read from the errors, so a change of wording fails the tests.
constexpr char kNotOwnerOnly[] = "投稿状态文件必须仅允许当前 Windows 用户访问";
constexpr char kUnreadable[] = "无法读取投稿状态文件的 Windows 权限";

// What the market client does: a temporary file made with the default
// mode, protected before the state goes in, then renamed into place.
void WriteState(const std::filesystem::path& path, const std::string& state) {
  auto tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  // Fixes the starting mode whatever the umask; under umask 077 the file would begin as 0600 and
  // Protect would have nothing to remove.
  ASSERT_EQ(::fchmod(fd, 0644), 0);
  auto st = Protect(fd);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(::write(fd, state.data(), state.size()), static_cast<ssize_t>(state.size()));
  ASSERT_EQ(::close(fd), 0);
  // A rename keeps the inode, so the mode set on the descriptor arrives with the file at its final
  // name.
  ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

std::string CheckText(const std::filesystem::path& p) {
  auto st = Check(p);
  return st ? "" : st.error().Text();
}

TEST(PrivateFileTest, ProtectedStatePassesCheck) {
  testing::TempDir dir;
  auto p = dir / "publish-state.json";
  WriteState(p, R"({"token":"t"})");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(Check(p));
  EXPECT_EQ(*ReadFile(p), R"({"token":"t"})");
}

TEST(PrivateFileTest, CheckFailsForAnythingButAnOwnerOnlyFile) {
  testing::TempDir dir;
  auto state = dir / "publish-state.json";
  WriteState(state, "{}");
  auto group = dir / "group.json";
  WriteState(group, "{}");
  ASSERT_EQ(::chmod(group.c_str(), 0640), 0);
  auto others = dir / "others.json";
  WriteState(others, "{}");
  // 0606 has no group bits, so only the bits for others can fail it.
  ASSERT_EQ(::chmod(others.c_str(), 0606), 0);
  auto link = dir / "link.json";
  ASSERT_EQ(::symlink(state.c_str(), link.c_str()), 0);
  auto folder = dir / "folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

  struct Case {
    std::filesystem::path path;
    const char* text;
  } cases[] = {
      {state, ""},
      {group, kNotOwnerOnly},
      {others, kNotOwnerOnly},
      {link, kNotOwnerOnly},
      {folder, kNotOwnerOnly},
      {dir / "missing.json", kUnreadable},
      {dir / "missing" / "deeper.json", kUnreadable},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckText(c.path), c.text) << c.path;
  EXPECT_TRUE(Check(group).error().Is(kErrNotOwnerOnly));
  EXPECT_TRUE(Check(dir / "missing.json").error().Is(kErrUnreadable));
}

TEST(PrivateFileTest, FileOfAnotherUserFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  testing::TempDir dir;
  auto p = dir / "publish-state.json";
  WriteState(p, "{}");
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  EXPECT_EQ(CheckText(p), kNotOwnerOnly);
  // Protect cannot take the file back: the mode changes, the owner does not.
  int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto st = Protect(fd);
  ::close(fd);
  ASSERT_FALSE(st);
  // Root's fchmod succeeds, so this text comes from the check after it.
  EXPECT_EQ(st.error().Text(), kNotOwnerOnly);
}

TEST(PrivateFileTest, CheckOnTheOpenDescriptor) {
  testing::TempDir dir;
  auto p = dir / "publish-state.json";
  WriteState(p, "{}");
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Check(fd));
  // A change of mode through the name is seen on the descriptor.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  auto st = Check(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), kNotOwnerOnly);
  ::close(fd);
  // fstat on -1 fails with EBADF; Check drops that errno and answers with kErrUnreadable.
  EXPECT_FALSE(Check(-1));
  EXPECT_EQ(Check(-1).error().Text(), kUnreadable);
}

TEST(PrivateFileTest, ProtectOfABadDescriptorIsTheSystemError) {
  auto st = Protect(-1);
  ASSERT_FALSE(st);
  // The failure comes from the first fstat, before any mode change, and keeps its errno because it
  // is not an owner-only refusal.
  EXPECT_TRUE(st.error().HasErrno(EBADF));
}

}  // namespace
}  // namespace zolvex::privatefile
