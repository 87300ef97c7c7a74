/*
 * Registers a finished task's output on a workflow step and reads back the links and artifacts
 * stored for tasks and projects. A registration run checks the project, reads the step with its
 * surroundings, hands them to the caller's planner, then writes the records, the planned progress
 * and the project revision in that order. The public entry point wraps each run in a transaction
 * and repeats it when the revision has moved, so reads, plan and writes of one run belong
 * together. The record writer can also be called alone on a caller's transaction. It looks for
 * stored rows first, which decides between inserting, updating and leaving alone.
 */
#include "store/repository/projects/artifacts.h"

#include "base/kernel/utf8.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/projects/guards.h"
#include "store/repository/projects/shots.h"
#include "store/repository/projects/workflows.h"
#include "store/sqldb/query.h"

namespace zolvex::repository {

namespace {

// Counts all runs, the first included: the loop starts at 1 and gives up when run 8 also meets a
// moved revision.
constexpr int kRegistrationRuns = 8;

// Turns "not found" into an empty optional, for rows that may be absent. Other errors are passed
// on, so a failed read is not mistaken for a missing row.
template <class T>
Result<std::optional<T>> Optional(Result<T> found) {
  if (found) return std::optional<T>(std::move(*found));
  if (found.error().Is(kErrNotFound)) return std::optional<T>();
  return Fail(found.error());
}

// One run of the registration, on its own transaction or savepoint.
Result<model::WorkflowStepInstance> RegisterRunTx(
    const Repository& tx, std::string_view user_id, std::string_view project_id,
    std::string_view step_id, std::string_view shot_id, std::string_view revision_id,
    std::string_view unit_id, WorkflowTaskOutputRecords records,
    const WorkflowOutputPlanner& plan) {
  // Comes first, so a refused project ends the run before the step is read or anything is written.
  ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, project_id));
  WorkflowOutputCurrent current;
  ZX_ASSIGN_OR_RETURN(current.step, WorkflowStepForProject(tx, project_id, step_id));
  // The project id is part of the lookup, so a step whose instance belongs to another project ends
  // the run here.
  ZX_ASSIGN_OR_RETURN(current.instance, sqldb::Query<model::WorkflowInstance>()
                                            .Where("id", current.step.workflow_instance_id)
                                            .Where("project_id", project_id)
                                            .First(tx.conn()));
  // The nearest higher position, not position + 1, so gaps do not matter: with steps at 1, 2 and
  // 5, step 2 is followed by 5. The last step leaves this empty.
  ZX_ASSIGN_OR_RETURN(current.next,
                      Optional(sqldb::Query<model::WorkflowStepInstance>()
                                   .Where("workflow_instance_id", current.instance.id)
                                   .Where(sqldb::Gt("position", current.step.position))
                                   .OrderBy("position")
                                   .First(tx.conn())));
  // Has to stand before the next query, which dereferences the link for its task id.
  if (!records.link) return Fail(kErrUnsupportedData);
  ZX_ASSIGN_OR_RETURN(current.existing_link,
                      Optional(sqldb::Query<model::WorkflowStepTask>()
                                   .Where("workflow_step_id", current.step.id)
                                   .Where("task_id", records.link->task_id)
                                   .First(tx.conn())));
  // This id is checked but not stored by the run: the production link takes its unit from the shot
  // below. A blank id skips the check.
  if (!TrimSpace(unit_id).empty())
    ZX_RETURN_IF_ERROR(RequireProjectUnitTx(tx, project_id, unit_id));
  if (!TrimSpace(shot_id).empty()) {
    ZX_ASSIGN_OR_RETURN(model::Shot shot, ShotForProject(tx, project_id, shot_id));
    if (!TrimSpace(shot.unit_id).empty()) {
      ZX_RETURN_IF_ERROR(RequireProjectUnitTx(tx, project_id, shot.unit_id));
    }
    // The revision is looked up within the shot just read, so one that belongs to another shot
    // ends the run.
    if (!TrimSpace(revision_id).empty()) {
      ZX_RETURN_IF_ERROR(ShotRevisionForShot(tx, shot.id, revision_id));
    }
    // The stored shot's ids replace what the caller put in the link. `records` is this run's own
    // copy, so a repeated run starts again from the caller's values.
    if (records.production_link) {
      records.production_link->unit_id = shot.unit_id;
      records.production_link->shot_id = shot.id;
    }
    current.shot = std::move(shot);
  }
  // The planner runs before the check for an earlier registration, so it sees existing_link and an
  // error from it ends a repeated registration too.
  ZX_ASSIGN_OR_RETURN(WorkflowOutputPlan planned, plan(current));
  // Returns before the first write: the plan is dropped and the project revision stays.
  if (current.existing_link) return current.step;
  ZX_RETURN_IF_ERROR(PersistWorkflowTaskOutputRecordsTx(tx, records.link, records.representation,
                                                        records.production_link, planned.artifact));
  model::WorkflowStepInstance result = current.step;
  // The time for the project revision: the planned step's if there is one, else the artifact's,
  // else the store's clock.
  TimePoint at = tx.Now();
  if (planned.step) {
    // The link is already inserted at this point; failing makes the surrounding transaction undo
    // it.
    if (!planned.instance) return Fail(kErrUnsupportedData);
    // Passes the instance revision read at the start of this run, not one from the plan, so that a
    // change made since that read can be noticed.
    ZX_RETURN_IF_ERROR(PersistWorkflowProgressTx(tx, project_id, *planned.step,
                                                 planned.next ? &*planned.next : nullptr,
                                                 *planned.instance, current.instance.revision));
    result = *planned.step;
    at = planned.step->updated_at;
  } else if (planned.artifact) {
    at = planned.artifact->updated_at;
  }
  // Reached also when the plan holds neither step nor artifact, as the new link alone changes the
  // project.
  ZX_RETURN_IF_ERROR(BumpProjectRevisionTx(tx, project_id, at));
  return result;
}

}  // namespace

Result<model::WorkflowStepInstance> RegisterWorkflowTaskOutputActive(
    const Repository& repo, std::string_view user_id, std::string_view project_id,
    std::string_view step_id, std::string_view shot_id, std::string_view revision_id,
    std::string_view unit_id, WorkflowTaskOutputRecords records,
    const WorkflowOutputPlanner& plan) {
  for (int run = 1;; ++run) {
    // Lives outside the lambda because the transaction's callback returns a Status and cannot
    // carry the step.
    model::WorkflowStepInstance step;
    auto done = repo.Transaction([&](const Repository& tx) -> Status {
      // Each run reads everything anew and asks the planner again. `records` is passed by copy and
      // must not be moved here, or a second run would find it empty.
      ZX_ASSIGN_OR_RETURN(step, RegisterRunTx(tx, user_id, project_id, step_id, shot_id,
                                              revision_id, unit_id, records, plan));
      return Ok();
    });
    if (done) return step;
    // Only a moved revision is worth another run. Other errors return at once, and on the last run
    // the conflict itself is returned.
    if (!done.error().Is(kErrProjectRevisionChanged) || run == kRegistrationRuns) {
      return Fail(done.error());
    }
  }
}

// The artifact is taken by value because its version is filled in here; the caller's record keeps
// its old number. This runs several statements, so a failure midway needs the caller's transaction
// to undo the earlier ones.
Status PersistWorkflowTaskOutputRecordsTx(const Repository& tx,
                                          const std::optional<model::WorkflowStepTask>& link,
                                          const std::optional<model::AssetRepresentation>& rep,
                                          const std::optional<model::ProductionTaskLink>& pl,
                                          std::optional<model::ShotArtifact> artifact) {
  if (!link) return Fail(kErrUnsupportedData);
  ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), *link));
  if (rep) {
    ZX_ASSIGN_OR_RETURN(std::optional<sqldb::Value> found,
                        tx.conn().QueryValue("SELECT 1 FROM \"asset_representations\" WHERE "
                                             "\"task_id\" = ? AND \"role\" = ?",
                                             {rep->task_id, rep->role}));
    // A stored representation keeps its values; the new one is dropped without an error.
    if (!found) ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), *rep));
  }
  if (pl) {
    ZX_ASSIGN_OR_RETURN(std::optional<model::ProductionTaskLink> stored,
                        Optional(sqldb::Query<model::ProductionTaskLink>()
                                     .Where("task_id", pl->task_id)
                                     .Where("shot_id", pl->shot_id)
                                     .Where("artifact_type", pl->artifact_type)
                                     .First(tx.conn())));
    if (!stored) {
      ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), *pl));
    } else {
      // Updates by the stored row's id, so that id survives and the one in `pl` goes unused. Task,
      // shot and type are not set, being what the row was found by.
      ZX_RETURN_IF_ERROR(tx.conn().Exec(
          "UPDATE \"production_task_links\" SET \"project_id\" = ?, \"zadavu_id\" = ?, "
          "\"unit_id\" = ?, \"workflow_step_id\" = ?, \"updated_at\" = ? WHERE \"id\" = ?",
          {pl->project_id, pl->zadavu_id, pl->unit_id, pl->workflow_step_id, pl->updated_at,
           stored->id}));
    }
  }
  if (artifact) {
    ZX_ASSIGN_OR_RETURN(
        std::optional<sqldb::Value> found,
        tx.conn().QueryValue("SELECT 1 FROM \"shot_artifacts\" WHERE \"task_id\" "
                             "= ? AND \"shot_id\" = ? AND \"type\" = ?",
                             {artifact->task_id, artifact->shot_id, artifact->type}));
    // Leaves before numbering and selection, so repeating a task neither uses up a version nor
    // changes which artifact is selected.
    if (found) return Ok();
    // Numbers run per shot and type across tasks: no rows give 0 and so version 1, while stored
    // versions 1 and 4 give 5.
    ZX_ASSIGN_OR_RETURN(std::optional<sqldb::Value> top,
                        tx.conn().QueryValue("SELECT COALESCE(MAX(\"version\"), 0) FROM "
                                             "\"shot_artifacts\" WHERE \"shot_id\" = ? AND "
                                             "\"type\" = ?",
                                             {artifact->shot_id, artifact->type}));
    artifact->version = static_cast<int>((top ? top->AsInt() : 0) + 1);
    // The others are cleared before the insert. In the opposite order the update would match the
    // new row too and leave none selected.
    if (artifact->selected) {
      ZX_RETURN_IF_ERROR(
          tx.conn().Exec("UPDATE \"shot_artifacts\" SET \"selected\" = 0, \"updated_at\" = ? WHERE "
                         "\"shot_id\" = ? AND \"type\" = ?",
                         {artifact->updated_at, artifact->shot_id, artifact->type}));
    }
    ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), *artifact));
  }
  return Ok();
}

Result<std::vector<model::ProductionTaskLink>> ProductionLinksForTask(const Repository& repo,
                                                                      std::string_view task_id) {
  return sqldb::Query<model::ProductionTaskLink>().Where("task_id", task_id).All(repo.conn());
}

Result<std::vector<model::ShotArtifact>> ShotArtifactsForTask(const Repository& repo,
                                                              std::string_view task_id) {
  return sqldb::Query<model::ShotArtifact>().Where("task_id", task_id).All(repo.conn());
}

Result<std::vector<model::ShotArtifact>> ProjectShotArtifacts(const Repository& repo,
                                                              std::string_view project_id) {
  // With version sorted last, the newest artifact of a shot and type ends its group.
  return sqldb::Query<model::ShotArtifact>()
      .Where("project_id", project_id)
      .OrderBy("unit_id")
      .OrderBy("shot_id")
      .OrderBy("type")
      .OrderBy("version")
      .All(repo.conn());
}

}  // namespace zolvex::repository
