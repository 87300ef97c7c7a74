// The application's entries of retry and cancel. A succeeded task has no
// provider job left to stop or start again: what the user stops or starts
// there is the download of its results, so those two requests become a
// pause and a resume of its delivery; every other task goes to the task
// service's guarded retry and cancel.
#include <optional>
#include <string>

#include "app/service.h"
#include "mediaattempt/service.h"
#include "repository/tasks/task_rows.h"
#include "task/service.h"
#include "taskdelivery/delivery_stages.h"
#include "taskdelivery/download_control.h"

namespace zolvex::app {
namespace {

// The stored row of the user's task; none when it cannot be read, which
// leaves the answer to the task service.
std::optional<model::Task> StoredTaskOfUser(const std::optional<repository::Repository>& repo,
                                            std::string_view user_id, std::string_view task_id) {
  if (!repo) return std::nullopt;
  auto row = repository::LoadTaskByID(*repo, task_id, user_id);
  if (!row) return std::nullopt;
  return std::move(*row);
}

zolvex::Result<model::Task> Presented(const task::Service& tasks, const model::Task& task) {
  if (!tasks.deps().present) return task;
  std::optional<model::Task> view = tasks.deps().present->Task(task);
  if (!view) return Fail(NewAppError(500, "任务服务不可用"));
  return std::move(*view);
}

}  // namespace

zolvex::Result<model::Task> Service::RetryTask(std::string_view user_id, std::string_view task_id) {
  // The task service refuses retries during maintenance with its own text.
  if (runtime_.IsDraining()) return TaskService().Retry(user_id, task_id);
  std::optional<model::Task> row = StoredTaskOfUser(options_.repo, user_id, task_id);
  if (row && row->status == model::kTaskStatusSucceeded &&
      taskdelivery::DeliveryPaused(row->stage)) {
    ZX_ASSIGN_OR_RETURN(model::Task resumed, GenerationDownloads().Resume(*row));
    // The slow delivery pass takes the task up at once instead of at its
    // next tick.
    delivery_wakeup_.Signal();
    return Presented(TaskService(), resumed);
  }
  // A failed image the provider already answered in full is completed
  // from that answer: generating it again would be paid a second time.
  if (row && row->type == model::kTaskTypeZadavuImage && row->status == model::kTaskStatusFailed) {
    mediaattempt::Service::AcceptedImage recovered = MediaAttempts().RecoverAcceptedImage(*row);
    if (recovered.handled) {
      if (!recovered.task) return Fail(recovered.task.error());
      return Presented(TaskService(), *recovered.task);
    }
  }
  return TaskService().Retry(user_id, task_id);
}

zolvex::Result<model::Task> Service::CancelTask(const Context& ctx, std::string_view user_id,
                                                std::string_view task_id) {
  std::optional<model::Task> row = StoredTaskOfUser(options_.repo, user_id, task_id);
  if (row && row->status == model::kTaskStatusSucceeded) {
    ZX_ASSIGN_OR_RETURN(model::Task paused,
                        GenerationDownloads().Pause(*row, model::kTaskStageDeliveryPaused));
    return Presented(TaskService(), paused);
  }
  return TaskService().Cancel(ctx, user_id, task_id);
}

}  // namespace zolvex::app
