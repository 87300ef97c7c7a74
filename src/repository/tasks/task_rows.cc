#include "repository/tasks/task_rows.h"

#include "kernel/json.h"
#include "sqldb/record.h"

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

SqlCondition TaskLeaseCondition(const Repository& repo, std::string_view owner, TimePoint now) {
  if (owner.empty()) return {"(\"lease_owner\" = '' OR \"lease_owner\" IS NULL)", {}};
  if (repo.SingleProcess()) return {"\"lease_owner\" = ?", {std::string(owner)}};
  return {"\"lease_owner\" = ? AND \"lease_expires_at\" > ?", {std::string(owner), now}};
}

}  // namespace zolvex::repository
