/*
 * Reads a project's chapters and counters, leaving the counting to SQL so that no rows are loaded
 * merely to be counted. The hand-written statements pass each result row to a callback that reads
 * the columns by index, so the order of a SELECT list and the order of the reads after it must
 * change together. Nothing is kept between calls: results build up in a local value, which is
 * returned only when the whole statement has succeeded.
 */
#include "store/repository/projects/summaries.h"

#include "base/kernel/time_text.h"
#include "store/sqldb/query.h"

namespace zolvex::repository {

Result<std::vector<model::ProjectUnit>> ProjectUnitSummaries(const Repository& repo,
                                                             std::string_view project_id) {
  const sqldb::Value args[] = {project_id};
  // The column list decides which fields are filled. A record from here must not go back through
  // UpdateProjectUnitActive, which writes source_text and parent_id from the record it is given
  // and would replace the stored values with the unfilled ones.
  return QueryColumns<model::ProjectUnit>(
      repo,
      {"id", "project_id", "kind", "title", "word_count", "status", "position", "created_at",
       "updated_at"},
      "WHERE \"project_id\" = ? ORDER BY \"position\" ASC, \"created_at\" ASC", args);
}

// Counts link rows, not distinct assets, as the overview's asset_count does.
Result<int64_t> ProjectAssetCount(const Repository& repo, std::string_view project_id) {
  return sqldb::Query<model::ProjectAssetLink>().Where("project_id", project_id).Count(repo.conn());
}

Result<std::map<std::string, int64_t>> ProjectUnitZadavuCounts(const Repository& repo,
                                                               std::string_view project_id) {
  std::map<std::string, int64_t> out;
  // DISTINCT makes a canvas linked twice to one chapter count once, while a canvas linked to two
  // chapters counts in both. Links (u1, z1), (u1, z1), (u1, z2), (u2, z1) give u1 = 2 and u2 = 1,
  // so the sum over the map can exceed the number of canvases.
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      "SELECT \"unit_id\" AS \"key\", COUNT(DISTINCT \"zadavu_id\") AS \"count\" FROM "
      "\"zadavu_unit_links\" WHERE \"project_id\" = ? GROUP BY \"unit_id\"",
      {project_id}, [&](const sqldb::Stmt& st) -> Status {
        out[std::string(st.Text(0))] = st.Int64(1);
        return Ok();
      }));
  return out;
}

// Each counter is a scalar subquery, so the statement yields exactly one row even when no table
// knows the project. COUNT is then 0, and COALESCE turns the NULL that SUM gives over no rows into
// 0. The numbered ?1 lets one bound value serve all the subqueries.
std::string_view ProjectOverviewMetricsStatement() {
  static constexpr std::string_view kSql =
      "SELECT "
      "(SELECT COUNT(*) FROM \"project_units\" WHERE \"project_id\" = ?1), "
      // A project's chapters are few; the status index holds every
      // project's completed ones.
      "(SELECT COUNT(*) FROM \"project_units\" WHERE \"project_id\" = ?1 AND +\"status\" = "
      "'completed'), "
      "(SELECT COALESCE(SUM(\"word_count\"), 0) FROM \"project_units\" WHERE \"project_id\" = "
      "?1), "
      "(SELECT COUNT(*) FROM \"project_units\" WHERE \"project_id\" = ?1 AND \"word_count\" = 0), "
      "(SELECT COUNT(*) FROM \"project_units\" u WHERE u.\"project_id\" = ?1 AND u.\"status\" <> "
      "'draft' AND NOT EXISTS (SELECT 1 FROM \"shots\" s WHERE s.\"project_id\" = u.\"project_id\" "
      "AND s.\"unit_id\" = u.\"id\")), "
      "(SELECT COUNT(*) FROM \"zadavu_projects\" WHERE \"project_id\" = ?1), "
      "(SELECT COUNT(*) FROM \"project_asset_links\" WHERE \"project_id\" = ?1), "
      "(SELECT COUNT(*) FROM \"shots\" WHERE \"project_id\" = ?1), "
      "(SELECT COUNT(*) FROM \"project_asset_candidates\" WHERE \"project_id\" = ?1 AND "
      "\"status\" = 'pending_confirmation'), "
      "(SELECT COUNT(DISTINCT \"shot_id\") FROM \"shot_artifacts\" WHERE \"project_id\" = ?1 AND "
      "\"type\" = 'storyboard' AND \"selected\" = 1 AND \"status\" = 'ready'), "
      "(SELECT COUNT(DISTINCT \"shot_id\") FROM \"shot_artifacts\" WHERE \"project_id\" = ?1 AND "
      "\"type\" = 'action_board' AND \"selected\" = 1 AND \"status\" = 'ready'), "
      "(SELECT COUNT(DISTINCT \"shot_id\") FROM \"shot_artifacts\" WHERE \"project_id\" = ?1 AND "
      "\"type\" = 'video' AND \"selected\" = 1 AND \"status\" = 'ready'), "
      // A render started on one of the project's canvases carries the
      // canvas id, so the canvases count as the project here, as they do
      // when a deletion looks for active tasks. The renders are walked on
      // the type index: they are a few of the workspace's tasks, where a
      // project holds thousands of image and video tasks, each of which
      // the project index would look up again. The unary plus keeps the
      // status index out ("succeeded" is most of the workspace) and the
      // project's from competing with the type's.
      "(SELECT COUNT(*) FROM \"tasks\" WHERE \"type\" = 'timeline_render' AND +\"status\" = "
      "'succeeded' AND (+\"project_id\" = ?1 OR +\"project_id\" IN (SELECT \"id\" FROM "
      "\"zadavu_projects\" WHERE \"project_id\" = ?1))), "
      "(SELECT COUNT(*) FROM \"shot_artifacts\" WHERE \"project_id\" = ?1 AND +\"status\" = "
      "'stale')";
  // The view points at a string literal, so callers may keep it for as long as the program runs.
  return kSql;
}

Result<ProjectOverviewMetrics> ProjectOverviewMetricsOf(const Repository& repo,
                                                        std::string_view project_id) {
  ProjectOverviewMetrics m;
  // Entry i receives column i of the statement: column 4 is the count of chapters without shots,
  // column 10 the 'action_board' count that fills ready_previz_count. All columns are integers, so
  // a subquery inserted in the middle would shift the later counters without raising an error.
  int64_t* const fields[] = {&m.unit_count,
                             &m.completed_unit_count,
                             &m.total_word_count,
                             &m.units_without_text,
                             &m.units_without_shots,
                             &m.zadavu_count,
                             &m.asset_count,
                             &m.shot_count,
                             &m.pending_candidate_count,
                             &m.ready_storyboard_count,
                             &m.ready_previz_count,
                             &m.ready_video_count,
                             &m.timeline_render_succeeded_count,
                             &m.stale_artifact_count};
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      ProjectOverviewMetricsStatement(), {project_id}, [&](const sqldb::Stmt& st) -> Status {
        // The array's size sets how many columns are read, so a new counter needs both a subquery
        // and an entry at the same index.
        for (int i = 0; i < static_cast<int>(std::size(fields)); ++i) *fields[i] = st.Int64(i);
        return Ok();
      }));
  return m;
}

Result<std::vector<ProjectOverviewUnitRow>> ProjectOverviewUnits(const Repository& repo,
                                                                 std::string_view project_id,
                                                                 int limit) {
  // An out-of-range limit is replaced, not clamped: 21 gives 8 chapters, not 20.
  if (limit < 1 || limit > 20) limit = 8;
  std::vector<ProjectOverviewUnitRow> out;
  // The counts are correlated subqueries so that each chapter stays one row. Joining the three
  // tables instead would multiply their rows: 3 shots and 2 candidates would make 6 rows for one
  // chapter, and LIMIT would then cut rows rather than chapters.
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      "SELECT u.\"id\", u.\"project_id\", u.\"parent_id\", u.\"kind\", u.\"title\", "
      "u.\"word_count\", u.\"status\", u.\"position\", u.\"created_at\", u.\"updated_at\", "
      "(SELECT COUNT(*) FROM \"shots\" s WHERE s.\"project_id\" = u.\"project_id\" AND "
      "s.\"unit_id\" = u.\"id\"), "
      "(SELECT COUNT(*) FROM \"project_asset_candidates\" c WHERE c.\"project_id\" = "
      "u.\"project_id\" AND c.\"unit_id\" = u.\"id\"), "
      "(SELECT COUNT(DISTINCT l.\"zadavu_id\") FROM \"zadavu_unit_links\" l WHERE "
      "l.\"project_id\" = u.\"project_id\" AND l.\"unit_id\" = u.\"id\") "
      "FROM \"project_units\" u WHERE u.\"project_id\" = ? ORDER BY u.\"position\" ASC, "
      "u.\"created_at\" ASC LIMIT ?",
      {project_id, limit}, [&](const sqldb::Stmt& st) -> Status {
        ProjectOverviewUnitRow& row = out.emplace_back();
        row.unit.id = st.Text(0);
        row.unit.project_id = st.Text(1);
        // Unlike ProjectUnitSummaries, this list does carry the parent.
        row.unit.parent_id = st.Text(2);
        row.unit.kind = st.Text(3);
        row.unit.title = st.Text(4);
        row.unit.word_count = static_cast<int>(st.Int64(5));
        row.unit.status = st.Text(6);
        row.unit.position = static_cast<int>(st.Int64(7));
        // A stored time that does not parse ends the read with an error; the chapter is not
        // skipped, and the rows gathered so far are not returned.
        ZX_ASSIGN_OR_RETURN(row.unit.created_at, ParseTime(st.Text(8)));
        ZX_ASSIGN_OR_RETURN(row.unit.updated_at, ParseTime(st.Text(9)));
        row.shot_count = st.Int64(10);
        row.candidate_count = st.Int64(11);
        row.zadavu_count = st.Int64(12);
        return Ok();
      }));
  return out;
}

}  // namespace zolvex::repository
