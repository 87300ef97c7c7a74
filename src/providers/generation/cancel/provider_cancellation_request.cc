/*
 * Takes a task's provider cancellation through two stages and keeps its state in the task store.
 * RequestProviderCancellation claims the task, rebuilds its input and channel configuration and
 * sends one cancel. ReconcileProviderCancellation later asks the provider what became of the job
 * and stores confirmed, uncertain or the time of the next check. The loop at the end claims one
 * waiting task per tick and hands it to a reconcile callback. Both stages choose between erase,
 * upscale and plain protocol by the same rule, so a change to one needs the same change in the
 * other.
 */
#include "providers/generation/cancel/provider_cancellation_request.h"

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/managed/managed_envelope.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/provider_request_log.h"
#include "store/repository/tasks/media_recovery_store.h"
#include "store/repository/tasks/provider_cancellation.h"
#include "store/repository/tasks/task_progress.h"

namespace zolvex::generation {
namespace {

// These names must match the branches of CancelProviderTask: a type added only there would still
// be turned away here before any request.
bool IsCancellableInterface(std::string_view type) {
  return type == "gemini-veo" || type == "volcengine-ark-video" ||
         type == "volcengine-ark-agent-plan-video";
}

// The managed media service's task status word as a cancellation state.
std::string ManagedCancellationState(std::string_view word) {
  return word == "failed"      ? "failed"
         : word == "cancelled" ? "confirmed"
         : word == "completed" ? "succeeded"
                               : "pending";
}

// The job id of a managed smart-erase or upscale job sent as a media
// envelope: the stored image job id, else the one the service reports for
// the envelope (stored for later). Empty without an envelope or an answer.
std::string ManagedEnvelopeJobID(const Context& ctx, const repository::Repository& repo,
                                 const model::Task& task, const Config& config, bool upscale) {
  std::optional<std::string> envelope = ManagedEnvelopeTaskRef(repo, task);
  if (!envelope) return {};
  std::string job_id = Trim(task.image_job_id);
  if (!job_id.empty()) return job_id;
  auto found =
      NewManagedMediaClient(ctx, config)->Query(ctx, *envelope, upscale ? "upscale" : "video");
  // A failed lookup looks the same as no id; RequestProviderCancellation then records that the
  // provider returned no task id.
  if (!found) return {};
  job_id = Trim(found->task_id);
  // The write is best effort: the id in hand is enough for this cancel even if storing it fails.
  if (!job_id.empty()) (void)repository::UpdateTaskImageJobID(repo, task.id, job_id);
  return job_id;
}

}  // namespace

// Base "A" with cause "B" gives "A，取消状态待确认：B"; without a cause the colon is left out too.
std::string ProviderCancelReason(std::string_view base, std::string_view cause) {
  std::string out = std::string(base) + "，取消状态待确认";
  if (!cause.empty()) out += "：" + std::string(cause);
  return out;
}

zolvex::Result<Input> ProviderCancellationInput(const model::Task& task,
                                                const ProviderCancellationCallbacks& callbacks) {
  if (!callbacks.decrypt_input || !callbacks.resolve_config)
    return Fail("provider cancellation needs an input decryptor and a configuration resolver");
  // The order is fixed: the stored text must be decrypted before it can be parsed, and the
  // resolver works on the configuration found in it.
  ZX_ASSIGN_OR_RETURN(std::string json, callbacks.decrypt_input(task.input_json));
  ZX_ASSIGN_OR_RETURN(Input input, ParseInput(json));
  ZX_ASSIGN_OR_RETURN(Config resolved, callbacks.resolve_config(input.config));
  input.config = std::move(resolved);
  return input;
}

// Returns Ok once the uncertain state is stored, so callers that pass this result on report
// success although the cancel is unconfirmed. Only a failed store write comes back as an error.
Status MarkProviderCancellationUncertain(const repository::Repository& repo,
                                         const model::Task& task, std::string_view reason,
                                         const ProviderCancellationCallbacks& callbacks) {
  std::string text = FirstRunes(reason, 1000);
  // The two empty values mean no next check time and no confirmation time.
  ZX_RETURN_IF_ERROR(repository::UpdateTaskProviderCancellation(
      repo, task.id, "requested", "uncertain", text, std::nullopt, std::nullopt));
  if (callbacks.log_task) {
    // A log line that cannot be written does not undo the recorded state.
    (void)callbacks.log_task(task.user_id, task.id, "warn", "上游取消无法确认", text);
  }
  return Ok();
}

Status RequestProviderCancellation(const Context& ctx, const repository::Repository& repo,
                                   const model::Task* task_in,
                                   const ProviderCancellationCallbacks& callbacks) {
  if (task_in == nullptr || task_in->id.empty()) return Fail(kErrInvalidCancellationTask);
  // A copy is needed because fill_request_id may change the task, while the caller's own is const.
  model::Task task = *task_in;
  if (callbacks.fill_request_id) callbacks.fill_request_id(task);
  if (!Trim(task.provider_request_id).empty()) {
    // Saved before the claim, so the request id is in the store for later queries even when this
    // call does not win the claim.
    ZX_RETURN_IF_ERROR(repository::UpdateTaskProviderState(repo, task.id, task.provider_request_id,
                                                           task.poll_stage, task.next_poll_at));
  }
  Status claimed =
      repository::ClaimTaskProviderCancellation(repo, task.user_id, task.id, repo.clock().Now());
  if (!claimed) {
    // Someone else has already claimed this cancellation, so the call succeeds without sending a
    // second one.
    if (claimed.error().Is(repository::kErrTaskProviderCancellationClaimed)) return Ok();
    return claimed;
  }

  zolvex::Result<Input> input = ProviderCancellationInput(task, callbacks);
  // The task is claimed from here on, so a failure is written to it as uncertain instead of
  // leaving the claim without an outcome.
  if (!input) {
    return MarkProviderCancellationUncertain(
        repo, task, ProviderCancelReason("读取上游取消配置失败", input.error().Text()), callbacks);
  }
  const Config& config = input->config;
  // Any one sign is enough: the parsed input, the task itself or the model id. Erase is tested
  // first and rules out upscale, so the two are never both true.
  const bool erase = input->subtitle_erase.has_value() || task.IsSubtitleErase() ||
                     IsManagedEraseModel(config.model);
  const bool upscale = !erase && (input->upscale.has_value() || task.IsUpscale() ||
                                  IsManagedUpscaleModel(config.model));
  if (!erase && !upscale && !IsCancellableInterface(config.interface_type)) {
    return MarkProviderCancellationUncertain(
        repo, task, ProviderCancelReason("当前上游协议不支持取消"), callbacks);
  }

  // The caller may give up at once; the cancel still gets its own time.
  Context call = ctx.WithoutCancel().WithTimeout(kProviderCancelCallTimeout);
  if (callbacks.build_call_context) {
    // The copy carries the input with its resolved configuration, so the context builder does not
    // get the encrypted text held in the task.
    model::Task copy = task;
    copy.input_json = EncodeInput(*input);
    call = callbacks.build_call_context(call, copy);
  }
  // Set after the builder has run, because the builder may return a different context.
  call = WithRequestKind(call, "cancel");

  std::string job_id = Trim(task.provider_request_id);
  // The stored request id comes first; the envelope lookup may cost a provider call and is made
  // only when that id is blank.
  if ((erase || upscale) && job_id.empty()) {
    job_id = ManagedEnvelopeJobID(call, repo, task, config, upscale);
  }
  bool usable = !job_id.empty();
  // An unusable Gemini name is caught here to record the missing-id reason. Left to
  // CancelProviderTask, it would be stored as an unclear request result although nothing was sent.
  if (usable && !erase && !upscale && config.interface_type == "gemini-veo")
    usable = GeminiOperationPath(job_id).has_value();
  if (!usable) {
    return MarkProviderCancellationUncertain(
        repo, task, ProviderCancelReason("上游未返回任务 ID，无法发送取消请求"), callbacks);
  }

  Status sent;
  // The port is called directly because a job can be erase or upscale by its input or task alone.
  // CancelProviderTask looks only at the model id and could send such a job down the wrong route.
  if (erase || upscale) {
    if (callbacks.managed == nullptr) {
      sent = Fail(kErrManagedMediaControlUnavailable);
    } else if (erase) {
      sent = callbacks.managed->CancelSubtitleErase(call, job_id, config);
    } else {
      sent = callbacks.managed->CancelUpscale(call, job_id, config);
    }
  } else {
    sent = CancelProviderTask(call, job_id, config, callbacks.managed);
  }
  // A failed call does not prove that the job still runs: a timeout can strike after the provider
  // has accepted the request.
  if (!sent) {
    return MarkProviderCancellationUncertain(
        repo, task,
        ProviderCancelReason("上游取消请求结果不明确", SafeProviderLogError(sent.error())),
        callbacks);
  }
  if (callbacks.log_task) {
    (void)callbacks.log_task(task.user_id, task.id, "info", "已请求上游取消，等待供应商确认",
                             job_id);
  }
  // No state is written after a successful send; the task keeps what the claim gave it until
  // reconciliation settles it.
  return Ok();
}

Status ReconcileProviderCancellation(const Context& ctx, const repository::Repository& repo,
                                     const model::Task& task,
                                     const ProviderCancellationCallbacks& callbacks) {
  constexpr int kMaxChecks = 40;
  // At 40 attempts the task is still queried, at 41 it is closed without a call. A failed query
  // gives up already at 40, while a pending answer at 40 still schedules another check.
  if (task.provider_cancel_attempts > kMaxChecks) {
    return MarkProviderCancellationUncertain(
        repo, task, ProviderCancelReason("上游取消状态长时间未确认"), callbacks);
  }
  zolvex::Result<Input> input = ProviderCancellationInput(task, callbacks);
  if (!input) {
    return MarkProviderCancellationUncertain(
        repo, task, ProviderCancelReason("读取上游对账配置失败", input.error().Text()), callbacks);
  }
  const Config& config = input->config;
  // Unlike the request stage, this keeps the caller's deadline and cancellation; the loop below
  // passes in a context with a timeout.
  Context call = ctx;
  if (callbacks.build_call_context) {
    model::Task copy = task;
    copy.input_json = EncodeInput(*input);
    call = callbacks.build_call_context(call, copy);
  }
  call = WithRequestKind(call, "cancel-query");

  const bool erase = input->subtitle_erase.has_value() || task.IsSubtitleErase() ||
                     IsManagedEraseModel(config.model);
  const bool upscale = !erase && (input->upscale.has_value() || task.IsUpscale() ||
                                  IsManagedUpscaleModel(config.model));
  zolvex::Result<ProviderCancellationState> answer;
  std::optional<std::string> envelope =
      erase || upscale ? ManagedEnvelopeTaskRef(repo, task) : std::nullopt;
  // An envelope reference goes before the port: the job is looked up by its envelope, so no job id
  // is needed.
  if (envelope) {
    Context poll = WithRequestKind(call, "poll");
    auto found =
        NewManagedMediaClient(poll, config)->Query(poll, *envelope, upscale ? "upscale" : "video");
    if (found) {
      answer = ProviderCancellationState{ManagedCancellationState(found->status), found->status};
    } else {
      answer = Fail(found.error());
    }
  } else if (erase || upscale) {
    std::string job_id = Trim(task.provider_request_id);
    if (job_id.empty()) job_id = Trim(task.image_job_id);
    // Starts out as the error, so without a port the answer is a failure and follows the retry
    // rules below.
    zolvex::Result<std::string> word = Fail(kErrManagedMediaControlUnavailable);
    if (callbacks.managed != nullptr) {
      word = erase ? callbacks.managed->QuerySubtitleEraseStatus(call, job_id, config)
                   : callbacks.managed->QueryUpscaleStatus(call, job_id, config);
    }
    if (word) {
      answer = ProviderCancellationState{ManagedCancellationState(*word), *word};
    } else {
      answer = Fail(word.error());
    }
  } else {
    answer = QueryProviderCancellation(call, task.provider_request_id, config, callbacks.managed);
  }

  const TimePoint now = repo.clock().Now();
  if (!answer) {
    std::string safe = SafeProviderLogError(answer.error());
    if (task.provider_cancel_attempts >= kMaxChecks) {
      return MarkProviderCancellationUncertain(
          repo, task, ProviderCancelReason("连续查询上游取消状态失败", safe), callbacks);
    }
    // Below the limit a failed query keeps the task in "requested", stores the error text and sets
    // the next check 30 seconds ahead.
    return repository::UpdateTaskProviderCancellation(repo, task.id, "requested", "requested", safe,
                                                      now + std::chrono::seconds(30), std::nullopt);
  }
  // Reads the value inside answer, so it may be called only after the error branch above has
  // returned.
  auto log = [&](std::string_view level, std::string_view message) {
    if (callbacks.log_task)
      (void)callbacks.log_task(task.user_id, task.id, level, message, answer->provider_status);
  };
  // A failed job is not taken as a cancelled one, since it may have failed for its own reasons. It
  // ends as uncertain with no further check.
  if (answer->state == "failed") {
    ZX_RETURN_IF_ERROR(repository::UpdateTaskProviderCancellation(
        repo, task.id, "requested", "uncertain", "上游任务已失败，取消状态无法确认", std::nullopt,
        std::nullopt));
    log("warn", "上游任务已失败，取消状态无法确认");
  } else if (answer->state == "confirmed") {
    // The one branch that passes a confirmation time. The store is written first, so a failed
    // write returns before anything is logged.
    ZX_RETURN_IF_ERROR(repository::UpdateTaskProviderCancellation(
        repo, task.id, "requested", "confirmed", "", std::nullopt, now));
    log("info", "上游已确认取消");
  } else if (answer->state == "succeeded") {
    ZX_RETURN_IF_ERROR(repository::UpdateTaskProviderCancellation(
        repo, task.id, "requested", "uncertain", "取消请求发出前上游已完成", std::nullopt,
        std::nullopt));
    log("warn", "上游任务在取消确认前已完成");
  } else {
    // Still pending: the stored text is emptied and the next check comes in 15 seconds, half the
    // wait after a failed query.
    ZX_RETURN_IF_ERROR(repository::UpdateTaskProviderCancellation(
        repo, task.id, "requested", "requested", "", now + std::chrono::seconds(15), std::nullopt));
  }
  return Ok();
}

bool StartProviderCancellationReconciliation(const ReconcileLoopStarter& starter,
                                             const repository::Repository& repo,
                                             std::string worker_id,
                                             ProviderCancellationReconciler reconcile,
                                             ProviderCancelTaskLog log_task,
                                             ProviderCancelTickRunner run_tick) {
  // Without a starter or a reconciler nothing is started and the result is false; the log and the
  // tick runner are optional.
  if (!starter || !reconcile) return false;
  std::string owner = "provider-cancel:" + worker_id;
  // The repository is captured by reference while the rest is moved in, so it must outlive the
  // loop.
  return starter([&repo, owner = std::move(owner), reconcile = std::move(reconcile),
                  log_task = std::move(log_task),
                  run_tick = std::move(run_tick)](const Context& ctx) {
    const Clock& clock = repo.clock();
    // Handles at most one task per tick, so a backlog of n tasks needs at least n ticks of this
    // worker.
    auto tick = [&] {
      // Claim errors and an empty queue simply wait for the next tick.
      auto claimed =
          repository::ClaimNextTaskProviderCancellation(repo, owner, kProviderCancelReconcileLease);
      if (!claimed || !*claimed) return;
      const model::Task& task = **claimed;
      Context call = ctx.WithTimeout(kProviderCancelCallTimeout);
      Status st = reconcile(call, task);
      call.Cancel();
      // A failed reconcile is only logged; the loop goes on with its next tick.
      if (!st && log_task) {
        (void)log_task(task.user_id, task.id, "error", "上游取消状态对账失败", st.error().Text());
      }
    };
    // The first tick comes one full interval after the start, not at once.
    TimePoint next = clock.Now() + kProviderCancelReconcileInterval;
    while (clock.SleepUntil(ctx, next)) {
      // Like a ticker: a slow check drops the ticks it overran instead of
      // running them back to back.
      next += kProviderCancelReconcileInterval;
      // With an interval of 10, a tick begun at 10 that lasts until 35 is followed at once by the
      // one due at 20. The next time would be 30, already past, so it moves to 45.
      if (TimePoint now = clock.Now(); next <= now) next = now + kProviderCancelReconcileInterval;
      if (run_tick) {
        // The tick refers to variables of this running loop, so a runner must not keep it and call
        // it after the loop has ended.
        run_tick(tick);
      } else {
        tick();
      }
    }
  });
}

}  // namespace zolvex::generation
