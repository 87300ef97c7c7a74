// The command-line program `zolvex`: one command per process, results on
// standard output, the final error line on standard error and the outcome
// in the exit code (0 to 9).
//
// The commands that need no workspace ("skills", "diagnostics", "plugin")
// bring the market client, the archive readers and the plug-in engine with
// their libraries, which a workspace command, started for every call an
// outside agent makes, should not have to map. They are handed to Main as a
// function: the program built for the workspace commands runs them in the
// standalone program beside it (ExecStandalone), which holds them
// (cli/cli/standalone/standalone.h).
//
// Main is the program's whole life; it is called once, from the main thread.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/kernel/env.h"
#include "base/kernel/error.h"

namespace zolvex::cli {

struct Io {
  std::FILE* out;
  std::FILE* err;
};

// Runs a command that needs no workspace: `args` is the whole command line
// without the program name, its first word "skills", "diagnostics" or
// "plugin".
using StandaloneCommands =
    std::function<Status(const std::vector<std::string>& args, const EnvLookup& env, const Io& io)>;

// Runs the command in `args` (without the program name) and returns the
// process exit code.
int Main(const std::vector<std::string>& args, const EnvLookup& env, const Io& io,
         std::string version, const StandaloneCommands& standalone);

// The program file that holds the standalone commands, beside the running
// program.
inline constexpr char kStandaloneProgram[] = "zolvex-standalone";

// Replaces this process with the standalone program beside it, given the
// same command line, environment and descriptors, so its output and exit
// code are the command's. Returns only when that program cannot be run.
Status ExecStandalone(const std::vector<std::string>& args, const EnvLookup& env, const Io& io);

}  // namespace zolvex::cli
