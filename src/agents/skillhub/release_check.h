// What the command-line program checks before it writes a market release
// to disk: the content digest of a set of files, the skill name of a
// SKILL.md, and the verification of a downloaded release archive against
// its release record. (Release discovery is Client::Discover.)
//
// Pure; safe from any thread. A refusal is a plain error whose text says
// which check failed; nothing of a refused archive is returned.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "agents/skillhub/records.h"
#include "base/kernel/error.h"

namespace zolvex::skillhub {

// Limits of a skill release as the command line accepts it.
inline constexpr int64_t kReleaseFilesLimit = 209715200;  // 200 MiB of files
inline constexpr size_t kSkillNameRunes = 80;
inline constexpr size_t kSkillDescriptionRunes = 1024;

// Relative "/"-separated path (exact letter case) to content.
using FileMap = std::map<std::string, std::string>;

// SHA-256 over every path and its content in byte order of the paths, each
// followed by one zero byte; 64 lower-case hexadecimal digits.
std::string ContentDigest(const FileMap& files);

// The skill's name from its SKILL.md (the front matter's name, else the
// display name), refused when the Agent Skills format would not accept it.
Result<std::string> SkillName(std::string_view skill_md);

// The release's files out of its archive, after the archive's size and
// digest, the manifest, every entry's type, size and digest, the absence of
// private data, the content digest and the SKILL.md have all been found
// right. An entry is never read past what is left of the 200 MiB allowance
// plus one byte.
Result<FileMap> VerifyArchive(std::string_view archive, const Release& release);

}  // namespace zolvex::skillhub
