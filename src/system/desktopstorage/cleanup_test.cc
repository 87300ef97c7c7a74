/*
 * Runs CleanupPrevious and DeleteRecordedFiles on real folders in a temporary directory and checks
 * what is left on disk. Most cases record a snapshot of the old folder through SaveMigration,
 * disturb the folder or the record, and then compare the error text and the surviving files. The
 * fixture's lock opener notes which folder it was asked for, so the choice of lock can be checked
 * too. The last case leaves out the checks and calls the deletion steps directly, as if the folder
 * had changed after them.
 */
#include "system/desktopstorage/cleanup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"
#include "system/desktopstorage/workspace_copy.h"

namespace zolvex::desktopstorage {
namespace {

namespace fs = std::filesystem;

// root_ holds the pointer, old_ the data left behind and new_ the folder in use. They are
// siblings, so none overlaps another unless a test arranges it.
class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (dir_ / "root").string();
    old_ = (dir_ / "old").string();
    new_ = (dir_ / "new").string();
    ASSERT_TRUE(MakeDirs(root_));
    ASSERT_TRUE(MakeDirs(new_));
    Put(old_, "db/zolvex.db", "database");
    Put(old_, "projects/p1/canvas.json", "{}");
    // Two cache entries with different fates: cache/tmp goes as a whole, while the preview has to
    // survive and so keeps old_ itself from becoming empty.
    Put(old_, "cache/tmp/scratch", "t");
    Put(old_, "cache/previews/p.jpg", "preview");
  }
  void Put(const std::string& base, const std::string& rel, std::string_view bytes) {
    fs::path p = fs::path(base) / rel;
    ASSERT_TRUE(MakeDirs(p.parent_path()));
    ASSERT_TRUE(WriteFileAtomic(p, bytes, {.mode = 0644, .sync = false}));
  }
  void Record(const FileHashes& files) { ASSERT_TRUE(SaveMigration(root_, new_, old_, files)); }
  FileHashes SnapshotOld() {
    auto s = Snapshot(old_);
    EXPECT_TRUE(s) << s.error().Text();
    // A failed snapshot is reported above and then stands as an empty map, so the caller never
    // dereferences an error.
    return s ? *s : FileHashes{};
  }
  Status Clean() {
    return CleanupPrevious(root_, new_, [&](const std::string& folder) -> Result<LockedFile> {
      locked_ = folder;
      // The lock file lies outside old_, so taking the lock adds no file to the folder that is
      // being compared with its record.
      return LockFile(dir_.path() / "locks" / "old.lock");
    });
  }

  testing::TempDir dir_;
  // locked_ is the folder last handed to the lock opener and stays empty until the opener is
  // called.
  std::string root_, old_, new_, locked_;
};

TEST_F(CleanupTest, RemovesRecordedFilesKeepsPreviewsAndDropsTheRecord) {
  Record(SnapshotOld());
  auto done = Clean();
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(locked_, old_);
  EXPECT_FALSE(PathExists(old_ + "/db"));
  EXPECT_FALSE(PathExists(old_ + "/projects"));
  EXPECT_FALSE(PathExists(old_ + "/cache/tmp"));
  EXPECT_EQ(*ReadFile(old_ + "/cache/previews/p.jpg"), "preview");
  auto loc = MigrationLocation(root_, new_);
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->data_dir, new_);
  EXPECT_TRUE(loc->previous_dir.empty());
  EXPECT_TRUE(loc->previous_files.empty());

  // The pointer still names new_ but its record is gone, so a second run is a refusal and not a
  // silent success.
  auto again = Clean();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), kNothingToClean);
}

TEST_F(CleanupTest, AddedFileStopsBeforeAnythingIsDeleted) {
  Record(SnapshotOld());
  // One file the record lacks is enough to refuse. Even the scratch file must outlive the refusal,
  // and the record stays for another try.
  Put(old_, "projects/new.txt", "added");
  auto done = Clean();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), kChangedPrevious);
  EXPECT_TRUE(PathExists(old_ + "/db/zolvex.db"));
  EXPECT_TRUE(PathExists(old_ + "/cache/tmp/scratch"));
  EXPECT_FALSE(MigrationLocation(root_, new_)->previous_files.empty());
}

TEST_F(CleanupTest, DeletedFilesAndInterruptedRunsStillClean) {
  Record(SnapshotOld());
  // A recorded file that is already gone, as after a run that stopped halfway, counts neither as a
  // change nor as a failed deletion.
  fs::remove(old_ + "/db/zolvex.db");
  auto done = Clean();
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_FALSE(PathExists(old_ + "/projects"));
}

TEST_F(CleanupTest, PointerNamingAnotherFolderOrNoRecordHasNothingToClean) {
  // Save writes a pointer without a previous folder. The second pointer below has a full record
  // but names another folder than new_, for which MigrationLocation answers with an empty
  // Location.
  ASSERT_TRUE(Save(root_, new_));
  EXPECT_EQ(Clean().error().Text(), kNothingToClean);
  std::string other = (dir_ / "other").string();
  ASSERT_TRUE(MakeDirs(other));
  ASSERT_TRUE(SaveMigration(root_, other, old_, SnapshotOld()));
  EXPECT_EQ(Clean().error().Text(), kNothingToClean);
}

TEST_F(CleanupTest, InvalidRecordedPathsRefuseBeforeDeleting) {
  // Each entry breaks a rule of the path check: a step upwards, a doubled slash, a leading dot, an
  // absolute path, a device name, the pointer file, a trailing slash. com1.txt shows that neither
  // an extension nor a parent folder hides a device name.
  for (std::string bad : {"../outside", "db//zolvex.db", "./db", "/etc/passwd", "NUL",
                          "projects/com1.txt", "storage-location.json", "db/"}) {
    FileHashes files = SnapshotOld();
    files[bad] = "00";
    EXPECT_FALSE(ValidRecordedPath(bad)) << bad;
    Record(files);
    auto done = Clean();
    ASSERT_FALSE(done) << bad;
    // A recorded file that is missing is allowed, so the path check is what refuses.
    EXPECT_EQ(done.error().Text(), kInvalidRecord) << bad;
    EXPECT_TRUE(PathExists(old_ + "/db/zolvex.db"));
  }
  EXPECT_TRUE(ValidRecordedPath("projects/p1/canvas.json"));
}

TEST_F(CleanupTest, OverlappingFoldersAreRefused) {
  // The inner folder is never created, so the overlap has to be found from the paths alone.
  ASSERT_TRUE(SaveMigration(root_, new_, new_ + "/inner", {{"a", "00"}}));
  EXPECT_EQ(Clean().error().Text(), kCleanupOverlap);
}

TEST_F(CleanupTest, PreviousFolderAsTheRootKeepsThePointer) {
  std::string root_data = root_;
  Put(root_data, "db/zolvex.db", "d");
  // Taken before SaveMigration puts the pointer into this same folder, so the record does not list
  // it. The cleanup must neither take the pointer for an added file nor delete it.
  auto files = Snapshot(root_data);
  ASSERT_TRUE(files);
  ASSERT_TRUE(SaveMigration(root_, new_, root_data, *files));
  auto done = CleanupPrevious(root_, new_, [&](const std::string&) -> Result<LockedFile> {
    return LockFile(dir_.path() / "locks" / "root.lock");
  });
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(PathExists(fs::path(root_) / kPointerFile));
  EXPECT_FALSE(PathExists(root_ + "/db"));
}

TEST_F(CleanupTest, LockRefusalIsReturnedUnchanged) {
  Record(SnapshotOld());
  auto done = CleanupPrevious(
      root_, new_, [](const std::string&) -> Result<LockedFile> { return Fail(kErrLocked); });
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(kErrLocked));
  EXPECT_TRUE(PathExists(old_ + "/db/zolvex.db"));
}

TEST_F(CleanupTest, FolderSwappedForLinkAfterTheCheckLeavesItsTargetAlone) {
  std::string outside = (dir_ / "outside").string();
  Put(outside, "canvas.json", "{}");
  Put(outside, "scratch", "precious");
  // Taken while both folders are still real, so the record names projects/p1/canvas.json. A walk
  // that followed the link would find a file of that name in outside and delete it.
  FileHashes files = SnapshotOld();
  // After the check: projects/p1 and cache/tmp become links to a folder
  // holding files of the same names.
  fs::remove_all(old_ + "/projects/p1");
  fs::create_directory_symlink(outside, old_ + "/projects/p1");
  fs::remove_all(old_ + "/cache/tmp");
  fs::create_directory_symlink(outside, old_ + "/cache/tmp");
  auto done = DeleteRecordedFiles(old_, files);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Text().starts_with(std::string(kCleanupIncomplete) + "\n\n"))
      << done.error().Text();
  EXPECT_EQ(*ReadFile(outside + "/canvas.json"), "{}");
  EXPECT_EQ(*ReadFile(outside + "/scratch"), "precious");
  EXPECT_FALSE(PathExists(old_ + "/cache/tmp"));  // the link itself went
}

}  // namespace
}  // namespace zolvex::desktopstorage
