// The hourly clean-up of the deletion worker: expired recycle-bin assets
// and resource rows that nothing references any more.
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>

#include "base/kernel/text.h"
#include "library/asset/deletion.h"
#include "library/resource/deletion_internal.h"
#include "library/resource/deletion_service.h"
#include "store/repository/core/cache_release.h"
#include "store/repository/core/repository.h"
#include "store/repository/resources/asset_store.h"
#include "store/repository/resources/resource_cleanup.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/resources/zadavu_reference_rows.h"

namespace zolvex::resource {

namespace {

constexpr int kDetachedScanPageCacheKiB = 2048;

}  // namespace

bool DeletionService::CleanupDetachedResourcesPass() {
  if (!repo_) return false;
  const TimePoint now = clock_->Now();
  // Each pass goes on where the last one stopped: the oldest candidates may
  // all stay referenced for good, and a pass that always began with them
  // would never reach a newer resource the user let go of.
  std::optional<repository::ResourceCleanupKey> after;
  {
    std::lock_guard l(detached_mu_);
    after = detached_resume_after_;
  }
  bool deferred = false;
  // The pass reads every resource row to find its candidates and the
  // documents of every place once, and none of it again within the hour: a
  // small cache holds what one statement needs, where the writer's own
  // would fill with those pages while the pass runs.
  (void)repository::WithSmallPageCache(*repo_, kDetachedScanPageCacheKiB, [&]() -> Status {
    auto candidates = repository::ResourceCleanupCandidatesAfter(
        *repo_, now - std::chrono::hours(1), now - std::chrono::hours(24),
        kDetachedCandidatesPerPass, after);
    if (!candidates) {
      Log(fmt::format("detached resource cleanup query failed: {}", candidates.error().Text()));
      return Ok();
    }
    std::map<std::string, std::vector<model::Resource>> by_user;
    for (model::Resource& r : candidates->rows) by_user[r.user_id].push_back(std::move(r));
    for (const auto& [user, rows] : by_user) {
      Status st = CleanupDetachedUserResources(user, rows);
      if (st) continue;
      if (st.error().Is(repository::kErrResourceCleanupWatermarkChanged)) {
        deferred = true;
      } else {
        Log(fmt::format("detached resource cleanup failed for user {}: {}", user,
                        st.error().Text()));
      }
    }
    // A deferred user's candidates are tried again by the backoff pass, so
    // the rotation waits for them.
    if (!deferred) {
      std::lock_guard l(detached_mu_);
      detached_resume_after_ = std::move(candidates->resume_after);
    }
    return Ok();
  });
  // What the pass read is not read again soon; an hour passes before the
  // next one, and the cache would hold those pages all that time.
  repository::ReleaseCachedPages(*repo_);
  return deferred;
}

Status DeletionService::CleanupDetachedUserResources(
    std::string_view user_id, const std::vector<model::Resource>& candidates) {
  if (!repo_) return Fail(asset::MissingResource());
  if (candidates.empty()) return Ok();
  std::vector<std::string> all_ids;
  all_ids.reserve(candidates.size());
  for (const model::Resource& r : candidates) all_ids.push_back(r.id);

  // The canvases changed since the last pass are read once for the rows of
  // what they reference, so the snapshot reads rows instead of every
  // canvas; it is done before the snapshot, whose watermark must not see a
  // write of the pass's own. Without the rows a canvas is read whole by the
  // snapshot, so a failure here costs time, not a decision.
  if (auto kept = repository::KeepZadavuReferenceRows(*repo_, user_id); !kept) {
    Log(fmt::format("detached resource cleanup could not keep canvas references for user {}: {}",
                    user_id, kept.error().Text()));
  }

  for (int attempt = 1;; ++attempt) {
    locator::IDSet referenced;
    if (lifecycle_) {
      for (const std::string& id : lifecycle_->AppearanceReferencedIDs(all_ids)) {
        referenced.insert(id);
      }
    }
    // What the appearance settings use stays whatever the documents say;
    // searching the documents for it as well would read every one of them
    // whenever it is the last candidate left undecided.
    std::vector<std::string> ids;
    for (const std::string& id : all_ids) {
      if (!referenced.contains(id)) ids.push_back(id);
    }
    if (ids.empty()) return Ok();
    const locator::IDSet candidate_set(ids.begin(), ids.end());
    ZX_ASSIGN_OR_RETURN(auto snapshot,
                        repository::TakeResourceReferenceSnapshot(*repo_, user_id, "", ids));
    ZX_ASSIGN_OR_RETURN(locator::IDSet used, SnapshotReferencedIDs(snapshot, candidate_set, false));
    referenced.insert(used.begin(), used.end());

    std::vector<model::Resource> detached;
    for (const model::Resource& r : candidates) {
      if (!referenced.contains(r.id)) detached.push_back(r);
    }
    if (detached.empty()) return Ok();

    int removed = 0;
    int job_count = 0;
    auto step = [&]() -> Status {
      std::vector<model::Resource> rows = detached;
      if (lifecycle_) {
        // The appearance settings may have changed before the lock.
        std::vector<std::string> detached_ids;
        for (const model::Resource& r : rows) detached_ids.push_back(r.id);
        const std::set<std::string> now_used = lifecycle_->AppearanceReferencedIDs(detached_ids);
        std::erase_if(rows, [&](const model::Resource& r) { return now_used.contains(r.id); });
      }
      if (rows.empty()) return Ok();
      std::vector<std::string> row_ids;
      for (const model::Resource& r : rows) row_ids.push_back(r.id);
      ZX_ASSIGN_OR_RETURN(auto unshared, UnsharedObjects(*repo_, rows, row_ids));
      std::vector<model::ResourceDeletionJob> jobs =
          asset::DeletionJobs(user_id, unshared, *clock_);
      const int made = static_cast<int>(jobs.size());
      ZX_RETURN_IF_ERROR(
          repository::DeleteDetachedResources(*repo_, rows, std::move(jobs), snapshot.watermark));
      removed = static_cast<int>(rows.size());
      job_count = made;
      return Ok();
    };
    Status st = lifecycle_ ? lifecycle_->WithStorageLock(step) : step();
    if (!st) {
      if (!st.error().Is(repository::kErrResourceCleanupWatermarkChanged)) return st;
      if (attempt < kDetachedSnapshotAttempts) {
        (void)clock_->SleepFor(Context::Background(), kDetachedSnapshotPause);
        continue;
      }
      Log(
          fmt::format("detached resource cleanup deferred for user {} after {} attempts: "
                      "workspace busy",
                      user_id, attempt));
      return st;
    }
    if (removed > 0) {
      Log(fmt::format("detached resource cleanup: removed {} resource rows for user {}", removed,
                      user_id));
    }
    if (job_count > 0) StartBackgroundDrain(job_count);
    return Ok();
  }
}

void DeletionService::CleanupExpiredArchivedAssets() {
  if (!repo_ || !lifecycle_) return;
  auto days = lifecycle_->RecycleRetentionDays();
  if (!days || *days <= 0) return;
  auto expired = repository::FindExpiredArchivedAssets(
      *repo_, clock_->Now() - std::chrono::hours(24) * *days, kExpiredAssetsPerPass);
  if (!expired) {
    Log(fmt::format("expired archived assets query failed: {}", expired.error().Text()));
    return;
  }
  int deleted = 0;
  for (const model::Asset& a : *expired) {
    Status st = lifecycle_->DeleteUserAsset(a.user_id, a.id);
    if (!st) {
      Log(fmt::format("expired archived asset delete failed for {}: {}", a.id, st.error().Text()));
      continue;
    }
    ++deleted;
  }
  if (deleted > 0) {
    Log(fmt::format("recycle bin cleanup: deleted {} expired assets (retention: {} days)", deleted,
                    *days));
  }
}

}  // namespace zolvex::resource
