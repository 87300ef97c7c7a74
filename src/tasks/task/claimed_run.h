// ClaimedRun runs one task that the dispatcher claimed. It decides between
// a local media job and a provider generation, drives the provider
// generation through its route attempts, stores the result, and leaves
// every terminal status to the terminal writer, or parks the task so that
// it is claimed again later. Its Outcome tells the dispatcher what happened
// and whether a provider job exists or may exist.
//
// The dispatcher calls it through taskruntime::Executor, and from there on
// a claimed run makes plain calls to the classes it holds by reference (its
// parts): the generation (TaskGeneration, the application's generation
// road), the route bookkeeping (RouteAttempts), the one completion save,
// the terminal writer, and the local jobs and the character turnarounds
// of projects. A local media job this workspace does not run answers
// kErrLocalJobNotAvailable; a local job that overruns the claim's time
// limit is failed under the lease with the timeout text, so it is not
// claimed again only to overrun again.
//
// Threading contract: Execute is called once per claim, on the
// dispatcher's task for it, by many claims at once; it keeps no state, and
// every call it makes runs synchronously on that thread, while the
// dispatcher's renewal timer may mark the session lost at any moment (the
// session guards that itself). Nothing here holds a lock.
#pragma once

// providers/generation/json_map.h needs the complete object type before it.
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/json_map.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/task/character_turnarounds.h"
#include "tasks/task/execution_rules.h"
#include "tasks/task/generation_task.h"
#include "tasks/task/route_attempt_loop.h"
#include "tasks/taskruntime/ports.h"
#include "tasks/taskruntime/session.h"
#include "tasks/taskruntime/terminal.h"

namespace zolvex::resource {
class Completions;
}

namespace zolvex::task {

inline const Error kErrLocalJobNotAvailable =
    Error::New("本地媒体任务暂不可用：该类型的本地处理尚未接入");

// The local jobs a claimed run may be (IsLocalJobType): transcription,
// timeline render, depth capture and the canvas media transform, which
// write their own progress and end state. Implemented by the application
// over its resource store and depth capture; called by many claims at once.
class LocalJobs {
 public:
  virtual ~LocalJobs() = default;
  // Runs the task's job under the claim's context; kErrLocalJobNotAvailable
  // for a type this workspace does not run.
  virtual Status Run(const model::Task& task, const zolvex::Context& ctx) const = 0;
};

// What a claimed run calls, each outliving it.
struct ClaimedRunParts {
  // Reads and lease-guarded writes of the task row.
  repository::Repository repo;
  const taskruntime::Terminal& terminal;
  const TaskGeneration& generation;
  const RouteAttempts& routes;
  // Saves the succeeded task with its result within the storage quota.
  const resource::Completions& completions;
  // None: every local job answers kErrLocalJobNotAvailable.
  const LocalJobs* local_jobs = nullptr;
  // None: no turnaround is bound.
  const CharacterTurnarounds* turnarounds = nullptr;
  // The time the sync expiry and the video parking compare with, and the
  // throttle wait of the route attempts.
  const Clock& clock;
};

class ClaimedRun final : public taskruntime::Executor {
 public:
  explicit ClaimedRun(ClaimedRunParts parts) : p_(parts) {}

  taskruntime::Outcome Execute(taskruntime::Session& session) const override;
  // IsLocalJobType of the task's type.
  bool IsLocalJob(const model::Task& task) const override;
  // Unless the task has succeeded meanwhile, the task log row
  // "后台任务处理失败" with the error's diagnostic summary.
  void OnExecutionError(const model::Task& task, const Error& err) const override;

 private:
  taskruntime::Outcome RunLocalJob(taskruntime::Session& session) const;
  taskruntime::Outcome RunProviderTask(taskruntime::Session& session, model::Task& task) const;
  taskruntime::Outcome HandleFailure(taskruntime::Session& session, model::Task& task,
                                     Error failure, bool obtained, bool accepted) const;
  taskruntime::Outcome SaveResult(taskruntime::Session& session, model::Task& task,
                                  const generation::JsonMap& result,
                                  const std::vector<generation::JsonMap>& ops, bool accepted) const;
  taskruntime::Outcome ParkForImageRecovery(const model::Task& task) const;
  taskruntime::Outcome ParkVideo(model::Task& task, const Error& failure) const;
  void Log(const model::Task& task, std::string_view level, std::string_view message,
           std::string_view detail) const;

  ClaimedRunParts p_;
};

// The types run as local jobs (transcription, render, depth capture, canvas
// media), which write their own end state.
bool IsLocalJobType(std::string_view type);

// Runs the session's task as a local job of `jobs` (kErrLocalJobNotAvailable
// without them) with the session's context and maps its result.
taskruntime::Outcome SpecialTaskOutcome(taskruntime::Session& session, const LocalJobs* jobs);
// "uncertain" when a provider job exists or may exist, else "lease_lost";
// never applied.
taskruntime::Outcome LeaseLostOutcome(const taskruntime::Session& session, bool provider_accepted);
// `generation` tells whether an image failure proves its job ended.
taskruntime::Outcome ExecutionFailureOutcome(const taskruntime::Terminal& terminal,
                                             model::Task& task, const Error& failure,
                                             bool provider_result_obtained, bool provider_accepted,
                                             const TaskGeneration& generation);
taskruntime::Outcome PersistenceFailureOutcome(const taskruntime::Terminal& terminal,
                                               model::Task& task, const Error& err,
                                               bool provider_accepted);
// Whether a terminal write reached the row: no error; or, for a writer
// that returns the failure it stored, exactly that failure (a joined
// error, or any other, means the store failed too).
bool TerminalWriteApplied(const Status& write, const std::optional<Error>& cause);

}  // namespace zolvex::task
