// Canvas links of projects and chapters. The canvas is read (document and
// revision) before the write, its document rewritten from that read, and
// the store keeps the rewrite only while the canvas still has the read
// revision, so an edit made meanwhile in the editor is never lost.
#include "store/repository/projects/canvas_links.h"

#include "agents/project/canvas_document.h"
#include "agents/project/service.h"
#include "base/kernel/app_error.h"
#include "base/kernel/random.h"
#include "base/kernel/utf8.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/projects/units.h"

namespace zolvex::project {

namespace {

constexpr char kNotInProject[] = "画布不属于当前项目";

}  // namespace

// Assigns the canvas to this project and ties it to one of its chapters. The checks run before the
// single store call, so a failed one returns with nothing written.
Result<model::ZadavuUnitLink> Service::LinkZadavuUnit(std::string_view user_id,
                                                      std::string_view project_id,
                                                      std::string_view zadavu_id,
                                                      std::string_view unit_id,
                                                      std::string_view role) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  const std::string canvas_id(TrimSpace(zadavu_id));
  const std::string unit(TrimSpace(unit_id));
  // Tested after trimming, so an id made only of spaces is refused as well.
  if (canvas_id.empty() || unit.empty()) return Fail(NewAppError(400, "画布和章节不能为空"));
  ZX_ASSIGN_OR_RETURN(model::ZadavuProject canvas,
                      repository::ZadavuProjectForUser(repo_, user_id, canvas_id));
  ZX_RETURN_IF_ERROR(repository::ProjectUnit(repo_, project_id, unit));
  std::string link_role(TrimSpace(role));
  if (link_role.empty()) link_role = "storyboard";
  // One clock reading serves the document's updatedAt, the link's created_at and the store call,
  // so the three agree.
  const TimePoint now = repo_.Now();
  ZX_ASSIGN_OR_RETURN(std::string document,
                      RewriteZadavuPayloadProjectID(canvas.payload_json, project_id, now, true));
  model::ZadavuUnitLink link;
  link.id = NewID();
  link.project_id = std::string(project_id);
  link.zadavu_id = canvas_id;
  link.unit_id = unit;
  link.role = std::move(link_role);
  link.created_at = now;
  // The revision must be the one read together with payload_json above. With a newer one the store
  // would accept a rewrite built from an older document and drop the edit in between.
  auto stored = repository::LinkZadavuUnitAtomic(repo_, user_id, project_id, canvas.revision,
                                                 document, link, now);
  if (!stored) return Fail(MapProjectWriteError(stored.error()));
  return link;
}

// Removes the tie to one chapter but leaves the canvas in the project. The document's projectId
// therefore stays right, and no rewrite or revision is needed.
Status Service::UnlinkZadavuUnit(std::string_view user_id, std::string_view project_id,
                                 std::string_view zadavu_id, std::string_view unit_id) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  const std::string canvas_id(TrimSpace(zadavu_id));
  ZX_ASSIGN_OR_RETURN(model::ZadavuProject canvas,
                      repository::ZadavuProjectMetadata(repo_, user_id, canvas_id));
  // A canvas in another project, or in none, is refused before its link is looked up.
  if (canvas.project_id != project_id) return Fail(NewAppError(400, kNotInProject));
  const std::string unit(TrimSpace(unit_id));
  // A failed lookup of the link returns here, before the delete is tried.
  ZX_RETURN_IF_ERROR(repository::ZadavuUnitLink(repo_, project_id, canvas_id, unit));
  auto deleted =
      repository::DeleteZadavuUnitLinkActive(repo_, user_id, project_id, canvas_id, unit);
  if (!deleted) return Fail(MapProjectWriteError(deleted.error()));
  return Ok();
}

// Takes the canvas out of the project as a whole. Here the document does change, so the full
// canvas is read and not just its metadata.
Status Service::UnlinkZadavuProject(std::string_view user_id, std::string_view project_id,
                                    std::string_view zadavu_id) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  const std::string canvas_id(TrimSpace(zadavu_id));
  ZX_ASSIGN_OR_RETURN(model::ZadavuProject canvas,
                      repository::ZadavuProjectForUser(repo_, user_id, canvas_id));
  if (canvas.project_id != project_id) return Fail(NewAppError(400, kNotInProject));
  const TimePoint now = repo_.Now();
  // With assign false the empty project id is not used: the member is erased, not set to an empty
  // string.
  ZX_ASSIGN_OR_RETURN(std::string document,
                      RewriteZadavuPayloadProjectID(canvas.payload_json, "", now, false));
  // The rewritten document and the revision it was built from go in together, so the row and its
  // document leave the project in one step or not at all.
  auto done = repository::UnassignZadavuFromProjectActive(repo_, user_id, project_id, canvas_id,
                                                          document, now, canvas.revision);
  if (!done) return Fail(MapProjectWriteError(done.error()));
  return Ok();
}

}  // namespace zolvex::project
