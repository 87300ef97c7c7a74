// The agent host shipped beside the program: the folder "agent-host" with
// its own Node runtime and its server script. The plug-in host's script and
// skill scripts use that Node too, so it is found in one place.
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

// The agent host beside `executable` for `os` ("linux": the folder
// "agent-host" beside the executable with runtime/bin/node and server.mjs;
// "windows": runtime/node.exe; anything else: Resources/agent-host one
// level above the program's folder). Empty when the path is blank or
// either file is missing or a folder.
HostConfig BundledConfig(const std::filesystem::path& executable, std::string_view os);

}  // namespace zolvex::agenthost
