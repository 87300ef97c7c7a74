/*
 * Reads and changes the asset folders of one project. Each write runs in one transaction in a
 * fixed order: the project guard, the checks on related rows, the change itself, and last the
 * project revision. An error returned from any step ends the transaction as failed, so a folder
 * change is not kept without its revision. Folder statements match on the project id as well as
 * the folder id, so a folder of another project counts as not found.
 */
#include "store/repository/projects/folders.h"

#include "store/repository/projects/guards.h"
#include "store/sqldb/query.h"

namespace zolvex::repository {

namespace {

// Looks for the parent within the same project. It does not compare the parent with the folder
// being written, so a folder named as its own parent passes here; cycles are left to the caller.
Status RequireParentFolderTx(const Repository& tx, std::string_view project_id,
                             std::string_view parent_id) {
  // An empty parent id means the top level, which has no row to look up.
  if (parent_id.empty()) return Ok();
  ZX_ASSIGN_OR_RETURN(std::optional<sqldb::Value> found,
                      tx.conn().QueryValue("SELECT 1 FROM \"project_asset_folders\" WHERE \"id\" "
                                           "= ? AND \"project_id\" = ?",
                                           {parent_id, project_id}));
  if (!found) return Fail(kErrNotFound);
  return Ok();
}

}  // namespace

Result<std::vector<model::ProjectAssetFolder>> ProjectAssetFolders(const Repository& repo,
                                                                   std::string_view project_id) {
  // Sorting by parent first keeps siblings together; the creation time settles equal positions.
  return sqldb::Query<model::ProjectAssetFolder>()
      .Where("project_id", project_id)
      .OrderBy("parent_id")
      .OrderBy("position")
      .OrderBy("created_at")
      .All(repo.conn());
}

Result<model::ProjectAssetFolder> ProjectAssetFolder(const Repository& repo,
                                                     std::string_view project_id,
                                                     std::string_view folder_id) {
  return sqldb::Query<model::ProjectAssetFolder>()
      .Where("id", folder_id)
      .Where("project_id", project_id)
      .First(repo.conn());
}

Status CreateProjectAssetFolderActive(const Repository& repo, std::string_view user_id,
                                      const model::ProjectAssetFolder& folder) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, folder.project_id));
    ZX_RETURN_IF_ERROR(RequireParentFolderTx(tx, folder.project_id, folder.parent_id));
    ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), folder));
    // Takes the folder's own update time, so folder and project carry the same one.
    return BumpProjectRevisionTx(tx, folder.project_id, folder.updated_at);
  });
}

Status UpdateProjectAssetFolderActive(const Repository& repo, std::string_view user_id,
                                      int64_t expected_revision,
                                      const model::ProjectAssetFolder& folder) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, folder.project_id));
    ZX_RETURN_IF_ERROR(RequireParentFolderTx(tx, folder.project_id, folder.parent_id));
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult r,
        tx.conn().Exec("UPDATE \"project_asset_folders\" SET \"parent_id\" = ?, \"name\" = ?, "
                       "\"name_key\" = ?, \"style\" = ?, \"theme\" = ?, \"position\" = ?, "
                       "\"updated_at\" = ? WHERE \"id\" = ? AND \"project_id\" = ?",
                       {folder.parent_id, folder.name, folder.name_key, folder.style, folder.theme,
                        folder.position, folder.updated_at, folder.id, folder.project_id}));
    if (r.changes != 1) return Fail(kErrNotFound);
    // Comes after the folder update, yet still protects it: with an expected revision of 4 and a
    // stored 5 this fails, and the update above is rolled back.
    return BumpProjectRevisionCASTx(tx, folder.project_id, expected_revision, folder.updated_at);
  });
}

Status DeleteProjectAssetFolderActive(const Repository& repo, std::string_view user_id,
                                      std::string_view project_id, std::string_view folder_id) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, project_id));
    // Adds child folders and asset links, so 2 folders and 3 links give 5 and a refusal. The
    // numbered parameters let two values fill four places. An unknown folder usually counts 0 and
    // is reported by the delete below.
    ZX_ASSIGN_OR_RETURN(
        std::optional<sqldb::Value> held,
        tx.conn().QueryValue(
            "SELECT (SELECT COUNT(*) FROM \"project_asset_folders\" WHERE \"project_id\" = ?1 AND "
            "\"parent_id\" = ?2) + (SELECT COUNT(*) FROM \"project_asset_links\" WHERE "
            "\"project_id\" = ?1 AND \"folder_id\" = ?2)",
            {project_id, folder_id}));
    if (held && held->AsInt() > 0) return Fail(kErrProjectAssetFolderNotEmpty);
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult r,
        tx.conn().Exec(
            "DELETE FROM \"project_asset_folders\" WHERE \"id\" = ? AND \"project_id\" = ?",
            {folder_id, project_id}));
    if (r.changes != 1) return Fail(kErrNotFound);
    // There is no folder record to take a time from, so the repository's clock gives it.
    return BumpProjectRevisionTx(tx, project_id, tx.Now());
  });
}

}  // namespace zolvex::repository
