/*
 * Exercises the boot log against real files in a temporary folder, then the error kinds and the
 * bundle folder. The fixture's helpers go through the public append and collect functions, so most
 * tests check a full round trip through the disk. Others look at the raw line, the file modes or
 * the file names directly, because these are part of what is promised.
 */
#include "diagnostics/diagnostics/bundle/boot_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/kernel/time_text.h"
#include "base/testing/temp_dir.h"

namespace zolvex::diagnostics {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh fixture and with it its own folder, so no log is carried from one test to
// the next.
class BootLogTest : public ::testing::Test {
 protected:
  // Reason and error kind are passed empty. Success does not prove a write, since refused entries
  // succeed too; tests must read the log back.
  Status Append(std::string_view id, std::string_view state, std::string_view phase,
                int64_t duration = 0, std::string_view timestamp = "2026-12-15T03:04:05Z") {
    return AppendBootLogEntry(dir_.path().string(), id, "launch-1", timestamp, state, phase, "", "",
                              duration);
  }
  fs::path Log() const { return dir_.path() / "logs" / "boot.jsonl"; }
  // Two zero bounds leave the time range open, so nothing is filtered out by time.
  std::vector<BootLogEntry> Read() { return CollectBootLog(dir_.path().string(), {}, {}).entries; }
  testing::TempDir dir_;
};

TEST_F(BootLogTest, WritesCleanEntriesOnly) {
  ASSERT_TRUE(Append("boot-1", "starting", "database", 1500, "2026-12-15T11:04:05.5+08:00"));
  // This and the next two are refused for an unknown state, an empty phase and a blank inside the
  // id, yet all report success. Only boot-1, boot-5 and boot-6 remain.
  ASSERT_TRUE(Append("boot-2", "running", "database"));
  ASSERT_TRUE(Append("boot-3", "starting", ""));
  ASSERT_TRUE(Append("boot 4", "starting", "lock"));
  ASSERT_TRUE(Append("boot-5", "ready", "ready", 90000000));
  ASSERT_TRUE(Append("boot-6", "failed", "listen", -4));
  std::vector<BootLogEntry> entries = Read();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].timestamp, "2026-12-15T03:04:05.5Z");
  EXPECT_EQ(entries[0].duration_ms, 1500);
  EXPECT_EQ(entries[1].duration_ms, 86400000);
  EXPECT_EQ(entries[2].duration_ms, 0);

  std::ifstream in(Log());
  std::string first;
  std::getline(in, first);
  // Compares the whole line, which fixes the member order and shows that an empty reason and error
  // kind are left out.
  EXPECT_EQ(first, R"({"id":"boot-1","launchId":"launch-1","timestamp":"2026-12-15T03:04:05.5Z",)"
                   R"("state":"starting","phase":"database","durationMs":1500})");
  struct stat st {};
  ASSERT_EQ(::stat(Log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Log().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder of blanks trims to nothing and counts as not configured, which is success without a
  // write.
  EXPECT_TRUE(
      AppendBootLogEntry("  ", "boot-7", "", "2026-12-15T03:04:05Z", "ready", "ready", "", "", 0));
}

TEST_F(BootLogTest, RotatesAtTheLimitAndReadsTheOlderFileFirst) {
  ASSERT_TRUE(Append("boot-1", "starting", "lock"));
  fs::resize_file(Log(), kBootLogRotateBytes - 1);
  // Padding without a line feed ends in the next entry's line; pad with
  // blanks so the next line is whole.
  {
    // The file is one byte short of the limit, so the append of boot-2 does not rotate but takes
    // the size past it; the append of boot-3 then finds a full file and moves it.
    std::string pad(kBootLogRotateBytes - 1, ' ');
    pad.back() = '\n';
    std::ofstream(Log(), std::ios::binary | std::ios::trunc) << pad;
  }
  ASSERT_TRUE(Append("boot-2", "starting", "lock"));
  EXPECT_FALSE(fs::exists(dir_.path() / "logs" / "boot.jsonl.1"));
  EXPECT_GE(fs::file_size(Log()), static_cast<uintmax_t>(kBootLogRotateBytes));
  ASSERT_TRUE(Append("boot-3", "starting", "lock"));
  EXPECT_TRUE(fs::exists(dir_.path() / "logs" / "boot.jsonl.1"));
  // The moved file is now over the limit, so reading starts inside the blanks and skips that
  // piece. The line of boot-2 comes after the line feed and survives whole.
  std::vector<BootLogEntry> entries = Read();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "boot-2");
  EXPECT_EQ(entries[1].id, "boot-3");
}

TEST_F(BootLogTest, KeepsTheLast200AndReportsStatus) {
  EXPECT_EQ(CollectBootLog("", {}, {}).status, "not_configured");
  EXPECT_EQ(CollectBootLog(dir_.path().string(), {}, {}).status, "missing");
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(Append("boot-" + std::to_string(i), "ready", "ready"));
  BootLogRead r = CollectBootLog(dir_.path().string(), {}, {});
  EXPECT_EQ(r.status, "available");
  EXPECT_TRUE(r.truncated);
  ASSERT_EQ(r.entries.size(), 200u);
  // Of boot-0 to boot-249 the oldest 50 are dropped, which leaves boot-50 in front.
  EXPECT_EQ(r.entries.front().id, "boot-50");

  // The entries carry the day before this lower bound, so all are filtered out.
  BootLogRead none = CollectBootLog(dir_.path().string(), *ParseTime("2026-12-16T00:00:00Z"), {});
  EXPECT_TRUE(none.entries.empty());

  fs::remove(Log());
  // A directory under the log's name exists but is not a regular file, which must be told apart
  // from a missing log.
  fs::create_directory(Log());
  EXPECT_EQ(CollectBootLog(dir_.path().string(), {}, {}).status, "unreadable");
}

// Covers each kind at least once, mixed case in the text, and a text that holds two pieces, where
// the order of the table decides.
TEST(BootErrorKindTest, FirstPieceWins) {
  struct Case {
    const char* text;
    const char* kind;
  };
  const Case cases[] = {
      {"open: Access Is Denied", "permission-denied"},
      {"timeout after i/o error", "timeout"},
      {"disk i/o error", "io-error"},
      {"database is locked", "locked"},
      {"listen tcp: address already in use", "address-in-use"},
      {"file is not a database", "corrupt-database"},
      {"write: no space left on device", "disk-full"},
      {"something odd", "details-redacted"},
  };
  for (const Case& c : cases) EXPECT_EQ(SummarizeBootErrorText(c.text), c.kind) << c.text;
  // No error gives an empty kind, unlike an unknown error, which gives "details-redacted".
  EXPECT_EQ(SummarizeBootErrorKind(nullptr), "");
  Error e = Error::New("Permission denied");
  EXPECT_EQ(SummarizeBootErrorKind(&e), "permission-denied");
}

TEST(PrivateBundleFolderTest, CreatesOrTightensOnlyAPrivateFolder) {
  testing::TempDir tmp;
  auto dir = PrivateBundleFolder(tmp.path().string());
  ASSERT_TRUE(dir) << dir.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  testing::TempDir other;
  fs::create_directory(other.path() / "real");
  // The link leads to a real folder of the same user, so the refusal comes from the link itself
  // and not from owner or mode.
  fs::create_directory_symlink(other.path() / "real", other.path() / "zolvex-diagnostics");
  EXPECT_FALSE(PrivateBundleFolder(other.path().string()));
}

}  // namespace
}  // namespace zolvex::diagnostics
