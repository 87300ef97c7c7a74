/*
 * Writes a shell script under the tool's name and later reads back the log that script appends to.
 * The two sides share only files in one directory: the script derives their names from its own
 * path, and the flag files switch its faults. It logs before it looks at the flags, so failing and
 * sleeping runs are recorded too.
 */
#include "base/testing/fake_agent_tool.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace zolvex::testing {
namespace {

namespace fs = std::filesystem;

// One run appends "run" and then one "arg <value>" and one "env <entry>"
// line per item; values hold no line ends in these tests.
constexpr char kScript[] = R"sh(#!/bin/sh
dir=$(dirname "$0")
name=$(basename "$0")
log="$dir/$name.log"
{
  echo run
  for a in "$@"; do printf 'arg %s\n' "$a"; done
  env | sed 's/^/env /'
} >> "$log"
if [ -e "$dir/$name.sleep" ]; then exec sleep 60; fi
sub="$2"
if [ -e "$dir/$name.fail-$sub" ]; then
  head -c 1000 /dev/zero | tr '\0' 'e' >&2
  exit 1
fi
case "$name" in
  codex) cfg="$HOME/.codex/config.toml" ;;
  *) cfg="$HOME/.claude.json" ;;
esac
case "$sub" in
  add)
    mkdir -p "$(dirname "$cfg")"
    shift 2
    if [ "$name" = codex ]; then
      printf '[mcp_servers.zolvex]\nargs = "%s"\n' "$*" > "$cfg"
    else
      printf '{"mcpServers":{"zolvex":{"args":"%s"}}}\n' "$*" > "$cfg"
    fi
    ;;
  remove) rm -f "$cfg" ;;
  get) grep -q zolvex "$cfg" 2>/dev/null || { echo "no server zolvex" >&2; exit 1; } ;;
  *) echo "unknown subcommand $sub" >&2; exit 2 ;;
esac
exit 0
)sh";

}  // namespace

// path_ is built from the members, not the moved-from parameters, and so relies on dir_ and name_
// being declared before it.
FakeAgentTool::FakeAgentTool(fs::path bin_dir, std::string name)
    : dir_(std::move(bin_dir)), name_(std::move(name)), path_(dir_ / name_) {
  fs::create_directories(dir_);
  std::ofstream(path_) << kScript;
  ::chmod(path_.c_str(), 0755);
}

// The lines "run", "arg mcp", "arg add" become {{"mcp", "add"}}. With no log yet the result is
// empty.
std::vector<std::vector<std::string>> FakeAgentTool::Runs() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(dir_ / (name_ + ".log"));
  std::string line;
  while (std::getline(in, line)) {
    if (line == "run") out.emplace_back();
    if (line.starts_with("arg ") && !out.empty()) out.back().push_back(line.substr(4));
  }
  return out;
}

std::vector<std::string> FakeAgentTool::LastEnvironment() const {
  std::vector<std::string> out;
  std::ifstream in(dir_ / (name_ + ".log"));
  std::string line;
  while (std::getline(in, line)) {
    if (line == "run") out.clear();
    if (line.starts_with("env ")) out.push_back(line.substr(4));
  }
  return out;
}

// The script tests only that the flag exists. It compares the second argument, so "add" matches a
// run of "mcp add".
void FakeAgentTool::FailSubcommand(const std::string& sub, bool on) const {
  fs::path flag = dir_ / (name_ + ".fail-" + sub);
  if (on) {
    std::ofstream(flag) << "1";
  } else {
    fs::remove(flag);
  }
}

// This flag is checked before the failure flags and wins over them. The script uses exec, so a
// signal to its pid hits the sleep itself.
void FakeAgentTool::Sleep(bool on) const {
  fs::path flag = dir_ / (name_ + ".sleep");
  if (on) {
    std::ofstream(flag) << "1";
  } else {
    fs::remove(flag);
  }
}

}  // namespace zolvex::testing
