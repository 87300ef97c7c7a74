#include "base/kernel/time_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace zolvex {
namespace {

using namespace std::chrono;

struct Parts {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

Parts Split(TimePoint t) {
  auto ns = time_point_cast<nanoseconds>(t);
  auto day = floor<days>(ns);
  year_month_day ymd(day);
  auto rest = ns - day;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  return Parts{int(ymd.year()),
               unsigned(ymd.month()),
               unsigned(ymd.day()),
               static_cast<unsigned>(h.count()),
               static_cast<unsigned>(m.count()),
               static_cast<unsigned>(s.count()),
               rest.count()};
}

std::string Fraction(int64_t nanos) {
  if (nanos == 0) return {};
  std::string f = fmt::format("{:09d}", nanos);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return "." + f;
}

}  // namespace

std::string FormatDbTime(TimePoint t) {
  Parts p = Split(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{}+00:00", p.year, p.month, p.day,
                     p.hour, p.minute, p.second, Fraction(p.nanos));
}

std::string FormatRfc3339(TimePoint t) {
  std::string out;
  AppendRfc3339(out, t);
  return out;
}

void AppendRfc3339(std::string& out, TimePoint t) {
  Parts p = Split(t);
  if (p.year < 0 || p.year > 9999) {
    out += fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}Z", p.year, p.month, p.day,
                       p.hour, p.minute, p.second, Fraction(p.nanos));
    return;
  }
  // Journals write one of these per record; plain digits cost a fraction of
  // a format call.
  char buf[32];
  auto two = [&](char* at, unsigned v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  const unsigned y = static_cast<unsigned>(p.year);
  two(buf, y / 100);
  two(buf + 2, y % 100);
  buf[4] = '-';
  two(buf + 5, p.month);
  buf[7] = '-';
  two(buf + 8, p.day);
  buf[10] = 'T';
  two(buf + 11, p.hour);
  buf[13] = ':';
  two(buf + 14, p.minute);
  buf[16] = ':';
  two(buf + 17, p.second);
  size_t n = 19;
  if (p.nanos != 0) {
    // All nine digits, each by a constant divisor, then the zeros after
    // the last one that is not zero dropped.
    buf[n++] = '.';
    auto rest = static_cast<uint32_t>(p.nanos);
    for (size_t k = 9; k-- > 0;) {
      buf[n + k] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    n += 9;
    while (buf[n - 1] == '0') --n;
  }
  buf[n++] = 'Z';
  out.append(buf, n);
}

std::string FormatRfc3339Seconds(TimePoint t) {
  Parts p = Split(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", p.year, p.month, p.day, p.hour,
                     p.minute, p.second);
}

std::string FormatFileStamp(TimePoint t) {
  Parts p = Split(t);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", p.year, p.month, p.day, p.hour,
                     p.minute, p.second);
}

namespace {

// The `n` digits at `p` as a number, or -1.
int DigitsAt(const char* p, int n) {
  int v = 0;
  for (int k = 0; k < n; ++k) {
    const unsigned c = static_cast<unsigned char>(p[k]) - '0';
    if (c > 9) return -1;
    v = v * 10 + static_cast<int>(c);
  }
  return v;
}

// The instant of a checked date and clock time at an offset east of UTC.
// One outside what a TimePoint holds (about the years 1677 to 2262) is
// held at the nearest end of that range, so a far-off expiry stays far
// off and the zero date some older writers stored stays the earliest
// time; the plain sum would wrap to an unrelated instant.
TimePoint Compose(const year_month_day& ymd, int h, int mi, int se, int64_t nanos,
                  int offset_minutes = 0) {
  int64_t secs = int64_t{sys_days(ymd).time_since_epoch().count()} * 86400 + h * 3600 + mi * 60 +
                 se - int64_t{offset_minutes} * 60;
  // Before 1970 the whole seconds alone can pass the earliest instant that
  // their fraction brings back into range.
  if (secs < 0 && nanos > 0) ++secs, nanos -= 1000000000;
  int64_t ns = 0;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns))
    return secs < 0 ? TimePoint::min() : TimePoint::max();
  return time_point_cast<system_clock::duration>(sys_time<nanoseconds>(nanoseconds(ns)));
}

// What a fraction of n digits (at most nine are read) is multiplied by to
// give nanoseconds.
constexpr int64_t kFractionScale[10] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                        10000,      1000,      100,      10,      1};

// The database form, which nearly every stored time is, read at its fixed
// places: "YYYY-MM-DD HH:MM:SS", an optional fraction, "+00:00". Empty for
// any other text, which the general reader below then decides.
std::optional<TimePoint> DatabaseForm(std::string_view s) {
  constexpr std::string_view kUtc = "+00:00";
  if (s.size() < 19 + kUtc.size() || !s.ends_with(kUtc)) return std::nullopt;
  const char* p = s.data();
  if (p[4] != '-' || p[7] != '-' || p[10] != ' ' || p[13] != ':' || p[16] != ':') {
    return std::nullopt;
  }
  const int y = DigitsAt(p, 4), mo = DigitsAt(p + 5, 2), d = DigitsAt(p + 8, 2);
  const int h = DigitsAt(p + 11, 2), mi = DigitsAt(p + 14, 2), se = DigitsAt(p + 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || se < 0) return std::nullopt;
  const size_t end = s.size() - kUtc.size();
  int64_t nanos = 0;
  if (end > 19) {
    if (p[19] != '.' || end == 20) return std::nullopt;
    // The digits read as a number and scaled once: dividing the scale at
    // each digit would chain a division through the loop.
    for (size_t i = 20; i < end; ++i) {
      const unsigned c = static_cast<unsigned char>(p[i]) - '0';
      if (c > 9) return std::nullopt;
      if (i < 29) nanos = nanos * 10 + c;
    }
    nanos *= kFractionScale[std::min<size_t>(end - 20, 9)];
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  return Compose(ymd, h, mi, se, nanos);
}

}  // namespace

Result<TimePoint> ParseTime(std::string_view s) {
  if (std::optional<TimePoint> t = DatabaseForm(s)) return *t;
  auto bad = [&] { return Fail("invalid time text: " + std::string(s)); };
  size_t i = 0;
  auto digits = [&](size_t n, int& out) {
    if (i + n > s.size()) return false;
    out = DigitsAt(s.data() + i, static_cast<int>(n));
    if (out < 0) return false;
    i += n;
    return true;
  };
  auto expect = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int y, mo, d, h, mi, se;
  if (!digits(4, y) || !expect('-') || !digits(2, mo) || !expect('-') || !digits(2, d))
    return bad();
  if (!(expect(' ') || expect('T') || expect('t'))) return bad();
  if (!digits(2, h) || !expect(':') || !digits(2, mi) || !expect(':') || !digits(2, se))
    return bad();
  int64_t nanos = 0;
  if (expect('.')) {
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) nanos = nanos * 10 + (s[i] - '0');
      ++n, ++i;
    }
    if (n == 0) return bad();
    nanos *= kFractionScale[std::min(n, 9)];
  }
  int offset_minutes = 0;
  if (i < s.size()) {
    if (expect('Z') || expect('z')) {
    } else {
      // Optional blank before the offset ("... +0800" from some writers).
      expect(' ');
      if (i >= s.size()) return bad();
      int sign = s[i] == '+' ? 1 : s[i] == '-' ? -1 : 0;
      if (sign == 0) return bad();
      ++i;
      int oh, om = 0;
      if (!digits(2, oh)) return bad();
      if (expect(':')) {
        if (!digits(2, om)) return bad();
      } else if (i < s.size()) {
        if (!digits(2, om)) return bad();
      }
      offset_minutes = sign * (oh * 60 + om);
    }
  }
  if (i != s.size()) return bad();
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return bad();
  return Compose(ymd, h, mi, se, nanos, offset_minutes);
}

bool AppendDbTimeAsRfc3339(std::string& out, std::string_view s) {
  constexpr std::string_view kUtc = "+00:00";
  if (s.size() < 19 + kUtc.size() || s.size() > 29 + kUtc.size() || !s.ends_with(kUtc)) {
    return false;
  }
  const char* p = s.data();
  if (p[4] != '-' || p[7] != '-' || p[10] != ' ' || p[13] != ':' || p[16] != ':') return false;
  const int y = DigitsAt(p, 4), mo = DigitsAt(p + 5, 2), d = DigitsAt(p + 8, 2);
  const int h = DigitsAt(p + 11, 2), mi = DigitsAt(p + 14, 2), se = DigitsAt(p + 17, 2);
  if (y < 1900 || y > 2199 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 ||
      se > 59) {
    return false;
  }
  if (!year_month_day{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))}
           .ok()) {
    return false;
  }
  const size_t end = s.size() - kUtc.size();
  // The fraction's digits up to its last one that is not zero.
  size_t kept = 19;
  if (end > 19) {
    if (p[19] != '.' || end == 20) return false;
    for (size_t i = 20; i < end; ++i) {
      if (p[i] < '0' || p[i] > '9') return false;
      if (p[i] != '0') kept = i + 1;
    }
  }
  const size_t at = out.size();
  out.append(p, kept);
  out[at + 10] = 'T';
  out.push_back('Z');
  return true;
}

Result<TimePoint> ParseRfc3339(std::string_view s) {
  auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  auto digits = [&](size_t from, size_t n) {
    for (size_t k = 0; k < n; ++k) {
      if (!digit(from + k)) return false;
    }
    return true;
  };
  bool shape = s.size() >= 20 && digits(0, 4) && s[4] == '-' && digits(5, 2) && s[7] == '-' &&
               digits(8, 2) && s[10] == 'T' && digits(11, 2) && s[13] == ':' && digits(14, 2) &&
               s[16] == ':' && digits(17, 2);
  if (shape) {
    size_t i = 19;
    if (i < s.size() && s[i] == '.') {
      size_t start = ++i;
      while (digit(i)) ++i;
      shape = i > start;
    }
    std::string_view zone = s.substr(std::min(i, s.size()));
    shape = shape && (zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
                                      digits(i + 1, 2) && zone[3] == ':' && digits(i + 4, 2)));
  }
  if (!shape) return Fail("invalid RFC 3339 time: " + std::string(s));
  return ParseTime(s);
}

int64_t UnixSeconds(TimePoint t) { return floor<seconds>(t.time_since_epoch()).count(); }
int64_t UnixMillis(TimePoint t) { return floor<milliseconds>(t.time_since_epoch()).count(); }
int64_t UnixNanos(TimePoint t) { return duration_cast<nanoseconds>(t.time_since_epoch()).count(); }
TimePoint FromUnixSeconds(int64_t s) { return TimePoint(seconds(s)); }
TimePoint FromUnixMillis(int64_t ms) {
  return TimePoint(duration_cast<system_clock::duration>(milliseconds(ms)));
}

}  // namespace zolvex
