// The store of projects and project folders: the listings, the creation of
// a project together with the seed of its built-in workflow, folders
// checked against their parent, the move and the edit of a project under
// compare-and-set, the clone of a project with its chapters for a
// duplicate, and the deletion of a project with all its production data.
//
// Reads take no transaction; each write is one (see guards.h). The edit
// and the move take archived projects too: that is how a project is
// reactivated. Names are unique per user (idx_projects_user_name,
// idx_project_folders_user_name); a second use fails with the database's
// unique-constraint error, returned unchanged.
//
// Threading contract: as Repository.
#pragma once

#include <cstdint>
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

struct ProjectsPageRows {
  std::vector<model::Project> projects;
  int64_t total = 0;
};

// Newest update first.
Result<std::vector<model::Project>> Projects(const Repository& repo, std::string_view user_id);
// The user's projects that link the asset (project_asset_links), archived
// ones too; newest update first.
Result<std::vector<model::Project>> ProjectsLinkingAsset(const Repository& repo,
                                                         std::string_view user_id,
                                                         std::string_view asset_id);
// page and page_size count from 1; the total counts every project of the
// user and is read first.
Result<ProjectsPageRows> ProjectsPage(const Repository& repo, std::string_view user_id,
                                      int64_t page, int64_t page_size);
// Oldest first.
Result<std::vector<model::ProjectFolder>> ProjectFolders(const Repository& repo,
                                                         std::string_view user_id);
Result<model::ProjectFolder> ProjectFolderForUser(const Repository& repo, std::string_view user_id,
                                                  std::string_view folder_id);

// Stores the project and, when `instance` is given, the instance and its
// steps, then raises the revision once; the project then carries the stored
// revision and update time.
Status CreateProjectWithWorkflow(const Repository& repo, model::Project& project,
                                 const model::WorkflowInstance* instance,
                                 std::span<const model::WorkflowStepInstance> steps);
// Trims the parent id into the record; a non-empty parent must be the
// user's folder (kErrNotFound).
Status CreateProjectFolderChecked(const Repository& repo, model::ProjectFolder& folder);
// Puts the project into the folder (blank: the top level) and raises its
// revision from the one just read, or from `expected_revision` (the one the
// caller's page read) when given; kErrProjectRevisionChanged when it moved.
Status MoveProjectAndBump(const Repository& repo, std::string_view user_id,
                          std::string_view project_id, std::string_view folder_id,
                          std::optional<int64_t> expected_revision = std::nullopt);
// Writes the editable columns of the record (never folder_id, user_id or
// created_at) with revision expected + 1 and the record's updated_at, while
// the stored revision is `expected_revision`.
Status UpdateProjectCAS(const Repository& repo, std::string_view user_id, int64_t expected_revision,
                        const model::Project& project);
// Stores `copy` and copies the source's chapters under new UUIDs, parents
// remapped to the copies (a parent outside the source becomes empty).
Status CloneProject(const Repository& repo, std::string_view user_id,
                    std::string_view source_project_id, const model::Project& copy);

// A canvas of a project being deleted, as the caller read it, with its
// document already rewritten without the project.
struct DetachedCanvas {
  std::string id;
  int64_t revision = 0;  // as read
  std::string payload_json;
  TimePoint updated_at{};
};
// Deletes the project and everything under it, detaching its canvases under
// compare-and-set of their read revisions (kErrNotFound when one moved).
// kErrProjectHasActiveTasks while a task of the project or of one of its
// canvases is queued or running; a canvas that joined the project after the
// caller's read fails the delete too. Nothing is deleted on any failure.
Status DeleteProject(const Repository& repo, std::string_view user_id, std::string_view project_id,
                     std::span<const DetachedCanvas> canvases);

}  // namespace zolvex::repository
