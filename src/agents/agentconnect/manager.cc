/*
 * Registers a tool server in a coding-agent tool by running the tool's own mcp subcommands as
 * child processes. Connect checks the whole command line, then runs remove, add and get in that
 * order, and installs the skill last. Tools are looked for on the search path first and in
 * fallback folders after that. Every child run passes through RunTool, which checks the arguments
 * again, sets the time limit and hands over the filtered environment from ChildEnv. Errors gain
 * text on the way up but keep their identity, so callers can still test them with Is.
 */
#include "agents/agentconnect/manager.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/buildinfo/buildinfo.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/text.h"
#include "base/procrun/runner.h"

extern char** environ;

namespace zolvex::agentconnect {
namespace {

namespace fs = std::filesystem;

// Counted in bytes, and applied after trimming, so blank space at the front does not use up the
// excerpt.
constexpr size_t kStderrExcerpt = 300;
constexpr auto kOutputGrace = std::chrono::seconds(5);

// The first matching entry wins. The '=' must follow the name directly, so "PATH" does not match
// "PATHEXT=x". A missing variable and an empty one both give "".
std::string EnvValue(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return "";
}

// The variables a tool may see: what it needs to find itself, its
// configuration and the network. Credentials of this program never pass.
bool AllowedVariable(std::string_view name) {
  // The comparison is case-sensitive, which is why the proxy names are listed in both spellings.
  static constexpr std::string_view kExact[] = {
      "PATH",       "HOME",        "LANG",     "TMPDIR",    "CODEX_HOME", "CLAUDE_CONFIG_DIR",
      "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "http_proxy", "https_proxy",
      "no_proxy",   "all_proxy"};
  for (std::string_view e : kExact) {
    if (name == e) return true;
  }
  return name.starts_with("LC_") || name.starts_with("XDG_");
}

std::string CutUtf8(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  // Steps back over continuation bytes so that no character is split. With limit 300 and a
  // three-byte character at bytes 299 to 301, cut moves from 300 to 299 and the whole character is
  // dropped.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

std::string CharLiteral(char c) {
  switch (c) {
    case '\0':
      return "'\\x00'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    default:
      return std::string("'") + c + "'";
  }
}

// stat follows links, so a link to a program counts. An empty file is refused even with its
// execute bit set.
bool ExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_size > 0 && ::access(path.c_str(), X_OK) == 0;
}

class SystemRunner final : public Runner {
 public:
  Result<std::string> LookPath(std::string_view name,
                               const std::vector<std::string>& env) override {
    std::string found = procrun::LookPath(name, EnvValue(env, kEnvPath));
    if (found.empty()) return Fail(procrun::kErrNotOnSearchPath);
    return found;
  }
  Status Run(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::string>& env) override {
    procrun::Options o;
    o.program = path;
    o.args = args;
    o.env = env;
    // Keeps the list from being empty: when no variable was allowed through, the tool gets an
    // empty PATH.
    if (o.env.empty()) o.env.push_back("PATH=");
    o.stdout_cap = 0;
    o.stderr_cap = 4096;
    o.output_grace = kOutputGrace;
    auto outcome = procrun::Run(ctx, o);
    if (!outcome) return Fail(outcome.error());
    std::string excerpt = CutUtf8(Trim(outcome->err), kStderrExcerpt);
    // A stopped run is a failure even if its exit status reads as success.
    if (outcome->Succeeded() && !outcome->stopped) return Ok();
    Error failure = outcome->stopped
                        ? Error::WithIdentity(Error::New("命令运行超时"), kErrDeadlineExceeded)
                        : Error::New(outcome->ExitText());
    if (excerpt.empty()) return Fail(failure);
    // Wrapping with the first failure's identity lets Is(kErrDeadlineExceeded) still hold once the
    // tool's error output has been added.
    return Fail(Error::WithIdentity(Error::New(failure.Text() + ": " + excerpt), failure));
  }
};

std::string WithCause(const std::string& prefix, const Error& cause) {
  return prefix + cause.Text();
}

// The scope must match the one AddArgs uses for claude, or remove would not address the entry that
// add writes.
std::vector<std::string> RemoveArgs(std::string_view kind) {
  if (kind == "claude") return {"mcp", "remove", "--scope", "user", kServerName};
  return {"mcp", "remove", kServerName};
}

std::vector<std::string> CheckArgs() { return {"mcp", "get", kServerName}; }

std::string HomeOf(const std::vector<std::string>& env) {
  std::string home = Trim(EnvValue(env, kEnvHome));
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "";
}

Status ValidateCommand(const std::string& tool, const std::vector<std::string>& args) {
  ZX_RETURN_IF_ERROR(ValidateArgument(tool));
  for (const std::string& a : args) ZX_RETURN_IF_ERROR(ValidateArgument(a));
  return Ok();
}

}  // namespace

Runner& ExecRunner() {
  // One instance lives until the program ends, so the raw runner pointer in a Manager stays valid.
  static SystemRunner runner;
  return runner;
}

bool SupportedKind(std::string_view kind) { return kind == "codex" || kind == "claude"; }

std::string DisplayName(std::string_view kind) {
  if (kind == "codex") return "Codex";
  if (kind == "claude") return "Claude Code";
  return std::string(kind);
}

std::string IntegrationOrigin(std::string_view kind) {
  return SupportedKind(kind) ? "one-click:" + std::string(kind) : "";
}

bool IsIntegrationOrigin(std::string_view kind, std::string_view origin) {
  // Without the kind check, an unsupported kind with a blank origin would match, since
  // IntegrationOrigin gives "" for it.
  return SupportedKind(kind) && Trim(origin) == IntegrationOrigin(kind);
}

Status ValidateArgument(std::string_view text) {
  for (char c : text) {
    if (c == '\0' || c == '\n' || c == '\r') {
      return Fail(
          Error::WithIdentity(Error::New(std::string(kErrUnsafeCLICommand.Text()) +
                                         ": 命令行包含无法安全传递的字符 " + CharLiteral(c)),
                              kErrUnsafeCLICommand));
    }
  }
  return Ok();
}

std::vector<std::string> Manager::Environ() const {
  // The member hides the C library's variable of the same name, hence the :: below.
  if (environ) return environ();
  std::vector<std::string> out;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

bool Manager::Available() const { return !Trim(home).empty() && !Trim(data_dir).empty(); }

std::string Manager::Lookup(std::string_view name) const {
  const std::vector<std::string> env = Environ();
  if (runner != nullptr) {
    auto found = runner->LookPath(name, env);
    // A relative result, as a PATH entry like "bin" could give, depends on the working folder, so
    // it is passed over and the fallback folders are tried.
    if (found && !found->empty() && fs::path(*found).is_absolute()) return *found;
  }
  std::vector<std::string> dirs;
  // A list that is set but empty turns the fallback search off; only an unset one brings in the
  // built-in folders.
  if (cli_dirs) {
    dirs = *cli_dirs;
  } else {
    const fs::path h(home);
    dirs = {(h / ".local" / "bin").string(), (h / ".bun" / "bin").string(),
            (h / ".npm-global" / "bin").string(), "/opt/homebrew/bin", "/usr/local/bin"};
  }
  for (const std::string& dir : dirs) {
    // A blank folder would make the candidate a bare name, looked up in the working folder.
    if (Trim(dir).empty()) continue;
    std::string candidate = (fs::path(dir) / std::string(name)).lexically_normal().string();
    if (ExecutableFile(candidate)) return candidate;
  }
  return "";
}

std::string Manager::Executable(std::string_view kind) const {
  if (!SupportedKind(kind) || !Available()) return "";
  // The kind doubles as the name of the executable.
  return Lookup(kind);
}

bool Manager::Detected(std::string_view kind) const {
  return Available() && !Executable(kind).empty();
}

std::vector<std::string> Manager::AddArgs(std::string_view kind, std::string_view command,
                                          const std::vector<std::string>& args,
                                          const std::vector<EnvVar>& entries) const {
  const bool claude = kind == "claude";
  std::vector<std::string> out = {"mcp", "add", kServerName};
  if (claude) {
    out.push_back("--scope");
    out.push_back("user");
  }
  for (const EnvVar& e : entries) {
    out.push_back(claude ? "-e" : "--env");
    out.push_back(e.key + "=" + e.value);
  }
  // Ends the tool's own options, so that arguments of the registered command are not read as
  // options of mcp add.
  out.push_back("--");
  out.emplace_back(command);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

Status Manager::Validate(std::string_view kind, std::string_view command,
                         const std::vector<std::string>& args,
                         const std::vector<EnvVar>& entries) const {
  std::string tool = Executable(kind);
  if (tool.empty()) return Fail(kErrAgentNotFound);
  return ValidateCommand(tool, AddArgs(kind, command, args, entries));
}

std::vector<std::string> Manager::ChildEnv() const {
  std::vector<std::string> out;
  // Compared after normalising, so /home/u and /home/./u are the same home and HOME then passes
  // unchanged.
  const bool other_home = Available() && fs::path(home).lexically_normal() !=
                                             fs::path(HomeOf(Environ())).lexically_normal();
  for (const std::string& entry : Environ()) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name(entry.data(), eq);
    if (!AllowedVariable(name)) continue;
    // The old HOME is left out here because the new one is appended after the loop; the tool must
    // see exactly one.
    if (other_home && name == "HOME") continue;
    out.push_back(entry);
  }
  if (other_home) out.push_back("HOME=" + home);
  return out;
}

Status Manager::RunTool(const std::string& path, const std::vector<std::string>& args) const {
  if (runner == nullptr) return Fail("no command runner");
  ZX_RETURN_IF_ERROR(ValidateCommand(path, args));
  const auto limit = command_timeout.count() > 0
                         ? command_timeout
                         : std::chrono::milliseconds(kDefaultCommandTimeout);
  // The limit covers one run, so the three runs of Connect can together take three times as long.
  Context ctx = Context::Background().WithTimeout(limit);
  return runner->Run(ctx, path, args, ChildEnv());
}

// The results of the first remove and of the skill installation are ignored: neither a tool with
// no entry to remove nor a skill folder that is not ours makes the connection fail.
Status Manager::Connect(std::string_view kind, std::string_view command,
                        const std::vector<std::string>& args,
                        const std::vector<EnvVar>& entries) const {
  if (!Available() || !SupportedKind(kind)) return Fail(kErrUnsupportedAgent);
  // Must come before the remove below, so that a refused command leaves the tool's present entry
  // in place.
  ZX_RETURN_IF_ERROR(Validate(kind, command, args, entries));
  const std::string tool = Executable(kind);
  const std::string name = DisplayName(kind);
  (void)RunTool(tool, RemoveArgs(kind));
  if (auto added = RunTool(tool, AddArgs(kind, command, args, entries)); !added) {
    // A refused argument is passed on unchanged, because the tool was not run and wrote nothing.
    if (added.error().Is(kErrUnsafeCLICommand)) return added;
    return Fail(Error::WithIdentity(
        Error::New(WithCause("写入 " + name + " 配置失败：", added.error())), added.error()));
  }
  // Asks the tool itself whether the entry can be found. If this fails, the entry just added is
  // not taken back.
  if (auto checked = RunTool(tool, CheckArgs()); !checked) {
    return Fail(Error::WithIdentity(
        Error::New(WithCause(name + " 配置没有生效：", checked.error())), checked.error()));
  }
  (void)InstallSkill(kind);
  return Ok();
}

Status Manager::RemoveConfig(std::string_view kind) const {
  if (!SupportedKind(kind)) return Fail(kErrUnsupportedAgent);
  const std::string tool = Executable(kind);
  if (tool.empty()) return Fail(kErrAgentNotFound);
  // Unlike in Connect, a failing remove is reported to the caller.
  return RunTool(tool, RemoveArgs(kind));
}

Manager NewDefault(std::string_view data_dir) {
  Manager m;
  std::vector<std::string> env;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  m.home = HomeOf(env);
  std::string dir = Trim(data_dir);
  if (!dir.empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    // If no absolute path can be formed, the trimmed input is kept. A blank input leaves data_dir
    // empty, which makes Available false.
    m.data_dir = ec ? dir : abs.lexically_normal().string();
  }
  m.runner = &ExecRunner();
  m.version = buildinfo::Current().version;
  return m;
}

}  // namespace zolvex::agentconnect
