/*
 * Runs the SELECTs behind a chapter's workspace; each function is one read on the repository's
 * connection. Tables with their own project and unit columns go through the query builder, while
 * rows tied to a project only through a shot or an asset link use joins written by hand. Lookups
 * by id suit ids gathered from other reads, such as the versions named by shot references and then
 * the images of those versions.
 */
#include "store/repository/projects/workspace.h"

#include "store/sqldb/query.h"

namespace zolvex::repository {

namespace {

// The alias is needed because the joined tables share column names such as id, which would be
// ambiguous in the SELECT. Columns keep the order of the table definition: alias r over id and
// shot_id gives r.id, r.shot_id, with each name quoted.
std::string WorkspaceColumns(const sqldb::TableDef& table, std::string_view alias) {
  std::string columns;
  for (const auto& c : table.columns()) {
    if (!columns.empty()) columns += ", ";
    columns += std::string(alias) + "." + sqldb::QuoteIdent(c.name);
  }
  return columns;
}

}  // namespace

Result<std::vector<model::Shot>> ProjectUnitShots(const Repository& repo,
                                                  std::string_view project_id,
                                                  std::string_view unit_id) {
  return sqldb::Query<model::Shot>()
      .Where("project_id", project_id)
      .Where("unit_id", unit_id)
      .OrderBy("position")
      .OrderBy("created_at")
      .All(repo.conn());
}

Result<std::vector<model::ShotRevision>> ProjectUnitShotRevisions(const Repository& repo,
                                                                  std::string_view project_id,
                                                                  std::string_view unit_id) {
  // Revisions are scoped through their shot, so the filter sits on s while only r's columns are
  // selected. The text is built on the first call and reused; later calls differ only in the bound
  // values.
  static const std::string sql =
      "SELECT " + WorkspaceColumns(model::ShotRevision::Table(), "r") +
      " FROM \"shot_revisions\" r JOIN \"shots\" s ON s.\"id\" = r.\"shot_id\" WHERE "
      "s.\"project_id\" = ? AND s.\"unit_id\" = ? ORDER BY s.\"position\", r.\"version\"";
  const sqldb::Value args[] = {project_id, unit_id};
  return QueryRecords<model::ShotRevision>(repo, sql, args);
}

Result<std::vector<model::ShotArtifact>> ProjectUnitShotArtifacts(const Repository& repo,
                                                                  std::string_view project_id,
                                                                  std::string_view unit_id) {
  return sqldb::Query<model::ShotArtifact>()
      .Where("project_id", project_id)
      .Where("unit_id", unit_id)
      .OrderBy("shot_id")
      .OrderBy("type")
      .OrderBy("version")
      .All(repo.conn());
}

Result<std::vector<model::ShotAssetReference>> ProjectUnitShotAssetReferences(
    const Repository& repo, std::string_view project_id, std::string_view unit_id) {
  // Sorted by the reference's own creation time, so references of different shots can interleave;
  // a caller that wants them per shot has to group them.
  static const std::string sql =
      "SELECT " + WorkspaceColumns(model::ShotAssetReference::Table(), "r") +
      " FROM \"shot_asset_references\" r JOIN \"shots\" s ON s.\"id\" = r.\"shot_id\" WHERE "
      "s.\"project_id\" = ? AND s.\"unit_id\" = ? ORDER BY r.\"created_at\"";
  const sqldb::Value args[] = {project_id, unit_id};
  return QueryRecords<model::ShotAssetReference>(repo, sql, args);
}

Result<std::vector<model::AssetVersion>> ProjectAssetVersionsByIDs(
    const Repository& repo, std::string_view project_id, std::span<const std::string> version_ids) {
  if (version_ids.empty()) return std::vector<model::AssetVersion>();
  // The link is matched on the asset, so one link admits all of its versions. The ids travel as a
  // single JSON text parameter, which keeps the statement the same for any list length. IN tests
  // membership, so an id listed twice adds no second row. There is no ORDER BY, so the order of
  // the result can't be relied on.
  static const std::string sql =
      "SELECT " + WorkspaceColumns(model::AssetVersion::Table(), "v") +
      " FROM \"asset_versions\" v JOIN \"project_asset_links\" l ON l.\"asset_id\" = "
      "v.\"asset_id\" WHERE l.\"project_id\" = ? AND v.\"id\" IN (SELECT value FROM "
      "json_each(?))";
  const sqldb::Value args[] = {project_id, JsonTextArray(version_ids)};
  return QueryRecords<model::AssetVersion>(repo, sql, args);
}

Result<std::vector<model::AssetRepresentation>> AssetRepresentationsByVersionIDs(
    const Repository& repo, std::span<const std::string> version_ids) {
  if (version_ids.empty()) return std::vector<model::AssetRepresentation>();
  // No project or user takes part here, so pass version ids already known to belong to the
  // caller's project, such as those ProjectAssetVersionsByIDs returned.
  static const std::string sql =
      "SELECT " + model::AssetRepresentation::Table().select_list() +
      " FROM \"asset_representations\" WHERE \"asset_version_id\" IN (SELECT value FROM "
      "json_each(?)) ORDER BY \"asset_version_id\", \"role\", \"created_at\"";
  const sqldb::Value args[] = {JsonTextArray(version_ids)};
  return QueryRecords<model::AssetRepresentation>(repo, sql, args);
}

Result<std::vector<model::ProjectAssetCandidate>> ProjectUnitAssetCandidates(
    const Repository& repo, std::string_view project_id, std::string_view unit_id) {
  // A blank unit_id marks a project-wide candidate. The two conditions are alternatives, so rows
  // of other chapters stay out.
  return sqldb::Query<model::ProjectAssetCandidate>()
      .Where("project_id", project_id)
      .Where(sqldb::AnyOf({sqldb::Eq("unit_id", unit_id), sqldb::Eq("unit_id", "")}))
      .OrderBy("created_at")
      .All(repo.conn());
}

Result<std::vector<model::Asset>> ProjectAssetsByIDs(const Repository& repo,
                                                     std::string_view user_id,
                                                     std::string_view project_id,
                                                     std::span<const std::string> asset_ids) {
  if (asset_ids.empty()) return std::vector<model::Asset>();
  // Read from the ids (the unary plus keeps the walk over all of the user's
  // assets by update time out) and then sorted as that walk would give
  // them: newest update first, and of the same time the later stored.
  static const std::string sql =
      "SELECT " + WorkspaceColumns(model::Asset::Table(), "a") +
      " FROM \"assets\" a JOIN \"project_asset_links\" pal ON pal.\"asset_id\" = a.\"id\" AND "
      "pal.\"project_id\" = ? WHERE +a.\"user_id\" = ? AND a.\"id\" IN (SELECT value FROM "
      "json_each(?)) ORDER BY a.\"updated_at\" DESC, a.rowid DESC";
  // The order matters: the project's placeholder stands in the JOIN, ahead of the user's in the
  // WHERE.
  const sqldb::Value args[] = {project_id, user_id, JsonTextArray(asset_ids)};
  return QueryRecords<model::Asset>(repo, sql, args);
}

Result<std::vector<model::WorkflowInstance>> ProjectWorkflowInstancesForUnit(
    const Repository& repo, std::string_view project_id, std::string_view unit_id) {
  // The unit is matched exactly, so unlike the candidates above, a chapter's result leaves out
  // project-wide instances, which have a blank unit.
  return sqldb::Query<model::WorkflowInstance>()
      .Where("project_id", project_id)
      .Where("unit_id", unit_id)
      .OrderBy("created_at")
      .All(repo.conn());
}

Result<std::vector<model::AgentOpRecord>> AgentOpRecordsForUser(
    const Repository& repo, std::string_view user_id, std::span<const std::string> op_ids) {
  if (op_ids.empty()) return std::vector<model::AgentOpRecord>();
  // An id absent from the result may be unknown, another user's or not succeeded; this read
  // doesn't tell these apart.
  static const std::string sql = "SELECT " + model::AgentOpRecord::Table().select_list() +
                                 " FROM \"agent_op_records\" WHERE \"user_id\" = ? AND "
                                 "\"status\" = 'succeeded' AND \"op_id\" IN (SELECT value FROM "
                                 "json_each(?))";
  const sqldb::Value args[] = {user_id, JsonTextArray(op_ids)};
  return QueryRecords<model::AgentOpRecord>(repo, sql, args);
}

}  // namespace zolvex::repository
