/*
 * Holds the steps that project writes share: load and check the project first, raise its revision
 * last, and in between insert many rows or compare a stored reference. The revision functions
 * judge success by the number of changed rows, so a missing project or a stale revision becomes an
 * error that the caller must return to undo its transaction.
 */
#include "store/repository/projects/guards.h"

#include <algorithm>
#include <string>

#include "base/kernel/utf8.h"
#include "store/repository/catalogue/project_store.h"

namespace zolvex::repository {

Result<model::Project> OwnedProjectTx(const Repository& tx, std::string_view user_id,
                                      std::string_view project_id) {
  return ProjectForUser(tx, user_id, project_id);
}

Result<model::Project> RequireActiveProjectTx(const Repository& tx, std::string_view user_id,
                                              std::string_view project_id) {
  ZX_ASSIGN_OR_RETURN(model::Project project, OwnedProjectTx(tx, user_id, project_id));
  if (project.status == kProjectStatusArchived) return Fail(kErrProjectArchived);
  return project;
}

Status BumpProjectRevisionTx(const Repository& tx, std::string_view project_id, TimePoint at) {
  ZX_ASSIGN_OR_RETURN(
      sqldb::ExecResult r,
      tx.conn().Exec(
          "UPDATE \"projects\" SET \"revision\" = \"revision\" + 1, \"updated_at\" = ? WHERE "
          "\"id\" = ?",
          {at, project_id}));
  if (r.changes != 1) return Fail(kErrNotFound);
  return Ok();
}

Status BumpProjectRevisionCASTx(const Repository& tx, std::string_view project_id,
                                int64_t expected_revision, TimePoint at) {
  ZX_ASSIGN_OR_RETURN(
      sqldb::ExecResult r,
      tx.conn().Exec("UPDATE \"projects\" SET \"revision\" = ?, \"updated_at\" = ? WHERE \"id\" = "
                     "? AND \"revision\" = ?",
                     {expected_revision + 1, at, project_id, expected_revision}));
  // A missing project ends here too, since no row matches either way; callers that need to tell
  // the two apart load the project first.
  if (r.changes != 1) return Fail(kErrProjectRevisionChanged);
  return Ok();
}

sqldb::Cond WhereExpectedPointer(std::string_view column, std::string_view expected) {
  if (!TrimSpace(expected).empty()) return sqldb::Eq(std::string(column), expected);
  // SQL equality does not match NULL, so a column that was never set needs its own test.
  return sqldb::AnyOf({sqldb::IsNull(std::string(column)), sqldb::Eq(std::string(column), "")});
}

// Expects `first` to point at `count` adjacent records of the table's type, `stride` bytes apart.
// It begins no transaction, so a caller that needs all rows or none must supply one.
Status InsertRecordsBatched(const Repository& repo, const sqldb::TableDef& table, const void* first,
                            size_t count, size_t stride) {
  constexpr size_t kRowsPerStatement = 100;
  const size_t columns = table.columns().size();
  std::string row = "(" + Placeholders(columns) + ")";
  const auto* base = static_cast<const unsigned char*>(first);
  ZX_ASSIGN_OR_RETURN(sqldb::Session session, repo.conn().Acquire());
  for (size_t start = 0; start < count; start += kRowsPerStatement) {
    // 250 records go out as 100, 100 and 50.
    const size_t n = std::min(kRowsPerStatement, count - start);
    std::string sql =
        "INSERT INTO " + sqldb::QuoteIdent(table.name()) + " (" + table.select_list() + ") VALUES ";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) sql += ", ";
      sql += row;
    }
    ZX_ASSIGN_OR_RETURN(sqldb::Stmt st, session.Prepare(sql));
    for (size_t i = 0; i < n; ++i) {
      // Parameters count from 1 across the whole statement: with 5 columns, the third row starts
      // at 2 * 5 + 1 = 11.
      sqldb::BindRecord(st, table, base + (start + i) * stride, static_cast<int>(i * columns + 1));
    }
    ZX_RETURN_IF_ERROR(st.Run());
  }
  return Ok();
}

}  // namespace zolvex::repository
