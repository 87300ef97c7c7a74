/*
 * Looks up a user's image task, delivers it if it has succeeded, and otherwise runs one recovery
 * step and judges the task by its stored row afterwards. The repository holds the truth
 * throughout: the row is read before the step, after it, and again after a delivery. The other
 * ports in Deps are optional, and each is tested before it is called.
 */
#include "tasks/task/image_recovery.h"

#include <string>
#include <utility>

#include "base/kernel/text.h"
#include "store/repository/tasks/task_completion.h"
#include "store/repository/tasks/task_progress.h"
#include "tasks/task/admission_errors.h"
#include "tasks/task/failed_video_query.h"

namespace zolvex::task {
namespace {

// Open to the provider again: no conclusion yet, or a conclusion whose
// managed settlement is still to be collected.
bool ImageRecoveryNeedsPolling(const model::Task& task) {
  // An outcome of only spaces counts as no conclusion.
  return Trim(task.recovery_outcome.value_or("")).empty() || task.MediaSettlementPending();
}

Error ImageStillFailed(const model::Task& task) {
  if (ImageRecoveryNeedsPolling(task)) {
    return InvalidArgument("原图片任务仍在处理中，请稍后取回原结果");
  }
  return InvalidArgument("原图片任务没有可恢复的上游回执，请根据任务结论重新生成");
}

}  // namespace

FailedImageRecovery::FailedImageRecovery(Deps deps) : deps_(std::move(deps)) {}

Result<model::Task> FailedImageRecovery::RecoverForUser(const Context& ctx,
                                                        std::string_view user_id_in,
                                                        std::string_view task_id) const {
  const std::string user_id = Trim(user_id_in);
  ZX_ASSIGN_OR_RETURN(model::Task found,
                      repository::TaskForUser(deps_.repo, user_id, Trim(task_id)));
  if (found.status == model::kTaskStatusSucceeded) {
    // A delivery that fails now is retried by the slow recovery job and
    // does not change the answer.
    if (deps_.deliver) (void)deps_.deliver(found);
    // Read again so that the caller gets the row as it stands after the delivery.
    return repository::TaskForUser(deps_.repo, user_id, found.id);
  }
  // A concluded task gets past the next line only when this port asks for it.
  const bool recheck = deps_.needs_recheck && deps_.needs_recheck(found);
  if (!ImageRecoveryNeedsPolling(found) && !recheck) return Fail(ImageStillFailed(found));
  // The step's error is held back until the row has been read again, because a task that has
  // succeeded meanwhile is answered as a success even if this step failed.
  Status step = deps_.recover ? deps_.recover(ctx, found) : Fail(ServiceUnavailable());
  ZX_ASSIGN_OR_RETURN(model::Task after, repository::TaskForUser(deps_.repo, user_id, found.id));
  if (after.status == model::kTaskStatusSucceeded) {
    if (deps_.deliver) (void)deps_.deliver(after);
    return repository::TaskForUser(deps_.repo, user_id, found.id);
  }
  if (!step) {
    if (step.error().Is(repository::kErrTaskProviderRecoveryRunning)) {
      return Fail(ProviderQueryAlreadyRunning());
    }
    return Fail(std::move(step).error());
  }
  // The step went through but the task is still not succeeded; the fresh row picks the message,
  // since the step may have recorded a conclusion.
  return Fail(ImageStillFailed(after));
}

}  // namespace zolvex::task
