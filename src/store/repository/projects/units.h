// The store of a project's units (chapters and episodes): the ordered list,
// one unit, and the five guarded writes: create, import, reorder, update
// and delete with everything under the unit.
//
// Each write is one transaction: the project must be the user's and not
// archived (kErrNotFound, kErrProjectArchived), and the last step raises
// the project revision by one (the update by compare-and-set on the
// revision the caller read). A failure anywhere leaves no change.
//
// Threading contract: as Repository.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/project_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// Position, then creation time (units may share a position).
Result<std::vector<model::ProjectUnit>> ProjectUnits(const Repository& repo,
                                                     std::string_view project_id);
Result<model::ProjectUnit> ProjectUnit(const Repository& repo, std::string_view project_id,
                                       std::string_view unit_id);

Status CreateProjectUnitAndBump(const Repository& repo, std::string_view user_id,
                                std::string_view project_id, const model::ProjectUnit& unit);
// Inserts in statements of at most 100 rows; one revision step in all.
Status ImportProjectUnitsActive(const Repository& repo, std::string_view user_id,
                                std::string_view project_id,
                                std::span<const model::ProjectUnit> units);
// The unit named at index i gets position i; a listed unit that is gone is
// kErrNotFound. The caller checks that the list names every unit once.
// With `expected_revision` (the project revision the caller's page read)
// the revision step is a compare-and-set on it, so an order made on a
// stale page cannot undo a newer one; without it the revision is raised.
Status ReorderProjectUnitsActive(const Repository& repo, std::string_view user_id,
                                 std::string_view project_id, std::span<const std::string> unit_ids,
                                 std::optional<int64_t> expected_revision = std::nullopt);
// Writes parent, title, text, word count, status, position and update time
// (never kind or creation time). With `text_changed`, the unit's produced
// artifacts that are neither failed nor stale become stale and unselected,
// and its workflows (and the project-wide one) reopen from "story".
Status UpdateProjectUnitActive(const Repository& repo, std::string_view user_id,
                               int64_t expected_revision, const model::ProjectUnit& unit,
                               bool text_changed);
// Deletes the unit and every row kept under it (canvas links, production
// links, artifacts, shots with their revisions and references, the unit's
// workflows, candidates). Canvases, tasks, assets and the positions of the
// other units stay.
Status DeleteProjectUnitActive(const Repository& repo, std::string_view user_id,
                               std::string_view project_id, std::string_view unit_id);

}  // namespace zolvex::repository
