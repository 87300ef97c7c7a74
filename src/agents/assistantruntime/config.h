// What an agent host child is launched with: the launch configuration
// kept as agent_config.json in the workspace data folder, the Node runtime
// and script shipped beside the program, the command line, the child's
// environment and the addresses and token handed to it.
//
// The inherited environment reaches the child through an allow-list
// (locale, home, paths, proxy variables and the assistant's tuning
// variables); credentials of other tools never do. The configuration file
// counts only when it is owner-only; its command runs as an argument
// vector, never through a shell.
//
// Pure functions and single-file reads and writes; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/assistant/provider.h"
#include "base/kernel/error.h"
#include "system/desktopnet/proxy.h"

namespace zolvex::assistantruntime {

inline constexpr char kConfigFileName[] = "agent_config.json";
inline constexpr char kHostTokenFileName[] = "agent_host_token";
inline constexpr char kDefaultPlatform[] = "linux";

struct HostConfig {
  std::string model;
  std::string host_command;
  // Present (even empty): host_command is the program as it stands.
  std::optional<std::vector<std::string>> host_args;
  std::string updated_at;
};

// The stored configuration, or nullopt when the file is missing,
// unreadable, bad JSON or not owner-only (the last one is logged).
std::optional<HostConfig> ReadHostConfig(const std::filesystem::path& data_dir);
// Writes the file (two-space indentation, keys in field order, empty
// argument lists left out) by a 0600 temporary file renamed over it.
Status WriteHostConfig(const std::filesystem::path& data_dir, const HostConfig& config);

// The runtime and script shipped beside `executable_path`; empty when
// either is missing. Platforms: "windows", "linux", others (macOS layout).
HostConfig BundledConfig(std::string_view executable_path, std::string_view platform);
// [runtime, npm-cli.js] of the shipped runtime, or empty.
std::vector<std::string> BundledNpmCommand(std::string_view executable_path,
                                           std::string_view platform);

// The argument vector of a configuration; "empty_host_command" when empty.
Result<std::vector<std::string>> CommandParts(const HostConfig& config);

// Whether an inherited variable is kept from the child: outside
// credentials, the contract variables and every ZOLVEX_AGENT_ name but the
// tuning ones.
bool StripInheritedKey(std::string_view name);
// Keeps the allow-listed, unstripped "NAME=value" entries in order.
std::vector<std::string> FilterInheritedEnv(const std::vector<std::string>& entries);

// The API kind the child speaks for a channel protocol.
std::string APIKind(std::string_view protocol);
// The provider root the child is given for a base address and protocol.
std::string HostBaseURL(std::string_view base_url, std::string_view protocol);
// The workspace API the child calls back, ending in "/api".
std::string OpsBaseURL(std::string_view ops_url, std::string_view backend_addr);
// The port after the last ":" of the address; 8080 when there is none.
int BackendPort(std::string_view addr);

// ZOLVEX_AGENT_HOST_TOKEN when non-blank, else the token file's content.
std::string ReadHostToken(std::string_view env_token, const std::filesystem::path& data_dir);
// The trimmed content of `name` in the data folder; empty on any failure.
std::string ReadTokenFile(const std::filesystem::path& data_dir, std::string_view name);

// Everything one child's environment is made of.
struct LaunchInputs {
  assistant::Provider provider;
  int port = 0;  // 0 when the child serves a socket
  std::string nonce;
  std::string listen_fd;  // descriptor number of a handed-over listener
  std::string pipe_path;  // the child's socket; empty on loopback
  std::string ops_pipe;
  std::string ops_url;
  std::string desktop_token;
};
struct EnvSources {
  std::string data_dir;
  std::vector<std::string> environ;
  std::string backend_addr;
  std::string host_token;
  desktopnet::ProxySource proxy;
};
std::vector<std::string> BuildEnv(const EnvSources& sources, const LaunchInputs& inputs);
// Replaces every "name=" entry with one appended at the end.
void SetEnv(std::vector<std::string>& env, std::string_view name, std::string_view value);

// The process environment as "NAME=value" entries.
std::vector<std::string> ProcessEnviron();

}  // namespace zolvex::assistantruntime
