// The one way Zolvex starts another program. A run takes an argument vector
// (never a shell line), starts the program in a session and process group of
// its own with stdin from /dev/null (or the given bytes) and a cleaned environment, drains its
// standard output and standard error concurrently into capped buffers, and
// waits for it. When the caller's context ends (or the run's own time limit
// passes) the whole group is killed with SIGKILL and reaped before Run
// returns, so no child outlives a cancelled call.
//
// Every child also dies with this process: it carries the kernel's death
// signal (SIGKILL), armed against one spawning thread that lives as long as
// the process (spawner.h), so a program killed from outside leaves no
// child running. That signal reaches the child only, not what it started
// in its group; the groups of live runs are registered and KillLiveGroups
// ends them whole at shutdown.
//
// Every function is safe from any thread; one Run blocks its caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"

namespace zolvex::procrun {

// The program could not be started because it does not exist or may not be
// executed (ENOENT, EACCES, ENOTDIR).
inline const Error kErrProgramNotFound = Error::New("program not found");
// A bare program name that no search-path folder holds. Such errors are
// also kErrProgramNotFound.
inline const Error kErrNotOnSearchPath = Error::New("program not found on the search path");

enum class Stream { kStdout, kStderr };

struct Options {
  // A path (anything holding "/") is run as given; a bare name is looked up
  // on the PATH of the child's environment.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Empty: the caller's working folder.
  std::filesystem::path working_dir;
  // Bytes kept of each stream; the rest is read and dropped. 0 keeps nothing.
  size_t stdout_cap = size_t{1} << 20;
  size_t stderr_cap = size_t{1} << 20;
  // The run's own limit, on top of the context's deadline.
  std::optional<std::chrono::nanoseconds> timeout;
  // The child's environment as "NAME=value" entries; empty means
  // CleanEnvironment(ProcessEnv()) with TMPDIR set to ProcessTempDir().
  std::vector<std::string> env;
  // The child's standard input; /dev/null when absent. Held in an
  // anonymous memory file, so it never touches the disk and a child that
  // does not read it cannot stall the run.
  std::optional<std::string> stdin_data;
  // Called on the running thread with every chunk read, before capping.
  std::function<void(Stream, std::string_view)> on_output;
  // Set: once the child has exited or the context has ended (and the group
  // has been killed), the output streams are read at most this much longer,
  // so a descendant that escaped the group and holds them open cannot hold
  // the run; and a run the context ended returns its Outcome with `stopped`
  // set rather than the context's error.
  std::optional<std::chrono::nanoseconds> output_grace;
  // The child starts with RLIMIT_CORE 0, so a crash leaves no image of its
  // memory behind.
  bool no_core_dumps = false;
};

struct Outcome {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  // The context ended the run (only with Options::output_grace).
  bool stopped = false;

  bool Succeeded() const { return exit_code == 0; }
  // "exit status N" or "signal: N"; empty after success.
  std::string ExitText() const;
};

// Starts and waits. The error is: kErrProgramNotFound (also
// kErrNotOnSearchPath for a bare name), another start failure, or, when the
// context ended or the time limit passed while the child ran, the context's
// error (kErrDeadlineExceeded for the run's own limit). A program that ran
// and failed is an Outcome without Succeeded(), not an error.
Result<Outcome> Run(const Context& ctx, const Options& options);

// The variables a child gets from the parent (a run without its own
// environment gets TMPDIR from ProcessTempDir() instead): PATH, HOME, TMPDIR, LANG,
// LANGUAGE, the LC_ variables, the XDG folders (fontconfig finds its
// configuration and cache through them) and USER/LOGNAME. Nothing else,
// so no credential or proxy setting leaks into a media tool.
std::vector<std::string> CleanEnvironment(const EnvLookup& env);

// The first regular, executable file named `name` in the ":"-separated
// folders of path_list; empty and relative entries are skipped. Empty when
// none.
std::string LookPath(std::string_view name, std::string_view path_list);

// Kills the process group of every run still in progress (shutdown).
// Returns how many groups were signalled.
int KillLiveGroups();

}  // namespace zolvex::procrun
