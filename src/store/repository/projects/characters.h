// The store of project characters and voices. A character is a library
// asset of category "character" linked into a project; its definition,
// representation images and voice binding live in numbered versions, and
// the asset's primary version names the current one. Every character write
// appends one version (with its own representations and binding) and moves
// the pointer to it under a compare, so a writer that read an older version
// fails instead of hiding the newer one. Versions are never changed here.
//
// Voice profiles belong to the user: built-in voices added once per user,
// and profiles made from uploaded audio samples.
//
// Threading contract: as Repository; SaveCharacterVersionCASTx runs on the
// caller's transaction.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/project_records.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// The user's asset of category "character" linked to the project;
// kErrNotFound otherwise, even when the id exists.
Result<model::Asset> ProjectCharacterAsset(const Repository& repo, std::string_view user_id,
                                           std::string_view project_id, std::string_view asset_id);
// The version's representations by role, then creation time.
Result<std::vector<model::AssetRepresentation>> AssetRepresentations(const Repository& repo,
                                                                     std::string_view version_id);
// The project's succeeded character turnaround image tasks that no
// character image ("turnaround_sheet" or "primary") names yet, the 100
// oldest; the library asset its delivery made of the task does not count.
Result<std::vector<model::Task>> UnboundCharacterTurnaroundTasks(const Repository& repo,
                                                                 std::string_view user_id,
                                                                 std::string_view project_id);
Result<model::CharacterVoiceBinding> CharacterVoiceBinding(const Repository& repo,
                                                           std::string_view version_id);
// What a character card shows of one version: the version, its voice
// binding, the profile of the user's that the binding names (whatever its
// status), and the version's representations by role, then creation time.
struct CharacterCardRows {
  model::AssetVersion version;
  std::optional<model::CharacterVoiceBinding> binding;
  std::optional<model::VoiceProfile> profile;
  std::vector<model::AssetRepresentation> representations;
};
// The card rows of each of the versions that exist, by version id, read in
// one statement.
Result<std::unordered_map<std::string, CharacterCardRows>> CharacterCardRowsOf(
    const Repository& repo, std::string_view user_id, std::span<const std::string> version_ids);
// Whatever its status.
Result<model::VoiceProfile> VoiceProfileForUser(const Repository& repo, std::string_view user_id,
                                                std::string_view profile_id);
// The user's active profiles, oldest first.
Result<std::vector<model::VoiceProfile>> VoiceProfiles(const Repository& repo,
                                                       std::string_view user_id);
// The active profile made from the sample.
Result<model::VoiceProfile> VoiceProfileBySampleResource(const Repository& repo,
                                                         std::string_view user_id,
                                                         std::string_view resource_id);
// The profile of the user's provider and voice key, whatever its status.
Result<model::VoiceProfile> VoiceProfileByKey(const Repository& repo, std::string_view user_id,
                                              std::string_view provider,
                                              std::string_view voice_key);

// Adds the profiles the user lacks; a stored one of the same provider and
// key stays as it is.
Status EnsureVoiceProfiles(const Repository& repo, std::span<const model::VoiceProfile> profiles);
// A plain insert: a profile of the same user, provider and key fails on the
// unique index.
Status CreateVoiceProfile(const Repository& repo, const model::VoiceProfile& profile);
// Makes the user's profile active again; kErrNotFound when there is none.
Status ReactivateVoiceProfile(const Repository& repo, std::string_view user_id,
                              std::string_view profile_id, TimePoint at);

// The asset, its first version and its project link, after the project
// guard and the folder test; raises the project revision.
Status CreateProjectCharacterActive(const Repository& repo, std::string_view user_id,
                                    std::string_view project_id, const model::Asset& asset,
                                    const model::AssetVersion& version,
                                    const model::ProjectAssetLink& link);
// Appends the version with its rows and writes the asset's kind, category,
// status, primary version, title, payload and update time where the primary
// version is still `expected_primary_version_id` (blank: none);
// kErrProjectRevisionChanged when it moved.
Status SaveCharacterVersionCASTx(const Repository& tx, std::string_view expected_primary_version_id,
                                 const model::Asset& asset, const model::AssetVersion& version,
                                 std::span<const model::AssetRepresentation> representations,
                                 const std::optional<model::CharacterVoiceBinding>& binding);
Status SaveCharacterVersionActive(const Repository& repo, std::string_view user_id,
                                  std::string_view project_id,
                                  std::string_view expected_primary_version_id,
                                  const model::Asset& asset, const model::AssetVersion& version,
                                  std::span<const model::AssetRepresentation> representations,
                                  const std::optional<model::CharacterVoiceBinding>& binding);
// The version write, then the candidate (holding its confirmed status,
// resolved asset and time) leaves "pending_confirmation";
// kErrUnsupportedData, with nothing kept, when it was no longer pending.
Status ConfirmProjectCharacterCandidateActive(
    const Repository& repo, std::string_view user_id, const model::ProjectAssetCandidate& candidate,
    std::string_view expected_primary_version_id, const model::Asset& asset,
    const model::AssetVersion& version, std::span<const model::AssetRepresentation> representations,
    const std::optional<model::CharacterVoiceBinding>& binding);

}  // namespace zolvex::repository
