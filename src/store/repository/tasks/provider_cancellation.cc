#include "store/repository/tasks/provider_cancellation.h"

#include <chrono>
#include <string>

#include "store/repository/tasks/task_rows.h"

namespace zolvex::repository {
namespace {

// The first check of the reconciliation loop comes no earlier than this
// after the request.
constexpr Duration kFirstCheckDelay = std::chrono::seconds(15);

}  // namespace

Status ClaimTaskProviderCancellation(const Repository& repo, std::string_view user_id,
                                     std::string_view task_id, TimePoint requested_at) {
  ZX_ASSIGN_OR_RETURN(
      sqldb::ExecResult r,
      repo.conn().Exec(
          "UPDATE \"tasks\" SET \"provider_cancel_status\" = 'requested', "
          "\"provider_cancel_attempts\" = 1, \"provider_cancel_requested_at\" = ?1, "
          "\"provider_cancel_next_check_at\" = ?2, \"provider_cancel_error\" = '', "
          "\"updated_at\" = ?1 WHERE \"id\" = ?3 AND \"user_id\" = ?4 AND \"status\" = "
          "'cancelled' AND \"provider_cancel_status\" = ''",
          {requested_at, requested_at + kFirstCheckDelay, std::string(task_id),
           std::string(user_id)}));
  if (r.changes != 1) return Fail(kErrTaskProviderCancellationClaimed);
  return Ok();
}

Status UpdateTaskProviderCancellation(const Repository& repo, std::string_view task_id,
                                      std::string_view expected, std::string_view status,
                                      std::string_view error,
                                      std::optional<TimePoint> next_check_at,
                                      std::optional<TimePoint> cancelled_at) {
  constexpr std::string_view kUpdate =
      "UPDATE \"tasks\" SET \"provider_cancel_status\" = ?1, \"provider_cancel_error\" = ?2, "
      "\"provider_cancel_next_check_at\" = ?3, \"lease_owner\" = '', \"lease_expires_at\" = "
      "NULL, \"updated_at\" = ?4";
  constexpr std::string_view kWhere =
      " WHERE \"id\" = ?5 AND \"status\" = 'cancelled' AND \"provider_cancel_status\" = ?6";
  static const std::string plain = std::string(kUpdate) + std::string(kWhere);
  static const std::string with_time =
      std::string(kUpdate) + ", \"provider_cancelled_at\" = ?7" + std::string(kWhere);
  std::vector<sqldb::Value> args = {std::string(status),  std::string(error),
                                    next_check_at,        repo.Now(),
                                    std::string(task_id), std::string(expected)};
  if (cancelled_at) args.emplace_back(*cancelled_at);
  ZX_ASSIGN_OR_RETURN(sqldb::ExecResult r,
                      repo.conn().Exec(cancelled_at ? with_time : plain, args));
  if (r.changes != 1) return Fail(kErrTaskProviderCancellationClaimed);
  return Ok();
}

Result<std::optional<model::Task>> ClaimNextTaskProviderCancellation(const Repository& repo,
                                                                     std::string_view owner,
                                                                     Duration lease) {
  const TimePoint now = repo.Now();
  std::optional<model::Task> claimed;
  // Immediate: the write lock is taken before the read, so a claimer in
  // another process waits its busy time instead of failing to upgrade.
  ZX_RETURN_IF_ERROR(repo.ImmediateTransaction([&](const Repository& tx) -> Status {
    const sqldb::Value select_args[] = {now};
    ZX_ASSIGN_OR_RETURN(
        std::optional<model::Task> row,
        FirstTask(tx,
                  "WHERE \"status\" = 'cancelled' AND \"provider_cancel_status\" = 'requested' "
                  "AND (\"provider_cancel_next_check_at\" IS NULL OR "
                  "\"provider_cancel_next_check_at\" <= ?1) AND (\"lease_expires_at\" IS NULL OR "
                  "\"lease_expires_at\" <= ?1) ORDER BY \"provider_cancel_requested_at\" ASC "
                  "LIMIT 1",
                  select_args));
    if (!row) return Ok();
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult r,
        tx.conn().Exec(
            "UPDATE \"tasks\" SET \"lease_owner\" = ?1, \"lease_expires_at\" = ?2, "
            "\"provider_cancel_attempts\" = \"provider_cancel_attempts\" + 1, \"updated_at\" = ?3 "
            "WHERE \"id\" = ?4 AND \"status\" = 'cancelled' AND \"provider_cancel_status\" = "
            "'requested' AND (\"lease_expires_at\" IS NULL OR \"lease_expires_at\" <= ?3)",
            {std::string(owner), now + lease, now, row->id}));
    if (r.changes != 1) return Ok();
    ZX_ASSIGN_OR_RETURN(model::Task stored, LoadTaskByID(tx, row->id));
    claimed = std::move(stored);
    return Ok();
  }));
  return claimed;
}

}  // namespace zolvex::repository
