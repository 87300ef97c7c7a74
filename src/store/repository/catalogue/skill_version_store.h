// Storage of skill versions and their packaged files: a skill written with
// its first package, a new version from an upload, a GitHub sync or a
// market release, the switch back to an older version, the reads of
// versions and files, and the skill lists that the start-up repairs and the
// GitHub auto-update need. The package files themselves lie on disk and are
// the skills service's.
//
// Versions are written once and never updated; every package-carrying write
// is one transaction, so no version remains without its files and no skill
// without its first version.
//
// Threading contract: free functions over a Repository; safe from any
// thread on the root repository. No locking of its own.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/catalogue_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// One transaction: the skill, the version, the files (when any) and the
// state (when given).
Status CreateSkillWithPackage(const Repository& repo, model::Skill& skill,
                              model::SkillVersion& version, std::vector<model::SkillFile>& files,
                              model::UserSkillState* state);
// One transaction: the version, its files, then a save of the skill (whose
// summary the caller has set to the new version).
Status AddSkillVersion(const Repository& repo, model::Skill& skill, model::SkillVersion& version,
                       std::vector<model::SkillFile>& files);
// AddSkillVersion, then the owner's existing state installs and adds the new
// version; an owner without a state gets none.
Status AddMarketSkillVersion(const Repository& repo, model::Skill& skill,
                             model::SkillVersion& version, std::vector<model::SkillFile>& files);
// Points the user's own skill (any status) at one of its versions, copying
// the version's summary and the given texts; the user's state, when there is
// one, installs and adds it. kErrNotFound for a skill of another owner or a
// version of another skill.
Status SwitchSkillVersion(const Repository& repo, std::string_view user_id,
                          std::string_view skill_id, std::string_view version_id,
                          std::string_view instruction, std::string_view name,
                          std::string_view description, std::string_view source_address);

Result<model::SkillVersion> SkillVersion(const Repository& repo, std::string_view id);
// Newest first.
Result<std::vector<model::SkillVersion>> SkillVersions(const Repository& repo,
                                                       std::string_view skill_id);
// The package key of every version row, of any skill.
Result<std::set<std::string>> SkillPackageKeys(const Repository& repo);
// An empty list reads nothing.
Result<std::vector<model::SkillVersion>> SkillVersionsByIDs(const Repository& repo,
                                                            const std::vector<std::string>& ids);
// By path.
Result<std::vector<model::SkillFile>> SkillFiles(const Repository& repo,
                                                 std::string_view version_id);
// The owner's live market skill of that reference, or nullopt.
Result<std::optional<model::Skill>> MarketSkill(const Repository& repo, std::string_view owner_id,
                                                std::string_view market_ref);
// Live skills without a current version or of another source.
Result<std::vector<model::Skill>> SkillsForPackageEnsure(const Repository& repo, int source);
// Skills of any status of that source made from Markdown, a zip, GitHub or
// an unknown kind.
Result<std::vector<model::Skill>> SkillsForDisplayNameEnsure(const Repository& repo, int source);
Result<std::vector<model::Skill>> AutoUpdatingGitHubSkills(const Repository& repo);
Status SaveSkill(const Repository& repo, model::Skill& skill);
// Every skill of that origin (a plug-in's, say), whatever its status.
Result<std::vector<model::Skill>> SkillsBySource(const Repository& repo,
                                                 std::string_view source_type,
                                                 std::string_view source_url);

}  // namespace zolvex::repository
