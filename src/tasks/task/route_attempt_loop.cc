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

void LoopLog(const TaskGeneration& gen, const model::Task& task, std::string_view message,
             std::string_view detail) {
  (void)gen.Log(task.user_id, task.id, model::kTaskLogWarn, message,
                failure::SanitizeTaskDiagnostics(detail));
}

}  // namespace

zolvex::Result<RouteExecution> ExecuteRouteAttemptLoop(
    const zolvex::Context& ctx, model::Task& task, std::optional<model::RouteAttempt> attempt,
    const RouteAttempts& routes, const TaskGeneration& gen, const Clock& clock) {
  auto [evidence_ctx, recorder] =
      generation::WithTaskRequestEvidence(ctx, task.failure_diagnostics);
  auto snapshot = [&, rec = recorder](bool succeeded) {
    task.failure_diagnostics = rec->Snapshot(succeeded);
  };
  const bool image_task = task.type == model::kTaskTypeCanvasImage;

  RouteExecution exec;
  std::optional<Error> failure;
  for (;;) {
    model::RouteAttempt* current = attempt ? &*attempt : nullptr;
    exec = {};
    failure.reset();
    zolvex::Context call = current ? gen.WithSubmissionKey(evidence_ctx, *current) : evidence_ctx;
    // The generation may call out from several threads; the first send
    // marks the attempt, the later ones find it marked.
    // The claim lives no longer than this round's call.
    SendMarking marking;
    call = generation::WithSendClaim(call, [&routes, current, &marking]() -> Status {
      std::lock_guard lock(marking.mu);
      if (marking.error) return Fail(*marking.error);
      Status marked = routes.MarkDispatching(current);
      if (!marked) marking.error = marked.error();
      return marked;
    });
    zolvex::Result<GenerationOutput> out = ProcessGenerationTask(call, gen, task);
    if (out) {
      exec.result = std::move(out->result);
      exec.zadavu_ops = std::move(out->zadavu_ops);
    } else {
      failure = out.error();
    }
    if (Status refreshed = routes.RefreshState(task); !refreshed) {
      snapshot(false);
      return Fail(refreshed.error());
    }
    // A send that could not be marked never left, but this run cannot
    // know who holds the attempt now: it is left as the store has it and
    // nothing else is tried.
    if (std::optional<Error> unmarked = marking.Failed()) {
      failure = std::move(*unmarked);
      break;
    }
    routes.FinishAttempt(current, task, failure ? &*failure : nullptr);
    if (!failure) break;

    // A job the managed service settled (its own failure, or a result that
    // cannot be used) is an answer, not a request of unknown outcome.
    if (image_task && !task.IsUpscale() && current &&
        current->dispatch_state == model::kDispatchSubmissionUnknown &&
        !LoopImageRecoveryError(*failure) &&
        !generation::DefiniteVODImageParameterFailure(*failure) &&
        !failure::IsTerminalMediaTaskError(*failure)) {
      failure = failure::NewImageRecoveryError(*failure);
    }
    if (image_task && current && current->attempt_number < kLoopImageThrottleAttempts &&
        generation::DefiniteImageThrottle(*failure)) {
      if (const auto* http = failure->As<failure::HTTPError>()) {
        Duration wait = std::chrono::seconds(int64_t{1} << current->attempt_number);
        if (http->retry_after > wait) wait = http->retry_after;
        if (!clock.SleepFor(evidence_ctx, wait)) break;
      }
    }
    MaybeRouteAttempt next = routes.NextAfterFailure(task, current, *failure);
    if (!next) {
      LoopLog(gen, task, "备用路由不可用，保留原始失败", next.error().Text());
      break;
    }
    if (!next->has_value()) break;
    attempt = std::move(**next);
    task.route_id = attempt->route_id;
    if (image_task) {
      LoopLog(gen, task, "上游限流，正在重试原图片请求", attempt->id);
    } else {
      LoopLog(gen, task, "上游未创建任务，切换备用能力路由", attempt->route_id);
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

MaybeRouteAttempt StoredRouteAttempts::Begin(model::Task& task) const {
  if (!b_.router || !b_.store) return Fail("路由服务未初始化");
  return generation::BeginTaskRouteAttempt(b_.repo, *b_.router, *b_.store, b_.hooks, &task);
}

Status StoredRouteAttempts::MarkDispatching(model::RouteAttempt* attempt) const {
  if (!attempt || !b_.store) return Ok();
  return modelcatalog::MarkRouteAttemptDispatching(*b_.store, attempt);
}

Status StoredRouteAttempts::RefreshState(model::Task& task) const {
  return RefreshRouteTaskState(b_.repo, task);
}

void StoredRouteAttempts::FinishAttempt(model::RouteAttempt* attempt, const model::Task& task,
                                        const Error* err) const {
  if (!b_.store) return;
  const Clock& clock = b_.clock ? *b_.clock : RealClock();
  generation::FinishTaskRouteAttempt(&b_.repo, *b_.store, clock, attempt, &task, err,
                                     err ? TaskFailureMessage(*err) : std::string());
}

MaybeRouteAttempt StoredRouteAttempts::NextAfterFailure(model::Task& task,
                                                        const model::RouteAttempt* failed,
                                                        const Error& err) const {
  if (!b_.router || !b_.store) return std::nullopt;
  return generation::NextRouteAttemptAfterFailure(b_.repo, *b_.router, *b_.store, b_.hooks, &task,
                                                  failed, &err);
}

}  // namespace zolvex::task
