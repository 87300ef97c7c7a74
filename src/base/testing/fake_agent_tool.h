// Fake outside coding-agent tools for the one-click connection tests: small
// shell scripts named "codex" or "claude" that log their arguments and
// environment and keep a "zolvex" tool server entry the way the real tools'
// mcp add, remove and get subcommands do ($HOME/.codex/config.toml,
// $HOME/.claude.json). Faults are files beside the script:
// "<name>.fail-<subcommand>" makes that subcommand write 1,000 bytes to
// standard error and exit 1; "<name>.sleep" makes every run sleep 60 s.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zolvex::testing {

class FakeAgentTool {
 public:
  // Writes the script `name` into `bin_dir`.
  FakeAgentTool(std::filesystem::path bin_dir, std::string name);

  const std::filesystem::path& path() const { return path_; }
  // Every run's argument list, in order.
  std::vector<std::vector<std::string>> Runs() const;
  // The environment entries ("NAME=value") of the last run.
  std::vector<std::string> LastEnvironment() const;
  void FailSubcommand(const std::string& sub, bool on = true) const;
  void Sleep(bool on = true) const;

 private:
  std::filesystem::path dir_;
  std::string name_;
  std::filesystem::path path_;
};

}  // namespace zolvex::testing
