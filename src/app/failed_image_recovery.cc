// The user's recovery of a failed image task: the task is looked at again
// through the media attempts' own single-image recovery (the one the
// automatic pass runs), under the same recovery lease, so the user's
// request and the pass never complete one task twice. A restored task is
// delivered at once; the user hears why one that stays failed has no
// result, instead of an answer that looks like a recovery.
#include <string>
#include <utility>

#include "app/service.h"
#include "kernel/app_error.h"
#include "kernel/text.h"
#include "mediaattempt/service.h"
#include "repository/tasks/task_completion.h"
#include "repository/tasks/task_progress.h"
#include "task/admission_errors.h"
#include "task/failed_video_query.h"

namespace zolvex::app {
namespace {

// Open to the provider again: no conclusion yet, or a conclusion whose
// managed settlement is still to be collected.
bool ImageRecoveryNeedsPolling(const model::Task& task) {
  return Trim(task.recovery_outcome.value_or("")).empty() || task.MediaSettlementPending();
}

Error ImageStillFailed(const model::Task& task) {
  if (ImageRecoveryNeedsPolling(task)) {
    return task::InvalidArgument("原图片任务仍在处理中，请稍后取回原结果");
  }
  return task::InvalidArgument("原图片任务没有可恢复的上游回执，请根据任务结论重新生成");
}

}  // namespace

zolvex::Result<model::Task> Service::RecoverFailedImageForUser(const Context& ctx,
                                                               std::string_view user_id_in,
                                                               std::string_view task_id) {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  const std::string user_id = Trim(user_id_in);
  ZX_ASSIGN_OR_RETURN(model::Task found, repository::TaskForUser(Repo(), user_id, Trim(task_id)));
  if (found.status == model::kTaskStatusSucceeded) {
    // A delivery that fails now is retried by the slow recovery job and
    // does not change the answer.
    (void)DeliverSucceededTask(found);
    return repository::TaskForUser(Repo(), user_id, found.id);
  }
  const mediaattempt::Service& attempts = MediaAttempts();
  if (!ImageRecoveryNeedsPolling(found) && !attempts.ManagedImageNeedsRecheck(found)) {
    return Fail(ImageStillFailed(found));
  }
  Status step = attempts.RecoverFailedImage(ctx, found);
  ZX_ASSIGN_OR_RETURN(model::Task after, repository::TaskForUser(Repo(), user_id, found.id));
  if (after.status == model::kTaskStatusSucceeded) {
    (void)DeliverSucceededTask(after);
    return repository::TaskForUser(Repo(), user_id, found.id);
  }
  if (!step) {
    if (step.error().Is(repository::kErrTaskProviderRecoveryRunning)) {
      return Fail(task::ProviderQueryAlreadyRunning());
    }
    return Fail(std::move(step).error());
  }
  return Fail(ImageStillFailed(after));
}

}  // namespace zolvex::app
