// Text forms of time.
//
// The database form is UTC with an explicit offset:
//   "2026-12-15 03:31:22.5+00:00"
// (date, a blank, time, a fraction of up to nine digits without trailing
// zeros and left out when zero, then "+00:00"). Every stored time uses it, so
// SQL can compare stored times as text. ParseTime also reads other offsets
// (older files stored local time), "Z", and a "T" separator.
//
// JSON writes RFC 3339 in UTC: "2026-12-15T03:31:22.5Z".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"

namespace zolvex {

std::string FormatDbTime(TimePoint t);
std::string FormatRfc3339(TimePoint t);
// The same text appended to `out`.
void AppendRfc3339(std::string& out, TimePoint t);
// Seconds precision, "2026-12-15T03:31:22Z".
std::string FormatRfc3339Seconds(TimePoint t);
// Compact UTC stamp for file names: "20261215T033122Z".
std::string FormatFileStamp(TimePoint t);
// Reads the database form, RFC 3339, and those forms without an offset
// (taken as UTC).
Result<TimePoint> ParseTime(std::string_view text);
// RFC 3339 alone: "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z" or
// an offset "+HH:MM" / "-HH:MM". Texts written by peers and clients are
// checked with it, where the database forms would be a mistake.
Result<TimePoint> ParseRfc3339(std::string_view text);

// Appends to `out` what FormatRfc3339(ParseTime(stored)) gives, read off
// the digits of a time in the database form, and says so; a text in any
// other form, or one that would not be written back digit for digit (a
// leap second, more than nine digits of fraction, a year outside
// 1900-2199), appends nothing and gives false. Lists write their stored
// times with it without parsing each one.
bool AppendDbTimeAsRfc3339(std::string& out, std::string_view stored);

int64_t UnixSeconds(TimePoint t);
int64_t UnixMillis(TimePoint t);
int64_t UnixNanos(TimePoint t);
TimePoint FromUnixSeconds(int64_t s);
TimePoint FromUnixMillis(int64_t ms);

}  // namespace zolvex
