/*
 * Puts every condition into the lookup itself, so an absent, disabled, archived or re-revised
 * model all end alike, as no row found.
 */
#include "store/repository/tasks/logical_model_guard.h"

namespace zolvex::repository {

Status RequireActiveLogicalModelForTask(const Repository& tx, const model::Task& task) {
  if (task.logical_model_id.empty()) return Ok();
  // A failed query returns its own error here, distinct from the no-row answer below.
  ZX_ASSIGN_OR_RETURN(
      std::optional<sqldb::Value> id,
      tx.conn().QueryValue("SELECT \"id\" FROM \"logical_models\" WHERE \"id\" = ? AND "
                           "\"enabled\" = 1 AND \"archived_at\" IS NULL AND "
                           "\"active_revision_id\" = ? ORDER BY \"id\" LIMIT 1",
                           {task.logical_model_id, task.logical_model_revision_id}));
  if (!id) return Fail(kErrLogicalModelUnavailable);
  return Ok();
}

}  // namespace zolvex::repository
