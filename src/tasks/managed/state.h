// The saved state of the managed account connection and its file
// "zolvex-connection.json" in the workspace data folder: one compact JSON
// object whose keys follow a fixed order, written whole through a temporary
// file, a flush, a rename and a flush of the folder, owner read and write
// only. The device code of a sign-in in progress lives in it in plain text
// (it expires within minutes); the API key only sealed.
//
// Plain values and pure functions apart from the file itself; the service
// serialises every write of one folder under its lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"

namespace zolvex::managed {

inline constexpr char kConnectionFileName[] = "zolvex-connection.json";
// Temporary files of a write start with this; a crash may leave one.
inline constexpr char kConnectionTempPrefix[] = ".zolvex-connection-";
inline constexpr int kStateSchemaVersion = 1;

// The connection states.
inline constexpr char kStateDisconnected[] = "disconnected";
inline constexpr char kStateConnecting[] = "connecting";
inline constexpr char kStatePending[] = "pending";
inline constexpr char kStateConnected[] = "connected";
inline constexpr char kStateCancelled[] = "cancelled";
inline constexpr char kStateExpired[] = "expired";
inline constexpr char kStateRejected[] = "rejected";
inline constexpr char kStateRevoked[] = "revoked";
inline constexpr char kStateConnectionError[] = "connection_error";
inline constexpr char kStateCatalogFailed[] = "catalog_failed";
inline constexpr char kStateStoreError[] = "store_error";

inline constexpr char kBalanceUnknown[] = "unknown";

// The signed-in account; the same keys serve in the file, the summary and
// on the wire. `id` reads a JSON string or number (WireID).
struct Account {
  std::string id;
  std::string username;
  std::string display_name;
  std::string email;

  friend bool operator==(const Account&, const Account&) = default;
};

struct PersistedDevice {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  int64_t interval_seconds = 0;
  std::string expires_at;

  friend bool operator==(const PersistedDevice&, const PersistedDevice&) = default;
};

struct PersistedState {
  int64_t quota_per_unit = 0;
  std::string authorization_origin;
  int schema_version = kStateSchemaVersion;
  std::string status;
  std::optional<PersistedDevice> device;
  std::string encrypted_api_key;
  std::string provider_base_url;
  std::string market;
  std::string group;
  std::optional<Account> account;
  std::string key_name;
  std::string token_id;
  bool acked = false;
  bool catalog_ok = false;
  int64_t catalog_version = 0;
  int64_t catalog_config_revision = 0;
  std::string catalog_etag;
  bool catalog_inline_pricing = false;
  std::string price_catalog_etag;
  std::string catalog_synced_at;
  std::string catalog_client_version;
  bool assistant_default_pending = false;
  std::string balance;
  std::string balance_cny;
  std::string last_error;
  std::string connected_at;
  std::string updated_at;

  friend bool operator==(const PersistedState&, const PersistedState&) = default;
};

// schemaVersion 1, "disconnected", balance "unknown".
PersistedState DefaultState();

// The file's bytes: compact JSON, keys in the order of PersistedState,
// empty optional members left out.
std::string EncodeState(const PersistedState& state);
// Reads any key order and ignores unknown keys; a wrong type fails.
Result<PersistedState> DecodeState(std::string_view json);

// The state of the folder's file: DefaultState() when there is none; an
// unreadable, corrupt or unsupported file fails.
Result<PersistedState> LoadState(const std::filesystem::path& data_dir);
// Writes the state with schemaVersion 1 and updatedAt `now`.
Status SaveState(const std::filesystem::path& data_dir, const PersistedState& state, TimePoint now);
// Removes the temporary files a crashed write left in the folder.
void RemoveStaleTempFiles(const std::filesystem::path& data_dir);

// UTC, RFC 3339 with up to nine fractional digits and "Z".
std::string FormatStateTime(TimePoint t);
// The zero time for an empty or unreadable text.
TimePoint ParseStateTime(std::string_view text);

// A JSON value read as an identifier: empty or null is "", a string its
// text, a number its literal; anything else fails with "企业标识无效".
Result<std::string> DecodeWireID(std::string_view raw_json);
// The canonical decimal form of a positive 64-bit identifier; `message`
// otherwise.
Result<std::string> PositiveIdentity(std::string_view text, std::string_view message);

}  // namespace zolvex::managed
