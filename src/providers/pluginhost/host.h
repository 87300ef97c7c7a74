// The plug-in host: the one program-wide Node child that runs the functions
// of JavaScript-module providers. Requests and replies are JSON lines over
// the child's standard input and output; many calls run on one child at
// once and are matched to replies by id. A child serves one revision of each
// plug-in: a call for another revision retires it (it finishes what it
// holds, then has its input closed and is killed after the grace period)
// and starts a new one. A call whose time-out or context ends first sends an
// abort naming it and returns once that abort has settled, at most the abort
// window later; an unanswered abort kills the child, a call that stays
// unanswered after its abort retires it.
//
// Module code is downloaded code. The child gets only the listed variables
// of the program's environment, with HOME and TMPDIR pointed at a private
// folder, and runs under bwrap when bwrap works here: the system, the host
// script and the plug-in folders read-only, the private folder writable,
// the network kept, nothing else of the data folder visible.
//
// Threading contract: Do may be called from any number of threads at once;
// Close from any thread (it waits for every child). Each child has one
// reader thread, one writer thread and, once retired, one killer thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "providers/agenthost/bundled.h"
#include "providers/generation/protocols/plugin_host.h"

namespace zolvex::pluginhost {

inline const Error kErrNodeNotFound = Error::New("找不到运行插件需要的 Node");
inline const Error kErrHostScriptNotFound = Error::New("找不到插件宿主脚本 plugin-host.mjs");

struct HostCommand {
  std::string node;
  std::string script;
};

// The agent host shipped beside the program (providers/agenthost/bundled.h).
using agenthost::BundledConfig;
using agenthost::HostConfig;

// Node: the bundled runtime's, else "node" on `path_list`. The script:
// "plugin-host.mjs" in the agent-host folder beside the program or under
// share/zolvex/agent-host of the install; never the working folder.
Result<HostCommand> ResolveCommand(const std::filesystem::path& executable,
                                   std::string_view path_list);

// The entries of `environ` a child keeps: PATH, HOME, USERPROFILE, TMPDIR,
// TMP, TEMP, SYSTEMROOT, LANG, LC_ALL and the proxy variables, by name
// without regard to case, each in its own spelling.
std::vector<std::string> ChildEnv(const std::vector<std::string>& environ_entries);

struct HostOptions {
  // Defaults to ResolveCommand over /proc/self/exe and PATH.
  std::function<Result<HostCommand>()> resolve;
  // The environment the child's is cut from; defaults to this process's.
  std::function<std::vector<std::string>()> environ_entries;
  // HOME and TMPDIR of the child (made 0700); empty: no change.
  std::filesystem::path private_dir;
  // Folders of installed plug-ins the sandbox shows read-only.
  std::vector<std::filesystem::path> plugin_dirs;
  // Try bwrap (probed once per host).
  bool sandbox = true;
  Logger log;
  // Per-function time-outs, the abort window and the grace before a kill.
  std::map<std::string, std::chrono::nanoseconds, std::less<>> limits = {
      {"submit", std::chrono::seconds(300)},
      {"query", std::chrono::seconds(60)},
      {"models", std::chrono::seconds(25)}};
  std::chrono::nanoseconds abort_window = std::chrono::seconds(5);
  std::chrono::nanoseconds grace = std::chrono::seconds(3);
};

class Process;

class Host final : public generation::Host {
 public:
  explicit Host(HostOptions options);
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  Status Do(const Context& ctx, boost::json::value& reply, std::string_view plugin_id,
            std::string_view revision, std::string_view module_path, std::string_view function,
            const boost::json::value& args) const override;
  // Stops every child (input closed, killed after the grace) and waits.
  // The host stays usable: a later Do starts a new child.
  void Close();

 private:
  Result<std::shared_ptr<Process>> Acquire(std::string_view plugin_id,
                                           std::string_view revision) const;
  Result<std::pair<std::string, std::vector<std::string>>> Command(const HostCommand& c) const;

  HostOptions options_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<Process> current_;
  mutable std::vector<std::shared_ptr<Process>> retired_;
  mutable int sandbox_state_ = 0;  // 0 unknown, 1 works, -1 not here
};

// The one host of the program, made on first use with the options given to
// ConfigureProgramHost (or the defaults). The shutdown path calls Close.
std::shared_ptr<Host> ProgramHost();
// Takes effect only before the first ProgramHost call.
void ConfigureProgramHost(HostOptions options);
// The options of a workspace: HOME and TMPDIR in the data folder's
// "cache/plugin-host", the package plug-ins' "plugins" folder read-only.
HostOptions WorkspaceHostOptions(const std::filesystem::path& data_dir, Logger log);

}  // namespace zolvex::pluginhost
