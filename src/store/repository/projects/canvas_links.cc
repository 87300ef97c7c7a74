/*
 * Reads and writes the rows that tie canvases to projects and their units. The reads run directly
 * on the given repository's connection. The guarded writes open a transaction, require the user's
 * active project first, change links and canvas rows, and raise the project's revision as the last
 * step, so the step is reached only when all before it succeeded. LinkZadavuUnitAtomic leaves the
 * link row itself to UpsertZadavuUnitLinkTx, which runs inside its transaction.
 */
#include "store/repository/projects/canvas_links.h"

#include "base/kernel/utf8.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/projects/guards.h"
#include "store/repository/projects/units.h"
#include "store/sqldb/query.h"

namespace zolvex::repository {

// Project, canvas and unit together identify a link; UpsertZadavuUnitLinkTx updates by the same
// three columns and reads the row back through here.
Result<model::ZadavuUnitLink> ZadavuUnitLink(const Repository& repo, std::string_view project_id,
                                             std::string_view zadavu_id, std::string_view unit_id) {
  return sqldb::Query<model::ZadavuUnitLink>()
      .Where("project_id", project_id)
      .Where("zadavu_id", zadavu_id)
      .Where("unit_id", unit_id)
      .First(repo.conn());
}

// Creation time is the only sort key, so links created at the same instant have no fixed order
// among themselves.
Result<std::vector<model::ZadavuUnitLink>> ProjectZadavuUnitLinks(const Repository& repo,
                                                                  std::string_view project_id) {
  return sqldb::Query<model::ZadavuUnitLink>()
      .Where("project_id", project_id)
      .OrderBy("created_at")
      .All(repo.conn());
}

Result<std::vector<model::ZadavuUnitLink>> ProjectZadavuUnitLinksForZadavues(
    const Repository& repo, std::string_view project_id, std::span<const std::string> zadavu_ids) {
  if (zadavu_ids.empty()) return std::vector<model::ZadavuUnitLink>{};
  // The ids travel as one JSON array in one bound value, so the SQL text has two placeholders
  // however many canvases are asked for. As the array sits inside IN, an id listed twice does not
  // return its links twice.
  const sqldb::Value args[] = {project_id, JsonTextArray(zadavu_ids)};
  return QueryRecords<model::ZadavuUnitLink>(
      repo,
      "SELECT " + model::ZadavuUnitLink::Table().select_list() +
          " FROM \"zadavu_unit_links\" WHERE \"project_id\" = ? AND \"zadavu_id\" IN (SELECT "
          "value FROM json_each(?)) ORDER BY \"created_at\" ASC",
      args);
}

Result<std::vector<model::ZadavuProject>> ProjectZadavuSummaries(const Repository& repo,
                                                                 std::string_view user_id,
                                                                 std::string_view project_id) {
  const sqldb::Value args[] = {user_id, project_id};
  return QueryColumns<model::ZadavuProject>(
      repo, {"id", "user_id", "project_id", "title", "revision", "created_at", "updated_at"},
      "WHERE \"user_id\" = ? AND \"project_id\" = ? ORDER BY \"updated_at\" DESC", args);
}

// The revision is read along with the document so that a caller who rewrites the document can pass
// it on as expected_canvas_revision. There is no ORDER BY, so callers must not rely on the order
// of the rows.
Result<std::vector<model::ZadavuProject>> ProjectZadavuDocuments(const Repository& repo,
                                                                 std::string_view user_id,
                                                                 std::string_view project_id) {
  const sqldb::Value args[] = {user_id, project_id};
  return QueryColumns<model::ZadavuProject>(repo, {"id", "title", "payload_json", "revision"},
                                            "WHERE \"user_id\" = ? AND \"project_id\" = ?", args);
}

Result<ProjectCanvasPage> ProjectZadavuSummariesPage(const Repository& repo,
                                                     std::string_view user_id,
                                                     std::string_view project_id, int64_t page,
                                                     int64_t page_size) {
  ProjectCanvasPage out;
  // Counts with the same two conditions as the page query, so total covers all the user's canvases
  // in the project and not just the rows returned.
  ZX_ASSIGN_OR_RETURN(out.total, sqldb::Query<model::ZadavuProject>()
                                     .Where("user_id", user_id)
                                     .Where("project_id", project_id)
                                     .Count(repo.conn()));
  // The offset is the number of rows on earlier pages: page 3 with size 20 skips (3 - 1) * 20 = 40
  // rows.
  const sqldb::Value args[] = {user_id, project_id, page_size, (page - 1) * page_size};
  ZX_ASSIGN_OR_RETURN(
      out.rows,
      QueryColumns<model::ZadavuProject>(
          repo, {"id", "user_id", "project_id", "title", "created_at", "updated_at"},
          "WHERE \"user_id\" = ? AND \"project_id\" = ? ORDER BY \"updated_at\" DESC LIMIT ? "
          "OFFSET ?",
          args));
  return out;
}

// Tries the update first and inserts only when no row matched. SQLite counts a matched row as
// changed even if it already had this role, so repeating a link does not fall through to a second
// insert.
Status UpsertZadavuUnitLinkTx(const Repository& tx, model::ZadavuUnitLink& link) {
  ZX_ASSIGN_OR_RETURN(
      sqldb::ExecResult r,
      tx.conn().Exec("UPDATE \"zadavu_unit_links\" SET \"role\" = ? WHERE \"project_id\" = ? AND "
                     "\"zadavu_id\" = ? AND \"unit_id\" = ?",
                     {link.role, link.project_id, link.zadavu_id, link.unit_id}));
  if (r.changes == 0) return sqldb::Insert(tx.conn(), link);
  // The id the caller made up is not stored when the link exists. A record with id "n1" for a link
  // stored as "l1" leaves here as "l1", with the creation time of l1.
  ZX_ASSIGN_OR_RETURN(model::ZadavuUnitLink stored,
                      ZadavuUnitLink(tx, link.project_id, link.zadavu_id, link.unit_id));
  link.id = stored.id;
  link.created_at = stored.created_at;
  link.role = stored.role;
  return Ok();
}

Status LinkZadavuUnitAtomic(const Repository& repo, std::string_view user_id,
                            std::string_view project_id, int64_t expected_canvas_revision,
                            std::string_view document, model::ZadavuUnitLink& link, TimePoint at) {
  // The transaction works on a copy, and the caller's link is replaced only after it succeeded. On
  // failure the caller still holds the record it passed in.
  model::ZadavuUnitLink stored = link;
  ZX_RETURN_IF_ERROR(repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, project_id));
    ZX_ASSIGN_OR_RETURN(model::ZadavuProject canvas,
                        ZadavuProjectMetadata(tx, user_id, stored.zadavu_id));
    // An early look at the revision, before any row is touched. The update below repeats the
    // condition in its WHERE clause, which makes the comparison and the write one step.
    if (canvas.revision != expected_canvas_revision) return Fail(kErrZadavuRevisionChanged);
    // Only the failure matters here: the unit has to be found in the target project before a link
    // to it is written.
    ZX_RETURN_IF_ERROR(ProjectUnit(tx, project_id, stored.unit_id));
    const std::string previous(TrimSpace(canvas.project_id));
    // A canvas that already belongs to this project skips the block, so its links to other units
    // stay. A project id of blanks alone counts as no project.
    if (!previous.empty() && previous != project_id) {
      ZX_RETURN_IF_ERROR(tx.conn().Exec(
          "DELETE FROM \"zadavu_unit_links\" WHERE \"project_id\" = ? AND \"zadavu_id\" = ?",
          {previous, stored.zadavu_id}));
      // The previous project may no longer be found, and that must not hold the canvas back, so
      // kErrNotFound is let through. Other errors end the move.
      auto old = OwnedProjectTx(tx, user_id, previous);
      if (!old && !old.error().Is(kErrNotFound)) return Fail(old.error());
      if (old && old->status != kProjectStatusArchived) {
        ZX_RETURN_IF_ERROR(BumpProjectRevisionTx(tx, previous, at));
      }
    }
    // With an expected revision of 4 this stores 5. If the row has reached 5 in the meantime, the
    // WHERE clause matches nothing, changes is 0 and the link is not written.
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult r,
        tx.conn().Exec("UPDATE \"zadavu_projects\" SET \"project_id\" = ?, \"payload_json\" = ?, "
                       "\"updated_at\" = ?, \"revision\" = ? WHERE \"id\" = ? AND \"user_id\" = "
                       "? AND \"revision\" = ?",
                       {project_id, document, at, expected_canvas_revision + 1, stored.zadavu_id,
                        user_id, expected_canvas_revision}));
    if (r.changes != 1) return Fail(kErrZadavuRevisionChanged);
    ZX_RETURN_IF_ERROR(UpsertZadavuUnitLinkTx(tx, stored));
    return BumpProjectRevisionTx(tx, project_id, at);
  }));
  link = std::move(stored);
  return Ok();
}

Status DeleteZadavuUnitLinkActive(const Repository& repo, std::string_view user_id,
                                  std::string_view project_id, std::string_view zadavu_id,
                                  std::string_view unit_id) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, project_id));
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult r,
        tx.conn().Exec("DELETE FROM \"zadavu_unit_links\" WHERE \"project_id\" = ? AND "
                       "\"zadavu_id\" = ? AND \"unit_id\" = ?",
                       {project_id, zadavu_id, unit_id}));
    // Without this check, removing a link that is not there would raise the project's revision for
    // no change. The canvas row is not written, so no canvas revision is asked for.
    if (r.changes != 1) return Fail(kErrNotFound);
    return BumpProjectRevisionTx(tx, project_id, tx.Now());
  });
}

Status UnassignZadavuFromProjectActive(const Repository& repo, std::string_view user_id,
                                       std::string_view project_id, std::string_view zadavu_id,
                                       std::string_view document, TimePoint at,
                                       int64_t expected_canvas_revision) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, project_id));
    // The number of deleted links is not checked, because a canvas can be in the project without a
    // link to a unit.
    ZX_RETURN_IF_ERROR(tx.conn().Exec(
        "DELETE FROM \"zadavu_unit_links\" WHERE \"project_id\" = ? AND \"zadavu_id\" = ?",
        {project_id, zadavu_id}));
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult r,
        tx.conn().Exec("UPDATE \"zadavu_projects\" SET \"project_id\" = '', \"payload_json\" = "
                       "?, \"updated_at\" = ?, \"revision\" = ? WHERE \"id\" = ? AND \"user_id\" "
                       "= ? AND \"project_id\" = ? AND \"revision\" = ?",
                       {document, at, expected_canvas_revision + 1, zadavu_id, user_id, project_id,
                        expected_canvas_revision}));
    // The update also asks for the project and the user, so a canvas that is missing or sits in
    // another project gives this error too. The links are deleted by then, which is why both
    // statements share one transaction.
    if (r.changes != 1) return Fail(kErrZadavuRevisionChanged);
    return BumpProjectRevisionTx(tx, project_id, at);
  });
}

}  // namespace zolvex::repository
