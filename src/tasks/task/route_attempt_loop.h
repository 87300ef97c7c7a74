// The provider generation of one claimed task on its route attempts. Each
// round runs the generation with the attempt's send claim in its context:
// the transport marks the attempt as dispatching (so that it is never sent
// twice) right before the first byte of a job-creating request is written,
// and not before, so a round that fails or is cut short earlier (while it
// prepares, uploads references or probes the provider) leaves the attempt
// "not_sent" and a later claim runs it again. The round then reads back
// what the provider road stored on the row,
// records the attempt's end and then either stops or goes on with the next
// attempt the route bookkeeping hands out: the same image request again
// after throttling, or another route when the provider refused without
// creating a job. The loop has no count of its own; it ends when no next
// attempt comes.
//
// An image failure whose attempt may have reached the provider becomes an
// ImageRecoveryError, which is never sent again automatically. Every return
// leaves the task's failure diagnostics equal to the request evidence
// recorded during the loop.
//
// Threading contract: runs synchronously on the claim's thread; the context
// carries the claim's deadline and is cancelled when the lease is lost, and
// the throttle wait ends early with it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/json_map.h"
#include "providers/generation/route_attempts.h"
#include "providers/modelcatalog/routing/route_catalog.h"
#include "store/model/catalogue_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/task/claimed_execution.h"

namespace zolvex::task {

// What one generation step returns.
struct GenerationOutput {
  generation::JsonMap result;
  std::vector<generation::JsonMap> zadavu_ops;
};

struct RouteAttemptLoopPorts {
  // Moves a "not_sent" attempt to dispatching; a DispatchUncertainError
  // when that cannot be confirmed. Called through the send claim, at most
  // once per round that reaches a send, possibly from another thread of
  // the generation than the loop's. May be empty: nothing is marked.
  std::function<Status(model::RouteAttempt*)> mark_dispatching;
  // The generation of a copy of the task (ProcessGenerationTask).
  std::function<zolvex::Result<GenerationOutput>(const zolvex::Context&, model::Task)> process;
  // Takes what the provider road stored on the row into the task.
  std::function<Status(model::Task&)> refresh_state;
  // Records the attempt's end (err null on success).
  std::function<void(model::RouteAttempt*, const model::Task&, const Error*)> finish_attempt;
  // The next attempt after a failure, or none.
  std::function<MaybeRouteAttempt(model::Task&, const model::RouteAttempt*, const Error&)>
      next_after_failure;
  // A task log row (user id, task id, level, message, detail). Optional.
  std::function<Status(std::string_view, std::string_view, std::string_view, std::string_view,
                       std::string_view)>
      log;
  // The context a provider submission of the attempt runs in, carrying its
  // stable submission key. Optional.
  std::function<zolvex::Context(const zolvex::Context&, const model::RouteAttempt*)>
      with_submission_key;
  // The image failure rules; empty ones take the generation road's own.
  std::function<bool(const Error&)> is_image_recovery_error;
  std::function<bool(const Error&)> definite_vod_image_parameter_failure;
  std::function<bool(const Error&)> definite_image_throttle;
  // The throttle wait; the real clock when null.
  const Clock* clock = nullptr;
};

zolvex::Result<RouteExecution> ExecuteRouteAttemptLoop(const zolvex::Context& ctx,
                                                       model::Task& task,
                                                       std::optional<model::RouteAttempt> attempt,
                                                       const RouteAttemptLoopPorts& ports);

// Reads the stored row into the task: the provider request id and the
// image job id (only when stored non-empty), the managed settlement states
// (only when set), and always the stage, progress, poll stage, next poll
// and the provider cancellation fields. "任务状态无效" without an id; a read
// error as "刷新任务上游状态失败：<error>".
Status RefreshRouteTaskState(const repository::Repository& repo, model::Task& task);

// The route bookkeeping of the generation road over the store and the
// router: what fills begin_route_attempt of ClaimedTaskDeps and the
// marking, refresh, finish and next-attempt ports of the loop.
struct RouteBookkeeping {
  repository::Repository repo{};
  std::shared_ptr<const modelcatalog::Router> router{};
  std::shared_ptr<const modelcatalog::RouteStore> store{};
  generation::TaskRouteAttemptHooks hooks{};
  // Attempt start and end times; the real clock when null.
  const Clock* clock = nullptr;
};

std::function<MaybeRouteAttempt(model::Task&)> BeginRouteAttemptPort(RouteBookkeeping b);
// Fills mark_dispatching, refresh_state, finish_attempt (with
// TaskFailureMessage) and next_after_failure.
void BindRouteBookkeeping(RouteBookkeeping b, RouteAttemptLoopPorts& ports);

}  // namespace zolvex::task
