/*
 * Joins a base address and a request path by comparing their texts at the seam. Join cleans both
 * sides, splits a known version prefix off the path and then branches on a raw base, a versioned
 * path, a versioned base or neither. The branches cut from the base the tail that the path repeats
 * and append the path, so a shared endpoint appears once. Matching runs on lower-cased copies, and
 * the lengths found there are applied to the original text, so lower-casing must not change a
 * text's length.
 */
#include "system/channelurl/join.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::channelurl {
namespace {

// Order matters: the first match wins, so longer prefixes that end in a
// shorter one ("/api/plan/v3" ends in "/v3") come first.
constexpr std::array<std::string_view, 8> kApiPrefixes = {
    "/api/plan/v3", "/api/v3", "/api/v1", "/v1beta", "/v1", "/v2", "/v3", "/v4",
};

bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The result points into kApiPrefixes and not into the local copy, so it outlives the call. A
// prefix counts only as a whole segment: "/v10/x" has none, because "0" follows "/v1".
std::string_view RequestApiPathPrefix(std::string_view path) {
  std::string lower = ToLowerAscii(path);
  for (std::string_view p : kApiPrefixes) {
    if (lower == p) return p;
    if (lower.size() > p.size() && std::string_view(lower).starts_with(p)) {
      char next = lower[p.size()];
      if (next == '/' || next == '?' || next == '#') return p;
    }
  }
  return {};
}

// For "/query/tasks/7" this gives "/query/tasks/7", "/query", "/tasks/7" and "/tasks", in the
// order they are tried.
std::vector<std::string> UnversionedEndpointCandidates(std::string_view rest) {
  std::vector<std::string> out;
  auto add_pair = [&](std::string_view r) {
    out.emplace_back(r);
    if (r.size() > 1) {
      size_t slash = r.find('/', 1);
      if (slash != std::string_view::npos) out.emplace_back(r.substr(0, slash));
    }
  };
  add_pair(rest);
  if (rest.starts_with("/query/")) add_pair(rest.substr(6));
  // A lone "/" would match any base that ends in a slash.
  std::erase_if(out, [](const std::string& c) { return c.empty() || c == "/"; });
  return out;
}

// How many characters at the end of base already spell the request's
// endpoint, so that they are not written twice.
size_t MatchedRequestPathOverlap(std::string_view base, std::string_view path) {
  size_t cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return 0;
  std::string lb = ToLowerAscii(base);
  std::string lp = ToLowerAscii(path);
  if (EndsWith(lb, lp)) return lp.size();
  std::string_view prefix = RequestApiPathPrefix(lp);
  if (prefix.empty() || lp.size() < prefix.size() + 2) return 0;
  std::string_view rest = std::string_view(lp).substr(prefix.size());
  for (const std::string& c : UnversionedEndpointCandidates(rest)) {
    // Versioned forms go before the bare candidate, so a version in the base is cut along with its
    // endpoint. Base ".../api/v3/chat/completions" with path "/v1/chat/completions" matches at
    // "/api/v3" plus the candidate, giving 24 characters; the bare candidate would give 17 and
    // leave "/api/v3" behind.
    std::string with_prefix = std::string(prefix) + c;
    if (EndsWith(lb, with_prefix)) return with_prefix.size();
    for (std::string_view q : kApiPrefixes) {
      std::string with_q = std::string(q) + c;
      if (EndsWith(lb, with_q)) return with_q.size();
    }
    if (EndsWith(lb, c)) return c.size();
  }
  return 0;
}

std::string CutTail(std::string_view base, size_t n) {
  return std::string(base.substr(0, base.size() - std::min(n, base.size())));
}

}  // namespace

bool IsRawBase(std::string_view base) {
  std::string_view t = TrimSpace(base);
  return t.ends_with('#') && std::count(t.begin(), t.end(), '#') == 1;
}

std::string CleanBase(std::string_view base) {
  std::string_view t = TrimSpace(base);
  if (IsRawBase(t)) t.remove_suffix(1);
  // Behind a "?" or "#" a final slash belongs to the query or fragment, so it is kept.
  if (t.find_first_of("?#") == std::string_view::npos) {
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  }
  return std::string(t);
}

std::string NormalizeBase(std::string_view base) {
  std::string clean = CleanBase(base);
  if (clean.empty()) return clean;
  // Asks the original text, because CleanBase has already removed the mark.
  if (IsRawBase(base)) clean.push_back('#');
  return clean;
}

std::string BasePrefix(std::string_view base) {
  std::string lower = ToLowerAscii(CleanBase(base));
  for (std::string_view p : kApiPrefixes) {
    if (EndsWith(lower, p)) return std::string(p);
  }
  return {};
}

std::string Join(std::string_view base_url, std::string_view path_in,
                 std::string_view default_prefix) {
  bool raw = IsRawBase(base_url);
  std::string base = CleanBase(base_url);
  std::string path(TrimSpace(path_in));
  if (path.empty()) return base;
  if (path.front() != '/') path.insert(path.begin(), '/');
  std::string prefix(RequestApiPathPrefix(path));
  std::string rest = path.substr(prefix.size());

  if (raw) {
    // The path "/v1?x=1" leaves "?x=1" here, which is appended without looking for an overlap.
    if (!prefix.empty()) path = rest;
    if (path.empty()) return base;
    size_t overlap = path.front() == '/' ? MatchedRequestPathOverlap(base, path) : 0;
    return CutTail(base, overlap) + path;
  }

  std::string base_prefix = BasePrefix(base);
  if (!prefix.empty()) {
    if (base_prefix == prefix) {
      if (path.starts_with(prefix)) path = path.substr(prefix.size());
      return base + path;
    }
    // The request names its own version, which replaces the base's.
    if (!base_prefix.empty() && base.ends_with(base_prefix)) {
      base = CutTail(base, base_prefix.size());
    }
    return CutTail(base, MatchedRequestPathOverlap(base, path)) + path;
  }
  if (!base_prefix.empty()) {
    return CutTail(base, MatchedRequestPathOverlap(base, path)) + path;
  }
  std::string full = std::string(default_prefix) + path;
  // With default "/v1", a base ending in "/chat/completions" is cut and gains the version:
  // "/v1/chat/completions".
  if (size_t overlap = MatchedRequestPathOverlap(base, full); overlap > 0) {
    return CutTail(base, overlap) + full;
  }
  // Reached when the prefixed path overlaps nothing, for example with a default prefix outside
  // kApiPrefixes; the endpoint in the base then stands without a prefix.
  if (size_t overlap = MatchedRequestPathOverlap(base, path); overlap > 0) {
    return CutTail(base, overlap) + path;
  }
  return base + full;
}

}  // namespace zolvex::channelurl
