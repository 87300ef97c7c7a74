#include <boost/json.hpp>
#include <chrono>
#include <utility>

#include "failure/stored.h"
#include "failure/task_diagnostics.h"
#include "kernel/app_error.h"
#include "kernel/json.h"
#include "kernel/text.h"
#include "repository/tasks/task_admission.h"
#include "task/admission_errors.h"
#include "task/admission_rules.h"
#include "task/outcome.h"
#include "task/service.h"

namespace zolvex::task {
namespace {

constexpr char kRetryDrainingMessage[] = "服务正在维护，暂不接受任务重试";
constexpr char kCreationRedoMessage[] = "智能创作重做需要新的报价批准，请回到创作会话继续";
constexpr char kRetiredAgentRetryMessage[] = "Agent 能力已下线，请在画布中手动创建节点并生成";
constexpr char kNotRetryableStatus[] = "only failed or cancelled tasks can be retried";
constexpr char kCancelPendingMessage[] = "上一次取消请求仍在确认中，请稍后重试";
constexpr char kModerationMessage[] =
    "内容未通过安全审核，请修改提示词或参考图后重新生成；原任务不能直接重试";
constexpr char kSubmissionUnconfirmedMessage[] =
    "提交结果尚未确认，请先查询原任务，不要立即重新提交";
constexpr char kDownloadFailedMessage[] =
    "生成结果下载失败，请先重新加载或查询原任务，不要立即重新提交";
constexpr char kRequeuedElsewhereMessage[] = "任务已被其他请求重新入队，请勿重复重试";
constexpr char kRequeuedLog[] = "任务已重新入队";

constexpr char kCancelledText[] = "任务已取消";
constexpr char kStateChangedMessage[] = "任务状态已变化，请刷新后重试";
constexpr char kUserCancelledLog[] = "用户主动取消任务";
constexpr char kUpstreamCancelFailedLog[] = "发送上游取消请求失败";
// The provider's answer must not hold the cancel bookkeeping for longer
// than this, whatever the caller's own deadline was.
constexpr auto kUpstreamCancelDeadline = std::chrono::seconds(30);

bool IsModerationCategory(std::string_view category) {
  return category == "moderation_input" || category == "moderation_reference" ||
         category == "moderation_output";
}

Error Conflict(std::string_view message) { return NewAppError(409, std::string(message)); }

Error Refused(std::string text) {
  return Error::WithIdentity(Error::New(std::move(text)), kErrTaskRequestRefused);
}

}  // namespace

TimePoint Service::Now() const { return (deps_.clock ? *deps_.clock : RealClock()).Now(); }

Result<model::Task> Service::Retry(std::string_view user_id, std::string_view task_id) const {
  if (!deps_.runtime || !deps_.images || !deps_.secrets || !deps_.catalog || !deps_.media ||
      !deps_.policy || !deps_.projects || !deps_.present) {
    return Fail(ServiceUnavailable());
  }
  if (deps_.runtime->IsDraining()) {
    AppError e = NewAppError(503, kRetryDrainingMessage);
    e.reason.clear();
    e.retryable = true;
    return Fail(e);
  }
  if (!store_) return Fail(ServiceUnavailable(kErrTaskStoreRequired));
  ZX_ASSIGN_OR_RETURN(model::Task task, store_->TaskForUser(user_id, task_id));

  if (task.creation_submission_id && !Trim(*task.creation_submission_id).empty()) {
    return Fail(Conflict(kCreationRedoMessage));
  }
  if (RetiredAgentTask(&task)) return Fail(Conflict(kRetiredAgentRetryMessage));
  if (task.status != model::kTaskStatusFailed && task.status != model::kTaskStatusCancelled) {
    return Fail(Refused(kNotRetryableStatus));
  }
  ZX_RETURN_IF_ERROR(deps_.images->ValidateRetry(task));
  if (task.provider_cancel_status == "requested") {
    return Fail(InvalidArgument(kCancelPendingMessage));
  }

  const bool moderated =
      Trim(task.error_code).empty()
          ? failure::IsContentModerationFailure(task.error)
          : IsModerationCategory(failure::PersistedFailure(task.error, task.error_code).category);
  if (moderated) return Fail(InvalidArgument(kModerationMessage));

  // A recovery that found nothing settles an unknown submission: the task
  // is judged as if it had never reached the provider.
  std::string stage = task.stage;
  std::string code = task.error_code;
  if (task.recovery_outcome && *task.recovery_outcome == model::kRecoveryOutcomeNoResult &&
      stage == failure::kStageSubmissionUnknown) {
    stage.clear();
    code.clear();
  }
  if (failure::PersistedFailureBlocksRetry(task.error, stage, code)) {
    const std::string category = failure::PersistedTaskCategory(task.error, stage, code);
    if (stage == failure::kStageSubmissionUnknown || category == "submission_uncertain") {
      return Fail(InvalidArgument(kSubmissionUnconfirmedMessage));
    }
    if (category == "download_failed") return Fail(InvalidArgument(kDownloadFailedMessage));
    return Fail(InvalidArgument(failure::PersistedFailure(task.error, code).UserMessage()));
  }
  // The outcome the views show decides too: while the provider job may
  // still hold a result (or may have been charged), a second job is never
  // started from here.
  HydrateProviderRequestID(task);
  const model::TaskOutcome outcome = ComputeOutcome(task, "", store_->DispatchFacts(task));
  if (outcome.regenerate == kRegenerateBlocked) {
    return Fail(InvalidArgument(kSubmissionUnconfirmedMessage));
  }

  ZX_ASSIGN_OR_RETURN(std::string opened, deps_.secrets->DecryptInputJSON(task.input_json));
  ZX_ASSIGN_OR_RETURN(json::object input, ParseJsonObject(opened));
  ZX_RETURN_IF_ERROR(deps_.catalog->PrepareRetry(task, input));
  ZX_RETURN_IF_ERROR(deps_.catalog->RequireCustomChannels(input));
  if (task.provider_request_id.empty()) {
    ZX_RETURN_IF_ERROR(deps_.media->ValidateTransport(user_id, input));
  }
  ZX_ASSIGN_OR_RETURN(const int limit, deps_.policy->ActiveTaskLimit());
  ZX_RETURN_IF_ERROR(deps_.projects->EnsureActive(user_id, task.project_id));

  auto requeued = store_->Retry(user_id, task, limit);
  if (!requeued) {
    const Error& err = requeued.error();
    if (err.Is(repository::kErrActiveTaskLimitReached)) return Fail(ActiveLimitError(limit));
    if (err.Is(repository::kErrTaskNotRetryable)) {
      return Fail(Conflict(kRequeuedElsewhereMessage));
    }
    if (auto scope = MapTaskScopeError(err)) return Fail(*scope);
    if (auto resource = MapTaskResourceError(err)) return Fail(*resource);
    return Fail(err);
  }
  if (deps_.logs)
    (void)deps_.logs->Log(user_id, requeued->id, model::kTaskLogInfo, kRequeuedLog, "");
  return PresentTask(*requeued);
}

Result<model::Task> Service::Cancel(const Context& /*ctx*/, std::string_view user_id,
                                    std::string_view task_id) const {
  if (!store_) return Fail(ServiceUnavailable(kErrTaskStoreRequired));
  if (!deps_.runtime || !deps_.present) return Fail(ServiceUnavailable());
  ZX_ASSIGN_OR_RETURN(model::Task task, store_->TaskForUser(user_id, task_id));
  if (task.status == model::kTaskStatusCancelled) return PresentTask(task);
  if (task.status != model::kTaskStatusQueued && task.status != model::kTaskStatusRunning) {
    return Fail(Refused("任务当前状态为 " + task.status + "，无法取消"));
  }
  HydrateProviderRequestID(task);

  const TimePoint now = Now();
  ZX_ASSIGN_OR_RETURN(const bool changed,
                      store_->CancelIfStatus(user_id, task.id, task.status, now));
  if (!changed) {
    ZX_ASSIGN_OR_RETURN(model::Task again, store_->TaskForUser(user_id, task_id));
    if (again.status == model::kTaskStatusCancelled) return PresentTask(again);
    return Fail(Refused(kStateChangedMessage));
  }
  task.status = std::string(model::kTaskStatusCancelled);
  task.stage = kCancelledText;
  task.error = kCancelledText;
  task.completed_at = now;
  task.lease_owner.clear();
  task.lease_expires_at.reset();
  task.updated_at = now;
  deps_.runtime->StopLocalWait(task.id);
  if (deps_.logs) {
    (void)deps_.logs->Log(user_id, task.id, model::kTaskLogWarn, kUserCancelledLog, "");
  }
  if (!task.provider_request_id.empty() && deps_.provider) RequestProviderCancel(user_id, task);
  return PresentTask(task);
}

void Service::RequestProviderCancel(std::string_view user_id, const model::Task& task) const {
  auto job = [provider = deps_.provider, logs = deps_.logs, user = std::string(user_id), task] {
    const Context ctx = Context::Background().WithTimeout(kUpstreamCancelDeadline);
    Status sent = provider->RequestCancel(ctx, task);
    if (!sent && logs) {
      // Provider answers may echo the request, keys included.
      (void)logs->Log(user, task.id, model::kTaskLogError, kUpstreamCancelFailedLog,
                      failure::SanitizeTaskDiagnostics(sent.error().Text()));
    }
  };
  if (!deps_.runtime->Dispatch(job)) job();
}

}  // namespace zolvex::task
