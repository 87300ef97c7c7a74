/*
 * Decides from the stored row whether a retry or cancel concerns the delivery of results or the
 * job itself. Both entries read the row with StoredTask, try the special cases through the hooks
 * in Deps, and otherwise hand the ids to the task service. Rows from the hooks go through
 * Presented, while the service's answers are returned as they come.
 */
#include "tasks/task/retry_and_cancel.h"

#include <utility>

#include "base/kernel/app_error.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/task/admission_errors.h"

namespace zolvex::task {

RetryAndCancel::RetryAndCancel(Deps deps) : deps_(std::move(deps)) {}

std::optional<model::Task> RetryAndCancel::StoredTask(std::string_view user_id,
                                                      std::string_view task_id) const {
  auto row = repository::LoadTaskByID(deps_.repo, task_id, user_id);
  if (!row) return std::nullopt;
  return std::move(*row);
}

Result<model::Task> RetryAndCancel::Presented(const model::Task& task) const {
  if (!deps_.tasks->deps().present) return task;
  std::optional<model::Task> view = deps_.tasks->deps().present->Task(task);
  if (!view) return Fail(NewAppError(500, kServiceUnavailableMessage));
  return std::move(*view);
}

Result<model::Task> RetryAndCancel::Retry(std::string_view user_id,
                                          std::string_view task_id) const {
  if (deps_.tasks == nullptr) return Fail(ServiceUnavailable());
  // Tested before the row is read, so neither a resume nor an image completion starts while
  // draining.
  if (deps_.draining && deps_.draining()) return deps_.tasks->Retry(user_id, task_id);
  std::optional<model::Task> row = StoredTask(user_id, task_id);
  const bool paused = row && (row->stage == model::kTaskStageDeliveryPaused ||
                              row->stage == model::kTaskStageDeliveryTimedOut);
  if (paused && row->status == model::kTaskStatusSucceeded && deps_.resume_delivery) {
    ZX_ASSIGN_OR_RETURN(model::Task resumed, deps_.resume_delivery(*row));
    if (deps_.wake_delivery) deps_.wake_delivery();
    return Presented(resumed);
  }
  if (row && row->type == model::kTaskTypeCanvasImage && row->status == model::kTaskStatusFailed &&
      deps_.complete_accepted_image) {
    // Two layers: an empty optional falls through to the service's retry, while a held error ends
    // the request, so the image is not generated again while its outcome is in doubt.
    if (std::optional<Result<model::Task>> completed = deps_.complete_accepted_image(*row)) {
      if (!*completed) return Fail(completed->error());
      return Presented(**completed);
    }
  }
  return deps_.tasks->Retry(user_id, task_id);
}

Result<model::Task> RetryAndCancel::Cancel(const Context& ctx, std::string_view user_id,
                                           std::string_view task_id) const {
  if (deps_.tasks == nullptr) return Fail(ServiceUnavailable());
  std::optional<model::Task> row = StoredTask(user_id, task_id);
  // The stage is not tested here, so cancelling an already paused delivery calls the hook again.
  if (row && row->status == model::kTaskStatusSucceeded && deps_.pause_delivery) {
    ZX_ASSIGN_OR_RETURN(model::Task paused,
                        deps_.pause_delivery(*row, model::kTaskStageDeliveryPaused));
    return Presented(paused);
  }
  return deps_.tasks->Cancel(ctx, user_id, task_id);
}

}  // namespace zolvex::task
