/*
 * Reads rows of `tasks` into model::Task, whole or as a narrower state read, and builds the values
 * and WHERE guards that writes on the table need. Full loads by id go through FirstTask, while the
 * state read runs its own SELECT from a column list resolved once against the table definition.
 * The SQL texts and column lookups are function-local statics, built on first call and only read
 * afterwards.
 */
#include "store/repository/tasks/task_rows.h"

#include <cstdlib>

#include "base/kernel/json.h"
#include "store/sqldb/record.h"

namespace zolvex::repository {

const std::string& TaskSelectSql() {
  static const std::string sql =
      "SELECT " + model::Task::Table().select_list() + " FROM \"tasks\" ";
  return sql;
}

Result<std::optional<model::Task>> FirstTask(const Repository& repo, std::string_view tail,
                                             std::span<const sqldb::Value> args) {
  return FirstRecord<model::Task>(repo, tail, args);
}

// A row owned by another user gives the same kErrNotFound as a missing id, so a caller that passes
// user_id cannot tell the two apart. Without user_id the row comes back whoever owns it.
Result<model::Task> LoadTaskByID(const Repository& repo, std::string_view id,
                                 std::optional<std::string_view> user_id) {
  std::optional<model::Task> task;
  if (user_id) {
    const sqldb::Value args[] = {std::string(id), std::string(*user_id)};
    ZX_ASSIGN_OR_RETURN(
        task,
        FirstTask(repo, "WHERE \"id\" = ? AND \"user_id\" = ? ORDER BY \"id\" LIMIT 1", args));
  } else {
    const sqldb::Value args[] = {std::string(id)};
    ZX_ASSIGN_OR_RETURN(task, FirstTask(repo, "WHERE \"id\" = ? ORDER BY \"id\" LIMIT 1", args));
  }
  if (!task) return Fail(kErrNotFound);
  return std::move(*task);
}

namespace {

// The columns a state is made from, their declarations found once, and the
// SELECT over them.
struct StateColumns {
  std::vector<const sqldb::Column*> columns;
  std::string sql;
};

// The select list and `columns` grow in step, so result column i belongs to columns[i]. The
// pointers lead into the table definition's own column list, which has to stay in place as long as
// this static is used.
const StateColumns& TaskStateColumns() {
  static const StateColumns cols = [] {
    static constexpr std::string_view kNames[] = {
        "id",         "user_id",          "project_id",
        "type",       "status",           "stage",
        "progress",   "operation",        "provider",
        "model",      "logical_model_id", "provider_request_id",
        "input_json", "result_json",      "error",
        "error_code", "recovery_outcome", "attempts",
        "started_at", "completed_at",     "created_at",
        "updated_at"};
    const sqldb::TableDef& table = model::Task::Table();
    StateColumns out;
    out.sql = "SELECT ";
    for (std::string_view name : kNames) {
      const int at = table.Find(name);
      if (at < 0) std::abort();  // a column renamed without this list
      // The separator depends on `columns` still being empty, so the push_back has to come after
      // it: the first name adds "id", the second adds a comma and "user_id".
      out.sql += (out.columns.empty() ? "" : ", ") + sqldb::QuoteIdent(name);
      out.columns.push_back(&table.columns()[static_cast<size_t>(at)]);
    }
    out.sql += R"( FROM "tasks" WHERE "id" = ? AND "user_id" = ? LIMIT 1)";
    return out;
  }();
  return cols;
}

}  // namespace

Result<model::Task> LoadTaskStateByID(const Repository& repo, std::string_view id,
                                      std::string_view user_id) {
  const StateColumns& cols = TaskStateColumns();
  const sqldb::Value args[] = {std::string(id), std::string(user_id)};
  std::optional<model::Task> task;
  ZX_RETURN_IF_ERROR(repo.conn().Query(cols.sql, args, [&](const sqldb::Stmt& st) -> Status {
    if (task) return Ok();
    task.emplace();
    for (size_t i = 0; i < cols.columns.size(); ++i) {
      const sqldb::Column& c = *cols.columns[i];
      // Field points into the Task emplaced above, so the value lands directly in the result. A
      // column that fails to read ends the load with its name in the error, and no half-filled
      // task is returned.
      Status read = c.ops->read(st, static_cast<int>(i), c.Field(&*task));
      if (!read) return Fail(Error::Wrap("read tasks." + c.name, read.error()));
    }
    return Ok();
  }));
  if (!task) return Fail(kErrNotFound);
  return std::move(*task);
}

Result<int64_t> CountActiveTasks(const Repository& repo, std::string_view user_id) {
  // Admission asks on every task, so the count walks only the active tasks
  // (a status index), never the user's whole history. A workspace whose
  // tasks are all the user's (three seeks on the user index show that) is
  // counted on the status index alone; any other looks each active task up
  // for its user.
  static constexpr std::string_view kSql =
      "SELECT CASE WHEN EXISTS (SELECT 1 FROM \"tasks\" WHERE \"user_id\" < ?1) OR EXISTS "
      "(SELECT 1 FROM \"tasks\" WHERE \"user_id\" > ?1) OR EXISTS (SELECT 1 FROM \"tasks\" "
      "WHERE \"user_id\" IS NULL) THEN (SELECT COUNT(*) FROM \"tasks\" WHERE \"status\" IN "
      "('queued', 'running') AND +\"user_id\" = ?1) ELSE (SELECT COUNT(*) FROM \"tasks\" WHERE "
      "\"status\" IN ('queued', 'running')) END";
  // The numbered ?1 lets one bound value serve each comparison. The + before user_id keeps SQLite
  // from using the user index for that term. With tasks of u1 and u2, a count for u1 takes the
  // filtered branch; with u1's alone, the plain status count gives the same number.
  ZX_ASSIGN_OR_RETURN(std::optional<sqldb::Value> n,
                      repo.conn().QueryValue(kSql, {std::string(user_id)}));
  return n ? n->AsInt() : 0;
}

// The column's own ops do the conversion, and they read from a field of a Task, so a blank Task
// carries the value to them.
sqldb::Value DiagnosticsValue(const std::optional<model::TaskFailureDiagnostics>& diagnostics) {
  static const sqldb::Column& column = [] {
    const sqldb::TableDef& t = model::Task::Table();
    return std::cref(t.columns()[t.Find("failure_diagnostics")]);
  }();
  model::Task holder;
  holder.failure_diagnostics = diagnostics;
  return column.ops->to_value(column.Field(&holder));
}

std::optional<model::TaskFailureDiagnostics> FirstDiagnostics(
    std::span<const std::optional<model::TaskFailureDiagnostics>> diagnostics) {
  if (diagnostics.empty()) return std::nullopt;
  return diagnostics.front();
}

// The OR is in parentheses so that a caller can join the guard with AND. Expiry is compared
// strictly: a lease ending exactly at `now` no longer counts.
SqlCondition TaskLeaseCondition(const Repository& repo, std::string_view owner, TimePoint now) {
  if (owner.empty()) return {"(\"lease_owner\" = '' OR \"lease_owner\" IS NULL)", {}};
  if (repo.SingleProcess()) return {"\"lease_owner\" = ?", {std::string(owner)}};
  return {"\"lease_owner\" = ? AND \"lease_expires_at\" > ?", {std::string(owner), now}};
}

}  // namespace zolvex::repository
