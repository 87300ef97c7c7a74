// Records, on a cancelled task's row, how far stopping its provider job has
// got: claims the cancellation once, sends one cancel request through
// provider_cancel.h and leaves the confirmation to the reconciliation loop.
// Every provider-side problem ends as the "uncertain" state with a reason;
// only store errors are returned.
//
// The provider call keeps the caller's values but not its cancellation and
// has its own 30 s deadline, so a caller that gives up does not cut it
// short. Safe from any thread; the claim admits one caller per task.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/cancel/provider_cancel.h"
#include "providers/generation/types.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::generation {

inline const Error kErrInvalidCancellationTask = Error::New("任务取消状态无效");
inline constexpr std::chrono::seconds kProviderCancelCallTimeout{30};

struct ProviderCancellationCallbacks {
  // Fills the task's empty provider request id; may be absent.
  std::function<void(model::Task&)> fill_request_id;
  std::function<zolvex::Result<std::string>(std::string_view)> decrypt_input;
  std::function<zolvex::Result<Config>(const Config&)> resolve_config;
  // Attaches the call metadata and runtime of the task; may be absent.
  std::function<Context(const Context&, const model::Task&)> build_call_context;
  // (user id, task id, level, message, payload); may be absent.
  std::function<Status(std::string_view, std::string_view, std::string_view, std::string_view,
                       std::string_view)>
      log_task;
  // The managed service's job control; may be absent.
  const ManagedMediaControl* managed = nullptr;
};

Status RequestProviderCancellation(const Context& ctx, const repository::Repository& repo,
                                   const model::Task* task,
                                   const ProviderCancellationCallbacks& callbacks);

zolvex::Result<Input> ProviderCancellationInput(const model::Task& task,
                                                const ProviderCancellationCallbacks& callbacks);

// One reconciliation check of a claimed task: asks the provider whether the
// job stopped and stores the outcome. Unlike the cancel, the query keeps the
// caller's cancellation and deadline.
Status ReconcileProviderCancellation(const Context& ctx, const repository::Repository& repo,
                                     const model::Task& task,
                                     const ProviderCancellationCallbacks& callbacks);

// Moves "requested" to "uncertain" with `reason` (cut to 1000 code points)
// and no next check, then writes a warning log line when a logger is given.
Status MarkProviderCancellationUncertain(const repository::Repository& repo,
                                         const model::Task& task, std::string_view reason,
                                         const ProviderCancellationCallbacks& callbacks);

inline constexpr std::chrono::seconds kProviderCancelReconcileInterval{5};
inline constexpr std::chrono::seconds kProviderCancelReconcileLease{60};

// Runs a loop function of a context on a background task of its own; false
// when it was refused.
using ReconcileLoopStarter = std::function<bool(std::function<void(const Context&)>)>;
// One check of a claimed task (ReconcileProviderCancellation with its
// callbacks bound).
using ProviderCancellationReconciler = std::function<Status(const Context&, const model::Task&)>;
using ProviderCancelTaskLog = decltype(ProviderCancellationCallbacks::log_task);
// Runs one tick's claim and check, or skips it (a worker that drains or is
// paused writes nothing).
using ProviderCancelTickRunner = std::function<void(const std::function<void()>& tick)>;

// Hands the reconciliation loop to `starter`: every 5 s of the repository's
// clock it claims the oldest due "requested" cancellation under a 60 s lease
// owned by "provider-cancel:" + worker id and reconciles it with a 30 s
// deadline. Ends with the starter's context. Each tick runs through
// `run_tick` when one is given. Returns the starter's answer (false without
// a starter or reconciler).
bool StartProviderCancellationReconciliation(const ReconcileLoopStarter& starter,
                                             const repository::Repository& repo,
                                             std::string worker_id,
                                             ProviderCancellationReconciler reconcile,
                                             ProviderCancelTaskLog log_task,
                                             ProviderCancelTickRunner run_tick = {});

// base + "，取消状态待确认" and, with a cause, "：" + cause.
std::string ProviderCancelReason(std::string_view base, std::string_view cause = {});

}  // namespace zolvex::generation
