// The store of asset candidates: the characters, places and props a
// chapter's analysis proposed, waiting for the user to confirm them into
// the project's library.
//
// Threading contract: as Repository.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/project_records.h"
#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// Every candidate of the project, oldest first.
Result<std::vector<model::ProjectAssetCandidate>> ProjectAssetCandidates(
    const Repository& repo, std::string_view project_id);
Result<model::ProjectAssetCandidate> ProjectAssetCandidate(const Repository& repo,
                                                           std::string_view project_id,
                                                           std::string_view candidate_id);

struct ProjectAssetCandidatesQuery {
  int page = 1;  // from 1; the service clamps page and size
  int page_size = 20;
  std::string unit_id;   // blank: every chapter
  std::string status;    // blank: every status
  std::string category;  // blank: every category
  // Blank: every name. Matched as a bound LIKE pattern, case-blind in
  // ASCII, where "%" and "_" keep their wildcard meaning.
  std::string name_query;
};
struct ProjectAssetCandidatesPage {
  std::vector<model::ProjectAssetCandidate> candidates;  // newest first
  int64_t total = 0;
};
Result<ProjectAssetCandidatesPage> ProjectAssetCandidatesPageOf(
    const Repository& repo, std::string_view project_id, const ProjectAssetCandidatesQuery& query);

// Inserts the rows as given; a row whose id is taken is left out. Returns
// the rows inserted, in input order, and raises the project revision once
// when there is any.
Result<std::vector<model::ProjectAssetCandidate>> CreateProjectAssetCandidatesAndBumpTx(
    const Repository& tx, std::string_view user_id, std::string_view project_id,
    std::span<const model::ProjectAssetCandidate> candidates);
Result<std::vector<model::ProjectAssetCandidate>> CreateProjectAssetCandidatesAndBump(
    const Repository& repo, std::string_view user_id, std::string_view project_id,
    std::span<const model::ProjectAssetCandidate> candidates);

// Confirms the candidate (already holding its confirmed status, resolved
// asset and update time) into the asset: created with its first version
// when `create_asset`, else the user's existing one; linked to the project
// unless it is already (the stored link stays). kErrUnsupportedData when
// the candidate is no longer pending.
Status ConfirmProjectAssetCandidateActive(const Repository& repo, std::string_view user_id,
                                          const model::ProjectAssetCandidate& candidate,
                                          const model::Asset& asset,
                                          const model::AssetVersion& version,
                                          const model::ProjectAssetLink& link, bool create_asset);

// Marks the pending candidate (already holding its dismissed status and
// update time) dismissed and raises the project revision once.
// kErrUnsupportedData when the candidate is no longer pending.
Status DismissProjectAssetCandidateActive(const Repository& repo, std::string_view user_id,
                                          const model::ProjectAssetCandidate& candidate);

}  // namespace zolvex::repository
