/*
 * Runs the folder functions against real processes, since their answers come from process ids and
 * start times that cannot be made up. Forked children serve as owners that still run, wait as
 * zombies or are gone. Names built by hand carry those owners into the parsing and sweep tests,
 * and each test that touches the disk works in its own temporary folder. In the sweep test an
 * owner's start time has to be read before its process ends.
 */
#include "base/kernel/run_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/temp_dir.h"

namespace zolvex {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

// A process of another program that stays until Release; its pid is then
// gone (reaped), so a folder naming it names a run that ended.
class OtherProcess {
 public:
  // The child blocks in read until the last write end of the pipe closes. It closes its own copy
  // first, or that copy would keep the read waiting for good. A child forked later inherits this
  // object's write end too, so objects alive together must be released in reverse order of
  // construction, as destructors do. When pipe or fork fails, pid() stays at -1, which the tests
  // assert against.
  OtherProcess() {
    if (::pipe(hold_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(hold_[1]);
      char c;
      [[maybe_unused]] ssize_t n = ::read(hold_[0], &c, 1);
      ::_exit(0);
    }
    ::close(hold_[0]);
  }
  ~OtherProcess() { Release(); }
  void Release() {
    // Makes a second call, such as the destructor's after an explicit Release, do nothing.
    if (pid_ <= 0) return;
    ::close(hold_[1]);
    // Waiting reaps the child; until then it would linger as a zombie that still holds its pid.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // From here pid() no longer names the child, so a caller that needs the id copies it before
    // Release.
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  int hold_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Builds a name for an owner of the test's choosing: "zolvex-render-", 4242 and 987654 give
// "zolvex-render-4242-987654-aB3xYz". The ending has six characters, as many as mkdtemp fills in.
std::string OwnedName(std::string_view prefix, pid_t pid, uint64_t start) {
  return std::string(prefix) + std::to_string(pid) + "-" + std::to_string(start) + "-aB3xYz";
}

TEST(RunFolderTest, MadeFolderNamesThisProcessAndIsPrivate) {
  testing::TempDir tmp;
  auto made = MakeRunFolder(tmp.path(), "zolvex-render-");
  ASSERT_TRUE(made) << made.error().Text();
  const fs::path path(*made);
  EXPECT_EQ(path.parent_path(), tmp.path());
  const std::string name = path.filename().string();
  EXPECT_TRUE(name.starts_with("zolvex-render-")) << name;
  auto owner = RunFolderOwnerOf(name);
  ASSERT_TRUE(owner) << name;
  EXPECT_EQ(owner->pid, ::getpid());
  // An empty optional equals no number, so this also fails when the start time cannot be read.
  EXPECT_EQ(owner->start, RunningProcessStart(::getpid()));
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A missing parent is an error; it is not created.
  EXPECT_FALSE(MakeRunFolder(tmp.path() / "missing", "zolvex-render-"));
}

TEST(RunFolderTest, OwnerIsReadOnlyFromNamesMadeThatWay) {
  struct Case {
    std::string name;
    bool owned;
    pid_t pid;
    uint64_t start;
  };
  // The prefix may hold dashes itself, so the two numbers are those just before the random part:
  // "zolvex-replacement-final-7-1-000000" gives 7 and 1. Zero is refused for either number, and
  // 99999999999 does not fit a 32-bit pid_t.
  const Case cases[] = {
      {"zolvex-render-4242-987654-aB3xYz", true, 4242, 987654},
      {"zolvex-replacement-final-7-1-000000", true, 7, 1},
      // What mkdtemp made before folders named their owner.
      {"zolvex-render-aB3xYz", false, 0, 0},
      {"zolvex-replacement-final-123456", false, 0, 0},
      {"zolvex-media-12-345678", false, 0, 0},
      {"zolvex-media-x12-345-aB3xYz", false, 0, 0},
      {"zolvex-media-12-34x-aB3xYz", false, 0, 0},
      {"zolvex-media-12-345-aB3xY", false, 0, 0},
      {"zolvex-media-0-345-aB3xYz", false, 0, 0},
      {"zolvex-media-12-0-aB3xYz", false, 0, 0},
      {"zolvex-media-99999999999-5-aB3xYz", false, 0, 0},
  };
  for (const Case& c : cases) {
    auto owner = RunFolderOwnerOf(c.name);
    ASSERT_EQ(owner.has_value(), c.owned) << c.name;
    if (!owner) continue;
    EXPECT_EQ(owner->pid, c.pid) << c.name;
    EXPECT_EQ(owner->start, c.start) << c.name;
  }
}

TEST(RunFolderTest, RunningProcessStartIsNothingForAZombieOrAGoneProcess) {
  ASSERT_TRUE(RunningProcessStart(::getpid()));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  // Exited and not reaped: a zombie runs no more.
  siginfo_t info{};
  // WNOWAIT leaves the exited child unreaped, so it is surely a zombie at the next check; a plain
  // wait would have removed it.
  ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(RunningProcessStart(pid));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(RunningProcessStart(pid));
  EXPECT_FALSE(RunningProcessStart(0));
}

TEST(RunFolderTest, SweepRemovesOnlyTheFoldersOfRunsThatAreGone) {
  testing::TempDir tmp;
  const uint64_t own_start = *RunningProcessStart(::getpid());
  OtherProcess live;
  ASSERT_GT(live.pid(), 0);
  const auto live_start = RunningProcessStart(live.pid());
  ASSERT_TRUE(live_start);
  OtherProcess ended;
  ASSERT_GT(ended.pid(), 0);
  // Read while the child still runs, because a process that has ended gives no start time.
  const auto ended_start = RunningProcessStart(ended.pid());
  ASSERT_TRUE(ended_start);
  const pid_t ended_pid = ended.pid();
  ended.Release();

  auto own = MakeRunFolder(tmp.path(), "zolvex-media-");
  ASSERT_TRUE(own);
  const std::string gone = OwnedName("zolvex-render-", ended_pid, *ended_start);
  // This process's id with another start time: a run before a reboot or
  // one whose id was given out again.
  const std::string recycled = OwnedName("zolvex-whisper-", ::getpid(), own_start + 1);
  // A program of another workspace sharing the temporary folder.
  const std::string other = OwnedName("zolvex-replacement-final-", live.pid(), *live_start);
  // The last two must survive: one records no owner, the other has a gone owner but lacks the
  // "zolvex-" beginning.
  for (const std::string& name : {gone, recycled, other, std::string("zolvex-render-aB3xYz"),
                                  OwnedName("unrelated-", ended_pid, *ended_start)}) {
    fs::create_directories(tmp.path() / name / "inner");
    std::ofstream(tmp.path() / name / "inner" / "src-0.mp4") << "bytes";
  }
  // Neither a plain file nor a link is a work folder, and a link is not
  // followed to what it names.
  const std::string file = OwnedName("zolvex-media-", ended_pid, *ended_start);
  std::ofstream(tmp.path() / file) << "x";
  fs::create_directories(tmp.path() / "target");
  const std::string link = OwnedName("zolvex-replacement-", ended_pid, *ended_start);
  fs::create_directory_symlink(tmp.path() / "target", tmp.path() / link);

  // The order of the returned names is left open, as directory listings promise none.
  EXPECT_THAT(RemoveGoneRunFolders(tmp.path()), UnorderedElementsAre(gone, recycled));
  EXPECT_FALSE(fs::exists(tmp.path() / gone));
  EXPECT_FALSE(fs::exists(tmp.path() / recycled));
  EXPECT_TRUE(fs::exists(*own));
  EXPECT_TRUE(fs::exists(tmp.path() / other / "inner" / "src-0.mp4"));
  EXPECT_TRUE(fs::exists(tmp.path() / "zolvex-render-aB3xYz"));
  EXPECT_TRUE(fs::exists(tmp.path() / OwnedName("unrelated-", ended_pid, *ended_start)));
  EXPECT_TRUE(fs::exists(tmp.path() / file));
  EXPECT_TRUE(fs::is_symlink(tmp.path() / link));
  EXPECT_TRUE(fs::exists(tmp.path() / "target"));

  // Once its owner ends, the other program's folder goes too.
  live.Release();
  // The first sweep's folders are gone by now, so just the newly ownerless one is reported.
  EXPECT_THAT(RemoveGoneRunFolders(tmp.path()), UnorderedElementsAre(other));
  EXPECT_TRUE(RemoveGoneRunFolders(tmp.path() / "missing").empty());
}

}  // namespace
}  // namespace zolvex
