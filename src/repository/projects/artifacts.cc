/*
 * Lists a project's shot artifacts with one query, whose four sort keys put the versions of one
 * shot and type side by side, in rising order.
 */
#include "repository/projects/artifacts.h"

#include "sqldb/query.h"

namespace zolvex::repository {

Result<std::vector<model::ShotArtifact>> ProjectShotArtifacts(const Repository& repo,
                                                              std::string_view project_id) {
  return sqldb::Query<model::ShotArtifact>()
      .Where("project_id", project_id)
      .OrderBy("unit_id")
      .OrderBy("shot_id")
      .OrderBy("type")
      .OrderBy("version")
      .All(repo.conn());
}

}  // namespace zolvex::repository
