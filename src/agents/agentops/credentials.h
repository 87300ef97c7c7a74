// The workspace's agent credential files, all in the data folder and all
// owner-only (0600, checked after writing):
//
//   agent_owner_token  64 lower-case hexadecimal characters; proves that a
//                      local program acts for the workspace owner
//                      (X-Zolvex-Owner). The command-line program reads it.
//   agent_host_token   48 lower-case hexadecimal characters; the token of
//                      the assistant's agent host (X-Zolvex-Agent-Token),
//                      unless ZOLVEX_AGENT_HOST_TOKEN names another.
//
// A token file holding anything else (blank, a stray line, a short value)
// is made anew: a token never has another form. Tokens are compared in
// constant time and never logged.
//
// Free functions; the token files are replaced by rename, so readers never
// see half a token. Each check stats the token file and reads it only when
// it is another file than the one read last or has changed since (its
// inode, size and times), so a token replaced, rewritten or deleted counts
// from the next check on. Safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/kernel/env.h"
#include "base/kernel/error.h"

namespace zolvex::agentops {

inline constexpr char kOwnerTokenFile[] = "agent_owner_token";
inline constexpr char kHostTokenFile[] = "agent_host_token";
inline constexpr char kClientRegistryFile[] = "agent_clients.json";

// The owner token, made and stored first when the file is missing,
// unreadable or not of the token's form.
Result<std::string> EnsureOwnerToken(const std::filesystem::path& data_dir);
// False when the token cannot be had, `presented` is empty or differs.
// `presented` is compared as given; callers trim it.
bool OwnerTokenMatches(const std::filesystem::path& data_dir, std::string_view presented);
// `presented` is trimmed. The expected token is ZOLVEX_AGENT_HOST_TOKEN
// (trimmed) when set, else the host token file of `data_dir`.
bool HostTokenMatches(const std::filesystem::path& data_dir, std::string_view presented,
                      const EnvLookup& env = ProcessEnv());

// Prepares the credential files while the workspace opens: tightens the
// existing ones, makes sure of the owner token and makes the host token
// when it is missing or malformed. The client registry is not created.
// Failures are logged, never returned.
void EnsureAgentCredentials(const std::filesystem::path& data_dir);

// Replaces `path` with `bytes` through a private temporary file beside
// it, restricted to the current user and checked before the rename; when
// the check fails nothing is written and the error comes back.
Status WriteCredentialFile(const std::filesystem::path& path, std::string_view bytes);

// Tightens an existing credential file to its owner; a failure is logged.
void RestrictExisting(const std::filesystem::path& path);

// `a` and `b` equal, in time independent of where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// `n` lower-case hexadecimal characters.
bool IsLowerHex(std::string_view text, size_t n);

}  // namespace zolvex::agentops
