// Small helpers shared by the files of this package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/utf8.h"

namespace zolvex::skills {

// A 400 refusal with its fixed message.
inline Error BadSkillRequest(std::string message) {
  return BadAuthRequest(std::move(message)).ToError();
}

inline std::string TrimmedText(std::string_view s) { return std::string(TrimSpace(s)); }

// Collapses repeated "/", drops "." segments, lets ".." take the segment
// before it (kept at the start), drops a trailing "/"; "." when empty.
inline std::string LexicalCleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else {
        kept.push_back(seg);
      }
    } else {
      kept.push_back(seg);
    }
    start = end + 1;
  }
  if (kept.empty()) return ".";
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out;
}

}  // namespace zolvex::skills
