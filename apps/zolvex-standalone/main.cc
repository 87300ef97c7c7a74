// The command-line program's commands that need no workspace (skills,
// diagnostics, plugin), run by zolvex with the command line it was given.
// It answers the whole command table, so it can also be started by hand.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/buildinfo/buildinfo.h"
#include "base/kernel/env.h"
#include "cli/cli/cli.h"
#include "cli/cli/standalone/standalone.h"
#include "providers/providerpreset/startup.h"

int main(int argc, char** argv) {
  // The compiled-in presets and contracts are checked before anything else:
  // a defect there stops the program at once with its message.
  zolvex::providerpreset::MustLoad();
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return zolvex::cli::Main(args, zolvex::ProcessEnv(), {stdout, stderr},
                           zolvex::buildinfo::Current().version, zolvex::cli::RunStandalone);
}
