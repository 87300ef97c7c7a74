/*
 * Runs a program to its end, collects its output up to the given caps and reports how it ended.
 * Run resolves the program, prepares pipes and an optional input file, spawns, and then polls in
 * one loop for output, exit and the end of the context. The child is not reaped before that loop
 * is left, which keeps its group id valid for the kills inside it. Meanwhile the group is listed
 * for KillLiveGroups. A context that ends gives an error, or, when an output grace is set, an
 * Outcome marked as stopped.
 */
#include "base/procrun/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <stop_token>

#include "base/kernel/environment_names.h"
#include "base/kernel/temp_folder.h"
#include "base/procrun/spawner.h"

namespace zolvex::procrun {
namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  // Two owners would close the same number twice, and the second close could hit a descriptor
  // opened in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    // The -1 makes a second Reset, or the destructor after an early Reset, do nothing.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Guards the set below; runs on different threads add and remove their groups while KillLiveGroups
// may walk it.
std::mutex g_live_mu;
std::set<pid_t>& LiveGroups() {
  static std::set<pid_t> groups;
  return groups;
}

// The group is registered from spawn until the child is reaped, so a
// shutdown kill never signals a recycled process id.
struct LiveGroup {
  explicit LiveGroup(pid_t pid) : pid(pid) {
    std::lock_guard lock(g_live_mu);
    LiveGroups().insert(pid);
  }
  ~LiveGroup() {
    std::lock_guard lock(g_live_mu);
    LiveGroups().erase(pid);
  }
  pid_t pid;
};

bool IsNotFoundErrno(int err) { return err == ENOENT || err == EACCES || err == ENOTDIR; }

// Puts the program name in front of the system's error text and marks the error as
// kErrProgramNotFound, whichever of the accepted error numbers caused it.
Error NotFound(std::string_view program, int err) {
  return Error::Wrap(std::string(program),
                     Error::WithIdentity(Error::FromErrno(err), kErrProgramNotFound));
}

std::string EnvValue(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    // The "=" must follow the name directly: looking up "PATH" accepts "PATH=/bin" and passes over
    // "PATHS=/bin". The size test comes first so that the index below stays in range.
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  }
  return {};
}

// Waits for the child's exit without reaping it, so its process group
// cannot be recycled while we still signal it.
bool ExitedWithoutReaping(pid_t pid) {
  siginfo_t info{};
  // ECHILD means there is no such child left to wait for, which counts as exited. On success
  // si_pid stays 0 while the child still runs.
  if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

void Reap(pid_t pid, Outcome& outcome) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return;
  }
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // The -1 marks death by a signal; ExitText relies on it to choose between the two texts.
    outcome.exit_code = -1;
    outcome.signal = WTERMSIG(status);
  }
}

// Appends what still fits. With a cap of 10 and 8 bytes held, a chunk of 5 adds 2 and sets
// truncated. A buffer that is exactly full is not marked until another non-empty chunk arrives.
void Keep(std::string& buf, bool& truncated, size_t cap, std::string_view chunk) {
  if (buf.size() >= cap) {
    if (!chunk.empty()) truncated = true;
    return;
  }
  size_t room = cap - buf.size();
  if (chunk.size() > room) {
    truncated = true;
    chunk = chunk.substr(0, room);
  }
  buf.append(chunk);
}

}  // namespace

std::string Outcome::ExitText() const {
  if (exit_code == 0) return {};
  if (exit_code > 0) return "exit status " + std::to_string(exit_code);
  return "signal: " + std::string(::strsignal(signal) ? ::strsignal(signal) : "unknown");
}

// Builds an environment from a fixed list of names, so variables outside it do not reach the
// child. Unset and empty values are left out alike.
std::vector<std::string> CleanEnvironment(const EnvLookup& env) {
  static constexpr std::array kPassed = {"PATH",
                                         "HOME",
                                         "TMPDIR",
                                         "LANG",
                                         "LANGUAGE",
                                         "LC_ALL",
                                         "LC_CTYPE",
                                         "LC_MESSAGES",
                                         "LC_NUMERIC",
                                         "LC_TIME",
                                         "LC_COLLATE",
                                         "LC_MONETARY",
                                         "LC_PAPER",
                                         "LC_NAME",
                                         "LC_ADDRESS",
                                         "LC_TELEPHONE",
                                         "LC_MEASUREMENT",
                                         "LC_IDENTIFICATION",
                                         "XDG_CONFIG_HOME",
                                         "XDG_DATA_HOME",
                                         "XDG_CACHE_HOME",
                                         "XDG_RUNTIME_DIR",
                                         "XDG_CONFIG_DIRS",
                                         "XDG_DATA_DIRS",
                                         "USER",
                                         "LOGNAME"};
  std::vector<std::string> out;
  for (const char* name : kPassed) {
    std::string value = env(name);
    if (!value.empty()) out.push_back(std::string(name) + "=" + value);
  }
  // Run searches for bare program names under kEnvPath, so an environment without a value there
  // gets a default search path.
  if (EnvValue(out, kEnvPath).empty()) out.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  return out;
}

std::string LookPath(std::string_view name, std::string_view path_list) {
  if (name.empty()) return {};
  size_t pos = 0;
  // The comparison includes the end so that an empty last entry is visited too; pos then moves to
  // one past the size and the loop stops.
  while (pos <= path_list.size()) {
    size_t end = path_list.find(':', pos);
    if (end == std::string_view::npos) end = path_list.size();
    std::string_view dir = path_list.substr(pos, end - pos);
    pos = end + 1;
    // Empty and relative entries are skipped, so the result does not depend on the current folder.
    // For "bin:/usr/bin" only "/usr/bin" is searched.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    struct stat st {};
    // Directories can carry the execute bit as well, hence the test for a regular file before the
    // access check.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

int KillLiveGroups() {
  std::lock_guard lock(g_live_mu);
  int n = 0;
  for (pid_t pid : LiveGroups()) {
    // Groups that could not be signalled are left out of the count.
    if (::kill(-pid, SIGKILL) == 0) ++n;
  }
  return n;
}

Result<Outcome> Run(const Context& parent, const Options& options) {
  Context ctx = options.timeout ? parent.WithTimeout(*options.timeout) : parent;
  // A context that has already ended starts no process.
  ZX_RETURN_IF_ERROR(ctx.Err());

  std::vector<std::string> env = options.env;
  // An empty list asks for the cleaned environment; a list from the caller is used as it is, with
  // no TMPDIR added.
  if (env.empty()) {
    // The process's temporary folder moves with the workspace; the
    // environment keeps the one of the start.
    env = CleanEnvironment(ProcessEnv());
    // The inherited entry goes first, since two TMPDIR entries would leave it to the child which
    // one counts.
    std::erase_if(env, [](const std::string& v) { return v.starts_with("TMPDIR="); });
    env.push_back("TMPDIR=" + ProcessTempDir());
  }
  std::string program = options.program;
  if (program.empty()) return Fail(NotFound("<empty>", ENOENT));
  if (program.find('/') == std::string::npos) {
    // The search uses the child's environment, not this process's own PATH.
    std::string found = LookPath(program, EnvValue(env, kEnvPath));
    if (found.empty()) {
      return Fail(Error::WithIdentity(NotFound(program, ENOENT), kErrNotOnSearchPath));
    }
    program = found;
  } else if (program.front() != '/') {
    // The working folder changes before exec; a relative path means the
    // caller's folder.
    std::error_code ec;
    program = std::filesystem::absolute(program, ec).string();
  }

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(Error::Errno("pipe"));
  // Each pair is wrapped at once, so the early returns below close what has been opened so far.
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Fail(Error::Errno("pipe"));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  // The stop callback may run on another thread; writing to this descriptor is how it gets poll to
  // return.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return Fail(Error::Errno("eventfd"));

  // The input is stored in a memory file before the child starts. With a pipe, feeding the input
  // and reading the output would have to be interleaved to keep both sides from blocking.
  Fd input(options.stdin_data ? ::memfd_create("stdin", MFD_CLOEXEC) : -1);
  if (options.stdin_data) {
    if (input.get() < 0) return Fail(Error::Errno("memfd_create"));
    std::string_view left = *options.stdin_data;
    while (!left.empty()) {
      ssize_t put = ::write(input.get(), left.data(), left.size());
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return Fail(Error::Errno("write stdin"));
      left.remove_prefix(static_cast<size_t>(put));
    }
    // The child's descriptor shares this file offset; without the rewind it would start at the end
    // and read nothing.
    if (::lseek(input.get(), 0, SEEK_SET) != 0) return Fail(Error::Errno("lseek stdin"));
  }

  std::vector<std::string> args = options.args;
  std::vector<char*> argv = SpawnArray(&program, args);
  std::vector<char*> envp = SpawnArray(nullptr, env);
  const std::string dir = options.working_dir.string();
  SpawnPlan plan;
  plan.path = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.stdin_fd = input.get();
  plan.stdout_fd = out_w.get();
  plan.stderr_fd = err_w.get();
  plan.working_dir = dir.c_str();
  plan.no_core_dumps = options.no_core_dumps;
  const Spawned spawned = Spawn(plan);
  if (spawned.pid < 0) {
    if (IsNotFoundErrno(spawned.error)) return Fail(NotFound(program, spawned.error));
    return Fail(Error::FromErrno(spawned.error, "start " + program));
  }
  const pid_t pid = spawned.pid;
  LiveGroup live(pid);
  // Our copies of the write ends must go, or the streams would stay open after the child has
  // closed its own.
  out_w.Reset();
  err_w.Reset();

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // Declared after wake and so destroyed before it; the destructor waits for a callback running on
  // another thread, which therefore cannot write to a closed descriptor. If the context has
  // already stopped, the callback runs right here.
  std::stop_callback on_stop(ctx.StopToken(), [&wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  });

  Outcome outcome;
  bool out_open = true, err_open = true, exited = false, killed = false, poll_failed = false;
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  auto start_grace = [&] {
    // The first call fixes the deadline. A kill followed by the exit it causes does not extend the
    // grace.
    if (options.output_grace && !drain_until)
      drain_until = std::chrono::steady_clock::now() + *options.output_grace;
  };
  std::array<char, 65536> buf;
  // All three ends are needed: a program may close its streams and run on, and after its exit the
  // pipes may still hold unread output.
  while (out_open || err_open || !exited) {
    if (!killed && ctx.Done()) {
      ::kill(-pid, SIGKILL);
      killed = true;
      // Without a grace the rest of the output is given up, because the call will return an error
      // anyway.
      if (!options.output_grace) break;
      start_grace();
    }
    // An expired grace ends the reading, but not before the leader's exit has been seen.
    if (drain_until && std::chrono::steady_clock::now() >= *drain_until && exited) break;
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    int out_i = -1, err_i = -1, pid_i = -1;
    // Open sources are packed to the front and their places remembered; -1 means not polled. With
    // standard output closed, standard error gets index 0 and the process descriptor index 1.
    if (out_open) fds[out_i = n++] = {out_r.get(), POLLIN, 0};
    if (err_open) fds[err_i = n++] = {err_r.get(), POLLIN, 0};
    if (!exited && pidfd.get() >= 0) fds[pid_i = n++] = {pidfd.get(), POLLIN, 0};
    // Once the group is killed the wake-up has done its work; it stays
    // readable and would spin the drain.
    if (!killed) fds[n++] = {wake.get(), POLLIN, 0};
    int timeout_ms = -1;
    // After the kill the context's deadline no longer matters; the grace, if there is one, sets
    // the timeout.
    std::optional<std::chrono::nanoseconds> left = killed ? std::nullopt : ctx.Remaining();
    if (drain_until) {
      auto grace_left = *drain_until - std::chrono::steady_clock::now();
      if (!left || grace_left < *left) left = std::max(grace_left, std::chrono::nanoseconds(0));
    }
    if (left) {
      // Rounded up: 0.4 ms left becomes 0 + 1 = 1 ms. A timeout of 0 would make the loop spin
      // until the deadline. The minimum keeps very long timeouts within int.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1;
      timeout_ms = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
    }
    // Without a process descriptor the exit is looked for now and then.
    if (!exited && pidfd.get() < 0 && (timeout_ms < 0 || timeout_ms > 20)) timeout_ms = 20;
    int ready = ::poll(fds.data(), n, timeout_ms);
    if (ready < 0 && errno != EINTR) {
      ::kill(-pid, SIGKILL);
      killed = poll_failed = true;
      break;
    }
    auto drain = [&](int idx, Fd& fd, bool& open, Stream stream) {
      // A hang-up is read as well, since data may still sit in the pipe; the end is recognised by
      // read returning 0.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.get(), buf.data(), buf.size());
      if (got < 0 && errno == EINTR) return;
      // Read errors other than an interruption close the stream just as end of file does.
      if (got <= 0) {
        open = false;
        return;
      }
      std::string_view chunk(buf.data(), static_cast<size_t>(got));
      // The callback sees the whole chunk, including bytes that the cap keeps out of the Outcome.
      if (options.on_output) options.on_output(stream, chunk);
      if (stream == Stream::kStdout)
        Keep(outcome.out, outcome.out_truncated, options.stdout_cap, chunk);
      else
        Keep(outcome.err, outcome.err_truncated, options.stderr_cap, chunk);
    };
    // After a timeout or an interrupted poll there is nothing to read, but the exit check below
    // still runs.
    if (ready > 0) {
      drain(out_i, out_r, out_open, Stream::kStdout);
      drain(err_i, err_r, err_open, Stream::kStderr);
    }
    if (!exited && ((pid_i >= 0 && (fds[pid_i].revents & POLLIN)) ||
                    (pidfd.get() < 0 && ExitedWithoutReaping(pid)))) {
      exited = true;
      // The leader is a zombie now, so its group id is still ours: end
      // whatever it left behind, so their pipes reach end of file.
      ::kill(-pid, SIGKILL);
      // A descendant that moved to another group survives the kill and can hold the pipes open;
      // the grace limits how long the loop waits for it.
      start_grace();
    }
  }
  // Stopped by the context with a grace set: the caller gets the output gathered so far in place
  // of an error.
  if (killed && !poll_failed && options.output_grace) {
    Reap(pid, outcome);
    outcome.stopped = true;
    return outcome;
  }
  // Reached without a grace or after a failed poll. The group has been killed, so the reaping does
  // not wait for the program to finish by itself.
  if (killed) {
    Reap(pid, outcome);
    Status err = ctx.Err();
    // The context's error takes precedence; the general message is for a poll failure under a
    // context that is still live.
    if (!err) return Fail(err.error());
    return Fail(Error::New("process wait failed"));
  }
  Reap(pid, outcome);
  // A context that ended while the output was being read still wins: the
  // caller asked for the work to stop.
  if (ctx.Done()) {
    if (!options.output_grace) return Fail(ctx.Err().error());
    outcome.stopped = true;
  }
  return outcome;
}

}  // namespace zolvex::procrun
