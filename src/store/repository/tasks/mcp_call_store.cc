/*
 * Stores finished tool calls and prices the newest ones when they are read. Recording works on a
 * copy inside one transaction, and the caller's object changes only after that has succeeded.
 * Reading sums settled quota per task and route run in one query, then divides by the rate kept on
 * each call. The run saved with each task links the two: a call is priced by the run that was
 * current when it was recorded.
 */
#include "store/repository/tasks/mcp_call_store.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "store/model/task_records.h"
#include "store/sqldb/query.h"

namespace zolvex::repository {
namespace {

// Both tests must pass: a local task is not billable whatever its type, nor a media transform
// whatever its provider.
bool Billable(std::string_view provider, std::string_view type) {
  return provider != "local" && type != "zadavu_media_transform";
}

// Rows arrive in id order, so the model names follow task ids and not the caller's order. Another
// user's task is not matched and counts as missing.
Status CompleteFromTasks(const Repository& tx, model::MCPCall& call,
                         const std::vector<std::string>& task_ids) {
  // The ids travel as one JSON array, so the SQL text stays the same for any number of them.
  const sqldb::Value args[] = {call.user_id, JsonTextArray(task_ids)};
  static constexpr std::string_view sql =
      "SELECT id, type, provider, model, route_run FROM tasks WHERE user_id = ? AND id IN "
      "(SELECT value FROM json_each(?)) ORDER BY id ASC";
  std::vector<std::string> models;
  size_t found = 0;
  bool any_billable = false;
  ZX_RETURN_IF_ERROR(tx.conn().Query(sql, args, [&](const sqldb::Stmt& st) -> Status {
    ++found;
    call.tasks.push_back({std::string(st.Text(0)), static_cast<int>(st.Int64(4))});
    std::string model(st.Text(3));
    if (!model.empty() && std::find(models.begin(), models.end(), model) == models.end()) {
      models.push_back(std::move(model));
    }
    if (Billable(st.Text(2), st.Text(1))) any_billable = true;
    return Ok();
  }));
  std::string joined;
  for (const std::string& m : models) {
    if (!joined.empty()) joined += model::kMCPModelNameSeparator;
    joined += m;
  }
  call.model_name = std::move(joined);
  // With an id missing (or repeated) the recorder's own billing stands.
  if (found == task_ids.size()) {
    // Ids {a, a} match one row, so found is 1 against a size of 2 and this step is skipped.
    call.billing = std::string(any_billable ? model::kMCPBillingTasks : model::kMCPBillingNone);
  }
  return Ok();
}

}  // namespace

Status RecordMCPCall(const Repository& repo, model::MCPCall& call,
                     const std::vector<std::string>& task_ids) {
  model::MCPCall work = call;
  ZX_RETURN_IF_ERROR(repo.Transaction([&](const Repository& tx) -> Status {
    if (!task_ids.empty()) ZX_RETURN_IF_ERROR(CompleteFromTasks(tx, work, task_ids));
    auto inserted = sqldb::InsertRecord(tx.conn(), model::MCPCall::Table(), &work);
    if (!inserted) return Fail(inserted.error());
    // SQLite keeps this value per connection, so it has to be read on the transaction's own
    // connection before any other insert there.
    ZX_ASSIGN_OR_RETURN(auto rowid, tx.conn().QueryValue("SELECT last_insert_rowid()"));
    if (!rowid) return Fail("record MCP call: no row id after insert");
    work.id = rowid->AsInt();
    // SQLite takes OFFSET only after a LIMIT, and -1 means no limit. With 201 rows the newest 200
    // are skipped and one is deleted; the id settles equal times.
    auto pruned = tx.conn().Exec(
        "DELETE FROM mcp_calls WHERE id IN (SELECT id FROM mcp_calls WHERE user_id = ?"
        " ORDER BY created_at DESC, id DESC LIMIT -1 OFFSET ?)",
        {work.user_id, kMCPCallHistoryLimit});
    if (!pruned) return Fail(pruned.error());
    return Ok();
  }));
  call = std::move(work);
  return Ok();
}

Result<std::vector<model::MCPCall>> RecentMCPCalls(const Repository& repo,
                                                   const std::string& user_id) {
  ZX_ASSIGN_OR_RETURN(std::vector<model::MCPCall> calls, sqldb::Query<model::MCPCall>()
                                                             .Where("user_id", user_id)
                                                             .OrderByDesc("created_at")
                                                             .OrderByDesc("id")
                                                             .Limit(kMCPRecentLimit)
                                                             .All(repo.conn()));
  std::vector<std::string> task_ids;
  for (const model::MCPCall& c : calls) {
    for (const model::MCPTaskRun& t : c.tasks) task_ids.push_back(t.id);
  }
  if (task_ids.empty()) return calls;
  // ?1 is the user, ?2 to ?4 the finished statuses, ?5 the ids. A run counts once its task has
  // moved to another run or has finished. COUNT(s.settled_quota) skips NULL, so an attempt without
  // a submission also leaves its group without a value.
  const sqldb::Value args[] = {user_id, model::kTaskStatusSucceeded, model::kTaskStatusFailed,
                               model::kTaskStatusCancelled, JsonTextArray(task_ids)};

  // A group whose attempts are not all settled has no value.
  static constexpr std::string_view sql =
      "SELECT ra.task_id, ra.route_run,"
      " CASE WHEN COUNT(*) = COUNT(s.settled_quota) THEN SUM(s.settled_quota) END"
      " FROM route_attempts ra"
      " JOIN tasks t ON t.id = ra.task_id AND t.user_id = ?1"
      " LEFT JOIN image_submissions s"
      " ON s.attempt_id = ra.id AND s.task_id = ra.task_id AND s.user_id = ?1"
      " WHERE ra.task_id IN (SELECT value FROM json_each(?5))"
      " AND (ra.route_run <> t.route_run OR t.status IN (?2, ?3, ?4))"
      " GROUP BY ra.task_id, ra.route_run";
  // An absent key means the run is unfinished or has no attempts, an empty value that some attempt
  // is unsettled; either leaves the cost unknown.
  std::map<std::pair<std::string, int64_t>, std::optional<int64_t>> settled;
  ZX_RETURN_IF_ERROR(repo.conn().Query(sql, args, [&](const sqldb::Stmt& st) -> Status {
    std::optional<int64_t> sum;
    if (!st.IsNull(2)) sum = st.Int64(2);
    settled[{std::string(st.Text(0)), st.Int64(1)}] = sum;
    return Ok();
  }));

  for (model::MCPCall& c : calls) {
    if (c.billing != model::kMCPBillingTasks || c.tasks.empty()) continue;
    int64_t sum = 0;
    bool known = true;
    for (const model::MCPTaskRun& t : c.tasks) {
      auto it = settled.find({t.id, t.run});
      if (it == settled.end() || !it->second) {
        known = false;
        break;
      }
      sum += *it->second;
    }
    // Without a rate a sum of 0 is still 0 yuan, while any other sum has no cost; the 1.0 below
    // only avoids dividing by zero. A sum of 250 at 100 per yuan gives 2.5.
    if (!known || (c.quota_per_yuan <= 0 && sum != 0)) continue;
    double per_yuan = c.quota_per_yuan > 0 ? static_cast<double>(c.quota_per_yuan) : 1.0;
    c.amount_cny = static_cast<double>(sum) / per_yuan;
  }
  return calls;
}

}  // namespace zolvex::repository
