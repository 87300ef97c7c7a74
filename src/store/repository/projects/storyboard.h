// The store writes that change what a chapter's storyboard is made of: the
// replacement of all its shots in one transaction, after proving that the
// shots are still those the caller read and the project has not moved, and
// the links of the project's asset versions to shots in named roles.
//
// Every write reopens the chapter's workflow from "storyboard" and raises
// the project revision.
//
// Threading contract: as Repository; the ...Tx functions run on the
// caller's transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/project_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// What a replacement expects and writes.
struct UnitShotsReplacement {
  std::vector<model::Shot> shots;              // at least one
  std::vector<model::ShotRevision> revisions;  // version 1, one per shot
  std::vector<model::ShotAssetReference> references;
  // The chapter's shot ids as the caller read them (a multiset); absent
  // does not test them, empty says the chapter had none.
  std::optional<std::vector<std::string>> expected_shot_ids;
  // Shot id to the current revision the caller read; absent does not test.
  std::optional<std::map<std::string, std::string>> expected_current_revisions;
  int64_t expected_project_revision = 0;  // 1 or more
};

// kErrProjectUnitShotsChanged unless the chapter's shots (and, when given,
// their current revisions) are exactly those expected.
Status AssertShotExpectationsTx(
    const Repository& tx, std::string_view project_id, std::string_view unit_id,
    const std::optional<std::vector<std::string>>& expected_shot_ids,
    const std::optional<std::map<std::string, std::string>>& expected_current_revisions);

// Deletes the chapter's shots with their revisions, references, artifacts,
// candidates and production task links, inserts the new ones and raises the
// project revision from the expected one (kErrProjectRevisionChanged;
// kErrExpectedRevisionRequired below 1). Runs on the caller's transaction.
Status ReplaceProjectUnitShotsTx(const Repository& tx, std::string_view user_id,
                                 std::string_view project_id, std::string_view unit_id,
                                 const UnitShotsReplacement& replacement);
// ReplaceProjectUnitShotsTx in a transaction of its own (a savepoint
// inside a caller's).
Status ReplaceProjectUnitShotsActive(const Repository& repo, std::string_view user_id,
                                     std::string_view project_id, std::string_view unit_id,
                                     const UnitShotsReplacement& replacement);

// Links the version to the shot in the role; when the shot has it in that
// role already, the stored row stays and `reference` takes its id and
// creation time. Marks the shot's artifacts stale.
Status UpsertShotAssetReferenceActive(const Repository& repo, std::string_view user_id,
                                      std::string_view project_id,
                                      model::ShotAssetReference& reference, TimePoint at);
// Whether a reference of the shot was removed; removing none changes
// nothing. An error undoes the removal.
Result<bool> DeleteShotAssetReferenceActive(const Repository& repo, std::string_view user_id,
                                            std::string_view project_id, std::string_view shot_id,
                                            std::string_view reference_id, TimePoint at);
// The references of the project's shots, oldest first.
Result<std::vector<model::ShotAssetReference>> ProjectShotAssetReferences(
    const Repository& repo, std::string_view project_id);

}  // namespace zolvex::repository
