#include "store/repository/resources/resource_reference_snapshot.h"

#include <algorithm>

namespace zolvex::repository {
namespace {

// One integer read on the held session, or nullopt.
std::optional<int64_t> ReadCounter(sqldb::Session& session, std::string_view sql) {
  auto st = session.Prepare(sql);
  if (!st) return std::nullopt;
  auto row = st->Step();
  if (!row || !*row || st->IsNull(0)) return std::nullopt;
  return st->Int64(0);
}

}  // namespace

bool SQLiteSnapshotWatermark::Covers(const std::vector<model::Resource>& rows) const {
  if (!valid_ || !excluding_asset_id_.empty() || user_id_.empty() || verified_ids_.empty()) {
    return false;
  }
  return std::all_of(rows.begin(), rows.end(), [&](const model::Resource& r) {
    return r.user_id == user_id_ && verified_ids_.contains(r.id);
  });
}

SQLiteSnapshotWatermark ReadSQLiteWatermark(sqldb::Conn* conn) {
  if (conn == nullptr) return {};
  // A savepoint joins an outer transaction whose start is unknown here:
  // its counters prove nothing about the state a snapshot saw.
  if (sqldb::Tx* tx = conn->AsTx(); tx != nullptr && (tx->is_savepoint() || !tx->open())) {
    return {};
  }
  // One hold for all three reads, so no other statement runs in between.
  auto session = conn->Acquire();
  if (!session) return {};
  SQLiteSnapshotWatermark w;
  w.connection_ = session->OpenSerial();
  if (w.connection_ == 0) return {};
  auto data_version = ReadCounter(*session, "PRAGMA data_version");
  auto schema_version = ReadCounter(*session, "PRAGMA schema_version");
  const int64_t total_changes = session->TotalChanges();
  if (!data_version || *data_version <= 0 || !schema_version || *schema_version < 0 ||
      total_changes < 0) {
    return {};
  }
  w.data_version_ = *data_version;
  w.schema_version_ = *schema_version;
  w.total_changes_ = total_changes;
  w.valid_ = true;
  return w;
}

SQLiteSnapshotWatermark CaptureSQLiteWatermark(const Repository& repo, std::string_view user_id,
                                               std::string_view excluding_asset_id,
                                               const std::set<std::string>& resource_ids) {
  if (!repo.valid() || !repo.SingleProcess()) return {};
  // Bound to a transaction, the snapshot's reads would see uncommitted
  // state of the caller's own.
  if (repo.conn().AsTx() != nullptr) return {};
  if (user_id.empty() || !excluding_asset_id.empty() || resource_ids.empty()) return {};
  // The handle is always exactly one connection, which is what makes
  // total_changes() a complete record of this process's writes.
  SQLiteSnapshotWatermark w = ReadSQLiteWatermark(&repo.conn());
  if (!w.valid()) return {};
  w.user_id_ = std::string(user_id);
  w.excluding_asset_id_.clear();
  w.verified_ids_ = resource_ids;
  return w;
}

bool WatermarkMatchesTx(const Repository& tx, const SQLiteSnapshotWatermark& watermark) {
  if (!watermark.valid_ || watermark.connection_ == 0) return false;
  if (!tx.valid() || !tx.SingleProcess()) return false;
  if (tx.conn().AsTx() == nullptr) return false;
  SQLiteSnapshotWatermark now = ReadSQLiteWatermark(&tx.conn());
  return now.valid_ && now.connection_ == watermark.connection_ &&
         now.data_version_ == watermark.data_version_ &&
         now.schema_version_ == watermark.schema_version_ &&
         now.total_changes_ == watermark.total_changes_;
}

Result<ResourceReferenceSnapshot> TakeResourceReferenceSnapshot(
    const Repository& repo, std::string_view user_id, std::string_view excluding_asset_id,
    const std::vector<std::string>& resource_ids) {
  ResourceReferenceSnapshot snapshot;
  if (resource_ids.empty()) return snapshot;
  std::set<std::string> requested(resource_ids.begin(), resource_ids.end());
  // Each id once, in the order asked.
  std::vector<std::string> ids;
  ids.reserve(requested.size());
  std::set<std::string_view> seen;
  for (const auto& id : resource_ids) {
    if (seen.insert(id).second) ids.push_back(id);
  }
  locator::IDSet remaining(requested.begin(), requested.end());

  // The watermark comes first: a write after it, even one landing between
  // the reference queries below, makes it stop matching.
  snapshot.watermark = CaptureSQLiteWatermark(repo, user_id, excluding_asset_id, requested);

  ZX_ASSIGN_OR_RETURN(snapshot.direct,
                      CollectDirectResourceReferences(repo, user_id, excluding_asset_id, ids,
                                                      /*include_history=*/true,
                                                      /*first_only=*/false));
  for (const auto& ref : snapshot.direct) remaining.erase(ref.resource_id);
  if (!remaining.empty()) {
    ZX_RETURN_IF_ERROR(ScanReferenceDocuments(repo, user_id, excluding_asset_id, remaining,
                                              /*tolerate_finished_tasks=*/false,
                                              /*guard=*/false, &snapshot.documents));
  }
  return snapshot;
}

}  // namespace zolvex::repository
