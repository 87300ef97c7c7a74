// Skill packages in memory: a map from clean relative paths to bytes with
// SKILL.md at its root, the metadata read from SKILL.md, the content hash
// over every path and its bytes, and the unpacked total (at most 200 MiB).
// Every source (typed or uploaded Markdown, an uploaded ZIP, a GitHub
// archive, a built-in definition) becomes this form before it is stored,
// and the stored ZIP of a package is always the same bytes for one map.
//
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::skills {

// Path to bytes, walked in ascending byte order.
using FileMap = std::map<std::string, std::string>;

inline constexpr int64_t kMaxSkillPackageBytes = 209715200;
inline constexpr size_t kMaxSkillNameRunes = 80;
inline constexpr size_t kMaxSkillDescriptionRunes = 1024;

struct SkillPackageMetadata {
  std::string name{};
  std::string technical_name{};
  std::string description{};
  std::string version{};
  std::string market_release_json{};  // empty unless a market release made it
};

struct SkillArchive {
  FileMap files;
  SkillPackageMetadata metadata;
  std::string content_hash;
  int64_t total_bytes = 0;
  // Hex SHA-256 of files whose digest was already computed from their
  // bytes here (a market install checks every file against its release),
  // by path; the stored version's file rows take them instead of reading
  // tens of MiB once more.
  FileMap file_sha256 = {};
};

// The refusal of a package whose files add up to more than 200 MiB.
Error ErrSkillPackageTooLarge();

// Trimmed, slashes for backslashes, cleaned; refuses empty and absolute
// paths, paths that leave the root or enter the top ".git" folder, and
// paths over 1000 characters.
Result<std::string> NormalizeSkillPath(std::string_view path);

std::string FitRunes(std::string_view text, size_t max);
SkillPackageMetadata ParseSkillPackageMetadata(std::string_view markdown);

// SKILL.md is the given text exactly; name and description are used only
// when SKILL.md yields none. files' own SKILL.md, if any, is replaced.
Result<SkillArchive> ArchiveFromMarkdownWithFiles(std::string_view markdown, std::string_view name,
                                                  std::string_view description,
                                                  const FileMap* files);
Result<SkillArchive> ArchiveFromMarkdown(std::string_view markdown, std::string_view name,
                                         std::string_view description);

// A package from ZIP bytes; subdir (GitHub sources only) picks a folder or,
// as a single word, a skill by folder name or SKILL.md name.
Result<SkillArchive> ArchiveFromZip(std::string_view zip, std::string_view subdir);

Result<FileMap> NormalizeSkillArchiveRoot(FileMap files, std::string_view subdir);
// The folder ("." for the root) of the first SKILL.md that answers to id;
// empty when none does.
std::string MatchSkillSubdirBySkillID(const FileMap& files, std::string_view id);

Result<SkillArchive> FinalizeSkillArchive(FileMap files, SkillPackageMetadata metadata);

// The stored form: one Deflate entry per file in path order, Unix mode
// 0600, the fixed time 1980-01-01 00:00:00 UTC, data descriptors.
Result<std::string> EncodeSkillArchive(const FileMap& files);

std::vector<std::string> SortedSkillPaths(const FileMap& files);

}  // namespace zolvex::skills
