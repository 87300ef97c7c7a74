/*
 * Exercises the store on real temporary folders: staging, refusals, replacement, verification,
 * look-up and pruning. Stage builds a package folder and returns its digest, which the tests pass
 * to StageHotUpdatedBuiltinBlob and then use to find the revision under Root. Staging consumes the
 * folder once the move has happened, so a test that stages again builds a fresh one. Rename
 * failures are injected through a hook that TearDown clears.
 */
#include "providers/plugins/hot_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/temp_dir.h"
#include "providers/plugins/plugin_files.h"
#include "providers/plugins/plugins_test_support.h"
#include "providers/plugins/view.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHotMarket = "zolvex-plugin-market";

// Uses lstat, so a link is not followed, and masks off the file type bits. A missing path gives 0,
// because st starts zeroed.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class HotUpdateTest : public ::testing::Test {
 protected:
  // The hook lives outside the fixture, so a test that ends early must not leave it set for the
  // next one.
  void TearDown() override { SetRenameHookForTesting({}); }
  std::string Data() const { return (tmp_ / "data").string(); }
  fs::path Root() const {
    return tmp_ / "data" / "plugins" / ".builtin-blobs" / std::string(kHotMarket);
  }
  // A staged package of the market plug-in; answers its digest.
  std::string Stage(const fs::path& dir, std::string_view version = "1.2.0") {
    WritePackageFolder(dir, kHotMarket, "market-proto", version);
    WriteText(dir / "bin" / "run.sh", "#!/bin/sh\n");
    ::chmod((dir / "bin" / "run.sh").c_str(), 0755);
    // The digest depends on the content and not on the location. Tests rely on this when they
    // stage the same version in another folder and reuse the first digest.
    return protocol::HashPluginPackageDir(dir.string()).value();
  }
  testing::TempDir tmp_;
};

TEST_F(HotUpdateTest, StagingChecksTheDigestAndMakesTheRevisionReadOnly) {
  const std::string digest = Stage(tmp_ / "s1");
  // Sixty-four times "a" is a well-formed digest, so the call passes the format check and fails
  // only when the moved package is compared with it. The empty store below shows that the moved
  // folder was removed again.
  auto wrong =
      StageHotUpdatedBuiltinBlob(Data(), kHotMarket, tmp_ / "s1", ".", std::string(64, 'a'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "内置插件 \"zolvex-plugin-market\" 热更新内容校验不一致");
  EXPECT_TRUE(fs::is_empty(Root()));

  Stage(tmp_ / "s2");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto staged = StageHotUpdatedBuiltinBlob(Data(), kHotMarket, tmp_ / "s2", ".", upper);
  ASSERT_TRUE(staged) << staged.error().Text();
  const fs::path revision = Root() / digest;
  EXPECT_EQ(staged->package.root_dir, revision.string());
  EXPECT_EQ(ModeOf(revision / "package.json"), 0444u);
  EXPECT_EQ(ModeOf(revision / "bin" / "run.sh"), 0555u);
  EXPECT_TRUE(VerifyHotUpdatedBuiltinDir(Data(), kHotMarket, revision.string(), digest));

  // A link placed in the revision afterwards makes it untrusted.
  fs::create_symlink("/etc/passwd", revision / "bin" / "passwd");
  EXPECT_FALSE(VerifyHotUpdatedBuiltinDir(Data(), kHotMarket, revision.string(), digest));
}

TEST_F(HotUpdateTest, RefusalsBeforeAnythingMoves) {
  Stage(tmp_ / "s");
  struct Case {
    std::string id, digest, message;
  } cases[] = {
      {std::string(kHotMarket), std::string(63, 'a'), "无效的内置插件热更新校验值"},
      {std::string(kHotMarket), std::string(63, 'a') + "g", "无效的内置插件热更新校验值"},
      {"partner-x", std::string(64, 'a'), "不支持热更新内置插件 \"partner-x\""},
  };
  // The first two digests fail on length and on the letter g. The third is well formed, so that
  // case gets as far as the id check.
  for (const Case& c : cases) {
    auto r = StageHotUpdatedBuiltinBlob(Data(), c.id, tmp_ / "s", ".", c.digest);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Text(), c.message);
    EXPECT_TRUE(fs::exists(tmp_ / "s" / "package.json"));
  }
  // Even a link to a file within the same package is refused.
  fs::create_symlink("package.json", tmp_ / "s" / "alias.json");
  auto linked =
      StageHotUpdatedBuiltinBlob(Data(), kHotMarket, tmp_ / "s", ".", std::string(64, 'a'));
  EXPECT_EQ(linked.error().Text(), "内置插件 \"zolvex-plugin-market\" 热更新包不允许包含符号链接");
}

TEST_F(HotUpdateTest, ASoundRevisionOfTheSameDigestIsKeptAndADamagedOneReplaced) {
  const std::string digest = Stage(tmp_ / "s1");
  ASSERT_TRUE(StageHotUpdatedBuiltinBlob(Data(), kHotMarket, tmp_ / "s1", ".", digest));
  const fs::path revision = Root() / digest;
  struct stat before {};
  ::stat((revision / "package.json").c_str(), &before);

  Stage(tmp_ / "s2");
  auto again = StageHotUpdatedBuiltinBlob(Data(), kHotMarket, tmp_ / "s2", ".", digest);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->cleanup);  // nothing of ours to remove
  struct stat after {};
  ::stat((revision / "package.json").c_str(), &after);
  // An equal inode number shows that the stored file was left in place and not replaced by an
  // identical copy.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_FALSE(fs::exists(tmp_ / "s2"));

  // Damaged in place: a failed swap puts the old folder back.
  ::chmod(revision.c_str(), 0755);
  ::chmod((revision / "bin" / "run.sh").c_str(), 0755);
  WriteText(revision / "bin" / "run.sh", "tampered");
  // With k = 1 the move of the old folder to its aside name fails, so that folder never left. With
  // k = 2 the move of the staged folder fails, and a third rename, which the hook lets through,
  // brings the old one back. The tampered text must survive both.
  for (int k = 1; k <= 2; ++k) {
    Stage(tmp_ / "s3");
    auto seen = std::make_shared<int>(0);
    SetRenameHookForTesting([seen, k](const fs::path&, const fs::path&) -> Status {
      return ++*seen == k ? Fail("disk full") : Ok();
    });
    auto failed = StageHotUpdatedBuiltinBlob(Data(), kHotMarket, tmp_ / "s3", ".", digest);
    SetRenameHookForTesting({});
    ASSERT_FALSE(failed) << k;
    EXPECT_EQ(ReadFileLimited(revision / "bin" / "run.sh", 100).value_or(""), "tampered") << k;
    fs::remove_all(tmp_ / "s3");
  }
  Stage(tmp_ / "s4");
  auto replaced = StageHotUpdatedBuiltinBlob(Data(), kHotMarket, tmp_ / "s4", ".", digest);
  ASSERT_TRUE(replaced) << replaced.error().Text();
  EXPECT_TRUE(VerifyHotUpdatedBuiltinDir(Data(), kHotMarket, revision.string(), digest));
  // One entry means that the folder moved aside was cleared away too.
  EXPECT_EQ(std::distance(fs::directory_iterator(Root()), fs::directory_iterator()), 1);
}

TEST_F(HotUpdateTest, VerificationStaysInsideTheRevisionAndPruningKeepsTheNewest) {
  const std::string d1 = Stage(tmp_ / "a", "1.2.0");
  ASSERT_TRUE(StageHotUpdatedBuiltinBlob(Data(), kHotMarket, tmp_ / "a", ".", d1));
  const std::string d2 = Stage(tmp_ / "b", "1.3.0");
  ASSERT_TRUE(StageHotUpdatedBuiltinBlob(Data(), kHotMarket, tmp_ / "b", ".", d2));
  const std::string d3 = Stage(tmp_ / "c", "1.4.0");
  ASSERT_TRUE(StageHotUpdatedBuiltinBlob(Data(), kHotMarket, tmp_ / "c", ".", d3));
  // A sound sibling revision is not the revision asked for.
  EXPECT_FALSE(VerifyHotUpdatedBuiltinDir(Data(), kHotMarket, (Root() / d1).string(), d2));
  // By its text this path starts inside d2, but it resolves to d1 and must be turned down.
  EXPECT_FALSE(
      VerifyHotUpdatedBuiltinDir(Data(), kHotMarket, (Root() / d2 / ".." / d1).string(), d2));

  ShippedPlaces none;
  EXPECT_EQ(ResolveBuiltinDirByRevision(Data(), none, kHotMarket, d1), Root() / d1);
  // The times are set by hand so that the order does not depend on how fast the stagings ran. d3
  // is kept by its digest, and of the other two the count of 1 spares d2, the newer.
  fs::last_write_time(Root() / d1, fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::last_write_time(Root() / d2, fs::file_time_type::clock::now() - std::chrono::hours(1));
  PruneOtherBuiltinBlobs(Data(), kHotMarket, d3, 1);
  EXPECT_FALSE(fs::exists(Root() / d1));
  EXPECT_TRUE(fs::exists(Root() / d2));
  EXPECT_TRUE(fs::exists(Root() / d3));

  Record rec;
  rec.source = "official";
  rec.package_dir = (Root() / d3).string();
  EXPECT_TRUE(IsHotUpdatedBuiltinRecord(Data(), none, kHotMarket, rec));
  rec.package_dir = (tmp_ / "elsewhere").string();
  EXPECT_FALSE(IsHotUpdatedBuiltinRecord(Data(), none, kHotMarket, rec));
  // With a blank data folder there is no store to compare with, and the answer is true even for a
  // folder elsewhere.
  EXPECT_TRUE(IsHotUpdatedBuiltinRecord("  ", none, kHotMarket, rec));
  rec.source = "package";
  EXPECT_FALSE(IsHotUpdatedBuiltinRecord(Data(), none, kHotMarket, rec));
  // Letter case counts when paths are compared.
  EXPECT_FALSE(SameCleanDir("/tmp/A", "/tmp/a"));
}

}  // namespace
}  // namespace zolvex::plugins
