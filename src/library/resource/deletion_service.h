// DeletionService removes what users delete for good and what nothing
// references any more, without ever removing a file inside a database
// transaction:
//
// - DeleteUserAssetWithResources deletes an asset with the resources only
//   it used, in one transaction that also writes one outbox job for each
//   stored object that lost its last row;
// - the deletion worker (RunDeletionLoop) drains that outbox: it claims due
//   jobs under a lease, deletes their objects through the asset Service and
//   removes the jobs, or puts a failed job back with a growing delay;
// - once an hour (and 20 s after the loop starts) it empties the recycle
//   bin of assets older than the retention and collects detached resources,
//   backing off while the workspace keeps changing under it.
//
// Every time (timers, delays, candidate ages) comes from the injected
// Clock, so a fake clock drives the loop in tests.
//
// Threading: every method may be called from any thread. RunDeletionLoop
// runs on one thread of the background worker until its context ends; its
// timers are its own. DrainDeletionJobs runs on one-off tasks at the same
// time; the lease of a claim gives each job to one drainer only. The
// repository, the asset Service, the lifecycle and the clock must outlive
// the service, and the service must outlive the background work it starts
// (the worker's loops and tasks).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "library/asset/file_quota.h"
#include "library/asset/service.h"
#include "library/resource/wake_queue.h"
#include "store/model/resource_records.h"
#include "store/repository/resources/resource_cleanup.h"

namespace zolvex::resource {

inline constexpr int kDeletionDrainBatch = 32;
inline constexpr Duration kDeletionJobLease = std::chrono::seconds(120);
inline constexpr Duration kDeletionFirstFullPass = std::chrono::seconds(20);
inline constexpr Duration kDeletionFullPassPeriod = std::chrono::hours(1);
inline constexpr Duration kDeletionFullBatchPause = std::chrono::milliseconds(50);
inline constexpr Duration kDeletionFailedDrainPause = std::chrono::seconds(15);
inline constexpr Duration kDeletionShortestWait = std::chrono::milliseconds(10);
inline constexpr int kDetachedCandidatesPerPass = 500;
inline constexpr int kExpiredAssetsPerPass = 100;
inline constexpr int kDetachedSnapshotAttempts = 3;
inline constexpr Duration kDetachedSnapshotPause = std::chrono::milliseconds(25);

// Runs a loop function of a context on a task of its own (the background
// worker's GoLoop); false when it was refused.
using LoopStarter = std::function<bool(std::function<void(const Context&)>)>;
// Runs one unit of the loop's work, or skips it (while the workspace is
// paused for a migration or draining). Empty: the work runs directly.
using PassRunner = std::function<void(const std::function<void()>&)>;

struct DeletionServiceOptions {
  const repository::Repository* repo = nullptr;
  // Removes stored objects (DeleteOutboxObject) and names the worker.
  asset::Service* assets = nullptr;
  // The application's storage lock, background tasks, retention and
  // appearance references; optional.
  std::shared_ptr<asset::Lifecycle> lifecycle;
  const Clock* clock = nullptr;  // the real clock when null
  Logger log;
};

// 15 s doubled per attempt after the first, 3840 s from the 9th attempt on.
Duration DeletionRetryDelay(int attempts);
// 15 s doubled per deferred pass after the first, at most 300 s.
Duration DetachedCleanupBackoff(int deferred_passes);

class DeletionService {
 public:
  explicit DeletionService(DeletionServiceOptions options);
  DeletionService(const DeletionService&) = delete;
  DeletionService& operator=(const DeletionService&) = delete;

  // Deletes the asset and the resource rows only it used; the stored
  // objects go through the outbox. The caller holds the storage lock.
  // Only the first expected status counts ("archived" or none).
  Status DeleteUserAssetWithResources(std::string_view user_id, std::string_view asset_id,
                                      const std::vector<std::string>& expected_statuses);

  // Hands the deletion loop to the starter; nothing without one.
  void StartDeletionWorker(const Context& ctx, const LoopStarter& starter);
  // The deletion loop itself; returns when ctx ends.
  void RunDeletionLoop(const Context& ctx, const PassRunner& pass = {});

  struct DrainOutcome {
    bool batch_full = false;
    bool rescheduled = false;
    std::optional<Error> error;
  };
  // Handles up to max_jobs due jobs on the calling thread.
  DrainOutcome DrainBatch(int max_jobs);
  // The same, then wakes the loop when there may be more to do.
  void DrainDeletionJobs(int max_jobs);

  // One pass over detached resources; true when some user was deferred
  // because the workspace changed under three snapshots in a row.
  bool CleanupDetachedResourcesPass();
  void CleanupDetachedResources() { (void)CleanupDetachedResourcesPass(); }
  // Deletes the user's candidate rows that nothing references.
  Status CleanupDetachedUserResources(std::string_view user_id,
                                      const std::vector<model::Resource>& candidates);
  // Deletes the archived assets whose retention ran out.
  void CleanupExpiredArchivedAssets();

  // The loop's wake-up signal (shared with every writer of jobs).
  WakeQueue& wake() { return wake_; }

 private:
  std::optional<Duration> DrainStep();
  void StartBackgroundDrain(int jobs);
  void Log(const std::string& line) const;

  const repository::Repository* repo_;
  asset::Service* assets_;
  std::shared_ptr<asset::Lifecycle> lifecycle_;
  const Clock* clock_;
  Logger log_;
  WakeQueue wake_;
  // Where the next detached clean-up pass begins; in memory only, so a
  // new process begins at the oldest candidate.
  std::mutex detached_mu_;
  std::optional<repository::ResourceCleanupKey> detached_resume_after_;
};

}  // namespace zolvex::resource
