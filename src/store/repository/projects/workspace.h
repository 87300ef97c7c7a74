// The reads a chapter's workspace is assembled from: its shots with their
// revisions, artifacts and asset references, the versions and images those
// references name, its candidates, the assets of those versions and its
// workflow instances. Reads only, none checking the project's owner unless
// a user id is given, so every caller runs them behind its own check.
//
// Threading contract: as Repository.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/assistant_records.h"
#include "store/model/project_records.h"
#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// By position, then creation.
Result<std::vector<model::Shot>> ProjectUnitShots(const Repository& repo,
                                                  std::string_view project_id,
                                                  std::string_view unit_id);
// By the shot's position, then version.
Result<std::vector<model::ShotRevision>> ProjectUnitShotRevisions(const Repository& repo,
                                                                  std::string_view project_id,
                                                                  std::string_view unit_id);
// By shot, type, then version.
Result<std::vector<model::ShotArtifact>> ProjectUnitShotArtifacts(const Repository& repo,
                                                                  std::string_view project_id,
                                                                  std::string_view unit_id);
// Oldest first.
Result<std::vector<model::ShotAssetReference>> ProjectUnitShotAssetReferences(
    const Repository& repo, std::string_view project_id, std::string_view unit_id);
// The listed versions whose asset the project links, each once; nothing is
// read for an empty list.
Result<std::vector<model::AssetVersion>> ProjectAssetVersionsByIDs(
    const Repository& repo, std::string_view project_id, std::span<const std::string> version_ids);
// By version, role, then creation; nothing is read for an empty list.
Result<std::vector<model::AssetRepresentation>> AssetRepresentationsByVersionIDs(
    const Repository& repo, std::span<const std::string> version_ids);
// The chapter's candidates and the project-wide ones, oldest first.
Result<std::vector<model::ProjectAssetCandidate>> ProjectUnitAssetCandidates(
    const Repository& repo, std::string_view project_id, std::string_view unit_id);
// The user's assets among `asset_ids` that the project links, each once,
// newest update first, and of the same update the later stored first;
// nothing is read for an empty list.
Result<std::vector<model::Asset>> ProjectAssetsByIDs(const Repository& repo,
                                                     std::string_view user_id,
                                                     std::string_view project_id,
                                                     std::span<const std::string> asset_ids);
// Oldest first.
Result<std::vector<model::WorkflowInstance>> ProjectWorkflowInstancesForUnit(
    const Repository& repo, std::string_view project_id, std::string_view unit_id);
// The user's succeeded journal rows of these operation ids; nothing is
// read for an empty list.
Result<std::vector<model::AgentOpRecord>> AgentOpRecordsForUser(
    const Repository& repo, std::string_view user_id, std::span<const std::string> op_ids);

}  // namespace zolvex::repository
