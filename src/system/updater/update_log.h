// The updater's own log, read back for diagnostic bundles: "update.log" in
// the update log folder and its previous generation "update.log.1", one line
// per message ("<UTC time> <version> <message>"). Only the tail of each file
// is read, and a message survives only in one of the fixed forms the updater
// writes (phases, download start and completion, install preparation and
// failure, the update helper's steps and rollback, and failure summaries
// reduced to a step and a reason word), so no free error text, path or
// address reaches a bundle.
//
// Pure readers with no state; the patterns are compiled once per process.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"

namespace zolvex::updater {

// The bytes read from the end of each log generation.
inline constexpr int64_t kUpdateLogTailBytes = 262144;

struct UpdateLogSummary {
  std::string status;  // "missing", "available" or "unreadable"
  int64_t lines = 0;
  bool truncated = false;
  std::string text;  // the kept lines, each ending with a line feed
};

// The kept lines of both generations whose time lies in [from, to], older
// file first; nothing for an empty folder.
std::optional<UpdateLogSummary> CollectUpdateLog(std::string_view folder, TimePoint from,
                                                 TimePoint to);

// One message as a bundle may show it, or "" when it is dropped.
std::string SanitizeUpdateLogMessage(std::string_view message);
// An "install failure phase=..." message with only its known fields and
// meta line; nothing when the message is not one.
std::optional<std::string> SanitizeInstallFailureLine(std::string_view message);
// A failure message reduced to its step prefix and a reason word (or
// "details-redacted"); "" when it begins with no known step.
std::string SummarizeUpdateFailure(std::string_view message);

}  // namespace zolvex::updater
