/*
 * Converts between time points and HTTP date text without the C library's locale-dependent names.
 * Parsing tries three layouts in turn, each with a new Cursor over the same trimmed text; the
 * weekday and the separator after it select the layout, and from then on a mismatch ends the parse
 * instead of trying the next. The fields read go through Finish, which checks that they form a
 * real date on the stated weekday.
 */
#include "system/http/http_date.h"

#include <array>
#include <chrono>
#include <ctime>

#include "base/kernel/text.h"

namespace zolvex::http {
namespace {

// Indexed by tm_wday, with Sunday as 0; the order matters to both formatting and the weekday
// check.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// Indexed by tm_mon, so January is 0.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text that reads fixed pieces.
struct Cursor {
  std::string_view s;
  // Consumes the text only on a match. Month and Day rely on this to try one name after another.
  bool Literal(std::string_view lit) {
    if (!s.starts_with(lit)) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Exactly n digits (n >= 1), or 1..n when `up_to`.
  std::optional<int> Digits(size_t n, bool up_to = false) {
    size_t i = 0;
    int v = 0;
    while (i < n && i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    // Digits(2) refuses "6 " but reads 6 from it with `up_to`. A digit beyond n is left for the
    // next Literal to refuse.
    if (i == 0 || (!up_to && i != n)) return std::nullopt;
    s.remove_prefix(i);
    return v;
  }
  std::optional<int> Month() {
    for (size_t i = 0; i < kMonths.size(); ++i) {
      if (Literal(kMonths[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }
  std::optional<int> Day(const std::array<std::string_view, 7>& names) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (Literal(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }
  // Checks the shape only; Finish checks the ranges.
  bool Clock(std::tm& tm) {
    auto h = Digits(2);
    if (!h || !Literal(":")) return false;
    auto m = Digits(2);
    if (!m || !Literal(":")) return false;
    auto sec = Digits(2);
    if (!sec) return false;
    tm.tm_hour = *h;
    tm.tm_min = *m;
    tm.tm_sec = *sec;
    return true;
  }
};

std::optional<TimePoint> Finish(std::tm tm, int weekday) {
  if (tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60 || tm.tm_mday < 1) return std::nullopt;
  // timegm rewrites its argument, so it works on a copy and the original stays for comparison: 31
  // Nov becomes 1 Dec, the day differs, and the date is refused. It also fills in the weekday
  // compared below.
  std::tm check = tm;
  time_t t = ::timegm(&check);
  // timegm normalises; a day past the month's end shows up as a change.
  if (t == static_cast<time_t>(-1) || check.tm_mday != tm.tm_mday || check.tm_mon != tm.tm_mon ||
      check.tm_wday != weekday) {
    return std::nullopt;
  }
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

std::string FormatHttpDate(TimePoint t) {
  // Floors first so that times before 1970 also go down to the whole second: -0.5 s becomes -1,
  // not 0.
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[static_cast<size_t>(tm.tm_wday)].data(), tm.tm_mday,
                kMonths[static_cast<size_t>(tm.tm_mon)].data(), tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<TimePoint> ParseHttpDate(std::string_view text) {
  // Owns the characters the cursors view, so it must outlive them.
  std::string trimmed = Trim(text);
  std::tm tm{};
  {  // Sun, 06 Nov 1994 08:49:37 GMT
    Cursor c{trimmed};
    auto wd = c.Day(kDays);
    if (wd && c.Literal(", ")) {
      auto d = c.Digits(2);
      if (!d || !c.Literal(" ")) return std::nullopt;
      auto mon = c.Month();
      if (!mon || !c.Literal(" ")) return std::nullopt;
      auto y = c.Digits(4);
      if (!y || !c.Literal(" ") || !c.Clock(tm) || !c.Literal(" GMT") || !c.s.empty()) {
        return std::nullopt;
      }
      tm.tm_mday = *d;
      tm.tm_mon = *mon;
      tm.tm_year = *y - 1900;
      return Finish(tm, *wd);
    }
  }
  {  // Sunday, 06-Nov-94 08:49:37 GMT
    // Starts afresh because the first attempt may have consumed "Sun" from "Sunday" before failing
    // at the comma.
    Cursor c{trimmed};
    auto wd = c.Day(kLongDays);
    if (wd && c.Literal(", ")) {
      auto d = c.Digits(2);
      if (!d || !c.Literal("-")) return std::nullopt;
      auto mon = c.Month();
      if (!mon || !c.Literal("-")) return std::nullopt;
      auto y = c.Digits(2);
      if (!y || !c.Literal(" ") || !c.Clock(tm) || !c.Literal(" GMT") || !c.s.empty()) {
        return std::nullopt;
      }
      // Two-digit years: the nearer century of the two, as mail readers do.
      tm.tm_mday = *d;
      tm.tm_mon = *mon;
      // tm_year counts from 1900: 94 stays 94 for 1994, while 69 becomes 169 for 2069.
      tm.tm_year = *y < 70 ? *y + 100 : *y;
      return Finish(tm, *wd);
    }
  }
  {  // Sun Nov  6 08:49:37 1994
    Cursor c{trimmed};
    auto wd = c.Day(kDays);
    if (!wd || !c.Literal(" ")) return std::nullopt;
    auto mon = c.Month();
    if (!mon || !c.Literal(" ")) return std::nullopt;
    // Optional second space: asctime pads a one-digit day, so "Nov  6" has it and "Nov 16" does
    // not.
    c.Literal(" ");
    auto d = c.Digits(2, true);
    if (!d || !c.Literal(" ") || !c.Clock(tm) || !c.Literal(" ")) return std::nullopt;
    // The year comes last and no zone is named; Finish reads the time as UTC, as for the other
    // forms.
    auto y = c.Digits(4);
    if (!y || !c.s.empty()) return std::nullopt;
    tm.tm_mday = *d;
    tm.tm_mon = *mon;
    tm.tm_year = *y - 1900;
    return Finish(tm, *wd);
  }
}

}  // namespace zolvex::http
