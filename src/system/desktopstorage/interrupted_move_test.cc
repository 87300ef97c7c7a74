/*
 * Builds on disk what a killed move leaves and checks what RecoverInterruptedMove removes, keeps
 * and reports. Leftovers makes the folders and calls BeginRecordedCopy, so the record and marker
 * are real ones; the tests then alter them or rename the copy onto the target to show how far the
 * move had come. FreeLock opens a lock file in the source, which a test can hold beforehand to
 * imitate a running move. The last test runs a whole CopyClosedWorkspace to see how snapshots and
 * copies treat the marker.
 */
#include "system/desktopstorage/interrupted_move.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"
#include "system/desktopstorage/workspace_copy.h"

namespace zolvex::desktopstorage {
namespace {

namespace fs = std::filesystem;

void Put(const fs::path& p, std::string_view bytes) {
  ASSERT_TRUE(MakeDirs(p.parent_path()));
  ASSERT_TRUE(WriteFileAtomic(p, bytes, {.mode = 0644, .sync = false}));
}

// A storage root, a data folder and an empty target beside a folder of the
// user's, as a move leaves them when it is killed.
struct Leftovers {
  // Declared first because the initialisers of the paths below use it.
  testing::TempDir dir;
  fs::path root = dir / "root";
  fs::path source = dir / "data";
  fs::path target = dir / "moved";
  fs::path photos = dir / "photos";

  Leftovers() {
    Put(source / "notes" / "a.txt", "notes");
    Put(photos / "p.jpg", "mine");
    fs::create_directories(target);
  }
  // The record and the copy folder with its marker, made as a move makes them.
  fs::path Begin() {
    auto staging = BeginRecordedCopy(root.string(), source.string(), target.string());
    EXPECT_TRUE(staging) << staging.error().Text();
    return staging ? fs::path(*staging) : fs::path();
  }
  fs::path Record() const { return root / kMoveRecordFile; }
  // Rewrites one key of the record.
  void Rewrite(const std::string& key, const std::string& value) {
    // Finds the value by plain text search, so it needs JSON without spaces after the colon and a
    // value without escaped quotes. The key's length plus 4 covers two quotes, the colon and the
    // opening quote: for staging that is 7 + 4 = 11 characters from the match to the value.
    auto text = ReadFile(Record());
    ASSERT_TRUE(text);
    auto at = text->find("\"" + key + "\":\"");
    ASSERT_NE(at, std::string::npos);
    auto start = at + key.size() + 4;
    text->replace(start, text->find('"', start) - start, value);
    ASSERT_TRUE(WriteFileAtomic(Record(), *text));
  }
};

MoveLockOpener FreeLock() {
  // The lock file is created inside the folder that is asked for, here the source, which is why
  // the tests look for single files there and not for an unchanged folder.
  return [](const std::string& folder) { return LockFile(fs::path(folder) / ".lock"); };
}

TEST(InterruptedMove, OnlyTheCopyFolderThisMoveMadeIsRemoved) {
  struct Case {
    const char* name;
    // Arranges the leftovers after Begin; gives the folder that must be
    // gone (empty: none) and the one that must stay.
    std::function<std::pair<fs::path, fs::path>(Leftovers&, const fs::path& staging)> arrange;
    // False in all the cases below, also where no folder is removed: a record that concerns the
    // data folder is dropped once it has been judged.
    bool record_kept;
  };
  const Case cases[] = {
      {"killed during the copy",
       [](Leftovers& l, const fs::path& s) {
         // The copy already has content, so it is not bare, and the matching token is what permits
         // its removal.
         Put(s / "notes" / "a.txt", "no");
         return std::pair{s, l.photos};
       },
       false},
      {"killed before the marker was complete",
       [](Leftovers& l, const fs::path& s) {
         // Cut off inside a key, the marker no longer parses; the folder goes because it holds
         // nothing else.
         Put(s / kMoveMarkerFile, "{\"sour");
         return std::pair{s, l.photos};
       },
       false},
      {"a copy folder holding another move's marker",
       [](Leftovers&, const fs::path& s) {
         Put(s / kMoveMarkerFile, R"({"source":"/x","token":"other"})");
         // This file keeps the folder from counting as bare, so the foreign token decides that it
         // stays.
         Put(s / "notes" / "a.txt", "no");
         return std::pair{fs::path(), s};
       },
       false},
      {"a record that names the user's folder",
       [](Leftovers& l, const fs::path&) {
         // photos is a sibling of the target, as a real copy folder would be, so it is the missing
         // name prefix that rules it out.
         l.Rewrite("staging", l.photos.string());
         return std::pair{fs::path(), l.photos};
       },
       false},
      {"a copy folder replaced by a link to the user's folder",
       [](Leftovers& l, const fs::path& s) {
         fs::remove_all(s);
         // The link has the recorded name and the right parent; recovery has to notice that it is
         // no real folder.
         fs::create_directory_symlink(l.photos, s);
         return std::pair{fs::path(), l.photos};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Leftovers l;
    fs::path staging = l.Begin();
    auto [gone, kept] = c.arrange(l, staging);
    auto done = RecoverInterruptedMove(l.root.string(), l.source.string(), FreeLock());
    ASSERT_TRUE(done) << done.error().Text();
    if (!gone.empty()) {
      // symlink_status does not follow links, so even a dangling link would count as still
      // present.
      EXPECT_FALSE(fs::exists(fs::symlink_status(gone)));
      EXPECT_NE(done->find(gone.string()), std::string::npos) << *done;
    }
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(ReadFile(l.photos / "p.jpg").value_or(""), "mine");
    EXPECT_EQ(fs::exists(l.Record()), c.record_kept);
    EXPECT_TRUE(fs::exists(l.source / "notes" / "a.txt"));
    EXPECT_TRUE(fs::is_directory(l.target));
  }
}

TEST(InterruptedMove, NothingIsTouchedWhileTheMoveMayRunOrWhenItIsAnotherFolders) {
  {
    Leftovers l;
    fs::path staging = l.Begin();
    // flock conflicts between two separate opens of a file even within one process, so this
    // imitates a move running elsewhere.
    auto held = LockFile(l.source / ".lock");
    ASSERT_TRUE(held);
    auto done = RecoverInterruptedMove(l.root.string(), l.source.string(), FreeLock());
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, "");
    EXPECT_TRUE(fs::exists(staging / kMoveMarkerFile));
    EXPECT_TRUE(fs::exists(l.Record()));
  }
  Leftovers l;
  fs::path staging = l.Begin();
  // The folder is neither source nor target of the record, so recovery returns before it asks for
  // a lock.
  auto done = RecoverInterruptedMove(l.root.string(), (l.dir / "elsewhere").string(), FreeLock());
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, "");
  EXPECT_TRUE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(l.Record()));
}

TEST(InterruptedMove, AWholeCopyNotSwitchedToIsKeptAndNamedWhenRefused) {
  Leftovers l;
  fs::path staging = l.Begin();
  Put(staging / "notes" / "a.txt", "notes");
  fs::remove(l.target);
  fs::rename(staging, l.target);  // killed right after the rename

  auto done = RecoverInterruptedMove(l.root.string(), l.source.string(), FreeLock());
  ASSERT_TRUE(done);
  // The staging path no longer exists and the target carries the recorded token, so recovery keeps
  // the copy together with its marker. The refusal below needs that marker to name the source.
  EXPECT_TRUE(fs::exists(l.target / "notes" / "a.txt"));
  EXPECT_FALSE(fs::exists(l.Record()));
  // The callback claims 1 << 40 bytes, or 1 TiB, of free space, so a lack of room cannot be the
  // reason for the refusal.
  auto refused = Validate(l.source.string(), l.target.string(),
                          [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 40; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with(std::string(kNotEmpty) + "\n\n"));
  EXPECT_NE(refused.error().Text().find("未完成的迁移留下的数据副本（原目录：" + l.source.string()),
            std::string::npos)
      << refused.error().Text();
  // A folder of the user's is refused as before, with nothing added.
  EXPECT_EQ(Validate(l.source.string(), l.photos.string()).error().Text(), kNotEmpty);
}

TEST(InterruptedMove, AFinishedMoveLeavesNoMarkerInTheFolderInUse) {
  Leftovers l;
  fs::path staging = l.Begin();
  Put(staging / "notes" / "a.txt", "notes");
  fs::remove(l.target);
  fs::rename(staging, l.target);
  // The pointer names the target by now: the move is being finished.
  auto done = RecoverInterruptedMove(l.root.string(), l.target.string(), FreeLock());
  ASSERT_TRUE(done);
  // The layout is that of the test before, but the target is now the data folder, so the marker
  // goes instead of being kept.
  EXPECT_FALSE(fs::exists(l.target / kMoveMarkerFile));
  EXPECT_TRUE(fs::exists(l.target / "notes" / "a.txt"));
  EXPECT_FALSE(fs::exists(l.Record()));
  // With the record gone, a second run finds nothing to do and still succeeds.
  EXPECT_TRUE(RecoverInterruptedMove(l.root.string(), l.target.string(), FreeLock()));
}

TEST(InterruptedMove, TheMarkerIsNoWorkspaceData) {
  Leftovers l;
  Put(l.source / kMoveMarkerFile, R"({"source":"/old","token":"t"})");
  auto snap = Snapshot(l.source.string());
  ASSERT_TRUE(snap);
  // Only notes/a.txt counts; a snapshot that took in the marker would hold 2 files.
  EXPECT_EQ(snap->size(), 1u);
  fs::remove(l.target);
  auto copied = CopyClosedWorkspace(
      Context::Background(), l.source.string(), l.target.string(), {},
      [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 40; }, l.root.string());
  ASSERT_TRUE(copied) << copied.error().Text();
  // The copy carries this move's marker, not the old one, and the record
  // waits for the move to finish.
  EXPECT_EQ(LeftoverCopySource(l.target.string()).value_or(""), l.source.string());
  EXPECT_TRUE(fs::exists(l.Record()));
  // The target now holds a marker that the snapshot does not list, and it must still verify.
  EXPECT_TRUE(VerifySnapshot(l.target.string(), *snap, false));
}

}  // namespace
}  // namespace zolvex::desktopstorage
