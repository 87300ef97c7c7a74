// The store of production workflows: the built-in template version, the
// instances of a project and its chapters with their steps, the guarded
// progress write of one step (with its instance and the next step, under
// the instance's and the project's revisions), and the reopening of steps
// when a chapter or its shots change.
//
// A workflow's shape and its step rules belong to the project service;
// this store writes what it is given.
//
// Threading contract: as Repository; the ...Tx functions run on the
// caller's transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/project_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

Result<model::WorkflowTemplateVersion> WorkflowTemplateVersion(const Repository& repo,
                                                               std::string_view template_key,
                                                               int version);
// Oldest first.
Result<std::vector<model::WorkflowInstance>> ProjectWorkflowInstances(const Repository& repo,
                                                                      std::string_view project_id);
Result<model::WorkflowInstance> WorkflowInstance(const Repository& repo,
                                                 std::string_view instance_id);
// By position.
Result<std::vector<model::WorkflowStepInstance>> WorkflowSteps(const Repository& repo,
                                                               std::string_view instance_id);
// The step when it belongs to an instance of the project; kErrNotFound else.
Result<model::WorkflowStepInstance> WorkflowStepForProject(const Repository& repo,
                                                           std::string_view project_id,
                                                           std::string_view step_id);

// The instance of the project, template version and chapter (a blank
// chapter: the project-wide one) when it exists: `instance` becomes the
// stored one and its steps are returned, nothing written. Otherwise stores
// the instance and the steps and raises the project revision once.
Result<std::vector<model::WorkflowStepInstance>> EnsureWorkflowInstanceAndBump(
    const Repository& repo, std::string_view user_id, std::string_view project_id,
    model::WorkflowInstance& instance, std::span<const model::WorkflowStepInstance> steps);

// What a progress write read before it asks for a plan.
struct WorkflowProgressCurrent {
  model::WorkflowStepInstance step;
  model::WorkflowInstance instance;  // its revision is the one the write expects
  std::optional<model::WorkflowStepInstance> next;
  std::optional<model::ProjectUnit> unit;  // the instance's chapter
  // Filled only for an instance of a chapter.
  std::vector<model::ProjectAssetCandidate> candidates;
  std::vector<model::Shot> shots;  // by unit, then position
  std::vector<model::ShotArtifact> artifacts;
};
// The rows as the caller wants them written.
struct WorkflowProgressPlan {
  std::optional<model::WorkflowStepInstance> step;
  std::optional<model::WorkflowStepInstance> next;  // status and update time only
  std::optional<model::WorkflowInstance> instance;  // status, revision, update time
};
using WorkflowProgressPlanner =
    std::function<Result<WorkflowProgressPlan>(const WorkflowProgressCurrent&)>;

// Reads the step and what its plan needs, asks `plan`, writes the plan and
// raises the project revision from `expected_revision` with the step's
// update time. A plan without step or instance is kErrUnsupportedData; a
// moved instance or project kErrProjectRevisionChanged. Returns the step as
// written.
Result<model::WorkflowStepInstance> UpdateWorkflowProgressActive(
    const Repository& repo, std::string_view user_id, std::string_view project_id,
    std::string_view step_id, int64_t expected_revision, const WorkflowProgressPlanner& plan);

// Writes a plan on the caller's transaction: the step (kErrUnsupportedData
// unless exactly one row changed), the next step's status, and the
// instance at `expected_instance_revision` (kErrProjectRevisionChanged).
Status PersistWorkflowProgressTx(const Repository& tx, std::string_view project_id,
                                 const model::WorkflowStepInstance& step,
                                 const model::WorkflowStepInstance* next,
                                 const model::WorkflowInstance& instance,
                                 int64_t expected_instance_revision);

// Sends the chapter's instances and the project-wide one back to the step
// `step_key`: it runs again, every later step is pending, the instance is
// active with its revision raised. Instances without that step stay.
Status InvalidateUnitWorkflowTx(const Repository& tx, std::string_view project_id,
                                std::string_view unit_id, std::string_view step_key, TimePoint at);

}  // namespace zolvex::repository
