/*
 * Runs the measuring, snapshot and copy functions on small trees in a temporary folder and checks
 * their results, their error texts and what they leave on disk. A fixture holds the folder with a
 * source below it; tests fill the source, then pass it and a sibling path to the functions. Free
 * space is faked where the limit matters, and the progress callback doubles as a hook to cancel or
 * interfere in the middle of a copy. Several tests change the source step by step, so their
 * statements depend on their order.
 */
#include "system/desktopstorage/workspace_copy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"

namespace zolvex::desktopstorage {
namespace {

namespace fs = std::filesystem;

// Creates the source folder only. The target stays a mere path, so a test that copies also covers
// the creation of the target.
class WorkspaceCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = (dir_ / "src").string();
    ASSERT_TRUE(MakeDirs(src_));
  }
  // Writes or replaces a file below the source and makes its parent folders, so a second call with
  // the same path stands for an edit. A failed ASSERT returns from this helper alone; the test
  // body carries on.
  void Put(const std::string& rel, std::string_view bytes) {
    fs::path p = fs::path(src_) / rel;
    ASSERT_TRUE(MakeDirs(p.parent_path()));
    ASSERT_TRUE(WriteFileAtomic(p, bytes, {.mode = 0644, .sync = false}));
  }
  std::string Target(const std::string& name = "dst") { return (dir_ / name).string(); }
  // Takes the place of the volume query, so the outcome doesn't hang on the disk the tests run on.
  static FreeBytesFn FreeOf(uint64_t n) {
    return [n](const std::string&) -> Result<uint64_t> { return n; };
  }

  testing::TempDir dir_;
  std::string src_;
};

TEST_F(WorkspaceCopyTest, ValidateRefusesOverlapAndBusyTargets) {
  Put("db/zolvex.db", "x");
  fs::create_directories(Target("busy"));
  ASSERT_TRUE(WriteFileAtomic(Target("busy") + "/.hidden", "h"));
  struct Case {
    std::string target;
    std::string text;
  } cases[] = {
      {src_ + "/inner", kOverlap},
      {src_, kOverlap},
      {dir_.path().string(), kOverlap},
      {Target("busy"), kNotEmpty},
      {"relative/path", "请选择磁盘中的文件夹，例如 D:\\Zolvex"},
  };
  for (const auto& c : cases) {
    // 2^40 bytes free rules out a refusal for lack of space, which leaves the target itself as the
    // cause.
    auto got = Validate(src_, c.target, FreeOf(uint64_t{1} << 40));
    ASSERT_FALSE(got) << c.target;
    EXPECT_EQ(got.error().Text(), c.text) << c.target;
  }
  // The overlap is found before the target is created, so a refused path inside the source leaves
  // no folder there.
  EXPECT_FALSE(PathExists(src_ + "/inner"));
}

TEST_F(WorkspaceCopyTest, ValidateNeedsUsedBytesPlusSpare) {
  Put("a.bin", std::string(1000, 'a'));
  Put("cache/tmp/big.bin", std::string(5000, 't'));  // scratch: not counted
  std::string target = Target("new/deeper");
  // The need is 1000 + 16777216 = 16778216 bytes. Had the 5000 scratch bytes been counted, this
  // exact amount would be refused.
  auto exact = Validate(src_, target, FreeOf(1000 + kSpareBytes));
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(*exact, target);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(target));  // the probe is gone

  // The first call created the target, so it is now an existing empty folder and still acceptable;
  // the one missing byte alone causes the failure.
  auto short_by_one = Validate(src_, target, FreeOf(1000 + kSpareBytes - 1));
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error().Text(), kNoSpace);
}

TEST_F(WorkspaceCopyTest, SnapshotSkipsScratchAndPointerAndRefusesLinks) {
  Put("storage-location.json", "{}");
  Put("cache/tmp", "");  // removed below, replaced by a folder with a link
  fs::remove(src_ + "/cache/tmp");
  fs::create_directories(src_ + "/cache/tmp");
  // Links inside the two scratch folders don't matter because the walk never enters them; the same
  // kind of link under projects fails the whole snapshot further down.
  fs::create_symlink("/etc/passwd", src_ + "/cache/tmp/link");
  fs::create_directories(src_ + "/cache/previews");
  fs::create_symlink("/etc", src_ + "/cache/previews/link");
  Put("projects/a.txt", "abc");
  auto snap = Snapshot(src_);
  ASSERT_TRUE(snap) << snap.error().Text();
  ASSERT_EQ(snap->size(), 1u);
  EXPECT_EQ(snap->at("projects/a.txt"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  fs::create_symlink("/etc", src_ + "/projects/outside");
  auto bad = Snapshot(src_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), kLinkOrSpecial);
}

// In the default layout the data folder is the storage root: a move's own
// record and the temporaries beside it are no workspace data, at the top
// only. The move that writes them neither compares nor copies them.
TEST_F(WorkspaceCopyTest, AMovesOwnFilesAtTheTopAreLeftOutOfSnapshotAndCopy) {
  const std::vector<std::string> own = {"storage-move.json", ".storage-move.json.tmp-1a2b",
                                        ".zolvex-move", ".storage-location-x1",
                                        ".storage-location-rollback-x2"};
  for (const std::string& name : own) Put(name, "{}");
  Put("projects/a.txt", "abc");
  // The same names one level down are ordinary data, so the snapshot holds these five plus a.txt,
  // six entries in all.
  for (const std::string& name : own) Put("projects/" + name, name);
  auto snap = Snapshot(src_);
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_EQ(snap->size(), own.size() + 1);
  for (const std::string& name : own) {
    EXPECT_FALSE(snap->contains(name)) << name;
    EXPECT_TRUE(snap->contains("projects/" + name)) << name;
  }
  // A record written while the copy runs changes nothing either side.
  Put("storage-move.json", "{\"token\":\"later\"}");
  auto same = SnapshotDifference(src_, *snap, false);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, std::nullopt);
  std::string target = Target();
  ASSERT_TRUE(CopyClosedWorkspace(Context::Background(), src_, target));
  for (const std::string& name : own) EXPECT_FALSE(PathExists(target + "/" + name)) << name;
  auto copied = SnapshotDifference(target, *snap, false);
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, std::nullopt);

  // The first file that differs, then the first one gone.
  Put("projects/a.txt", "changed");
  // value_or turns a failed call into "?", which equals none of the expected values, so an error
  // can't pass for a match.
  EXPECT_EQ(SnapshotDifference(src_, *snap, false).value_or("?"), "projects/a.txt");
  Put("projects/a.txt", "abc");
  fs::remove(src_ + "/projects/storage-move.json");
  EXPECT_EQ(SnapshotDifference(src_, *snap, false).value_or("?"), "projects/storage-move.json");
  EXPECT_EQ(SnapshotDifference(src_, *snap, true).value_or("?"), std::nullopt);
}

TEST_F(WorkspaceCopyTest, FileNamedLikeScratchIsOrdinary) {
  // The exclusion holds for folders; a regular file at that path is data and must be recorded.
  Put("cache/tmp", "not a folder");
  auto snap = Snapshot(src_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->count("cache/tmp"), 1u);
}

TEST_F(WorkspaceCopyTest, VerifySnapshotWithAndWithoutAllowance) {
  Put("a", "1");
  Put("b", "2");
  auto snap = Snapshot(src_);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(VerifySnapshot(src_, *snap, false));
  fs::remove(src_ + "/b");
  EXPECT_TRUE(VerifySnapshot(src_, *snap, true));
  auto missing = VerifySnapshot(src_, *snap, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), kCountMismatch);
  // b is still gone, so the folder holds two files just like the record. Equal counts don't hide
  // c, since its name isn't recorded.
  Put("c", "3");
  auto added = VerifySnapshot(src_, *snap, true);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Text(), kChangedPrevious);
  // Takes c away again so that the changed content of a is the one reason left to fail.
  fs::remove(src_ + "/c");
  Put("a", "changed");
  auto changed = VerifySnapshot(src_, *snap, true);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(), kChangedPrevious);
}

TEST_F(WorkspaceCopyTest, CopiesEverythingButScratchWithModesAndProgress) {
  Put("storage-location.json", "{\"dataDir\":\"/x\"}");
  Put("db/zolvex.db", std::string(600 * 1024, 'd'));
  Put("cache/previews/p.jpg", "preview");
  Put("cache/tmp/t", "temp");
  Put("cache/other/keep", "k");
  Put("ro.txt", "read only");
  ASSERT_EQ(::chmod((src_ + "/ro.txt").c_str(), 0444), 0);
  fs::create_directories(src_ + "/empty");

  std::vector<Progress> seen;
  std::string target = Target();
  auto done = CopyClosedWorkspace(Context::Background(), src_, target,
                                  [&](Progress p) { seen.push_back(p); });
  ASSERT_TRUE(done) << done.error().Text();

  EXPECT_EQ(*ReadFile(target + "/db/zolvex.db"), std::string(600 * 1024, 'd'));
  EXPECT_EQ(*ReadFile(target + "/storage-location.json"), "{\"dataDir\":\"/x\"}");
  EXPECT_EQ(*ReadFile(target + "/cache/other/keep"), "k");
  EXPECT_FALSE(PathExists(target + "/cache/previews"));
  EXPECT_FALSE(PathExists(target + "/cache/tmp"));
  EXPECT_TRUE(fs::is_directory(target + "/empty"));
  struct stat st {};
  ASSERT_EQ(::stat((target + "/ro.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".zolvex-migrate-"));
  }
  auto a = Snapshot(src_), b = Snapshot(target);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);

  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().phase, "preparing");
  EXPECT_EQ(seen.front().detail, "正在统计待迁移文件");
  EXPECT_EQ(seen.front().total_files, 0);
  const Progress& last = seen.back();
  EXPECT_EQ(last.completed_files, last.total_files);
  // The pointer file, the database, cache/other/keep and ro.txt; the two scratch files and the
  // empty folder don't count.
  EXPECT_EQ(last.total_files, 4);
  EXPECT_EQ(last.loaded_bytes, last.total_bytes);
  bool saw_check = false, saw_copy = false;
  for (const auto& p : seen) {
    saw_check |= p.phase == "processing" && p.detail == "正在校验已复制的文件";
    saw_copy |= p.phase == "transferring" && p.detail == "正在复制文件";
  }
  EXPECT_TRUE(saw_check && saw_copy);
  EXPECT_EQ(ProgressJson(last).substr(0, 10), "{\"phase\":\"");
}

TEST_F(WorkspaceCopyTest, EmptyFolderCopiesToEmptyTarget) {
  auto done = CopyClosedWorkspace(Context::Background(), src_, Target());
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(fs::is_empty(Target()));
  auto snap = Snapshot(src_);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->empty());
}

TEST_F(WorkspaceCopyTest, LinksAndSpecialFilesStopTheCopy) {
  Put("a", "1");
  // The link points to a regular file in the same folder and is refused all the same, since links
  // are never followed.
  fs::create_symlink("a", src_ + "/link");
  auto linked = CopyClosedWorkspace(Context::Background(), src_, Target());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(), "数据目录包含链接，请先处理后再迁移：link");
  EXPECT_TRUE(fs::is_empty(Target()));
  // Leaves the pipe as the sole obstacle for the second copy, which can reuse the target because
  // the failed copy left it empty.
  fs::remove(src_ + "/link");

  ASSERT_EQ(::mkfifo((src_ + "/pipe").c_str(), 0600), 0);
  auto special = CopyClosedWorkspace(Context::Background(), src_, Target());
  ASSERT_FALSE(special);
  EXPECT_EQ(special.error().Text(), "无法迁移特殊文件：pipe");
}

TEST_F(WorkspaceCopyTest, CancelDuringLargeFileLeavesEmptyTarget) {
  Put("big.bin", std::string(4 * 1024 * 1024, 'b'));
  Context ctx = Context::Background().WithCancel();
  int64_t loaded_at_cancel = -1, last_loaded = 0;
  auto done = CopyClosedWorkspace(ctx, src_, Target(), [&](Progress p) {
    last_loaded = p.loaded_bytes;
    // The negative start value makes the cancel fire once and keeps the amount loaded at that
    // moment. Progress runs on the caller's thread, so plain locals are enough.
    if (p.loaded_bytes >= 256 * 1024 && loaded_at_cancel < 0) {
      loaded_at_cancel = p.loaded_bytes;
      ctx.Cancel();
    }
  });
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(kErrCanceled));
  EXPECT_EQ(last_loaded, loaded_at_cancel);  // stopped within one buffer
  EXPECT_TRUE(fs::is_empty(Target()));
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".zolvex-migrate-"));
  }
}

TEST_F(WorkspaceCopyTest, SomethingAppearingInTheTargetStopsTheRename) {
  Put("a", "1");
  std::string target = Target();
  bool planted = false;
  auto done = CopyClosedWorkspace(Context::Background(), src_, target, [&](Progress p) {
    // With one file in the source, this report comes after its copy is complete but before the
    // rename, so the target changes at the last moment.
    if (p.completed_files == 1 && !planted) {
      planted = true;
      ASSERT_TRUE(WriteFileAtomic(target + "/intruder", "i"));
    }
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), kTargetChanged);
  // The foreign file survives: the copy gives up rather than replacing it.
  EXPECT_EQ(*ReadFile(target + "/intruder"), "i");
}

TEST_F(WorkspaceCopyTest, UsageJsonLeavesOutEmptyPrevious) {
  Usage u{"/d", 5, 7, "", 0};
  // An empty previous_dir and a zero previous_bytes drop their keys; once set, they come last,
  // after freeBytes.
  EXPECT_EQ(UsageJson(u), "{\"dataDir\":\"/d\",\"usedBytes\":5,\"freeBytes\":7}");
  u.previous_dir = "/p";
  u.previous_bytes = 3;
  EXPECT_EQ(UsageJson(u),
            "{\"dataDir\":\"/d\",\"usedBytes\":5,\"freeBytes\":7,\"previousDir\":\"/p\","
            "\"previousBytes\":3}");
  auto measured = Inspect(src_);
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->data_dir, src_);
}

}  // namespace
}  // namespace zolvex::desktopstorage
