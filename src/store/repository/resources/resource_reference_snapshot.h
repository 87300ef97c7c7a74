// Where a set of resources is still referenced, read in one pass before
// anything is deleted: every direct reference, every reference document of
// the resources that have none, and a watermark of the database state at
// the moment the snapshot began.
//
// The watermark lets the deleting transaction skip the second document
// scan: it matches only while no row has changed through this process's
// connection (total_changes), no other process has committed to the file
// (data_version), the schema is unchanged and the same open of the handle
// is in use. Reads and the BEGIN IMMEDIATE of the deleting transaction do
// not disturb it. It is taken only for the periodic cleanup of one user's
// detached resources (no excluded asset) on the root handle of a
// single-process repository; in every other case it is invalid and the
// deletion falls back to the full document guard.
//
// Threading contract: as Repository. The snapshot is read in several
// statements outside any transaction; writes landing between them are
// what the watermark detects.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/resources/resource_reference.h"
#include "store/repository/resources/resource_reference_registry.h"

namespace zolvex::repository {

// A proof of the database state; opaque to callers. A default one is
// invalid.
class SQLiteSnapshotWatermark {
 public:
  bool valid() const { return valid_; }
  // Whether the snapshot searched every one of these rows: valid, taken
  // for one user without an excluded asset, and each row is that user's
  // and among the searched ids.
  bool Covers(const std::vector<model::Resource>& rows) const;

 private:
  friend SQLiteSnapshotWatermark CaptureSQLiteWatermark(const Repository&, std::string_view,
                                                        std::string_view,
                                                        const std::set<std::string>&);
  friend SQLiteSnapshotWatermark ReadSQLiteWatermark(sqldb::Conn*);
  friend bool WatermarkMatchesTx(const Repository&, const SQLiteSnapshotWatermark&);

  bool valid_ = false;
  std::string user_id_;
  std::string excluding_asset_id_;
  std::set<std::string> verified_ids_;
  uint64_t connection_ = 0;  // the open serial of the handle; 0 = none
  int64_t data_version_ = 0;
  int64_t schema_version_ = 0;
  int64_t total_changes_ = 0;
};

struct ResourceReferenceSnapshot {
  // Documents of the resources without a direct reference, in scan order.
  std::vector<ResourceReferenceDocument> documents;
  // Every direct reference of the requested resources, canvas history
  // included, in the order of places.
  std::vector<ResourceDirectReference> direct;
  SQLiteSnapshotWatermark watermark;
};

// The references of the user's resources; excluding_asset_id names the
// asset being deleted (its own rows are not searched) and is empty for the
// detached-resource cleanup. No ids: an empty snapshot without a query.
Result<ResourceReferenceSnapshot> TakeResourceReferenceSnapshot(
    const Repository& repo, std::string_view user_id, std::string_view excluding_asset_id,
    const std::vector<std::string>& resource_ids);

// The watermark of the repository's root handle, or an invalid one when
// any condition fails (never an error).
SQLiteSnapshotWatermark CaptureSQLiteWatermark(const Repository& repo, std::string_view user_id,
                                               std::string_view excluding_asset_id,
                                               const std::set<std::string>& resource_ids);
// The connection identity and counters read on conn (the root handle or a
// transaction that is not a savepoint); invalid on any failure.
SQLiteSnapshotWatermark ReadSQLiteWatermark(sqldb::Conn* conn);
// Whether the state read inside tx (the repository's immediate
// transaction) is the state the watermark proved.
bool WatermarkMatchesTx(const Repository& tx, const SQLiteSnapshotWatermark& watermark);

}  // namespace zolvex::repository
