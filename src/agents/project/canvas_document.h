// The project reference inside a canvas document. A canvas document names
// its project in the top-level member "projectId"; whenever the canvas row
// changes project, the document is rewritten to agree and stored in the
// same update. "updatedAt" carries the time of that write in the machine's
// local time, as the canvas editor writes it.
//
// Pure functions; they read the process's time zone (localtime_r), which
// nothing in the program changes after start-up.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"

namespace zolvex::project {

// RFC 3339 in local time: up to nine fractional digits without trailing
// zeros, then the zone's offset ("Z" for UTC, "+08:00").
std::string FormatRfc3339Local(TimePoint t);

// The document with "projectId" set to `project_id` (assign) or removed,
// and "updatedAt" set to `at`; every other member keeps its value, integers
// beyond 2^53 exactly. A blank document or the literal null starts from an
// empty object; anything else that is no JSON object is refused (400).
Result<std::string> RewriteZadavuPayloadProjectID(std::string_view document,
                                                  std::string_view project_id, TimePoint at,
                                                  bool assign);

}  // namespace zolvex::project
