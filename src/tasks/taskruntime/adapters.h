// The dispatcher's ports over this program's parts: the task queue of the
// store, the in-process slot coordinator and the background worker.
//
// In single-process mode (the store's flag) renewals use the re-acquire
// forms, which take a lease back after it ran out while nobody else could
// have claimed it. A store or coordinator answer that the lease is gone
// comes back as "任务租约已失效: <their text>", matching both kErrLeaseLost
// and their own error.
//
// Threading contract: the returned ports are safe for concurrent calls as
// far as the repository, coordinator and worker are; those must outlive
// them (the coordinator is kept alive by its leases).
#pragma once

#include <memory>

#include "base/platform/coordinator.h"
#include "base/platform/worker.h"
#include "store/repository/core/repository.h"
#include "tasks/taskruntime/ports.h"

namespace zolvex::taskruntime {

// claim_next, claim_next_excluding, renew_lease, release_lease and
// fail_claimed over the task queue of `repo`, which keeps its
// single-process flag. A claim or renewal runs under the caller's context.
Repository RepositoryAdapter(repository::Repository repo);

// Slots of `coordinator` ("运行时协调器未初始化" without one).
Coordinator SlotCoordinatorAdapter(std::shared_ptr<platform::Coordinator> coordinator,
                                   bool single_process);

// The background worker as the dispatcher's host; the worker must outlive
// the port.
WorkerHost WorkerHostFor(platform::Worker& worker);

}  // namespace zolvex::taskruntime
