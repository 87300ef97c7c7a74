// Comparisons of identifiers that ignore ASCII letter case and surrounding
// white space without building lower-cased copies; the checks that run on
// every admission compare model ids, protocols and option names this way.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/kernel/utf8.h"

namespace zolvex::modelcatalog {

// Exact equality in line. The keys and words the compiled checks compare
// on every task are a few dozen bytes, where a call to memcmp costs more
// than the comparison; longer texts still go to memcmp.
[[gnu::always_inline]] inline bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  const size_t n = a.size();
  if (n > 64) return std::memcmp(p, q, n) == 0;
  auto word = [](const char* at) {
    uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
  };
  auto half = [](const char* at) {
    uint32_t w;
    std::memcpy(&w, at, 4);
    return w;
  };
  // Whole words, the last one overlapping the one before it; up to 16
  // bytes, the usual identifier, that is two words and no loop.
  if (n > 16) {
    for (size_t i = 0; i + 8 < n; i += 8)
      if (word(p + i) != word(q + i)) return false;
    return word(p + n - 8) == word(q + n - 8);
  }
  if (n >= 8) return ((word(p) ^ word(q)) | (word(p + n - 8) ^ word(q + n - 8))) == 0;
  if (n >= 4) return ((half(p) ^ half(q)) | (half(p + n - 4) ^ half(q + n - 4))) == 0;
  // The first, middle and last bytes are every byte of up to three.
  return n == 0 || (p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1]);
}

// TrimSpace, without the call for the usual text that begins and ends
// with a visible ASCII character (which it returns as it is).
[[gnu::always_inline]] inline std::string_view TrimmedText(std::string_view s) {
  auto visible = [](char c) { return c > ' ' && c < 0x7F; };
  if (s.empty() || (visible(s.front()) && visible(s.back()))) return s;
  return TrimSpace(s);
}

constexpr char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// `lower` must already be lower case.
inline bool StartsWithFolded(std::string_view s, std::string_view lower) {
  if (s.size() < lower.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i)
    if (FoldAscii(s[i]) != lower[i]) return false;
  return true;
}

inline bool EqualsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

// `lower` must already be lower case and not empty.
inline bool ContainsFolded(std::string_view s, std::string_view lower) {
  for (size_t at = 0; at + lower.size() <= s.size(); ++at)
    if (FoldAscii(s[at]) == lower[0] && StartsWithFolded(s.substr(at), lower)) return true;
  return false;
}

// Trimmed of white space at both ends, then compared without letter case.
inline bool SameIdentifier(std::string_view a, std::string_view b) {
  return EqualsFolded(TrimSpace(a), TrimSpace(b));
}

}  // namespace zolvex::modelcatalog
