/*
 * Starts a program with posix_spawn over two pipes and lets a test drive it. Line takes the
 * child's output through a buffer, Write and CloseInput feed and end its input, and Kill,
 * WaitForEnd and Reap share one record of how it ended. reaped_ guards the waits and the kill,
 * because the system may give a pid to another process once it has been waited for. The destructor
 * closes both pipes before it blocks in Reap, so a child that stops at end of input can end by
 * itself.
 */
#include "base/testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace zolvex::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  std::vector<std::string> merged;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // The "=" makes whole names compare: an added "PATH=/x" drops the inherited "PATH=/bin" but
    // keeps "PATHEXT=1".
    for (const std::string& add : env) replaced |= add.starts_with(std::string(name) + "=");
    if (!replaced) merged.emplace_back(entry);
  }
  for (std::string& add : env) merged.push_back(std::move(add));
  std::vector<char*> envp;
  for (auto& e : merged) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2], out[2];
  // The child gets its ends through dup2, which clears close-on-exec on descriptors 0 and 1.
  // Without the flag it would also inherit the write end of its own input and never see that input
  // end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  stdout_ = out[0];
}

ChildProcess::~ChildProcess() {
  CloseInput();
  if (stdout_ >= 0) ::close(stdout_);
  Reap();
}

std::string ChildProcess::Line() {
  for (;;) {
    if (const size_t end = read_.find('\n'); end != std::string::npos) {
      std::string line = read_.substr(0, end);
      read_.erase(0, end + 1);
      return line;
    }
    char chunk[65536];
    const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
    // At end of output, an unfinished last line is returned once; later calls return "", the same
    // as for an empty line.
    if (n <= 0) return std::exchange(read_, std::string());
    read_.append(chunk, static_cast<size_t>(n));
  }
}

bool ChildProcess::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = stdin_ < 0 ? -1 : ::write(stdin_, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ChildProcess::CloseInput() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

void ChildProcess::Kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
  Reap();
}

std::optional<int> ChildProcess::WaitForEnd(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_ || got < 0) {
      reaped_ = true;
      end_signal_ = got == pid_ && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      break;
    }
    // The child is looked at before the time, so even a limit of zero checks once.
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return end_signal_;
}

void ChildProcess::Reap() {
  if (pid_ > 0 && !reaped_) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    end_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
}

void ReportAndHold(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

}  // namespace zolvex::testing
