// The pieces of the install hand-over that the engine composes: the waiter
// of a helper (a process, or the in-process helper of the tests), the wait
// for the helper's "prepared" marker, the retried start of the helper copy
// and the comparison of two program files.
//
// Every wait reads the engine's Clock, polling at most every 20 ms, so a
// fake clock drives them in tests. A waiter's thread ends when its function
// returns or, for a process, when the waiter is dropped (it then stops
// polling the process without reaping it: the helper outlives the desktop by
// design).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/error.h"

namespace zolvex::desktopupdate {

inline constexpr Duration kPreparedPoll = std::chrono::milliseconds(20);

class HelperWaiter {
 public:
  // Runs `fn` on a thread of its own; `fn` should return once the stop
  // token is set where it can.
  static std::shared_ptr<HelperWaiter> Start(std::function<Status(std::stop_token)> fn);
  // Waits for a child process to end (waitpid, polled so the waiter can be
  // dropped); its error is the exit status unless it exited with 0.
  static std::shared_ptr<HelperWaiter> ForProcess(pid_t pid);
  ~HelperWaiter();
  HelperWaiter(const HelperWaiter&) = delete;
  HelperWaiter& operator=(const HelperWaiter&) = delete;

  bool Finished() const;
  // The function's error once finished.
  std::optional<Error> Err() const;
  // (error, finished) after waiting at most `limit` on `clock`.
  std::pair<std::optional<Error>, bool> WaitTimeout(const Clock& clock, Duration limit) const;
  pid_t pid() const { return pid_; }

 private:
  HelperWaiter() = default;
  void Finish(Status st);

  mutable std::mutex mu_;
  bool done_ = false;
  std::optional<Error> err_;
  pid_t pid_ = 0;
  std::jthread thread_;
};

// Kills the helper when `kill` is given (a kill error other than "already
// gone" is logged as "install helper kill failed: ..."), then waits `grace`.
std::pair<std::optional<Error>, bool> TerminateHelperWaiter(
    const std::function<Status()>& kill, const HelperWaiter* waiter, const Clock& clock,
    Duration grace, const std::function<void(std::string_view)>& log);

// The marker holds exactly "ok\n".
bool PreparedMarkerReady(const std::filesystem::path& path);
// Waits for the marker, the helper's end, the time limit or the context.
// A helper that ended gives a helper-exited error unless it ended cleanly
// with the marker in place; the time limit gives kErrPrepareTimeout (joined
// with the context's error when that ended it).
Status WaitForPrepared(const Context& ctx, const Clock& clock, const std::filesystem::path& marker,
                       Duration limit, const HelperWaiter& waiter);

// Builds and starts a command until it starts, fails for good or `total`
// has passed; waits double from `first` up to `longest` between attempts.
Result<pid_t> StartCommandWithRetry(const Context& ctx, const Clock& clock,
                                    const std::function<Result<pid_t>()>& start,
                                    const std::function<bool(const Error&)>& retryable,
                                    Duration total, Duration first, Duration longest);
// A program file busy being written, or a momentary lack of resources.
bool IsRetryableHelperStartError(const Error& error);

// Starts a program in a session of its own and does not wait for it:
// stdin /dev/null, stdout and stderr `log_fd` (or /dev/null when negative),
// no other descriptor, working folder `work` (the caller's when empty),
// this process's environment without kEnvZolvexUpdateReadyFile and with each
// "NAME=value" of `env_overrides` set.
// The one start outside procrun: the update helper replaces this program's
// files after it has quit, so it must outlive the program and carries no
// death signal.
Result<pid_t> SpawnHelper(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const std::filesystem::path& work,
                          int log_fd, const std::vector<std::string>& env_overrides = {});

// Both paths name the same physical file (exact comparison: Linux names
// are case-sensitive).
bool SameInstalledExecutable(const std::filesystem::path& a, const std::filesystem::path& b);

// Go-style duration text to the millisecond: "250ms", "1.5s", "2m3.004s".
std::string ElapsedText(Duration d);

}  // namespace zolvex::desktopupdate
