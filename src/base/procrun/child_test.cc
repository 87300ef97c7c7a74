/*
 * Runs small real programs (sh, cat, sleep) through Child::Start and checks pipes, partial writes,
 * killing, the handed-over descriptor and start errors. Most cases write to the child, read its
 * output to end of file and then compare the text from Wait. Reading to the end before Wait
 * matters, since a child blocked on a full output pipe would not exit.
 */
#include "base/procrun/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "base/procrun/runner.h"

namespace zolvex::procrun {
namespace {

// The child gets just this environment, and bare names such as "sh" are looked up on its PATH.
std::vector<std::string> Env() { return {"PATH=/usr/bin:/bin"}; }

TEST(ChildTest, PipesBothWaysAndTheExitText) {
  std::mutex mu;
  std::string err;
  auto child = Child::Start({"sh",
                             {"-c", "read line; echo \"got $line\"; echo oops >&2; exit 3"},
                             {},
                             Env(),
                             [&](std::string_view chunk) {
                               // The callback runs on the child's reader thread, not on the test
                               // thread.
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
  EXPECT_EQ((*child)->Wait(), "exit status 3");
  child->reset();  // joins the standard error reader
  // Read without the lock, which is sound because the reset above has joined the one thread that
  // writes it.
  EXPECT_EQ(err, "oops\n");
}

// A write that must not wait takes what fits and leaves the rest; a
// whole write afterwards still waits for room, and nothing is lost.
TEST(ChildTest, TryWriteTakesWhatFitsAndWriteAllStillWaits) {
  auto child = Child::Start({"cat", {}, {}, Env(), nullptr});
  ASSERT_TRUE(child) << child.error().Text();
  // 4 MiB is far more than two default pipes hold, so the write must stop short. The repeating
  // alphabet lets the final comparison notice lost or reordered bytes.
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  // cat copies into its standard output, which nobody reads yet: both pipes
  // fill and the write stops short.
  size_t sent = 0;
  for (;;) {
    auto n = (*child)->TryWrite(std::string_view(data).substr(sent));
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    sent += *n;
  }
  ASSERT_GT(sent, 0u);
  ASSERT_LT(sent, data.size());
  std::string out;
  // The drain has to run before WriteAll: with both pipes full and no reader, cat could not take
  // more input and the write would wait forever.
  std::jthread drain([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read((*child)->StdoutFd(), buf, sizeof buf)) > 0;) out.append(buf, n);
  });
  ASSERT_TRUE((*child)->WriteAll(std::string_view(data).substr(sent)));
  (*child)->CloseStdin();
  // cat exits once its input is closed and used up; that ends the drain's read loop, and after the
  // join out can be read from this thread.
  drain.join();
  EXPECT_EQ(out.size(), data.size());
  EXPECT_TRUE(out == data);
  EXPECT_EQ((*child)->Wait(), "");
  EXPECT_FALSE((*child)->TryWrite("x"));
}

TEST(ChildTest, KillEndsTheGroupAndWritesThenFail) {
  auto child = Child::Start({"sleep", {"30"}, {}, Env(), nullptr});
  ASSERT_TRUE(child) << child.error().Text();
  (*child)->Kill();
  EXPECT_EQ((*child)->Wait(), "signal: Killed");
  // The killed child's read end is closed, so the write comes back as an error; SIGPIPE is ignored
  // since Start.
  EXPECT_FALSE((*child)->WriteAll("x\n"));
  (*child)->Kill();  // after reaping: nothing is signalled
}

TEST(ChildTest, HandsOverOneDescriptorAsThreeAndNothingElse) {
  int handed[2], kept[2];
  ASSERT_EQ(::pipe2(handed, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
  ChildOptions options{"sh", {"-c", "echo via3 >&3; ls /proc/self/fd"}, {}, Env(), nullptr};
  options.output_to_stderr = true;
  options.pass_fd = handed[1];
  auto child = Child::Start(options);
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_EQ((*child)->StdoutFd(), -1);
  ::close(handed[1]);
  std::string got;
  char buf[64];
  // The loop ends when no write end is left: this process closed its copy above, and the child's
  // goes away when it exits.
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
  // A bare name that the search misses carries this second identity beside the general one.
  EXPECT_TRUE(child.error().Is(kErrNotOnSearchPath));
}

}  // namespace
}  // namespace zolvex::procrun
