/*
 * Writes the stage with one UPDATE whose WHERE clause holds the guards, so no other write can come
 * between check and change.
 */
#include "store/repository/tasks/delivery_stage_store.h"

#include <string>

#include "store/repository/core/store_errors.h"

namespace zolvex::repository {

Status SetSucceededTaskStage(const Repository& repo, std::string_view user_id,
                             std::string_view task_id, std::string_view stage) {
  auto r = repo.conn().Exec(
      "UPDATE \"tasks\" SET \"stage\" = ?, \"updated_at\" = ? WHERE \"id\" = ? AND "
      "\"user_id\" = ? AND \"status\" = 'succeeded'",
      {std::string(stage), repo.Now(), std::string(task_id), std::string(user_id)});
  if (!r) return Fail(r.error());
  // SQLite counts matched rows, so writing the same stage again still gives 1; an unknown id,
  // another owner or another status gives 0.
  if (r->changes != 1) return Fail(kErrTaskStateChanged);
  return Ok();
}

}  // namespace zolvex::repository
