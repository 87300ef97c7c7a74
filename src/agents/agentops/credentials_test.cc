/*
 * Runs the credential functions against real temporary folders and judges both their answers and
 * what they leave on disk, read back through Content and Mode. Each test or table case has its own
 * folder, since the token cache behind the checks lasts as long as the process and is keyed by
 * path. The tests of changed files sleep past the two-second settling time first, so that a token
 * is cached before its file changes. Host token checks pass a FixedEnv, which keeps the
 * surrounding environment from deciding the result.
 */
#include "agents/agentops/credentials.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"

namespace zolvex::agentops {
namespace {

// The mask drops the file type bits, so the result compares directly with 0600. When stat fails,
// the expectation records it and the zeroed st gives 0.
mode_t Mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The fallback text is not hexadecimal, so a file that cannot be read fails the token patterns
// with a readable message.
std::string Content(const std::filesystem::path& p) { return ReadFile(p).value_or("<missing>"); }

TEST(CredentialsTest, EnsureOnAnEmptyFolderMakesBothTokensOnce) {
  testing::TempDir dir;
  EnsureAgentCredentials(dir.path());
  std::string owner = Content(dir / kOwnerTokenFile);
  std::string host = Content(dir / kHostTokenFile);
  EXPECT_TRUE(RE2::FullMatch(owner, "[0-9a-f]{64}")) << owner;
  EXPECT_TRUE(RE2::FullMatch(host, "[0-9a-f]{48}")) << host;
  EXPECT_EQ(Mode(dir / kOwnerTokenFile), 0600u);
  EXPECT_EQ(Mode(dir / kHostTokenFile), 0600u);
  // EnsureAgentCredentials tries to tighten the registry too, but RestrictExisting returns when
  // lstat finds nothing.
  EXPECT_FALSE(PathExists(dir / kClientRegistryFile));

  // Well-formed tokens must survive a second call: a new one would shut out programs that already
  // hold the old one.
  EnsureAgentCredentials(dir.path());
  EXPECT_EQ(Content(dir / kOwnerTokenFile), owner);
  EXPECT_EQ(Content(dir / kHostTokenFile), host);
  // Only the two token files are there: no temporary file was left.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2);
}

TEST(CredentialsTest, MalformedTokenFilesAreMadeAnew) {
  // `kept` is true when the trimmed content already is a token: 47 characters miss the length and
  // capital letters the alphabet, while the blank and newline around 48 b's are trimmed off before
  // the check.
  struct Case {
    std::string content;
    bool kept;
  } cases[] = {
      {"", false},
      {"  \n", false},
      {std::string(47, 'a'), false},
      {std::string(48, 'A'), false},
      {" " + std::string(48, 'b') + "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.content + "]");
    testing::TempDir dir;
    ASSERT_TRUE(WriteFileAtomic(dir / kHostTokenFile, c.content, {.mode = 0644}));
    EnsureAgentCredentials(dir.path());
    std::string host = Content(dir / kHostTokenFile);
    if (c.kept) {
      // The blank and newline stay in the file: trimming happens on reading, and a usable token is
      // not rewritten.
      EXPECT_EQ(host, c.content);
      // Tightened in place.
      EXPECT_EQ(Mode(dir / kHostTokenFile), 0600u);
      EXPECT_TRUE(HostTokenMatches(dir.path(), " " + std::string(48, 'b'), FixedEnv({})));
    } else {
      EXPECT_TRUE(RE2::FullMatch(host, "[0-9a-f]{48}")) << host;
      EXPECT_TRUE(HostTokenMatches(dir.path(), host, FixedEnv({})));
    }
  }
}

TEST(CredentialsTest, OwnerTokenChecks) {
  testing::TempDir dir;
  // A blank file is replaced at the first check.
  ASSERT_TRUE(WriteFileAtomic(dir / kOwnerTokenFile, "\n"));
  // An empty token is refused, but only after EnsureOwnerToken has run, so the file read next
  // already holds a new token.
  EXPECT_FALSE(OwnerTokenMatches(dir.path(), ""));
  std::string token = Content(dir / kOwnerTokenFile);
  ASSERT_TRUE(RE2::FullMatch(token, "[0-9a-f]{64}")) << token;
  EXPECT_TRUE(OwnerTokenMatches(dir.path(), token));
  // Owner tokens are not trimmed: 65 characters against 64 already fail the size comparison.
  EXPECT_FALSE(OwnerTokenMatches(dir.path(), token + " "));
  EXPECT_FALSE(OwnerTokenMatches(dir.path(), token.substr(1)));
  // Refused before a path is built; an empty folder would otherwise give the bare file name,
  // relative to the working directory.
  EXPECT_FALSE(OwnerTokenMatches("", token));
  // A hand-written token of another form is not a token.
  ASSERT_TRUE(WriteFileAtomic(dir / kOwnerTokenFile, "hunter2"));
  EXPECT_FALSE(OwnerTokenMatches(dir.path(), "hunter2"));
  EXPECT_NE(Content(dir / kOwnerTokenFile), "hunter2");
}

// Writes `bytes` over the file in place: same inode, and for a token of
// the same form the same size.
void RewriteInPlace(const std::filesystem::path& p, std::string_view bytes) {
  // O_TRUNC keeps the inode, so for a token of equal length only the file's times can reveal the
  // change. Without O_CREAT a missing file fails here.
  const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::close(fd), 0);
}

TEST(CredentialsTest, AChangedTokenFileCountsFromTheNextCheck) {
  const std::string a(64, 'a'), b(64, 'b');
  enum class Change { kInPlace, kRenamed, kDeleted };
  struct Case {
    const char* name;
    Change change;
    bool settled;  // the file unchanged for a while before its first check
  } cases[] = {
      {"rewritten in place", Change::kInPlace, true},
      {"replaced by rename", Change::kRenamed, true},
      {"deleted", Change::kDeleted, true},
      {"rewritten in place at once after it was written", Change::kInPlace, false},
      {"replaced at once after it was written", Change::kRenamed, false},
  };
  // The folders are made together and kept until the test ends, so that one sleep ages the files
  // of all cases.
  std::vector<std::unique_ptr<testing::TempDir>> dirs;
  for ([[maybe_unused]] const Case& c : cases) {
    dirs.push_back(std::make_unique<testing::TempDir>());
    ASSERT_TRUE(WriteCredentialFile(*dirs.back() / kOwnerTokenFile, a));
  }
  // Older than a coarse file-system clock's tick, so its check may be kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::filesystem::path dir = dirs[i]->path(), file = dir / kOwnerTokenFile;
    if (!c.settled) {
      // Writing the token again gives the file fresh times, which puts it back inside the
      // two-second window.
      ASSERT_TRUE(WriteCredentialFile(file, a));
    }
    // For a settled file the first check stores the token and the next two are answered from the
    // cache. A file just written is read again each time.
    for (int check = 0; check < 3; ++check) ASSERT_TRUE(OwnerTokenMatches(dir, a));
    switch (c.change) {
      case Change::kInPlace:
        RewriteInPlace(file, b);
        break;
      case Change::kRenamed:
        // The temporary file exists beside the old one until the rename, so the two inodes differ
        // even when the sizes agree.
        ASSERT_TRUE(WriteCredentialFile(file, b));
        break;
      case Change::kDeleted:
        ASSERT_EQ(::unlink(file.c_str()), 0);
        break;
    }
    // This has to be the first check after the change: a settled file's cached entry still holds
    // `a`, and only the new stat can rule it out.
    EXPECT_FALSE(OwnerTokenMatches(dir, a));
    if (c.change == Change::kDeleted) {
      // The check made a new token, which counts at once.
      std::string made = Content(file);
      ASSERT_TRUE(RE2::FullMatch(made, "[0-9a-f]{64}")) << made;
      EXPECT_NE(made, a);
      EXPECT_TRUE(OwnerTokenMatches(dir, made));
    } else {
      EXPECT_TRUE(OwnerTokenMatches(dir, b));
      EXPECT_EQ(Content(file), b);
    }
  }
}

TEST(CredentialsTest, AChangedHostTokenFileCountsFromTheNextCheck) {
  testing::TempDir dir;
  const std::string a(48, 'a'), b(48, 'b');
  ASSERT_TRUE(WriteCredentialFile(dir / kHostTokenFile, a));
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_TRUE(HostTokenMatches(dir.path(), a, FixedEnv({})));
  RewriteInPlace(dir / kHostTokenFile, b);
  EXPECT_FALSE(HostTokenMatches(dir.path(), a, FixedEnv({})));
  EXPECT_TRUE(HostTokenMatches(dir.path(), b, FixedEnv({})));
  ASSERT_EQ(::unlink((dir / kHostTokenFile).c_str()), 0);
  // Unlike the owner check, a host check makes no token: the deleted file gives an empty expected
  // token, which matches nothing.
  EXPECT_FALSE(HostTokenMatches(dir.path(), b, FixedEnv({})));
}

TEST(CredentialsTest, HostTokenFromTheEnvironmentReplacesTheFile) {
  testing::TempDir dir;
  EnsureAgentCredentials(dir.path());
  std::string file_token = Content(dir / kHostTokenFile);
  EXPECT_TRUE(HostTokenMatches(dir.path(), file_token, FixedEnv({})));
  // The variable's value is trimmed but needs no token form, so a text that is not hexadecimal
  // serves here.
  auto env = FixedEnv({{"ZOLVEX_AGENT_HOST_TOKEN", " from-env "}});
  EXPECT_FALSE(HostTokenMatches(dir.path(), file_token, env));
  EXPECT_TRUE(HostTokenMatches(dir.path(), "from-env", env));
  // With the variable set the file is not consulted, so an empty folder path does no harm.
  EXPECT_TRUE(HostTokenMatches("", " from-env ", env));
  EXPECT_FALSE(HostTokenMatches(dir.path(), "  ", env));
  EXPECT_FALSE(HostTokenMatches("", file_token, FixedEnv({})));
}

TEST(CredentialsTest, WriteIntoAMissingFolderFailsWithoutALeftover) {
  testing::TempDir dir;
  EXPECT_FALSE(WriteCredentialFile(dir / "missing" / kOwnerTokenFile, "x"));
  // WriteCredentialFile takes any bytes; the token form is checked on reading.
  ASSERT_TRUE(WriteCredentialFile(dir / kOwnerTokenFile, "abc"));
  EXPECT_EQ(Content(dir / kOwnerTokenFile), "abc");
  EXPECT_EQ(Mode(dir / kOwnerTokenFile), 0600u);
}

}  // namespace
}  // namespace zolvex::agentops
