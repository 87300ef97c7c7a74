// What the runtime uses of outside-agent access: the credential files of
// the data folder and the registry lookup of a client's id and token.
//
// The registry is "agent_clients.json", read on every lookup, so
// registrations and revocations take effect on the next request. Lookups
// of one file within the process share one lock, so the last-use write of
// one never undoes another's change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/clock.h"

namespace zolvex::bootstrap {

inline constexpr char kClientRegistryFile[] = "agent_clients.json";
inline constexpr char kHostTokenFile[] = "agent_host_token";

// "codex", "claude", "claude-desktop", "cursor" or "other".
std::string NormalizeClientKind(std::string_view kind);

struct ClientRegistration {
  std::string id;
  std::string kind;
  std::string mode;  // "read-only" or "read-write"
};

class ClientRegistry {
 public:
  explicit ClientRegistry(std::filesystem::path path, const Clock& clock = RealClock())
      : path_(std::move(path)), clock_(&clock) {}
  // A live registration with this id whose token hash matches; nothing for
  // blank values, an unreadable file, a revoked client or a wrong token.
  std::optional<ClientRegistration> Lookup(std::string_view id, std::string_view token) const;

 private:
  std::filesystem::path path_;
  const Clock* clock_;
};

// Tightens the existing credential files to 0600, makes sure the owner
// token exists and creates a missing host token. Failures are silent.
void EnsureAgentCredentials(const std::filesystem::path& data_dir);

}  // namespace zolvex::bootstrap
