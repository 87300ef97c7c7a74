/*
 * Lists a project's asset candidates with one query, in which the id settles the order of rows
 * created at the same time.
 */
#include "repository/projects/candidates.h"

#include "sqldb/query.h"

namespace zolvex::repository {

Result<std::vector<model::ProjectAssetCandidate>> ProjectAssetCandidates(
    const Repository& repo, std::string_view project_id) {
  return sqldb::Query<model::ProjectAssetCandidate>()
      .Where("project_id", project_id)
      .OrderBy("created_at")
      .OrderBy("id")
      .All(repo.conn());
}

}  // namespace zolvex::repository
