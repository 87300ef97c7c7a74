/*
 * Spawns a program with its standard input and output on pipes, so that a test can wait for a line
 * from it and then kill it or let it end by closing its input.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

namespace zolvex::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv) {
  int in[2], out[2];
  // Close-on-exec keeps the pipe ends themselves out of the child; the copies dup2 makes on 0 and
  // 1 stay open there.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  stdout_ = out[0];
}

ChildProcess::~ChildProcess() {
  // Closed before reaping: end of input is what lets a child in ReportAndHold return.
  if (stdin_ >= 0) ::close(stdin_);
  if (stdout_ >= 0) ::close(stdout_);
  Reap();
}

std::string ChildProcess::Line() {
  std::string line;
  char c;
  while (::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void ChildProcess::Kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
  Reap();
}

void ChildProcess::Reap() {
  if (pid_ > 0 && !reaped_) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
  }
}

void ReportAndHold(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Output to a pipe is buffered in full, so without the flush the parent's Line would keep
  // waiting.
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

}  // namespace zolvex::testing
