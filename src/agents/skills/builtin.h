// The skills shipped with the program: compiled-in definitions written into
// the catalogue at every opening, their extra files and the ones every user
// starts with.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/skills/package.h"
#include "base/kernel/error.h"
#include "store/model/catalogue_records.h"

namespace zolvex::skills {

struct BuiltinSkillFile {
  std::string_view path{};
  std::string_view text{};
};

struct BuiltinSkillDefinition {
  std::string_view skill_id{};
  std::string_view skill_name{};
  std::string_view description{};
  std::string_view instruction{};  // the whole SKILL.md
  std::span<const BuiltinSkillFile> files{};
  int status = 1;
  std::string_view markdown_url{};
  int64_t create_time = 0;  // Unix milliseconds
  int64_t update_time = 0;
  int source = 3;
  std::string_view tag{};
  int sort_weight = 0;
  bool is_private = false;
  int64_t like_count = 0;
  std::string_view owner_uid{};
  std::string_view author_name{};
  std::string_view author_avatar_url{};
  int64_t added_count = 0;
  std::string_view extra_info{};
  bool default_added = false;
};

// The shipped list, in order.
std::span<const BuiltinSkillDefinition> BuiltinSkillDefinitions();

// Each path must already be a clean package path other than SKILL.md, each
// text valid UTF-8, all together at most 200 MiB.
Result<FileMap> NormalizeBuiltinSkillFiles(std::span<const BuiltinSkillFile> files);
// Skill id to its extra files, for the skills that have some.
Result<std::map<std::string, FileMap>> BuiltinSkillAuxiliaryFiles(
    std::span<const BuiltinSkillDefinition> list = BuiltinSkillDefinitions());
Result<std::vector<std::string>> BuiltinDefaultAddedSkillIDs(
    std::span<const BuiltinSkillDefinition> list = BuiltinSkillDefinitions());
// The rows of a checked list; the first bad entry refuses all of it.
Result<std::vector<model::Skill>> BuiltinSkillRows(std::span<const BuiltinSkillDefinition> list);

}  // namespace zolvex::skills
