/*
 * Starts real programs, mostly short shell scripts, through Run and checks the Outcome or error
 * that comes back. Scripts whose descendants must die print a process id, an output callback or
 * the captured output hands it to the test, and /proc then shows whether that process has ended.
 * The callback also serves as a synchronisation point: cancelling, killing or releasing a child
 * waits until its first output proves it is running. Some tests change process-wide state such as
 * environment variables or the temporary folder, and undo it before asserting, since a failed
 * ASSERT returns at once.
 */
#include "base/procrun/runner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/kernel/temp_folder.h"
#include "base/testing/gate.h"
#include "base/testing/temp_dir.h"

namespace zolvex::procrun {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The slash in the program path skips the PATH lookup, and the script travels as one argument, so
// only the child's shell parses it. Tests adjust the returned Options before running them.
Options Sh(std::string script) {
  Options o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

// True once the process is gone or a zombie awaiting its new parent.
bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The process name stands in parentheses and may itself hold spaces or parentheses, so the last
  // one is the anchor. In "42 (sleep) Z 1" it is at index 9 and the state letter at 11.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A grandchild is not this process's to wait for, and it may still be ending when Run returns, so
// its state is polled for up to ten seconds. False means it was still alive at the end.
bool WaitEnded(pid_t pid) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (ProcessEnded(pid)) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(RunTest, CollectsBothStreamsAndExitCode) {
  // The namespace is spelled out because a test body is a member of a class derived from
  // testing::Test, whose own Run would hide this one.
  auto r = procrun::Run(Context::Background(), Sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->Succeeded());
  EXPECT_EQ(r->ExitText(), "exit status 3");
}

TEST(RunTest, StdinIsEmptyAndWorkingFolderIsUsed) {
  testing::TempDir dir;
  Options o = Sh("cat; pwd");
  o.working_dir = dir.path();
  auto r = procrun::Run(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().Text();
  // An exact match also proves that cat met end of input and printed nothing. The canonical form
  // is needed because the shell, given no PWD, reports the folder with symbolic links resolved.
  EXPECT_EQ(r->out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunTest, GivenStdinIsReadWholeEvenWhenLargerThanAPipe) {
  // Larger than a pipe's buffer, with a NUL: a naive write before the
  // child reads would stall.
  std::string data = std::string("a\0b", 3) + std::string(300000, 'x');
  Options o = Sh("wc -c");
  o.stdin_data = data;
  auto r = procrun::Run(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().Text();
  // stoul skips any padding wc puts before the number and stops at the newline; the expected count
  // is 3 + 300000 = 300003.
  EXPECT_EQ(std::stoul(r->out), data.size());

  // A child that ignores its input still ends normally.
  Options quiet = Sh("echo done");
  quiet.stdin_data = data;
  auto q = procrun::Run(Context::Background(), quiet);
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(q->out, "done\n");

  // Comparing the bytes themselves shows the NUL survives both ways. The 300003 bytes stay below
  // the default cap of 1048576, so nothing is cut.
  Options echo = Sh("cat");
  echo.stdin_data = data;
  auto e = procrun::Run(Context::Background(), echo);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->out, data);
}

TEST(RunTest, OutputBeyondTheCapIsDrainedAndDropped) {
  // Both amounts exceed what a pipe holds by default, so a reader that stopped at its cap would
  // leave head blocked and the run would never finish.
  Options o = Sh("head -c 3000000 /dev/zero; head -c 500000 /dev/zero >&2; echo done >&2");
  o.stdout_cap = 1000;
  o.stderr_cap = 10;
  size_t seen = 0;
  o.on_output = [&](Stream s, std::string_view chunk) {
    if (s == Stream::kStdout) seen += chunk.size();
  };
  auto r = procrun::Run(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Succeeded());
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->out_truncated);
  EXPECT_EQ(r->err.size(), 10u);
  EXPECT_TRUE(r->err_truncated);
  // The callback sees chunks before capping, so it counts all 3000000 bytes although only 1000 are
  // kept.
  EXPECT_EQ(seen, 3000000u);
}

TEST(RunTest, EnvironmentIsCleaned) {
  ::setenv("ZX_RUNNER_TEST_SECRET", "hunter2", 1);
  auto r = procrun::Run(Context::Background(), Sh("env"));
  ::unsetenv("ZX_RUNNER_TEST_SECRET");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_THAT(r->out, Not(HasSubstr("hunter2")));
  EXPECT_THAT(r->out, HasSubstr("PATH="));

  // With no PATH in the lookup a default one is supplied, while the absent TMPDIR is simply left
  // out. The proxy and key entries must vanish.
  auto env = CleanEnvironment(FixedEnv({{"HOME", "/h"},
                                        {"LC_CTYPE", "zh_CN.UTF-8"},
                                        {"XDG_CACHE_HOME", "/c"},
                                        {"HTTPS_PROXY", "http://p"},
                                        {"AWS_SECRET_ACCESS_KEY", "k"}}));
  EXPECT_THAT(
      env, ::testing::UnorderedElementsAre("HOME=/h", "LC_CTYPE=zh_CN.UTF-8", "XDG_CACHE_HOME=/c",
                                           "PATH=/usr/local/bin:/usr/bin:/bin"));
}

TEST(RunTest, ChildrenGetTheProcessTemporaryFolder) {
  // The folder a moved workspace switched to, not the environment's.
  SetProcessTempDir("/moved/cache/tmp");
  auto r = procrun::Run(Context::Background(), Sh("echo \"$TMPDIR\""));
  SetProcessTempDir("");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->out, "/moved/cache/tmp\n");
  // A second run shows that the folder is looked up for each run rather than remembered from the
  // first.
  auto again = procrun::Run(Context::Background(), Sh("echo \"$TMPDIR\""));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->out, ProcessTempDir() + "\n");
}

TEST(RunTest, OtherDescriptorsAreNotInherited) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // F_DUPFD takes the lowest free number from 157 up and leaves close-on-exec clear, so the copy
  // would survive exec unless the child closes it. The high number is easy to spot in the listing.
  int high = ::fcntl(fd, F_DUPFD, 157);
  ::close(fd);
  auto r = procrun::Run(Context::Background(), Sh("ls /proc/$$/fd"));
  ::close(high);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_THAT(r->out, Not(HasSubstr("157")));
}

TEST(RunTest, MissingProgramsAreNotFound) {
  testing::TempDir dir;
  std::string plain = (dir / "not-executable").string();
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);
  // The flag tells whether the error must also be kErrNotOnSearchPath: true only for the bare
  // name, false for paths with a slash and for the empty name.
  struct Case {
    std::string program;
    bool on_search_path;
  } cases[] = {{(dir / "missing").string(), false},
               {plain, false},
               {"zolvex-no-such-tool", true},
               {"", false}};
  for (const auto& c : cases) {
    Options o;
    o.program = c.program;
    auto r = procrun::Run(Context::Background(), o);
    ASSERT_FALSE(r) << c.program;
    EXPECT_TRUE(r.error().Is(kErrProgramNotFound)) << r.error().Text();
    EXPECT_EQ(r.error().Is(kErrNotOnSearchPath), c.on_search_path) << c.program;
  }
}

TEST(RunTest, CancelKillsTheWholeGroup) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<pid_t> grandchild{0};
  // A shell without job control keeps the background sleep in its own group, and wait keeps the
  // shell alive so that the cancel meets a run in progress.
  Options o = Sh("sleep 1000 & echo $!; wait");
  o.on_output = [&](Stream, std::string_view chunk) {
    grandchild = std::atoi(std::string(chunk).c_str());
    ctx.Cancel();
  };
  auto r = procrun::Run(ctx, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrCanceled)) << r.error().Text();
  ASSERT_GT(grandchild.load(), 0);
  EXPECT_TRUE(WaitEnded(grandchild.load()));
}

TEST(RunTest, TimeLimitEndsTheRunWithDeadlineExceeded) {
  Options o;
  o.program = "sleep";
  o.args = {"1000"};
  o.timeout = std::chrono::milliseconds(100);
  auto r = procrun::Run(Context::Background(), o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrDeadlineExceeded)) << r.error().Text();
}

TEST(RunTest, LeftoverGroupMembersEndWithTheLeader) {
  // The background child keeps stdout open; without ending the group the
  // run would wait for it.
  std::atomic<pid_t> grandchild{0};
  Options o = Sh("sleep 1000 & echo $!");
  o.on_output = [&](Stream, std::string_view chunk) {
    // Only the first chunk is taken, so later output could not overwrite the process id.
    if (!grandchild) grandchild = std::atoi(std::string(chunk).c_str());
  };
  auto r = procrun::Run(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().Text();
  // The leader had already exited with 0, so killing the rest of its group must not turn the
  // result into a failure.
  EXPECT_TRUE(r->Succeeded());
  EXPECT_TRUE(WaitEnded(grandchild.load()));
}

TEST(RunTest, KillLiveGroupsEndsRunsInProgress) {
  testing::Gate started;
  // The thread assigns this and the test reads it only after join, so no lock is needed.
  Result<Outcome> result = Fail("not run");
  std::thread t([&] {
    Options o = Sh("echo up; exec sleep 1000");
    o.on_output = [&](Stream, std::string_view) { started.Open(); };
    result = procrun::Run(Context::Background(), o);
  });
  // Output has arrived, so the child is running before the groups are killed; without this wait
  // the call could come too early and find nothing.
  ASSERT_TRUE(started.Wait());
  EXPECT_GE(KillLiveGroups(), 1);
  t.join();
  // No context ended here, so the kill is reported as an Outcome with a signal, not as an error.
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->signal, SIGKILL);
}

TEST(LookPathTest, TakesRegularExecutablesFromAbsoluteEntries) {
  testing::TempDir dir;
  // Folders normally carry execute bits, so a check of permissions alone would accept this one.
  std::filesystem::create_directories(dir / "a" / "tool");  // a folder, not a file
  std::filesystem::create_directories(dir / "b");
  std::ofstream(dir / "b" / "tool") << "x";
  ::chmod((dir / "b" / "tool").c_str(), 0644);
  std::filesystem::create_directories(dir / "c");
  std::ofstream(dir / "c" / "tool") << "x";
  ::chmod((dir / "c" / "tool").c_str(), 0755);
  std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string();
  // The leading colons give two empty entries and "relative" is not absolute, so all three are
  // skipped; a holds a folder, b a file without execute permission, and c wins.
  EXPECT_EQ(LookPath("tool", "::relative:" + a + ":" + b + ":" + c), c + "/tool");
  EXPECT_EQ(LookPath("tool", a + ":" + b), "");
  EXPECT_EQ(LookPath("", c), "");
}

TEST(RunTest, OutputGraceBoundsStreamsAnEscapedChildHolds) {
  // The grandchild leaves the group with its own session and keeps the
  // output pipe open long after the leader has gone.
  Options o = Sh("setsid sleep 30 & echo $!; echo done");
  // Far shorter than the 30 seconds for which the escaped sleep would hold the pipe open.
  o.output_grace = std::chrono::milliseconds(200);
  auto r = procrun::Run(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->stopped);
  // atoi stops at the newline, so "1234\ndone\n" gives 1234.
  const pid_t escaped = std::atoi(r->out.c_str());
  EXPECT_THAT(r->out, HasSubstr("done\n"));
  ASSERT_GT(escaped, 0);
  ::kill(escaped, SIGKILL);
  // Run could not reach this process outside the group, so the test ends it itself instead of
  // leaving it to sleep on.
  EXPECT_TRUE(WaitEnded(escaped));
}

TEST(RunTest, AStoppedRunKeepsItsOutputWithGrace) {
  Options o = Sh("echo before; exec sleep 30");
  o.output_grace = std::chrono::seconds(2);
  o.timeout = std::chrono::milliseconds(300);
  auto r = procrun::Run(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->out, "before\n");
  // The same run without a grace period must discard the output and report the time limit as an
  // error.
  o.output_grace.reset();
  auto plain = procrun::Run(Context::Background(), o);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Is(kErrDeadlineExceeded));
}

TEST(RunTest, NoCoreDumpsSetsTheChildsCoreLimit) {
  // The child reads its limits only once the run has begun reading its
  // output, which is after the limit was set.
  testing::TempDir dir;
  const std::string go = (dir.path() / "go").string();
  Options o =
      Sh("echo ready; while [ ! -e '" + go + "' ]; do sleep 0.01; done; ulimit -c; ulimit -Hc");
  // The temporary stream creates the empty file and closes it at once, which releases the script's
  // loop.
  o.on_output = [&](Stream, std::string_view chunk) {
    if (chunk.find("ready") != std::string_view::npos) std::ofstream{go};
  };
  o.no_core_dumps = true;
  auto r = procrun::Run(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().Text();
  // The two zeros are the soft and the hard limit; with the hard one at 0 an unprivileged child
  // cannot raise it again.
  EXPECT_EQ(r->out, "ready\n0\n0\n");
}

}  // namespace
}  // namespace zolvex::procrun
