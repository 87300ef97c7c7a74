// Canvas history: before a save replaces a canvas document the previous one
// can be kept as a snapshot (`zadavu_snapshots`) with one
// `zadavu_snapshot_resources` row per resource it refers to; those rows hold
// their resources (the foreign key refuses to delete them). This decides
// whether a save captures, saves the canvas and the snapshot in one
// transaction and prunes old snapshots, and lists and loads snapshots.
//
// Threading contract: as Repository. Each save is one plain transaction (a
// savepoint inside the caller's); the capture decision is taken again
// inside it, so the advisory ShouldCaptureZadavuSnapshot may be stale.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/model/resource_records.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

inline const Error kErrCanvasHistoryResourceMissing = Error::New("zadavu history resource missing");

// Newest revision first, without the documents.
Result<std::vector<model::ZadavuSnapshot>> ZadavuSnapshots(const Repository& repo,
                                                           std::string_view user_id,
                                                           std::string_view zadavu_id, int limit);
Result<model::ZadavuSnapshot> ZadavuSnapshot(const Repository& repo, std::string_view user_id,
                                             std::string_view zadavu_id,
                                             std::string_view snapshot_id);
// Whether a save replacing `revision` should keep it: always when forced or
// when the canvas has no snapshot yet, never when the newest snapshot holds
// that revision, else when the newest was taken at or before cutoff.
Result<bool> ShouldCaptureZadavuSnapshot(const Repository& repo, std::string_view zadavu_id,
                                         int64_t revision, TimePoint cutoff, bool forced);
// The ids among `ids` of ready resources, sorted; no owner condition.
Result<std::vector<std::string>> ReadyResourceIDs(const Repository& repo,
                                                  const std::vector<std::string>& ids);

struct SnapshotSave {
  // None: save the canvas only. The record is inserted as it is, without a
  // copy of its document: an empty zadavu_id and zero times are filled in.
  model::ZadavuSnapshot* snapshot = nullptr;
  std::vector<std::string> snapshot_resource_ids;
  std::vector<std::string> required_ready_ids;
  TimePoint cutoff{};
  int keep = 20;  // newest snapshots kept after a capture; at least 1
  bool forced = false;
  // When set, called with the canvas once the snapshot row is written and
  // before the canvas row is: the caller may let the snapshot's document go
  // and write the canvas's own document then, into the same buffer.
  std::function<void(model::ZadavuProject&)> write_document;
};
// In one transaction: the folder check, when capturing the snapshot with its
// resource rows and the pruning, and the revision-guarded save (a stale save
// fails as stale even when its snapshot part fails too). The canvas record
// gets its new revision only after the commit. On a repository bound to a
// caller's transaction the save runs in that transaction, with no savepoint
// of its own: when it fails, the caller must roll back (what it wrote so far
// stays in the transaction until then).
Status SaveZadavuWithSnapshot(const Repository& repo, model::ZadavuProject& canvas,
                              const SnapshotSave& save);
// UpsertAsset of each asset, then the same save, all in one transaction.
Status SaveAssetsAndZadavuWithSnapshot(const Repository& repo, std::vector<model::Asset>& assets,
                                       model::ZadavuProject& canvas, const SnapshotSave& save);
// Resource rows first, then the snapshots.
Status DeleteZadavuSnapshots(const Repository& tx, const std::vector<std::string>& ids);

}  // namespace zolvex::repository
