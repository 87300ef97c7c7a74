// One-click connection of outside coding-agent tools (Codex, executable
// "codex", and Claude Code, executable "claude"): the command-line program
// is registered in the tool as its "zolvex" tool server by the tool's own
// subcommands (mcp remove, mcp add, mcp get), a token file of the data
// folder holds the registered client's token, integrations.json records
// which client is the current one of each tool, and the agent guide is
// installed into the tool's skill folders with a marker saying it is ours.
// A folder of that name without the marker is never written or removed.
//
// A Manager is a plain value built per request; it holds no state besides
// its fields. The state file has one process-wide lock; token files and
// skill folders have none (the routes serialise connects per kind). Every
// file is replaced by rename.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"

namespace zolvex::agentconnect {

inline const Error kErrAgentNotFound = Error::New("agent not found");
inline const Error kErrUnsupportedAgent = Error::New("unsupported agent");
inline const Error kErrUnsafeCLICommand = Error::New("unsafe cli command");
inline const Error kErrSkillNotManaged = Error::New("skill directory is not managed by Zolvex");
// What a Registry's Revoke answers for an id that is not live.
inline const Error kErrClientNotFound = Error::New("client_not_found");

inline constexpr char kServerName[] = "zolvex";
inline constexpr std::chrono::seconds kDefaultCommandTimeout{30};

// "codex" or "claude" exactly.
bool SupportedKind(std::string_view kind);
// "Codex", "Claude Code"; the kind itself otherwise.
std::string DisplayName(std::string_view kind);
// "one-click:codex", "one-click:claude"; "" otherwise.
std::string IntegrationOrigin(std::string_view kind);
bool IsIntegrationOrigin(std::string_view kind, std::string_view origin);

struct EnvVar {
  std::string key;
  std::string value;
};

// Finds and runs executables.
class Runner {
 public:
  virtual ~Runner() = default;
  // The path of `name` on the search path of `environ`.
  virtual Result<std::string> LookPath(std::string_view name,
                                       const std::vector<std::string>& environ) = 0;
  // Runs to completion under ctx; exit status 0 is success.
  virtual Status Run(const Context& ctx, const std::string& path,
                     const std::vector<std::string>& args,
                     const std::vector<std::string>& environ) = 0;
};
// The system's runner: the process runner with the tool in a process group
// of its own (killed whole when ctx ends), stdin /dev/null, standard output
// discarded and standard error kept for the failure text.
Runner& ExecRunner();

// One registered client as the start-up cleanup sees it.
struct ClientEntry {
  std::string id;
  std::string kind;
  std::string origin;
};
// The client registry, as far as the cleanup uses it. Revoke of an id that
// is not live fails with an error for which Is(kErrClientNotFound) holds.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual Result<std::vector<ClientEntry>> ListLive() = 0;
  virtual Status Revoke(std::string_view id) = 0;
};

struct IntegrationRecord {
  std::string kind;
  std::string client_id;
  std::string token_file;
  std::chrono::system_clock::time_point connected_at{};
};

struct Manager {
  std::string home;      // the user's home folder
  std::string data_dir;  // the workspace data folder, absolute
  Runner* runner = nullptr;
  // Fallback folders searched for a tool; unset: ~/.local/bin, ~/.bun/bin,
  // ~/.npm-global/bin, /opt/homebrew/bin, /usr/local/bin.
  std::optional<std::vector<std::string>> cli_dirs;
  std::chrono::milliseconds command_timeout{0};  // not above 0: 30 s
  // The environment the tools' search path and allow-listed variables come
  // from ("NAME=value"); unset: the process environment.
  std::function<std::vector<std::string>()> environ;
  // The build version written into the skill marker; "" reads as "dev".
  std::string version;

  bool Available() const;
  bool Detected(std::string_view kind) const;
  Status Validate(std::string_view kind, std::string_view command,
                  const std::vector<std::string>& args, const std::vector<EnvVar>& entries) const;
  Status Connect(std::string_view kind, std::string_view command,
                 const std::vector<std::string>& args, const std::vector<EnvVar>& entries) const;
  Status RemoveConfig(std::string_view kind) const;

  // Token files: one per client, <data>/agent-clients/<kind>-<client id>.token.
  std::string StateDir() const;
  // The kind's token file name without a client (the preflight's entry).
  std::string TokenPath(std::string_view kind) const;
  std::string ClientTokenPath(std::string_view kind, std::string_view client_id) const;
  // Writes the client's token file (0600, owner-only checked).
  Result<std::string> WriteToken(std::string_view kind, std::string_view client_id,
                                 std::string_view token) const;
  // Removes one token file of the kind; a missing file is success.
  Status DeleteTokenFile(std::string_view kind, std::string_view path) const;
  // Removes every token file of the kind.
  Status DeleteTokens(std::string_view kind) const;

  Result<std::optional<IntegrationRecord>> Record(std::string_view kind) const;
  Status SaveRecord(const IntegrationRecord& record) const;
  Status DeleteRecord(std::string_view kind) const;
  // An unreadable integrations.json was moved aside and is still there.
  bool StateSetAside() const;

  bool SkillInstalled(std::string_view kind) const;
  Status RemoveSkill(std::string_view kind) const;
  Status InstallSkill(std::string_view kind) const;

  // Internal steps, public for the routes' preflight.
  std::string Executable(std::string_view kind) const;
  std::vector<std::string> AddArgs(std::string_view kind, std::string_view command,
                                   const std::vector<std::string>& args,
                                   const std::vector<EnvVar>& entries) const;
  std::vector<std::string> ChildEnv() const;

 private:
  std::vector<std::string> Environ() const;
  std::string Lookup(std::string_view name) const;
  Status RunTool(const std::string& path, const std::vector<std::string>& args) const;
};

// Home from HOME (or the password database), the data folder made
// absolute, the system runner, the build version.
Manager NewDefault(std::string_view data_dir);

// A path names a regular file (a link or a missing file gives false).
bool TokenFilePresent(std::string_view path);
// Whether `text` may be handed to a tool as one argument.
Status ValidateArgument(std::string_view text);

// Revokes every live one-click client of codex and claude other than the
// recorded one of its kind; nothing without a registry, without an
// available manager, while the state cannot be read or was set aside, or
// when the registry cannot be listed.
Status RetryStaleOneClickCredentials(Registry* registry, std::string_view data_dir);
Status RetryStaleOneClickCredentials(Registry* registry, const Manager& manager);

}  // namespace zolvex::agentconnect
