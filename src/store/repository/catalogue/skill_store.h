// Storage of the skills library: one row per skill carrying its current
// version's summary and one state row per user and skill (added, liked,
// installed). The paged and filtered list, the lookup of a live skill,
// creation and deletion, the start-up reconciliation of built-in skills,
// the retirement of skills that came from a local skills folder, the user
// states and the per-skill counters. Versions and files are in
// skill_version_store.h.
//
// A skill is live with status 1 and retired with status 0; retired rows keep
// their versions. Ownership and visibility checks belong to the caller.
//
// Threading contract: free functions over a Repository; safe from any
// thread on the root repository. No locking of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/catalogue_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

inline const Error kErrBuiltinSkillsEmpty = Error::New("builtin skills are empty");

// The settings key of the former local skills folder.
inline constexpr std::string_view kLocalSkillsDirectoryKey = "local_skills_directory";

struct SkillMetrics {
  std::string skill_id;
  int64_t added_count = 0;
  int64_t like_count = 0;
};

struct SkillListFilter {
  std::string user_id{};
  std::string scope{};   // "mine", "created", "favorites", anything else: public
  std::string search{};  // matched in name, description and author name
  std::string tag{};
  std::string sort{};  // "new", "popular", anything else: by sort weight
  int64_t limit = 0;   // negative: every row
  int64_t offset = 0;
};

struct SkillPage {
  std::vector<model::Skill> skills;
  int64_t total = 0;  // matching live skills before paging
};

// Skills that tie on the sort come in table order, on a page as in the
// whole list.
Result<SkillPage> Skills(const Repository& repo, const SkillListFilter& filter);
// The live skill; kErrNotFound when none or retired.
Result<model::Skill> Skill(const Repository& repo, std::string_view id);
// One transaction: the skill, then the state.
Status CreateSkill(const Repository& repo, model::Skill& skill, model::UserSkillState& state);
// One transaction: the skill's user states, its versions' files, its
// versions and the row. Missing rows are no error.
Status DeleteSkill(const Repository& repo, std::string_view id);
// Inserts or refreshes the given built-ins and retires built-ins that left
// the list (their rows stay; users lose added and auto-update).
Status UpsertBuiltinSkills(const Repository& repo, std::vector<model::Skill>& skills);
// Retires every skill from a local skills folder and forgets the folder.
Status RetireExternalSkills(const Repository& repo);

Result<std::optional<model::UserSkillState>> UserSkillState(const Repository& repo,
                                                            std::string_view user_id,
                                                            std::string_view skill_id);
Result<std::vector<model::UserSkillState>> UserSkillStatesBySkillIDs(
    const Repository& repo, std::string_view user_id, const std::vector<std::string>& skill_ids);
// Upserts by (user, skill); an existing row takes added,
// installed_version_id, auto_update and updated_at.
Status SetUserSkillAdded(const Repository& repo, model::UserSkillState& state);
// The same taking only liked and updated_at.
Status SetUserSkillLiked(const Repository& repo, model::UserSkillState& state);
// Added and liked counts over every user's states; skills without a state
// are absent. An empty list reads nothing.
Result<std::unordered_map<std::string, SkillMetrics>> SkillMetricsOf(
    const Repository& repo, const std::vector<std::string>& skill_ids);

}  // namespace zolvex::repository
