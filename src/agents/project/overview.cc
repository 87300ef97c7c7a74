// The workbench reads of a project: the chapter panel, the overview, the
// canvas page and the whole snapshot. Each checks the owner before any list
// is read, and writes nothing.
#include "agents/project/service.h"
#include "store/repository/projects/artifacts.h"
#include "store/repository/projects/candidates.h"
#include "store/repository/projects/canvas_links.h"
#include "store/repository/projects/folders.h"
#include "store/repository/projects/guards.h"
#include "store/repository/projects/shots.h"
#include "store/repository/projects/storyboard.h"

namespace zolvex::project {

Result<Core> Service::ProjectCore(std::string_view user_id, std::string_view project_id) const {
  ZX_ASSIGN_OR_RETURN(model::Project project, Owned(user_id, project_id));
  return Core{std::move(project)};
}

Result<UnitSummaries> Service::ProjectUnitSummaries(std::string_view user_id,
                                                    std::string_view project_id) const {
  // The project row that comes back is dropped here and only a failure matters. Both queries below
  // take the project id alone, so this call is the one place where user_id limits what is
  // returned.
  ZX_RETURN_IF_ERROR(Owned(user_id, project_id));
  UnitSummaries out;
  ZX_ASSIGN_OR_RETURN(out.units, repository::ProjectUnitSummaries(repo_, project_id));
  ZX_ASSIGN_OR_RETURN(out.zadavu_counts, repository::ProjectUnitZadavuCounts(repo_, project_id));
  return out;
}

Result<Overview> Service::ProjectOverview(std::string_view user_id,
                                          std::string_view project_id) const {
  // The cap applies to the listed rows only and is not passed to the metrics query. A project with
  // 12 units reports a unit_count of 12 beside 8 rows.
  constexpr int kOverviewUnits = 8;
  ZX_RETURN_IF_ERROR(Owned(user_id, project_id));
  Overview out;
  ZX_ASSIGN_OR_RETURN(out.metrics, repository::ProjectOverviewMetricsOf(repo_, project_id));
  ZX_ASSIGN_OR_RETURN(std::vector<repository::ProjectOverviewUnitRow> rows,
                      repository::ProjectOverviewUnits(repo_, project_id, kOverviewUnits));
  for (repository::ProjectOverviewUnitRow& r : rows) {
    out.units.push_back({std::move(r.unit), r.shot_count, r.candidate_count, r.zadavu_count});
  }
  return out;
}

Result<ZadavuPage> Service::ProjectZadavuesPage(std::string_view user_id,
                                                std::string_view project_id, int page,
                                                int page_size) const {
  ZX_RETURN_IF_ERROR(Owned(user_id, project_id));
  // Clamping comes before the query, and the clamped values are what the caller gets back. A
  // request for page 0 with size 0 is answered as page 1 with size 40, and a size of 500 becomes
  // 100.
  if (page <= 0) page = 1;
  if (page_size <= 0) page_size = 40;
  if (page_size > 100) page_size = 100;
  ZX_ASSIGN_OR_RETURN(
      repository::ProjectCanvasPage rows,
      repository::ProjectZadavuSummariesPage(repo_, user_id, project_id, page, page_size));
  // The ids are copied while rows.rows is still whole, because it is moved into the result further
  // down. They limit the link query to the canvases of this page.
  std::vector<std::string> ids;
  for (const model::ZadavuProject& z : rows.rows) ids.push_back(z.id);
  ZadavuPage out;
  ZX_ASSIGN_OR_RETURN(out.zadavu_unit_links,
                      repository::ProjectZadavuUnitLinksForZadavues(repo_, project_id, ids));
  out.zadavues = std::move(rows.rows);
  out.page = page;
  out.page_size = page_size;
  out.total = rows.total;
  // The cast widens the product to 64 bits, so a very large page number cannot overflow int. With
  // 101 canvases and a size of 40, page 2 gives 80 < 101 and has more, while page 3 gives 120 <
  // 101 and does not.
  out.has_more = static_cast<int64_t>(page) * page_size < rows.total;
  return out;
}

Result<Snapshot> Service::Inspect(std::string_view user_id, std::string_view project_id) const {
  // Filled piece by piece inside the transaction and returned only if that succeeds, so a failed
  // read never hands out a partly filled snapshot.
  Snapshot out;
  ZX_RETURN_IF_ERROR(repo_.Transaction([&](const repository::Repository& tx) -> Status {
    // The ownership read goes through tx like the lists after it, and has to stay first: its
    // failure leaves the lambda before any list query runs.
    ZX_ASSIGN_OR_RETURN(out.project, repository::OwnedProjectTx(tx, user_id, project_id));
    ZX_ASSIGN_OR_RETURN(out.units, repository::ProjectUnitSummaries(tx, project_id));
    ZX_ASSIGN_OR_RETURN(out.zadavues, repository::ProjectZadavuSummaries(tx, user_id, project_id));
    ZX_ASSIGN_OR_RETURN(out.zadavu_unit_links, repository::ProjectZadavuUnitLinks(tx, project_id));
    ZX_ASSIGN_OR_RETURN(out.asset_folders, repository::ProjectAssetFolders(tx, project_id));
    ZX_ASSIGN_OR_RETURN(out.shots, repository::ProjectShots(tx, project_id));
    ZX_ASSIGN_OR_RETURN(out.shot_revisions, repository::ProjectShotRevisions(tx, project_id));
    ZX_ASSIGN_OR_RETURN(out.shot_artifacts, repository::ProjectShotArtifacts(tx, project_id));
    ZX_ASSIGN_OR_RETURN(out.shot_references,
                        repository::ProjectShotAssetReferences(tx, project_id));
    ZX_ASSIGN_OR_RETURN(out.asset_candidates, repository::ProjectAssetCandidates(tx, project_id));
    return Ok();
  }));
  return out;
}

}  // namespace zolvex::project
