/*
 * Reads a project's units and changes them in transactions that share one frame:
 * RequireActiveProjectTx checks the project, the rows are written, and the project revision is
 * stepped last. Inside the frame the work goes through `tx` and not the outer `repo`, so that
 * check, writes and revision belong to the same transaction. A write that must hit exactly one row
 * tests the change count, and returning an error from the lambda undoes what came before it. A
 * changed text also reaches the unit's artifacts and, through InvalidateUnitWorkflowTx, its
 * workflows.
 */
#include "store/repository/projects/units.h"

#include "store/repository/projects/guards.h"
#include "store/repository/projects/workflows.h"
#include "store/sqldb/query.h"

namespace zolvex::repository {

// Loads full records with their texts; ProjectUnitSummaries gives the same order without them.
Result<std::vector<model::ProjectUnit>> ProjectUnits(const Repository& repo,
                                                     std::string_view project_id) {
  return sqldb::Query<model::ProjectUnit>()
      .Where("project_id", project_id)
      .OrderBy("position")
      .OrderBy("created_at")
      .All(repo.conn());
}

// The project is part of the filter, so the id of another project's unit is answered like an
// unknown id.
Result<model::ProjectUnit> ProjectUnit(const Repository& repo, std::string_view project_id,
                                       std::string_view unit_id) {
  return sqldb::Query<model::ProjectUnit>()
      .Where("id", unit_id)
      .Where("project_id", project_id)
      .First(repo.conn());
}

// The guard and the revision step go by project_id, the inserted row by its own project_id field,
// so the caller must set both to the same project.
Status CreateProjectUnitAndBump(const Repository& repo, std::string_view user_id,
                                std::string_view project_id, const model::ProjectUnit& unit) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, project_id));
    ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), unit));
    return BumpProjectRevisionTx(tx, project_id, tx.Now());
  });
}

Status ImportProjectUnitsActive(const Repository& repo, std::string_view user_id,
                                std::string_view project_id,
                                std::span<const model::ProjectUnit> units) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, project_id));
    // The batches share the transaction, so a failure in a later one also removes the rows of the
    // earlier ones.
    ZX_RETURN_IF_ERROR(InsertBatched(tx, units));
    return BumpProjectRevisionTx(tx, project_id, tx.Now());
  });
}

Status ReorderProjectUnitsActive(const Repository& repo, std::string_view user_id,
                                 std::string_view project_id, std::span<const std::string> unit_ids,
                                 std::optional<int64_t> expected_revision) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, project_id));
    // Read once, so the moved units and the project carry the same time.
    const TimePoint now = tx.Now();
    for (size_t i = 0; i < unit_ids.size(); ++i) {
      // The ids {c, a, b} put c at 0, a at 1 and b at 2. An id listed twice is written twice and
      // keeps its later index, and a unit that is not listed keeps its old position.
      ZX_ASSIGN_OR_RETURN(
          sqldb::ExecResult r,
          tx.conn().Exec("UPDATE \"project_units\" SET \"position\" = ?, \"updated_at\" = ? "
                         "WHERE \"id\" = ? AND \"project_id\" = ?",
                         {static_cast<int64_t>(i), now, unit_ids[i], project_id}));
      // A unit already in its place is still written and counts as one change, so zero changes
      // means that the id is not in this project.
      if (r.changes != 1) return Fail(kErrNotFound);
    }
    // On a mismatch the error also takes back the positions written above.
    if (expected_revision) return BumpProjectRevisionCASTx(tx, project_id, *expected_revision, now);
    return BumpProjectRevisionTx(tx, project_id, now);
  });
}

Status UpdateProjectUnitActive(const Repository& repo, std::string_view user_id,
                               int64_t expected_revision, const model::ProjectUnit& unit,
                               bool text_changed) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, unit.project_id));
    // Each listed column is taken from the record, so the caller passes the complete unit and not
    // only the edited fields.
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult r,
        tx.conn().Exec("UPDATE \"project_units\" SET \"parent_id\" = ?, \"title\" = ?, "
                       "\"source_text\" = ?, \"word_count\" = ?, \"status\" = ?, \"position\" = "
                       "?, \"updated_at\" = ? WHERE \"id\" = ? AND \"project_id\" = ?",
                       {unit.parent_id, unit.title, unit.source_text, unit.word_count, unit.status,
                        unit.position, unit.updated_at, unit.id, unit.project_id}));
    if (r.changes != 1) return Fail(kErrNotFound);
    // The caller decides this flag; the old and new texts are not compared here.
    if (text_changed) {
      // Clearing "selected" together with the status takes these artifacts out of the overview's
      // ready counts. Rows that are already stale are left out and so keep the time at which they
      // became stale.
      ZX_RETURN_IF_ERROR(tx.conn().Exec(
          "UPDATE \"shot_artifacts\" SET \"status\" = 'stale', \"selected\" = 0, \"updated_at\" "
          "= ? WHERE \"project_id\" = ? AND \"unit_id\" = ? AND \"status\" NOT IN ('failed', "
          "'stale')",
          {unit.updated_at, unit.project_id, unit.id}));
      ZX_RETURN_IF_ERROR(
          InvalidateUnitWorkflowTx(tx, unit.project_id, unit.id, "story", unit.updated_at));
    }
    // The compare-and-set comes last, yet a stale revision still undoes the unit, artifact and
    // workflow changes above.
    return BumpProjectRevisionCASTx(tx, unit.project_id, expected_revision, unit.updated_at);
  });
}

namespace {

// Children first: the subqueries find them through the shots and workflow
// steps that later statements delete.
constexpr std::string_view kUnitCascade[] = {
    "DELETE FROM \"zadavu_unit_links\" WHERE \"project_id\" = ?1 AND \"unit_id\" = ?2",
    "DELETE FROM \"production_task_links\" WHERE \"project_id\" = ?1 AND \"unit_id\" = ?2",
    "DELETE FROM \"shot_artifacts\" WHERE \"project_id\" = ?1 AND \"unit_id\" = ?2",
    "DELETE FROM \"shot_revisions\" WHERE \"shot_id\" IN (SELECT \"id\" FROM \"shots\" WHERE "
    "\"project_id\" = ?1 AND \"unit_id\" = ?2)",
    "DELETE FROM \"shot_asset_references\" WHERE \"shot_id\" IN (SELECT \"id\" FROM \"shots\" "
    "WHERE \"project_id\" = ?1 AND \"unit_id\" = ?2)",
    "DELETE FROM \"shots\" WHERE \"project_id\" = ?1 AND \"unit_id\" = ?2",
    "DELETE FROM \"workflow_step_tasks\" WHERE \"workflow_step_id\" IN (SELECT \"id\" FROM "
    "\"workflow_step_instances\" WHERE \"workflow_instance_id\" IN (SELECT \"id\" FROM "
    "\"workflow_instances\" WHERE \"project_id\" = ?1 AND \"unit_id\" = ?2))",
    "DELETE FROM \"workflow_step_instances\" WHERE \"workflow_instance_id\" IN (SELECT \"id\" "
    "FROM \"workflow_instances\" WHERE \"project_id\" = ?1 AND \"unit_id\" = ?2)",
    "DELETE FROM \"workflow_instances\" WHERE \"project_id\" = ?1 AND \"unit_id\" = ?2",
    "DELETE FROM \"project_asset_candidates\" WHERE \"project_id\" = ?1 AND \"unit_id\" = ?2",
};

}  // namespace

Status DeleteProjectUnitActive(const Repository& repo, std::string_view user_id,
                               std::string_view project_id, std::string_view unit_id) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, project_id));
    for (std::string_view sql : kUnitCascade) {
      // The cascade statements number their parameters, ?1 for the project and ?2 for the unit, so
      // a statement added to the list must keep to that. The final DELETE below uses plain marks
      // and takes the unit first.
      ZX_RETURN_IF_ERROR(tx.conn().Exec(sql, {project_id, unit_id}));
    }
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult r,
        tx.conn().Exec("DELETE FROM \"project_units\" WHERE \"id\" = ? AND \"project_id\" = ?",
                       {unit_id, project_id}));
    // Checked only after the cascade has run: for an unknown unit this error rolls back whatever
    // the cascade deleted.
    if (r.changes != 1) return Fail(kErrNotFound);
    return BumpProjectRevisionTx(tx, project_id, tx.Now());
  });
}

}  // namespace zolvex::repository
