/*
 * Answers a user's request for an existing result by the stored status of the task: a queued or
 * running row is returned as it stands, a failed one goes to the image or video recovery, a
 * succeeded one to its delivery, and any other status is refused. RecoverTask loads the row, picks
 * the step and turns what the step returns into the client view. Errors of the recovery and
 * delivery steps pass through MapRecoveryError, which marks a dropped connection as retryable.
 */
#include "tasks/task/result_recovery.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/kernel/app_error.h"
#include "store/repository/core/repository.h"
#include "store/repository/tasks/media_recovery_store.h"
#include "store/repository/tasks/task_rows.h"
#include "system/outbound/transport.h"
#include "tasks/task/admission_errors.h"
#include "tasks/task/admission_rules.h"

namespace zolvex::task {
namespace {

constexpr char kRecoverDrainingMessage[] = "服务正在重启，暂不执行结果取回";
constexpr char kRetiredAgentRecoverMessage[] = "Agent 能力已下线，请在画布中手动创建节点并生成";
constexpr char kRecoverUnsupportedTypeMessage[] = "该任务类型不支持免费结果取回";
constexpr char kRecoverWrongStatusMessage[] = "仅支持对失败或待入库任务执行结果取回";
constexpr char kRecoverDroppedMessage[] =
    "生成结果下载失败：连接意外中断，请检查网络或代理设置后重试取回";

// A recovery whose download the network cut is worth trying again; every
// other error is answered as it came.
Error MapRecoveryError(const Error& err) {
  // This test must stay first: an error that already carries an AppError keeps its own status and
  // text, and could otherwise be replaced by the 502 below when a cut connection is its cause.
  if (FindAppError(err) != nullptr) return err;
  if (err.Is(outbound::kErrEOF) || err.Is(outbound::kErrUnexpectedEOF) ||
      outbound::IsConnectionInterrupted(err)) {
    AppError e = WrapAppError(502, kRecoverDroppedMessage, err);
    e.retryable = true;
    return e;
  }
  return err;
}

}  // namespace

ResultRecovery::ResultRecovery(Deps deps) : deps_(std::move(deps)) {}

Result<model::Task> ResultRecovery::RecoverTask(const Context& ctx, std::string_view user_id,
                                                std::string_view task_id) const {
  if (!deps_.store || !deps_.runtime || !deps_.present) return Fail(ServiceUnavailable());
  if (deps_.runtime->IsDraining()) {
    AppError e = NewAppError(503, kRecoverDrainingMessage);
    e.reason.clear();
    e.retryable = true;
    return Fail(e);
  }
  auto loaded = deps_.store->TaskForUser(user_id, task_id);
  if (!loaded) {
    if (auto scope = MapTaskScopeError(loaded.error())) return Fail(*scope);
    if (auto resource = MapTaskResourceError(loaded.error())) return Fail(*resource);
    // An id the user has no task under is their mistake, not ours.
    if (loaded.error().Is(repository::kErrNotFound)) return Fail(TaskNotFound(loaded.error()));
    return Fail(loaded.error());
  }
  model::Task task = std::move(*loaded);
  // Runs before the status is looked at, so a retired agent task is refused even while it is
  // running or after it succeeded.
  if (RetiredAgentTask(&task)) return Fail(InvalidArgument(kRetiredAgentRecoverMessage));
  // The view names the provider request even when only the call log has it.
  if (task.provider_request_id.empty()) {
    // The id goes into this copy only, and a lookup that yields nothing is ignored. Of the
    // branches below, just the queued or running one answers with this copy; the others answer
    // with the row their step returns.
    if (auto id = deps_.store->LatestProviderRequestID(task.id)) {
      task.provider_request_id = std::move(*id);
    }
  }

  Result<model::Task> recovered = Fail(ServiceUnavailable());
  if (task.status == model::kTaskStatusQueued || task.status == model::kTaskStatusRunning) {
    // task is moved from here, so code after the branches must read recovered instead.
    recovered = std::move(task);
  } else if (task.status == model::kTaskStatusFailed) {
    // An error here ends the request before any recovery starts, and goes out without
    // MapRecoveryError.
    ZX_RETURN_IF_ERROR(ResetBackoff(user_id, task.id));
    // The type alone does not decide: a canvas image task for which IsUpscale() holds counts as
    // video-like, is turned away by the image test below and so reaches the video recovery.
    const bool video_like = task.type == model::kTaskTypeCanvasVideo ||
                            task.type == model::kTaskTypeCanvasAudio ||
                            task.type.starts_with("video_") || task.IsUpscale();
    if (task.type == model::kTaskTypeCanvasImage && !task.IsUpscale()) {
      recovered = RecoverImage(ctx, user_id, task.id);
    } else if (video_like) {
      recovered = RecoverVideoOrUpscale(ctx, user_id, task.id);
    } else {
      return Fail(InvalidArgument(kRecoverUnsupportedTypeMessage));
    }
    if (!recovered) return Fail(MapRecoveryError(recovered.error()));
  } else if (task.status == model::kTaskStatusSucceeded) {
    recovered = ResumeDelivery(ctx, user_id, task.id);
    if (!recovered) return Fail(MapRecoveryError(recovered.error()));
  } else {
    return Fail(InvalidArgument(kRecoverWrongStatusMessage));
  }
  std::optional<model::Task> view = deps_.present->Task(*recovered);
  if (!view) return Fail(ServiceUnavailable());
  return std::move(*view);
}

Status ResultRecovery::ResetBackoff(std::string_view user_id, std::string_view task_id) const {
  return repository::ResetTaskRecoveryBackoff(deps_.repo, user_id, task_id);
}

Result<model::Task> ResultRecovery::RecoverImage(const Context& ctx, std::string_view user_id,
                                                 std::string_view task_id) const {
  // A null recovery is reported only when a failed task needs it, so the other statuses are still
  // served without one.
  if (deps_.images == nullptr) return Fail(ServiceUnavailable());
  return deps_.images->RecoverForUser(ctx, user_id, task_id);
}

Result<model::Task> ResultRecovery::RecoverVideoOrUpscale(const Context& ctx,
                                                          std::string_view user_id,
                                                          std::string_view task_id) const {
  if (deps_.videos == nullptr) return Fail(ServiceUnavailable());
  return deps_.videos->RecoverForUser(ctx, user_id, task_id);
}

Result<model::Task> ResultRecovery::ResumeDelivery(const Context&, std::string_view user_id,
                                                   std::string_view task_id) const {
  // Loaded afresh, so the stage tested below is the current one and not the one RecoverTask read
  // earlier.
  ZX_ASSIGN_OR_RETURN(model::Task task, repository::LoadTaskByID(deps_.repo, task_id, user_id));
  const bool paused = task.stage == model::kTaskStageDeliveryPaused ||
                      task.stage == model::kTaskStageDeliveryTimedOut;
  if (paused && deps_.resume_delivery) {
    // task is replaced by the resumed row, so deliver gets the state after the resume and not the
    // paused one.
    ZX_ASSIGN_OR_RETURN(task, deps_.resume_delivery(task));
  }
  // deliver returns just a status, which is why the row is loaded once more for the answer.
  if (deps_.deliver) ZX_RETURN_IF_ERROR(deps_.deliver(task));
  return repository::LoadTaskByID(deps_.repo, task_id, user_id);
}

}  // namespace zolvex::task
