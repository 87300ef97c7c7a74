#include "store/repository/tasks/media_recovery_store.h"

#include <string>

#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "store/model/task_records.h"
#include "store/repository/tasks/task_lease_condition.h"
#include "store/repository/tasks/task_rows.h"
#include "store/sqldb/record.h"

namespace zolvex::repository {

namespace {

using model::Task;
using sqldb::Value;

constexpr std::string_view kProbeTaskID = "__evidence_health_probe__";

constexpr std::string_view kPollDue = "(next_poll_at IS NULL OR next_poll_at <= ?)";

bool BlankOrAbsent(const std::optional<std::string>& s) { return !s || Trim(*s).empty(); }
bool UsageOpen(const std::string& s) {
  std::string v = ToLowerAscii(Trim(s));
  return v == "pending" || v == "reserved";
}

Status RunExec(const Repository& repo, std::string_view sql, std::span<const Value> args) {
  auto r = repo.conn().Exec(sql, args);
  if (!r) return Fail(std::move(r.error()));
  return Ok();
}

// One guarded finish write: `set` and its values come first, then the lease,
// task, owner, status and route run guard.
Status FinishRecovery(const Repository& repo, const Task& task, std::string set,
                      std::vector<Value> args) {
  std::string sql = "UPDATE tasks SET " + set + " WHERE ";
  AppendTaskLeaseCondition(repo, task.lease_owner, sql, args);
  sql += " AND id = ? AND user_id = ? AND status = 'failed' AND route_run = ?";
  args.emplace_back(task.id);
  args.emplace_back(task.user_id);
  args.emplace_back(task.route_run);
  ZX_ASSIGN_OR_RETURN(auto r, repo.conn().Exec(sql, args));
  if (r.changes != 1) return Fail(kErrTaskStateChanged);
  return Ok();
}

std::string CommonFinishSet(const Repository& repo, const std::optional<std::string>& outcome,
                            const std::optional<TimePoint>& next_poll_at,
                            std::vector<Value>& args) {
  args.emplace_back(outcome);
  args.emplace_back(next_poll_at);
  args.emplace_back(repo.Now());
  return "recovery_outcome = ?, next_poll_at = ?, updated_at = ?";
}

}  // namespace

zolvex::Result<std::map<std::string, struct ImageRecoveryEvidence>> ImageRecoveryEvidence(
    const Repository& repo, const std::vector<std::string>& task_ids) {
  std::map<std::string, struct ImageRecoveryEvidence> out;
  if (task_ids.empty()) return out;
  // One statement for the attempt, its submission and the receipt: each
  // statement outside a transaction takes and drops the file's read locks,
  // and a list asks this for every page it presents. The receipt is found
  // from the listed task (the task id index): the unary plus keeps the
  // request kind and capability indexes out, which would walk every image
  // request the workspace ever made.
  // The latest attempt is the last of the task's run and number index,
  // read backwards: the id decides only between attempts without a run or
  // a number (the unique index holds every other pair once), and ordering
  // by it as well made SQLite sort each task's attempts in a temporary
  // b-tree, so only that rare case is ordered so.
  static const std::string sql =
      "SELECT ids.value, a.id, a.route_run, a.channel_id, a.dispatch_state, a.started_at, "
      "s.attempt_id, s.user_id, s.response_accepted, k.created_at, EXISTS (SELECT 1 FROM "
      "api_call_logs l JOIN "
      "tasks ON tasks.id = l.task_id AND tasks.user_id = l.user_id WHERE l.task_id = ids.value "
      "AND +l.capability = 'image' AND +l.request_kind = 'create' AND +l.method = 'POST') FROM "
      "json_each(?) ids LEFT JOIN route_attempts a ON a.id = (SELECT CASE WHEN y.route_run IS "
      "NOT NULL AND y.attempt_number IS NOT NULL THEN y.id ELSE (SELECT x.id FROM route_attempts "
      "x WHERE x.task_id = ids.value ORDER BY x.route_run DESC, x.attempt_number DESC, x.id ASC "
      "LIMIT 1) END FROM route_attempts y WHERE y.task_id = ids.value ORDER BY y.route_run DESC, "
      "y.attempt_number DESC LIMIT 1) LEFT JOIN image_submissions s ON s.attempt_id = a.id AND "
      "s.task_id = ids.value LEFT JOIN managed_legacy_creates k ON k.attempt_id = a.id AND "
      "k.task_id = ids.value";
  const Value ids[] = {JsonTextArray(task_ids)};
  ZX_RETURN_IF_ERROR(repo.conn().Query(sql, ids, [&](const sqldb::Stmt& st) -> Status {
    const bool has_attempt = !st.IsNull(1);
    const bool has_receipt = st.Int64(10) != 0;
    if (!has_attempt && !has_receipt) return Ok();
    const std::string task_id(st.Text(0));
    struct ImageRecoveryEvidence& e = out[task_id];
    e.has_receipt = e.has_receipt || has_receipt;
    if (!has_attempt) return Ok();
    model::RouteAttempt a;
    a.id = st.Text(1);
    a.task_id = task_id;
    a.route_run = static_cast<int>(st.Int64(2));
    a.channel_id = st.Text(3);
    a.dispatch_state = st.Text(4);
    if (!st.Text(5).empty()) {
      ZX_ASSIGN_OR_RETURN(a.started_at, ParseTime(st.Text(5)));
    }
    if (!st.IsNull(6)) {
      e.submission = ImageSubmissionEvidence{std::string(st.Text(6)), task_id,
                                             std::string(st.Text(7)), st.Int64(8) != 0};
    }
    if (!st.IsNull(9) && !st.Text(9).empty()) {
      ZX_ASSIGN_OR_RETURN(TimePoint kept, ParseTime(st.Text(9)));
      e.kept_create_at = kept;
    }
    e.attempt = std::move(a);
    return Ok();
  }));
  return out;
}

bool EvidenceReadable(const Repository& repo) {
  if (!repo.valid()) return false;
  if (!ImageRecoveryEvidence(repo, {std::string(kProbeTaskID)})) return false;
  return static_cast<bool>(repo.conn().QueryRows(
      "SELECT attempt_id, task_id, user_id, response_accepted FROM image_submissions LIMIT 1"));
}

namespace {

// The failed tasks of `kind` that `work` selects and whose poll time has
// come, after `after_id` in id order. A pass starts from the rows of the
// tasks that still owe a recovery (kept by triggers, model::TaskRecoveryOwed)
// and applies the same conditions to them as they now stand, so it costs
// what is owed, not the failed history; a file without those rows is
// walked whole.
zolvex::Result<std::vector<Task>> OwedRecoveries(const Repository& repo, std::string_view kind,
                                                 const std::string& work, std::string_view after_id,
                                                 int limit) {
  std::vector<Value> args{kind, after_id, repo.Now(), limit};
  // CROSS JOIN keeps the owed rows as the outer loop.
  const std::string sql = "SELECT " + model::Task::Table().select_list() + " FROM " +
                          std::string(model::kTaskRecoveryOwedTable) +
                          " owed CROSS JOIN tasks ON tasks.id = owed.task_id WHERE owed.kind = ? "
                          "AND owed.task_id > ? AND " +
                          work + " AND " + std::string(kPollDue) + " ORDER BY owed.task_id LIMIT ?";
  auto rows = QueryRecords<Task>(repo, sql, args);
  if (rows || ToLowerAscii(rows.error().Text())
                      .find("no such table: " + std::string(model::kTaskRecoveryOwedTable)) ==
                  std::string::npos) {
    return rows;
  }
  args.erase(args.begin());
  return QueryRecords<Task>(repo,
                            TaskSelectSql() + "WHERE id > ? AND " + work + " AND " +
                                std::string(kPollDue) + " ORDER BY id LIMIT ?",
                            args);
}

}  // namespace

// The create receipt is looked up by the task's id alone (the '+' keeps the
// request kind, capability and user indexes out): SQLite, without
// statistics, took the request kind index and read every image create the
// workspace ever logged for each failed image, on every 5 s pass.
zolvex::Result<std::vector<Task>> FailedImagesForRecovery(const Repository& repo,
                                                          std::string_view after_id, int limit) {
  return OwedRecoveries(repo, model::kTaskRecoveryFailedImage, model::FailedImageRecoveryWork(),
                        after_id, limit);
}

zolvex::Result<std::vector<Task>> FailedVideosForRecovery(const Repository& repo,
                                                          std::string_view after_id, int limit) {
  return OwedRecoveries(repo, model::kTaskRecoveryFailedVideo, model::FailedVideoRecoveryWork(),
                        after_id, limit);
}

Status FinishFailedImageRecovery(const Repository& repo, Task task,
                                 const std::optional<std::string>& outcome,
                                 const std::optional<TimePoint>& next_poll_at) {
  std::vector<Value> args;
  std::string set = CommonFinishSet(repo, outcome, next_poll_at, args);
  if (!Trim(task.image_job_id).empty()) {
    set += ", image_job_id = ?";
    args.emplace_back(Trim(task.image_job_id));
  }
  if (task.nolt_billing_state) {
    set += ", nolt_billing_state = ?";
    args.emplace_back(*task.nolt_billing_state);
  }
  if (task.nolt_reconcile_deadline) {
    set += ", nolt_reconcile_deadline = ?";
    args.emplace_back(*task.nolt_reconcile_deadline);
  } else if (!BlankOrAbsent(task.nolt_billing_state)) {
    set += ", nolt_reconcile_deadline = NULL";
  }
  return FinishRecovery(repo, task, std::move(set), std::move(args));
}

namespace {

Status FinishVideo(const Repository& repo, const Task& task,
                   const std::optional<std::string>& outcome,
                   const std::optional<TimePoint>& next_poll_at,
                   const std::optional<std::pair<std::string_view, std::string_view>>& words) {
  std::vector<Value> args;
  std::string set = CommonFinishSet(repo, outcome, next_poll_at, args);
  if (words) {
    set += ", stage = ?, error = ?";
    args.emplace_back(words->first);
    args.emplace_back(words->second);
  }
  if (!task.provider_request_id.empty()) {
    set += ", provider_request_id = ?";
    args.emplace_back(task.provider_request_id);
  }
  if (task.nolt_usage_state) {
    set += ", nolt_usage_state = ?";
    args.emplace_back(*task.nolt_usage_state);
  }
  if (task.nolt_reconcile_deadline) {
    set += ", nolt_reconcile_deadline = ?";
    args.emplace_back(*task.nolt_reconcile_deadline);
  } else if (task.nolt_usage_state && !UsageOpen(*task.nolt_usage_state)) {
    set += ", nolt_reconcile_deadline = NULL";
  }
  return FinishRecovery(repo, task, std::move(set), std::move(args));
}

}  // namespace

Status FinishFailedVideoRecovery(const Repository& repo, Task task,
                                 const std::optional<std::string>& outcome,
                                 const std::optional<TimePoint>& next_poll_at) {
  return FinishVideo(repo, task, outcome, next_poll_at, std::nullopt);
}

Status FinishFailedVideoRecoveryWithWords(const Repository& repo, Task task,
                                          const std::optional<std::string>& outcome,
                                          const std::optional<TimePoint>& next_poll_at,
                                          std::string_view stage, std::string_view error) {
  return FinishVideo(repo, task, outcome, next_poll_at, std::pair{stage, error});
}

Status UpdateTaskImageJobID(const Repository& repo, std::string_view task_id,
                            std::string_view job_id) {
  const std::string id = Trim(task_id), job = Trim(job_id);
  if (id.empty() || job.empty()) return Ok();
  std::vector<Value> args{job, repo.Now(), id};
  return RunExec(repo, "UPDATE tasks SET image_job_id = ?, updated_at = ? WHERE id = ?", args);
}

namespace {

// The shared shape of the two settlement writes; `clears` says whether a
// stored state without a deadline clears the deadline.
Status UpdateSettlement(const Repository& repo, std::string_view task_id, std::string_view column,
                        const std::optional<std::string>& state,
                        const std::optional<std::string>& deadline,
                        bool (*clears)(const std::string&)) {
  const std::string id = Trim(task_id);
  if (id.empty() || (!state && !deadline)) return Ok();
  std::vector<Value> args{repo.Now()};
  std::string sql = "UPDATE tasks SET updated_at = ?";
  if (state) {
    const std::string value = ToLowerAscii(Trim(*state));
    sql += ", ";
    sql += column;
    sql += " = ?";
    args.emplace_back(value);
    if (!deadline && clears(value)) sql += ", nolt_reconcile_deadline = NULL";
  }
  if (deadline) {
    const std::string value = Trim(*deadline);
    sql += ", nolt_reconcile_deadline = ?";
    if (value.empty()) {
      args.emplace_back();  // NULL
    } else {
      args.emplace_back(value);
    }
  }
  sql += " WHERE id = ?";
  args.emplace_back(id);
  return RunExec(repo, sql, args);
}

}  // namespace

Status UpdateTaskNoltImageSettlement(const Repository& repo, std::string_view task_id,
                                     const std::optional<std::string>& billing_state,
                                     const std::optional<std::string>& reconcile_deadline) {
  return UpdateSettlement(repo, task_id, "nolt_billing_state", billing_state, reconcile_deadline,
                          [](const std::string& v) { return !v.empty(); });
}

Status UpdateTaskNoltVideoSettlement(const Repository& repo, std::string_view task_id,
                                     const std::optional<std::string>& usage_state,
                                     const std::optional<std::string>& reconcile_deadline) {
  return UpdateSettlement(repo, task_id, "nolt_usage_state", usage_state, reconcile_deadline,
                          [](const std::string& v) { return !UsageOpen(v); });
}

Status ResetTaskRecoveryBackoff(const Repository& repo, std::string_view user_id,
                                std::string_view task_id) {
  std::vector<Value> args{repo.Now(), task_id, user_id};
  return RunExec(repo,
                 "UPDATE tasks SET next_poll_at = NULL, updated_at = ? WHERE id = ? AND user_id = "
                 "? AND status = 'failed'",
                 args);
}

Status PauseDepthCapturesAfterRestart(const Repository& repo) {
  const TimePoint now = repo.Now();
  std::vector<Value> args{kDepthCapturePausedStage, kDepthCapturePausedError, now, now};
  // Found through the status index (what is still queued or running), not
  // the type's, which holds every depth capture ever made.
  return RunExec(repo,
                 "UPDATE tasks SET status = 'failed', stage = ?, error = ?, lease_owner = '', "
                 "lease_expires_at = NULL, next_poll_at = NULL, completed_at = ?, updated_at = ? "
                 "WHERE +type = 'depth_capture' AND status IN ('queued', 'running')",
                 args);
}

}  // namespace zolvex::repository
