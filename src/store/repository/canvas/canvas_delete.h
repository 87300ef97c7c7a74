// Deletion of a canvas with everything that hangs on it: its history
// snapshots and their resource rows, its links to project units, and its
// drawings (kept as tombstones). One transaction that starts with a write on
// the canvas row.
//
// Threading contract: as Repository.
#pragma once

#include <string_view>

#include "store/repository/core/repository.h"

namespace zolvex::repository {

// Deleting a canvas that does not exist succeeds. Another user's canvas
// counts as not existing: nothing of it, its unit links included, changes.
Status DeleteZadavuProject(const Repository& repo, std::string_view user_id,
                           std::string_view zadavu_id);

}  // namespace zolvex::repository
