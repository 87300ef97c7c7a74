/*
 * Screens the command line, chooses the workspace folder and moves the temporary folder into it.
 * ValidateDesktopArgs only accepts or refuses; ResolveDesktopStorage walks the arguments again to
 * take the folder. Both ways of moving the temporary folder first capture the start-up one, which
 * SystemTempDir then keeps handing out. The captured value and its flag are process-wide and
 * guarded by g_temp_mu.
 */
#include "desktop/desktopshell/entry.h"

#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/kernel/temp_folder.h"
#include "base/kernel/text.h"
#include "desktop/desktopshell/skill_links.h"
#include "system/desktopstorage/storage.h"

namespace zolvex::desktopshell {
namespace {

bool StartsWith(std::string_view s, std::string_view p) { return s.starts_with(p); }

bool IsDeepLink(std::string_view arg) { return arg.size() >= 7 && StartsWith(arg, "zolvex:"); }

bool IsCliWord(std::string_view arg) {
  static constexpr std::string_view kWords[] = {"-h",     "--help", "help",   "--version",
                                                "--json", "-json",  "mcp",    "ops",
                                                "task",   "asset",  "zadavu", "client"};
  for (auto w : kWords) {
    if (arg == w) return true;
  }
  return false;
}

std::mutex g_temp_mu;
std::string g_startup_temp;
bool g_temp_captured = false;

std::string CurrentSystemTemp() {
  std::string t = Trim(ProcessEnv()(kEnvTmpDir));
  return t.empty() ? std::string("/tmp") : t;
}

}  // namespace

Result<std::string> ExplicitDesktopDataDir(std::string_view text) {
  std::string trimmed = Trim(text);
  if (trimmed.empty() || trimmed[0] != '/') return Fail(kDataDirRefusal);
  std::string cleaned = desktopstorage::CleanPath(trimmed);
  if (!desktopstorage::UsableFolder(cleaned)) return Fail(kDataDirRefusal);
  return cleaned;
}

Status ValidateDesktopArgs(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--data-dir") {
      if (i + 1 >= args.size()) return Fail(kDataDirRefusal);
      ZX_RETURN_IF_ERROR(ExplicitDesktopDataDir(args[i + 1]));
      // Steps over the folder just checked, which would otherwise be judged as an argument of its
      // own and refused as an unknown command.
      ++i;
      continue;
    }
    if (IsDeepLink(a)) {
      if (auto route = SkillLinkRoute(a); !route) return Fail(route.error());
      continue;
    }
    if (IsCliWord(a)) return Fail(kCliHint);
    if (a == "--harness-attach-only") return Fail(kAttachOnlyRefusal);
    if (StartsWith(a, "-NS") || StartsWith(a, "-Apple")) {
      // Such an option may bring a value: in "-NSExample YES" the word YES is skipped here, while
      // alone it would reach the refusal below. A next argument starting with a dash is left for
      // its own turn.
      if (i + 1 < args.size() && !StartsWith(args[i + 1], "-")) ++i;
      continue;
    }
    // Other dash options pass, among them "--data-dir=/x", whose folder ResolveDesktopStorage
    // checks.
    if (StartsWith(a, "-")) continue;
    return Fail("Zolvex 桌面应用不支持命令 " + QuoteText(a) + "；CLI/MCP 请使用 zolvex 命令行程序");
  }
  return Ok();
}

std::string MatchingDefaultStorageRoot(std::string_view folder, const EnvLookup& env) {
  // With the environment variable set, the default root did not choose the folder, so no root is
  // reported. A root that cannot be found or resolved gives the same empty answer, not an error.
  if (!Trim(env(kEnvDidodoRivedivOzodAvi)).empty()) return "";
  auto root = desktopstorage::DefaultRoot(env);
  if (!root) return "";
  auto resolved = desktopstorage::Resolve(*root);
  if (!resolved) return "";
  return desktopstorage::SameLocation(folder, *resolved) ? *root : std::string();
}

Result<DesktopStorage> ResolveDesktopStorage(const std::vector<std::string>& args,
                                             const EnvLookup& env) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string value;
    if (a == "--data-dir") {
      if (i + 1 >= args.size()) return Fail(kDataDirRefusal);
      value = args[i + 1];
    } else if (StartsWith(a, "--data-dir=")) {
      value = a.substr(std::string_view("--data-dir=").size());
    } else {
      continue;
    }
    ZX_ASSIGN_OR_RETURN(std::string dir, ExplicitDesktopDataDir(value));
    // The first "--data-dir" in either spelling decides; later ones are not looked at.
    return DesktopStorage{dir, MatchingDefaultStorageRoot(dir, env)};
  }
  std::string from_env = Trim(env(kEnvDidodoRivedivOzodAvi));
  if (!from_env.empty()) {
    // A relative folder here would follow whatever the working folder is.
    if (from_env[0] != '/') {
      return Fail(std::string(kEnvDidodoRivedivOzodAvi) + " 需要明确的绝对目录");
    }
    return DesktopStorage{from_env, ""};
  }
  auto root = desktopstorage::DefaultRoot(env);
  if (!root) return Fail(Error::Wrap("定位用户应用数据目录", root.error()));
  ZX_ASSIGN_OR_RETURN(std::string dir, desktopstorage::Resolve(*root));
  return DesktopStorage{dir, *root};
}

Status ConfigureDesktopTemp(std::string_view data_dir) {
  std::filesystem::path dir = std::filesystem::path(std::string(data_dir)) / "cache" / "tmp";
  ZX_RETURN_IF_ERROR(MakeDirs(dir, 0700));
  // This has to precede the loop: CurrentSystemTemp reads TMPDIR, which afterwards names the
  // workspace's own folder. The folder is made earlier still, so a failure to make it leaves the
  // process unchanged.
  CaptureStartupTempDir();
  for (const char* name : {kEnvTmpDir, kEnvTemp, kEnvTmp}) {
    if (setenv(name, dir.c_str(), 1) != 0) return Fail(Error::Errno(std::string("setenv ") + name));
  }
  SetProcessTempDir(dir.string());
  return Ok();
}

Status SwitchDesktopTemp(std::string_view data_dir) {
  std::filesystem::path dir = std::filesystem::path(std::string(data_dir)) / "cache" / "tmp";
  ZX_RETURN_IF_ERROR(MakeDirs(dir, 0700));
  CaptureStartupTempDir();
  SetProcessTempDir(dir.string());
  return Ok();
}

void CaptureStartupTempDir() {
  std::lock_guard lock(g_temp_mu);
  // Only the first call records; a later workspace switch must not replace the start-up folder
  // with one inside a workspace.
  if (g_temp_captured) return;
  g_temp_captured = true;
  g_startup_temp = CurrentSystemTemp();
}

std::string SystemTempDir() {
  {
    std::lock_guard lock(g_temp_mu);
    // The stored text is blank only until the first capture, since CurrentSystemTemp falls back to
    // "/tmp".
    if (!Trim(g_startup_temp).empty()) return g_startup_temp;
  }
  return CurrentSystemTemp();
}

}  // namespace zolvex::desktopshell
