// The store of what production made for a project: the shot artifacts
// (versioned per shot and type from 1, at most one selected), the
// production context of each task, and the registration of a finished
// task's output on a workflow step, which writes those records with the
// step's progress in one run.
//
// Threading contract: as Repository; the ...Tx functions run on the
// caller's transaction.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/project_records.h"
#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// The records one registration stores; `link` is required.
struct WorkflowTaskOutputRecords {
  std::optional<model::WorkflowStepTask> link;
  std::optional<model::AssetRepresentation> representation;
  std::optional<model::ProductionTaskLink> production_link;
};

// What a registration run read before it asks for a plan.
struct WorkflowOutputCurrent {
  model::WorkflowStepInstance step;
  model::WorkflowInstance instance;
  std::optional<model::WorkflowStepInstance> next;
  // Set when the task was registered on the step before.
  std::optional<model::WorkflowStepTask> existing_link;
  std::optional<model::Shot> shot;
};

struct WorkflowOutputPlan {
  std::optional<model::WorkflowStepInstance> step;  // absent: no step change
  std::optional<model::WorkflowStepInstance> next;
  std::optional<model::WorkflowInstance> instance;  // required with a step
  std::optional<model::ShotArtifact> artifact;
};
// Pure: it may run up to 8 times for one registration, once per run.
using WorkflowOutputPlanner =
    std::function<Result<WorkflowOutputPlan>(const WorkflowOutputCurrent&)>;

// The registration of a task's output on a step: reads the step and what
// surrounds it, asks `plan`, stores the records and the planned progress and
// raises the project revision. A run that meets a moved instance revision
// is rolled back whole and run again, 8 runs in all, then
// kErrProjectRevisionChanged. A task already registered on the step writes
// nothing. Inside a caller's transaction each run is a savepoint. Returns
// the step as it stands.
Result<model::WorkflowStepInstance> RegisterWorkflowTaskOutputActive(
    const Repository& repo, std::string_view user_id, std::string_view project_id,
    std::string_view step_id, std::string_view shot_id, std::string_view revision_id,
    std::string_view unit_id, WorkflowTaskOutputRecords records, const WorkflowOutputPlanner& plan);

// Stores the records: the link; the representation unless the task has one
// in that role; the production link, updating the stored one of the same
// task, shot and type; the artifact unless the task has one for the shot
// and type, numbered after the others and, when selected, the only one.
Status PersistWorkflowTaskOutputRecordsTx(const Repository& tx,
                                          const std::optional<model::WorkflowStepTask>& link,
                                          const std::optional<model::AssetRepresentation>& rep,
                                          const std::optional<model::ProductionTaskLink>& pl,
                                          std::optional<model::ShotArtifact> artifact);

Result<std::vector<model::ProductionTaskLink>> ProductionLinksForTask(const Repository& repo,
                                                                      std::string_view task_id);
Result<std::vector<model::ShotArtifact>> ShotArtifactsForTask(const Repository& repo,
                                                              std::string_view task_id);

// Every artifact of the project, by unit, shot, type, then version.
Result<std::vector<model::ShotArtifact>> ProjectShotArtifacts(const Repository& repo,
                                                              std::string_view project_id);

}  // namespace zolvex::repository
