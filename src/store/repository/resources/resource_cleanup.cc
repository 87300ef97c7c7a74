/*
 * Selects resources due for cleanup in batches and deletes a chosen set of them in one
 * transaction. Batches run in order of creation time and id; a full one returns the key of its
 * last row, and passing that key to the next call continues from there and wraps round to the
 * oldest. Deletion trusts none of the caller's earlier findings: it loads the rows again, looks
 * for references and then removes them together with recording their deletion jobs.
 */
#include "store/repository/resources/resource_cleanup.h"

#include <map>
#include <span>
#include <string_view>

#include "store/model/workspace_records.h"
#include "store/repository/resources/resource_reference_registry.h"
#include "store/repository/resources/upload_quota.h"

namespace zolvex::repository {

using sqldb::In;
using sqldb::Query;

namespace {

// The candidates of one stretch of the order, each with its stored key.
Status ReadCandidateStretch(const Repository& repo, std::string_view order_condition,
                            std::span<const sqldb::Value> args, std::vector<model::Resource>& rows,
                            std::optional<ResourceCleanupKey>& last) {
  // A row without a creation time sorts as the empty text, so the
  // comparisons below place it like the order does.
  static const std::string head =
      "SELECT IFNULL(created_at, ''), " + model::Resource::Table().select_list() +
      " FROM resources WHERE ((status IN ('pending', 'failed') AND updated_at <= ?) "
      "OR (status = 'ready' AND created_at <= ?))";
  // The condition is joined in as SQL text, so it must be a fixed string with its values in args,
  // between the two time limits and the row limit.
  std::string sql = head;
  sql.append(order_condition).append(" ORDER BY IFNULL(created_at, '') ASC, id ASC LIMIT ?");
  return repo.conn().Query(sql, args, [&](const sqldb::Stmt& st) -> Status {
    model::Resource r;
    ZX_RETURN_IF_ERROR(sqldb::Read(st, r, 1));
    // The key keeps the creation time as the stored text, since that is what the order compares.
    // It is taken before r is moved away, and stays as it was when a stretch has no rows.
    last = ResourceCleanupKey{std::string(st.Text(0)), r.id};
    rows.push_back(std::move(r));
    return Ok();
  });
}

}  // namespace

Result<ResourceCleanupBatch> ResourceCleanupCandidatesAfter(
    const Repository& repo, TimePoint stale, TimePoint ready_before, int limit,
    const std::optional<ResourceCleanupKey>& after) {
  // A limit out of range becomes the default and is not clamped: 500 stays, 501 gives 100.
  if (limit < 1 || limit > 500) limit = 100;
  ResourceCleanupBatch batch;
  std::optional<ResourceCleanupKey> last;
  if (!after) {
    const sqldb::Value args[] = {stale, ready_before, limit};
    ZX_RETURN_IF_ERROR(ReadCandidateStretch(repo, "", args, batch.rows, last));
  } else {
    const sqldb::Value later[] = {stale,     ready_before, after->created_at, after->created_at,
                                  after->id, limit};
    ZX_RETURN_IF_ERROR(ReadCandidateStretch(
        repo, " AND (IFNULL(created_at, '') > ? OR (IFNULL(created_at, '') = ? AND id > ?))", later,
        batch.rows, last));
    // With candidates A, B, C, D, a limit of 3 and a start after C, the first stretch gives D,
    // left is 2, and the second gives A and B, so the next batch resumes after B. The two
    // conditions are opposites, the second taking in the key itself.
    const int left = limit - static_cast<int>(batch.rows.size());
    if (left > 0) {
      // The newest was reached: the rest of the batch wraps round to the
      // oldest, up to the key it began after.
      const sqldb::Value earlier[] = {stale,     ready_before, after->created_at, after->created_at,
                                      after->id, left};
      ZX_RETURN_IF_ERROR(ReadCandidateStretch(
          repo, " AND (IFNULL(created_at, '') < ? OR (IFNULL(created_at, '') = ? AND id <= ?))",
          earlier, batch.rows, last));
    }
  }
  // A batch short of the limit held every candidate there is.
  if (static_cast<int>(batch.rows.size()) == limit) batch.resume_after = std::move(last);
  return batch;
}

Status DeleteDetachedResources(const Repository& repo,
                               const std::vector<model::Resource>& resources,
                               std::vector<model::ResourceDeletionJob> jobs,
                               const std::optional<SQLiteSnapshotWatermark>& watermark) {
  if (resources.empty()) return Ok();
  std::vector<std::string> ids;
  ids.reserve(resources.size());
  for (const auto& r : resources) ids.push_back(r.id);
  const std::vector<sqldb::Value> id_values = TextValues(ids);
  return repo.ImmediateTransaction([&](const Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(auto loaded,
                        Query<model::Resource>().Where(In("id", id_values)).All(tx.conn()));
    // A row gone since the caller looked is refused here, and so is an id listed twice, which
    // loads one row for two entries.
    if (loaded.size() != resources.size()) return Fail(kErrResourceCleanupSetChanged);

    // A watermark that covers the rows but no longer matches ends the attempt; it does not fall
    // back to the document check below, which is for rows without a covering watermark.
    const bool covered = watermark && watermark->Covers(loaded);
    if (covered && !WatermarkMatchesTx(tx, *watermark)) {
      return Fail(kErrResourceCleanupWatermarkChanged);
    }

    std::map<std::string, std::vector<std::string>> by_user;
    for (const auto& r : loaded) by_user[r.user_id].push_back(r.id);
    for (const auto& [user_id, user_ids] : by_user) {
      ZX_ASSIGN_OR_RETURN(auto refs, CollectDirectResourceReferences(tx, user_id, "", user_ids,
                                                                     /*include_history=*/true,
                                                                     /*first_only=*/true));
      // One reference to one resource refuses the whole set, so the search may stop at the first.
      if (!refs.empty()) return Fail(kErrResourceStillReferenced);
    }
    if (!covered) {
      // Nothing proves the documents unchanged since the caller looked.
      for (const auto& [user_id, user_ids] : by_user) {
        ZX_RETURN_IF_ERROR(GuardReferenceDocuments(tx, user_id, "", user_ids,
                                                   /*tolerate_finished_tasks=*/false));
      }
    }

    ZX_RETURN_IF_ERROR(Query<model::ArkPrivateAssetBinding>()
                           .Where(In("resource_id", id_values))
                           .Delete(tx.conn()));
    // This takes the rows loaded in the transaction, as the caller's copies may be older.
    ZX_RETURN_IF_ERROR(SettleDeletedResources(tx, loaded));
    for (auto& job : jobs) ZX_RETURN_IF_ERROR(Create(tx, job));
    ZX_ASSIGN_OR_RETURN(int64_t deleted,
                        Query<model::Resource>().Where(In("id", id_values)).Delete(tx.conn()));
    if (deleted != static_cast<int64_t>(ids.size())) return Fail(kErrResourceCleanupSetChanged);
    return Ok();
  });
}

}  // namespace zolvex::repository
