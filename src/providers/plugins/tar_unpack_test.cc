/*
 * Builds small archives in memory, unpacks them into a temporary folder and compares either the
 * files on disk or the exact refusal text. The cases cover name cleaning, refused entry types and
 * paths, the entry count and the cap on the inflated stream.
 */
#include "providers/plugins/tar_unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"
#include "providers/plugins/plugins_test_support.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

class UnpackTest : public ::testing::Test {
 protected:
  Result<fs::path> Unpack(const std::vector<TarEntry>& entries) {
    return UnpackTarballBytes(TarGz(entries), tmp_.path());
  }
  // An archive that unpacks gives "<unpacked>", so a missing refusal shows up as a text mismatch.
  std::string Refusal(const std::vector<TarEntry>& entries) {
    auto r = Unpack(entries);
    return r ? "<unpacked>" : r.error().Text();
  }
  testing::TempDir tmp_;
};

TEST_F(UnpackTest, WritesFilesAtTheirCleanedPlaces) {
  auto root = Unpack({
      {"repo-main/", "", '5'},
      {"./repo-main/package.json", "{}"},
      {"repo-main/bin/../bin/run", "#!/bin/sh", '0', "", 0755},
      {"repo-main/x", "long", '0', "", 0644,
       PaxRecord("path", "repo-main/" + std::string(150, 'n') + "/deep.js")},
      {"repo-main/empty/", "", '5'},
  });
  ASSERT_TRUE(root) << root.error().Text();
  // One folder at the top: that folder is the answer.
  EXPECT_EQ(root->filename(), "repo-main");
  EXPECT_EQ(ReadFileLimited(*root / "package.json", 10).value_or(""), "{}");
  struct stat st {};
  ASSERT_EQ(::stat((*root / "bin" / "run").c_str(), &st), 0);
  // The mode must be exact whatever the umask of the test process.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The pax path is longer than the 100-byte name field and replaces the header's name
  // "repo-main/x".
  EXPECT_TRUE(fs::exists(*root / std::string(150, 'n') / "deep.js"));
  EXPECT_FALSE(fs::exists(*root / "empty"));  // folders come only with files
}

// Two dots inside a name are refused as well, so "r/a..b" fails although it would stay below the
// root.
TEST_F(UnpackTest, RefusesLinksSpecialEntriesAndEscapes) {
  struct Case {
    TarEntry entry;
    std::string message;
  } cases[] = {
      {{"r/link", "", '2', "/etc/passwd"}, "压缩包包含不支持的条目类型 '2' (r/link)"},
      {{"r/hard", "", '1', "r/a"}, "压缩包包含不支持的条目类型 '1' (r/hard)"},
      {{"r/fifo", "", '6'}, "压缩包包含不支持的条目类型 '6' (r/fifo)"},
      {{"../x", "x"}, "压缩包路径越界 \"../x\""},
      {{"r/../../x", "x"}, "压缩包路径越界 \"r/../../x\""},
      {{"r/a..b", "x"}, "压缩包路径越界 \"r/a..b\""},
      {{"/abs", "x"}, "压缩包包含非法路径 \"/abs\""},
      {{"r\\\\x", "x"}, "压缩包包含非法路径 \"r\\\\\\\\x\""},
      {{"r/big", std::string((16 << 20) + 1, 'b')}, "压缩包单文件 \"r/big\" 超过大小上限（16 MB）"},
  };
  // A valid file always goes first, so one bad entry must refuse the archive even after a good one
  // was read.
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal({{"r/a", "a"}, c.entry}), c.message) << c.entry.name;
  }
}

TEST_F(UnpackTest, CountsEveryEntryAgainstTheLimit) {
  std::vector<TarEntry> entries;
  for (int i = 0; i < 2048; ++i) entries.push_back({"r/f" + std::to_string(i), "x"});
  EXPECT_TRUE(Unpack(entries));
  // Exactly 2048 entries pass; the folder is number 2049 and counts although it writes nothing.
  entries.push_back({"r/", "", '5'});
  EXPECT_EQ(Refusal(entries), "压缩包条目数超过上限（2048）");
}

TEST_F(UnpackTest, AnInflatedStreamPastItsCapIsRefused) {
  // Pax headers and folders hold no file bytes, so only the cap on the
  // inflated stream stops them.
  const std::string bomb = GzipBomb("r");
  // The packed size stays under 1 MiB, so it gives no hint of what the stream inflates to.
  ASSERT_LT(bomb.size(), size_t{1} << 20);
  auto r = UnpackTarballBytes(bomb, tmp_.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "压缩包解压后大小超过上限（128 MB）");
}

}  // namespace
}  // namespace zolvex::plugins
