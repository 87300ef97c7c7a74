/*
 * Answers questions about logged provider calls with plain SELECT statements. The task questions
 * reduce the log to one value inside SQLite, while the receipt and root lookups map whole rows
 * through the shared select list. ImageCreateReceipt counts before it reads a row, because several
 * receipts need a decision rather than a pick. A missing row is an empty optional there, but
 * kErrNotFound in the request id and video root lookups.
 */
#include "store/repository/tasks/api_call_analytics.h"

#include <vector>

#include "base/kernel/text.h"
#include "store/sqldb/record.h"

namespace zolvex::repository {

namespace {

using model::ApiCallLog;
using sqldb::Value;

// Shared by the counts and the row read, so they judge the same set of calls; it binds the user id
// first, then the task id.
constexpr std::string_view kImageReceiptWhere =
    " FROM api_call_logs WHERE user_id = ? AND task_id = ? AND capability = 'image' AND "
    "request_kind = 'create' AND method = 'POST'";

const std::string& SelectCalls() {
  static const std::string s = "SELECT " + ApiCallLog::Table().select_list();
  return s;
}

zolvex::Result<int64_t> CountRows(const Repository& repo, const std::string& sql,
                                  std::initializer_list<Value> args) {
  ZX_ASSIGN_OR_RETURN(auto v, repo.conn().QueryValue(sql, args));
  return v ? v->AsInt() : 0;
}

}  // namespace

zolvex::Result<std::string> LatestProviderRequestIDForTask(const Repository& repo,
                                                           std::string_view task_id) {
  // The newest call, and of those at one instant the first by id, found with
  // MAX and MIN rather than a sort: a sort, even of no rows, opens a
  // temporary table on every run, and a task's view asks this on every read.
  // With MIN alone in the outer query its bare column comes from that row;
  // IS also matches calls of no time when none has one.
  static constexpr std::string_view kCalls =
      "FROM api_call_logs WHERE task_id = ?1 AND provider_request_id <> '' AND NOT (status = "
      "'failed' AND (request_kind = '' OR request_kind = 'create'))";
  // Both halves use ?1, so one bound task id serves them. The inner query repeats the filter: with
  // job-1 at 10:00 and a call without an id at 10:05, the maximum must be 10:00.
  static const std::string sql = "SELECT provider_request_id, MIN(id) " + std::string(kCalls) +
                                 " AND created_at IS (SELECT MAX(created_at) " +
                                 std::string(kCalls) + ")";
  ZX_ASSIGN_OR_RETURN(auto v, repo.conn().QueryValue(sql, {task_id}));
  // An aggregate without GROUP BY gives one row even when nothing matched, so no match shows up as
  // a null value.
  if (!v || v->is_null()) return Fail(kErrNotFound);
  return Trim(v->AsText());
}

zolvex::Result<bool> HasAPICallLogForTask(const Repository& repo, std::string_view task_id) {
  // Trim serves the blank test alone; the id is bound as given, so " t1" does not match "t1".
  if (Trim(task_id).empty()) return false;
  ZX_ASSIGN_OR_RETURN(
      int64_t n,
      CountRows(repo, "SELECT COUNT(*) FROM api_call_logs WHERE task_id = ?", {task_id}));
  return n > 0;
}

zolvex::Result<std::optional<ApiCallLog>> ImageCreateReceipt(const Repository& repo,
                                                             std::string_view user_id,
                                                             std::string_view task_id) {
  static const std::string count_sql = "SELECT COUNT(*)" + std::string(kImageReceiptWhere);
  ZX_ASSIGN_OR_RETURN(int64_t receipts, CountRows(repo, count_sql, {user_id, task_id}));
  if (receipts > 1) {
    // A missing or zero code counts as open, like a 2xx. Codes 500 and 429 leave none open, so the
    // receipt is absent; 500 and NULL leave one, so the result is ambiguous.
    static const std::string open_sql =
        count_sql +
        " AND (status_code IS NULL OR status_code = 0 OR status_code BETWEEN 200 AND 299)";
    ZX_ASSIGN_OR_RETURN(int64_t open, CountRows(repo, open_sql, {user_id, task_id}));
    if (open == 0) return std::nullopt;
    return Fail(kErrImageCreateReceiptAmbiguous);
  }
  // A single receipt is returned whatever its status code, so the caller has to look at it. Two
  // rows are enough for the size check to tell one from several.
  static const std::string rows_sql =
      SelectCalls() + std::string(kImageReceiptWhere) + " ORDER BY created_at DESC LIMIT 2";
  std::vector<Value> args{user_id, task_id};
  ZX_ASSIGN_OR_RETURN(auto rows, QueryRecords<ApiCallLog>(repo, rows_sql, args));
  if (rows.size() != 1) return std::nullopt;
  return std::move(rows.front());
}

zolvex::Result<std::optional<ApiCallLog>> VideoAPICallRoot(const Repository& repo,
                                                           const ApiCallLog& entry) {
  static const std::string base =
      SelectCalls() + " FROM api_call_logs WHERE capability = 'video' AND request_kind = 'create'";
  static const std::string by_task =
      base + " AND task_id = ? ORDER BY created_at DESC, id ASC LIMIT 1";
  static const std::string by_job = base +
                                    " AND user_id = ? AND channel_id = ? AND provider_request_id "
                                    "= ? ORDER BY created_at DESC, id ASC LIMIT 1";
  std::vector<Value> args;
  // The statement and its arguments must change together: by_task has one placeholder, by_job
  // three. A task id wins even when the entry also names a provider request.
  const std::string* sql = &by_task;
  if (!entry.task_id.empty()) {
    args = {entry.task_id};
  } else {
    sql = &by_job;
    args = {entry.user_id, entry.channel_id, entry.provider_request_id};
  }
  ZX_ASSIGN_OR_RETURN(auto rows, QueryRecords<ApiCallLog>(repo, *sql, args));
  if (rows.empty()) return Fail(kErrNotFound);
  return std::move(rows.front());
}

}  // namespace zolvex::repository
