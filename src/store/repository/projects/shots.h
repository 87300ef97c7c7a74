// The store of a chapter's shots and their revisions. A shot's content is
// never edited in place: each change is a new numbered revision (1, 2, 3
// ... without gaps, since revisions go only with their shot) and the shot
// row points at the one written last.
//
// Each write is one transaction: the project must be the user's and not
// archived, the chapter's workflows (and the project-wide one) reopen from
// "storyboard", and the last step raises the project revision by one.
//
// Threading contract: as Repository.
#pragma once

#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/project_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// By unit, then position.
Result<std::vector<model::Shot>> ProjectShots(const Repository& repo, std::string_view project_id);
Result<model::Shot> ShotForProject(const Repository& repo, std::string_view project_id,
                                   std::string_view shot_id);
Result<model::ShotRevision> ShotRevisionForShot(const Repository& repo, std::string_view shot_id,
                                                std::string_view revision_id);
// By the shot's unit and position, then version.
Result<std::vector<model::ShotRevision>> ProjectShotRevisions(const Repository& repo,
                                                              std::string_view project_id);

// kErrNotFound unless the unit is the project's.
Status RequireProjectUnitTx(const Repository& tx, std::string_view project_id,
                            std::string_view unit_id);

// Writes the shot (insert with `create`, else update where its current
// revision is still `expected_current_revision_id`, a blank one matching
// none: kErrProjectRevisionChanged otherwise) and the revision as its new
// current one. The store sets `revision.version` and
// `shot.current_revision_id`; an update also marks the shot's artifacts
// stale.
Status SaveShotWithRevisionActive(const Repository& repo, std::string_view user_id,
                                  model::Shot& shot, model::ShotRevision& revision, bool create,
                                  std::string_view expected_current_revision_id);
// Deletes the shot with its task links, artifacts, revisions, asset
// references and candidates, and closes the gap in its chapter's positions
// (ties by creation time, then id). kErrNotFound for a missing shot.
Status DeleteProjectShotActive(const Repository& repo, std::string_view user_id,
                               std::string_view project_id, std::string_view shot_id, TimePoint at);

// Marks the shot's artifacts that are neither failed nor stale stale and
// unselected.
Status MarkShotArtifactsStaleTx(const Repository& tx, std::string_view shot_id, TimePoint at);

}  // namespace zolvex::repository
