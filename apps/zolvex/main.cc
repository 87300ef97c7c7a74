// The command-line program: one command per process through the command
// table of the cli package.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "buildinfo/buildinfo.h"
#include "cli/cli.h"
#include "kernel/env.h"
#include "providerpreset/startup.h"

int main(int argc, char** argv) {
  // The compiled-in presets and contracts are checked before anything else:
  // a defect there stops the program at once with its message.
  zolvex::providerpreset::MustLoad();
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return zolvex::cli::Main(args, zolvex::ProcessEnv(), {stdout, stderr},
                           zolvex::buildinfo::Current().version);
}
