// The command-line program `zolvex`: one command per process, results on
// standard output, the final error line on standard error and the outcome
// in the exit code (0 to 9).
//
// Run is the program's whole life; it is called once, from the main thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "kernel/env.h"

namespace zolvex::cli {

struct Io {
  std::FILE* out;
  std::FILE* err;
};

// Runs the command in `args` (without the program name) and returns the
// process exit code.
int Main(const std::vector<std::string>& args, const EnvLookup& env, const Io& io,
         std::string version);

}  // namespace zolvex::cli
