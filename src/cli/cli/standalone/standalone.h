// The commands of the command-line program that need no workspace: the
// skills verb (the market client, archive checks, the install folders),
// `diagnostics analyze` (the bundle reader) and `plugin validate|try` (the
// plug-in engine). They live in a program of their own, zolvex-standalone
// beside zolvex, so that the workspace commands map none of the libraries
// these bring along; zolvex hands them over (cli::ExecStandalone).
//
// Threading contract: RunStandalone is called once, from the main thread.
#pragma once

#include <string>
#include <vector>

#include "cli/cli/cli.h"

namespace zolvex::cli {

// Runs the command in `args` (its first word "skills", "diagnostics" or
// "plugin"); any other word is an internal error, since the command table
// hands over only these. A cli::StandaloneCommands.
Status RunStandalone(const std::vector<std::string>& args, const EnvLookup& env, const Io& io);

// The offline commands, run before any workspace client exists.
Status RunDiagnostics(const std::vector<std::string>& args, const Io& io);
Status RunPlugin(const std::vector<std::string>& args, const Io& io);

}  // namespace zolvex::cli
