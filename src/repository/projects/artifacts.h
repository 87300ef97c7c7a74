// The store of what production made for a project's shots: the shot
// artifacts, versioned per shot and type, of which one may be selected.
//
// Threading contract: as Repository.
#pragma once

#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "model/project_records.h"
#include "repository/core/repository.h"

namespace zolvex::repository {

// Every artifact of the project, by unit, shot, type, then version.
Result<std::vector<model::ShotArtifact>> ProjectShotArtifacts(const Repository& repo,
                                                              std::string_view project_id);

}  // namespace zolvex::repository
