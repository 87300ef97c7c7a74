/*
 * Checks that ReproducibleArchive gives the same bytes for the same files, whatever the process or
 * the order they come in, and that its headers hold nothing the content does not decide. Fixture
 * supplies the files and Build turns them into an archive string. The cross-process test runs this
 * same program twice, with an environment variable that carries the output path and also tells the
 * child test to run instead of skip. Further tests read archives back through Reader or at fixed
 * header offsets.
 */
#include "base/ziparchive/reproducible.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "base/ziparchive/reader.h"

namespace zolvex::ziparchive {
namespace {

constexpr char kChildOutput[] = "ZOLVEX_REPRODUCIBLE_ZIP_OUT";

// The unsigned casts keep a byte of 0x80 or more from being sign-extended. Bytes 14 03 give
// 0x0314; at + 1 must lie inside s.
uint16_t Le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                               (static_cast<unsigned char>(s[at + 1]) << 8));
}

// Files given out of order, with a name beyond ASCII, an empty file and
// bytes that do not compress.
std::vector<std::pair<std::string, std::string>> Fixture() {
  std::string noise;
  // A fixed seed and wraparound at 32 bits give each process the same noise, which the byte
  // comparison depends on.
  uint32_t x = 12345;
  for (int i = 0; i < 70000; ++i) {
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(x >> 24));
  }
  return {{"scripts/run.sh", "echo hi\n"},
          {"SKILL.md", "---\nname: demo\n---\n" + std::string(5000, 'a')},
          {"docs/说明.md", "中文"},
          {"empty.txt", ""},
          {"bin/noise", noise},
          {"Zeta", "z"}};
}

std::string Build(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<FileEntry> entries;
  // The entries are views into files, not copies, so files must stay alive and unchanged until the
  // archive is built.
  for (const auto& [n, b] : files) entries.push_back({n, b});
  auto zip = ReproducibleArchive(entries);
  EXPECT_TRUE(zip) << zip.error().Text();
  return zip ? *zip : std::string();
}

// Run by the test below in a fresh process of this program.
TEST(ReproducibleArchive, ChildWritesTheFixture) {
  const char* out = std::getenv(kChildOutput);
  if (out == nullptr) GTEST_SKIP() << "only run as a child";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child exits.
  std::ofstream(out, std::ios::binary) << Build(Fixture());
}

TEST(ReproducibleArchive, TwoProcessesWriteTheSameBytes) {
  testing::TempDir tmp;
  std::vector<std::string> outputs;
  for (int run = 0; run < 2; ++run) {
    const std::string path = (tmp.path() / ("run" + std::to_string(run) + ".zip")).string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The environment changes come after the fork and leave this process's own alone. If execv
    // fails, _exit ends the child at once; otherwise it would carry on as a second copy of the
    // parent's test run.
    if (pid == 0) {
      ::setenv(kChildOutput, path.c_str(), 1);
      // The child runs its one test whichever shard this process runs.
      ::unsetenv("GTEST_TOTAL_SHARDS");
      ::unsetenv("GTEST_SHARD_INDEX");
      ::unsetenv("GTEST_SHARD_STATUS_FILE");
      ::unsetenv("GTEST_OUTPUT");
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet >= 0) ::dup2(quiet, 1);
      const char* argv[] = {"/proc/self/exe",
                            "--gtest_filter=ReproducibleArchive.ChildWritesTheFixture", nullptr};
      ::execv("/proc/self/exe", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(path, std::ios::binary);
    outputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Two empty outputs would compare equal, so their size is checked first.
  ASSERT_GT(outputs[0].size(), 1000u);
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(outputs[0], Build(Fixture()));  // and this process, with the files given reversed
  auto reversed = Fixture();
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(Build(reversed), outputs[0]);
}

TEST(ReproducibleArchive, RecordsOnlyWhatTheContentDecides) {
  const auto files = Fixture();
  const std::string zip = Build(files);
  auto reader = Reader::OpenBytes(zip);
  ASSERT_TRUE(reader) << reader.error().Text();
  std::vector<std::string> names;
  for (const ZipEntry& e : (*reader)->entries()) names.push_back(e.name);
  // Byte order: upper case before lower case, UTF-8 last.
  EXPECT_EQ(names, (std::vector<std::string>{"SKILL.md", "Zeta", "bin/noise", "docs/说明.md",
                                             "empty.txt", "scripts/run.sh"}));
  std::map<std::string, std::string> want(files.begin(), files.end());
  for (size_t i = 0; i < names.size(); ++i) {
    const ZipEntry& e = (*reader)->entries()[i];
    EXPECT_EQ(e.creator_version, 0x0314) << e.name;
    EXPECT_EQ(e.UnixMode(), 0100600u) << e.name;
    EXPECT_EQ(e.method, 8) << e.name;
    // Exact equality also shows that bit 3, the data descriptor flag, is clear.
    EXPECT_EQ(e.flags, e.name == "docs/说明.md" ? 0x0800 : 0) << e.name;
    auto content = (*reader)->ReadAll(i, 1 << 20);
    ASSERT_TRUE(content) << content.error().Text();
    EXPECT_EQ(*content, want.at(e.name));

    // The local header: no time, no extra field, sizes in place.
    const size_t at = e.local_header_offset;
    ASSERT_EQ(zip.compare(at, 4, "PK\x03\x04"), 0);
    EXPECT_EQ(Le16(zip, at + 10), 0);
    EXPECT_EQ(Le16(zip, at + 12), 0);
    EXPECT_EQ(Le16(zip, at + 28), 0);
  }
  // The central headers: no time, no extra field, no comment.
  size_t at = zip.find("PK\x01\x02");
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(zip.compare(at, 4, "PK\x01\x02"), 0);
    // The creator version comes first in a central header, so time, date and extra length sit two
    // bytes later than in a local one: 12, 14 and 30, not 10, 12 and 28.
    EXPECT_EQ(Le16(zip, at + 12), 0);
    EXPECT_EQ(Le16(zip, at + 14), 0);
    EXPECT_EQ(Le16(zip, at + 30), 0);
    EXPECT_EQ(Le16(zip, at + 32), 0);
    // The name length is enough here because the extra and comment lengths are expected to be 0:
    // the header of Zeta takes 46 + 4 = 50 bytes.
    at += 46 + Le16(zip, at + 28);
  }
  EXPECT_EQ(zip.compare(at, 4, "PK\x05\x06"), 0);
  EXPECT_EQ(zip.size(), at + 22);

  // One byte of content more changes the archive.
  auto changed = files;
  changed[0].second += "x";
  EXPECT_NE(Build(changed), zip);
}

TEST(ReproducibleArchive, ManyEntriesGetZip64EndRecords) {
  std::vector<std::string> names;
  for (int i = 0; i < 65536; ++i) names.push_back("f/" + std::to_string(i));
  std::vector<FileEntry> entries;
  // Views are taken only once names is full; growing it would move the short strings and leave
  // earlier views dangling.
  for (const std::string& n : names) entries.push_back({n, "x"});
  auto zip = ReproducibleArchive(entries);
  ASSERT_TRUE(zip) << zip.error().Text();
  auto reader = Reader::OpenBytes(*zip);
  ASSERT_TRUE(reader) << reader.error().Text();
  ASSERT_EQ((*reader)->entries().size(), 65536u);
  EXPECT_EQ(*(*reader)->ReadAll(65535, 10), "x");
}

TEST(ReproducibleArchive, RefusesBadAndRepeatedNames) {
  for (std::string_view bad : {"", "/abs", "a/../b", "a//b", "a\\b"}) {
    const std::vector<FileEntry> entries = {{bad, "x"}};
    auto zip = ReproducibleArchive(entries);
    ASSERT_FALSE(zip) << bad;
    EXPECT_TRUE(zip.error().Is(kErrInvalidEntryName)) << bad;
  }
  // The two "a" entries are not neighbours, so comparing adjacent input would miss them.
  const std::vector<FileEntry> twice = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
  EXPECT_FALSE(ReproducibleArchive(twice));
  auto empty = ReproducibleArchive({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 22u);
}

}  // namespace
}  // namespace zolvex::ziparchive
