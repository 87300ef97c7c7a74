// A helper program run as a real child for tests that race or kill a
// second process: its standard input and output are pipes, so the test
// reads the child's first line (its "ready") and ends it by closing the
// input or with SIGKILL. ReportAndHold is the child's side.
//
// One test thread drives a ChildProcess.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolvex::testing {

class ChildProcess {
 public:
  // `env` entries ("NAME=value") are added to, or replace those of, the
  // test's own environment for this child only.
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line the child prints, without its line break.
  std::string Line();
  // Writes `bytes` whole on the child's standard input; false once it is
  // closed.
  bool Write(std::string_view bytes);
  // Closes the child's standard input, its signal to end, and returns.
  void CloseInput();
  // SIGKILL, then reaped, so the pid no longer names a zombie.
  void Kill();
  // Waits up to `limit` for the child to end by itself: the signal that
  // ended it, 0 for an exit, or nothing while it still runs.
  std::optional<int> WaitForEnd(std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }

 private:
  void Reap();
  pid_t pid_ = -1;
  bool reaped_ = false;
  int end_signal_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  // What was read past the last line returned.
  std::string read_;
};

// Child side: prints `line` and a line break, then blocks until its
// standard input closes.
void ReportAndHold(const std::string& line);

}  // namespace zolvex::testing
