#include "store/repository/tasks/task_queue.h"

#include <vector>

#include "base/kernel/utf8.h"
#include "store/repository/resources/resource_deletion_jobs.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::repository {
namespace {

// Due: queued, or running without a live lease; and not parked for a later
// poll. ?1 is now.
constexpr std::string_view kDue =
    "(\"status\" = 'queued' OR (\"status\" = 'running' AND (\"lease_expires_at\" IS NULL OR "
    "\"lease_expires_at\" <= ?1))) AND (\"next_poll_at\" IS NULL OR \"next_poll_at\" <= ?1)";

// The oldest due row, found as the oldest of three branches of the due
// condition, each of which walks an index in creation order and stops at
// its first row: queued rows (status, created_at), running rows without a
// lease and running rows whose lease ran out (status, lease_expires_at,
// created_at). Written as one OR, SQLite gathers every queued row and sorts
// them all before taking one. `skip` is empty or the skip-list condition.
std::string ClaimTail(std::string_view skip) {
  const std::string poll = " AND (\"next_poll_at\" IS NULL OR \"next_poll_at\" <= ?1)" +
                           std::string(skip) + " ORDER BY \"created_at\" LIMIT 1)";
  return "WHERE \"id\" IN (SELECT \"id\" FROM (SELECT \"id\" FROM \"tasks\" WHERE \"status\" = "
         "'queued'" +
         poll +
         " UNION ALL SELECT \"id\" FROM (SELECT \"id\" FROM \"tasks\" WHERE \"status\" = "
         "'running' AND \"lease_expires_at\" IS NULL" +
         poll +
         " UNION ALL SELECT \"id\" FROM (SELECT \"id\" FROM \"tasks\" WHERE \"status\" = "
         "'running' AND \"lease_expires_at\" <= ?1" +
         poll + ") ORDER BY \"created_at\" LIMIT 1";
}

const std::string& ClaimTailAll() {
  static const std::string tail = ClaimTail("");
  return tail;
}

const std::string& ClaimTailSkipping() {
  static const std::string tail = ClaimTail(" AND \"id\" NOT IN (SELECT value FROM json_each(?2))");
  return tail;
}

}  // namespace

std::string_view ClaimNextTaskSelectSql() {
  static const std::string sql = TaskSelectSql() + ClaimTailAll();
  return sql;
}

Result<std::optional<model::Task>> ClaimNextTask(const Repository& repo, std::string_view owner,
                                                 Duration lease,
                                                 std::span<const std::string> skip) {
  const TimePoint now = repo.Now();
  const TimePoint expires = now + lease;
  std::optional<model::Task> claimed;
  // Immediate: the write lock is taken before the read, so a claimer in
  // another process waits its busy time instead of failing to upgrade.
  ZX_RETURN_IF_ERROR(repo.ImmediateTransaction([&](const Repository& tx) -> Status {
    std::optional<model::Task> row;
    if (skip.empty()) {
      const sqldb::Value args[] = {now};
      ZX_ASSIGN_OR_RETURN(row, FirstTask(tx, ClaimTailAll(), args));
    } else {
      const sqldb::Value args[] = {now, JsonTextArray(skip)};
      ZX_ASSIGN_OR_RETURN(row, FirstTask(tx, ClaimTailSkipping(), args));
    }
    if (!row) return Ok();
    static const std::string update =
        "UPDATE \"tasks\" SET \"status\" = 'running', \"stage\" = '后端接管任务', "
        "\"progress\" = 15, \"attempts\" = \"attempts\" + 1, "
        "\"started_at\" = COALESCE(\"started_at\", ?1), \"next_poll_at\" = NULL, "
        "\"lease_owner\" = ?2, \"lease_expires_at\" = ?3, \"updated_at\" = ?1 WHERE \"id\" = ?4 "
        "AND " +
        std::string(kDue);
    const sqldb::Value args[] = {now, std::string(owner), expires, row->id};
    ZX_ASSIGN_OR_RETURN(sqldb::ExecResult r, tx.conn().Exec(update, args));
    if (r.changes != 1) return Ok();
    ZX_ASSIGN_OR_RETURN(model::Task stored, LoadTaskByID(tx, row->id));
    claimed = std::move(stored);
    return Ok();
  }));
  return claimed;
}

Status RenewTaskLease(const Repository& repo, std::string_view task_id, std::string_view owner,
                      Duration lease) {
  const TimePoint now = repo.Now();
  ZX_ASSIGN_OR_RETURN(
      sqldb::ExecResult r,
      repo.conn().Exec("UPDATE \"tasks\" SET \"lease_expires_at\" = ?1, \"updated_at\" = ?2 "
                       "WHERE \"id\" = ?3 AND \"status\" = 'running' AND \"lease_owner\" = ?4 AND "
                       "\"lease_expires_at\" > ?2",
                       {now + lease, now, std::string(task_id), std::string(owner)}));
  if (r.changes != 1) return Fail(kErrTaskLeaseLost);
  return Ok();
}

Status ReacquireTaskLease(const Repository& repo, std::string_view task_id, std::string_view owner,
                          Duration lease) {
  if (TrimSpace(owner).empty()) return Fail(kErrTaskLeaseLost);
  const TimePoint now = repo.Now();
  ZX_ASSIGN_OR_RETURN(
      sqldb::ExecResult r,
      repo.conn().Exec("UPDATE \"tasks\" SET \"lease_expires_at\" = ?1, \"updated_at\" = ?2 "
                       "WHERE \"id\" = ?3 AND \"status\" = 'running' AND \"lease_owner\" = ?4",
                       {now + lease, now, std::string(task_id), std::string(owner)}));
  if (r.changes != 1) return Fail(kErrTaskLeaseLost);
  return Ok();
}

Status ReleaseTaskLease(const Repository& repo, std::string_view task_id, std::string_view owner) {
  auto r = repo.conn().Exec(
      "UPDATE \"tasks\" SET \"lease_expires_at\" = NULL, \"lease_owner\" = '', \"updated_at\" = ? "
      "WHERE \"id\" = ? AND \"status\" = 'running' AND \"lease_owner\" = ?",
      {repo.Now(), std::string(task_id), std::string(owner)});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<ReleasedLeases> ReleaseLeasesOfEarlierRuns(const Repository& repo) {
  const TimePoint now = repo.Now();
  // A row holds a lease when it names an owner or an expiry (a time is
  // stored as text); both tests are comparisons with '' so each walks its
  // column's index, where IS NOT NULL or <> would read every row.
  constexpr std::string_view kRelease =
      "UPDATE \"tasks\" SET \"lease_owner\" = '', \"lease_expires_at\" = NULL, \"updated_at\" = ?1";
  constexpr std::string_view kHeld =
      " WHERE (\"lease_owner\" > '' OR \"lease_expires_at\" > '') AND ";
  // A running row still held was in its run, which may have been waiting
  // for its next poll in the process that died: nothing waits there any
  // more, so the row is due now and its run asks the provider at once. A
  // row parked without a lease keeps its poll time.
  static const std::string running = std::string(kRelease) + ", \"next_poll_at\" = NULL" +
                                     std::string(kHeld) + "\"status\" = 'running'";
  static const std::string others =
      std::string(kRelease) + std::string(kHeld) + "\"status\" <> 'running'";
  ReleasedLeases released;
  ZX_RETURN_IF_ERROR(repo.ImmediateTransaction([&](const Repository& tx) -> Status {
    const sqldb::Value args[] = {now};
    ZX_ASSIGN_OR_RETURN(sqldb::ExecResult r, tx.conn().Exec(running, args));
    released.running_tasks = r.changes;
    ZX_ASSIGN_OR_RETURN(r, tx.conn().Exec(others, args));
    released.ended_tasks = r.changes;
    ZX_ASSIGN_OR_RETURN(released.deletion_jobs, ReleaseResourceDeletionLeases(tx));
    return Ok();
  }));
  return released;
}

}  // namespace zolvex::repository
