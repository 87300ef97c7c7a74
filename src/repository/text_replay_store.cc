#include "repository/text_replay_store.h"

#include <string>

#include "kernel/time_text.h"
#include "sqldb/record.h"

namespace zolvex::repository {

namespace {

using model::TaskTextDelta;
using sqldb::Value;

constexpr int kMaxReadLimit = 1000;

bool IsClosedStatus(std::string_view s) {
  return s == "succeeded" || s == "failed" || s == "cancelled";
}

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

Status StoreDraft(const Repository& repo, std::string_view task_id, const std::string& draft,
                  TimePoint now) {
  auto r = repo.conn().Exec("UPDATE tasks SET text_draft = ?, updated_at = ? WHERE id = ?",
                            {draft, now, task_id});
  if (!r) return Fail(std::move(r.error()));
  return Ok();
}

}  // namespace

json::object TextReplayStatsJson(const struct TextReplayStats& stats) {
  json::object o;
  o["eventCount"] = stats.event_count;
  o["taskCount"] = stats.task_count;
  o["byteCount"] = stats.byte_count;
  if (stats.oldest_at) o["oldestAt"] = FormatRfc3339(*stats.oldest_at);
  return o;
}

zolvex::Result<TaskTextDelta> AppendTaskTextDelta(const Repository& repo, std::string_view user_id,
                                                  std::string_view task_id,
                                                  std::string_view content, TimePoint expires_at,
                                                  const TextReplayLimits& limits) {
  TaskTextDelta delta;
  ZX_RETURN_IF_ERROR(repo.Transaction([&](const Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(
        auto status, tx.conn().QueryValue("SELECT status FROM tasks WHERE id = ? AND user_id = ? "
                                          "ORDER BY id LIMIT 1",
                                          {task_id, user_id}));
    if (!status) return Fail(kErrNotFound);
    if (IsClosedStatus(status->AsText())) return Fail(kErrTextReplayTaskClosed);

    ZX_ASSIGN_OR_RETURN(auto task_rows,
                        tx.conn().QueryRows("SELECT COUNT(*), COALESCE(SUM(byte_count), 0), "
                                            "COALESCE(MAX(sequence), 0) FROM task_text_deltas "
                                            "WHERE task_id = ?",
                                            {task_id}));
    const auto& row = task_rows.rows.at(0);
    const int64_t task_events = row[0].AsInt();
    const int64_t task_bytes = row[1].AsInt();
    const int64_t max_sequence = row[2].AsInt();
    ZX_ASSIGN_OR_RETURN(auto user_bytes_value,
                        tx.conn().QueryValue("SELECT COALESCE(SUM(byte_count), 0) FROM "
                                             "task_text_deltas WHERE user_id = ?",
                                             {user_id}));
    const int64_t user_bytes = user_bytes_value ? user_bytes_value->AsInt() : 0;
    const auto n = static_cast<int64_t>(content.size());
    if (task_events + 1 > limits.max_task_events || task_bytes + n > limits.max_task_bytes ||
        user_bytes + n > limits.max_user_bytes) {
      return Fail(kErrTextReplayQuotaExceeded);
    }

    ZX_ASSIGN_OR_RETURN(delta.id, NewRepositoryID());
    delta.user_id = std::string(user_id);
    delta.task_id = std::string(task_id);
    delta.sequence = max_sequence + 1;
    delta.content = std::string(content);
    delta.byte_count = n;
    delta.created_at = tx.Now();
    delta.expires_at = expires_at;
    return sqldb::Insert(tx.conn(), delta);
  }));
  return delta;
}

zolvex::Result<std::vector<TaskTextDelta>> TaskTextDeltas(const Repository& repo,
                                                          std::string_view user_id,
                                                          std::string_view task_id,
                                                          int64_t after_sequence, int limit) {
  if (limit < 1 || limit > kMaxReadLimit) limit = kMaxReadLimit;
  static const std::string sql = "SELECT " + TaskTextDelta::Table().select_list() +
                                 " FROM task_text_deltas WHERE user_id = ? AND task_id = ? AND "
                                 "sequence > ? ORDER BY sequence LIMIT ?";
  std::vector<Value> args{user_id, task_id, after_sequence, limit};
  return QueryRecords<TaskTextDelta>(repo, sql, args);
}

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

Status CompactTaskTextDeltas(const Repository& repo, std::string_view task_id, TimePoint expires_at,
                             bool keep_draft) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(
        auto draft, tx.conn().QueryValue("SELECT text_draft FROM tasks WHERE id = ?", {task_id}));
    if (!draft) return Fail(kErrNotFound);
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

zolvex::Result<int64_t> CleanupTaskTextDeltas(const Repository& repo, TimePoint cutoff) {
  int64_t deleted = 0;
  ZX_RETURN_IF_ERROR(repo.Transaction([&](const Repository& tx) -> Status {
    const TimePoint now = tx.Now();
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
      if (task.rows.empty()) continue;
      const std::string status = task.rows[0][0].AsText();
      if (!task.rows[0][1].AsText().empty() || (status != "failed" && status != "cancelled")) {
        continue;
      }
      ZX_ASSIGN_OR_RETURN(std::string text, DeltaText(tx, id));
      ZX_RETURN_IF_ERROR(StoreDraft(tx, id, text, now));
    }
    ZX_ASSIGN_OR_RETURN(
        auto r, tx.conn().Exec("DELETE FROM task_text_deltas WHERE expires_at <= ? OR NOT EXISTS "
                               "(SELECT 1 FROM tasks WHERE tasks.id = task_text_deltas.task_id)",
                               {cutoff}));
    deleted = r.changes;
    return Ok();
  }));
  return deleted;
}

Status DeleteUserTaskTextDeltas(const Repository& repo, std::string_view user_id) {
  ZX_ASSIGN_OR_RETURN(
      auto r, repo.conn().Exec("DELETE FROM task_text_deltas WHERE user_id = ?", {user_id}));
  (void)r;
  return Ok();
}

zolvex::Result<struct TextReplayStats> TextReplayStats(const Repository& repo) {
  ZX_ASSIGN_OR_RETURN(auto rows,
                      repo.conn().QueryRows("SELECT COUNT(*), COUNT(DISTINCT task_id), "
                                            "COALESCE(SUM(byte_count), 0), MIN(created_at) FROM "
                                            "task_text_deltas"));
  struct TextReplayStats stats;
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
