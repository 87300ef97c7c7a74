/*
 * Puts a failed or cancelled task back in the queue and cancels a queued or running one. Retry and
 * RetryWithCredentialRefresh both run RetryRow, which takes the row through a chain of refusals,
 * checks its opened input and only then asks the store to re-queue it. Cancel changes the stored
 * status first, then stops the local wait, settles the text replay and asks the provider to stop.
 * Both work on a row read earlier, so the store can still turn the write down when the row has
 * changed meanwhile.
 */
#include <boost/json.hpp>
#include <chrono>
#include <utility>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/failure/stored.h"
#include "providers/failure/task_diagnostics.h"
#include "store/repository/tasks/task_admission.h"
#include "tasks/task/admission_errors.h"
#include "tasks/task/admission_rules.h"
#include "tasks/task/outcome.h"
#include "tasks/task/service.h"

namespace zolvex::task {
namespace {

constexpr char kRetryDrainingMessage[] = "服务正在维护，暂不接受任务重试";
constexpr char kCreationRedoMessage[] = "智能创作重做需要新的报价批准，请回到创作会话继续";
constexpr char kRetiredAgentRetryMessage[] = "Agent 能力已下线，请在画布中手动创建节点并生成";
constexpr char kNotRetryableStatus[] = "只有失败或已取消的任务可以重试";
constexpr char kCancelPendingMessage[] = "上一次取消请求仍在确认中，请稍后重试";
constexpr char kModerationMessage[] =
    "内容未通过安全审核，请修改提示词或参考图后重新生成；原任务不能直接重试";
constexpr char kSubmissionUnconfirmedMessage[] =
    "提交结果尚未确认，请先查询原任务，不要立即重新提交";
constexpr char kDownloadFailedMessage[] =
    "生成结果下载失败，请先重新加载或查询原任务，不要立即重新提交";
constexpr char kRequeuedElsewhereMessage[] = "任务已被其他请求重新入队，请勿重复重试";
constexpr char kRequeuedLog[] = "任务已重新入队";
constexpr char kRefreshStateChangedMessage[] =
    "原任务已被接纳或状态发生变化，请先查询原任务，避免重复生成";
constexpr char kRefreshInputInvalidMessage[] = "原任务配方格式无效";
constexpr char kRefreshNoConfigMessage[] = "原任务缺少渠道配置";
constexpr char kRefreshSameCredentialsMessage[] = "连接凭据尚未更新，请先在设置中修正后重试";
constexpr char kRefreshChangedContentMessage[] = "凭据刷新不能更改原任务内容，请重新运行工作流";
// The members of a channel configuration that a credential refresh may
// change; everything else must stay as the task was asked.
constexpr std::string_view kCredentialMembers[] = {
    "apiKey", "secretKey", "headers", "baseUrl", "credentialRef", "referenceAssetOrigin"};

constexpr char kReplayFinalizeFailedLog[] = "取消任务后归并文本回放失败";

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

// The attached identity lets a caller recognise a refusal with Is(), whatever the text says.
Error Refused(std::string text) {
  return Error::WithIdentity(Error::New(std::move(text)), kErrTaskRequestRefused);
}

// Holds no data: its type is the key by which WithManualRecovery leaves a mark in a context and
// IsManualRecovery finds it.
struct ManualRecoveryMark {};

// The opened input as an object with its channel credentials moved out of
// "config": (content, credentials).
Result<std::pair<json::object, json::object>> SplitCredentials(const Secrets& secrets,
                                                               std::string_view input_json) {
  ZX_ASSIGN_OR_RETURN(std::string opened, secrets.DecryptInputJSON(input_json));
  auto parsed = ParseJson(opened);
  if (!parsed || !parsed->is_object()) return Fail(InvalidArgument(kRefreshInputInvalidMessage));
  json::object input = std::move(parsed->as_object());
  // Points into input, so it must not be used once input has been moved into the returned pair.
  json::value* config = input.if_contains("config");
  if (config == nullptr || !config->is_object())
    return Fail(InvalidArgument(kRefreshNoConfigMessage));
  json::object credentials;
  // Example: a config with "apiKey" and "model" keeps "model" in the content and gives "apiKey" to
  // the credentials. A member that is absent stays absent, so adding or dropping one counts as a
  // change of credentials.
  for (std::string_view member : kCredentialMembers) {
    if (auto it = config->as_object().find(member); it != config->as_object().end()) {
      credentials[member] = std::move(it->value());
      // The value is moved out first, because erase destroys the element it refers to.
      config->as_object().erase(it);
    }
  }
  return std::pair{std::move(input), std::move(credentials)};
}

// Accepts a refreshed input only when its credentials differ from the stored ones and everything
// else is equal. It changes nothing itself; RetryRow puts the new input into the row later.
Status ValidateRetryCredentialRefresh(const Secrets& secrets, const model::Task& task,
                                      std::string_view expected_input_json,
                                      std::string_view refreshed_input_json) {
  // A row the provider may have accepted since the caller looked must be
  // queried, not sent again with other credentials.
  if (expected_input_json != task.input_json || !Trim(task.provider_request_id).empty() ||
      !Trim(task.poll_stage).empty() || task.next_poll_at.has_value() ||
      task.stage == failure::kStageSubmissionUnknown) {
    return Fail(InvalidArgument(kRefreshStateChangedMessage));
  }
  ZX_ASSIGN_OR_RETURN(auto stored, SplitCredentials(secrets, task.input_json));
  ZX_ASSIGN_OR_RETURN(auto refreshed, SplitCredentials(secrets, refreshed_input_json));
  // Tested before the content, so a refresh with unchanged credentials gets this answer even if
  // its content differs as well.
  if (WriteCanonicalJson(stored.second) == WriteCanonicalJson(refreshed.second)) {
    return Fail(InvalidArgument(kRefreshSameCredentialsMessage));
  }
  // Example: an input with a new "apiKey" and also another prompt passes the test above and is
  // refused here.
  if (WriteCanonicalJson(stored.first) != WriteCanonicalJson(refreshed.first)) {
    return Fail(InvalidArgument(kRefreshChangedContentMessage));
  }
  return Ok();
}

}  // namespace

Context WithManualRecovery(const Context& ctx) { return ctx.WithValue(ManualRecoveryMark{}); }

bool IsManualRecovery(const Context& ctx) { return ctx.Value<ManualRecoveryMark>() != nullptr; }

TimePoint Service::Now() const { return (deps_.clock ? *deps_.clock : RealClock()).Now(); }

Result<model::Task> Service::Retry(std::string_view user_id, std::string_view task_id) const {
  // A null refresh selects the plain path: no credential comparison, no new input, and the store's
  // Retry without an expected input.
  return RetryRow(user_id, task_id, nullptr);
}

Result<model::Task> Service::RetryWithCredentialRefresh(
    std::string_view user_id, std::string_view task_id, std::string_view expected_input_json,
    std::string_view refreshed_input_json) const {
  // Lives on this frame, so RetryRow may use the pointer only until it returns.
  const CredentialRefresh refresh{expected_input_json, refreshed_input_json};
  return RetryRow(user_id, task_id, &refresh);
}

Result<model::Task> Service::RetryRow(std::string_view user_id, std::string_view task_id,
                                      const CredentialRefresh* refresh) const {
  // Required together up front, so that a retry does not stop halfway on a missing port. logs is
  // not among them and is tested where it is used.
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

  // A blank submission id counts as none.
  if (task.creation_submission_id && !Trim(*task.creation_submission_id).empty()) {
    return Fail(Conflict(kCreationRedoMessage));
  }
  if (RetiredAgentTask(&task)) return Fail(Conflict(kRetiredAgentRetryMessage));
  if (task.status != model::kTaskStatusFailed && task.status != model::kTaskStatusCancelled) {
    // Only a retry moves a row into a later route run: a row waiting or
    // working in one is what a second retry of a double click finds when
    // the first one re-queued it before this read.
    if (task.route_run > 1 &&
        (task.status == model::kTaskStatusQueued || task.status == model::kTaskStatusRunning)) {
      return Fail(Conflict(kRequeuedElsewhereMessage));
    }
    return Fail(Refused(kNotRetryableStatus));
  }
  ZX_RETURN_IF_ERROR(deps_.images->ValidateRetry(task));
  // The provider may still be stopping the old job, so a retry waits until the cancel request has
  // left this state.
  if (task.provider_cancel_status == "requested") {
    return Fail(InvalidArgument(kCancelPendingMessage));
  }

  // A stored error code decides when there is one; a row without a code is judged by its error
  // text.
  const bool moderated =
      Trim(task.error_code).empty()
          ? failure::IsContentModerationFailure(task.error)
          : IsModerationCategory(failure::PersistedFailure(task.error, task.error_code).category);
  // Comes before the refresh is looked at, so new credentials do not lift a moderation refusal.
  if (moderated) return Fail(InvalidArgument(kModerationMessage));
  if (refresh) {
    ZX_RETURN_IF_ERROR(ValidateRetryCredentialRefresh(
        *deps_.secrets, task, refresh->expected_input_json, refresh->refreshed_input_json));
  }

  // A recovery that found nothing settles an unknown submission: the task
  // is judged as if it had never reached the provider.
  std::string stage = task.stage;
  std::string code = task.error_code;
  // Clears the copies and not the row: ComputeOutcome and the store still get the task with its
  // original stage and code.
  if (task.recovery_outcome && *task.recovery_outcome == model::kRecoveryOutcomeNoResult &&
      stage == failure::kStageSubmissionUnknown) {
    stage.clear();
    code.clear();
  }
  // Judged from the adjusted copies: an unknown submission settled with no result is categorised
  // here with stage and code both empty, so by its error text.
  const std::string category = failure::PersistedTaskCategory(task.error, stage, code);
  // New credentials are exactly what an authentication failure lacked.
  const bool refreshed_auth = refresh != nullptr && category == "auth";
  // Example: an "auth" failure with a refresh skips this whole block, while a "download_failed"
  // one gains nothing from new credentials and is refused if the failure blocks a retry.
  if (!refreshed_auth && failure::PersistedFailureBlocksRetry(task.error, stage, code)) {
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
  // Applies to a refreshed "auth" failure too, since the exemption above does not reach this far.
  // The provider request id is filled in beforehand so that it can count in the outcome.
  const model::TaskOutcome outcome = ComputeOutcome(task, "", store_->DispatchFacts(task));
  if (outcome.regenerate == kRegenerateBlocked) {
    return Fail(InvalidArgument(kSubmissionUnconfirmedMessage));
  }

  // Replaced only now, because the validation above compares against the stored text. From here on
  // the checks see the new credentials.
  if (refresh) task.input_json = std::string(refresh->refreshed_input_json);
  ZX_ASSIGN_OR_RETURN(std::string opened, deps_.secrets->DecryptInputJSON(task.input_json));
  ZX_ASSIGN_OR_RETURN(json::object input, ParseJsonObject(opened));
  ZX_RETURN_IF_ERROR(deps_.catalog->PrepareRetry(task, input));
  ZX_RETURN_IF_ERROR(deps_.catalog->RequireCustomChannels(input));
  // An id filled in by HydrateProviderRequestID counts as well, so such a row skips the transport
  // check.
  if (task.provider_request_id.empty()) {
    ZX_RETURN_IF_ERROR(deps_.media->ValidateTransport(user_id, input));
  }
  // The limit is read here but applied by the store, which reports kErrActiveTaskLimitReached; the
  // same number then goes to ActiveLimitError.
  ZX_ASSIGN_OR_RETURN(const int limit, deps_.policy->ActiveTaskLimit());
  ZX_RETURN_IF_ERROR(deps_.projects->EnsureActive(user_id, task.project_id));
  if (refresh) {
    // input was opened for the checks, so Protect has to run before it is written into the row; in
    // the other order the row would carry the opened form.
    ZX_RETURN_IF_ERROR(deps_.secrets->Protect(input));
    task.input_json = WriteJson(json::value(input));
  }

  // The row may have changed since it was read, so the store has the last word. Example: two
  // retries both read the row as failed; the one the store answers with kErrTaskNotRetryable
  // becomes a 409. A refresh also passes the expected input, which ties the write to the text the
  // caller saw.
  auto requeued =
      refresh ? store_->RetryWithExpectedInput(user_id, task, limit, refresh->expected_input_json)
              : store_->Retry(user_id, task, limit);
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
  // A failed log write is ignored: the row is queued by now, and an error would tell the user
  // otherwise.
  if (deps_.logs)
    (void)deps_.logs->Log(user_id, requeued->id, model::kTaskLogInfo, kRequeuedLog, "");
  return PresentTask(*requeued);
}

Result<model::Task> Service::Cancel(const Context& /*ctx*/, std::string_view user_id,
                                    std::string_view task_id) const {
  if (!store_) return Fail(ServiceUnavailable(kErrTaskStoreRequired));
  if (!deps_.runtime || !deps_.present) return Fail(ServiceUnavailable());
  ZX_ASSIGN_OR_RETURN(model::Task task, store_->TaskForUser(user_id, task_id));
  // A repeated cancel is answered with the task and not refused.
  if (task.status == model::kTaskStatusCancelled) return PresentTask(task);
  if (task.status != model::kTaskStatusQueued && task.status != model::kTaskStatusRunning) {
    return Fail(Refused("任务当前状态为 " + task.status + "，无法取消"));
  }
  // The id decides at the end whether the provider is asked to stop, and it goes to the provider
  // with this copy of the task.
  HydrateProviderRequestID(task);

  const TimePoint now = Now();
  // The status just read is the condition of the write. Example: a row read as queued that has
  // started since is now running, so changed is false and nothing below runs.
  ZX_ASSIGN_OR_RETURN(const bool changed,
                      store_->CancelIfStatus(user_id, task.id, task.status, now));
  if (!changed) {
    // The second read tells two lost races apart: another cancel got there first, which is what
    // this caller wanted, or the row moved to some other status, which is refused without another
    // attempt.
    ZX_ASSIGN_OR_RETURN(model::Task again, store_->TaskForUser(user_id, task_id));
    if (again.status == model::kTaskStatusCancelled) return PresentTask(again);
    return Fail(Refused(kStateChangedMessage));
  }
  // Brings the local copy to the cancelled state without a further read, using the same time the
  // store was given. This copy is both the answer and what the provider request receives.
  task.status = std::string(model::kTaskStatusCancelled);
  task.stage = kCancelledText;
  task.error = kCancelledText;
  task.completed_at = now;
  task.lease_owner.clear();
  task.lease_expires_at.reset();
  task.updated_at = now;
  // Must follow the stored change: done earlier, it could end the local work of a task whose
  // cancel then loses the race.
  deps_.runtime->StopLocalWait(task.id);
  if (deps_.text_replay) {
    // A failed merge is logged, with its text sanitized, and goes no further, since the cancel is
    // already stored.
    if (Status merged = deps_.text_replay->Finalize(task.id, model::kTaskStatusCancelled);
        !merged && deps_.logs) {
      (void)deps_.logs->Log(task.user_id, task.id, model::kTaskLogError, kReplayFinalizeFailedLog,
                            failure::SanitizeTaskDiagnostics(merged.error().Text()));
    }
  }
  if (deps_.logs) {
    (void)deps_.logs->Log(user_id, task.id, model::kTaskLogWarn, kUserCancelledLog, "");
  }
  // Without a provider request id no upstream cancel is sent. Its outcome does not reach the
  // caller in either case.
  if (!task.provider_request_id.empty() && deps_.provider) RequestProviderCancel(user_id, task);
  return PresentTask(task);
}

void Service::RequestProviderCancel(std::string_view user_id, const model::Task& task) const {
  // Captures copies, because a dispatched job may still run after Cancel has returned, when the
  // user_id view and the task reference may no longer be valid. It takes provider and logs by
  // themselves for the same reason, without this.
  auto job = [provider = deps_.provider, logs = deps_.logs, user = std::string(user_id), task] {
    const Context ctx = Context::Background().WithTimeout(kUpstreamCancelDeadline);
    Status sent = provider->RequestCancel(ctx, task);
    if (!sent && logs) {
      // Provider answers may echo the request, keys included.
      (void)logs->Log(user, task.id, model::kTaskLogError, kUpstreamCancelFailedLog,
                      failure::SanitizeTaskDiagnostics(sent.error().Text()));
    }
  };
  // When the runtime does not take the job, it runs on the caller's thread, so the request is
  // still made. Cancel then waits for it, under the 30 second timeout set in the job.
  if (!deps_.runtime->Dispatch(job)) job();
}

}  // namespace zolvex::task
