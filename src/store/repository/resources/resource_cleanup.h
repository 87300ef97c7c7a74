// The transactional half of removing detached resources: the rows go and
// a deletion job is queued for each stored object nothing else uses,
// after every reference has been checked again inside the same immediate
// transaction. The files themselves are removed later by the worker that
// claims the jobs (resource_deletion_jobs.h).
//
// Threading contract: as Repository; one immediate transaction per call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/resources/resource_reference_snapshot.h"

namespace zolvex::repository {

// A resource to delete no longer exists, or the delete did not remove
// exactly the given rows.
inline const Error kErrResourceCleanupSetChanged = Error::New("resource cleanup set changed");
// The snapshot covered the resources but the database changed since.
inline const Error kErrResourceCleanupWatermarkChanged =
    Error::New("resource cleanup snapshot watermark changed");

// Where a rotation over the cleanup candidates stands: the sort key of the
// last candidate handed out, created_at as stored (compared as text, the
// order the candidates are listed in).
struct ResourceCleanupKey {
  std::string created_at;
  std::string id;
  friend bool operator==(const ResourceCleanupKey&, const ResourceCleanupKey&) = default;
};

struct ResourceCleanupBatch {
  std::vector<model::Resource> rows;
  // Where the next batch begins; nullopt when this one held every
  // candidate, so the next starts again at the oldest.
  std::optional<ResourceCleanupKey> resume_after;
};

// The candidates of ResourceCleanupCandidates (resource_store.h), up to
// `limit` (1..500, else 100) of them in (created_at, id) order beginning
// after `after`, and, when the newest is reached first, going on from the
// oldest: a caller that hands each batch's resume_after to the next call
// sees every candidate within ceil(candidates / limit) calls, however many
// of the oldest stay referenced.
Result<ResourceCleanupBatch> ResourceCleanupCandidatesAfter(
    const Repository& repo, TimePoint stale, TimePoint ready_before, int limit,
    const std::optional<ResourceCleanupKey>& after);

// Deletes the resources (as the caller read them) and inserts the jobs.
// With a watermark that covers every resource, a database changed since
// the snapshot is kErrResourceCleanupWatermarkChanged and an unchanged one
// skips the document scan; without one every document is searched again
// (strictly: a finished task's references count too). A reference still
// found is kErrResourceStillReferenced. Any error leaves everything as it
// was.
Status DeleteDetachedResources(
    const Repository& repo, const std::vector<model::Resource>& resources,
    std::vector<model::ResourceDeletionJob> jobs,
    const std::optional<SQLiteSnapshotWatermark>& watermark = std::nullopt);

}  // namespace zolvex::repository
