/*
 * Reads asset representations and versions with hand-written SQL, turning a lookup without a row
 * into an error but a list without rows into an empty vector.
 */
#include "store/repository/resources/asset_version_store.h"

#include <string>

namespace zolvex::repository {

Result<std::vector<model::AssetRepresentation>> AssetRepresentationsForTask(
    const Repository& repo, std::string_view task_id) {
  // The statement is built once and reused. Roles compare as text, so output:10 would come before
  // output:2.
  static const std::string sql = "SELECT " + model::AssetRepresentation::Table().select_list() +
                                 " FROM asset_representations WHERE task_id = ? ORDER BY role, "
                                 "created_at";
  const sqldb::Value args[] = {task_id};
  return QueryRecords<model::AssetRepresentation>(repo, sql, args);
}

Result<model::AssetVersion> AssetVersion(const Repository& repo, std::string_view version_id) {
  const sqldb::Value args[] = {version_id};
  ZX_ASSIGN_OR_RETURN(auto row,
                      FirstRecord<model::AssetVersion>(repo, "WHERE id = ? LIMIT 1", args));
  if (!row) return Fail(kErrNotFound);
  return std::move(*row);
}

}  // namespace zolvex::repository
