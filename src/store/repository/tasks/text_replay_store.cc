/*
 * Stores the streamed text of tasks as numbered deltas, pages them back to readers, and folds them
 * into the task's draft before they expire. Event and byte totals per task and per user are kept
 * beside the deltas, so that quota checks need not sum the history. Appends add to those totals
 * and deletes subtract from them, each in the transaction that changes the deltas, so code that
 * writes deltas any other way would put the totals out of step.
 */
#include "store/repository/tasks/text_replay_store.h"

#include <string>

#include "base/kernel/time_text.h"
#include "store/sqldb/record.h"

namespace zolvex::repository {

namespace {

using model::TaskTextDelta;
using sqldb::Value;

constexpr int kMaxReadLimit = 1000;

// "text_replay" is not in this list, so a task in that status still accepts deltas.
bool IsClosedStatus(std::string_view s) {
  return s == "succeeded" || s == "failed" || s == "cancelled";
}

// Joins the deltas in sequence order, expired or not. A task without deltas gives an empty string,
// not an error.
zolvex::Result<std::string> DeltaText(const Repository& repo, std::string_view task_id) {
  std::string text;
  ZX_RETURN_IF_ERROR(
      repo.conn().Query("SELECT content FROM task_text_deltas WHERE task_id = ? ORDER BY sequence",
                        {task_id}, [&](const sqldb::Stmt& st) -> Status {
                          text += st.Text(0);
                          return Ok();
                        }));
  return text;
}

// An id that matches no task changes nothing and still returns Ok, so callers look the task up
// first in the same transaction.
Status StoreDraft(const Repository& repo, std::string_view task_id, const std::string& draft,
                  TimePoint now) {
  auto r = repo.conn().Exec("UPDATE tasks SET text_draft = ?, updated_at = ? WHERE id = ?",
                            {draft, now, task_id});
  if (!r) return Fail(std::move(r.error()));
  return Ok();
}

// What the quota check compares with its limits: the number of deltas and the sum of their
// byte_count, for one task or one user.
struct Totals {
  int64_t events = 0;
  int64_t bytes = 0;
};

// The stored totals of a task or a user; computed from the deltas and
// stored when there is no row yet (a file written before totals were kept).
zolvex::Result<Totals> LoadTotals(const Repository& tx, std::string_view scope,
                                  std::string_view id) {
  // A stored row is taken as it stands, without checking it against the deltas.
  ZX_ASSIGN_OR_RETURN(auto stored,
                      tx.conn().QueryRows("SELECT event_count, byte_count FROM "
                                          "task_text_delta_totals WHERE scope = ? AND scope_id = ?",
                                          {scope, id}));
  if (!stored.rows.empty()) {
    return Totals{stored.rows[0][0].AsInt(), stored.rows[0][1].AsInt()};
  }
  const std::string_view count_sql =
      scope == model::kTextDeltaTotalTask
          ? "SELECT COUNT(*), COALESCE(SUM(byte_count), 0) FROM task_text_deltas WHERE task_id = ?"
          : "SELECT COUNT(*), COALESCE(SUM(byte_count), 0) FROM task_text_deltas WHERE user_id = ?";
  ZX_ASSIGN_OR_RETURN(auto counted, tx.conn().QueryRows(count_sql, {id}));
  Totals totals{counted.rows.at(0)[0].AsInt(), counted.rows.at(0)[1].AsInt()};
  // Storing the sum also gives AddToTotals the row it needs, because that function only updates
  // and never inserts.
  ZX_ASSIGN_OR_RETURN(
      auto r, tx.conn().Exec("INSERT INTO task_text_delta_totals (scope, scope_id, event_count, "
                             "byte_count) VALUES (?, ?, ?, ?)",
                             {scope, id, totals.events, totals.bytes}));
  (void)r;
  return totals;
}

// Counts one delta of `bytes` bytes. LoadTotals must have run for the same scope and id earlier in
// the transaction, or there may be no row to update and the append fails.
Status AddToTotals(const Repository& tx, std::string_view scope, std::string_view id,
                   int64_t bytes) {
  ZX_ASSIGN_OR_RETURN(
      auto r, tx.conn().Exec("UPDATE task_text_delta_totals SET event_count = event_count + 1, "
                             "byte_count = byte_count + ? WHERE scope = ? AND scope_id = ?",
                             {bytes, scope, id}));
  if (r.changes != 1) return Fail("text replay totals row missing");
  return Ok();
}

}  // namespace

// Must run inside a transaction, or a failure between the two statements would leave totals
// lowered for deltas that still exist. `condition` becomes part of the SQL text, so outside values
// belong in `args`, one for each plain ? in order. If it matches two deltas of 5 and 7 bytes in
// one task, totals of 10 events and 100 bytes become 8 and 88. A scope without a totals row is
// left alone, and LoadTotals later sums what remains. The result counts deleted deltas, not totals
// rows.
zolvex::Result<int64_t> DeleteTaskTextDeltasWhere(const Repository& tx, std::string_view condition,
                                                  std::span<const Value> args) {
  // The totals lose what the deleted rows held, before the rows go. The
  // condition is read twice, so its values are bound twice.
  const std::string cond(condition);
  const std::string subtract =
      "UPDATE task_text_delta_totals SET event_count = event_count - d.n, byte_count = "
      "byte_count - d.b FROM (SELECT 'task' AS scope, task_id AS id, COUNT(*) AS n, "
      "COALESCE(SUM(byte_count), 0) AS b FROM task_text_deltas WHERE " +
      cond +
      " GROUP BY task_id UNION ALL SELECT 'user', user_id, COUNT(*), COALESCE(SUM(byte_count), 0) "
      "FROM task_text_deltas WHERE " +
      cond +
      " GROUP BY user_id) AS d WHERE task_text_delta_totals.scope = d.scope AND "
      "task_text_delta_totals.scope_id = d.id";
  std::vector<Value> twice(args.begin(), args.end());
  twice.insert(twice.end(), args.begin(), args.end());
  ZX_ASSIGN_OR_RETURN(auto subtracted, tx.conn().Exec(subtract, twice));
  (void)subtracted;
  ZX_ASSIGN_OR_RETURN(auto deleted,
                      tx.conn().Exec("DELETE FROM task_text_deltas WHERE " + cond, args));
  return deleted.changes;
}

// `struct` is needed because a function of the same name hides the type. oldestAt is left out when
// there are no deltas.
json::object TextReplayStatsJson(const struct TextReplayStats& stats) {
  json::object o;
  o["eventCount"] = stats.event_count;
  o["taskCount"] = stats.task_count;
  o["byteCount"] = stats.byte_count;
  if (stats.oldest_at) o["oldestAt"] = FormatRfc3339(*stats.oldest_at);
  return o;
}

// Checks the task, the quota and the next sequence number, then inserts, all in one transaction. A
// task that is missing or belongs to another user gives kErrNotFound, and a finished one gives
// kErrTextReplayTaskClosed.
zolvex::Result<TaskTextDelta> AppendTaskTextDelta(const Repository& repo, std::string_view user_id,
                                                  std::string_view task_id,
                                                  std::string_view content, TimePoint expires_at,
                                                  const TextReplayLimits& limits) {
  TaskTextDelta delta;
  bool over_quota = false;
  ZX_RETURN_IF_ERROR(repo.Transaction([&](const Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(
        auto status, tx.conn().QueryValue("SELECT status FROM tasks WHERE id = ? AND user_id = ? "
                                          "ORDER BY id LIMIT 1",
                                          {task_id, user_id}));
    if (!status) return Fail(kErrNotFound);
    if (IsClosedStatus(status->AsText())) return Fail(kErrTextReplayTaskClosed);

    // Both totals are loaded before the insert. Loaded after it, a total summed from the deltas
    // would already hold the new one, and AddToTotals would count it twice.
    ZX_ASSIGN_OR_RETURN(Totals task, LoadTotals(tx, model::kTextDeltaTotalTask, task_id));
    ZX_ASSIGN_OR_RETURN(Totals user, LoadTotals(tx, model::kTextDeltaTotalUser, user_id));
    // The unique (task_id, sequence) index answers this without a scan.
    ZX_ASSIGN_OR_RETURN(auto max_sequence,
                        tx.conn().QueryValue("SELECT COALESCE(MAX(sequence), 0) FROM "
                                             "task_text_deltas WHERE task_id = ?",
                                             {task_id}));
    const auto n = static_cast<int64_t>(content.size());
    // Reaching a limit exactly is allowed. With max_task_events of 3, a task holding 2 events
    // accepts another (3 > 3 is false) and then refuses the next (4 > 3). The user is limited by
    // bytes only, not by events.
    if (task.events + 1 > limits.max_task_events || task.bytes + n > limits.max_task_bytes ||
        user.bytes + n > limits.max_user_bytes) {
      // Committed without the delta, so totals summed just now are kept
      // and the next refused append does not sum the history again.
      over_quota = true;
      return Ok();
    }

    ZX_ASSIGN_OR_RETURN(delta.id, NewRepositoryID());
    delta.user_id = std::string(user_id);
    delta.task_id = std::string(task_id);
    // An empty history yields 0, so the first delta gets 1; after a highest sequence of 7 the next
    // gets 8. Numbering starts again at 1 once a task's deltas have all been deleted.
    delta.sequence = (max_sequence ? max_sequence->AsInt() : 0) + 1;
    delta.content = std::string(content);
    delta.byte_count = n;
    delta.created_at = tx.Now();
    delta.expires_at = expires_at;
    ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), delta));
    ZX_RETURN_IF_ERROR(AddToTotals(tx, model::kTextDeltaTotalTask, task_id, n));
    return AddToTotals(tx, model::kTextDeltaTotalUser, user_id, n);
  }));
  if (over_quota) return Fail(kErrTextReplayQuotaExceeded);
  return delta;
}

// `after_sequence` is exclusive: passing 7 returns deltas from 8 on, so a reader pages by passing
// the last sequence it received. A wrong user or task gives an empty list, not an error.
zolvex::Result<std::vector<TaskTextDelta>> TaskTextDeltas(const Repository& repo,
                                                          std::string_view user_id,
                                                          std::string_view task_id,
                                                          int64_t after_sequence, int limit) {
  // A limit out of range becomes the maximum instead of an error: both 0 and 5000 read up to 1000
  // rows.
  if (limit < 1 || limit > kMaxReadLimit) limit = kMaxReadLimit;
  static const std::string sql = "SELECT " + TaskTextDelta::Table().select_list() +
                                 " FROM task_text_deltas WHERE user_id = ? AND task_id = ? AND "
                                 "sequence > ? ORDER BY sequence LIMIT ?";
  std::vector<Value> args{user_id, task_id, after_sequence, limit};
  return QueryRecords<TaskTextDelta>(repo, sql, args);
}

// The status test in the WHERE clause makes completion happen once. A second call finds
// 'succeeded', changes no row and returns false, as do an unknown id and another user's task. The
// same UPDATE clears the draft and releases the lease.
zolvex::Result<bool> CompleteTextReplayTask(const Repository& repo, std::string_view user_id,
                                            std::string_view task_id, std::string_view result_json,
                                            TimePoint completed_at) {
  ZX_ASSIGN_OR_RETURN(
      auto r,
      repo.conn().Exec("UPDATE tasks SET status = 'succeeded', stage = '已完成', progress = 100, "
                       "result_json = ?, text_draft = '', error = '', completed_at = ?, "
                       "lease_owner = '', lease_expires_at = NULL, updated_at = ? WHERE id = ? AND "
                       "user_id = ? AND status = 'text_replay'",
                       {result_json, completed_at, completed_at, task_id, user_id}));
  return r.changes == 1;
}

// Deletes nothing itself: it gives the task's deltas a new expiry, and CleanupTaskTextDeltas
// removes them once its cutoff reaches that time.
Status CompactTaskTextDeltas(const Repository& repo, std::string_view task_id, TimePoint expires_at,
                             bool keep_draft) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(
        auto draft, tx.conn().QueryValue("SELECT text_draft FROM tasks WHERE id = ?", {task_id}));
    if (!draft) return Fail(kErrNotFound);
    // A draft that already has text is kept, never overwritten by the joined deltas.
    if (keep_draft && draft->AsText().empty()) {
      ZX_ASSIGN_OR_RETURN(std::string text, DeltaText(tx, task_id));
      ZX_RETURN_IF_ERROR(StoreDraft(tx, task_id, text, tx.Now()));
    }
    ZX_ASSIGN_OR_RETURN(
        auto r, tx.conn().Exec("UPDATE task_text_deltas SET expires_at = ? WHERE task_id = ?",
                               {expires_at, task_id}));
    (void)r;
    return Ok();
  });
}

// Saves the text of abandoned tasks as their draft, then deletes expired deltas and those whose
// task is gone. The order matters, since the draft is built from the rows about to be deleted.
zolvex::Result<int64_t> CleanupTaskTextDeltas(const Repository& repo, TimePoint cutoff) {
  int64_t deleted = 0;
  ZX_RETURN_IF_ERROR(repo.Transaction([&](const Repository& tx) -> Status {
    const TimePoint now = tx.Now();
    // The ids are collected first, so the reads and draft updates below run after this query has
    // finished.
    std::vector<std::string> task_ids;
    ZX_RETURN_IF_ERROR(
        tx.conn().Query("SELECT DISTINCT task_id FROM task_text_deltas WHERE expires_at <= ?",
                        {cutoff}, [&](const sqldb::Stmt& st) -> Status {
                          task_ids.emplace_back(st.Text(0));
                          return Ok();
                        }));
    for (const std::string& id : task_ids) {
      ZX_ASSIGN_OR_RETURN(
          auto task,
          tx.conn().QueryRows("SELECT status, text_draft FROM tasks WHERE id = ?", {id}));
      // With no task there is nowhere to put a draft; the NOT EXISTS part of the delete takes
      // these deltas.
      if (task.rows.empty()) continue;
      const std::string status = task.rows[0][0].AsText();
      // A "text_replay" task the page never completed is as abandoned as
      // a failed one: its streamed text is all that is left of it.
      if (!task.rows[0][1].AsText().empty() ||
          (status != "failed" && status != "cancelled" && status != "text_replay")) {
        continue;
      }
      // The draft takes all the task's deltas, including those not yet expired, while the delete
      // below removes only the expired ones.
      ZX_ASSIGN_OR_RETURN(std::string text, DeltaText(tx, id));
      ZX_RETURN_IF_ERROR(StoreDraft(tx, id, text, now));
    }
    const Value args[] = {cutoff};
    // The subquery names task_text_deltas.task_id in full to tie it to the outer row. Deltas of a
    // vanished task go whatever their expiry.
    ZX_ASSIGN_OR_RETURN(deleted, DeleteTaskTextDeltasWhere(
                                     tx,
                                     "expires_at <= ? OR NOT EXISTS (SELECT 1 FROM tasks WHERE "
                                     "tasks.id = task_text_deltas.task_id)",
                                     args));
    return Ok();
  }));
  return deleted;
}

// The user's totals row is lowered, not removed, so a later append finds it and counts on from
// there.
Status DeleteUserTaskTextDeltas(const Repository& repo, std::string_view user_id) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    const Value args[] = {std::string(user_id)};
    ZX_ASSIGN_OR_RETURN(int64_t n, DeleteTaskTextDeltasWhere(tx, "user_id = ?", args));
    (void)n;
    return Ok();
  });
}

zolvex::Result<struct TextReplayStats> TextReplayStats(const Repository& repo) {
  ZX_ASSIGN_OR_RETURN(auto rows,
                      repo.conn().QueryRows("SELECT COUNT(*), COUNT(DISTINCT task_id), "
                                            "COALESCE(SUM(byte_count), 0), MIN(created_at) FROM "
                                            "task_text_deltas"));
  struct TextReplayStats stats;
  // An aggregate without GROUP BY yields one row even over an empty table, so at(0) holds. The
  // counts are then 0 and MIN is NULL, which leaves oldest_at unset.
  const auto& row = rows.rows.at(0);
  stats.event_count = row[0].AsInt();
  stats.task_count = row[1].AsInt();
  stats.byte_count = row[2].AsInt();
  if (!row[3].is_null()) {
    ZX_ASSIGN_OR_RETURN(stats.oldest_at, ParseTime(row[3].AsText()));
  }
  return stats;
}

}  // namespace zolvex::repository
