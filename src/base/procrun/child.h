// A long-lived child: the same start as Run (argument vector, a session and
// process group of its own, signals reset, every other descriptor closed,
// an explicit environment, killed when this process dies), but with pipes
// both ways that the caller keeps: it writes the child's standard input
// and reads its standard output as long as it likes. Standard error is
// drained by a thread of the child and handed to a callback chunk by
// chunk.
//
// Threading contract: WriteAll, TryWrite, CloseStdin, Kill and Wait may be
// called from different threads; writes of one thread never interleave with
// another's within one call. Kill never signals a reaped (possibly recycled) process
// id: the group is signalled only while the child has not been reaped.
// Wait reaps; the destructor kills the group and reaps when nobody did.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::procrun {

struct ChildOptions {
  std::string program;  // a path; a bare name is looked up on the env's PATH
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  std::vector<std::string> env;  // "NAME=value"; used as given
  std::function<void(std::string_view)> on_stderr;
  // The child writes its standard output and error straight to this
  // program's standard error: no pipes, StdoutFd is -1, on_stderr unused.
  bool output_to_stderr = false;
  // A descriptor of this process the child receives as descriptor 3
  // (a listening socket handed over); -1 for none.
  int pass_fd = -1;
};

class Child {
 public:
  static Result<std::unique_ptr<Child>> Start(const ChildOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The whole buffer, or the write error (EPIPE once the child is gone).
  Status WriteAll(std::string_view data);
  // What fits into the pipe now, without waiting: the number of bytes
  // written from the front of `data` (0 when the pipe is full), or the
  // write error. After the first call the pipe stays non-blocking on this
  // side; WriteAll still waits for room.
  Result<size_t> TryWrite(std::string_view data);
  void CloseStdin();
  // The read end of the child's standard output (owned by the child).
  int StdoutFd() const { return out_fd_; }
  // SIGKILL to the group while the child is not reaped.
  void Kill();
  // Blocks until the child has exited and reaps it; "exit status N",
  // "signal: NAME", or empty after exit status 0. Later calls return the
  // same text.
  std::string Wait();
  // Whether the child exits within `limit` (not reaped).
  bool WaitExitFor(std::chrono::nanoseconds limit);
  pid_t Pid() const { return pid_; }

 private:
  Child() = default;

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int pid_fd_ = -1;
  std::mutex in_mu_;
  bool in_nonblocking_ = false;  // under in_mu_
  std::mutex state_mu_;          // reaped_, exit_text_
  std::mutex wait_mu_;           // one waiter at a time
  bool reaped_ = false;
  std::string exit_text_;
  std::jthread err_reader_;
};

// Ignores SIGPIPE process-wide, once: a write to a dead child is an error
// value, never a signal that ends the program.
void IgnoreBrokenPipes();

}  // namespace zolvex::procrun
