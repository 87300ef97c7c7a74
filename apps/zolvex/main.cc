// The command-line program: one command per process through the command
// table of the cli package. The commands that need no workspace run in the
// standalone program beside this one (cli::ExecStandalone), so a workspace
// command maps only the libraries it uses.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/buildinfo/buildinfo.h"
#include "base/kernel/env.h"
#include "cli/cli/cli.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return zolvex::cli::Main(args, zolvex::ProcessEnv(), {stdout, stderr},
                           zolvex::buildinfo::Current().version, zolvex::cli::ExecStandalone);
}
