// The transactional half of removing detached resources: the rows go and
// a deletion job is queued for each stored object nothing else uses,
// after every reference has been checked again inside the same immediate
// transaction. The files themselves are removed later by the worker that
// claims the jobs (resource_deletion_jobs.h).
//
// Threading contract: as Repository; one immediate transaction per call.
#pragma once

#include <optional>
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
