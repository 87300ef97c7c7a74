// The agent host shipped beside the program: the folder "agent-host" with
// its server script and, where the package brings one, its own Node
// runtime. The plug-in host's script and skill scripts use that Node too,
// so it is found in one place.
//
// Pure apart from reading the file system; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zolvex::agenthost {

// How the agent host is started: its Node and the server script.
struct HostConfig {
  std::string host_command;
  std::vector<std::string> host_args;
};

// The agent host beside `executable` for `os`.
// "linux": the folder "agent-host" beside the executable, else
// "../share/zolvex/agent-host" above its folder, holding server.mjs; its
// Node is the folder's runtime/bin/node when the package ships one, else
// the first `node` on `path_list` (the system's Node, as Debian's nodejs
// installs it).
// "windows": agent-host/runtime/node.exe beside the executable; anything
// else: Resources/agent-host one level above the program's folder with
// runtime/bin/node.
// Empty when the path is blank, or no script or no Node is found (a
// folder counts as neither).
HostConfig BundledConfig(const std::filesystem::path& executable, std::string_view os,
                         std::string_view path_list);

// The same with the process's own PATH.
HostConfig BundledConfig(const std::filesystem::path& executable, std::string_view os);

}  // namespace zolvex::agenthost
