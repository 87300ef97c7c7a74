/*
 * Checks and reshapes short texts such as ids, links, dates, registry addresses, package specs and
 * versions. Input is trimmed before it is judged, and text that does not fit is answered with
 * false, an empty string, nullopt, a not-ok bound or a failed Result. Larger rules rest on smaller
 * ones: the window check reads both ends through the same bound parser, the market's registry
 * choice wraps the strict one, and version comparison works on two parsed cores. Nothing is kept
 * between calls except constants and patterns compiled once, so calls may come in any order.
 */
#include "providers/plugins/package_rules.h"

#include <re2/re2.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "providers/plugins/shipped.h"
#include "providers/plugins/view.h"
#include "providers/protocol/url_escape.h"

namespace zolvex::plugins {
namespace {

// Each of these would pass the preset id pattern, so they have to be refused by name.
constexpr std::array<std::string_view, 5> kReservedPresetIDs = {"compatible", "openai", "gemini",
                                                                "ark", "zolvex"};
// Taken off a UTC midnight to get midnight at +08:00: the date 2026-03-01 becomes the instant
// 2026-02-28T16:00:00Z.
constexpr auto kWindowOffset = std::chrono::hours(8);

// Blanks go first, since a space after the last slash would otherwise hide it. Text made only of
// slashes ends up empty and then counts as blank.
std::string TrimTrailingSlashes(std::string_view text) {
  std::string s = Trim(text);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February are counted with the year before, which puts the leap day at the end of
  // the counted year. For 1970-01-01, y becomes 1969.
  y -= m <= 2;
  // Rounds down for negative years too, so that the year within the 400-year era stays in 0 to
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of a year that starts on 1 March: 1 March gives 0 and 1 January gives 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 moves day 0 to 1970-01-01. For that date era is 4 and doe
  // is 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Refusing empty text matters to callers: it keeps std::stoi from throwing and makes "1..2" an
// invalid version.
bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<TimePoint> ParseBareDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!Digits(s.substr(0, 4)) || !Digits(s.substr(5, 2)) || !Digits(s.substr(8, 2))) {
    return std::nullopt;
  }
  const int64_t y = std::stoll(std::string(s.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(s.substr(5, 2))));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(s.substr(8, 2))));
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes kDays. The table allows 29 days in February, so the
  // leap-year test below is still needed: 2024-02-29 passes, 2026-02-29 does not.
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && d == 29 && !leap) return std::nullopt;
  const auto midnight_utc = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::hours(24) * DaysFromCivil(y, m, d)));
  return midnight_utc - kWindowOffset;
}

}  // namespace

// A trimmed copy is judged, so an id with blanks around it is accepted; a caller that stores or
// compares the id must trim it itself. Ids already in the policy table are refused even when they
// fit the pattern.
bool ValidCuratedBuiltinID(std::string_view id) {
  static const RE2 kPattern("^zolvex-plugin-[a-z0-9][a-z0-9-]{0,49}$");
  const std::string s = Trim(id);
  if (!RE2::FullMatch(s, kPattern)) return false;
  return !InPolicyTable(s);
}

bool ValidPartnerPresetID(std::string_view id) {
  // One leading letter or digit and 1 to 40 more characters, so ids are 2 to 41 long.
  static const RE2 kPattern("^[a-z0-9][a-z0-9-]{1,40}$");
  const std::string s = Trim(id);
  if (!RE2::FullMatch(s, kPattern)) return false;
  for (std::string_view reserved : kReservedPresetIDs) {
    if (s == reserved) return false;
  }
  return true;
}

std::string SanitizeHTTPSURL(std::string_view text) {
  const std::string s = Trim(text);
  if (s.empty() || s.size() > 2048) return "";
  auto parsed = boost::urls::parse_absolute_uri(s);
  if (!parsed) return "";
  // The parse result only refers to the text in s; this owning copy can be modified.
  boost::urls::url url(*parsed);
  if (url.has_userinfo() || url.host().empty() || url.has_fragment()) return "";
  url.normalize_scheme();
  if (url.scheme() != "https") return "";
  return std::string(url.buffer());
}

BoundTime ParsePartnerBoundTime(std::string_view text, bool end_bound) {
  const std::string s = Trim(text);
  if (s.empty()) return {true, std::nullopt};
  // Length decides the form: a bare date has exactly 10 characters, so anything longer must be an
  // instant. end_bound has no effect on instants.
  if (s.size() > 10) {
    auto instant = ParseRfc3339(s);
    if (instant) return {true, *instant};
    return {};
  }
  auto day = ParseBareDate(s);
  if (!day) return {};
  // An end date covers its whole day, so the bound moves to the next midnight, which
  // CuratedEntryLiveAt treats as already over.
  if (end_bound) *day += std::chrono::hours(24);
  return {true, *day};
}

// The window includes its start and excludes its end. A bound that cannot be read hides the entry
// rather than leaving that side open.
bool CuratedEntryLiveAt(std::string_view from, std::string_view until, TimePoint now) {
  const BoundTime start = ParsePartnerBoundTime(from, false);
  const BoundTime end = ParsePartnerBoundTime(until, true);
  if (!start.ok || !end.ok) return false;
  if (start.at && *start.at > now) return false;
  if (end.at && !(*end.at > now)) return false;
  return true;
}

Result<std::string> NormalizeNpmRegistry(std::string_view registry,
                                         const MarketAddresses& addresses) {
  const std::string s = TrimTrailingSlashes(registry);
  if (s.empty()) return addresses.npm_mirror;
  // Compared exactly, with trailing slashes removed from the input only, so the configured
  // addresses must be stored without one to be matched.
  if (s == addresses.npm_public || s == addresses.npm_mirror) return s;
  AppError e;
  e.status = e.code = 400;
  e.reason = "plugin_registry_unsupported";
  e.message = "只支持 npmmirror 与 npmjs 两个下载源";
  return Fail(e);
}

std::string MarketRegistry(std::string_view registry, const MarketAddresses& addresses) {
  auto normalized = NormalizeNpmRegistry(registry, addresses);
  return normalized ? *normalized : addresses.npm_mirror;
}

// Never refuses: a registry that is neither of the two gets the default order, mirror first.
std::array<std::string, 2> NpmRegistryOrder(std::string_view registry,
                                            const MarketAddresses& addresses) {
  if (TrimTrailingSlashes(registry) == addresses.npm_public) {
    return {addresses.npm_public, addresses.npm_mirror};
  }
  return {addresses.npm_mirror, addresses.npm_public};
}

std::pair<std::string, std::string> SplitNpmPackageSpec(std::string_view spec) {
  const std::string s = Trim(spec);
  if (s.empty()) return {};
  size_t at = std::string::npos;
  // A leading "@" marks a scope, so the version's "@" is looked for after the slash. In
  // "@scope/pkg@^1.2" the slash is at 6 and the version mark at 10; "@scope" has no slash and is
  // all name.
  if (s.front() == '@') {
    const size_t slash = s.find('/');
    if (slash != std::string::npos) at = s.find('@', slash + 1);
  } else {
    at = s.find('@');
  }
  if (at == std::string::npos) return {s, ""};
  return {s.substr(0, at), Trim(std::string_view(s).substr(at + 1))};
}

std::optional<std::string> NpmPackageName(std::string_view spec, const ShippedPlaces& places) {
  const std::string s = Trim(spec);
  if (s.empty() || s.front() == '/' || s.front() == '.' || s.find(':') != std::string::npos) {
    return std::nullopt;
  }
  if (BundledSampleDir(places, s)) return std::nullopt;
  std::string name = SplitNpmPackageSpec(s).first;
  if (name.empty()) return std::nullopt;
  return name;
}

// Only the slash after a scope stays a separator; any other is escaped, so "a/b" becomes "a%2Fb".
std::string NpmPackagePath(std::string_view name) {
  const std::string s = Trim(name);
  const size_t slash = s.find('/');
  if (!s.empty() && s.front() == '@' && slash != std::string::npos) {
    return "@" + protocol::PathSegmentEscape(s.substr(1, slash - 1)) + "/" +
           protocol::PathSegmentEscape(s.substr(slash + 1));
  }
  return protocol::PathSegmentEscape(s);
}

std::optional<VersionCore> ParseVersionCore(std::string_view text) {
  std::string s = Trim(text);
  if (!s.empty() && s.front() == 'v') s.erase(0, 1);
  // Drops any pre-release or build suffix. " v3.04.5-x " is reduced to "3.04.5" and read as 3, 4,
  // 5.
  s = s.substr(0, s.find_first_of("-+"));
  std::vector<int64_t> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    const std::string part = s.substr(start, dot == std::string::npos ? dot : dot - start);
    if (!Digits(part)) return std::nullopt;
    // Leading zeros are removed before the length check, so padding cannot make a small number
    // look too long. An int64_t has at most 19 digits.
    size_t first = part.find_first_not_of('0');
    const std::string significant = first == std::string::npos ? "0" : part.substr(first);
    if (significant.size() > 19) return std::nullopt;
    auto n = ParseDecimalInt(significant);
    if (!n) return std::nullopt;
    parts.push_back(*n);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  return VersionCore{parts[0], parts[1], parts[2]};
}

// Suffixes play no part: 1.2.4-rc.1 is newer than 1.2.3, but 1.2.3 is not newer than 1.2.3-beta.1.
// If either version cannot be read the answer is false, so no update is reported.
bool NewerVersion(std::string_view candidate, std::string_view current) {
  auto a = ParseVersionCore(candidate);
  auto b = ParseVersionCore(current);
  return a && b && *a > *b;
}

std::filesystem::path MarketCachePath(const std::filesystem::path& data_dir) {
  // Without this a blank folder would give a path relative to the working directory.
  if (Trim(data_dir.string()).empty()) return {};
  return data_dir / "plugins" / "market-registry-cache.json";
}

}  // namespace zolvex::plugins
