// Workflow runs: starting a run of one template revision idempotently per
// user and client operation id, with its steps in execution order, reading
// runs back, the scheduler that advances every queued and running run once
// a second, and the user's selection, retry and cancel of steps.
//
// Start, Select, Retry, Regenerate and Cancel hold the application's
// workflow mutex (shared with the template store) from their first check to
// their return, host calls included; a scheduler pass holds it for one run
// at a time, from reading the run to its last save, and lets a waiting
// action go first between runs. Reads take no lock.
// Lock order: the workflow mutex, then the storage mutex (task admission
// takes it inside a host call), then a database transaction; nothing takes
// them the other way. The unique index on (user, client operation id) backs
// the mutex up across processes.
//
// A Runs value is cheap and copied into the scheduler loop; the template
// store, the mutex and the loop flag it refers to must outlive the loop.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "store/repository/core/repository.h"
#include "workbench/canvasworkflow/run_host.h"
#include "workbench/canvasworkflow/run_state.h"
#include "workbench/canvasworkflow/step_advance.h"
#include "workbench/canvasworkflow/templates.h"
#include "workbench/canvasworkflow/workflow_mutex.h"

namespace zolvex::canvasworkflow {

class Runs {
 public:
  // `mu` is the workflow mutex the template store holds for its writes;
  // `loop` tells whether the scheduler loop runs and is only touched while
  // `mu` is held. Both are the application's, shared by every Runs value.
  Runs(repository::Repository repo, const Templates& templates, std::shared_ptr<const RunHost> host,
       WorkflowMutex& mu, bool& loop)
      : repo_(std::move(repo)),
        templates_(templates),
        host_(std::move(host)),
        mu_(mu),
        loop_(loop) {}

  Result<Run> Start(std::string_view user_id, std::string_view template_id, int64_t revision,
                    std::string_view client_operation_id,
                    const std::optional<std::map<std::string, Value>>& inputs) const;
  Result<Run> Get(std::string_view user_id, std::string_view run_id) const;
  // The newest 100 runs of the user's template.
  Result<std::vector<Run>> List(std::string_view user_id, std::string_view template_id) const;

  // Starts the scheduler loop through the host unless one runs already;
  // returns at once. The loop ticks every second on the repository's clock
  // and ends with `ctx` or the worker's context.
  void StartScheduler(const Context& ctx) const;
  // One pass over every queued and running run of every user, oldest first,
  // each run read afresh when its turn comes.
  void AdvanceAll(const Context& ctx) const;

  // Picks one candidate image of a step waiting for the user's choice.
  Result<Run> Select(std::string_view user_id, std::string_view run_id, std::string_view node_id,
                     std::string_view resource_id) const;
  // Queues a failed run again, retrying the tasks of its failed steps.
  Result<Run> Retry(std::string_view user_id, std::string_view run_id) const;
  // Gives a failed run's failed step a new task in place of its ended one,
  // when that task cannot be queued again as it is (its request may have
  // reached the provider) and the user agreed to a new generation that may
  // be charged again; the run is queued. The new task's client operation is
  // the step key and the replaced task's id, so an answer lost before the
  // save finds the same task again.
  Result<Run> Regenerate(std::string_view user_id, std::string_view run_id,
                         std::string_view node_id) const;
  // Stops a run and cancels the tasks of its unfinished steps.
  Result<Run> Cancel(const Context& ctx, std::string_view user_id, std::string_view run_id) const;

 private:
  enum class StepEnd { kSave, kEndWalk };

  void AdvanceLocked(model::ZadavuWorkflowRun& row) const;
  Status Save(model::ZadavuWorkflowRun& row, const Run& run) const;
  StepEnd TaskStep(const model::ZadavuWorkflowRun& row, Run& run, Step& step, const Node& node,
                   const NodesByID& nodes, const StepPointers& steps,
                   const Definition& definition) const;
  Result<model::Task> Submit(const model::ZadavuWorkflowRun& row, const Node& node,
                             const NodesByID& nodes, const StepPointers& steps,
                             const Definition& definition, std::string_view key) const;
  void CollectOutputs(const model::ZadavuWorkflowRun& row, Step& step, const NodesByID& nodes,
                      const model::Task& task, const std::vector<TaskOutput>& expected, Run& run,
                      const Node& node, const Definition& definition,
                      const std::vector<TaskOutput>& delivered) const;
  Status RecordResource(const model::ZadavuWorkflowRun& row, std::string_view resource_id) const;
  // Keeps a piece or product of character replacement for the run, refusing
  // anything that is not a ready video of the run's user.
  Status ProtectReplacementResource(const model::ZadavuWorkflowRun& row,
                                    std::string_view resource_id) const;
  Status AdvanceReplacement(const model::ZadavuWorkflowRun& row, const StepPointers& steps,
                            Step& step, const Node& node, const Definition& definition) const;
  Result<model::ZadavuWorkflowRun> UserRun(std::string_view user_id, std::string_view run_id) const;
  Result<Run> StartLocked(std::string_view user_id, std::string_view template_id, int64_t revision,
                          std::string_view client_operation_id,
                          const std::optional<std::map<std::string, Value>>& inputs) const;

  repository::Repository repo_;
  const Templates& templates_;
  std::shared_ptr<const RunHost> host_;
  WorkflowMutex& mu_;
  bool& loop_;
};

}  // namespace zolvex::canvasworkflow
