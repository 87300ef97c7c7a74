/*
 * Runs the file primitives against a real temporary folder while the rename, the waits and the
 * clock come from a script. A test loads ScriptedOps with errno values, passes the FileOps built
 * from it to ReplaceConfigFile or QuarantineCorruptPrimary, then checks the returned error, the
 * recorded waits and the folder listing. The listing matters as much as the status, because a
 * forgotten temporary file shows up there. Error texts are compared literally, so rewording a
 * message means editing the expectations here.
 */
#include "providers/workspace/config_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/kernel/files.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"

namespace zolvex::workspace {
namespace {

namespace fs = std::filesystem;

// Sorted because directory_iterator promises no order. Dot files are listed too, so a leftover
// temporary file cannot hide from a test.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A rename that fails with the scripted errno values first, then does the
// real rename; the waits are recorded instead of slept.
struct ScriptedOps {
  std::vector<int> failures;
  size_t calls = 0;
  std::vector<std::chrono::milliseconds> waits;
  zolvex::testing::FakeClock clock;

  // The lambdas keep `this` and the FileOps keeps the address of clock, so this object must stay
  // in place for as long as the result is used. The real rename is copied into the lambda before
  // the member is replaced, otherwise the script would end up calling itself.
  FileOps Ops() {
    FileOps ops = FileOps::Real();
    ops.rename = [this, real = ops.rename](const fs::path& from, const fs::path& to) -> Status {
      // The count rises on successful calls as well. With failures = {EBUSY}, call 0 fails and
      // call 1 reaches the real rename.
      size_t i = calls++;
      if (i < failures.size()) return Fail(Error::FromErrno(failures[i], "rename"));
      return real(from, to);
    };
    ops.wait = [this](std::chrono::milliseconds d) { waits.push_back(d); };
    ops.clock = &clock;
    return ops;
  }
};

using Ms = std::chrono::milliseconds;

TEST(ConfigReplaceTest, HeldTargetIsRetriedWithRisingWaits) {
  zolvex::testing::TempDir dir;
  ScriptedOps s;
  // Five failures leave the sixth and last try to succeed. EACCES and EPERM are in the list
  // because a denied permission counts as retryable for a rename, although it is not of the in-use
  // kind.
  s.failures = {EBUSY, ETXTBSY, EACCES, EPERM, EBUSY};
  auto tmp = WriteTempConfigFile(dir.path(), kPrimaryTempPattern, "new");
  ASSERT_TRUE(tmp) << tmp.error().Text();
  Status st = ReplaceConfigFile(s.Ops(), *tmp, dir / kConfigFileName);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(s.waits, (std::vector<Ms>{Ms(40), Ms(80), Ms(120), Ms(160), Ms(200)}));
  EXPECT_EQ(*ReadFile(dir / kConfigFileName), "new");
  // An exact listing proves both that the target exists and that the temporary name is gone.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{kConfigFileName});
}

TEST(ConfigReplaceTest, SixHeldTriesGiveTheInUseKindWithTheSystemText) {
  zolvex::testing::TempDir dir;
  ScriptedOps s;
  s.failures.assign(6, EBUSY);
  auto tmp = WriteTempConfigFile(dir.path(), kPrimaryTempPattern, "new");
  ASSERT_TRUE(tmp);
  Status st = ReplaceConfigFile(s.Ops(), *tmp, dir / kConfigFileName);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrProviderConfigInUse));
  EXPECT_TRUE(st.error().HasErrno(EBUSY));
  EXPECT_EQ(st.error().Text(), ErrProviderConfigInUse.Text() + ": rename: " + std::strerror(EBUSY));
  EXPECT_EQ(s.calls, 6u);
  // Five waits for six tries: the last failure returns without another wait.
  EXPECT_EQ(s.waits.size(), 5u);
}

TEST(ConfigReplaceTest, MissingSourceFailsAtOnce) {
  zolvex::testing::TempDir dir;
  ScriptedOps s;
  // The script is empty, so the real rename runs and reports ENOENT itself.
  Status st = ReplaceConfigFile(s.Ops(), dir / "absent", dir / kConfigFileName);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().HasErrno(ENOENT));
  EXPECT_FALSE(st.error().Is(ErrProviderConfigInUse));
  EXPECT_TRUE(s.waits.empty());
}

TEST(ConfigReplaceTest, TemporaryFileIsOwnerOnlyAndGoneOnFailure) {
  zolvex::testing::TempDir dir;
  auto tmp = WriteTempConfigFile(dir.path(), kBackupTempPattern, "bytes");
  ASSERT_TRUE(tmp);
  EXPECT_TRUE(tmp->filename().string().starts_with(".local-model-config-backup-"));
  struct stat st;
  ASSERT_EQ(::stat(tmp->c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The parent folder does not exist, so creation itself fails. Comparing rfind with 0 is a prefix
  // test that leaves the system's part of the text open.
  auto missing = WriteTempConfigFile(dir / "gone", kPrimaryTempPattern, "bytes");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("创建本地配置临时文件失败: ", 0), 0u)
      << missing.error().Text();
}

TEST(ConfigIOErrorTest, WrapsNameTheirKind) {
  struct Case {
    int err;
    bool in_use, permission;
  } cases[] = {{EBUSY, true, false},
               {ETXTBSY, true, false},
               {EACCES, false, true},
               {EPERM, false, true},
               {ENOSPC, false, false}};
  // The ENOSPC row covers a cause of neither kind, whose text gets the operation prefix and
  // nothing in between.
  for (const Case& c : cases) {
    Error cause = Error::FromErrno(c.err, "open");
    Error e = WrapConfigIOError("读取本地模型配置失败", cause);
    EXPECT_EQ(e.Is(ErrProviderConfigInUse), c.in_use) << c.err;
    EXPECT_EQ(e.Is(ErrProviderConfigPermission), c.permission) << c.err;
    EXPECT_TRUE(e.Is(cause));
    EXPECT_TRUE(e.HasErrno(c.err));
    std::string kind = c.in_use       ? ErrProviderConfigInUse.Text() + ": "
                       : c.permission ? ErrProviderConfigPermission.Text() + ": "
                                      : "";
    EXPECT_EQ(e.Text(), "读取本地模型配置失败: " + kind + cause.Text());
  }
  // Already of the in-use kind: not wrapped in it twice.
  Error held = KindWrap(ErrProviderConfigInUse, Error::FromErrno(EBUSY, "rename"));
  EXPECT_EQ(WrapConfigIOError("替换本地模型配置失败", held).Text(),
            "替换本地模型配置失败: " + held.Text());
}

TEST(QuarantineTest, SameStampGetsASuffixAndOnlyTheThreeNewestStay) {
  zolvex::testing::TempDir dir;
  ScriptedOps s;
  // The 42 nanoseconds show that the fraction is padded with zeros to nine digits.
  s.clock.Set(TimePoint(std::chrono::seconds(1'765'000'000)) + std::chrono::nanoseconds(42));
  FileOps ops = s.Ops();
  const std::string stamp = CorruptStamp(s.clock.Now());
  EXPECT_EQ(stamp, "20251206-054640.000000042");
  ASSERT_TRUE(QuarantineCorruptPrimary(ops, dir.path(), "one"));
  // The clock has not moved since the first copy, so the bare name is taken and the suffix has to
  // step in.
  ASSERT_TRUE(QuarantineCorruptPrimary(ops, dir.path(), "two"));
  const std::string bare = std::string(kCorruptPrefix) + stamp;
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{bare, bare + "-001"}));
  EXPECT_EQ(*ReadFile(dir / bare), "one");
  EXPECT_EQ(*ReadFile(dir / (bare + "-001")), "two");

  // A folder with the quarantine prefix is neither counted nor removed.
  fs::create_directory(dir / (std::string(kCorruptPrefix) + "00000000-folder"));
  // Each round gets a stamp one second later. The first brings the copies to three; the next two
  // push out "one" and "two".
  for (int i = 0; i < 3; ++i) {
    s.clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(QuarantineCorruptPrimary(ops, dir.path(), "later" + std::to_string(i)));
  }
  std::vector<std::string> names = Names(dir.path());
  // Three copies plus the folder, which sorts first because its name goes on with zeros.
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], std::string(kCorruptPrefix) + "00000000-folder");
  EXPECT_EQ(*ReadFile(dir / names[1]), "later0");
  EXPECT_EQ(*ReadFile(dir / names[3]), "later2");
  struct stat st;
  ASSERT_EQ(::stat((dir / names[3]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(QuarantineTest, HeldQuarantineTargetNamesBothSteps) {
  zolvex::testing::TempDir dir;
  ScriptedOps s;
  s.failures.assign(6, ETXTBSY);
  // All six tries are used up on the quarantine rename, so the error carries the quarantine step
  // in front of the in-use kind and the rename cause.
  Status st = QuarantineCorruptPrimary(s.Ops(), dir.path(), "bytes");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrProviderConfigInUse));
  EXPECT_EQ(st.error().Text().rfind(
                "隔离损坏的本地模型配置失败: " + ErrProviderConfigInUse.Text() + ": rename: ", 0),
            0u)
      << st.error().Text();
  EXPECT_TRUE(Names(dir.path()).empty());  // the temporary copy is gone too
}

}  // namespace
}  // namespace zolvex::workspace
