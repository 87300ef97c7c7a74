/*
 * These tests pin down how the storage root's pointer is read and written, how folders are
 * compared, and how the workspace lock behaves, all on real files below a temporary folder.
 * Pointer tests either plant raw bytes and read them through `Resolve`, or write through `Save`
 * and `SaveMigration` and compare the file byte for byte, so the exact JSON layout is part of what
 * is fixed here. Error texts are compared too, which means rewording a message in the library
 * breaks a test. The lock tests use second descriptors and a forked child.
 */
#include "system/desktopstorage/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"

namespace zolvex::desktopstorage {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so no pointer file or folder carries over from
// one test to the next.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (dir_ / "root").string();
    ASSERT_TRUE(MakeDirs(root_));
  }
  // Bypasses `Save`, so a test can plant content that `Save` would refuse. A failed ASSERT here
  // returns from this helper only; the calling test carries on.
  void WritePointer(std::string_view bytes) {
    ASSERT_TRUE(WriteFileAtomic(fs::path(root_) / kPointerFile, bytes));
  }
  // `name` may be nested, as in "w/A": missing parents are created, and a folder that already
  // exists is accepted.
  std::string Folder(const std::string& name) {
    fs::path p = dir_ / name;
    fs::create_directories(p);
    return p.string();
  }

  testing::TempDir dir_;
  std::string root_;
};

TEST_F(StorageTest, RootWithoutPointerResolvesToItself) {
  auto got = Resolve(root_ + "/");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, root_);
  // An empty `data_dir` means "no record". It comes back even though the folder asked about is the
  // active one, because there is no pointer to name it.
  auto migration = MigrationLocation(root_, root_);
  ASSERT_TRUE(migration);
  EXPECT_TRUE(migration->data_dir.empty());
}

TEST_F(StorageTest, PointerWithByteOrderMarkResolves) {
  std::string target = Folder("work");
  // Three tolerances in one pointer: the leading mark, the doubled trailing separator and an
  // unknown member.
  WritePointer("\xEF\xBB\xBF{\"dataDir\":\"" + target + "//\",\"extra\":1}");
  auto got = Resolve(root_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, target);
}

TEST_F(StorageTest, BadPointersAreRefused) {
  struct Case {
    std::string bytes;
    std::string text_prefix;
  };
  // The first three fail as JSON or by type and count as damaged. The next four parse but name no
  // usable folder. The last is well formed but absent, and its message shows the path without the
  // trailing slash.
  const Case cases[] = {
      {"", "存储目录设置损坏: "},
      {"\xEF\xBB\xBF", "存储目录设置损坏: "},
      {"{\"dataDir\":3}", "存储目录设置损坏: "},
      {"{\"dataDir\":\"relative/dir\"}", "存储目录设置无效"},
      {"{\"dataDir\":\".\"}", "存储目录设置无效"},
      {"{\"dataDir\":\"\"}", "存储目录设置无效"},
      {"{\"dataDir\":\"/\"}", "存储目录设置无效"},
      {"{\"dataDir\":\"/no/such/drive/Zolvex/\"}",
       "存储目录无法访问，请连接对应磁盘后重试：/no/such/drive/Zolvex"},
  };
  for (const auto& c : cases) {
    WritePointer(c.bytes);
    auto got = Resolve(root_);
    ASSERT_FALSE(got) << c.bytes;
    // Only the start is compared, since further detail may follow the prefix.
    EXPECT_TRUE(got.error().Text().starts_with(c.text_prefix))
        << c.bytes << " -> " << got.error().Text();
  }
}

TEST_F(StorageTest, SaveWritesCompactPrivatePointerThatResolves) {
  std::string target = Folder("moved");
  // The blanks and the slash around the folder must not reach the file, or the exact comparison
  // below fails.
  ASSERT_TRUE(Save(root_, " " + target + "/ "));
  auto bytes = ReadFile(fs::path(root_) / kPointerFile);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "{\"dataDir\":\"" + target + "\"}");
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(root_) / kPointerFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*Resolve(root_), target);
  // No temporary file stays beside the pointer.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(StorageTest, MigrationRecordKeepsFilesInByteOrder) {
  std::string target = Folder("new");
  std::string previous = Folder("old");
  // Listed with "b.txt" first on purpose: the map orders keys by bytes, so "a/c.db" must come
  // first in the file.
  FileHashes files{{"b.txt", std::string(64, 'b')}, {"a/c.db", std::string(64, 'a')}};
  ASSERT_TRUE(SaveMigration(root_, target, previous, files));
  auto bytes = ReadFile(fs::path(root_) / kPointerFile);
  EXPECT_EQ(*bytes, "{\"dataDir\":\"" + target + "\",\"previousDir\":\"" + previous +
                        "\",\"previousFiles\":{\"a/c.db\":\"" + std::string(64, 'a') +
                        "\",\"b.txt\":\"" + std::string(64, 'b') + "\"}}");
  auto same = MigrationLocation(root_, target + "/");
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(same->previous_dir, previous);
  EXPECT_EQ(same->previous_files, files);
  // The pointer names `target`, so asking about the folder the data came from gives an empty
  // record rather than an error.
  auto other = MigrationLocation(root_, previous);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->data_dir.empty());
}

TEST_F(StorageTest, SaveRefusesMissingOrUnusableFolder) {
  std::string before = "{\"dataDir\":\"" + Folder("kept") + "\"}";
  WritePointer(before);
  auto missing = Save(root_, (dir_ / "gone").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "存储目录无法访问，请连接对应磁盘后重试：" + (dir_ / "gone").string());
  EXPECT_EQ(Save(root_, "/").error().Text(), "存储目录设置无效");
  EXPECT_EQ(Save("relative", Folder("x")).error().Text(), "存储目录设置无效");
  // The refused saves must leave the earlier pointer exactly as it was.
  EXPECT_EQ(*ReadFile(fs::path(root_) / kPointerFile), before);
}

TEST_F(StorageTest, LocationsCompareExactBytesThroughLinks) {
  std::string a = Folder("w/A");
  Folder("w/a");
  fs::create_directory_symlink(a, dir_ / "link");
  struct Case {
    std::string x, y;
    bool same;
  };
  // "w/A" and "w/a" are two folders here, so the test needs a file system that tells letter case
  // apart. The last row shows that an unusable path equals nothing, not even itself.
  const Case cases[] = {
      {a, a + "/", true},
      {a, (dir_ / "w/./A").string(), true},
      {a, (dir_ / "w/a").string(), false},
      {a, (dir_ / "link").string(), true},
      {a, "", false},
      {".", ".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameLocation(c.x, c.y), c.same) << c.x << " | " << c.y;
}

TEST_F(StorageTest, OverlapsByPathElements) {
  std::string a = Folder("A");
  Folder("AB");
  EXPECT_TRUE(*Overlaps(a, a));
  EXPECT_TRUE(*Overlaps(a, a + "/B/not/yet"));
  EXPECT_TRUE(*Overlaps(a + "/B", a));
  // "AB" begins with the letters of "A" but is a sibling; a plain prefix test would wrongly report
  // an overlap.
  EXPECT_FALSE(*Overlaps(a, (dir_ / "AB").string()));
  EXPECT_EQ(Overlaps("relative", a).error().Text(), "请选择磁盘中的文件夹，例如 D:\\Zolvex");
  // Without the `*` this checks that the call failed, unlike the line with "AB", which checks a
  // successful answer of false.
  EXPECT_FALSE(Overlaps("/", a));
}

TEST_F(StorageTest, CanonicalKeepsMissingTailBelowLink) {
  std::string target = Folder("real");
  fs::create_directory_symlink(target, dir_ / "via");
  auto got = Canonical((dir_ / "via/x/y").string());
  ASSERT_TRUE(got) << got.error().Text();
  char buf[PATH_MAX];
  // The temporary folder may itself lie below a link, so the expected value is built from the real
  // path.
  ASSERT_NE(::realpath(target.c_str(), buf), nullptr);
  EXPECT_EQ(*got, std::string(buf) + "/x/y");
}

TEST_F(StorageTest, DefaultRootFollowsDataHome) {
  auto env = FixedEnv({{"HOME", "/home/u"}});
  EXPECT_EQ(*DefaultRoot(env), "/home/u/.local/share/Zolvex");
  auto xdg = FixedEnv({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data/"}});
  EXPECT_EQ(*DefaultRoot(xdg), "/data/Zolvex");
  EXPECT_FALSE(DefaultRoot(FixedEnv({})));
}

TEST_F(StorageTest, SecondLockIsRefusedUntilTheFirstCloses) {
  fs::path lock = dir_ / "locks/deeper/w.lock";
  auto first = LockFile(lock);
  ASSERT_TRUE(first) << first.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // flock belongs to the open file description, so a second open conflicts even within one
  // process.
  auto second = LockFile(lock);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), kLockBusyMessage);
  EXPECT_TRUE(second.error().Is(kErrLocked));
  first->Close();
  EXPECT_TRUE(LockFile(lock));
}

// A process started by another thread while the lock is held has a copy
// of its descriptor until it runs its program: closing the lock frees it
// all the same, so that the next opening of the workspace is not refused.
TEST_F(StorageTest, ClosedLockIsFreeWhileAChildStillHasItsDescriptor) {
  fs::path lock = dir_ / "w.lock";
  auto first = LockFile(lock);
  ASSERT_TRUE(first) << first.error().Text();
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  // The child's descriptor shares the parent's open file description. Closing only the parent's
  // copy would leave the flock in force, so this passes only if `Close` unlocks explicitly.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child closes its own write end first; otherwise its read could never see end of file. It
  // then waits until the parent closes the other one, after the second lock attempt.
  if (child == 0) {
    char c;
    ::close(go[1]);
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  ::close(go[0]);
  first->Close();
  auto again = LockFile(lock);
  EXPECT_TRUE(again) << again.error().Text();
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
}

TEST_F(StorageTest, FreeBytesOfMissingPathUsesNearestAncestor) {
  auto deep = FreeBytes(dir_ / "a/b/c");
  auto here = FreeBytes(dir_.path());
  ASSERT_TRUE(deep) << deep.error().Text();
  ASSERT_TRUE(here);
  // The two figures are not compared with each other, as free space can change between the calls.
  EXPECT_GT(*deep, 0u);
}

}  // namespace
}  // namespace zolvex::desktopstorage
