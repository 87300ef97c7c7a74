// Small helpers shared by the files of this package.
#pragma once

#include <string>
#include <string_view>

#include "kernel/app_error.h"
#include "kernel/utf8.h"

namespace zolvex::skills {

// A 400 refusal with its fixed message.
inline Error BadSkillRequest(std::string message) {
  return BadAuthRequest(std::move(message)).ToError();
}

inline std::string TrimmedText(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace zolvex::skills
