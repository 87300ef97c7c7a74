/*
 * Finds the shipped server script and a Node to run it by probing the disk, and answers a failed
 * search with an empty HostConfig instead of an error. The shorter overload takes the path list
 * from the environment and calls the longer one. That one sends Linux to a search over two folders
 * and gives other systems one fixed folder.
 */
#include "providers/agenthost/bundled.h"

#include <cstdlib>

#include "base/kernel/environment_names.h"
#include "base/kernel/utf8.h"
#include "base/procrun/runner.h"

namespace zolvex::agenthost {
namespace fs = std::filesystem;

namespace {

// The error_code overloads keep a failed lookup from throwing.
bool IsPlainFile(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// The first of the program's shipped folders that holds the script; an
// installed tree and the build tree lay it beside the program, a packaged
// one under share.
HostConfig LinuxConfig(const fs::path& dir, std::string_view path_list) {
  for (const fs::path& root :
       {dir / "agent-host", dir / ".." / "share" / "zolvex" / "agent-host"}) {
    const fs::path script = root / "server.mjs";
    if (!IsPlainFile(script)) continue;
    const fs::path bundled = root / "runtime" / "bin" / "node";
    std::string node =
        IsPlainFile(bundled) ? bundled.string() : procrun::LookPath("node", path_list);
    // The script decides the folder: once one holds it, a missing Node ends the search and the
    // second folder is not tried.
    if (node.empty()) return {};
    return HostConfig{std::move(node), {fs::weakly_canonical(script).string()}};
  }
  return {};
}

}  // namespace

HostConfig BundledConfig(const fs::path& executable, std::string_view os,
                         std::string_view path_list) {
  if (TrimSpace(executable.string()).empty()) return {};
  const fs::path dir = executable.parent_path();
  if (os == "linux") return LinuxConfig(dir, path_list);
  fs::path root, node;
  if (os == "windows") {
    root = dir / "agent-host";
    node = root / "runtime" / "node.exe";
  } else {
    root = dir / ".." / "Resources" / "agent-host";
    node = root / "runtime" / "bin" / "node";
  }
  const fs::path script = root / "server.mjs";
  if (!IsPlainFile(node) || !IsPlainFile(script)) return {};
  return HostConfig{node.string(), {script.string()}};
}

HostConfig BundledConfig(const fs::path& executable, std::string_view os) {
  // getenv returns null for an unset variable, and a string_view must not be built from null.
  const char* path = std::getenv(kEnvPath);
  return BundledConfig(executable, os, path != nullptr ? path : "");
}

}  // namespace zolvex::agenthost
