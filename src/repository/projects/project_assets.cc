/*
 * Reaches an asset version only through the link between its asset and the project, so a version
 * of an unlinked asset gives the same kErrNotFound as an unknown one. One function loads the
 * record and the other only tests for it; both spell out the same join, so a change to the
 * condition belongs in both.
 */
#include "repository/projects/project_assets.h"

namespace zolvex::repository {

Result<model::AssetVersion> AssetVersionForProject(const Repository& repo,
                                                   std::string_view project_id,
                                                   std::string_view version_id) {
  // Built once, on the first call, from the model's own column list. The "v." prefix is needed
  // because both joined tables have an asset_id.
  static const std::string sql = [] {
    std::string columns;
    for (const auto& c : model::AssetVersion::Table().columns()) {
      if (!columns.empty()) columns += ", ";
      columns += "v." + sqldb::QuoteIdent(c.name);
    }
    return "SELECT " + columns +
           " FROM \"asset_versions\" v JOIN \"project_asset_links\" l ON l.\"asset_id\" = "
           "v.\"asset_id\" WHERE l.\"project_id\" = ? AND v.\"id\" = ? LIMIT 1";
  }();
  const sqldb::Value args[] = {project_id, version_id};
  ZX_ASSIGN_OR_RETURN(std::vector<model::AssetVersion> rows,
                      QueryRecords<model::AssetVersion>(repo, sql, args));
  if (rows.empty()) return Fail(kErrNotFound);
  return std::move(rows.front());
}

Status RequireProjectAssetVersionTx(const Repository& tx, std::string_view project_id,
                                    std::string_view version_id) {
  ZX_ASSIGN_OR_RETURN(
      std::optional<sqldb::Value> found,
      tx.conn().QueryValue("SELECT v.\"id\" FROM \"asset_versions\" v JOIN "
                           "\"project_asset_links\" l ON l.\"asset_id\" = v.\"asset_id\" WHERE "
                           "l.\"project_id\" = ? AND v.\"id\" = ? LIMIT 1",
                           {project_id, version_id}));
  if (!found) return Fail(kErrNotFound);
  return Ok();
}

}  // namespace zolvex::repository
