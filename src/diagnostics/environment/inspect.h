// The environment self-check: looks at the machine and the workspace data
// folder for conditions known to break the desktop program and reports
// each as a check with a status, a Chinese explanation and the ids of the
// known environment cases that match it, together with the built-in case
// catalogue.
//
// The check writes only inside the data folder, which it reaches through a
// confined root (no path or link leads outside): one probe file, written
// and removed, and, only when asked to repair, missing working folders. It
// never deletes, replaces or downloads anything else and does not test the
// network.
//
// A run is sequential on the caller's thread and shares nothing with other
// runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "media/mediatools/tools.h"
#include "system/desktopnet/proxy.h"

namespace zolvex::environment {

struct CaseReference {
  std::string id;
  std::string title;
  std::string status;
};

struct CaseCatalog {
  std::string repository;
  std::string revision;
  std::vector<CaseReference> cases;
};

struct Check {
  std::string id;
  std::string title;
  std::string status;  // "pass", "warning", "error", "skipped", "unknown", "repaired"
  std::string detail;
  std::optional<std::vector<std::string>> cases;  // null for the cancellation entry
};

struct Report {
  TimePoint checked_at{};
  std::string os;
  std::string os_version;
  std::string arch;
  CaseCatalog catalog;
  std::vector<Check> checks;
};

// What a run reads from the machine; the defaults read the real one.
struct InspectOptions {
  const Clock* clock = nullptr;  // the real clock when null
  mediatools::ToolEnvironment tools;
  desktopnet::ProxySource proxy;
  // Bytes available to this user on the volume of the open folder, or
  // nullopt when they cannot be read.
  std::function<std::optional<uint64_t>(int dir_fd)> free_bytes;
};

// The built-in catalogue, parsed from its embedded text on each call; a
// text that does not parse is a build defect and stops the process.
CaseCatalog EmbeddedCatalog();

Report Inspect(const Context& ctx, const std::string& data_folder, bool repair,
               const InspectOptions& options = {});

// The report as compact JSON.
std::string EncodeReport(const Report& report);

}  // namespace zolvex::environment
