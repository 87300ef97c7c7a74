// Small text tests shared by the failure rules. Internal to the package.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace zolvex::failure {

inline bool Contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}
inline bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (Contains(s, n)) return true;
  }
  return false;
}
inline bool StartsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}
inline bool EqualsAny(std::string_view s, std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (s == v) return true;
  }
  return false;
}
// Text up to the first `sep`, or all of it.
inline std::string_view Before(std::string_view s, std::string_view sep) {
  size_t i = s.find(sep);
  return i == std::string_view::npos ? s : s.substr(0, i);
}
// True when the text holds a character of the Han script.
bool HasHan(std::string_view s);
// Trailing "。.;；" removed, repeatedly.
std::string StripClosingMarks(std::string_view s);

}  // namespace zolvex::failure
