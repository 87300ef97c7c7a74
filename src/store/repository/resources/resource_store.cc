/*
 * Reads and writes `resources` rows, and adds up how much a user stores. Loads and lists go
 * through the query builder, while state changes are single UPDATEs whose WHERE clause names the
 * state they start from, so the changed-row count tells the caller whether it won. Saving a
 * settled upload and deleting a resource also settle the upload reservation, in the same
 * transaction as the row. The playback functions form a cycle: a claim moves a row to
 * 'processing', and finish, release or reset moves it out again. Usage figures come from SQL
 * assembled at run time, since tables may be absent.
 */
#include "store/repository/resources/resource_store.h"

#include <algorithm>
#include <boost/json.hpp>

#include "base/kernel/text.h"
#include "store/model/task_records.h"
#include "store/repository/resources/resource_cleanup.h"
#include "store/repository/resources/upload_quota.h"

namespace zolvex::repository {

namespace {

using model::Resource;
using sqldb::Eq;
using sqldb::Query;

// Drops the row count but keeps the error, for updates where matching no row is an acceptable
// outcome.
Status Discard(Result<int64_t> r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// The count covers rows the WHERE clause matched, even when the new values equal the old ones. The
// claims below and the no-op write in RequireReadyOwnedResourcesTx depend on that.
Result<int64_t> Changed(const Repository& repo, std::string_view sql,
                        std::initializer_list<sqldb::Value> args) {
  ZX_ASSIGN_OR_RETURN(auto r, repo.conn().Exec(sql, args));
  return r.changes;
}

// The byte length of a text column, NULL as 0.
std::string Bytes(std::string_view column) {
  // LENGTH counts characters in text but bytes in a blob, hence the cast: '日' is 1 as text and 3
  // as a blob.
  return "COALESCE(LENGTH(CAST(" + std::string(column) + " AS BLOB)), 0)";
}
// Two levels of COALESCE are needed. The one inside Bytes keeps a NULL column from turning its
// whole row's sum into NULL, and the outer one turns the NULL that SUM gives over no rows into 0.
std::string SumBytes(std::initializer_list<std::string_view> columns) {
  std::string sum;
  for (std::string_view c : columns) sum += (sum.empty() ? "" : " + ") + Bytes(c);
  return "COALESCE(SUM(" + sum + "), 0)";
}

}  // namespace

Status CreateResource(const Repository& repo, model::Resource& resource) {
  return Create(repo, resource);
}

// Not limited to an owner: it finds the row whoever it belongs to. Code acting for a user goes
// through ResourceForUser.
Result<model::Resource> Resource(const Repository& repo, std::string_view id) {
  return Query<model::Resource>().Where(Eq("id", id)).First(repo.conn());
}

// Another user's resource gives the same not-found error as an id that does not exist, so the
// caller cannot tell the two apart.
Result<model::Resource> ResourceForUser(const Repository& repo, std::string_view user_id,
                                        std::string_view id) {
  return Query<model::Resource>()
      .Where(Eq("id", id))
      .Where(Eq("user_id", user_id))
      .First(repo.conn());
}

// An upload key is looked up together with its owner, so a key stored by one user finds nothing
// for another.
Result<model::Resource> ResourceByUploadKey(const Repository& repo, std::string_view user_id,
                                            std::string_view upload_key) {
  return Query<model::Resource>()
      .Where(Eq("user_id", user_id))
      .Where(Eq("upload_key", upload_key))
      .First(repo.conn());
}

Result<std::vector<model::Resource>> Resources(const Repository& repo, std::string_view user_id,
                                               int limit) {
  // An out-of-range limit is replaced, not clamped: 501 gives 200 rows rather than 500, and 0 does
  // not mean unlimited.
  if (limit < 1 || limit > 500) limit = 200;
  return Query<model::Resource>()
      .Where(Eq("user_id", user_id))
      .OrderByDesc("created_at")
      .Limit(limit)
      .All(repo.conn());
}

Result<std::vector<model::Resource>> ResourceCleanupCandidates(const Repository& repo,
                                                               TimePoint stale,
                                                               TimePoint ready_before, int limit) {
  // The empty resume key starts the batch at the oldest candidate. The key for the next batch is
  // dropped here, so a caller that wants to rotate through the candidates uses
  // ResourceCleanupCandidatesAfter itself.
  ZX_ASSIGN_OR_RETURN(ResourceCleanupBatch batch,
                      ResourceCleanupCandidatesAfter(repo, stale, ready_before, limit, {}));
  // A member of a local is not moved implicitly on return, so without std::move the rows would be
  // copied.
  return std::move(batch.rows);
}

// Failed copies are returned along with ready ones; these are the two states ResetPlaybackCopy
// accepts. A row still 'processing' is left out, as its claim belongs to a worker.
Result<std::vector<model::Resource>> PlaybackCopiesForUser(const Repository& repo,
                                                           std::string_view user_id) {
  return Query<model::Resource>()
      .Where(Eq("user_id", user_id))
      .Where(Eq("provider", model::kStorageProviderLocal))
      .Where(Eq("status", model::kResourceStatusReady))
      .Where(sqldb::In("playback_status", {"ready", "failed"}))
      .All(repo.conn());
}

Status SaveResource(const Repository& repo, model::Resource* resource) {
  if (!resource) return Fail(kErrResourceNil);
  // Only these two states end an upload. A pending row keeps its reservation and takes the plain
  // save below.
  const bool settles = resource->status == model::kResourceStatusReady ||
                       resource->status == model::kResourceStatusFailed;
  if (!ResourceUploadIdentity(resource).empty() && settles) {
    return repo.Transaction(
        [&](const Repository& tx) { return SaveResourceSettlingReservation(tx, resource); });
  }
  return Save(repo, *resource);
}

// Runs one query for an id and stops at the first hit. An empty list gives false.
Result<bool> ResourcesUsedByWorkflow(const Repository& repo, std::string_view user_id,
                                     const std::vector<std::string>& ids) {
  ZX_ASSIGN_OR_RETURN(bool workflows, HasTable(repo, "zadavu_workflow_resources"));
  if (!workflows) return false;
  for (const std::string& id : ids) {
    ZX_ASSIGN_OR_RETURN(auto n, repo.conn().QueryValue("SELECT COUNT(*) FROM "
                                                       "zadavu_workflow_resources "
                                                       "WHERE user_id = ? AND resource_id = ?",
                                                       {user_id, id}));
    if (n && n->AsInt() > 0) return true;
  }
  return false;
}

// The check, the load, the settlement and the delete share one transaction, so a failure in a
// later step undoes the earlier ones. The workflow check counts only links of `user_id`; with
// another owner's id it normally finds none, and the load then ends the call without deleting.
Status DeleteResource(const Repository& repo, std::string_view user_id, std::string_view id) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(bool used, ResourcesUsedByWorkflow(tx, user_id, {std::string(id)}));
    if (used) return Fail(kErrResourceUsedByWorkflow);
    auto found = ResourceForUser(tx, user_id, id);
    if (!found) {
      // Deleting twice succeeds both times. Other load errors are passed on, so a failed read is
      // not mistaken for a missing row.
      if (found.error().Is(kErrNotFound)) return Ok();
      return Fail(found.error());
    }
    // Works from the loaded row, so it comes before the DELETE.
    ZX_RETURN_IF_ERROR(SettleDeletedResourceReservation(tx, &*found));
    auto r = tx.conn().Exec("DELETE FROM resources WHERE id = ? AND user_id = ?", {id, user_id});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

// Of two callers retrying the same upload, the first turns 'failed' into 'pending' and gets true;
// the second then matches no row and gets false. A foreign or unknown id also gives false, not an
// error.
Result<bool> ClaimFailedResourceUpload(const Repository& repo, std::string_view user_id,
                                       std::string_view id) {
  ZX_ASSIGN_OR_RETURN(int64_t n, Changed(repo,
                                         "UPDATE resources SET status = 'pending', error = '', "
                                         "updated_at = ? "
                                         "WHERE id = ? AND user_id = ? AND status = 'failed'",
                                         {repo.Now(), id, user_id}));
  return n == 1;
}

// NULL, '' and 'none' all count as unclaimed. 'failed' does not, so a failed transcode is tried
// again only after ResetPlaybackCopy has put the row back to 'none'.
Result<bool> ClaimPlaybackTranscode(const Repository& repo, std::string_view id) {
  ZX_ASSIGN_OR_RETURN(int64_t n,
                      Changed(repo,
                              "UPDATE resources SET playback_status = 'processing', "
                              "playback_error = '', updated_at = ? "
                              "WHERE id = ? AND status = 'ready' AND (playback_status IS NULL OR "
                              "playback_status IN ('', 'none'))",
                              {repo.Now(), id}));
  return n > 0;
}

// Gives a claim back without a result. A row that has already left 'processing' is untouched, and
// that still returns Ok.
Status ReleasePlaybackTranscodeClaim(const Repository& repo, std::string_view id) {
  return Discard(
      Changed(repo,
              "UPDATE resources SET playback_status = '', playback_error = '', updated_at = ? "
              "WHERE id = ? AND playback_status = 'processing' AND status = 'ready'",
              {repo.Now(), id}));
}

// Succeeds only while the claim stands. After a reset or release it returns false and stores
// nothing, so the caller must look at the result before treating `playback_object_key` as
// recorded.
Result<bool> FinishPlaybackTranscode(const Repository& repo, std::string_view id,
                                     std::string_view playback_status,
                                     std::string_view playback_object_key,
                                     std::string_view playback_error) {
  ZX_ASSIGN_OR_RETURN(
      int64_t n, Changed(repo,
                         "UPDATE resources SET playback_status = ?, playback_object_key = ?, "
                         "playback_error = ?, updated_at = ? "
                         "WHERE id = ? AND playback_status = 'processing' AND status = "
                         "'ready'",
                         {playback_status, playback_object_key, playback_error, repo.Now(), id}));
  return n == 1;
}

// Takes the same starting states as ClaimPlaybackTranscode, so it cannot overwrite a running claim
// or a finished copy. A row already 'none' still matches and gives true, and it stays claimable
// afterwards.
Result<bool> MarkPlaybackNone(const Repository& repo, std::string_view id) {
  ZX_ASSIGN_OR_RETURN(int64_t n,
                      Changed(repo,
                              "UPDATE resources SET playback_status = 'none', playback_error = '', "
                              "updated_at = ? "
                              "WHERE id = ? AND status = 'ready' AND (playback_status IS NULL OR "
                              "playback_status IN ('', 'none'))",
                              {repo.Now(), id}));
  return n == 1;
}

// Has no owner, id or age filter, so it also takes claims of workers that are still running; their
// FinishPlaybackTranscode then returns false. It belongs before the workers start.
Status ResetStuckPlaybackTranscodes(const Repository& repo) {
  return Discard(
      Changed(repo,
              "UPDATE resources SET playback_status = '', playback_error = '', updated_at = ? "
              "WHERE playback_status = 'processing'",
              {repo.Now()}));
}

// The object key in the WHERE clause ties the reset to the copy the caller saw: if a newer copy
// has been recorded since, nothing changes. No match is still Ok. The row ends as 'none' and can
// be claimed again.
Status ResetPlaybackCopy(const Repository& repo, std::string_view user_id, std::string_view id,
                         std::string_view playback_object_key) {
  return Discard(
      Changed(repo,
              "UPDATE resources SET playback_status = 'none', playback_object_key = '', "
              "playback_error = '', updated_at = ? "
              "WHERE user_id = ? AND id = ? AND status = 'ready' AND playback_object_key = ? "
              "AND playback_status IN ('ready', 'failed')",
              {repo.Now(), user_id, id, playback_object_key}));
}

// The stored value is tested inside the UPDATE, so a value written since the caller loaded the
// resource is kept. `updated_at` comes from the caller's object, not from the clock, and is
// written even when all three sizes were already known.
Status UpdateResourceMediaMetadata(const Repository& repo, const model::Resource& resource) {
  ZX_ASSIGN_OR_RETURN(
      int64_t n,
      Changed(repo,
              "UPDATE resources SET "
              "duration_ms = CASE WHEN COALESCE(duration_ms, 0) <= 0 THEN ? ELSE duration_ms END, "
              "width = CASE WHEN COALESCE(width, 0) <= 0 THEN ? ELSE width END, "
              "height = CASE WHEN COALESCE(height, 0) <= 0 THEN ? ELSE height END, "
              "updated_at = ? "
              "WHERE id = ? AND user_id = ? AND object_key = ? AND status = 'ready'",
              {resource.duration_ms, resource.width, resource.height, resource.updated_at,
               resource.id, resource.user_id, resource.object_key}));
  if (n != 1) return Fail(kErrNotFound);
  return Ok();
}

// Found by boost::json::value_from through argument-dependent lookup, so it must stay in the
// namespace of UserStorageUsage.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const UserStorageUsage& u) {
  out = boost::json::object{
      {"assetCount", u.asset_count},      {"assetBytes", u.asset_bytes},
      {"zadavuCount", u.zadavu_count},    {"zadavuBytes", u.zadavu_bytes},
      {"taskCount", u.task_count},        {"taskBytes", u.task_bytes},
      {"apiCallCount", u.api_call_count},
  };
}

namespace {

// The task history's figures summed row by row, for a file without the
// running totals.
Result<UserStorageUsage> SummedTaskHistoryUsage(const Repository& repo, std::string_view user_id) {
  std::vector<sqldb::Value> args;
  // The "0" defaults stand in for tables that are absent, so the SELECT still has three columns.
  std::string tasks = "0", bytes, calls = "0";
  for (const model::StorageTotalSource& source : model::StorageTotalSources()) {
    ZX_ASSIGN_OR_RETURN(bool exists, HasTable(repo, source.table));
    if (!exists) continue;
    // Ends with the parenthesis that the count and byte subqueries below open.
    const std::string from = " FROM " + std::string(source.table) + " WHERE user_id = ?)";
    if (source.counter == "task_count") tasks = "(SELECT COUNT(*)" + from;
    if (source.counter == "api_call_count") calls = "(SELECT COUNT(*)" + from;
    bytes += (bytes.empty() ? "(SELECT COALESCE(SUM(" : " + (SELECT COALESCE(SUM(") +
             model::StoredRowBytes(source, source.table) + "), 0)" + from;
  }
  // Bound in the order the subqueries appear: count, bytes..., count.
  std::string sql = "SELECT " + tasks + ", " + (bytes.empty() ? "0" : bytes) + ", " + calls;
  // Every placeholder takes the same user id, so counting them is enough: two counts and, say,
  // five byte sums need seven values. A '?' inside an expression from StoredRowBytes would be
  // counted too.
  const size_t binds = static_cast<size_t>(std::count(sql.begin(), sql.end(), '?'));
  args.assign(binds, sqldb::Value(user_id));
  ZX_ASSIGN_OR_RETURN(sqldb::Rows rows, repo.conn().QueryRows(sql, args));
  UserStorageUsage u;
  if (rows.rows.empty() || rows.rows[0].size() < 3) return u;
  u.task_count = rows.rows[0][0].AsInt();
  u.task_bytes = rows.rows[0][1].AsInt();
  u.api_call_count = rows.rows[0][2].AsInt();
  return u;
}

}  // namespace

Result<UserStorageUsage> TaskHistoryUsage(const Repository& repo, std::string_view user_id) {
  // Asked on every admission: the totals are read straight away, and only
  // when that fails is the file asked whether it keeps them at all (a look
  // through its whole schema).
  Result<sqldb::Rows> read = repo.conn().QueryRows(
      "SELECT task_count, task_bytes, api_call_count FROM user_storage_totals WHERE user_id = ?",
      {sqldb::Value(user_id)});
  if (!read) {
    ZX_ASSIGN_OR_RETURN(bool kept, HasTable(repo, model::UserStorageTotal::Table().name()));
    if (!kept) return SummedTaskHistoryUsage(repo, user_id);
    // The totals table exists, so the read failed for another reason; summing the rows instead
    // would hide that error.
    return Fail(read.error());
  }
  const sqldb::Rows& rows = *read;
  UserStorageUsage u;
  // A user without a totals row has no recorded history, and the figures stay 0.
  if (rows.rows.empty() || rows.rows[0].size() < 3) return u;
  u.task_count = rows.rows[0][0].AsInt();
  u.task_bytes = rows.rows[0][1].AsInt();
  u.api_call_count = rows.rows[0][2].AsInt();
  return u;
}

// Four subqueries go into one SELECT for the documents, and TaskHistoryUsage supplies the other
// three figures.
Result<UserStorageUsage> StorageUsage(const Repository& repo, std::string_view user_id) {
  // Older files (and this build, until every store's tables are declared)
  // may lack some of the tables; a missing one counts as empty.
  auto has = [&](std::string_view t) { return HasTable(repo, t); };
  std::vector<sqldb::Value> args;
  // Binds a user id only when it really emits a placeholder. Calls must run in the order their
  // text appears in the SELECT, or the values and placeholders would no longer line up.
  auto sub = [&](std::string_view table, const std::string& expr,
                 std::string_view extra = {}) -> Result<std::string> {
    ZX_ASSIGN_OR_RETURN(bool exists, has(table));
    if (!exists) return std::string("0");
    args.emplace_back(user_id);
    return "(SELECT " + expr + " FROM " + std::string(table) + " WHERE user_id = ?" +
           std::string(extra) + ")";
  };
  std::vector<std::string> cols;
  auto add = [&](Result<std::string> s) -> Status {
    if (!s) return Fail(s.error());
    cols.push_back(std::move(*s));
    return Ok();
  };
  ZX_RETURN_IF_ERROR(add(sub("assets", "COUNT(*)")));
  ZX_RETURN_IF_ERROR(add(sub("assets", SumBytes({"payload_json"}))));
  ZX_RETURN_IF_ERROR(add(sub("zadavu_projects", "COUNT(*)")));
  {
    // Canvases and drawings are built one after the other and then joined into a single column. A
    // canvas of 4 bytes and a live drawing of 2 give 6; deleted drawings add nothing.
    ZX_ASSIGN_OR_RETURN(std::string canvases, sub("zadavu_projects", SumBytes({"payload_json"})));
    ZX_ASSIGN_OR_RETURN(std::string drawings, sub("zadavu_drawings", SumBytes({"snapshot_json"}),
                                                  " AND deleted_at IS NULL"));
    cols.push_back("(" + canvases + " + " + drawings + ")");
  }

  std::string sql = "SELECT ";
  for (size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + cols[i];
  ZX_ASSIGN_OR_RETURN(sqldb::Rows rows, repo.conn().QueryRows(sql, args));
  ZX_ASSIGN_OR_RETURN(UserStorageUsage u, TaskHistoryUsage(repo, user_id));
  if (rows.rows.empty()) return u;
  const auto& r = rows.rows[0];
  // Same order as the columns pushed above; a new column needs its place in both. The task figures
  // already in `u` are left alone.
  int64_t* fields[] = {&u.asset_count, &u.asset_bytes, &u.zadavu_count, &u.zadavu_bytes};
  for (size_t i = 0; i < 4 && i < r.size(); ++i) *fields[i] = r[i].AsInt();
  return u;
}

// Trimming comes before the comparison, so {" b", "a", "b "} gives {"b", "a"}. One blank id fails
// the whole list instead of being skipped. The search is linear per id, which suits short lists.
Result<std::vector<std::string>> UniqueResourceIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& raw : ids) {
    std::string id = Trim(raw);
    if (id.empty()) return Fail(kErrResourceNotReadyForAdmission);
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  return out;
}

Status RequireReadyOwnedResourcesTx(const Repository& tx, std::string_view user_id,
                                    const std::vector<std::string>& ids) {
  if (!tx.valid()) return Fail(kErrInvalidDB);
  ZX_ASSIGN_OR_RETURN(std::vector<std::string> unique, UniqueResourceIDs(ids));
  if (unique.empty()) return Ok();
  // The ids travel as one JSON text that json_each unpacks, so the statement has three
  // placeholders however many ids there are.
  const sqldb::Value args[] = {user_id, JsonTextArray(unique), model::kResourceStatusReady};
  ZX_ASSIGN_OR_RETURN(auto r, tx.conn().Exec("UPDATE resources SET id = id WHERE user_id = ? AND "
                                             "id IN (SELECT value FROM json_each(?)) AND "
                                             "status = ?",
                                             args));
  // Compared with the unique ids, since a row is changed once however often it was named: {"a", "
  // a"} needs 1 change. With "a" ready and "p" pending, 1 change against 2 ids fails. The error
  // does not say which id was at fault.
  if (r.changes != static_cast<int64_t>(unique.size())) {
    return Fail(kErrResourceNotReadyForAdmission);
  }
  return Ok();
}

// Opens no transaction of its own. Called outside one, it tells only how the rows stood at that
// moment; to rely on them in later writes, call the Tx form inside the transaction that makes
// those writes.
Status RequireReadyOwnedResources(const Repository& repo, std::string_view user_id,
                                  const std::vector<std::string>& ids) {
  return RequireReadyOwnedResourcesTx(repo, user_id, ids);
}

}  // namespace zolvex::repository
