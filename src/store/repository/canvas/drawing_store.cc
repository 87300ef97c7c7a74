/*
 * Reads and writes the drawings of a canvas, with deletion kept as an emptied row. Loads share one
 * key query and differ in whether they let tombstones through. The upsert first looks the key up
 * with tombstones included, then either updates under a revision condition or inserts. Both
 * deletions run the same UPDATE text, one narrowed to a single drawing. The guards sit in the
 * statements' own conditions, so a change between the lookup and the write is still caught.
 */
#include "store/repository/canvas/drawing_store.h"

namespace zolvex::repository {

namespace {

using model::ZadavuDrawing;
using sqldb::Eq;
using sqldb::IsNull;
using sqldb::Query;

// The emptied content of a tombstone; engine, revision and created_at stay.
constexpr char kTombstoneSet[] =
    "UPDATE zadavu_drawings SET snapshot_json = '{}', shape_count = 0, page_count = 1, "
    "preview_resource_id = '', render_resource_id = '', render_page_id = '', render_width = 0, "
    "render_height = 0, render_mime_type = '', render_background = '', "
    "render_storage_key = '', deleted_at = ?, updated_at = ? WHERE deleted_at IS NULL "
    "AND user_id = ? AND zadavu_id = ?";

// Leaves deleted_at open, so each caller decides whether a tombstone counts as found.
Query<ZadavuDrawing> ByKey(std::string_view user_id, std::string_view zadavu_id,
                           std::string_view drawing_id) {
  Query<ZadavuDrawing> q;
  q.Where(Eq("user_id", user_id))
      .Where(Eq("zadavu_id", zadavu_id))
      .Where(Eq("drawing_id", drawing_id));
  return q;
}

}  // namespace

// The named columns leave out snapshot_json, which stays empty in the result, and deleted_at,
// which the condition already fixes as NULL.
Result<std::vector<ZadavuDrawing>> ZadavuDrawings(const Repository& repo, std::string_view user_id,
                                                  std::string_view zadavu_id) {
  const sqldb::Value args[] = {user_id, zadavu_id};
  return QueryColumns<ZadavuDrawing>(
      repo,
      {"user_id", "zadavu_id", "drawing_id", "engine", "revision", "shape_count", "page_count",
       "preview_resource_id", "render_resource_id", "render_page_id", "render_width",
       "render_height", "render_mime_type", "render_background", "render_storage_key", "created_at",
       "updated_at"},
      "WHERE deleted_at IS NULL AND user_id = ? AND zadavu_id = ? "
      "ORDER BY updated_at DESC, drawing_id",
      args);
}

Result<ZadavuDrawing> ZadavuDrawingForUser(const Repository& repo, std::string_view user_id,
                                           std::string_view zadavu_id,
                                           std::string_view drawing_id) {
  // A tombstone and a key that never existed give the same answer here.
  return ByKey(user_id, zadavu_id, drawing_id).Where(IsNull("deleted_at")).First(repo.conn());
}

Result<ZadavuDrawing> ZadavuDrawingIncludingDeleted(const Repository& repo,
                                                    std::string_view user_id,
                                                    std::string_view zadavu_id,
                                                    std::string_view drawing_id) {
  return ByKey(user_id, zadavu_id, drawing_id).First(repo.conn());
}

Status UpsertZadavuDrawing(const Repository& repo, ZadavuDrawing& d) {
  const int64_t r = d.revision;
  if (r < 0) return Fail(kErrZadavuRevisionChanged);
  // Tombstones must be included: without this lookup a save or create on a deleted key would end
  // as a revision mismatch instead of kErrCanvasDrawingDeleted.
  auto found = ZadavuDrawingIncludingDeleted(repo, d.user_id, d.zadavu_id, d.drawing_id);
  // Not found is no failure yet, since a create expects it; any other error ends the call.
  if (!found && !found.error().Is(kErrNotFound)) return Fail(found.error());
  if (found && found->tombstoned_at) return Fail(kErrCanvasDrawingDeleted);
  if (r > 0) {
    // The loaded revision is not compared; the WHERE does that in the same step as the write. With
    // the row at 2, a save holding 2 stores 3, and a second save still holding 2 matches no row.
    // created_at is not in the SET list and so keeps its stored value.
    ZX_ASSIGN_OR_RETURN(
        auto res,
        repo.conn().Exec(
            "UPDATE zadavu_drawings SET engine = ?, snapshot_json = ?, shape_count = ?, "
            "page_count = ?, preview_resource_id = ?, render_resource_id = ?, "
            "render_page_id = ?, render_width = ?, render_height = ?, render_mime_type = ?, "
            "render_background = ?, render_storage_key = ?, updated_at = ?, revision = ? "
            "WHERE deleted_at IS NULL AND user_id = ? AND zadavu_id = ? AND drawing_id = ? "
            "AND revision = ?",
            {d.engine, d.snapshot_json, d.shape_count, d.page_count, d.preview_resource_id,
             d.render_resource_id, d.render_page_id, d.render_width, d.render_height,
             d.render_mime_type, d.render_background, d.render_storage_key, d.updated_at, r + 1,
             d.user_id, d.zadavu_id, d.drawing_id, r}));
    // No changed row means a missing drawing, another revision, or a tombstone set since the
    // lookup.
    if (res.changes != 1) return Fail(kErrZadavuRevisionChanged);
    d.revision = r + 1;
    return Ok();
  }
  // The insert works on a copy so that a failure leaves the caller's record at revision 0; only a
  // stored copy is moved back.
  ZadavuDrawing copy = d;
  copy.revision = 1;
  ZX_ASSIGN_OR_RETURN(bool inserted, InsertOnConflictDoNothing(repo, copy));
  // The key is already taken by a live drawing, possibly one created after the lookup.
  if (!inserted) return Fail(kErrZadavuRevisionChanged);
  d = std::move(copy);
  return Ok();
}

Status TombstoneZadavuDrawing(const Repository& repo, std::string_view user_id,
                              std::string_view zadavu_id, std::string_view drawing_id,
                              TimePoint at) {
  // kTombstoneSet ends inside its WHERE clause, so the extra condition can be appended, its
  // leading space included. The time is bound twice, for deleted_at and updated_at.
  ZX_ASSIGN_OR_RETURN(auto res, repo.conn().Exec(std::string(kTombstoneSet) + " AND drawing_id = ?",
                                                 {at, at, user_id, zadavu_id, drawing_id}));
  if (res.changes == 1) return Ok();
  // Nothing changed, so the row is either already deleted or absent; an absent one returns the
  // load's error from here.
  ZX_ASSIGN_OR_RETURN(auto d, ZadavuDrawingIncludingDeleted(repo, user_id, zadavu_id, drawing_id));
  // A repeated deletion keeps the first deletion time, as the UPDATE touches only rows with
  // deleted_at NULL.
  if (d.tombstoned_at) return Ok();
  return Fail(kErrNotFound);
}

Status TombstoneZadavuDrawingsForZadavu(const Repository& repo, std::string_view user_id,
                                        std::string_view zadavu_id, TimePoint at) {
  // The number of changed rows is not looked at: a canvas without live drawings is a success.
  auto res = repo.conn().Exec(kTombstoneSet, {at, at, user_id, zadavu_id});
  if (!res) return Fail(res.error());
  return Ok();
}

}  // namespace zolvex::repository
