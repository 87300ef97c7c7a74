#include "tasks/task/managed_tool_recovery.h"

#include <string>
#include <utility>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "store/repository/core/repository.h"
#include "store/repository/tasks/media_recovery_store.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/task/admission_errors.h"

namespace zolvex::task {

ManagedToolKind UpscaleToolKind() {
  return ManagedToolKind{"超分", [](const model::Task& t) { return t.IsUpscale(); }};
}

ManagedToolKind SubtitleEraseToolKind() {
  return ManagedToolKind{"视频处理", [](const model::Task& t) { return t.IsSubtitleErase(); }};
}

Result<model::Task> RecoverManagedToolTaskForUser(const Context& ctx,
                                                  const ManagedToolRecoveryDeps& deps,
                                                  const ManagedToolKind& kind,
                                                  std::string_view user_id_in,
                                                  std::string_view task_id) {
  if (!deps.repo) return Fail(ServiceUnavailable());
  const repository::Repository& repo = *deps.repo;
  const std::string user_id = Trim(user_id_in);
  auto found = repository::TaskForUser(repo, user_id, Trim(task_id));
  if (!found && found.error().Is(repository::kErrNotFound)) {
    // An id the user has no task under is their mistake, not ours.
    AppError missing = WrapAppError(404, "任务不存在", found.error());
    missing.reason = "task_not_found";
    return Fail(missing.ToError());
  }
  if (!found) return Fail(found.error());
  model::Task task = std::move(*found);
  const std::string& label = kind.label;
  if (!kind.matches || !kind.matches(task)) {
    return Fail(InvalidArgument("此任务不是" + label + "任务"));
  }
  if (task.status == model::kTaskStatusCancelled) {
    return Fail(InvalidArgument("原" + label + "任务已取消，请在任务详情核对结果与扣费状态"));
  }
  if (task.status == model::kTaskStatusSucceeded) {
    if (deps.deliver) ZX_RETURN_IF_ERROR(deps.deliver(task));
    if (deps.read) return deps.read(user_id, task.id);
    return repository::TaskForUser(repo, user_id, task.id);
  }
  if (task.status != model::kTaskStatusFailed) {
    return deps.client_copy ? deps.client_copy(task) : task;
  }
  if (deps.hydrate_provider_request_id) deps.hydrate_provider_request_id(task);
  bool managed = false;
  if (deps.managed_recovery_query) {
    ZX_ASSIGN_OR_RETURN(managed, deps.managed_recovery_query(ctx, task));
  }
  if (!Trim(task.provider_request_id).empty() || managed) {
    (void)repository::ResetTaskRecoveryBackoff(repo, user_id, task.id);
    if (!deps.query) return Fail(ServiceUnavailable());
    ZX_ASSIGN_OR_RETURN(ProviderTaskQueryResult queried, deps.query(ctx, user_id, task.id));
    if (queried.recovered) return std::move(queried.task);
    return Fail(InvalidArgument("原" + label + "任务仍在处理中，请稍后取回原结果"));
  }
  std::optional<TimePoint> unanswered;
  if (deps.unanswered_create) {
    ZX_ASSIGN_OR_RETURN(unanswered, deps.unanswered_create(ctx, task));
  }
  if (unanswered) {
    if (!Trim(task.recovery_outcome.value_or("")).empty()) {
      return Fail(ConcludedResendRefusal(task));
    }
    if (repo.Now() >= *unanswered + model::kManagedLegacyCreateResendWindow) {
      ConcludeExpiredUnansweredCreate(repo, deps.new_id, task, user_id);
      return Fail(InvalidArgument("原" + label +
                                  "任务的创建请求已发出超过 23 小时，"
                                  "不能再用原编号重新发送，结果无法确认"));
    }
    if (!IsResendConfirmed(ctx)) return Fail(UnansweredCreateResendOffer());
    if (!deps.query) return Fail(ServiceUnavailable());
    // The query sends the kept create once under the recovery lease and
    // looks at the job it names; a job still running is polled from here
    // on by the recovery pass, so the answer is the task as it stands.
    ZX_ASSIGN_OR_RETURN(ProviderTaskQueryResult queried, deps.query(ctx, user_id, task.id));
    return std::move(queried.task);
  }
  if (task.stage == model::kTaskStageSubmissionUnknown ||
      task.error_code == "submission_uncertain") {
    // The create may have reached the service and no job id came back: the
    // task tells the user not to resubmit at once, so this answer does not
    // tell them to regenerate, nor records that no job exists.
    return Fail(InvalidArgument("原" + label +
                                "任务的提交结果尚未确认，暂无可取回的上游回执；"
                                "重新生成可能再次计费，请确认后再重新生成"));
  }
  RecordMissingVideoReceiptOutcome(repo, deps.new_id, task, user_id);
  return Fail(InvalidArgument("原" + label + "任务没有可恢复的上游回执，请根据任务结论重新生成"));
}

}  // namespace zolvex::task
