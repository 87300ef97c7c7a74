/*
 * Runs real programs as child processes and checks the handle that Child::Start returns: both
 * pipes, the callback for standard error, killing, and the error for an unknown program. Wait
 * answers with text, empty after a clean exit. Where a test collects output, it reads to end of
 * file before calling Wait, so the child cannot stall on a full pipe.
 */
#include "procrun/child.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "procrun/runner.h"

namespace zolvex::procrun {
namespace {

std::vector<std::string> Env() { return {"PATH=/usr/bin:/bin"}; }

TEST(ChildTest, PipesBothWaysAndTheExitText) {
  std::mutex mu;
  std::string err;
  auto child = Child::Start({"sh",
                             {"-c", "read line; echo \"got $line\"; echo oops >&2; exit 3"},
                             {},
                             Env(),
                             [&](std::string_view chunk) {
                               std::lock_guard lock(mu);
                               err.append(chunk);
                             }});
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_TRUE((*child)->WriteAll("hello\n"));
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read((*child)->StdoutFd(), buf, sizeof buf)) > 0;) out.append(buf, n);
  EXPECT_EQ(out, "got hello\n");
  EXPECT_EQ((*child)->Wait(), "exit status 3");
  // A process can be reaped only once, so the repeated answer must come from what the first call
  // kept.
  EXPECT_EQ((*child)->Wait(), "exit status 3");
  child->reset();  // joins the standard error reader
  EXPECT_EQ(err, "oops\n");
}

TEST(ChildTest, KillEndsTheGroupAndWritesThenFail) {
  auto child = Child::Start({"sleep", {"30"}, {}, Env(), nullptr});
  ASSERT_TRUE(child) << child.error().Text();
  (*child)->Kill();
  EXPECT_EQ((*child)->Wait(), "signal: Killed");
  EXPECT_FALSE((*child)->WriteAll("x\n"));
  (*child)->Kill();  // after reaping: nothing is signalled
}

TEST(ChildTest, HandsOverOneDescriptorAsThreeAndNothingElse) {
  int handed[2], kept[2];
  ASSERT_EQ(::pipe2(handed, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
  ChildOptions options{"sh", {"-c", "echo via3 >&3; ls /proc/self/fd"}, {}, Env(), nullptr};
  // Standard output then has no pipe of its own, and the ls listing stays out of got, which
  // receives just what is written to descriptor 3.
  options.output_to_stderr = true;
  options.pass_fd = handed[1];
  auto child = Child::Start(options);
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_EQ((*child)->StdoutFd(), -1);
  ::close(handed[1]);
  std::string got;
  char buf[64];
  // End of file arrives only when no write end is open, so this process had to close its own copy
  // first.
  for (ssize_t n; (n = ::read(handed[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  EXPECT_EQ(got, "via3\n");
  EXPECT_EQ((*child)->Wait(), "");
  // The other pipe's write end never reached the child.
  ::close(kept[1]);
  EXPECT_EQ(::read(kept[0], buf, sizeof buf), 0);
  ::close(handed[0]);
  ::close(kept[0]);
}

TEST(ChildTest, UnknownProgramIsNotFound) {
  auto child = Child::Start({"no-such-program-here", {}, {}, Env(), nullptr});
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error().Is(kErrProgramNotFound));
  // One error answers to both kinds, so callers may test for either.
  EXPECT_TRUE(child.error().Is(kErrNotOnSearchPath));
}

}  // namespace
}  // namespace zolvex::procrun
