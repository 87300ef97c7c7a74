// The files the skills verb writes outside any data folder: verified
// release folders (fetched, or installed into an agent tool's skills
// folder) with their install record, and the private publishing state file.
// Each is guarded by an exclusive-create lock file beside it; nothing
// already there is overwritten without a check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "agents/skillhub/records.h"
#include "agents/skillhub/release_check.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"
#include "cli/cli/skills/skills.h"

namespace zolvex::skillhubcli {

// The install folder for "--agent", "--scope" and "--project": the agent
// tool's skills folder for the project or the user, and in it the skill's
// name (or its id when the name is no safe folder name).
Result<std::filesystem::path> InstallDestination(const Arguments& args,
                                                 const skillhub::Release& release,
                                                 const skillhub::FileMap& files,
                                                 const EnvLookup& env);

// Writes the files and the install record ".zolvex-install.json" into a new
// folder at destination, which must not exist yet; returns its absolute
// path. A failed write leaves nothing behind.
Result<std::filesystem::path> WriteRelease(const std::filesystem::path& destination,
                                           const skillhub::FileMap& files,
                                           const skillhub::Release& release,
                                           const std::string& origin);

// The progress of one publication.
struct PublishingState {
  std::string market{};
  std::string device_code{};
  std::string access_token{};
  int64_t expires_at = 0;
  std::string submission_id{};
  std::string create_key{};
  std::string content_hash{};
  std::string metadata_hash{};
  skillhub::PublishingAccount account{};
};

// Takes the state file's lock ("<name>.lock"); the returned action removes
// it.
Result<std::function<void()>> LockState(const std::string& name);
Result<PublishingState> LoadState(const std::string& name, const std::string& market,
                                  bool allow_missing);
Status SaveState(const std::string& name, const PublishingState& state);
// "cli-create-" and 32 lower-case hexadecimal digits of fresh randomness.
Result<std::string> NewCreateKey();

std::string StateJson(const PublishingState& state);

}  // namespace zolvex::skillhubcli
