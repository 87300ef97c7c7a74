#include "store/repository/canvas/canvas_history.h"

#include <algorithm>
#include <optional>

#include "store/repository/resources/asset_store.h"

namespace zolvex::repository {

namespace {

using model::ZadavuProject;

constexpr size_t kSnapshotResourceBatch = 200;
constexpr int kMaxPrunedPerCapture = 100;

struct Newest {
  int64_t revision = 0;
  TimePoint created_at{};
};

Result<std::optional<Newest>> NewestSnapshot(const Repository& repo, std::string_view zadavu_id) {
  // created_at follows the payload in the row, so reading it there walks
  // every overflow page of a snapshot of megabytes; the index on
  // (zadavu_id, created_at) holds it, and id and revision lie before the
  // payload.
  const sqldb::Value args[] = {zadavu_id, zadavu_id};
  ZX_ASSIGN_OR_RETURN(auto rows, QueryColumns<model::ZadavuSnapshot>(
                                     repo, {"id", "revision", "created_at"},
                                     "INDEXED BY idx_zadavu_snapshot_created WHERE zadavu_id = ? "
                                     "AND rowid = (SELECT rowid FROM zadavu_snapshots WHERE "
                                     "zadavu_id = ? ORDER BY revision DESC, id LIMIT 1)",
                                     args));
  if (rows.empty()) return std::nullopt;
  return Newest{rows[0].revision, rows[0].created_at};
}

bool ShouldCapture(const std::optional<Newest>& newest, int64_t revision, TimePoint cutoff,
                   bool forced) {
  if (!newest) return true;
  if (newest->revision == revision) return false;
  if (forced) return true;
  return newest->created_at <= cutoff;
}

std::vector<std::string> SortedUnique(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Result<std::vector<std::string>> Ids(const Repository& repo, const std::string& sql,
                                     std::span<const sqldb::Value> args) {
  std::vector<std::string> out;
  ZX_RETURN_IF_ERROR(repo.conn().Query(sql, args, [&](const sqldb::Stmt& st) -> Status {
    out.emplace_back(st.Text(0));
    return Ok();
  }));
  return out;
}

Status InsertSnapshotResources(const Repository& tx, const std::string& snapshot_id,
                               const std::vector<std::string>& ids) {
  for (size_t at = 0; at < ids.size(); at += kSnapshotResourceBatch) {
    const size_t n = std::min(kSnapshotResourceBatch, ids.size() - at);
    std::string sql = "INSERT INTO zadavu_snapshot_resources (snapshot_id, resource_id) VALUES ";
    std::vector<sqldb::Value> args;
    args.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
      sql += i ? ", (?, ?)" : "(?, ?)";
      args.emplace_back(snapshot_id);
      args.emplace_back(ids[at + i]);
    }
    auto r = tx.conn().Exec(sql, args);
    if (!r) return Fail(r.error());
  }
  return Ok();
}

// Whether the canvas row still holds the revision a save of `canvas` is
// guarded by (for revision 0: that no canvas has its id yet).
Result<bool> RevisionHolds(const Repository& tx, const ZadavuProject& canvas) {
  if (canvas.revision < 0) return false;
  if (canvas.revision == 0) {
    const sqldb::Value args[] = {canvas.id};
    ZX_ASSIGN_OR_RETURN(
        auto n, tx.conn().QueryValue("SELECT COUNT(*) FROM zadavu_projects WHERE id = ?", args));
    return n && n->AsInt() == 0;
  }
  const sqldb::Value args[] = {canvas.id, canvas.user_id, canvas.revision};
  ZX_ASSIGN_OR_RETURN(auto n, tx.conn().QueryValue("SELECT COUNT(*) FROM zadavu_projects WHERE id "
                                                   "= ? AND user_id = ? AND revision = ?",
                                                   args));
  return n && n->AsInt() > 0;
}

// The snapshot part of a save: the capture decision, the readiness of the
// resources, the row with its resource rows, and the pruning.
Status SaveSnapshotInTx(const Repository& tx, const ZadavuProject& canvas,
                        const SnapshotSave& save) {
  ZX_ASSIGN_OR_RETURN(auto newest, NewestSnapshot(tx, canvas.id));
  const bool capture = ShouldCapture(newest, save.snapshot->revision, save.cutoff, save.forced);

  std::vector<std::string> snapshot_ids = SortedUnique(save.snapshot_resource_ids);
  std::vector<std::string> check = save.required_ready_ids;
  if (capture) check.insert(check.end(), snapshot_ids.begin(), snapshot_ids.end());
  check = SortedUnique(std::move(check));
  if (!check.empty()) {
    ZX_ASSIGN_OR_RETURN(auto ready, ReadyResourceIDs(tx, check));
    if (ready.size() < check.size()) return Fail(kErrCanvasHistoryResourceMissing);
  }
  if (!capture) return Ok();

  model::ZadavuSnapshot& snapshot = *save.snapshot;
  if (snapshot.zadavu_id.empty()) snapshot.zadavu_id = canvas.id;
  ZX_RETURN_IF_ERROR(Create(tx, snapshot));
  ZX_RETURN_IF_ERROR(InsertSnapshotResources(tx, snapshot.id, snapshot_ids));
  const sqldb::Value args[] = {canvas.id, kMaxPrunedPerCapture, std::max(save.keep, 1)};
  ZX_ASSIGN_OR_RETURN(auto pruned, Ids(tx,
                                       "SELECT id FROM zadavu_snapshots WHERE zadavu_id = ? "
                                       "ORDER BY revision DESC LIMIT ? OFFSET ?",
                                       args));
  return DeleteZadavuSnapshots(tx, pruned);
}

// A write as the transaction's first statement, so that the write lock is
// taken before anything is read. A save that read first would hold a read
// snapshot, and SQLite cannot wait for another writer on behalf of a
// snapshot that writer makes stale: the loser of two racing saves would fail
// "database is locked" instead of waiting and finding the revision changed.
// SQLite takes the lock when a writing statement starts, whether or not it
// matches a row, so the statement matches none: an update of the canvas row
// itself would read and rewrite its document of megabytes.
Status ClaimWriteLock(const Repository& tx) {
  auto r = tx.conn().Exec("UPDATE zadavu_projects SET revision = revision WHERE 0");
  if (!r) return Fail(r.error());
  return Ok();
}

// The save on a copy of the canvas inside tx; the copy holds the outcome.
// The snapshot row goes in before the canvas row is written, so that the
// caller can let the snapshot's document go and write the canvas's own in
// its place (SnapshotSave::write_document): a save then never holds more
// than one document beside the one SQLite is copying. The transaction makes
// the order invisible; only the errors keep the order of a guard checked
// first, so a stale save whose snapshot part fails is still the stale save.
Status SaveInTx(const Repository& tx, ZadavuProject& copy, const SnapshotSave& save) {
  ZX_RETURN_IF_ERROR(ClaimWriteLock(tx));
  ZX_RETURN_IF_ERROR(RequireLiveZadavuLibraryFolder(tx, copy.user_id, copy.library_folder_id));
  if (save.snapshot) {
    Status saved = SaveSnapshotInTx(tx, copy, save);
    if (!saved) {
      ZX_ASSIGN_OR_RETURN(bool holds, RevisionHolds(tx, copy));
      if (!holds) return Fail(kErrZadavuRevisionChanged);
      return saved;
    }
  }
  if (save.write_document) save.write_document(copy);
  return UpsertZadavuProject(tx, copy);
}

}  // namespace

Result<std::vector<model::ZadavuSnapshot>> ZadavuSnapshots(const Repository& repo,
                                                           std::string_view user_id,
                                                           std::string_view zadavu_id, int limit) {
  const sqldb::Value args[] = {user_id, zadavu_id, limit};
  return QueryColumns<model::ZadavuSnapshot>(
      repo,
      {"id", "zadavu_id", "user_id", "revision", "title", "node_count", "connection_count",
       "payload_bytes", "reason", "content_updated_at", "created_at"},
      "WHERE user_id = ? AND zadavu_id = ? ORDER BY revision DESC LIMIT ?", args);
}

Result<model::ZadavuSnapshot> ZadavuSnapshot(const Repository& repo, std::string_view user_id,
                                             std::string_view zadavu_id,
                                             std::string_view snapshot_id) {
  return sqldb::Query<model::ZadavuSnapshot>()
      .Where(sqldb::Eq("id", snapshot_id))
      .Where(sqldb::Eq("user_id", user_id))
      .Where(sqldb::Eq("zadavu_id", zadavu_id))
      .First(repo.conn());
}

Result<bool> ShouldCaptureZadavuSnapshot(const Repository& repo, std::string_view zadavu_id,
                                         int64_t revision, TimePoint cutoff, bool forced) {
  if (forced) return true;
  ZX_ASSIGN_OR_RETURN(auto newest, NewestSnapshot(repo, zadavu_id));
  return ShouldCapture(newest, revision, cutoff, forced);
}

Result<std::vector<std::string>> ReadyResourceIDs(const Repository& repo,
                                                  const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<std::string>{};
  const sqldb::Value args[] = {JsonTextArray(ids)};
  return Ids(repo,
             "SELECT id FROM resources WHERE id IN (SELECT value FROM json_each(?)) AND status = "
             "'ready' ORDER BY id",
             args);
}

Status SaveZadavuWithSnapshot(const Repository& repo, ZadavuProject& canvas,
                              const SnapshotSave& save) {
  // The save changes only the revision and the times of the canvas, so a
  // failed one puts those back rather than working on a copy of a payload of
  // megabytes.
  const int64_t revision = canvas.revision;
  const TimePoint created_at = canvas.created_at, updated_at = canvas.updated_at;
  // Inside a caller's transaction the save writes straight into it: a
  // savepoint of its own would copy every page the save overwrites (the old
  // document's chain, reused for the new one) into a statement journal,
  // megabytes to a temporary file for each save of a large canvas. A failed
  // save there is undone by the caller's rollback, as every caller fails its
  // transaction with it.
  Status saved =
      repo.conn().AsTx() != nullptr
          ? SaveInTx(repo, canvas, save)
          : repo.Transaction([&](const Repository& tx) { return SaveInTx(tx, canvas, save); });
  if (!saved) {
    canvas.revision = revision;
    canvas.created_at = created_at;
    canvas.updated_at = updated_at;
  }
  return saved;
}

Status SaveAssetsAndZadavuWithSnapshot(const Repository& repo, std::vector<model::Asset>& assets,
                                       ZadavuProject& canvas, const SnapshotSave& save) {
  ZadavuProject copy = canvas;
  ZX_RETURN_IF_ERROR(repo.Transaction([&](const Repository& tx) -> Status {
    for (model::Asset& a : assets) ZX_RETURN_IF_ERROR(UpsertAsset(tx, a));
    return tx.Transaction([&](const Repository& inner) { return SaveInTx(inner, copy, save); });
  }));
  canvas = std::move(copy);
  return Ok();
}

Status DeleteZadavuSnapshots(const Repository& tx, const std::vector<std::string>& ids) {
  if (ids.empty()) return Ok();
  const sqldb::Value args[] = {JsonTextArray(ids)};
  auto r = tx.conn().Exec(
      "DELETE FROM zadavu_snapshot_resources WHERE snapshot_id IN (SELECT value FROM "
      "json_each(?))",
      args);
  if (!r) return Fail(r.error());
  r = tx.conn().Exec("DELETE FROM zadavu_snapshots WHERE id IN (SELECT value FROM json_each(?))",
                     args);
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace zolvex::repository
