#include "store/repository/tasks/task_reads.h"

#include <algorithm>
#include <array>

#include "base/kernel/utf8.h"
#include "store/model/project_records.h"
#include "store/model/resource_records.h"
#include "store/repository/tasks/task_rows.h"
#include "store/sqldb/record.h"

namespace zolvex::repository {
namespace {

constexpr std::array<std::string_view, 34> kSummaryColumns = {
    "id",
    "user_id",
    "route_run",
    "recovery_outcome",
    "nolt_usage_state",
    "nolt_billing_state",
    "nolt_reconcile_deadline",
    "image_job_id",
    "project_id",
    "type",
    "status",
    "stage",
    "progress",
    "prompt",
    "operation",
    "provider",
    "model",
    "input_json",
    "result_json",
    "error",
    "error_code",
    "failure_diagnostics",
    "provider_request_id",
    "provider_cancel_status",
    "provider_cancel_error",
    "provider_cancel_attempts",
    "provider_cancel_requested_at",
    "provider_cancelled_at",
    "provider_cancel_next_check_at",
    "attempts",
    "started_at",
    "completed_at",
    "created_at",
    "updated_at",
};

// How a summary column is read into a row: its reader, and where its member
// lies in a model::Task. A list reads every column of every row, so the
// member's place is found once here rather than asked of the column each
// time.
struct SummaryColumn {
  Status (*read)(const sqldb::Stmt& stmt, int column, void* field);
  size_t offset;
};

const std::vector<SummaryColumn>& SummaryColumns() {
  static const std::vector<SummaryColumn> cols = [] {
    const sqldb::TableDef& t = model::Task::Table();
    const model::Task probe;
    const auto* base = reinterpret_cast<const char*>(&probe);
    std::vector<SummaryColumn> out;
    for (std::string_view name : kSummaryColumns) {
      const sqldb::Column& c = t.columns()[t.Find(name)];
      out.push_back(
          {c.ops->read, static_cast<size_t>(static_cast<const char*>(c.Field(&probe)) - base)});
    }
    return out;
  }();
  return cols;
}

// Reads the summary columns of the statement's row into `t`.
Status ReadSummaryRow(const sqldb::Stmt& st, model::Task& t) {
  auto* base = reinterpret_cast<char*>(&t);
  int i = 0;
  for (const SummaryColumn& c : SummaryColumns()) {
    ZX_RETURN_IF_ERROR(c.read(st, i++, base + c.offset));
  }
  return Ok();
}

const std::string& SummarySelect() {
  static const std::string sql = [] {
    std::string s = "SELECT ";
    for (size_t i = 0; i < kSummaryColumns.size(); ++i) {
      if (i) s += ", ";
      s += sqldb::QuoteIdent(kSummaryColumns[i]);
    }
    return s + " FROM \"tasks\" WHERE \"user_id\" = ?";
  }();
  return sql;
}

// `limit` is the most rows the query can return: the rows are large, and
// growing the vector would move every one read so far.
Result<std::vector<model::Task>> QuerySummaries(const Repository& repo, const std::string& sql,
                                                std::span<const sqldb::Value> args, int limit) {
  std::vector<model::Task> out;
  out.reserve(static_cast<size_t>(limit));
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      sql, args, [&](const sqldb::Stmt& st) { return ReadSummaryRow(st, out.emplace_back()); }));
  return out;
}

constexpr std::string_view kNewestFirst = " ORDER BY \"created_at\" DESC, \"id\" DESC LIMIT ?";

// The page of `where` (a summary select with its conditions, `args` bound to
// them) newest first by (created_at, id), at most `limit` rows.
//
// The user's index gives the rows by time alone. Asking SQLite for the id
// order as well makes it sort each run of equal times in a temporary
// b-tree that it opens and clears for every run, which costs more than
// reading the page. So the rows are read by time, one past the page to see
// whether the last run of equal times goes on after it, each run is put in
// id order here, and a run the page's end cuts through is read again alone
// in SQL's own id order. The order here is SQLite's only while every time
// and id is a text (compared byte by byte); a page holding any other value
// is read with the whole order in SQL instead.
Result<std::vector<model::Task>> QueryNewestFirst(const Repository& repo, const std::string& where,
                                                  std::vector<sqldb::Value> args, int limit) {
  std::vector<model::Task> out;
  out.reserve(static_cast<size_t>(limit) + 1);
  // Each row's time as text, all in one buffer: a time is longer than a
  // short string, and a string each would be an allocation a row.
  std::string time_texts;
  std::vector<size_t> time_ends;
  time_texts.reserve((static_cast<size_t>(limit) + 1) * 36);
  time_ends.reserve(static_cast<size_t>(limit) + 1);
  auto time_at = [&](size_t i) {
    const size_t begin = i == 0 ? 0 : time_ends[i - 1];
    return std::string_view(time_texts).substr(begin, time_ends[i] - begin);
  };
  bool plain_texts = true;
  const int checks = static_cast<int>(kSummaryColumns.size());
  std::string sql = where;
  sql.insert(sql.find(" FROM \"tasks\""),
             ", typeof(\"created_at\") = 'text' AND typeof(\"id\") = 'text', \"created_at\"");
  sql += " ORDER BY \"created_at\" DESC LIMIT ?";
  args.emplace_back(limit + 1);
  ZX_RETURN_IF_ERROR(repo.conn().Query(sql, args, [&](const sqldb::Stmt& st) -> Status {
    if (st.Int64(checks) == 0) plain_texts = false;
    time_texts += st.Text(checks + 1);
    time_ends.push_back(time_texts.size());
    // The row past the page is read for its time alone.
    if (time_ends.size() > static_cast<size_t>(limit)) return Ok();
    return ReadSummaryRow(st, out.emplace_back());
  }));
  if (!plain_texts) {
    args.back() = limit;
    return QuerySummaries(repo, where + std::string(kNewestFirst), args, limit);
  }
  size_t kept = out.size();
  if (time_ends.size() > out.size() && !out.empty() &&
      time_at(out.size()) == time_at(out.size() - 1)) {
    // The last run goes on past the page: which of it the page holds is
    // decided by id over the whole run.
    kept = out.size() - 1;
    while (kept > 0 && time_at(kept - 1) == time_at(out.size() - 1)) --kept;
    const int run = static_cast<int>(out.size() - kept);
    args.back() = std::string(time_at(out.size() - 1));
    args.emplace_back(run);
    ZX_ASSIGN_OR_RETURN(
        std::vector<model::Task> tail,
        QuerySummaries(repo, where + " AND \"created_at\" = ? ORDER BY \"id\" DESC LIMIT ?", args,
                       run));
    out.resize(kept);
    for (model::Task& t : tail) out.push_back(std::move(t));
  }
  for (size_t begin = 0; begin < kept;) {
    size_t end = begin + 1;
    while (end < kept && time_at(end) == time_at(begin)) ++end;
    if (end - begin > 1) {
      std::sort(out.begin() + static_cast<std::ptrdiff_t>(begin),
                out.begin() + static_cast<std::ptrdiff_t>(end),
                [](const model::Task& a, const model::Task& b) { return a.id > b.id; });
    }
    begin = end;
  }
  return out;
}

constexpr std::string_view kActiveCandidate =
    "(\"status\" <> 'cancelled' AND (\"status\" <> 'failed' OR \"recovery_outcome\" IS NULL OR "
    "\"recovery_outcome\" NOT IN ('no_result', 'unrecoverable')) AND (\"status\" <> 'succeeded' "
    "OR \"type\" NOT IN ('text', 'zadavu_text')))";

int PageLimit(int limit, int fallback) { return limit >= 1 && limit <= 100 ? limit : fallback; }

// The shared body of the two paged lists: `filter` is a constant condition.
Result<std::vector<model::Task>> PageAfter(const Repository& repo, std::string_view filter,
                                           std::string_view user_id, std::string_view project_id,
                                           std::optional<TimePoint> cursor_created_at,
                                           std::string_view cursor_id, int limit) {
  std::string sql = SummarySelect();
  sql += " AND ";
  sql += filter;
  std::vector<sqldb::Value> args = {std::string(user_id)};
  std::string_view project = TrimSpace(project_id);
  if (!project.empty()) {
    sql += " AND \"project_id\" = ?";
    args.emplace_back(std::string(project));
  }
  if (cursor_created_at) {
    // The bound on the time alone lets the walk of the user's index start
    // at the cursor; within the OR, SQLite walked from the newest row on.
    sql += " AND \"created_at\" <= ? AND (\"created_at\" < ? OR \"id\" < ?)";
    args.emplace_back(*cursor_created_at);
    args.emplace_back(*cursor_created_at);
    args.emplace_back(std::string(cursor_id));
  }
  return QueryNewestFirst(repo, sql, std::move(args), PageLimit(limit, 100));
}

Status LockOwnedRowTx(const Repository& tx, std::string_view lock_sql, std::string_view user_id,
                      std::string_view row_id) {
  auto r = tx.conn().Exec(lock_sql, {std::string(user_id), std::string(row_id)});
  if (!r) return Fail(r.error());
  return Ok();
}

Status RequireOwnedActiveProjectTx(const Repository& tx, std::string_view user_id,
                                   std::string_view project_id) {
  std::string_view id = TrimSpace(project_id);
  if (id.empty()) return Fail(kErrTaskScopeNotActive);
  ZX_RETURN_IF_ERROR(LockOwnedRowTx(
      tx, "UPDATE \"projects\" SET \"id\" = \"id\" WHERE \"user_id\" = ? AND \"id\" = ?", user_id,
      id));
  ZX_ASSIGN_OR_RETURN(
      std::optional<sqldb::Value> status,
      tx.conn().QueryValue("SELECT \"status\" FROM \"projects\" WHERE \"user_id\" = ? AND \"id\" "
                           "= ? ORDER BY \"id\" LIMIT 1",
                           {std::string(user_id), std::string(id)}));
  if (!status) return Fail(kErrTaskScopeNotActive);
  const std::string text = status->AsText();
  if (text == "archived") return Fail(kErrTaskScopeArchived);
  if (text == "active") return Ok();
  return Fail(kErrTaskScopeNotActive);
}

}  // namespace

std::string_view ActiveCandidateTaskFilterSql() { return kActiveCandidate; }

Result<std::vector<model::Task>> Tasks(const Repository& repo, std::string_view user_id, int limit,
                                       std::string_view project_id, bool active_candidates_only) {
  std::string sql = SummarySelect();
  std::vector<sqldb::Value> args = {std::string(user_id)};
  std::string_view project = TrimSpace(project_id);
  if (!project.empty()) {
    sql += " AND \"project_id\" = ?";
    args.emplace_back(std::string(project));
  }
  if (active_candidates_only) {
    sql += " AND ";
    sql += kActiveCandidate;
  }
  return QueryNewestFirst(repo, sql, std::move(args), PageLimit(limit, 50));
}

Result<std::vector<model::Task>> ActiveCandidateTasksAfter(
    const Repository& repo, std::string_view user_id, std::string_view project_id,
    std::optional<TimePoint> cursor_created_at, std::string_view cursor_id, int limit) {
  return PageAfter(repo, kActiveCandidate, user_id, project_id, cursor_created_at, cursor_id,
                   limit);
}

Result<std::vector<model::Task>> TerminalTasksForUnreadableEvidenceAfter(
    const Repository& repo, std::string_view user_id, std::string_view project_id,
    std::optional<TimePoint> cursor_created_at, std::string_view cursor_id, int limit) {
  return PageAfter(repo, "\"status\" IN ('failed', 'cancelled')", user_id, project_id,
                   cursor_created_at, cursor_id, limit);
}

Result<std::map<std::string, std::string>> LatestProviderRequestIDsForTasks(
    const Repository& repo, std::span<const std::string> task_ids) {
  std::map<std::string, std::string> out;
  if (task_ids.empty()) return out;
  const sqldb::Value args[] = {JsonTextArray(task_ids)};
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      "SELECT \"task_id\", \"provider_request_id\", \"created_at\" FROM \"api_call_logs\" WHERE "
      "\"task_id\" IN (SELECT value FROM json_each(?)) AND \"provider_request_id\" <> '' AND "
      "(\"status\" <> 'failed' OR (\"request_kind\" IS NOT NULL AND \"request_kind\" <> '' AND "
      "\"request_kind\" <> 'create')) ORDER BY \"created_at\" DESC",
      args, [&](const sqldb::Stmt& st) -> Status {
        std::string task(st.Text(0));
        if (out.contains(task)) return Ok();
        std::string_view id = TrimSpace(st.Text(1));
        if (!id.empty()) out.emplace(std::move(task), std::string(id));
        return Ok();
      }));
  return out;
}

Result<std::vector<model::Task>> TasksForUser(const Repository& repo, std::string_view user_id,
                                              std::span<const std::string> task_ids) {
  if (task_ids.empty()) return std::vector<model::Task>{};
  static const std::string sql =
      TaskSelectSql() + "WHERE \"user_id\" = ? AND \"id\" IN (SELECT value FROM json_each(?))";
  const sqldb::Value args[] = {std::string(user_id), JsonTextArray(task_ids)};
  return QueryRecords<model::Task>(repo, sql, args);
}

Result<std::map<std::string, std::string>> NewestProviderRequestIDs(
    const Repository& repo, std::span<const std::string> task_ids) {
  std::map<std::string, std::string> out;
  if (task_ids.empty()) return out;
  // The single-task read's conditions joined to each listed task: the
  // newest instant by MAX, and of the calls at it the bare column of MIN(id).
  static constexpr std::string_view kCall =
      "provider_request_id <> '' AND NOT (status = 'failed' AND (request_kind = '' OR "
      "request_kind = 'create'))";
  static const std::string sql =
      "SELECT j.value, c.provider_request_id, MIN(c.id) FROM json_each(?) AS j JOIN "
      "api_call_logs AS c ON c.task_id = j.value AND " +
      std::string(kCall) +
      " AND c.created_at IS (SELECT MAX(created_at) FROM api_call_logs WHERE task_id = j.value "
      "AND " +
      std::string(kCall) + ") GROUP BY j.value";
  const sqldb::Value args[] = {JsonTextArray(task_ids)};
  ZX_RETURN_IF_ERROR(repo.conn().Query(sql, args, [&](const sqldb::Stmt& st) -> Status {
    if (st.IsNull(1)) return Ok();
    out.insert_or_assign(std::string(st.Text(0)), std::string(TrimSpace(st.Text(1))));
    return Ok();
  }));
  return out;
}

Result<std::vector<model::Task>> SuccessfulWorkflowTasksForProject(const Repository& repo,
                                                                   std::string_view user_id,
                                                                   std::string_view project_id) {
  static const std::string sql = TaskSelectSql() +
                                 "WHERE \"user_id\" = ? AND \"project_id\" = ? AND \"status\" = "
                                 "'succeeded' ORDER BY \"completed_at\" ASC, \"created_at\" ASC";
  const sqldb::Value args[] = {std::string(user_id), std::string(project_id)};
  return QueryRecords<model::Task>(repo, sql, args);
}

Result<std::vector<model::TaskLog>> TaskLogs(const Repository& repo, std::string_view user_id,
                                             std::string_view task_id) {
  static const std::string sql = "SELECT " + model::TaskLog::Table().select_list() +
                                 " FROM \"task_logs\" WHERE \"user_id\" = ? AND \"task_id\" = ? "
                                 "ORDER BY \"created_at\" ASC";
  const sqldb::Value args[] = {std::string(user_id), std::string(task_id)};
  return QueryRecords<model::TaskLog>(repo, sql, args);
}

Status RequireTaskScopeActiveTx(const Repository& tx, std::string_view user_id,
                                std::string_view scope_id) {
  if (!tx.valid()) return Fail(kErrInvalidDB);
  std::string_view scope = TrimSpace(scope_id);
  if (scope.empty()) return Ok();
  std::string_view user = TrimSpace(user_id);
  if (user.empty()) return Fail(kErrTaskScopeNotActive);
  ZX_RETURN_IF_ERROR(LockOwnedRowTx(
      tx, "UPDATE \"zadavu_projects\" SET \"id\" = \"id\" WHERE \"user_id\" = ? AND \"id\" = ?",
      user, scope));
  bool found = false;
  std::string canvas_project;
  ZX_RETURN_IF_ERROR(tx.conn().Query(
      "SELECT \"id\", \"project_id\" FROM \"zadavu_projects\" WHERE \"user_id\" = ? AND \"id\" = "
      "? ORDER BY \"id\" LIMIT 1",
      {std::string(user), std::string(scope)}, [&](const sqldb::Stmt& st) -> Status {
        found = true;
        canvas_project = std::string(TrimSpace(st.Text(1)));
        return Ok();
      }));
  if (!found) return RequireOwnedActiveProjectTx(tx, user, scope);
  if (!canvas_project.empty()) return RequireOwnedActiveProjectTx(tx, user, canvas_project);
  return Ok();
}

Status RequireTaskScopeActive(const Repository& repo, std::string_view user_id,
                              std::string_view scope_id) {
  if (!repo.valid()) return Fail(kErrInvalidDB);
  return repo.Transaction([&](const Repository& tx) -> Status {
    return RequireTaskScopeActiveTx(tx, user_id, scope_id);
  });
}

}  // namespace zolvex::repository
