/*
 * Looks a project up by id and owner in one query, so foreign and unknown ids fail alike.
 */
#include "store/repository/catalogue/project_store.h"

namespace zolvex::repository {

Result<model::Project> ProjectForUser(const Repository& repo, std::string_view user_id,
                                      std::string_view project_id) {
  return sqldb::Query<model::Project>()
      .Where("id", project_id)
      .Where("user_id", user_id)
      .First(repo.conn());
}

}  // namespace zolvex::repository
