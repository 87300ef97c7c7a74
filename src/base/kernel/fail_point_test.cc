#include "base/kernel/fail_point.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zolvex {
namespace {

struct PassResult {
  std::string marks;  // what the child wrote before it ended
  bool killed = false;
};

// Runs `points` in a fresh child with ZOLVEX_FAIL_POINT set to `armed`;
// the child writes each point's name after passing it, so the parent sees
// how far it got. The setting is read once per process, so each case needs
// its own child.
PassResult PassIn(const std::string& armed, const std::vector<std::string>& points) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("ZOLVEX_FAIL_POINT", armed.c_str(), 1);
    for (const std::string& p : points) {
      FailPoint(p);
      const std::string mark = p + ";";
      if (::write(fds[1], mark.data(), mark.size()) < 0) ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  PassResult run;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) run.marks.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return run;
}

TEST(FailPointTest, StopsAtTheArmedPassOfTheNamedPoint) {
  if (!FailPointsCompiledIn()) GTEST_SKIP() << "fail points are not compiled into this build";
  struct Case {
    std::string armed;
    std::vector<std::string> points;
    std::string marks;
    bool killed;
  };
  const std::vector<Case> cases = {
      {"", {"a", "a"}, "a;a;", false},
      {"a", {"b", "a", "b"}, "b;", true},
      {"a@2", {"a", "b", "a", "a"}, "a;b;", true},
      {"x,b@1", {"a", "b"}, "a;", true},
      // A count that does not read as a positive number stops at the first pass.
      {"a@0", {"a"}, "", true},
      {"a@zz", {"a"}, "", true},
      {"ab", {"a", "b"}, "a;b;", false},
      {",,", {"a"}, "a;", false},
  };
  for (const Case& c : cases) {
    const PassResult run = PassIn(c.armed, c.points);
    EXPECT_EQ(run.marks, c.marks) << c.armed;
    EXPECT_EQ(run.killed, c.killed) << c.armed;
  }
}

}  // namespace
}  // namespace zolvex
