// A skill pin: the exact version of a skill that the assistant works with,
// named by the skill, the version and the package's content digest. The
// triple is the pin's identity; the skill's name and the version label are
// only shown to people.
//
// JSON: {"skillId", "versionId", "contentHash", "skillName", "version"}, the
// last two left out when empty.
//
// Plain values and pure functions: safe from any thread.
#pragma once

#include <string>

#include "kernel/error.h"

namespace zolvex::skills {

struct Pin {
  std::string skill_id;
  std::string version_id;
  std::string content_hash;  // 64 lower-case hexadecimal characters
  std::string skill_name;
  std::string version;

  bool operator==(const Pin&) const = default;
};

// Ok when the skill and version ids are 1 to 80 letters, digits, "_" or "-"
// and the content hash is 64 lower-case hexadecimal characters; otherwise a
// 400 AppError (one message for a missing or misshapen part, another for a
// 64-character hash that is not lower-case hexadecimal).
Status ValidatePin(const Pin& pin);

}  // namespace zolvex::skills
