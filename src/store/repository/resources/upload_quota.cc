/*
 * Keeps two tables in step: a usage row per user and day, and a reservation row per identified
 * upload. Reserving charges the total and then records the reservation in one transaction.
 * Settling goes the other way: the resource's upload identity leads to its reservation, and the
 * resource's status decides whether the bytes are given back or the row is merely deleted. The
 * public release and save functions open a transaction around the Tx steps, since their reads and
 * writes must take effect together.
 */
#include "store/repository/resources/upload_quota.h"

#include "base/kernel/text.h"

namespace zolvex::repository {

namespace {

// For example "u1:2026-01-02". Reserving and releasing both address the usage row by this key, so
// they must build it in the same way.
std::string UsageID(std::string_view user_id, std::string_view day) {
  return std::string(user_id) + ":" + std::string(day);
}

// Drops the statement's result, so a statement that matches no row is still Ok. Where the number
// of changed rows matters, call Exec directly.
Status Run(const Repository& repo, std::string_view sql, std::initializer_list<sqldb::Value> args) {
  auto r = repo.conn().Exec(sql, args);
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace

Status ReserveIdentifiedDailyUpload(const Repository& repo, std::string_view user_id,
                                    std::string_view day, std::string_view identity, int64_t size,
                                    int64_t limit) {
  // Tested before the transaction opens, so a refused size doesn't even create a usage row.
  if (size <= 0) return Fail(kErrInvalidUploadSize);
  const std::string ident = Trim(identity);
  const std::string usage_id = UsageID(user_id, day);
  return repo.Transaction([&](const Repository& tx) -> Status {
    const TimePoint now = tx.Now();
    // Makes sure the day's row exists and leaves an existing one untouched. Without it the first
    // upload of a day would match no row in the UPDATE below and be reported as over the limit.
    ZX_RETURN_IF_ERROR(Run(tx,
                           "INSERT INTO user_daily_upload_usages "
                           "(id, user_id, day, bytes, created_at, updated_at) "
                           "VALUES (?, ?, ?, 0, ?, ?) ON CONFLICT DO NOTHING",
                           {usage_id, user_id, day, now, now}));
    // The comparison is strict: with 60 bytes charged and a limit of 100, a size of 40 is refused
    // (100 < 100 is false) and 39 passes.
    ZX_ASSIGN_OR_RETURN(auto charged, tx.conn().Exec("UPDATE user_daily_upload_usages "
                                                     "SET bytes = bytes + ?, updated_at = ? "
                                                     "WHERE id = ? AND bytes + ? < ?",
                                                     {size, now, usage_id, size, limit}));
    // The row is known to exist here, so no change means the limit condition failed.
    if (charged.changes == 0) return Fail(kErrDailyUploadLimitExceeded);
    // Without an identity just the total is charged, so a later release depends on the caller for
    // day and size.
    if (ident.empty()) return Ok();
    model::UserUploadReservation r;
    // Built from the trimmed identity, so " same " and "same" collide for one user. The charge is
    // already made at this point; failing on the duplicate rolls it back.
    r.id = std::string(user_id) + ":" + ident;
    r.user_id = std::string(user_id);
    r.identity = ident;
    r.day = std::string(day);
    r.size = size;
    r.created_at = now;
    r.updated_at = now;
    Status inserted = sqldb::Insert(tx.conn(), r);
    if (!inserted) {
      if (IsUniqueConstraint(&inserted.error())) return Fail(kErrUploadReservationExists);
      return inserted;
    }
    return Ok();
  });
}

Status ReserveDailyUpload(const Repository& repo, std::string_view user_id, std::string_view day,
                          int64_t size, int64_t limit) {
  return ReserveIdentifiedDailyUpload(repo, user_id, day, "", size, limit);
}

Status ReleaseIdentifiedDailyUpload(const Repository& repo, std::string_view user_id,
                                    std::string_view day, std::string_view identity, int64_t size) {
  return repo.Transaction([&](const Repository& tx) {
    return ReleaseIdentifiedDailyUploadTx(tx, user_id, day, identity, size);
  });
}

Status ReleaseDailyUpload(const Repository& repo, std::string_view user_id, std::string_view day,
                          int64_t size) {
  return ReleaseIdentifiedDailyUpload(repo, user_id, day, "", size);
}

Status ClearUploadReservation(const Repository& repo, std::string_view user_id,
                              std::string_view identity) {
  return ClearUploadReservationTx(repo, user_id, identity);
}

Result<std::vector<model::UserUploadReservation>> ListUploadReservations(const Repository& repo) {
  return sqldb::Query<model::UserUploadReservation>().All(repo.conn());
}

Result<std::optional<model::UserUploadReservation>> UploadReservation(const Repository& repo,
                                                                      std::string_view user_id,
                                                                      std::string_view identity) {
  return LookupUploadReservationTx(repo, user_id, identity);
}

Result<int64_t> UserStoredFileBytes(const Repository& repo, std::string_view user_id) {
  // The inner query yields one row per stored object, with NULL and '' both folded into 'local'.
  // Sizes of 100 and 150 for the same object count as 150. A user with no ready files gives a NULL
  // sum, which the outer COALESCE turns into 0.
  ZX_ASSIGN_OR_RETURN(
      auto v, repo.conn().QueryValue("SELECT COALESCE(SUM(largest), 0) FROM ("
                                     "SELECT MAX(size) AS largest FROM resources "
                                     "WHERE user_id = ? AND status = 'ready' "
                                     "GROUP BY COALESCE(NULLIF(provider, ''), 'local'), endpoint, "
                                     "bucket, object_key)",
                                     {user_id}));
  return v ? v->AsInt() : 0;
}

Result<int64_t> DailyUploadBytes(const Repository& repo, std::string_view user_id,
                                 std::string_view day) {
  ZX_ASSIGN_OR_RETURN(auto v, repo.conn().QueryValue("SELECT COALESCE(bytes, 0) FROM "
                                                     "user_daily_upload_usages "
                                                     "WHERE user_id = ? AND day = ? LIMIT 1",
                                                     {user_id, day}));
  // No row means nothing was charged to that day.
  return v ? v->AsInt() : 0;
}

// The first failure undoes the earlier saves along with their settlements.
Status SaveResources(const Repository& repo, std::vector<model::Resource>& resources) {
  if (resources.empty()) return Ok();
  return repo.Transaction([&](const Repository& tx) -> Status {
    for (model::Resource& r : resources)
      ZX_RETURN_IF_ERROR(SaveResourceSettlingReservation(tx, &r));
    return Ok();
  });
}

std::string ResourceUploadIdentity(const model::Resource* resource) {
  if (!resource) return {};
  if (resource->upload_key) {
    std::string key = Trim(*resource->upload_key);
    if (!key.empty()) return key;
  }
  return Trim(resource->id);
}

// The identity is trimmed because it is stored trimmed. The user id is trimmed for the blank test
// alone; the query takes it as given, which is how reserving stores it.
Result<std::optional<model::UserUploadReservation>> LookupUploadReservationTx(
    const Repository& tx, std::string_view user_id, std::string_view identity) {
  const std::string user = Trim(user_id);
  const std::string ident = Trim(identity);
  if (user.empty() || ident.empty()) return std::nullopt;
  auto r = sqldb::Query<model::UserUploadReservation>()
               .Where(sqldb::Eq("user_id", user_id))
               .Where(sqldb::Eq("identity", ident))
               .First(tx.conn());
  if (!r) {
    // Turned into an empty optional so callers can tell "no reservation" from a failed query.
    if (r.error().Is(kErrNotFound)) return std::nullopt;
    return Fail(r.error());
  }
  return std::move(*r);
}

Status ClearUploadReservationTx(const Repository& tx, std::string_view user_id,
                                std::string_view identity) {
  const std::string ident = Trim(identity);
  if (Trim(user_id).empty() || ident.empty()) return Ok();
  return Run(tx, "DELETE FROM user_upload_reservations WHERE user_id = ? AND identity = ?",
             {user_id, ident});
}

Status ReleaseIdentifiedDailyUploadTx(const Repository& tx, std::string_view user_id,
                                      std::string_view day, std::string_view identity,
                                      int64_t size) {
  const std::string ident = Trim(identity);
  std::string release_day(day);
  if (!ident.empty()) {
    ZX_ASSIGN_OR_RETURN(auto found, LookupUploadReservationTx(tx, user_id, ident));
    // Finding no reservation is success, which makes a second release of the same identity change
    // nothing.
    if (!found || found->Unattributed()) return Ok();
    release_day = found->day;
    size = found->size;
  }
  if (release_day == model::kUploadDayUnattributed) return Ok();
  // Stops at zero: releasing 50 from a total of 30 leaves 0, not -20.
  ZX_RETURN_IF_ERROR(Run(tx,
                         "UPDATE user_daily_upload_usages SET "
                         "bytes = CASE WHEN bytes >= ? THEN bytes - ? ELSE 0 END, updated_at = ? "
                         "WHERE id = ?",
                         {size, size, tx.Now(), UsageID(user_id, release_day)}));
  if (ident.empty()) return Ok();
  // Must go with the UPDATE above: a row left behind would let the same bytes be given back again.
  return Run(tx, "DELETE FROM user_upload_reservations WHERE user_id = ? AND identity = ?",
             {user_id, ident});
}

Status SaveResourceSettlingReservation(const Repository& tx, model::Resource* resource) {
  if (!resource) return Fail(kErrResourceNil);
  ZX_RETURN_IF_ERROR(Save(tx, *resource));
  const std::string ident = ResourceUploadIdentity(resource);
  if (ident.empty()) return Ok();
  ZX_ASSIGN_OR_RETURN(auto found, LookupUploadReservationTx(tx, resource->user_id, ident));
  // An unattributed reservation is left alone whatever the resource's status; deleting the
  // resource removes it.
  if (!found || found->day == model::kUploadDayUnattributed || found->size <= 0) return Ok();
  if (resource->status == model::kResourceStatusReady) {
    return ClearUploadReservationTx(tx, resource->user_id, ident);
  }
  if (resource->status == model::kResourceStatusFailed) {
    return ReleaseIdentifiedDailyUploadTx(tx, resource->user_id, found->day, ident, found->size);
  }
  // Other statuses, such as pending, keep the reservation open for a later save or delete.
  return Ok();
}

// A null resource has an empty identity, so the return below comes before the pointer is used.
Status SettleDeletedResourceReservation(const Repository& tx, const model::Resource* resource) {
  const std::string ident = ResourceUploadIdentity(resource);
  if (ident.empty()) return Ok();
  ZX_ASSIGN_OR_RETURN(auto found, LookupUploadReservationTx(tx, resource->user_id, ident));
  if (!found) return Ok();
  const bool before_ready = resource->status == model::kResourceStatusFailed ||
                            resource->status == model::kResourceStatusPending;
  // An unattributed reservation has no day to give bytes back to, so it falls through to the plain
  // delete.
  if (!found->Unattributed() && before_ready) {
    return ReleaseIdentifiedDailyUploadTx(tx, resource->user_id, found->day, ident, found->size);
  }
  return ClearUploadReservationTx(tx, resource->user_id, ident);
}

// Stops at the first error; settlements already made are undone only if the caller's transaction
// rolls back.
Status SettleDeletedResources(const Repository& tx, const std::vector<model::Resource>& resources) {
  for (const model::Resource& r : resources)
    ZX_RETURN_IF_ERROR(SettleDeletedResourceReservation(tx, &r));
  return Ok();
}

}  // namespace zolvex::repository
