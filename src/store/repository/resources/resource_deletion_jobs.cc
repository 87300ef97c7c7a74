/*
 * Implements the deletion job queue as SQL on one table, with the lease kept in the job's own row.
 * A claim selects a due job, marks it under the same condition and reads it back, all in one
 * immediate transaction. Completing and retrying are single statements guarded by id, owner and
 * status, so a worker must pass the owner name it claimed with. The wake time is worked out from
 * the same columns that decide whether a job can be claimed.
 */
#include "store/repository/resources/resource_deletion_jobs.h"

#include <string>
#include <vector>

namespace zolvex::repository {
namespace {

using model::ResourceDeletionJob;

// Claimable: pending, or processing without a live lease; and due. ?1 is
// "pending", ?2 "processing", ?3 now.
constexpr std::string_view kClaimable =
    "(\"status\" = ?1 OR (\"status\" = ?2 AND (\"lease_expires_at\" IS NULL OR "
    "\"lease_expires_at\" <= ?3))) AND \"next_attempt_at\" <= ?3";

// A lease-guarded write only ever touches a claimed job: pending jobs carry
// an empty owner, and an empty owner must not reach them.
constexpr std::string_view kHeldBy = "\"id\" = ? AND \"lease_owner\" = ? AND \"status\" = ?";

}  // namespace

Result<std::optional<ResourceDeletionJob>> ClaimNextResourceDeletionJob(
    const Repository& repo, std::string_view lease_owner, Duration lease_duration) {
  // Read once so that the due check, the lease end and updated_at agree. With now at 100 s and a
  // lease of 120 s the lease ends at 220 s, and at exactly 220 s the job can be claimed again,
  // because the comparison is <=.
  const TimePoint now = repo.Now();
  const sqldb::Value pending = std::string(model::kResourceDeletionStatusPending);
  const sqldb::Value processing = std::string(model::kResourceDeletionStatusProcessing);
  std::optional<ResourceDeletionJob> claimed;
  // Immediate: the write lock is taken before the read, so a claimer in
  // another process waits its busy time instead of failing to upgrade.
  ZX_RETURN_IF_ERROR(repo.ImmediateTransaction([&](const Repository& tx) -> Status {
    static const std::string tail =
        "WHERE " + std::string(kClaimable) +
        " ORDER BY \"next_attempt_at\" ASC, \"created_at\" ASC, \"id\" ASC LIMIT 1";
    const sqldb::Value find_args[] = {pending, processing, now};
    ZX_ASSIGN_OR_RETURN(std::optional<ResourceDeletionJob> row,
                        FirstRecord<ResourceDeletionJob>(tx, tail, find_args));
    // Ending with Ok leaves `claimed` empty, which the caller sees as nullopt and not as an error.
    if (!row) return Ok();

    // The update repeats the whole condition, so a claimer that lost the
    // job between the select and here changes nothing.
    static const std::string update =
        "UPDATE \"resource_deletion_jobs\" SET \"status\" = ?2, \"attempts\" = \"attempts\" + 1, "
        "\"lease_owner\" = ?4, \"lease_expires_at\" = ?5, \"updated_at\" = ?3 WHERE \"id\" = ?6 "
        "AND " +
        std::string(kClaimable);
    // The positions are fixed: ?1 to ?3 must be the values kClaimable expects, as in find_args,
    // and the three new ones follow as ?4 to ?6.
    const sqldb::Value update_args[] = {
        pending, processing, now, std::string(lease_owner), now + lease_duration, row->id};
    ZX_ASSIGN_OR_RETURN(sqldb::ExecResult r, tx.conn().Exec(update, update_args));
    if (r.changes != 1) return Ok();

    // `row` still holds the values from before the update, such as the old attempt count and
    // owner, so the job is read again to return what is stored.
    const sqldb::Value id_args[] = {row->id};
    ZX_ASSIGN_OR_RETURN(claimed,
                        FirstRecord<ResourceDeletionJob>(tx, "WHERE \"id\" = ? LIMIT 1", id_args));
    // The update has just changed this row, so not finding it is an error and must not pass for
    // "nothing due".
    if (!claimed) return Fail(kErrNotFound);
    return Ok();
  }));
  return claimed;
}

Status CompleteResourceDeletionJob(const Repository& repo, std::string_view job_id,
                                   std::string_view lease_owner) {
  static const std::string sql =
      "DELETE FROM \"resource_deletion_jobs\" WHERE " + std::string(kHeldBy);
  // The values follow the order of kHeldBy: id, owner, status. The number of changed rows is not
  // looked at, which is why a job held by someone else gives Ok.
  auto r = repo.conn().Exec(sql, {std::string(job_id), std::string(lease_owner),
                                  std::string(model::kResourceDeletionStatusProcessing)});
  if (!r) return Fail(r.error());
  return Ok();
}

Status RetryResourceDeletionJob(const Repository& repo, std::string_view job_id,
                                std::string_view lease_owner, std::string_view last_error,
                                TimePoint next_attempt_at) {
  static const std::string sql =
      "UPDATE \"resource_deletion_jobs\" SET \"lease_expires_at\" = NULL, \"status\" = ?, "
      "\"last_error\" = ?, \"next_attempt_at\" = ?, \"lease_owner\" = '', \"updated_at\" = ? "
      "WHERE " +
      std::string(kHeldBy);
  // Four values for the SET list come first, then the three of kHeldBy; a new column in the SET
  // list must keep this order. The old owner is matched in the WHERE even though the same
  // statement clears it.
  auto r = repo.conn().Exec(
      sql, {std::string(model::kResourceDeletionStatusPending), std::string(last_error),
            next_attempt_at, repo.Now(), std::string(job_id), std::string(lease_owner),
            std::string(model::kResourceDeletionStatusProcessing)});
  if (!r) return Fail(r.error());
  return Ok();
}

// Takes the earliest pending time and the earliest processing time in two queries and returns the
// smaller. A pending job due in 90 s and a processing one whose lease ends in 60 s give 60 s.
Result<std::optional<TimePoint>> NextResourceDeletionWakeAt(const Repository& repo) {
  std::optional<TimePoint> wake;
  {
    const sqldb::Value args[] = {std::string(model::kResourceDeletionStatusPending)};
    ZX_ASSIGN_OR_RETURN(std::vector<ResourceDeletionJob> rows,
                        QueryColumns<ResourceDeletionJob>(
                            repo, {"next_attempt_at"},
                            "WHERE \"status\" = ? ORDER BY \"next_attempt_at\" ASC LIMIT 1", args));
    if (!rows.empty()) wake = rows.front().next_attempt_at;
  }
  {
    const sqldb::Value args[] = {std::string(model::kResourceDeletionStatusProcessing)};
    // The CASE orders by the later of lease end and attempt time, since a processing job needs
    // both to have passed. A NULL lease falls through to the attempt time.
    ZX_ASSIGN_OR_RETURN(
        std::vector<ResourceDeletionJob> rows,
        QueryColumns<ResourceDeletionJob>(
            repo, {"next_attempt_at", "lease_expires_at"},
            "WHERE \"status\" = ? ORDER BY CASE WHEN \"lease_expires_at\" IS NOT NULL AND "
            "\"lease_expires_at\" > \"next_attempt_at\" THEN \"lease_expires_at\" ELSE "
            "\"next_attempt_at\" END ASC LIMIT 1",
            args));
    if (!rows.empty()) {
      const ResourceDeletionJob& job = rows.front();
      TimePoint at = job.next_attempt_at;
      // Repeats the CASE of the query on the row it picked; the two must stay in step, or the time
      // returned would not belong to the order used. Attempt in 20 s and lease end in 5 s give 20
      // s.
      if (job.lease_expires_at && *job.lease_expires_at > at) at = *job.lease_expires_at;
      if (!wake || at < *wake) wake = at;
    }
  }
  return wake;
}

Result<int64_t> ReleaseResourceDeletionLeases(const Repository& repo) {
  // The comparison with '' leaves out both NULL and empty values, so rows without an owner or
  // lease are neither touched nor counted. Status is not part of the condition.
  ZX_ASSIGN_OR_RETURN(
      sqldb::ExecResult r,
      repo.conn().Exec("UPDATE \"resource_deletion_jobs\" SET \"lease_owner\" = '', "
                       "\"lease_expires_at\" = NULL, \"updated_at\" = ? WHERE \"lease_owner\" > '' "
                       "OR \"lease_expires_at\" > ''",
                       {repo.Now()}));
  return r.changes;
}

}  // namespace zolvex::repository
