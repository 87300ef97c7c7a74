#include "tasks/task/route_attempt_loop.h"

#include <memory>
#include <mutex>

#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/failure/task_diagnostics.h"
#include "providers/generation/route_failure.h"
#include "providers/generation/transport/request_evidence.h"
#include "providers/generation/transport/transport.h"
#include "providers/modelcatalog/routing/route_attempt.h"
#include "store/repository/tasks/task_completion.h"
#include "tasks/task/execution_rules.h"

namespace zolvex::task {
namespace {

// Image requests throttled below this attempt number wait and may be sent
// again on the same route.
constexpr int kLoopImageThrottleAttempts = 3;

bool LoopImageRecoveryError(const Error& err) {
  return err.As<failure::ImageRecoveryError>() != nullptr;
}

// The send mark of one round, shared with the claim in its context.
struct SendMarking {
  std::mutex mu;
  std::optional<Error> error;  // the mark's failure, once it failed

  std::optional<Error> Failed() {
    std::lock_guard lock(mu);
    return error;
  }
};

void LoopLog(const RouteAttemptLoopPorts& ports, const model::Task& task, std::string_view message,
             std::string_view detail) {
  if (!ports.log) return;
  (void)ports.log(task.user_id, task.id, model::kTaskLogWarn, message,
                  failure::SanitizeTaskDiagnostics(detail));
}

}  // namespace

zolvex::Result<RouteExecution> ExecuteRouteAttemptLoop(const zolvex::Context& ctx,
                                                       model::Task& task,
                                                       std::optional<model::RouteAttempt> attempt,
                                                       const RouteAttemptLoopPorts& ports) {
  auto [evidence_ctx, recorder] =
      generation::WithTaskRequestEvidence(ctx, task.failure_diagnostics);
  auto snapshot = [&, rec = recorder](bool succeeded) {
    task.failure_diagnostics = rec->Snapshot(succeeded);
  };
  const Clock& clock = ports.clock ? *ports.clock : RealClock();
  const std::function<bool(const Error&)> is_recovery =
      ports.is_image_recovery_error ? ports.is_image_recovery_error : LoopImageRecoveryError;
  const std::function<bool(const Error&)> vod_parameter =
      ports.definite_vod_image_parameter_failure ? ports.definite_vod_image_parameter_failure
                                                 : generation::DefiniteVODImageParameterFailure;
  const std::function<bool(const Error&)> throttled = ports.definite_image_throttle
                                                          ? ports.definite_image_throttle
                                                          : generation::DefiniteImageThrottle;
  const bool image_task = task.type == model::kTaskTypeCanvasImage;

  RouteExecution exec;
  std::optional<Error> failure;
  for (;;) {
    model::RouteAttempt* current = attempt ? &*attempt : nullptr;
    exec = {};
    failure.reset();
    zolvex::Context call =
        ports.with_submission_key ? ports.with_submission_key(evidence_ctx, current) : evidence_ctx;
    // The generation may call out from several threads; the first send
    // marks the attempt, the later ones find it marked.
    // The claim lives no longer than this round's call.
    SendMarking marking;
    if (ports.mark_dispatching) {
      call = generation::WithSendClaim(call, [&ports, current, &marking]() -> Status {
        std::lock_guard lock(marking.mu);
        if (marking.error) return Fail(*marking.error);
        Status marked = ports.mark_dispatching(current);
        if (!marked) marking.error = marked.error();
        return marked;
      });
    }
    zolvex::Result<GenerationOutput> out =
        ports.process ? ports.process(call, task)
                      : zolvex::Result<GenerationOutput>(Fail("任务生成步骤未接入"));
    if (out) {
      exec.result = std::move(out->result);
      exec.zadavu_ops = std::move(out->zadavu_ops);
    } else {
      failure = out.error();
    }
    if (ports.refresh_state) {
      if (Status refreshed = ports.refresh_state(task); !refreshed) {
        snapshot(false);
        return Fail(refreshed.error());
      }
    }
    // A send that could not be marked never left, but this run cannot
    // know who holds the attempt now: it is left as the store has it and
    // nothing else is tried.
    if (std::optional<Error> unmarked = marking.Failed()) {
      failure = std::move(*unmarked);
      break;
    }
    if (ports.finish_attempt) ports.finish_attempt(current, task, failure ? &*failure : nullptr);
    if (!failure) break;

    // A job the managed service settled (its own failure, or a result that
    // cannot be used) is an answer, not a request of unknown outcome.
    if (image_task && !task.IsUpscale() && current &&
        current->dispatch_state == model::kDispatchSubmissionUnknown && !is_recovery(*failure) &&
        !vod_parameter(*failure) && !failure::IsTerminalMediaTaskError(*failure)) {
      failure = failure::NewImageRecoveryError(*failure);
    }
    if (image_task && current && current->attempt_number < kLoopImageThrottleAttempts &&
        throttled(*failure)) {
      if (const auto* http = failure->As<failure::HTTPError>()) {
        Duration wait = std::chrono::seconds(int64_t{1} << current->attempt_number);
        if (http->retry_after > wait) wait = http->retry_after;
        if (!clock.SleepFor(evidence_ctx, wait)) break;
      }
    }
    if (!ports.next_after_failure) break;
    MaybeRouteAttempt next = ports.next_after_failure(task, current, *failure);
    if (!next) {
      LoopLog(ports, task, "备用路由不可用，保留原始失败", next.error().Text());
      break;
    }
    if (!next->has_value()) break;
    attempt = std::move(**next);
    task.route_id = attempt->route_id;
    if (image_task) {
      LoopLog(ports, task, "上游限流，正在重试原图片请求", attempt->id);
    } else {
      LoopLog(ports, task, "上游未创建任务，切换备用能力路由", attempt->route_id);
    }
  }
  exec.err = failure;
  exec.succeeded = !failure;
  snapshot(exec.succeeded);
  return exec;
}

Status RefreshRouteTaskState(const repository::Repository& repo, model::Task& task) {
  if (Trim(task.id).empty()) return Fail("任务状态无效");
  auto stored = repository::Task(repo, task.id);
  if (!stored) {
    return Fail(Error::WithIdentity(Error::New("刷新任务上游状态失败：" + stored.error().Text()),
                                    stored.error()));
  }
  const model::Task& s = *stored;
  if (!s.provider_request_id.empty()) task.provider_request_id = s.provider_request_id;
  if (!s.image_job_id.empty()) task.image_job_id = s.image_job_id;
  if (s.nolt_usage_state) task.nolt_usage_state = s.nolt_usage_state;
  if (s.nolt_billing_state) task.nolt_billing_state = s.nolt_billing_state;
  if (s.nolt_reconcile_deadline) task.nolt_reconcile_deadline = s.nolt_reconcile_deadline;
  task.stage = s.stage;
  task.progress = s.progress;
  task.poll_stage = s.poll_stage;
  task.next_poll_at = s.next_poll_at;
  task.provider_cancel_status = s.provider_cancel_status;
  task.provider_cancel_error = s.provider_cancel_error;
  task.provider_cancel_attempts = s.provider_cancel_attempts;
  task.provider_cancel_requested_at = s.provider_cancel_requested_at;
  task.provider_cancelled_at = s.provider_cancelled_at;
  task.provider_cancel_next_check_at = s.provider_cancel_next_check_at;
  return Ok();
}

std::function<MaybeRouteAttempt(model::Task&)> BeginRouteAttemptPort(RouteBookkeeping b) {
  return [b = std::move(b)](model::Task& task) -> MaybeRouteAttempt {
    if (!b.router || !b.store) return Fail("路由服务未初始化");
    return generation::BeginTaskRouteAttempt(b.repo, *b.router, *b.store, b.hooks, &task);
  };
}

void BindRouteBookkeeping(RouteBookkeeping b, RouteAttemptLoopPorts& ports) {
  auto shared = std::make_shared<const RouteBookkeeping>(std::move(b));
  ports.mark_dispatching = [shared](model::RouteAttempt* attempt) -> Status {
    if (!attempt || !shared->store) return Ok();
    return modelcatalog::MarkRouteAttemptDispatching(*shared->store, attempt);
  };
  ports.refresh_state = [shared](model::Task& task) {
    return RefreshRouteTaskState(shared->repo, task);
  };
  ports.finish_attempt = [shared](model::RouteAttempt* attempt, const model::Task& task,
                                  const Error* err) {
    if (!shared->store) return;
    const Clock& clock = shared->clock ? *shared->clock : RealClock();
    generation::FinishTaskRouteAttempt(&shared->repo, *shared->store, clock, attempt, &task, err,
                                       err ? TaskFailureMessage(*err) : std::string());
  };
  ports.next_after_failure = [shared](model::Task& task, const model::RouteAttempt* failed,
                                      const Error& err) -> MaybeRouteAttempt {
    if (!shared->router || !shared->store) return std::nullopt;
    return generation::NextRouteAttemptAfterFailure(shared->repo, *shared->router, *shared->store,
                                                    shared->hooks, &task, failed, &err);
  };
}

}  // namespace zolvex::task
