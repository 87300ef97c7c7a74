/*
 * Updates stage, progress, poll times and leases of a task, each call with a single UPDATE and a
 * single reading of the clock. Writes made on behalf of a worker go through `LeasedWrite`, which
 * fails when the worker no longer holds the running task. The others either claim or release a
 * recovery lease or write without a lease check, and most of those treat a task that did not match
 * as success.
 */
#include "store/repository/tasks/task_progress.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/kernel/utf8.h"

namespace zolvex::repository {
namespace {

// For writes that must hit their row. SQLite counts a matched row as changed even if its values
// stay the same, so a count of zero means that the WHERE clause rejected the task, and the caller
// gets `missed`.
Status Changed(Result<sqldb::ExecResult> r, const Error& missed) {
  if (!r) return Fail(r.error());
  if (r->changes != 1) return Fail(missed);
  return Ok();
}

// For writes where it is fine to match nothing: only a database error is passed on.
Status Ran(Result<sqldb::ExecResult> r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// A leased write: `set` is "SET ... " with its own values first; the guard,
// the id and the running status follow.
Status LeasedWrite(const Repository& repo, std::string_view set, std::vector<sqldb::Value> args,
                   std::string_view task_id, std::string_view owner, TimePoint now) {
  SqlCondition guard = TaskLeaseCondition(repo, owner, now);
  std::string sql = "UPDATE \"tasks\" ";
  sql += set;
  sql += " WHERE ";
  sql += guard.sql;
  sql += " AND \"id\" = ? AND \"status\" = 'running'";
  // The placeholders are bound by position, so values must be added in the order of the text:
  // those of `set`, then the guard's, then the id.
  for (sqldb::Value& v : guard.args) args.push_back(std::move(v));
  args.emplace_back(std::string(task_id));
  return Changed(repo.conn().Exec(sql, args), kErrTaskStateChanged);
}

}  // namespace

// Checks neither lease nor status. An empty `next_poll_at` stores NULL and so removes a planned
// poll.
Status UpdateTaskProviderState(const Repository& repo, std::string_view task_id,
                               std::string_view provider_request_id, std::string_view poll_stage,
                               std::optional<TimePoint> next_poll_at) {
  const TimePoint now = repo.Now();
  std::string_view request = TrimSpace(provider_request_id);
  // A blank request id means none is known yet, so the stored one is kept rather than overwritten.
  if (request.empty()) {
    return Ran(repo.conn().Exec(
        "UPDATE \"tasks\" SET \"poll_stage\" = ?, \"next_poll_at\" = ?, \"updated_at\" = ? WHERE "
        "\"id\" = ?",
        {std::string(poll_stage), next_poll_at, now, std::string(task_id)}));
  }
  return Ran(repo.conn().Exec(
      "UPDATE \"tasks\" SET \"poll_stage\" = ?, \"next_poll_at\" = ?, \"updated_at\" = ?, "
      "\"provider_request_id\" = ? WHERE \"id\" = ?",
      {std::string(poll_stage), next_poll_at, now, std::string(request), std::string(task_id)}));
}

// Sets the next poll and gives up the lease in one statement, so no other worker can see the task
// free but without its poll time. The status stays running. The caller no longer holds the task
// afterwards, so its further leased writes fail.
Status DeferRunningTaskForProviderPoll(
    const Repository& repo, std::string_view task_id, std::string_view owner,
    std::string_view stage, Duration delay,
    std::span<const std::optional<model::TaskFailureDiagnostics>> diagnostics) {
  const TimePoint now = repo.Now();
  std::optional<model::TaskFailureDiagnostics> first = FirstDiagnostics(diagnostics);
  constexpr std::string_view kSet =
      "SET \"stage\" = ?, \"error\" = '', \"next_poll_at\" = ?, \"completed_at\" = NULL, "
      "\"lease_owner\" = '', \"lease_expires_at\" = NULL, \"updated_at\" = ?";
  std::vector<sqldb::Value> args = {std::string(stage), now + delay, now};
  // Stored diagnostics are replaced only when the caller brings some; otherwise the column is left
  // alone.
  if (first) {
    static const std::string with_diagnostics = std::string(kSet) + ", \"failure_diagnostics\" = ?";
    args.push_back(DiagnosticsValue(first));
    return LeasedWrite(repo, with_diagnostics, std::move(args), task_id, owner, now);
  }
  return LeasedWrite(repo, kSet, std::move(args), task_id, owner, now);
}

// Takes a failed task for recovery. Only an unexpired lease whose owner starts with
// "manual-recovery:" stands in the way; other owners are replaced at once. A lease that ends
// exactly now counts as expired.
Status ClaimFailedTaskProviderRecovery(const Repository& repo, std::string_view task_id,
                                       std::string_view user_id, std::string_view owner,
                                       Duration lease) {
  const TimePoint now = repo.Now();
  constexpr std::string_view kClaim =
      "UPDATE \"tasks\" SET \"lease_owner\" = ?1, \"lease_expires_at\" = ?2, \"updated_at\" = ?3 "
      "WHERE \"id\" = ?4 AND \"status\" = 'failed' AND (\"lease_owner\" = '' OR \"lease_owner\" "
      "NOT LIKE 'manual-recovery:%' OR \"lease_expires_at\" IS NULL OR \"lease_expires_at\" <= "
      "?3)";
  std::vector<sqldb::Value> args = {std::string(owner), now + lease, now, std::string(task_id)};
  // A blank user claims the task whoever owns it. Otherwise the user is added after the closing
  // parenthesis, so it applies to every alternative of the lease test.
  if (TrimSpace(user_id).empty()) {
    return Changed(repo.conn().Exec(kClaim, args), kErrTaskProviderRecoveryRunning);
  }
  static const std::string for_user = std::string(kClaim) + " AND \"user_id\" = ?5";
  args.emplace_back(std::string(user_id));
  return Changed(repo.conn().Exec(for_user, args), kErrTaskProviderRecoveryRunning);
}

// The owner must still match, so a late release can't drop a lease that someone else has since
// claimed; it changes nothing and succeeds.
Status ReleaseTaskProviderRecovery(const Repository& repo, std::string_view task_id,
                                   std::string_view owner) {
  return Ran(repo.conn().Exec(
      "UPDATE \"tasks\" SET \"lease_owner\" = '', \"lease_expires_at\" = NULL, \"updated_at\" = ? "
      "WHERE \"id\" = ? AND \"lease_owner\" = ?",
      {repo.Now(), std::string(task_id), std::string(owner)}));
}

// No lease is checked, and a task that is no longer running is left alone without an error.
Status UpdateTaskProgress(const Repository& repo, std::string_view task_id, std::string_view stage,
                          int progress) {
  return Ran(repo.conn().Exec(
      "UPDATE \"tasks\" SET \"stage\" = ?, \"progress\" = ?, \"updated_at\" = ? WHERE \"id\" = ? "
      "AND \"status\" = 'running'",
      {std::string(stage), progress, repo.Now(), std::string(task_id)}));
}

Status UpdateTaskProgressForLease(const Repository& repo, std::string_view task_id,
                                  std::string_view owner, std::string_view stage, int progress) {
  const TimePoint now = repo.Now();
  return LeasedWrite(repo, "SET \"stage\" = ?, \"progress\" = ?, \"updated_at\" = ?",
                     {std::string(stage), progress, now}, task_id, owner, now);
}

Status UpdateTaskStageForLease(const Repository& repo, std::string_view task_id,
                               std::string_view owner, std::string_view stage) {
  const TimePoint now = repo.Now();
  return LeasedWrite(repo, "SET \"stage\" = ?, \"updated_at\" = ?", {std::string(stage), now},
                     task_id, owner, now);
}

// Without a wait the poll time becomes NULL, which is not the same as a wait of zero, which makes
// it due now.
Status UpdateTaskNextPollForLease(const Repository& repo, std::string_view task_id,
                                  std::string_view owner, std::optional<Duration> wait) {
  const TimePoint now = repo.Now();
  std::optional<TimePoint> due;
  if (wait) due = now + *wait;
  return LeasedWrite(repo, "SET \"next_poll_at\" = ?, \"updated_at\" = ?", {due, now}, task_id,
                     owner, now);
}

// Progress never moves backwards here: with 40 stored, a report of 30 keeps 40, and 130 is clamped
// and stored as 100. The stage is set in either case.
Status UpdateTaskProviderProgress(const Repository& repo, std::string_view task_id, int percent) {
  const int value = std::clamp(percent, 0, 100);
  return Ran(repo.conn().Exec(
      "UPDATE \"tasks\" SET \"stage\" = '上游生成中', \"progress\" = CASE WHEN \"progress\" < ?1 "
      "THEN ?1 ELSE \"progress\" END, \"updated_at\" = ?2 WHERE \"id\" = ?3 AND \"status\" = "
      "'running'",
      {value, repo.Now(), std::string(task_id)}));
}

}  // namespace zolvex::repository
