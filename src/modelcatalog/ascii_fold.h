// Comparisons of identifiers that ignore ASCII letter case and surrounding
// white space without building lower-cased copies; the checks that run on
// every admission compare model ids, protocols and option names this way.
#pragma once

#include <string_view>

#include "kernel/utf8.h"

namespace zolvex::modelcatalog {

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
