/*
 * Reads a project's shots and their revisions, and saves or deletes single shots. Both writes run
 * a lambda inside repo.Transaction: the guard on the project comes first, then the shot and its
 * dependent rows, then the workflow, then the project revision. A failing step returns its error
 * out of the lambda at once, so later steps don't run. Functions ending in Tx open no transaction
 * of their own and work on the one they are handed.
 */
#include "store/repository/projects/shots.h"

#include "base/kernel/utf8.h"
#include "store/repository/projects/guards.h"
#include "store/repository/projects/workflows.h"
#include "store/sqldb/query.h"

namespace zolvex::repository {

Result<std::vector<model::Shot>> ProjectShots(const Repository& repo, std::string_view project_id) {
  return sqldb::Query<model::Shot>()
      .Where("project_id", project_id)
      .OrderBy("unit_id")
      .OrderBy("position")
      .All(repo.conn());
}

Result<model::Shot> ShotForProject(const Repository& repo, std::string_view project_id,
                                   std::string_view shot_id) {
  return sqldb::Query<model::Shot>()
      .Where("id", shot_id)
      .Where("project_id", project_id)
      .First(repo.conn());
}

Result<model::ShotRevision> ShotRevisionForShot(const Repository& repo, std::string_view shot_id,
                                                std::string_view revision_id) {
  return sqldb::Query<model::ShotRevision>()
      .Where("id", revision_id)
      .Where("shot_id", shot_id)
      .First(repo.conn());
}

Result<std::vector<model::ShotRevision>> ProjectShotRevisions(const Repository& repo,
                                                              std::string_view project_id) {
  // Built once, on the first call, and reused. Both joined tables have an id column, so a bare
  // name would be ambiguous; each revision column is therefore written with its r. prefix.
  static const std::string sql = [] {
    std::string columns;
    for (const auto& c : model::ShotRevision::Table().columns()) {
      if (!columns.empty()) columns += ", ";
      columns += "r." + sqldb::QuoteIdent(c.name);
    }
    return "SELECT " + columns +
           " FROM \"shot_revisions\" r JOIN \"shots\" s ON s.\"id\" = r.\"shot_id\" WHERE "
           "s.\"project_id\" = ? ORDER BY s.\"unit_id\", s.\"position\", r.\"version\"";
  }();
  const sqldb::Value args[] = {project_id};
  return QueryRecords<model::ShotRevision>(repo, sql, args);
}

Status RequireProjectUnitTx(const Repository& tx, std::string_view project_id,
                            std::string_view unit_id) {
  ZX_ASSIGN_OR_RETURN(std::optional<sqldb::Value> found,
                      tx.conn().QueryValue("SELECT 1 FROM \"project_units\" WHERE \"id\" = ? AND "
                                           "\"project_id\" = ?",
                                           {unit_id, project_id}));
  if (!found) return Fail(kErrNotFound);
  return Ok();
}

Status MarkShotArtifactsStaleTx(const Repository& tx, std::string_view shot_id, TimePoint at) {
  // A row that is already stale is passed over, so a repeated call leaves its earlier updated_at
  // alone. Touching no row is success too, as for a shot without artifacts.
  ZX_RETURN_IF_ERROR(tx.conn().Exec(
      "UPDATE \"shot_artifacts\" SET \"status\" = 'stale', \"selected\" = 0, \"updated_at\" = ? "
      "WHERE \"shot_id\" = ? AND \"status\" NOT IN ('failed', 'stale')",
      {at, shot_id}));
  return Ok();
}

// The caller sets revision.shot_id to shot.id, since the next version is counted over shot.id.
// Both objects are changed before the last steps run, so after an error they can hold a version
// and a pointer that were not stored.
Status SaveShotWithRevisionActive(const Repository& repo, std::string_view user_id,
                                  model::Shot& shot, model::ShotRevision& revision, bool create,
                                  std::string_view expected_current_revision_id) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, shot.project_id));
    // A blank unit id skips the lookup, so a shot can be saved outside a chapter.
    if (!TrimSpace(shot.unit_id).empty()) {
      ZX_RETURN_IF_ERROR(RequireProjectUnitTx(tx, shot.project_id, shot.unit_id));
    }
    if (create) {
      ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), shot));
    } else {
      sqldb::Query<model::Shot> q;
      // The expected pointer is part of the UPDATE's own condition, so test and write are one
      // statement. The new pointer isn't set here; it moves below, once the revision's row exists.
      q.Where("id", shot.id)
          .Where("project_id", shot.project_id)
          .Where(WhereExpectedPointer("current_revision_id", expected_current_revision_id))
          .Set("unit_id", shot.unit_id)
          .Set("title", shot.title)
          .Set("description", shot.description)
          .Set("position", shot.position)
          .Set("duration_ms", shot.duration_ms)
          .Set("status", shot.status)
          .Set("updated_at", shot.updated_at);
      ZX_ASSIGN_OR_RETURN(int64_t changed, q.Update(tx.conn()));
      // No row matches when the pointer has moved, but also when the shot is missing or belongs to
      // another project; the three cases share this error.
      if (changed != 1) return Fail(kErrProjectRevisionChanged);
    }
    // COALESCE turns the null MAX of a shot without revisions into 0, so its first revision gets
    // 1; after versions 1, 2 and 3 the next is 4.
    ZX_ASSIGN_OR_RETURN(std::optional<sqldb::Value> top,
                        tx.conn().QueryValue("SELECT COALESCE(MAX(\"version\"), 0) FROM "
                                             "\"shot_revisions\" WHERE \"shot_id\" = ?",
                                             {shot.id}));
    revision.version = static_cast<int>((top ? top->AsInt() : 0) + 1);
    ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), revision));
    shot.current_revision_id = revision.id;
    // Needed for new shots as well: their row went in before the revision, with whatever pointer
    // the caller's object held.
    ZX_RETURN_IF_ERROR(tx.conn().Exec(
        "UPDATE \"shots\" SET \"current_revision_id\" = ?, \"description\" = ?, \"duration_ms\" "
        "= ?, \"status\" = ?, \"updated_at\" = ? WHERE \"id\" = ? AND \"project_id\" = ?",
        {shot.current_revision_id, shot.description, shot.duration_ms, shot.status, shot.updated_at,
         shot.id, shot.project_id}));
    if (!create) ZX_RETURN_IF_ERROR(MarkShotArtifactsStaleTx(tx, shot.id, shot.updated_at));
    ZX_RETURN_IF_ERROR(
        InvalidateUnitWorkflowTx(tx, shot.project_id, shot.unit_id, "storyboard", shot.updated_at));
    return BumpProjectRevisionTx(tx, shot.project_id, shot.updated_at);
  });
}

namespace {

// Everything that names a shot, before the shot itself.
constexpr std::string_view kShotCascade[] = {
    "DELETE FROM \"production_task_links\" WHERE \"project_id\" = ?1 AND \"shot_id\" = ?2",
    "DELETE FROM \"shot_artifacts\" WHERE \"project_id\" = ?1 AND \"shot_id\" = ?2",
    "DELETE FROM \"shot_revisions\" WHERE \"shot_id\" = ?2",
    "DELETE FROM \"shot_asset_references\" WHERE \"shot_id\" = ?2",
    "DELETE FROM \"project_asset_candidates\" WHERE \"project_id\" = ?1 AND \"shot_id\" = ?2",
};

}  // namespace

Status DeleteProjectShotActive(const Repository& repo, std::string_view user_id,
                               std::string_view project_id, std::string_view shot_id,
                               TimePoint at) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, project_id));
    // Read before the cascade for two reasons: a shot outside the project stops here, while some
    // cascade statements go by shot id alone, and its unit_id is still needed after the row is
    // gone.
    ZX_ASSIGN_OR_RETURN(model::Shot shot, ShotForProject(tx, project_id, shot_id));
    for (std::string_view sql : kShotCascade) {
      ZX_RETURN_IF_ERROR(tx.conn().Exec(sql, {project_id, shot_id}));
    }
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult r,
        tx.conn().Exec("DELETE FROM \"shots\" WHERE \"id\" = ? AND \"project_id\" = ?",
                       {shot_id, project_id}));
    if (r.changes != 1) return Fail(kErrNotFound);
    const sqldb::Value args[] = {project_id, shot.unit_id};
    // Runs after the delete, so the removed shot isn't among the rows. Only id and position are
    // loaded; the other fields of these objects don't hold stored values.
    ZX_ASSIGN_OR_RETURN(std::vector<model::Shot> rest,
                        QueryColumns<model::Shot>(tx, {"id", "position"},
                                                  "WHERE \"project_id\" = ? AND \"unit_id\" = ? "
                                                  "ORDER BY \"position\", \"created_at\", \"id\"",
                                                  args));
    const TimePoint now = tx.Now();
    for (size_t i = 0; i < rest.size(); ++i) {
      // With positions 0, 1, 2, 3 and the shot at 1 deleted, 0, 2, 3 remain: the first is skipped,
      // 2 becomes 1 and 3 becomes 2. Rows already in place keep their updated_at.
      if (rest[i].position == static_cast<int>(i)) continue;
      ZX_RETURN_IF_ERROR(tx.conn().Exec(
          "UPDATE \"shots\" SET \"position\" = ?, \"updated_at\" = ? WHERE \"id\" = ? AND "
          "\"project_id\" = ?",
          {static_cast<int64_t>(i), now, rest[i].id, project_id}));
    }
    ZX_RETURN_IF_ERROR(InvalidateUnitWorkflowTx(tx, project_id, shot.unit_id, "storyboard", at));
    return BumpProjectRevisionTx(tx, project_id, at);
  });
}

}  // namespace zolvex::repository
