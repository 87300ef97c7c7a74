// The execution of one task that the dispatcher claimed. ExecuteClaimedTask
// decides between a local media job and a provider generation, drives the
// provider generation through its route attempts, stores the result, and
// leaves every terminal status to the terminal writer, or parks the task so
// that it is claimed again later. Its Outcome tells the dispatcher what
// happened and whether a provider job exists or may exist.
//
// The execution reaches the rest of the application only through
// ClaimedTaskDeps, a record of function values the application service
// fills. Optional ports are marked; an empty one is skipped. A local media
// job port that is empty answers kErrLocalJobNotAvailable; a local job
// that overruns the claim's time limit is failed under the lease with the
// timeout text, so it is not claimed again only to overrun again.
//
// Threading contract: one call per claim, on the dispatcher's task for it;
// every port runs synchronously on that thread, while the dispatcher's
// renewal timer may mark the session lost at any moment (the session
// guards that itself). Nothing here holds a lock.
#pragma once

// providers/generation/json_map.h needs the complete object type before it.
#include <boost/json/object.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/json_map.h"
#include "providers/generation/types.h"
#include "store/model/catalogue_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/task/execution_rules.h"
#include "tasks/taskruntime/session.h"
#include "tasks/taskruntime/terminal.h"

namespace zolvex::task {

inline const Error kErrLocalJobNotAvailable =
    Error::New("本地媒体任务暂不可用：该类型的本地处理尚未接入");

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
using LocalJobFn = std::function<Status(const model::Task&, const zolvex::Context&)>;

struct ClaimedTaskDeps {
  // Reads and lease-guarded writes of the task row.
  repository::Repository repo;
  const taskruntime::Terminal* terminal = nullptr;
  // One task log row (user id, task id, level, message, detail). Optional.
  std::function<Status(std::string_view, std::string_view, std::string_view, std::string_view,
                       std::string_view)>
      log;
  LocalJobFn process_timeline_transcription;
  LocalJobFn process_timeline_render;
  LocalJobFn process_depth_capture;
  LocalJobFn process_zadavu_media;
  // The route attempt of the task's current route run.
  std::function<MaybeRouteAttempt(model::Task&)> begin_route_attempt;
  // The route attempt loop; an error is the loop's own (the task could not
  // be refreshed from the store).
  std::function<zolvex::Result<RouteExecution>(const zolvex::Context&, model::Task&,
                                               std::optional<model::RouteAttempt>)>
      execute_route;
  // Inline media of a result become stored resources. Optional: the result
  // is saved as it came.
  std::function<zolvex::Result<generation::JsonMap>(generation::JsonMap, const model::Task&)>
      persist_generated_media;
  // Binds a character turnaround's first image to its project character;
  // other tasks answer no error. Optional.
  std::function<zolvex::Result<bool>(const generation::JsonMap&, const model::Task&)>
      finalize_character_turnaround;
  // The stored input with its sealed values opened. Optional: the stored
  // input is taken as it is.
  std::function<zolvex::Result<std::string>(std::string_view)> decrypt_input_json;
  // Whether a failed image task is parked for image recovery, and the
  // parking. Optional: no image task is parked.
  std::function<bool(const Error&, bool provider_result_obtained, const model::Task&)>
      should_defer_image_recovery;
  std::function<Status(const model::Task&)> defer_image_recovery;
  ResolveProviderConfigFn resolve_provider_config;
  // Whether the failure proves the provider's image job ended without a
  // result. Optional.
  std::function<bool(const Error&)> image_task_ended;
  // Saves the succeeded task with its result within the storage quota
  // (result JSON, canvas operations JSON, whether there are operations).
  std::function<Status(model::Task&, std::string_view, std::string_view, bool)> save_completion;
  // The retired agent rule of admission. Optional: nothing is retired.
  std::function<bool(const model::Task&)> retired_agent_task;
  // The time the sync expiry and the video parking compare with; the real
  // clock when null.
  const Clock* clock = nullptr;
};

taskruntime::Outcome ExecuteClaimedTask(taskruntime::Session& session, const ClaimedTaskDeps& deps);

// The types run as local jobs (transcription, render, depth capture, canvas
// media), which write their own end state.
bool IsLocalJobType(std::string_view type);

// Runs a local job (kErrLocalJobNotAvailable for an empty one) with the
// session's task and context and maps its result.
taskruntime::Outcome SpecialTaskOutcome(taskruntime::Session& session, const LocalJobFn& job);
// "uncertain" when a provider job exists or may exist, else "lease_lost";
// never applied.
taskruntime::Outcome LeaseLostOutcome(const taskruntime::Session& session, bool provider_accepted);
taskruntime::Outcome ExecutionFailureOutcome(const taskruntime::Terminal& terminal,
                                             model::Task& task, const Error& failure,
                                             bool provider_result_obtained, bool provider_accepted,
                                             const std::function<bool(const Error&)>& image_ended);
taskruntime::Outcome PersistenceFailureOutcome(const taskruntime::Terminal& terminal,
                                               model::Task& task, const Error& err,
                                               bool provider_accepted);
// Whether a terminal write reached the row: no error; or, for a writer
// that returns the failure it stored, exactly that failure (a joined
// error, or any other, means the store failed too).
bool TerminalWriteApplied(const Status& write, const std::optional<Error>& cause);

}  // namespace zolvex::task
