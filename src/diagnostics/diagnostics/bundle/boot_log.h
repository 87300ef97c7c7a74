// The boot log: "logs/boot.jsonl" of the data folder (and the previous
// file "boot.jsonl.1"), in which the desktop shell records how each start
// of the workspace backend went. It outlives a failed start so a later
// diagnostic bundle can show it. Entries hold only checked words, ids,
// times and a coarse error kind; an error's own text never reaches it.
//
// No state between calls and no lock: the shell is the only writer, and
// each entry is written with one append.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"

namespace zolvex::diagnostics {

inline constexpr int64_t kBootLogRotateBytes = 262144;
inline constexpr size_t kBootLogMaxEntries = 200;

struct BootLogEntry {
  std::string id;
  std::string launch_id;
  std::string timestamp;  // RFC 3339, UTC
  std::string state;      // "starting", "ready" or "failed"
  std::string phase;      // "lock", "database", "migrate", "storage", "services",
                          // "listen" or "ready"
  std::string reason;
  std::string error_kind;
  int64_t duration_ms = 0;
  bool operator==(const BootLogEntry&) const = default;
};

// A clean entry, or nothing when one of its values is refused.
std::optional<BootLogEntry> SanitizeBootLogEntry(std::string_view id, std::string_view launch_id,
                                                 std::string_view timestamp, std::string_view state,
                                                 std::string_view phase, std::string_view reason,
                                                 std::string_view error_kind, int64_t duration_ms);

// Appends a clean entry; an empty data folder or a refused entry is
// success without a write.
Status AppendBootLogEntry(std::string_view data_folder, std::string_view id,
                          std::string_view launch_id, std::string_view timestamp,
                          std::string_view state, std::string_view phase, std::string_view reason,
                          std::string_view error_kind, int64_t duration_ms);

// The coarse kind of a start failure ("locked", "permission-denied",
// "disk-full", "corrupt-database", "address-in-use", "timeout", "io-error"
// or "details-redacted"); "" when there is no error.
std::string SummarizeBootErrorKind(const Error* error);
std::string SummarizeBootErrorText(std::string_view text);

struct BootLogRead {
  std::vector<BootLogEntry> entries;
  std::string status;  // "not_configured", "missing", "available" or "unreadable"
  bool truncated = false;
};

// The clean entries of both files whose time lies in [from, to] (a zero
// bound is open), older file first, at most the last 200.
BootLogRead CollectBootLog(std::string_view data_folder, TimePoint from, TimePoint to);

// The shell's folder for startup bundles when the data folder cannot take
// them: "zolvex-diagnostics" in `temp_dir`, created 0700 and accepted only
// as a real folder of this user that nobody else may enter.
Result<std::string> PrivateBundleFolder(const std::string& temp_dir);

}  // namespace zolvex::diagnostics
