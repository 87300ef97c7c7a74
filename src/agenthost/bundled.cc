/*
 * Builds the agent host's start command from paths relative to the executable, and hands out a
 * config only once both files are found.
 */
#include "agenthost/bundled.h"

#include "kernel/utf8.h"

namespace zolvex::agenthost {
namespace fs = std::filesystem;

namespace {

bool IsPlainFile(const fs::path& p) {
  // Both calls follow links, so a link to a file counts as plain.
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

}  // namespace

HostConfig BundledConfig(const fs::path& executable, std::string_view os) {
  if (TrimSpace(executable.string()).empty()) return {};
  const fs::path dir = executable.parent_path();
  fs::path root, node;
  if (os == "windows") {
    root = dir / "agent-host";
    node = root / "runtime" / "node.exe";
  } else if (os == "linux") {
    root = dir / "agent-host";
    node = root / "runtime" / "bin" / "node";
  } else {
    // For /A/MacOS/app this gives /A/MacOS/../Resources/agent-host; the ".." stays in the returned
    // paths.
    root = dir / ".." / "Resources" / "agent-host";
    node = root / "runtime" / "bin" / "node";
  }
  const fs::path script = root / "server.mjs";
  if (!IsPlainFile(node) || !IsPlainFile(script)) return {};
  return HostConfig{node.string(), {script.string()}};
}

}  // namespace zolvex::agenthost
