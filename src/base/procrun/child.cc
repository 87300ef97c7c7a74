/*
 * Starts a child process, keeps the parent's ends of its pipes and manages its exit. Start
 * resolves the program, makes the pipes, spawns, closes the child's ends and launches a thread
 * that forwards standard error to the callback. Writers share in_mu_, while state_mu_ ties the
 * reaped flag to the signals that depend on it. Wait first waits without reaping and then reaps
 * under state_mu_, so Kill can act during the long wait and never after the process id is given
 * up.
 */
#include "base/procrun/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/procrun/runner.h"
#include "base/procrun/spawner.h"

namespace zolvex::procrun {
namespace {

// The first matching entry wins: "PATH=/usr/bin:/bin" gives "/usr/bin:/bin". Without an entry the
// result is empty, LookPath finds nothing, and a bare program name fails to start.
std::string EnvPath(const std::vector<std::string>& env) {
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) return e.substr(5);
  }
  return {};
}

// Turns a wait status into text: exit code 3 gives "exit status 3", death by SIGKILL gives
// "signal: Killed", and a clean exit gives an empty string.
std::string StatusText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? "" : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return "signal: " + std::string(name ? name : "unknown");
  }
  return "exit status unknown";
}

}  // namespace

void IgnoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Result<std::unique_ptr<Child>> Child::Start(const ChildOptions& options) {
  IgnoreBrokenPipes();
  std::string program = options.program;
  if (program.empty()) return Fail(Error::WithIdentity(Error::New("<empty>"), kErrProgramNotFound));
  // A name with a slash is taken as a path and skips the search.
  if (program.find('/') == std::string::npos) {
    std::string found = LookPath(program, EnvPath(options.env));
    if (found.empty()) {
      Error missing = Error::WithIdentity(Error::New(program + ": " + std::strerror(ENOENT)),
                                          kErrProgramNotFound);
      // The error carries both identities, so a caller can tell a failed search from a given path
      // that could not be started.
      return Fail(Error::WithIdentity(missing, kErrNotOnSearchPath));
    }
    program = found;
  }
  const bool piped = !options.output_to_stderr;
  // The value -1 marks a pipe that was not made; close_fd below skips it. The input pipe exists in
  // both modes.
  int in_pipe[2], out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return Fail(Error::Errno("pipe"));
  if (piped && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return Fail(Error::Errno("pipe"));
  }
  if (piped && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    return Fail(Error::Errno("pipe"));
  }
  auto close_fd = [](int fd) {
    if (fd >= 0) ::close(fd);
  };

  // The plan holds bare pointers, so program, these copies and dir must stay alive and unchanged
  // until Spawn has returned.
  std::vector<std::string> args = options.args;
  std::vector<char*> argv = SpawnArray(&program, args);
  std::vector<std::string> env = options.env;
  std::vector<char*> envp = SpawnArray(nullptr, env);
  const std::string dir = options.working_dir.string();
  SpawnPlan plan;
  plan.path = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.stdin_fd = in_pipe[0];
  // Without pipes the child's output goes where this process's standard
  // error goes.
  plan.stdout_fd = piped ? out_pipe[1] : 2;
  plan.stderr_fd = piped ? err_pipe[1] : -1;
  plan.pass_fd = options.pass_fd;
  plan.working_dir = dir.c_str();
  const Spawned spawned = Spawn(plan);
  const int rc = spawned.error;
  const pid_t pid = spawned.pid;
  ::close(in_pipe[0]);
  // While this process holds a write end of an output pipe, reading that pipe cannot reach end of
  // file. Likewise a kept read end of the input pipe would let writes to a dead child fill the
  // pipe instead of failing.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (pid < 0) {
    ::close(in_pipe[1]);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    Error cause = Error::FromErrno(rc, "start " + program);
    if (rc == ENOENT || rc == EACCES || rc == ENOTDIR) {
      return Fail(Error::WithIdentity(cause, kErrProgramNotFound));
    }
    return Fail(cause);
  }
  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  child->in_fd_ = in_pipe[1];
  child->out_fd_ = out_pipe[0];
  // When the kernel gives no process descriptor this is -1, and WaitExitFor sleeps in short steps
  // instead of polling.
  child->pid_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const int err_fd = err_pipe[0];
  if (err_fd < 0) return child;
  // The thread owns err_fd and closes it itself. It holds its own copy of the callback, so the
  // options need not outlive Start.
  child->err_reader_ = std::jthread([err_fd, sink = options.on_stderr] {
    std::array<char, 16384> buf;
    for (;;) {
      ssize_t n = ::read(err_fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Reading goes on even without a callback; otherwise the child would block once its standard
      // error pipe is full.
      if (sink) sink(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    ::close(err_fd);
  });
  return child;
}

Child::~Child() {
  CloseStdin();
  {
    std::lock_guard lock(state_mu_);
    // The negative id addresses the whole process group. The kill must come before Wait, which
    // would otherwise block on a child that does not exit, and before the join, since the reader
    // ends when no writer is left.
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }
  Wait();
  if (err_reader_.joinable()) err_reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (pid_fd_ >= 0) ::close(pid_fd_);
}

bool Child::WaitExitFor(std::chrono::nanoseconds limit) {
  {
    std::lock_guard lock(state_mu_);
    if (reaped_) return true;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    // With WNOHANG the call also succeeds while the child still runs, leaving si_pid at 0;
    // comparing it with pid_ tells the cases apart. WNOWAIT leaves the reaping to Wait.
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The exit is checked before the time, so a limit of zero still makes one check. A rest under
    // one millisecond counts as none.
    if (left.count() <= 0) return false;
    if (pid_fd_ >= 0) {
      pollfd p{pid_fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      ::usleep(10000);
    }
  }
}

Status Child::WriteAll(std::string_view data) {
  // Held for the whole buffer, across partial writes and waits for room; this is what keeps two
  // callers' data from mixing.
  std::lock_guard lock(in_mu_);
  if (in_fd_ < 0) return Fail(Error::FromErrno(EPIPE, "write"));
  while (!data.empty()) {
    ssize_t n = ::write(in_fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // Non-blocking since a TryWrite: wait for room as a blocking write
      // would. The child's end closing wakes the wait and fails the write.
      pollfd p{in_fd_, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return Fail(Error::Errno("poll"));
      continue;
    }
    if (n < 0) return Fail(Error::Errno("write"));
    // A pipe may take part of the data: if 4 of 10 bytes went in, the next round sends the other
    // 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<size_t> Child::TryWrite(std::string_view data) {
  std::lock_guard lock(in_mu_);
  if (in_fd_ < 0) return Fail(Error::FromErrno(EPIPE, "write"));
  if (!in_nonblocking_) {
    const int flags = ::fcntl(in_fd_, F_GETFL);
    if (flags < 0 || ::fcntl(in_fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
      return Fail(Error::Errno("fcntl"));
    }
    in_nonblocking_ = true;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(in_fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A full pipe is a normal end of this call, and the count so far is returned.
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) return Fail(Error::Errno("write"));
    done += static_cast<size_t>(n);
  }
  return done;
}

void Child::CloseStdin() {
  // A writer blocked on a full pipe holds in_mu_; closing under it would
  // wait for a child that does not read. The descriptor is taken first and
  // closed at once: the blocked write then fails on its own once the child
  // is killed.
  int fd = -1;
  if (in_mu_.try_lock()) {
    // Storing -1 under the lock makes later writes report EPIPE and a second CloseStdin do
    // nothing.
    fd = in_fd_;
    in_fd_ = -1;
    in_mu_.unlock();
    if (fd >= 0) ::close(fd);
    return;
  }
  // Held by a blocked writer: kill-on-grace ends that write.
}

void Child::Kill() {
  std::lock_guard lock(state_mu_);
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

std::string Child::Wait() {
  // A second caller blocks here until the first has reaped, then returns the stored text.
  std::lock_guard wait_lock(wait_mu_);
  {
    std::lock_guard lock(state_mu_);
    if (reaped_) return exit_text_;
  }
  // Wait without reaping first, so Kill can still signal the group safely.
  siginfo_t info{};
  // This possibly long wait runs without state_mu_, so Kill and WaitExitFor are not held up by it.
  while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // The child has already exited, so waitpid returns promptly. Kill takes the same lock and sees
  // the child either not yet reaped or with reaped_ set.
  std::lock_guard lock(state_mu_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  exit_text_ = StatusText(status);
  return exit_text_;
}

}  // namespace zolvex::procrun
