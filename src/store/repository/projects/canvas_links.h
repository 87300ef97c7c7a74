// Canvases in projects: the links of a canvas to the units of its project,
// the three guarded writes that link a canvas to a unit (assigning it to the
// unit's project, out of any other), unlink it from one unit and take it out
// of the project, and the reads of a project's canvases and links. The
// workspace's canvas library page is UserZadavuProjectsPage of the canvas
// store.
//
// A canvas belongs to at most one project and has links only there. The
// writes that change a canvas row store the document the caller rewrote
// and are compare-and-set on the canvas revision the caller read, so an
// edit made in between is never overwritten: kErrZadavuRevisionChanged.
//
// Threading contract: as Repository; UpsertZadavuUnitLinkTx runs on the
// caller's transaction.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/project_records.h"
#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

Result<model::ZadavuUnitLink> ZadavuUnitLink(const Repository& repo, std::string_view project_id,
                                             std::string_view zadavu_id, std::string_view unit_id);
// Oldest first.
Result<std::vector<model::ZadavuUnitLink>> ProjectZadavuUnitLinks(const Repository& repo,
                                                                  std::string_view project_id);
// One query for the listed canvases; an empty list reads nothing.
Result<std::vector<model::ZadavuUnitLink>> ProjectZadavuUnitLinksForZadavues(
    const Repository& repo, std::string_view project_id, std::span<const std::string> zadavu_ids);
// The user's canvases of the project without documents, newest first.
Result<std::vector<model::ZadavuProject>> ProjectZadavuSummaries(const Repository& repo,
                                                                 std::string_view user_id,
                                                                 std::string_view project_id);
// id, title, document and revision of the user's canvases of the project.
Result<std::vector<model::ZadavuProject>> ProjectZadavuDocuments(const Repository& repo,
                                                                 std::string_view user_id,
                                                                 std::string_view project_id);
struct ProjectCanvasPage {
  std::vector<model::ZadavuProject> rows;  // no revision, no document
  int64_t total = 0;
};
// page counts from 1; the caller brings page and size into range.
Result<ProjectCanvasPage> ProjectZadavuSummariesPage(const Repository& repo,
                                                     std::string_view user_id,
                                                     std::string_view project_id, int64_t page,
                                                     int64_t page_size);

// Creates the link, or gives the existing one of the same project, canvas
// and unit the record's role; the record then carries the stored id and
// creation time.
Status UpsertZadavuUnitLinkTx(const Repository& tx, model::ZadavuUnitLink& link);
// Assigns the canvas (link.zadavu_id) to the project with `document`, moving
// it out of a previous project (whose links to it go, and whose revision
// rises unless it is archived), upserts the link and raises the project's
// revision.
Status LinkZadavuUnitAtomic(const Repository& repo, std::string_view user_id,
                            std::string_view project_id, int64_t expected_canvas_revision,
                            std::string_view document, model::ZadavuUnitLink& link, TimePoint at);
// kErrNotFound when there is no such link; the canvas stays in the project.
Status DeleteZadavuUnitLinkActive(const Repository& repo, std::string_view user_id,
                                  std::string_view project_id, std::string_view zadavu_id,
                                  std::string_view unit_id);
// Removes the canvas's links in the project and makes it independent with
// `document`.
Status UnassignZadavuFromProjectActive(const Repository& repo, std::string_view user_id,
                                       std::string_view project_id, std::string_view zadavu_id,
                                       std::string_view document, TimePoint at,
                                       int64_t expected_canvas_revision);

}  // namespace zolvex::repository
