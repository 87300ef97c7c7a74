// The skills verb of the command-line program: the skills market without a
// running workspace. Public search and release inspection, fetching a
// verified release into a folder and installing it into the skills folder
// of codex or Claude Code, and publishing a skill folder step by step,
// with the progress kept in a private state file.
//
// One command per call, from one thread; files shared with other processes
// are guarded by exclusive-create lock files.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"

namespace zolvex::outbound {
class Network;
}

namespace zolvex::skillhubcli {

// The refusal of a skills command; `code` becomes the exit code and the
// text is the message. Carried as the detail of a zolvex::Error.
struct Error {
  int code = 1;
  std::string reason;
  std::string message;
  std::string retry_after;  // the market's Retry-After header, "" when none
};
zolvex::Error NewError(int code, std::string reason, std::string message,
                       std::string retry_after = {});
const Error* FindError(const zolvex::Error& e);

struct Options {
  EnvLookup env;  // the process environment when empty
  // The outbound network of the market client; the process default when
  // null. Must outlive the call.
  const outbound::Network* network = nullptr;
  // The clock publishing sign-ins expire by; the real clock when null.
  const Clock* clock = nullptr;
};

// Runs the skills command in args (the words after "skills"), writing its
// result to out. A market refusal comes back as an Error with the exit
// code of its HTTP status.
Status Run(const Context& ctx, const std::vector<std::string>& args, std::FILE* out,
           const Options& options = {});

// ---- parsed command line ----

struct Arguments {
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;

  std::string Option(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  }
};
Result<Arguments> Parse(const std::vector<std::string>& args);

}  // namespace zolvex::skillhubcli
