/*
 * Checks the log reader at two levels: single messages through SanitizeUpdateLogMessage, and whole
 * folders through CollectUpdateLog with log files written to a temporary directory. The message
 * table sets kept lines beside near misses and lines holding paths or addresses, to show what is
 * left of them. The folder tests cover the status words, the time window, the order of the two
 * files and the cut at the tail limit. Each of them makes its own directory, so none depends on
 * another.
 */
#include "system/updater/update_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/kernel/time_text.h"
#include "base/testing/temp_dir.h"

namespace zolvex::updater {
namespace {

// A text that does not parse records a failure and gives the default time, so the test goes on
// without reading an empty optional.
TimePoint At(const char* text) {
  auto t = ParseRfc3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : TimePoint{};
}

// Binary mode keeps line endings as given, so the reader meets the exact carriage return and byte
// count a test asks for.
void Write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

// A familiar beginning is not enough: "phase=unpacking" and "route=proxyish" are dropped whole,
// because no form and no failure prefix takes them. A failure with a known prefix still leaves a
// line, ending in details-redacted when no reason is found.
TEST(UpdateLogMessageTest, OnlyKnownFormsSurvive) {
  struct Case {
    const char* message;
    const char* want;
  } cases[] = {
      {"update phase=verifying", "update phase=verifying"},
      {"update phase=unpacking", ""},
      {"download complete bytes=10 resumedFrom=0 elapsed=1.5µs",
       "download complete bytes=10 resumedFrom=0 elapsed=1.5µs"},
      {"install prepared version=v1.2.3; requesting exit",
       "install prepared version=v1.2.3; requesting exit"},
      {"download start size=100 resumeFrom=5 route=proxy http://user:pw@proxy.example:8080",
       "download start size=100 resumeFrom=5 route=proxy"},
      {"download start size=100 resumeFrom=5 route=proxyish", ""},
      {"install failure phase=copy completedFiles=3 totalFiles=9 timeout=false "
       "step=extract reason=disk_full errno=112 C:\\Users\\me",
       "install failure phase=copy completedFiles=3 totalFiles=9 timeout=false "
       "step=extract reason=disk_full errno=112"},
      {"install failure phase=copy completedFiles=3 totalFiles=9 timeout=true",
       "install failure phase=copy completedFiles=3 totalFiles=9 timeout=true"},
      {"check attempt=3 failed: dial tcp: lookup updates.example.com: no such host",
       "check attempt=3 failed: details-redacted"},
      {"download attempt=2 failed: read tcp 10.0.0.2:443: i/o timeout",
       "download attempt=2 failed: timeout"},
      {"check failed route=direct: open /home/me/x: permission denied",
       "check failed: permission-denied"},
      {"install preparation failed: step=verify reason=verification_failed: bad hash at /tmp/x",
       "install preparation failed: step=verify reason=verification_failed"},
      {"install helper stopped: something odd", "install helper stopped: details-redacted"},
      // The update helper's own lines, which the data folder's log keeps.
      {"install helper prepared version=v8.0.0", "install helper prepared version=v8.0.0"},
      {"install helper switched current=versions/0.1.0+614a0363-2",
       "install helper switched current=versions/0.1.0+614a0363-2"},
      {"install helper switched current=versions/../../etc", ""},
      {"install helper started version=v9.1.0", "install helper started version=v9.1.0"},
      {"install rolled back version=v8.0.0 restarted=true",
       "install rolled back version=v8.0.0 restarted=true"},
      {"install helper failed: step=start_helper reason=failed exitCode=3: "
       "新版本启动后未就绪即退出，"
       "退出码 3",
       "install helper failed: step=start_helper reason=failed exitCode=3"},
      {"install failure record not written: open /home/me/data: permission denied",
       "install failure record not written: permission-denied"},
      {"check skipped version=v8.0.0: its install failed before",
       "check skipped version=v8.0.0: its install failed before"},
      {"check failedness", ""},
      {"user opened /home/me/secret.txt", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeUpdateLogMessage(c.message), c.want) << c.message;
}

TEST(UpdateLogTest, MissingUnreadableAndEmptyFolder) {
  // Blanks trim to an empty folder name and give no summary at all, unlike a real folder without
  // logs, which gives one with status "missing".
  EXPECT_FALSE(CollectUpdateLog("  ", {}, At("2030-01-01T00:00:00Z")));
  testing::TempDir dir;
  auto none = CollectUpdateLog(dir.path().string(), {}, At("2030-01-01T00:00:00Z"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, "missing");
  // A folder in place of the file is unreadable; the other file still counts.
  ASSERT_EQ(::mkdir((dir / "update.log.1").c_str(), 0700), 0);
  Write(dir / "update.log", "2025-03-01T08:00:00Z v1.2.3 update phase=preparing\n");
  auto got = CollectUpdateLog(dir.path().string(), {}, At("2030-01-01T00:00:00Z"));
  ASSERT_TRUE(got);
  // The folder named update.log.1 comes first and sets the status; the good second file does not
  // reset it.
  EXPECT_EQ(got->status, "unreadable");
  EXPECT_EQ(got->lines, 1);
}

TEST(UpdateLogTest, LinesFilteredRewrittenInUtcAndOlderFileFirst) {
  testing::TempDir dir;
  Write(dir / "update.log.1",
        "2025-03-01T15:00:00+08:00 v1.2.3 update phase=downloading\n"
        "2025-03-01T07:00:00Z 1.2 update phase=verifying\n"  // two-number version
        "garbage\n"
        "2025-02-01T07:00:00Z 1.2.3 update phase=verifying\n");  // before the window
  Write(dir / "update.log",
        "2025-03-01T07:30:00Z 1.2.4-beta.1 install helper log unavailable\r\n"
        "2025-03-01T07:31:00Z 1.2.4 secret text at /home/me\n"
        "2025-03-01T09:00:00Z 1.2.4 update phase=restarting\n");  // after the window
  // The window is 06:00 to 08:00 UTC. 15:00 at +08:00 is 07:00 UTC and falls inside, while 09:00
  // UTC and the February line fall outside. Of seven lines two remain; the secret text has a good
  // time and version and goes because of its message.
  auto got =
      CollectUpdateLog(dir.path().string(), At("2025-03-01T06:00:00Z"), At("2025-03-01T08:00:00Z"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "available");
  EXPECT_FALSE(got->truncated);
  EXPECT_EQ(got->lines, 2);
  EXPECT_EQ(got->text,
            "2025-03-01T07:00:00Z v1.2.3 update phase=downloading\n"
            "2025-03-01T07:30:00Z 1.2.4-beta.1 install helper log unavailable\n");
}

TEST(UpdateLogTest, LongFileKeepsOnlyItsTailAndDropsTheCutLine) {
  testing::TempDir dir;
  std::string bytes;
  const std::string line = "2025-03-01T07:00:00Z v1.0.0 update phase=extracting\n";
  while (bytes.size() < 300 * 1024) bytes += line;
  // Each line is 52 bytes, so the loop stops at 5908 lines, or 307216 bytes. The tail starts at
  // offset 45072, 40 bytes into a line; the rest of that line is dropped and 5041 whole lines
  // follow.
  Write(dir / "update.log", bytes);
  auto got = CollectUpdateLog(dir.path().string(), {}, At("2030-01-01T00:00:00Z"));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->truncated);
  // Whole lines that lie entirely inside the tail, less the first one read.
  size_t start = bytes.size() - kUpdateLogTailBytes;
  size_t first_nl = bytes.find('\n', start);
  int64_t whole = 0;
  // The file ends with a line feed, so each search finds one and the last step lands on the file's
  // size, which ends the loop.
  for (size_t p = first_nl + 1; p < bytes.size(); p = bytes.find('\n', p) + 1) ++whole;
  EXPECT_EQ(got->lines, whole);
  EXPECT_EQ(got->text.size(), static_cast<size_t>(whole) * line.size());
}

}  // namespace
}  // namespace zolvex::updater
