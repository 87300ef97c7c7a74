/*
 * Parses a canvas document, sets or removes its project reference, stamps the time of the change
 * and writes the JSON back. The stamp comes from the formatter, which splits the time into seconds
 * and nanoseconds and takes the zone's offset from the system's local time.
 */
#include "agents/project/canvas_document.h"

#include <time.h>

#include <cstdio>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/utf8.h"

namespace zolvex::project {

std::string FormatRfc3339Local(TimePoint t) {
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t seconds = nanos / 1000000000;
  int64_t fraction = nanos % 1000000000;
  // Division rounds toward zero, so a time before 1970 can leave a negative rest: half a second
  // before the epoch gives 0 and -500000000, corrected here to -1 and 500000000.
  if (fraction < 0) {
    fraction += 1000000000;
    seconds -= 1;
  }
  const time_t as_time = static_cast<time_t>(seconds);
  struct tm local {};
  localtime_r(&as_time, &local);
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out(text, static_cast<size_t>(n));
  if (fraction != 0) {
    char digits[16];
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes 005000000 and ends up as
    // .005.
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(fraction));
    std::string_view d(digits, 9);
    while (!d.empty() && d.back() == '0') d.remove_suffix(1);
    out += '.';
    out += d;
  }
  const long offset_minutes = local.tm_gmtoff / 60;
  if (offset_minutes == 0) {
    out += 'Z';
  } else {
    // The sign is split off so that quotient and remainder are both positive: -210 minutes becomes
    // 210, written as -03:30.
    const long a = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    n = std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset_minutes < 0 ? '-' : '+', a / 60,
                      a % 60);
    out.append(text, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> RewriteZadavuPayloadProjectID(std::string_view document,
                                                  std::string_view project_id, TimePoint at,
                                                  bool assign) {
  json::object doc;
  const std::string_view text = TrimSpace(document);
  if (!text.empty()) {
    auto parsed = ParseJson(text);
    // A stored null is a document that was never written: an empty canvas.
    if (!parsed || !(parsed->is_object() || parsed->is_null())) {
      return Fail(NewAppError(400, "画布数据格式错误，无法更新项目关系"));
    }
    if (parsed->is_object()) doc = std::move(parsed->as_object());
  }
  if (assign) {
    doc["projectId"] = json::string(project_id);
  } else {
    doc.erase("projectId");
  }
  doc["updatedAt"] = FormatRfc3339Local(at);
  JsonWriteOptions options;
  // Sorted keys make the text independent of the order in which members were read or added.
  options.sort_keys = true;
  return WriteJson(doc, options);
}

}  // namespace zolvex::project
