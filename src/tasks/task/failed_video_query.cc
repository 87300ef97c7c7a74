#include "tasks/task/failed_video_query.h"

#include <boost/json.hpp>
#include <utility>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/failure/stored.h"
#include "providers/failure/task_diagnostics.h"
#include "providers/generation/managed.h"
#include "providers/generation/registry.h"
#include "store/repository/tasks/media_recovery_store.h"
#include "store/repository/tasks/task_progress.h"
#include "tasks/task/admission_errors.h"
#include "tasks/task/failed_video_conclusions.h"
#include "tasks/task/presentation.h"

namespace zolvex::task {
namespace {

// A step of the query that failed, its cause kept reachable.
struct FailedVideoQueryStep {};

Error QueryStepError(std::string_view what, const Error& cause) {
  return Error::WithDetail(FailedVideoQueryStep{}, std::string(what) + "：" + cause.Text(),
                           Error::TextMode::kMessage, &cause);
}

// A provider's error text may carry a key, a signed link or a local path;
// the task log keeps it only as the failure package cleans it.
void VideoQueryLog(const FailedVideoQueryDeps& d, const model::Task& t, std::string_view level,
                   std::string_view message, std::string_view payload) {
  if (d.log) d.log(t.user_id, t.id, level, message, failure::SanitizeTaskDiagnostics(payload));
}

model::Task VideoQueryClientCopy(const FailedVideoQueryDeps& d, const model::Task& t) {
  return d.attach_task_delivery ? d.attach_task_delivery(t) : t;
}

VideoQueryAnswer AskVideoRoad(const VideoQueryFn& fn, const Context& ctx, std::string_view id,
                              const generation::Input& input, std::string_view road) {
  if (!fn) {
    VideoQueryAnswer a;
    a.err = Error::New(std::string(road) + " query is not bound");
    return a;
  }
  return fn(ctx, id, input);
}

// What the service's refusal of a resend settles: "unrecoverable" when it
// holds a job under the key already (one this program cannot find),
// "no_result" when it ended or refused the request itself, "unrecoverable"
// for another definite refusal, and nothing when no answer says what
// became of the resend (it may be tried again).
std::string RefusedResendOutcome(const Error& err) {
  const auto* http = err.As<failure::MediaHTTPError>();
  if (http != nullptr && http->status_code == 409 &&
      http->task_error.code == "idempotency_conflict") {
    return std::string(model::kRecoveryOutcomeUnrecoverable);
  }
  if (failure::IsTerminalMediaTaskError(err)) return std::string(model::kRecoveryOutcomeNoResult);
  if (!failure::IsDefiniteMediaRejection(err)) return "";
  const int status = http != nullptr ? http->status_code : 0;
  if (status == 400 || status == 413 || status == 422) {
    return std::string(model::kRecoveryOutcomeNoResult);
  }
  return std::string(model::kRecoveryOutcomeUnrecoverable);
}

// Settles a refused resend under the recovery lease the caller holds and
// says it in the user's words: the service's answer is the cause, never a
// fault of this program.
Error SettleRefusedResend(const FailedVideoQueryDeps& d, model::Task& task, const Error& err) {
  VideoQueryLog(d, task, "error", "用原编号重新发送原请求失败", err.Text());
  const std::string outcome = RefusedResendOutcome(err);
  if (outcome.empty()) {
    AppError a = WrapAppError(502, kMsgResendUnconfirmed, err);
    a.reason = "resend_unconfirmed";
    return a.ToError();
  }
  const auto* http = err.As<failure::MediaHTTPError>();
  const bool key_held = http != nullptr && http->status_code == 409;
  const char* words = key_held                                     ? kMsgResendKeyHeld
                      : outcome == model::kRecoveryOutcomeNoResult ? kMsgResendRefusedNoResult
                                                                   : kMsgResendRefused;
  task.recovery_outcome = outcome;
  task.next_poll_at.reset();
  task.error = words;
  (void)repository::FinishFailedVideoRecoveryWithWords(*d.repo, task, outcome, std::nullopt,
                                                       task.stage, task.error);
  AppError a = WrapAppError(key_held ? 409 : 400, words, err);
  a.reason = key_held ? "idempotency_conflict" : "resend_refused";
  return a.ToError();
}

}  // namespace

Error ProviderQueryAlreadyRunning() {
  AppError a = NewAppError(409, kMsgProviderQueryRunning);
  a.code = 0;
  a.reason.clear();
  return a;
}

Result<ProviderTaskQueryResult> QueryFailedVideoTaskWithDeps(const Context& ctx_in,
                                                             model::Task task,
                                                             std::string_view user_id,
                                                             const FailedVideoQueryDeps& deps) {
  if (!deps.repo) return Fail(ServiceUnavailable());
  const repository::Repository& repo = *deps.repo;
  Context ctx = deps.with_protocol_registry ? deps.with_protocol_registry(ctx_in) : ctx_in;
  if (Trim(task.id).empty()) return Fail(InvalidArgument("任务不存在"));
  if (task.status != model::kTaskStatusFailed) {
    return Fail(InvalidArgument("只能人工查询状态为失败的任务"));
  }

  ManagedRecoveryQuery managed;
  if (deps.managed_recovery_query) {
    ZX_ASSIGN_OR_RETURN(managed, deps.managed_recovery_query(ctx, task));
  }
  if (managed.managed && managed.kind != "video" && managed.kind != "upscale" &&
      managed.kind != "audio") {
    return Fail(InvalidArgument("原任务不是视频或超分任务"));
  }
  const bool upscale = task.IsUpscale() || (managed.managed && managed.kind == "upscale");
  const bool erase = task.IsSubtitleErase();
  const bool video = task.type.starts_with("zadavu_video") || task.type.starts_with("video_");
  if (!video && !upscale && !erase &&
      !(managed.managed && task.type == "zadavu_audio" && managed.kind == "audio")) {
    return Fail(InvalidArgument("该任务不是视频生成任务"));
  }

  if (deps.hydrate_provider_request_id) deps.hydrate_provider_request_id(task);
  std::string request_id = Trim(task.provider_request_id);
  // A create the older endpoints never answered: no job id to ask with,
  // and no way to ask by its key. Only the user's confirmed resend, within
  // the key's window, goes on, and it goes under the recovery lease below.
  bool resend = false;
  if (request_id.empty() && !managed.managed) {
    std::optional<TimePoint> unanswered;
    if (deps.unanswered_create) {
      ZX_ASSIGN_OR_RETURN(unanswered, deps.unanswered_create(ctx, task));
    }
    if (!unanswered) {
      RecordMissingVideoReceiptOutcome(repo, deps.new_id, task, user_id);
      return Fail(InvalidArgument("该任务没有可恢复的上游任务 ID"));
    }
    // Concluded (the service refused the resend, or its window passed):
    // the same bytes never go again, and no offer says they may.
    if (!Trim(task.recovery_outcome.value_or("")).empty())
      return Fail(ConcludedResendRefusal(task));
    if (repo.Now() >= *unanswered + model::kManagedLegacyCreateResendWindow) {
      ConcludeExpiredUnansweredCreate(repo, deps.new_id, task, user_id);
      return Fail(InvalidArgument(kMsgUnansweredCreateExpired));
    }
    if (!IsResendConfirmed(ctx) || !deps.resend_unanswered_create) {
      return Fail(UnansweredCreateResendOffer());
    }
    resend = true;
  }

  generation::Input input;
  Context query_ctx = ctx;
  bool declarative = false;
  bool managed_video = false;
  bool builtin = false;
  if (!managed.managed) {
    if (!deps.decrypt_input_json) return Fail(ServiceUnavailable());
    auto opened = deps.decrypt_input_json(task.input_json);
    if (!opened) return Fail(QueryStepError("读取任务配置失败", opened.error()));
    if (Status decoded = generation::DecodeInput(*opened, input); !decoded) {
      RecordFailedVideoRecoveryOutcome(repo, deps.new_id, task, user_id,
                                       model::kRecoveryOutcomeUnrecoverable);
      return Fail(QueryStepError("任务输入解析失败", decoded.error()));
    }
    if (deps.resolve_provider_config) {
      ZX_ASSIGN_OR_RETURN(input.config, deps.resolve_provider_config(input.config));
    }
    const std::string interface_type = Trim(input.config.interface_type);
    if (deps.ensure_official_adapter) query_ctx = deps.ensure_official_adapter(ctx, interface_type);
    declarative = deps.declarative_adapter && deps.declarative_adapter(query_ctx, interface_type);
    managed_video = generation::IsZolvexVideoConfig(query_ctx, input.config);
    if (generation::OfficialDeclarativeVideoInterface(interface_type).second) {
      builtin = false;
    } else if (!interface_type.empty()) {
      builtin = generation::IsArkPlanVideoConfig(input.config);
    } else {
      builtin = true;
    }
    if (!declarative && !managed_video && !builtin && !upscale && !erase) {
      RecordFailedVideoRecoveryOutcome(repo, deps.new_id, task, user_id,
                                       model::kRecoveryOutcomeUnrecoverable);
      return Fail(InvalidArgument("该任务的请求协议不支持安全查询上游状态"));
    }
    // The record keeps its stored input: the opened one holds the channel's
    // key in the clear, and the completion below writes the record back.
    task.provider_request_id = request_id;
    ZX_RETURN_IF_ERROR(repository::UpdateTaskProviderState(repo, task.id, request_id,
                                                           task.poll_stage, task.next_poll_at));
  }

  const std::string owner =
      std::string(repository::kManualRecoveryOwnerPrefix) + (deps.new_id ? deps.new_id() : NewID());
  if (Status claimed = repository::ClaimFailedTaskProviderRecovery(repo, task.id, user_id, owner,
                                                                   kVideoRecoveryLease);
      !claimed) {
    if (claimed.error().Is(repository::kErrTaskProviderRecoveryRunning)) {
      return Fail(ProviderQueryAlreadyRunning());
    }
    return Fail(std::move(claimed).error());
  }
  task.lease_owner = owner;
  struct Release {
    const FailedVideoQueryDeps& deps;
    const model::Task& task;
    std::string owner;
    ~Release() {
      Status st = repository::ReleaseTaskProviderRecovery(*deps.repo, task.id, owner);
      if (!st) VideoQueryLog(deps, task, "error", "人工查询租约释放失败", st.error().Text());
    }
  } release{deps, task, owner};

  Context bounded = ProviderTaskRecoveryContext(query_ctx);
  struct CancelOnExit {
    Context ctx;
    ~CancelOnExit() { ctx.Cancel(); }
  } cancel_on_exit{bounded};
  Context qctx =
      deps.with_provider_analytics ? deps.with_provider_analytics(bounded, task) : bounded;

  VideoQueryAnswer answer;
  bool settlement_reported = false;
  if (resend) {
    // A resend that finished while this one waited for the lease has named
    // the job already: that job is asked about, nothing is sent again.
    auto fresh = repository::Task(repo, task.id);
    if (!fresh) return Fail(std::move(fresh).error());
    if (!Trim(fresh->provider_request_id).empty()) {
      resend = false;
      request_id = Trim(fresh->provider_request_id);
      task.provider_request_id = request_id;
    }
  }
  if (resend) {
    // One send of the kept bytes under the kept key; the job it names is the
    // task's from now on, also when this look finds it still running.
    auto job = deps.resend_unanswered_create(qctx, task, input);
    if (!job) return Fail(SettleRefusedResend(deps, task, job.error()));
    request_id = Trim(*job);
    task.provider_request_id = request_id;
    ZX_RETURN_IF_ERROR(repository::UpdateTaskProviderState(repo, task.id, request_id,
                                                           task.poll_stage, task.next_poll_at));
    // The stored words say so from now on: the task was sent again and its
    // job runs, which the page and every reader of the task then tell.
    task.stage = std::string(model::kTaskStageCreateResent);
    task.error = kMsgCreateResent;
    (void)repository::FinishFailedVideoRecoveryWithWords(repo, task, task.recovery_outcome,
                                                         task.next_poll_at, task.stage, task.error);
    VideoQueryLog(deps, task, "info", "已用原编号重新发送原请求", request_id);
  }
  if (managed.managed) {
    if (!managed.query) return Fail(ServiceUnavailable());
    ManagedRecoveryQuery::Answer m = managed.query(qctx);
    if (m.settled) {
      if (m.err) return Fail(*m.err);
      return std::move(*m.settled);
    }
    answer.result = std::move(m.result);
    answer.status = std::move(m.status);
    answer.err = std::move(m.err);
  } else if (erase) {
    answer = AskVideoRoad(deps.query_subtitle_erase, qctx, request_id, input, "subtitle erase");
  } else if (upscale) {
    answer = AskVideoRoad(deps.query_upscale, qctx, request_id, input, "upscale");
  } else if (managed_video) {
    answer =
        AskVideoRoad(deps.query_managed_legacy_video, qctx, request_id, input, "managed video");
    settlement_reported = answer.usage_state || answer.reconcile_deadline;
    if (answer.usage_state) task.nolt_usage_state = ToLowerAscii(Trim(*answer.usage_state));
    if (answer.reconcile_deadline) {
      const std::string deadline = Trim(*answer.reconcile_deadline);
      task.nolt_reconcile_deadline =
          deadline.empty() ? std::nullopt : std::optional<std::string>(deadline);
    } else if (answer.usage_state && ToLowerAscii(Trim(*answer.usage_state)) != "pending") {
      task.nolt_reconcile_deadline.reset();
    }
    if (settlement_reported) {
      (void)repository::UpdateTaskNoltVideoSettlement(repo, task.id, task.nolt_usage_state,
                                                      task.nolt_reconcile_deadline);
    }
  } else if (declarative || !builtin) {
    answer = AskVideoRoad(deps.query_protocol_video, qctx, request_id, input, "protocol video");
  } else {
    answer = AskVideoRoad(deps.query_builtin_video, qctx, request_id, input, "built-in video");
  }

  const TimePoint now = repo.Now();
  if (answer.err) {
    const std::string outcome =
        ClassifyFailedVideoQueryOutcome(answer.status, answer.err, now, task);
    if (!outcome.empty()) {
      std::optional<TimePoint> next;
      if (task.MediaSettlementPending()) next = now + VideoRecoveryPollBackoff(now, task);
      if (task.stage == model::kTaskStageCreateResent) {
        // The resent job ended without its result: the words that said it
        // runs give way to what became of it.
        task.stage = std::string(kStageGenerationFailed);
        task.error = failure::PersistableTaskFailureMessage(*answer.err);
        (void)repository::FinishFailedVideoRecoveryWithWords(repo, task, outcome, next, task.stage,
                                                             task.error);
      } else {
        (void)repository::FinishFailedVideoRecovery(repo, task, outcome, next);
      }
      task.recovery_outcome = outcome;
      task.next_poll_at = next;
    }
    VideoQueryLog(deps, task, "error", "人工查询上游视频任务失败", answer.err->Text());
    return Fail(*answer.err);
  }

  ProviderTaskQueryResult out;
  out.provider_status = answer.status;
  if (answer.result) {
    Result<generation::JsonMap> stored =
        deps.persist_generated_media ? deps.persist_generated_media(std::move(*answer.result), task)
                                     : Result<generation::JsonMap>(std::move(*answer.result));
    if (!stored) {
      VideoQueryLog(deps, task, "error", "人工查询已取得视频，但结果保存失败",
                    stored.error().Text());
      return Fail(std::move(stored).error());
    }
    const std::string result_json =
        stored->get() ? WriteJson(boost::json::value(*stored->get())) : std::string("{}");
    task.error.clear();
    task.poll_stage = ToLowerAscii(answer.status);
    task.next_poll_at.reset();
    if (!deps.save_completion) return Fail(ServiceUnavailable());
    if (Status saved = deps.save_completion(task, result_json); !saved) {
      VideoQueryLog(deps, task, "error", "人工查询已取得视频，但任务恢复失败",
                    saved.error().Text());
      return Fail(std::move(saved).error());
    }
    if (deps.register_output) {
      if (Status reg = deps.register_output(task); !reg) {
        VideoQueryLog(deps, task, "error", "任务恢复成功但项目产物登记失败", reg.error().Text());
        return Fail(QueryStepError("任务已恢复，但项目素材登记失败", reg.error()));
      }
    }
    out.task = deps.attach_restored_task ? deps.attach_restored_task(task)
                                         : VideoQueryClientCopy(deps, task);
    VideoQueryLog(deps, task, "info", "人工查询确认生成成功，任务已恢复并登记项目产物",
                  answer.status);
    out.recovered = true;
    return out;
  }

  std::optional<TimePoint> next;
  if (task.MediaSettlementPending()) next = now + VideoRecoveryPollBackoff(now, task);
  if (VideoTaskPastRetentionWindow(now, task)) {
    const std::string unrecoverable(model::kRecoveryOutcomeUnrecoverable);
    (void)repository::FinishFailedVideoRecovery(repo, task, unrecoverable, next);
    task.recovery_outcome = unrecoverable;
    task.next_poll_at = next;
  } else if (settlement_reported) {
    (void)repository::FinishFailedVideoRecovery(repo, task, task.recovery_outcome, next);
    task.next_poll_at = next;
  }
  out.task = VideoQueryClientCopy(deps, task);
  VideoQueryLog(deps, task, "info", "人工查询完成，上游任务仍在处理", answer.status);
  return out;
}

}  // namespace zolvex::task
