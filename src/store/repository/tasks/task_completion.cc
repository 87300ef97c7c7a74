/*
 * Writes the end of a task as guarded UPDATE statements and offers simple loads and counts beside
 * them. The worker's two writes put the lease condition and the expected status into the WHERE
 * clause, so check and write are one step and the number of changed rows tells whether the caller
 * still owned the task. SaveTaskCompletion turns a miss into an error, which also stops its result
 * rows; the terminal write and the cancel report it as false. The SQL uses positional
 * placeholders, so the argument lists must follow the order of the text.
 */
#include "store/repository/tasks/task_completion.h"

#include <string>

namespace zolvex::repository {

Status SaveTaskCompletion(const Repository& repo, const model::Task& task,
                          std::string_view expected_status, std::vector<model::Result> results) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    // Read once, so the lease is judged at the same instant that is stored as updated_at.
    const TimePoint now = tx.Now();
    SqlCondition guard = TaskLeaseCondition(tx, task.lease_owner, now);
    std::string sql =
        "UPDATE \"tasks\" SET \"status\" = ?, \"stage\" = ?, \"progress\" = ?, "
        "\"result_json\" = ?, \"input_json\" = ?, \"workflow_source_cipher\" = ?, "
        "\"text_draft\" = ?, \"error\" = ?, \"error_code\" = ?, \"failure_diagnostics\" = ?, "
        "\"recovery_outcome\" = ?, \"next_poll_at\" = ?, \"completed_at\" = ?, \"updated_at\" = ? "
        "WHERE ";
    sql += guard.sql;
    sql += " AND \"id\" = ? AND \"status\" = ?";
    // 14 values for the SET list come first, then those of the lease guard, then id and status, in
    // the order the SQL was put together. A new column needs its placeholder and its value at the
    // same position.
    std::vector<sqldb::Value> args = {
        task.status,           task.stage,
        task.progress,         task.result_json,
        task.input_json,       task.workflow_source_cipher,
        task.text_draft,       task.error,
        task.error_code,       DiagnosticsValue(task.failure_diagnostics),
        task.recovery_outcome, task.next_poll_at,
        task.completed_at,     now};
    for (sqldb::Value& v : guard.args) args.push_back(std::move(v));
    args.emplace_back(task.id);
    args.emplace_back(std::string(expected_status));
    ZX_ASSIGN_OR_RETURN(sqldb::ExecResult r, tx.conn().Exec(sql, args));
    // Must come before the inserts: a worker that lost the task returns here and adds no results.
    // An insert that fails later returns its error from the transaction, so the task is not left
    // finished with half its results.
    if (r.changes != 1) return Fail(kErrTaskStateChanged);
    for (model::Result& result : results) ZX_RETURN_IF_ERROR(Create(tx, result));
    return Ok();
  });
}

// A single statement, so it needs no transaction. The lease is judged against the repository's
// clock, while completed_at and updated_at both take the caller's completed_at.
Result<bool> UpdateTaskTerminalState(const Repository& repo, const TerminalState& s) {
  std::optional<model::TaskFailureDiagnostics> first = FirstDiagnostics(s.diagnostics);
  SqlCondition guard = TaskLeaseCondition(repo, s.lease_owner, repo.Now());
  std::string sql =
      "UPDATE \"tasks\" SET \"status\" = ?, \"stage\" = ?, \"error\" = ?, \"error_code\" = ?, "
      "\"completed_at\" = ?, \"failure_diagnostics\" = ?, \"lease_owner\" = '', "
      "\"lease_expires_at\" = NULL, \"updated_at\" = ?";
  // Optional eighth placeholder after the seven fixed ones; the matching argument is added under
  // the same condition below, before the guard's. Without it the column is not in the statement
  // and keeps its value.
  if (s.recovery_outcome) sql += ", \"recovery_outcome\" = ?";
  sql += " WHERE ";
  sql += guard.sql;
  sql += " AND \"id\" = ? AND \"status\" = ?";
  std::vector<sqldb::Value> args = {std::string(s.status), std::string(s.stage),
                                    std::string(s.error),  std::string(s.error_code),
                                    s.completed_at,        DiagnosticsValue(first),
                                    s.completed_at};
  if (s.recovery_outcome) args.emplace_back(*s.recovery_outcome);
  for (sqldb::Value& v : guard.args) args.push_back(std::move(v));
  args.emplace_back(std::string(s.task_id));
  args.emplace_back(std::string(s.expected_status));
  ZX_ASSIGN_OR_RETURN(sqldb::ExecResult r, repo.conn().Exec(sql, args));
  return r.changes == 1;
}

Result<bool> CancelTaskIfStatus(const Repository& repo, std::string_view user_id,
                                std::string_view task_id, std::string_view expected_status,
                                TimePoint cancelled_at) {
  // The numbered parameters let one time fill both completed_at and updated_at. Emptying the lease
  // owner together with the status change makes a late write of the worker miss its guard.
  ZX_ASSIGN_OR_RETURN(
      sqldb::ExecResult r,
      repo.conn().Exec(
          "UPDATE \"tasks\" SET \"status\" = 'cancelled', \"stage\" = '任务已取消', \"error\" = "
          "'任务已取消', \"completed_at\" = ?1, \"updated_at\" = ?1, \"lease_owner\" = '', "
          "\"lease_expires_at\" = NULL WHERE \"id\" = ?2 AND \"user_id\" = ?3 AND \"status\" = ?4",
          {cancelled_at, std::string(task_id), std::string(user_id),
           std::string(expected_status)}));
  return r.changes == 1;
}

Status CleanupDuplicateTaskPayloads(const Repository& repo) {
  return repo.Transaction([](const Repository& tx) -> Status {
    // Length alone selects the rows: a payload of 4000 characters stays, one of 4001 is emptied.
    // The log rows remain, and a second run finds nothing to do because an empty payload has
    // length 0.
    auto r = tx.conn().Exec(
        "UPDATE \"task_logs\" SET \"payload\" = '' WHERE length(\"payload\") > 4000");
    if (!r) return Fail(r.error());
    return Ok();
  });
}

Result<model::Task> Task(const Repository& repo, std::string_view task_id) {
  return LoadTaskByID(repo, task_id);
}

Result<model::Task> TaskForUser(const Repository& repo, std::string_view user_id,
                                std::string_view task_id) {
  // The user id becomes part of the look-up, so another user's task reads as not found.
  return LoadTaskByID(repo, task_id, user_id);
}

Result<std::vector<model::Task>> AllTasks(const Repository& repo) {
  // No filter and no limit: the whole table is loaded into memory, all users included.
  return QueryRecords<model::Task>(repo, TaskSelectSql(), {});
}

Result<int64_t> ActiveTaskCountForUser(const Repository& repo, std::string_view user_id) {
  return CountActiveTasks(repo, user_id);
}

Result<int64_t> ActiveTaskCountForProjectIDs(const Repository& repo, std::string_view user_id,
                                             std::span<const std::string> project_ids) {
  // Answers without a query, since no task can belong to an empty list.
  if (project_ids.empty()) return int64_t{0};
  // The ids travel as one JSON text that json_each unfolds, so the statement has two placeholders
  // however long the list is. IN tests membership, so a project listed twice does not count its
  // tasks twice.
  ZX_ASSIGN_OR_RETURN(
      std::optional<sqldb::Value> n,
      repo.conn().QueryValue(
          "SELECT COUNT(*) FROM \"tasks\" WHERE \"user_id\" = ? AND \"project_id\" IN (SELECT "
          "value FROM json_each(?)) AND \"status\" IN ('queued', 'running')",
          {std::string(user_id), JsonTextArray(project_ids)}));
  return n ? n->AsInt() : 0;
}

}  // namespace zolvex::repository
