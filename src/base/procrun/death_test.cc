// Children of a process killed from outside: a helper process (this test
// program run again in the helper's mode) starts a run and a long-lived
// child, one of them from a thread that has ended, and is then SIGKILLed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/kernel/run_folder.h"
#include "base/procrun/child.h"
#include "base/procrun/runner.h"
#include "base/testing/child_process.h"
#include "base/testing/gate.h"

namespace zolvex::procrun {
namespace {

constexpr char kDeathHelperVariable[] = "ZX_PROCRUN_DEATH_HELPER";
constexpr char kDeathHelperLine[] = "children ";

template <class Pred>
bool HoldsWithin(std::chrono::milliseconds limit, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Run in the helper process only: prints "children <run pid> <child pid>
// <answered>" and holds until its standard input closes or it is killed.
TEST(ChildDeathHelper, HoldsARunAndAChildWhoseStartingThreadEnded) {
  if (std::getenv(kDeathHelperVariable) == nullptr) GTEST_SKIP() << "only run as a helper";
  Context ctx = Context::Background().WithCancel();
  testing::Gate running;
  std::atomic<pid_t> run_pid{0};
  std::thread run([&] {
    Options o;
    o.program = "/bin/sh";
    o.args = {"-c", "echo $$; exec sleep 300"};
    o.on_output = [&](Stream, std::string_view chunk) {
      if (run_pid.load() == 0) {
        run_pid = std::atoi(std::string(chunk).c_str());
        running.Open();
      }
    };
    (void)procrun::Run(ctx, o);
  });
  ASSERT_TRUE(running.Wait());

  // A long-lived child started from a thread that ends at once: the child
  // must live on while this process does.
  std::unique_ptr<Child> child;
  pid_t starter = 0;
  std::thread([&] {
    starter = ::gettid();
    auto started = Child::Start({"cat", {}, {}, {"PATH=/usr/bin:/bin"}, nullptr});
    if (started) child = std::move(*started);
  }).join();
  ASSERT_TRUE(child);
  // The thread's entry goes after the kernel has told its children.
  const std::string task = "/proc/self/task/" + std::to_string(starter);
  ASSERT_TRUE(
      HoldsWithin(std::chrono::seconds(10), [&] { return !std::filesystem::exists(task); }));
  ASSERT_TRUE(child->WriteAll("ping\n"));
  std::string answer;
  char c;
  while (answer.size() < 5 && ::read(child->StdoutFd(), &c, 1) == 1) answer += c;

  std::printf("%s%d %d %d\n", kDeathHelperLine, run_pid.load(), child->Pid(),
              answer == "ping\n" ? 1 : 0);
  std::fflush(stdout);
  testing::ReportAndHold("held");
  ctx.Cancel();
  run.join();
}

TEST(ChildDeathTest, ChildrenDieWithTheProcessKilledFromOutside) {
  testing::ChildProcess helper(
      {"/proc/self/exe", "--gtest_filter=ChildDeathHelper.*"},
      {std::string(kDeathHelperVariable) + "=1", "GTEST_TOTAL_SHARDS=1", "GTEST_SHARD_INDEX=0"});
  ASSERT_GT(helper.pid(), 0);
  std::string line;
  do {
    line = helper.Line();
  } while (!line.empty() && !line.starts_with(kDeathHelperLine));
  ASSERT_TRUE(line.starts_with(kDeathHelperLine)) << "the helper printed no children";
  std::istringstream fields(line.substr(sizeof kDeathHelperLine - 1));
  pid_t run_pid = 0, child_pid = 0;
  int answered = 0;
  fields >> run_pid >> child_pid >> answered;
  ASSERT_GT(run_pid, 0);
  ASSERT_GT(child_pid, 0);
  EXPECT_EQ(answered, 1) << "the child died with the thread that started it";
  const auto run_start = RunningProcessStart(run_pid);
  const auto child_start = RunningProcessStart(child_pid);
  ASSERT_TRUE(run_start);
  ASSERT_TRUE(child_start);

  helper.Kill();
  auto ended = [](pid_t pid, std::optional<uint64_t> start) {
    return RunningProcessStart(pid) != start;
  };
  EXPECT_TRUE(HoldsWithin(std::chrono::seconds(2), [&] {
    return ended(run_pid, run_start) && ended(child_pid, child_start);
  })) << "a child outlived its killed parent";
  // Nothing of a failed run stays behind.
  for (auto [pid, start] : {std::pair{run_pid, run_start}, std::pair{child_pid, child_start}}) {
    if (!ended(pid, start)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace zolvex::procrun
