/*
 * Stores workflow instances with their ordered steps and moves them forward or back. An instance
 * is created together with its steps, or found if it exists; progress is then made by reading the
 * current state, letting the caller's planner decide and writing the plan in the same transaction.
 * Two counters guard the writes: the instance's revision against a competing change of the
 * workflow, and the project's against a caller working from an old page. The functions ending in
 * Tx open no transaction and leave the rollback to their caller.
 */
#include "store/repository/projects/workflows.h"

#include <algorithm>

#include "base/kernel/utf8.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/projects/guards.h"
#include "store/sqldb/query.h"

namespace zolvex::repository {

// Matches the exact version and never falls back to a newer or older one.
Result<model::WorkflowTemplateVersion> WorkflowTemplateVersion(const Repository& repo,
                                                               std::string_view template_key,
                                                               int version) {
  return sqldb::Query<model::WorkflowTemplateVersion>()
      .Where("template_key", template_key)
      .Where("version", version)
      .First(repo.conn());
}

Result<std::vector<model::WorkflowInstance>> ProjectWorkflowInstances(const Repository& repo,
                                                                      std::string_view project_id) {
  return sqldb::Query<model::WorkflowInstance>()
      .Where("project_id", project_id)
      .OrderBy("created_at")
      .All(repo.conn());
}

// Looks up by id alone, so the result is not tied to a project, as it is in
// WorkflowStepForProject.
Result<model::WorkflowInstance> WorkflowInstance(const Repository& repo,
                                                 std::string_view instance_id) {
  return sqldb::Query<model::WorkflowInstance>().Where("id", instance_id).First(repo.conn());
}

Result<std::vector<model::WorkflowStepInstance>> WorkflowSteps(const Repository& repo,
                                                               std::string_view instance_id) {
  return sqldb::Query<model::WorkflowStepInstance>()
      .Where("workflow_instance_id", instance_id)
      .OrderBy("position")
      .All(repo.conn());
}

Result<model::WorkflowStepInstance> WorkflowStepForProject(const Repository& repo,
                                                           std::string_view project_id,
                                                           std::string_view step_id) {
  const sqldb::Value args[] = {step_id, project_id};
  // The step is tied to the project through its instance, so a step of another project gives the
  // same kErrNotFound as an unknown id.
  ZX_ASSIGN_OR_RETURN(std::optional<model::WorkflowStepInstance> step,
                      FirstRecord<model::WorkflowStepInstance>(
                          repo,
                          "WHERE \"id\" = ? AND \"workflow_instance_id\" IN (SELECT \"id\" FROM "
                          "\"workflow_instances\" WHERE \"project_id\" = ?) LIMIT 1",
                          args));
  // FirstRecord reports a missing row as an empty optional, which is turned here into the error
  // that the Query reads of this store give.
  if (!step) return Fail(kErrNotFound);
  return std::move(*step);
}

// Finds or creates the instance for a project, template version and unit, so a repeated call
// returns the stored one instead of adding a second. `instance` is both input and output: on
// success it holds the stored record, whose id may differ from the one passed in.
Result<std::vector<model::WorkflowStepInstance>> EnsureWorkflowInstanceAndBump(
    const Repository& repo, std::string_view user_id, std::string_view project_id,
    model::WorkflowInstance& instance, std::span<const model::WorkflowStepInstance> steps) {
  std::vector<model::WorkflowStepInstance> out;
  // Filled inside the transaction and moved to the caller's `instance` only after it succeeds, so
  // a failed call leaves that argument as it was.
  model::WorkflowInstance stored;
  ZX_RETURN_IF_ERROR(repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, project_id));
    sqldb::Query<model::WorkflowInstance> q;
    q.Where("project_id", project_id).Where("template_version_id", instance.template_version_id);
    const std::string_view unit = TrimSpace(instance.unit_id);
    if (!unit.empty()) {
      q.Where("unit_id", instance.unit_id);
    } else {
      // A blank unit id means the project-wide instance. Its column may hold NULL or an empty
      // string, and since NULL never equals anything in SQL, both forms are asked for.
      q.Where(sqldb::AnyOf({sqldb::IsNull("unit_id"), sqldb::Eq("unit_id", "")}));
    }
    auto found = q.First(tx.conn());
    // For an existing instance the passed steps are ignored, and the project revision stays
    // because nothing was written.
    if (found) {
      stored = std::move(*found);
      ZX_ASSIGN_OR_RETURN(out, WorkflowSteps(tx, stored.id));
      return Ok();
    }
    // Only a missing row may lead to the insert; after another read error the instance could exist
    // already.
    if (!found.error().Is(kErrNotFound)) return Fail(found.error());
    // The instance goes in before the steps that refer to it. The caller must have set their
    // workflow_instance_id to this instance's id.
    ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), instance));
    ZX_RETURN_IF_ERROR(InsertBatched(tx, steps));
    ZX_RETURN_IF_ERROR(BumpProjectRevisionTx(tx, project_id, tx.Now()));
    stored = instance;
    // Steps come back in the order given, not sorted by position as WorkflowSteps returns them, so
    // the caller should pass them in position order.
    out.assign(steps.begin(), steps.end());
    return Ok();
  }));
  instance = std::move(stored);
  return out;
}

// Writes the finished plan: the step, the following step if there is one, then the instance. The
// early writes are not undone here when a later one fails, so it must run inside a transaction
// that ends on the returned error.
Status PersistWorkflowProgressTx(const Repository& tx, std::string_view project_id,
                                 const model::WorkflowStepInstance& step,
                                 const model::WorkflowStepInstance* next,
                                 const model::WorkflowInstance& instance,
                                 int64_t expected_instance_revision) {
  ZX_ASSIGN_OR_RETURN(
      sqldb::ExecResult r,
      tx.conn().Exec(
          "UPDATE \"workflow_step_instances\" SET \"status\" = ?, \"output_json\" = ?, "
          "\"error\" = ?, \"started_at\" = ?, \"completed_at\" = ?, \"updated_at\" = ? "
          "WHERE \"id\" = ? AND \"workflow_instance_id\" = ?",
          {step.status, step.output_json, step.error, sqldb::Value(step.started_at),
           sqldb::Value(step.completed_at), step.updated_at, step.id, step.workflow_instance_id}));
  if (r.changes != 1) return Fail(kErrUnsupportedData);
  // Only status and time are written for the following step; its output and error stay as stored.
  if (next != nullptr) {
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult n,
        tx.conn().Exec("UPDATE \"workflow_step_instances\" SET \"status\" = ?, \"updated_at\" = ? "
                       "WHERE \"id\" = ? AND \"workflow_instance_id\" = ?",
                       {next->status, next->updated_at, next->id, next->workflow_instance_id}));
    if (n.changes != 1) return Fail(kErrUnsupportedData);
  }
  // The WHERE clause compares the revision that was read, while SET stores the one in the planned
  // instance, so the planner must have raised it. With 4 expected and 5 planned, the row matches
  // only while it still holds 4; a second writer that also expects 4 then changes no row.
  ZX_ASSIGN_OR_RETURN(
      sqldb::ExecResult i,
      tx.conn().Exec("UPDATE \"workflow_instances\" SET \"status\" = ?, \"revision\" = ?, "
                     "\"updated_at\" = ? WHERE \"id\" = ? AND \"project_id\" = ? AND "
                     "\"revision\" = ?",
                     {instance.status, instance.revision, instance.updated_at, instance.id,
                      project_id, expected_instance_revision}));
  // A moved revision, a missing instance and an instance of another project all end in this same
  // error.
  if (i.changes != 1) return Fail(kErrProjectRevisionChanged);
  return Ok();
}

// Gathers the state into `current`, hands it to `plan`, stores what the planner returns and steps
// the project revision. The reads and writes share one transaction, and an error from any stage
// ends it.
Result<model::WorkflowStepInstance> UpdateWorkflowProgressActive(
    const Repository& repo, std::string_view user_id, std::string_view project_id,
    std::string_view step_id, int64_t expected_revision, const WorkflowProgressPlanner& plan) {
  model::WorkflowStepInstance written;
  ZX_RETURN_IF_ERROR(repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, project_id));
    WorkflowProgressCurrent current;
    ZX_ASSIGN_OR_RETURN(current.step, WorkflowStepForProject(tx, project_id, step_id));
    ZX_ASSIGN_OR_RETURN(current.instance, sqldb::Query<model::WorkflowInstance>()
                                              .Where("id", current.step.workflow_instance_id)
                                              .Where("project_id", project_id)
                                              .First(tx.conn()));
    // Takes the lowest position above the current one, not position + 1, so gaps do no harm: with
    // steps at 1, 2 and 5, the step after 2 is the one at 5.
    auto next = sqldb::Query<model::WorkflowStepInstance>()
                    .Where("workflow_instance_id", current.instance.id)
                    .Where(sqldb::Gt("position", current.step.position))
                    .OrderBy("position")
                    .First(tx.conn());
    // Finding none is normal for the last step and leaves current.next unfilled; other errors stop
    // the update.
    if (next) {
      current.next = std::move(*next);
    } else if (!next.error().Is(kErrNotFound)) {
      return Fail(next.error());
    }
    // A project-wide instance has no unit, so the planner gets none of the records loaded in this
    // branch.
    if (!TrimSpace(current.instance.unit_id).empty()) {
      ZX_ASSIGN_OR_RETURN(current.unit, sqldb::Query<model::ProjectUnit>()
                                            .Where("id", current.instance.unit_id)
                                            .Where("project_id", project_id)
                                            .First(tx.conn()));
      // Candidates, shots and artifacts are read for the whole project, so a planner that needs
      // only this unit's rows has to filter them.
      ZX_ASSIGN_OR_RETURN(current.candidates, sqldb::Query<model::ProjectAssetCandidate>()
                                                  .Where("project_id", project_id)
                                                  .All(tx.conn()));
      ZX_ASSIGN_OR_RETURN(current.shots, sqldb::Query<model::Shot>()
                                             .Where("project_id", project_id)
                                             .OrderBy("unit_id")
                                             .OrderBy("position")
                                             .All(tx.conn()));
      ZX_ASSIGN_OR_RETURN(
          current.artifacts,
          sqldb::Query<model::ShotArtifact>().Where("project_id", project_id).All(tx.conn()));
    }
    ZX_ASSIGN_OR_RETURN(WorkflowProgressPlan planned, plan(current));
    // A plan must name the step and the instance; the following step is optional.
    if (!planned.step || !planned.instance) return Fail(kErrUnsupportedData);
    // The revision to compare is the one read above, not the planned one, which may already be
    // raised.
    ZX_RETURN_IF_ERROR(PersistWorkflowProgressTx(tx, project_id, *planned.step,
                                                 planned.next ? &*planned.next : nullptr,
                                                 *planned.instance, current.instance.revision));
    // `expected_revision` is the project's, a different counter from the instance revision just
    // checked. A mismatch here also undoes the workflow writes.
    ZX_RETURN_IF_ERROR(
        BumpProjectRevisionCASTx(tx, project_id, expected_revision, planned.step->updated_at));
    written = *planned.step;
    return Ok();
  }));
  return written;
}

// Reopens the step named by step_key and resets those after it, in the unit's own workflows and in
// the project-wide ones. The project revision is not touched; the caller steps it, as
// UpdateProjectUnitActive does at its end.
Status InvalidateUnitWorkflowTx(const Repository& tx, std::string_view project_id,
                                std::string_view unit_id, std::string_view step_key, TimePoint at) {
  ZX_ASSIGN_OR_RETURN(
      std::vector<model::WorkflowInstance> instances,
      sqldb::Query<model::WorkflowInstance>()
          .Where("project_id", project_id)
          .Where(sqldb::AnyOf({sqldb::Eq("unit_id", unit_id), sqldb::Eq("scope", "project")}))
          .All(tx.conn()));
  for (const model::WorkflowInstance& instance : instances) {
    ZX_ASSIGN_OR_RETURN(std::vector<model::WorkflowStepInstance> steps,
                        WorkflowSteps(tx, instance.id));
    auto from = std::find_if(steps.begin(), steps.end(),
                             [&](const auto& s) { return s.step_key == step_key; });
    // A workflow without this step is left alone, its revision included.
    if (from == steps.end()) continue;
    const int reopened = from->position;
    for (const model::WorkflowStepInstance& step : steps) {
      // With positions 0 to 3 and the key at 1, step 0 is kept, step 1 becomes "running", and
      // steps 2 and 3 become "pending".
      if (step.position < reopened) continue;
      // output_json and started_at are not reset, so the earlier output stays readable while the
      // step is open again.
      ZX_RETURN_IF_ERROR(tx.conn().Exec(
          "UPDATE \"workflow_step_instances\" SET \"completed_at\" = NULL, \"status\" = ?, "
          "\"error\" = '', \"updated_at\" = ? WHERE \"id\" = ? AND \"workflow_instance_id\" = ?",
          {step.position == reopened ? "running" : "pending", at, step.id, instance.id}));
    }
    // Raising the revision makes a PersistWorkflowProgressTx call that still expects the old one
    // fail, so it cannot overwrite the reopened state.
    ZX_RETURN_IF_ERROR(
        tx.conn().Exec("UPDATE \"workflow_instances\" SET \"status\" = 'active', \"revision\" = "
                       "\"revision\" + 1, \"updated_at\" = ? WHERE \"id\" = ?",
                       {at, instance.id}));
  }
  return Ok();
}

}  // namespace zolvex::repository
