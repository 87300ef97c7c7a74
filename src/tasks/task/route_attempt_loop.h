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
// The loop reaches the route bookkeeping through RouteAttempts (the
// program's is StoredRouteAttempts, over the store and the router) and the
// generation through TaskGeneration, both by plain calls.
//
// Threading contract: runs synchronously on the claim's thread; the context
// carries the claim's deadline and is cancelled when the lease is lost, and
// the throttle wait ends early with it.
#pragma once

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
#include "tasks/task/generation_task.h"

namespace zolvex::task {

// What the route attempt loop hands back.
struct RouteExecution {
  generation::JsonMap result;
  std::vector<generation::JsonMap> zadavu_ops;
  // The failure of the last attempt.
  std::optional<Error> err;
  bool succeeded = false;
};

// An attempt to run on, or none (the generation then runs without attempt
// bookkeeping).
using MaybeRouteAttempt = zolvex::Result<std::optional<model::RouteAttempt>>;

// The route bookkeeping of a claimed run's attempts. Called from the
// claims of many tasks at once.
class RouteAttempts {
 public:
  virtual ~RouteAttempts() = default;
  // The route attempt of the task's current route run.
  virtual MaybeRouteAttempt Begin(model::Task& task) const = 0;
  // Moves a "not_sent" attempt to dispatching; a DispatchUncertainError
  // when that cannot be confirmed. Called through the send claim, at most
  // once per round that reaches a send, possibly from another thread of
  // the generation than the loop's.
  virtual Status MarkDispatching(model::RouteAttempt* attempt) const = 0;
  // Takes what the provider road stored on the row into the task.
  virtual Status RefreshState(model::Task& task) const = 0;
  // Records the attempt's end (err null on success).
  virtual void FinishAttempt(model::RouteAttempt* attempt, const model::Task& task,
                             const Error* err) const = 0;
  // The next attempt after a failure, or none.
  virtual MaybeRouteAttempt NextAfterFailure(model::Task& task, const model::RouteAttempt* failed,
                                             const Error& err) const = 0;
};

// `clock` times the throttle wait.
zolvex::Result<RouteExecution> ExecuteRouteAttemptLoop(
    const zolvex::Context& ctx, model::Task& task, std::optional<model::RouteAttempt> attempt,
    const RouteAttempts& routes, const TaskGeneration& gen, const Clock& clock);

// Reads the stored row into the task: the provider request id and the
// image job id (only when stored non-empty), the managed settlement states
// (only when set), and always the stage, progress, poll stage, next poll
// and the provider cancellation fields. "任务状态无效" without an id; a read
// error as "刷新任务上游状态失败：<error>".
Status RefreshRouteTaskState(const repository::Repository& repo, model::Task& task);

// What the route bookkeeping of the generation road is over: the store
// and the router.
struct RouteBookkeeping {
  repository::Repository repo{};
  std::shared_ptr<const modelcatalog::Router> router{};
  std::shared_ptr<const modelcatalog::RouteStore> store{};
  generation::TaskRouteAttemptHooks hooks{};
  // Attempt start and end times; the real clock when null.
  const Clock* clock = nullptr;
};

// The route attempts of the generation road over the store and the
// router: an attempt begins on the router's route ("路由服务未初始化"
// without router or store), is marked in the store, ends with
// TaskFailureMessage, and the next comes from the router.
class StoredRouteAttempts final : public RouteAttempts {
 public:
  explicit StoredRouteAttempts(RouteBookkeeping b) : b_(std::move(b)) {}
  MaybeRouteAttempt Begin(model::Task& task) const override;
  Status MarkDispatching(model::RouteAttempt* attempt) const override;
  Status RefreshState(model::Task& task) const override;
  void FinishAttempt(model::RouteAttempt* attempt, const model::Task& task,
                     const Error* err) const override;
  MaybeRouteAttempt NextAfterFailure(model::Task& task, const model::RouteAttempt* failed,
                                     const Error& err) const override;

 private:
  RouteBookkeeping b_;
};

}  // namespace zolvex::task
