// Readers of the text in registry and package records that several of this
// package's files share. Not part of the package's surface.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "base/kernel/json.h"

namespace zolvex::plugins {

// The member's text, or "" when it is absent or not a string.
inline std::string TextOf(const boost::json::object& o, std::string_view key) {
  return JsonString(o, key).value_or("");
}

// Exactly 64 lower-case hex digits: a SHA-256 digest as records write it.
inline bool HexDigest64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace zolvex::plugins
