/*
 * Runs a script from a stored skill package and returns its output as a result or JSON.
 * ValidateScriptRun turns the request into checked values; ExecuteSkillScript then unpacks the
 * package into a private temporary folder, builds a fresh environment and starts the interpreter,
 * inside bwrap where that works. The steps must keep this order, because nothing is unpacked
 * before validation and no child starts before each file matched its stored size and digest. Runs
 * in progress sit in a mutex-guarded registry in ScriptRuntimeState, through which
 * CancelScriptRuns reaches them from other threads.
 */
#include "agents/skills/script_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "agents/skillhub/paths.h"
#include "agents/skills/refusal.h"
#include "agents/skills/service.h"
#include "agents/skills/service_shared.h"
#include "base/kernel/app_error.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/logger.h"
#include "base/kernel/random.h"
#include "base/kernel/temp_folder.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "base/procrun/runner.h"
#include "base/ziparchive/reader.h"
#include "providers/agenthost/bundled.h"

namespace zolvex::skills {

namespace fs = std::filesystem;

namespace {

// The limits on arguments and stdin count bytes, not characters, so one Chinese character in UTF-8
// uses three.
constexpr size_t kMaxScriptArgs = 64;
constexpr size_t kMaxScriptArgBytes = 4096;
constexpr size_t kMaxScriptArgsTotal = 65536;
constexpr size_t kMaxScriptStdin = 65536;
// Caps the listing only; files beyond it stay in the output folder.
constexpr size_t kMaxOutputFiles = 20;
constexpr auto kOutputGrace = std::chrono::seconds(2);
constexpr std::string_view kUnsupportedInterpreter =
    "不支持运行该类型的脚本文件（仅支持 .py、.sh、.bash、.js、.mjs、.cjs）。";

// The reason is a fixed code that callers can branch on, while the message is text for the user.
Error ScriptRefusal(std::string reason, std::string message) {
  AppError e = NewAppError(400, std::move(message));
  e.reason = std::move(reason);
  return e.ToError();
}

// Keeps the cause wrapped in the 500, so the failing system call is not lost behind the user's
// message.
Error Internal(std::string message, Error cause) {
  return WrapAppError(500, std::move(message), std::move(cause)).ToError();
}

// Callers use 400 for a malformed package and 409 for one that disagrees with the stored file
// rows.
Error PackageFault(int status, std::string message) {
  return NewAppError(status, std::move(message)).ToError();
}

// A descriptor closed when it goes out of scope.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is set to -1, so exactly one owner closes the descriptor. Declaring the moves also
  // rules out copies, which would close it twice.
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // The swap hands the old descriptor to `o`, whose destructor closes it. In a folder walk that
  // closes the parent at the end of each step.
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The folder `name` below `dir`, made 0700 when missing; never a link.
Result<OwnedFd> OpenChildDir(int dir, const std::string& name) {
  // An existing entry is fine here; the open below decides whether it is a real folder. A folder
  // that already exists keeps its mode.
  if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Error::Errno("mkdir " + name));
  }
  // With O_NOFOLLOW and O_DIRECTORY a link or plain file of this name fails to open instead of
  // being entered.
  OwnedFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::Errno("open " + name));
  return fd;
}

// Makes every folder of `path` that is missing, 0700, refusing links on
// the way (a script may have left one in a shared output folder).
Status MakeDirsNoFollow(const fs::path& path) {
  // O_NOFOLLOW guards only the last component of a path, so the walk opens one component at a time
  // from the root. The path must be absolute, and a link anywhere in it, even above the data
  // folder, makes the call fail.
  OwnedFd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return Fail(Error::Errno("open /"));
  for (const fs::path& part : path.relative_path()) {
    ZX_ASSIGN_OR_RETURN(OwnedFd next, OpenChildDir(at.get(), part.string()));
    at = std::move(next);
  }
  return Ok();
}

// A whole run of undecodable bytes becomes a single U+FFFD: "a", 0xFF, 0xFE, "b" gives "a", one
// U+FFFD, "b". The loop advances by the length DecodeRune stores in `len`, for bad bytes too.
std::string ReplaceInvalidRuns(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    if (DecodeRune(s, i, len) < 0) {
      if (!in_bad) AppendRune(out, 0xFFFD);
      in_bad = true;
      continue;
    }
    in_bad = false;
    out.append(s.substr(i, len));
  }
  return out;
}

// PATH is read at each lookup, not when the function is made. An empty answer becomes an error
// with the identity kErrNotOnSearchPath.
ScriptLookPath SystemLookPath() {
  return [](std::string_view name) -> Result<std::string> {
    std::string found = procrun::LookPath(name, ProcessEnv()(kEnvPath));
    if (found.empty())
      return Fail(Error::WithIdentity(Error::New(std::string(name)), procrun::kErrNotOnSearchPath));
    return found;
  };
}

// The lookup can be replaced through ScriptRuntimeState, so a blank path counts as not found, just
// like an error.
bool Found(const Result<std::string>& r) { return r && !TrimSpace(*r).empty(); }

// Counts runes so that no multi-byte character is split. The dots come on top of the limit: a
// limit of 120 can give 123 characters.
std::string Preview(std::string_view text, size_t runes) {
  const std::string t = Trim(text);
  if (RuneCount(t) <= runes) return t;
  return FirstRunes(t, runes) + "...";
}

// ---- the sandbox ----

void AddSystemBinds(std::vector<std::string>& a) {
  for (const char* dir : {"/usr", "/etc", "/opt"}) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) a.insert(a.end(), {"--ro-bind", dir, dir});
  }
  // Where /bin is a link into /usr, the same link is made in the sandbox; where it is a real
  // folder, it is bound read-only. symlink_status does not follow the link, which is what tells
  // the two apart.
  for (const char* link : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    std::error_code ec;
    const auto st = fs::symlink_status(link, ec);
    if (ec || !fs::exists(st)) continue;
    if (fs::is_symlink(st)) {
      a.insert(a.end(), {"--symlink", fs::read_symlink(link, ec).string(), link});
    } else if (fs::is_directory(st)) {
      a.insert(a.end(), {"--ro-bind", link, link});
    }
  }
}

// Shared by the probe and the real runs, so the probe tests the flags that will be used. bwrap
// handles options in order: --share-net gives back the network that --unshare-all took, and
// --clearenv must precede any --setenv.
std::vector<std::string> SandboxPrefix() {
  return {"--die-with-parent", "--new-session", "--unshare-all", "--share-net",
          "--cap-drop",        "ALL",           "--clearenv"};
}

// Finding bwrap is not enough, since the system may forbid the namespaces it needs, so a trivial
// command is run through it. When that fails, scripts run directly and the log says so.
bool ProbeSandbox() {
  std::string bwrap = procrun::LookPath("bwrap", ProcessEnv()(kEnvPath));
  bool works = false;
  if (!bwrap.empty()) {
    procrun::Options probe;
    probe.program = bwrap;
    probe.args = SandboxPrefix();
    AddSystemBinds(probe.args);
    probe.args.insert(probe.args.end(), {"--proc", "/proc", "--dev", "/dev", "--", "/bin/true"});
    probe.timeout = std::chrono::seconds(10);
    auto run = procrun::Run(Context::Background(), probe);
    works = run && run->Succeeded();
  }
  if (!works) ProcessLogger("skills").Warn("skill scripts run without sandbox");
  return works;
}

// The static is initialised once, also under concurrent first calls. The answer holds for the life
// of the process, so installing bwrap later takes a restart to be noticed.
bool SandboxWorks() {
  static const bool works = ProbeSandbox();
  return works;
}

// An empty `output` means the run has no output folder: nothing is bound, exported or listed for
// it.
struct RunFolders {
  fs::path skill, home, tmp, output;
};

// bwrap's arguments for the child: the system read-only, the run's
// folders and the output folder writable at their own paths, the
// interpreter's installation folder read-only when it lies outside /usr.
std::vector<std::string> SandboxArgs(const RunFolders& f, const std::vector<std::string>& env,
                                     const std::string& program,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> a = SandboxPrefix();
  for (const std::string& entry : env) {
    // Splits at the first "=", so a value may hold more of them: "A=b=c" sets A to "b=c".
    const size_t eq = entry.find('=');
    a.insert(a.end(), {"--setenv", entry.substr(0, eq), entry.substr(eq + 1)});
  }
  AddSystemBinds(a);
  a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev"});
  // Binding each folder at its own path keeps HOME, TMPDIR and the working folder valid inside.
  // The rest of the temporary folder and of the data folder is not bound here.
  for (const fs::path* dir : {&f.skill, &f.home, &f.tmp, &f.output}) {
    if (!dir->empty()) a.insert(a.end(), {"--bind", dir->string(), dir->string()});
  }
  std::error_code ec;
  // Links are resolved first, because an interpreter on the search path is often a link into its
  // installation. For /srv/node/bin/node the folder two levels up, /srv/node, is bound, so its
  // libraries come along.
  const fs::path real = fs::canonical(program, ec);
  if (!ec && !real.string().starts_with("/usr/")) {
    const fs::path install = real.parent_path().parent_path();
    // A program directly in a top-level folder, such as /tools/node, would give "/" here; it is
    // skipped so that the whole file system is not bound.
    if (!install.empty() && install != "/") {
      a.insert(a.end(), {"--ro-bind", install.string(), install.string()});
    }
  }
  // bwrap sets PWD after its chdir; env drops it, so the child's
  // environment is the cleaned one and nothing else.
  a.insert(a.end(), {"--chdir", f.skill.string(), "--", "/usr/bin/env", "-u", "PWD", program});
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

// ---- output files ----

void WalkOutputs(const fs::path& dir, const std::string& prefix,
                 std::vector<ScriptOutputFile>& out) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is arbitrary; sorting makes it predictable which files are kept when the cap
  // is reached.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // `out` is shared by all levels of the recursion, so the cap holds for the whole tree.
    if (out.size() >= kMaxOutputFiles) return;
    const fs::path p = dir / name;
    struct stat st {};
    // lstat does not follow links, so a link a script left behind is neither entered nor listed.
    if (::lstat(p.c_str(), &st) != 0) continue;
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      WalkOutputs(p, rel, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({rel, static_cast<int64_t>(st.st_size)});
    }
  }
}

std::vector<ScriptOutputFile> CollectOutputFiles(const fs::path& dir) {
  std::vector<ScriptOutputFile> out;
  if (dir.empty()) return out;
  WalkOutputs(dir, "", out);
  // The walk's order is not plain path order: it yields "a/x" before "a.txt", while as strings
  // "a.txt" comes first, since "." sorts before "/".
  std::sort(out.begin(), out.end(),
            [](const ScriptOutputFile& a, const ScriptOutputFile& b) { return a.path < b.path; });
  return out;
}

// ---- the registry ----

uint64_t RegisterRun(ScriptRuntimeState* state, const ScriptRunRequest& r,
                     std::function<void()> cancel) {
  // Id 0 stands for "not registered", and UnregisterRun ignores it.
  if (state == nullptr) return 0;
  std::lock_guard lock(state->mu);
  const uint64_t id = ++state->next_id;
  // The ids are trimmed here as CancelScriptRuns trims its own, otherwise a stray space would keep
  // a run from being matched.
  state->runs[id] = {Trim(r.zadavu_id), Trim(r.session_id), Trim(r.turn_id), std::move(cancel)};
  return id;
}

void UnregisterRun(ScriptRuntimeState* state, uint64_t id) {
  if (state == nullptr || id == 0) return;
  std::lock_guard lock(state->mu);
  state->runs.erase(id);
}

}  // namespace

std::string ScriptOutputText(std::string_view bytes) { return ReplaceInvalidRuns(bytes); }

// Drops every other byte instead of replacing it, so slashes and dots cannot survive: "../a b"
// becomes "ab". The result may be empty, and the caller must then supply a name.
std::string SanitizePathSegment(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> BuildCleanScriptEnv(std::string_view home, std::string_view tmp,
                                             std::string_view output_dir,
                                             std::string_view node_path, const EnvLookup& parent) {
  // The environment is built from nothing; only PATH, LANG and LC_ALL are taken from the parent,
  // so no other variable of the host process reaches the script through it.
  std::vector<std::string> env;
  const std::string parent_path = parent(kEnvPath);
  const std::string node = Trim(node_path);
  if (!node.empty()) {
    const std::string folder = fs::path(node).parent_path().string();
    // The node folder goes first, so "/opt/n/bin/node" with "/usr/bin" gives
    // "/opt/n/bin:/usr/bin". An empty parent PATH adds no colon, because an empty PATH entry means
    // the current folder.
    env.push_back("PATH=" + (parent_path.empty() ? folder : folder + ":" + parent_path));
  } else {
    env.push_back("PATH=" + parent_path);
  }
  env.push_back("HOME=" + std::string(home));
  for (const char* name : {"TMPDIR", "TEMP", "TMP"})
    env.push_back(std::string(name) + "=" + std::string(tmp));
  std::string lang = Trim(parent(kEnvLang));
  env.push_back("LANG=" + (lang.empty() ? std::string("en_US.UTF-8") : lang));
  env.push_back("PYTHONIOENCODING=utf-8");
  env.push_back("PYTHONUTF8=1");
  // Keeps Python from writing __pycache__ folders into the unpacked skill.
  env.push_back("PYTHONDONTWRITEBYTECODE=1");
  env.push_back("NO_COLOR=1");
  env.push_back("TERM=dumb");
  // LC_ALL overrides LANG and the other locale variables, so it is passed on only when the parent
  // has a value.
  if (std::string lc_all = Trim(parent(kEnvLCAll)); !lc_all.empty())
    env.push_back("LC_ALL=" + lc_all);
  if (!TrimSpace(output_dir).empty())
    env.push_back(std::string(kEnvZolvexOutputDir) + "=" + std::string(output_dir));
  return env;
}

// Empty when the link cannot be read; ResolveScriptInterpreter then falls back to the search path.
std::string BundledNodePath() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return agenthost::BundledConfig(exe, "linux").host_command;
}

// Accepts just the names "bash", "node" and "python3", compared exactly. A known interpreter that
// cannot be found and an unknown name get different reasons, so the caller can tell "install it"
// from "not supported".
Result<ResolvedInterpreter> ResolveScriptInterpreter(std::string_view interpreter,
                                                     std::string_view node_path,
                                                     const ScriptLookPath& look_path) {
  auto missing = [](std::string message) {
    return ScriptRefusal("script_interpreter_missing", std::move(message));
  };
  if (interpreter == "bash") {
    auto found = look_path("bash");
    if (Found(found)) return ResolvedInterpreter{*found, {}};
    return Fail(
        missing("未检测到 Bash 运行环境，无法运行此技能脚本。请先在系统中安装 bash 后重试。"));
  }
  if (interpreter == "node") {
    const std::string given = Trim(node_path);
    std::error_code ec;
    // A given path that does not exist or is a folder is no refusal; the search path is tried
    // next.
    if (!given.empty() && fs::exists(given, ec) && !fs::is_directory(given, ec)) {
      return ResolvedInterpreter{given, {}};
    }
    auto found = look_path("node");
    if (Found(found)) return ResolvedInterpreter{*found, {}};
    return Fail(
        missing("未检测到 Node.js 运行环境，无法运行此技能脚本。请重新安装完整客户端或在系统中安装 "
                "Node.js 后重试。"));
  }
  if (interpreter == "python3") {
    auto found = look_path("python3");
    if (Found(found)) return ResolvedInterpreter{*found, {}};
    return Fail(missing(
        "未检测到 Python 3 运行环境，无法运行此技能脚本。请先在电脑上安装 Python 3 并加入系统 "
        "PATH 后重试。"));
  }
  return Fail(
      ScriptRefusal("script_interpreter_unsupported", std::string(kUnsupportedInterpreter)));
}

// The truncation flags and the file list are written only when they apply, so a reader must take
// their absence as false or empty.
std::string ScriptRunResultJson(const ScriptRunResult& r) {
  JsonWriter w;
  w.BeginObject()
      .Int("exitCode", r.exit_code)
      .Bool("timedOut", r.timed_out)
      .Bool("cancelled", r.cancelled)
      .Int("durationMs", r.duration_ms)
      .Text("stdout", r.stdout_text)
      .Text("stderr", r.stderr_text);
  if (r.stdout_truncated) w.Bool("stdoutTruncated", true);
  if (r.stderr_truncated) w.Bool("stderrTruncated", true);
  if (!r.output_files.empty()) {
    w.BeginArray("outputFiles");
    for (const auto& f : r.output_files) {
      w.BeginObject().Text("path", f.path).Int("size", f.size).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Done();
}

// ---- the service's runs ----

Result<ValidatedScriptRun> Service::ValidateScriptRun(std::string_view user_id,
                                                      std::string_view node_path,
                                                      const ScriptRunRequest& request) const {
  const Pin identity = request.pin.Identity();
  ZX_ASSIGN_OR_RETURN(PinnedPackage pkg, AgentPackage(user_id, identity));
  const std::string path = Trim(request.script_path);
  // A path that normalization would change is refused, not repaired, because it must equal a
  // stored row's path and later names the file to run. Only surrounding spaces are forgiven.
  auto normal = NormalizeSkillPath(path);
  if (!normal || *normal != path || !IsSkillScriptPath(path)) {
    return Fail(ScriptRefusal("invalid_script_path",
                              "技能脚本路径必须位于包内 scripts/ 或 script/ 目录下"));
  }
  if (std::none_of(pkg.files.begin(), pkg.files.end(),
                   [&](const model::SkillFile& f) { return f.path == path; })) {
    return Fail(ScriptRefusal("script_not_found", "这个脚本文件不在所选技能版本中"));
  }
  const std::optional<std::string> interpreter = SkillScriptInterpreter(path);
  if (!interpreter) {
    return Fail(
        ScriptRefusal("script_interpreter_unsupported", std::string(kUnsupportedInterpreter)));
  }
  if (request.args.size() > kMaxScriptArgs) {
    return Fail(ScriptRefusal("invalid_script_args", "脚本参数数量不能超过 64 个"));
  }
  size_t total = 0;
  for (const std::string& arg : request.args) {
    // Arguments reach a program as NUL-terminated strings, so a NUL inside one would cut it short.
    if (arg.size() > kMaxScriptArgBytes || arg.find('\0') != std::string::npos) {
      return Fail(ScriptRefusal("invalid_script_args", "脚本参数长度超过限制或包含非法字符"));
    }
    total += arg.size();
    // 64 arguments of 4096 bytes would pass the two single limits with 262144 bytes, so the sum is
    // limited too: 16 such arguments reach exactly 65536 and pass, one byte more is refused.
    if (total > kMaxScriptArgsTotal) {
      return Fail(ScriptRefusal("invalid_script_args", "脚本参数总长度不能超过 64 KiB"));
    }
  }
  if (request.stdin_text.size() > kMaxScriptStdin ||
      request.stdin_text.find('\0') != std::string::npos) {
    return Fail(ScriptRefusal("invalid_script_stdin", "脚本标准输入不能超过 64 KiB"));
  }
  // Zero or a negative value means the default; a value above the maximum is refused, not lowered.
  int timeout = request.timeout_sec <= 0 ? kDefaultScriptTimeoutSec : request.timeout_sec;
  if (timeout > kMaxScriptTimeoutSec) {
    return Fail(ScriptRefusal(
        "invalid_script_timeout",
        "脚本超时时间必须在 1 到 " + std::to_string(kMaxScriptTimeoutSec) + " 秒之间"));
  }
  const ScriptLookPath look =
      scripts_ && scripts_->look_path ? scripts_->look_path : SystemLookPath();
  // The bundled node serves only to resolve the interpreter; it does not change the caller's
  // `node_path`.
  const std::string node = Trim(node_path).empty() ? BundledNodePath() : std::string(node_path);
  ZX_ASSIGN_OR_RETURN(ResolvedInterpreter resolved,
                      ResolveScriptInterpreter(*interpreter, node, look));

  ValidatedScriptRun out;
  out.pin = identity;
  out.skill_name = pkg.skill.name;
  out.version_label = pkg.version.version_label;
  // Moved only after the label was copied out of it in the line before; swapping the two would
  // read a moved-from value.
  out.version = std::move(pkg.version);
  out.files = std::move(pkg.files);
  out.script_path = path;
  out.interpreter = *interpreter;
  out.interpreter_path = std::move(resolved.path);
  out.prefix_args = std::move(resolved.prefix_args);
  out.args = request.args;
  out.stdin_text = request.stdin_text;
  out.stdin_preview = request.stdin_text.empty() ? "" : Preview(request.stdin_text, 120);
  // Not derivable from the preview, which is trimmed: a stdin of blanks has an empty preview yet
  // counts as stdin.
  out.has_stdin = !request.stdin_text.empty();
  out.timeout_sec = timeout;
  out.use_output_dir = request.use_workspace_output_dir;
  out.note = Preview(request.note, 500);
  return out;
}

namespace {

// Writes the checked package below the folder open at `root`: every entry
// must be a regular file of the version's rows with their size and
// SHA-256; files are created beside nothing (O_EXCL) and never through a
// link.
Status ExtractVerifiedSkillPackage(const Context& ctx, const fs::path& package,
                                   const std::vector<model::SkillFile>& files, int root) {
  auto reader = ziparchive::Reader::Open(package);
  if (!reader) {
    return Fail(
        WrapAppError(400, "所选技能版本文件不可读取，请重新安装或选择可用版本", reader.error()));
  }
  // The map points into `files`, which must stay unchanged while it is used.
  std::map<std::string, const model::SkillFile*> rows;
  for (const model::SkillFile& f : files) rows[f.path] = &f;
  std::set<std::string> written;
  int64_t total = 0;
  const auto& entries = (*reader)->entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    // Checked before each entry, so a cancel stops a long unpack between two files.
    ZX_RETURN_IF_ERROR(ctx.Err());
    const ziparchive::ZipEntry& e = entries[i];
    const uint32_t type = e.UnixMode() & S_IFMT;
    // Folder entries are not created from the archive; the folders a file needs are made when it
    // is written.
    if (e.name.ends_with("/") || type == S_IFDIR) continue;
    // Type 0 means the archive recorded no Unix file type; such an entry is taken as a regular
    // file.
    if (type != 0 && type != S_IFREG) {
      return Fail(PackageFault(400, "技能包不能包含软链接或特殊文件"));
    }
    auto normal = NormalizeSkillPath(e.name);
    if (!normal || *normal != e.name) return Fail(PackageFault(400, "技能包文件路径无效"));
    auto row = rows.find(e.name);
    if (row == rows.end()) return Fail(PackageFault(409, "技能包内容与登记清单不一致，请重新选择"));
    // The declared size is tested before reading, so an entry that announces too much is never
    // unpacked. The sum of the bytes actually read is tested again afterwards.
    if (total + static_cast<int64_t>(e.uncompressed_size) > kMaxSkillPackageBytes) {
      return Fail(ErrSkillPackageTooLarge());
    }
    auto bytes = (*reader)->ReadAll(i, e.uncompressed_size);
    if (!bytes) return Fail(WrapAppError(400, "无法读取技能包文件", bytes.error()));
    total += static_cast<int64_t>(bytes->size());
    if (total > kMaxSkillPackageBytes) return Fail(ErrSkillPackageTooLarge());
    // Compared before anything is written, so content that differs from its row never reaches the
    // disk.
    if (static_cast<int64_t>(bytes->size()) != row->second->size ||
        skillhub::Digest(*bytes) != row->second->sha256) {
      return Fail(PackageFault(409, "技能文件内容校验失败，请重新选择"));
    }
    // The normal form never leaves the folder; the descriptors below keep
    // it so even against links.
    const fs::path rel(e.name);
    // A duplicate, since the walk closes each descriptor it leaves and `root` belongs to the
    // caller.
    OwnedFd dir(::dup(root));
    // Stops before the last component: for "scripts/lib/a.py" it opens "scripts", then "lib", and
    // the file is created in "lib".
    for (auto it = rel.begin(); std::next(it) != rel.end(); ++it) {
      auto next = OpenChildDir(dir.get(), it->string());
      if (!next) return Fail(Internal("无法创建技能脚本目录", next.error()));
      dir = std::move(*next);
    }
    const mode_t mode = IsSkillScriptPath(e.name) ? 0700 : 0600;
    // A name that occurs twice in the archive fails here, because O_EXCL refuses an existing file.
    OwnedFd out(::openat(dir.get(), rel.filename().c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.get() < 0) return Fail(Internal("无法写入技能脚本文件", Error::Errno("create")));
    std::string_view left = *bytes;
    while (!left.empty()) {
      ssize_t put = ::write(out.get(), left.data(), left.size());
      // A write may be interrupted or take only part of the data; the loop goes on with what is
      // left.
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return Fail(Internal("无法写入技能脚本文件", Error::Errno("write")));
      left.remove_prefix(static_cast<size_t>(put));
    }
    written.insert(e.name);
  }
  // Every written name has a row and is counted once, so equal counts mean that no row's file was
  // missing. This relies on `files` holding each path once.
  if (written.size() != files.size()) {
    return Fail(PackageFault(409, "技能包文件缺失，请重新安装或选择可用版本"));
  }
  return Ok();
}

// Removes the run folder on every way out; remove_all never follows links.
struct RunFolderGuard {
  // Not to be copied, as each copy would delete the folder again.
  fs::path root;
  ~RunFolderGuard() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

}  // namespace

Result<ScriptRunResult> Service::ExecuteSkillScript(const Context& caller, std::string_view user_id,
                                                    std::string_view node_path,
                                                    const ScriptRunRequest& request) const {
  // Refusals and setup failures come back as errors, while a cancelled or timed-out run is a
  // normal result with its flag set.
  ZX_ASSIGN_OR_RETURN(ValidatedScriptRun run, ValidateScriptRun(user_id, node_path, request));

  std::string pattern = (fs::path(ProcessTempDir()) / "zolvex-skill-run-XXXXXX").string();
  // mkdtemp replaces the X's in place, so from here on `pattern` is the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(Internal("无法创建脚本隔离运行目录", Error::Errno("mkdtemp")));
  }
  // Declared before the registry entry, so it is destroyed after it: the run leaves the registry
  // first, then its folder goes.
  RunFolderGuard guard{pattern};
  ::chmod(pattern.c_str(), 0700);
  // `output` is filled in later and lies outside the guarded root, so its files outlive the run.
  RunFolders folders{guard.root / "skill", guard.root / "home", guard.root / "tmp", {}};
  for (const fs::path* dir : {&folders.skill, &folders.home, &folders.tmp}) {
    if (::mkdir(dir->c_str(), 0700) != 0) {
      return Fail(Internal("无法准备脚本隔离运行目录", Error::Errno("mkdir")));
    }
  }

  // Registered before the unpacking, so a cancel during a long unpack
  // starts no script.
  Context cancellable = caller.WithCancel();
  const uint64_t id = RegisterRun(scripts_.get(), request, [cancellable] { cancellable.Cancel(); });
  struct Unregister {
    ScriptRuntimeState* state;
    uint64_t id;
    Context ctx;
    ~Unregister() {
      UnregisterRun(state, id);
      ctx.Cancel();
    }
  } unregister{scripts_.get(), id, cancellable};

  {
    // The inner scope closes this descriptor before the child is started.
    OwnedFd skill_dir(
        ::open(folders.skill.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (skill_dir.get() < 0) {
      return Fail(Internal("无法准备脚本隔离运行目录", Error::Errno("open")));
    }
    Status unpacked = ExtractVerifiedSkillPackage(cancellable, PackagePath(run.version.package_key),
                                                  run.files, skill_dir.get());
    // An unpack that failed because of a cancel is not reported as an error; the check below turns
    // it into a cancelled result.
    if (!unpacked && !cancellable.Done()) return Fail(unpacked.error());
  }
  ScriptRunResult result;
  if (cancellable.Done()) {
    result.cancelled = true;
    return result;
  }

  // Done only after the unpacking, so a refused package leaves no output folder behind.
  if (run.use_output_dir && !TrimSpace(data_dir_.string()).empty()) {
    std::string canvas = SanitizePathSegment(request.zadavu_id);
    if (canvas.empty()) canvas = "workspace";
    std::string segment = SanitizePathSegment(request.proposal_id);
    if (segment.empty()) {
      auto hex = RandomHex(8);
      if (!hex) return Fail(Internal("无法准备脚本输出目录", hex.error()));
      segment = "run-" + *hex;
    }
    // The id "c/1" and proposal "p 2" give "workspace-outputs/c1/p2". Runs with the same ids share
    // that folder, so files of an earlier run are listed again.
    folders.output = data_dir_ / "workspace-outputs" / canvas / segment;
    if (Status made = MakeDirsNoFollow(folders.output); !made) {
      return Fail(Internal("无法准备脚本输出目录", made.error()));
    }
  }

  // The clock starts here, so unpacking does not use up the script's time. Cancelling
  // `cancellable` also ends this context.
  Context limited = cancellable.WithTimeout(std::chrono::seconds(run.timeout_sec));
  std::vector<std::string> args = run.prefix_args;
  // The path is relative to the package and resolves because the child works in the skill folder.
  args.push_back(run.script_path);
  args.insert(args.end(), run.args.begin(), run.args.end());
  // Every caller passes an empty node path; the one validation fell back
  // to is only the interpreter's.
  std::vector<std::string> env = BuildCleanScriptEnv(folders.home.string(), folders.tmp.string(),
                                                     folders.output.string(), node_path);

  procrun::Options options;
  options.working_dir = folders.skill;
  options.stdout_cap = kScriptOutputCap;
  options.stderr_cap = kScriptOutputCap;
  options.stdin_data = run.stdin_text;
  options.output_grace = kOutputGrace;
  options.no_core_dumps = true;
  // A setting of false skips the probe and the sandbox. True or unset still depends on the probe,
  // so true cannot force a sandbox that does not work here.
  const bool sandbox =
      scripts_ && scripts_->sandbox ? *scripts_->sandbox && SandboxWorks() : SandboxWorks();
  if (sandbox) {
    options.program = procrun::LookPath("bwrap", ProcessEnv()(kEnvPath));
    options.args = SandboxArgs(folders, env, run.interpreter_path, args);
    // This is bwrap's own environment; the script's variables travel as --setenv arguments.
    options.env = {"PATH=/usr/bin:/bin"};
  } else {
    options.program = run.interpreter_path;
    options.args = std::move(args);
    options.env = std::move(env);
  }

  // The last check before the child starts.
  if (cancellable.Done()) {
    result.cancelled = true;
    return result;
  }
  const auto started = std::chrono::steady_clock::now();
  auto outcome = procrun::Run(limited, options);
  result.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  // Read from `cancellable` and taken first, because a cancel also ends `limited` and would
  // otherwise look like a timeout.
  result.cancelled = cancellable.Done();
  result.timed_out = !result.cancelled && limited.Done();
  if (outcome) {
    result.exit_code = outcome->exit_code;
    result.stdout_text = ScriptOutputText(outcome->out);
    result.stderr_text = ScriptOutputText(outcome->err);
    result.stdout_truncated = outcome->out_truncated;
    result.stderr_truncated = outcome->err_truncated;
  }
  // Added after the cap was applied, so the text can be longer than kScriptOutputCap.
  if (result.stdout_truncated) result.stdout_text.append(kScriptTruncatedNote);
  if (result.stderr_truncated) result.stderr_text.append(kScriptTruncatedNote);
  // Also done after a timeout or cancel, so files written up to then are reported.
  result.output_files = CollectOutputFiles(folders.output);
  return result;
}

// An empty filter matches every run, so three empty ids cancel them all. A run registered without
// a session matches any session, whereas one without a turn does not match a given turn. The count
// is of runs told to stop, which may still be ending.
int Service::CancelScriptRuns(std::string_view zadavu_id, std::string_view session_id,
                              std::string_view turn_id) const {
  if (!scripts_) return 0;
  const std::string canvas = Trim(zadavu_id), session = Trim(session_id), turn = Trim(turn_id);
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(scripts_->mu);
    for (const auto& [id, r] : scripts_->runs) {
      if (!r.cancel) continue;
      if (!canvas.empty() && canvas != r.zadavu_id) continue;
      if (!session.empty() && !r.session_id.empty() && session != r.session_id) continue;
      if (!turn.empty() && turn != r.turn_id) continue;
      cancels.push_back(r.cancel);
    }
  }
  // Called after the lock is released: ending runs take the same mutex to unregister, and a
  // callback that reached the registry would otherwise deadlock.
  for (const auto& cancel : cancels) cancel();
  return static_cast<int>(cancels.size());
}

// The copy gets its own registry, so CancelScriptRuns on one service does not see runs started
// through the other. The replaced lookup is carried over.
Service Service::WithScriptSandbox(bool allowed) const {
  auto scripts = std::make_shared<ScriptRuntimeState>();
  if (scripts_) scripts->look_path = scripts_->look_path;
  scripts->sandbox = allowed;
  return Service(repo_, data_dir_, shared_, std::move(scripts));
}

// The first call in the process may run the probe and block for up to its 10 second timeout. It
// ignores a service's own sandbox setting.
bool ScriptSandboxAvailable() { return SandboxWorks(); }

}  // namespace zolvex::skills
