// The store of asset candidates: the characters, places and props a
// chapter's analysis proposed, waiting for the user to confirm them into
// the project's library.
//
// Threading contract: as Repository.
#pragma once

#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "model/project_records.h"
#include "repository/core/repository.h"

namespace zolvex::repository {

// Every candidate of the project, oldest first.
Result<std::vector<model::ProjectAssetCandidate>> ProjectAssetCandidates(
    const Repository& repo, std::string_view project_id);

}  // namespace zolvex::repository
