// The registry of outside agent clients, "agent_clients.json" in the data
// folder: coding agents that run the command-line program as their tool
// server, registered by the owner. A client proves itself with its id
// (X-Zolvex-Client) and a token (Authorization: Bearer) handed out once at
// registration and kept only as its SHA-256. Registrations are never
// removed, only revoked, and revoked is final.
//
// Nothing is kept in memory: every call reads the file, so a registration
// or revocation takes effect on the next request. All registry objects of
// one file within the process share one lock held from load to save, so a
// last-use write never undoes another's registration or revocation. Safe
// from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"

namespace zolvex::agentops {

inline constexpr char kModeReadOnly[] = "read-only";
inline constexpr char kModeReadWrite[] = "read-write";

// "codex", "claude", "cursor", "claude-desktop" or "other".
std::string NormalizeClientKind(std::string_view kind);
// "ask", "caller" or "auto" ("" is "caller"); anything else is the
// invalid_argument "invalid_approval_mode".
Result<std::string> NormalizeClientApprovalMode(std::string_view mode);

struct ClientRegistration {
  std::string id;     // "client-" and 16 hexadecimal characters
  std::string label;  // as given, or the kind
  std::string kind;
  std::string origin;  // "" or "one-click:<kind>"
  std::string mode;    // "read-only" or "read-write"
  std::string approval_mode;
  std::string token_hash;  // lower-case hexadecimal SHA-256 of the token
  TimePoint created_at{};
  std::optional<TimePoint> last_used_at;
  std::optional<TimePoint> revoked_at;

  bool Revoked() const { return revoked_at.has_value(); }
  bool ReadOnly() const { return mode == kModeReadOnly; }
  // The stored form, in the file's key order.
  boost::json::object ToJson() const;
};

struct NewClient {
  ClientRegistration registration;
  std::string token;  // shown once, never stored
};

class ClientRegistry {
 public:
  explicit ClientRegistry(std::filesystem::path path, const Clock& clock = RealClock())
      : path_(std::move(path)), clock_(&clock) {}

  const std::filesystem::path& path() const { return path_; }

  // Registers a client; the errors are operation errors (invalid_mode,
  // invalid_approval_mode, or internal "operation_failed" for the file and
  // the random source). A failed registration leaves the file as it was.
  Result<NewClient> RegisterClientOrigin(std::string_view kind, std::string_view label,
                                         std::string_view origin, std::string_view mode,
                                         std::string_view approval_mode) const;
  Result<NewClient> RegisterClient(std::string_view kind, std::string_view label,
                                   std::string_view mode, std::string_view approval_mode) const {
    return RegisterClientOrigin(kind, label, "", mode, approval_mode);
  }
  Result<NewClient> RegisterKind(std::string_view kind, std::string_view label,
                                 std::string_view mode) const {
    return RegisterClientOrigin(kind, label, "", mode, "caller");
  }
  Result<NewClient> Register(std::string_view label, std::string_view mode) const {
    return RegisterClientOrigin("", label, "", mode, "caller");
  }

  // The live registration with this id whose token matches, its last use
  // refreshed at most once a minute. Nothing for a blank id or token, an
  // unreadable file, an unknown or revoked client or a wrong token. The
  // values are used as given; callers trim header values.
  std::optional<ClientRegistration> Lookup(std::string_view id, std::string_view token) const;

  // The registrations not revoked, in registration order.
  Result<std::vector<ClientRegistration>> ListLive() const;
  // ListLive, empty when the file cannot be read.
  std::vector<ClientRegistration> List() const;

  // Revokes the live registration of the trimmed id: missing_client_id,
  // client_not_found (also for one revoked before), or internal.
  Status Revoke(std::string_view id) const;

 private:
  std::filesystem::path path_;
  const Clock* clock_;
};

// SHA-256 of the token's bytes as 64 lower-case hexadecimal characters.
std::string HashClientToken(std::string_view token);

}  // namespace zolvex::agentops
