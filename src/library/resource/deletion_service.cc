/*
 * Deletes an asset together with the resources nothing else uses, and removes their stored objects
 * later through an outbox of deletion jobs. The deletion collects the ids the asset's documents
 * own, strikes out those still in use, and hands rows and jobs to the repository in one call, so a
 * slow or failing file store does not hold it up. The background loop claims the jobs, deletes the
 * objects and reschedules failures, and it also runs the clean-up of archived assets and detached
 * resources. wake_ joins the two sides: a signal makes the loop drain at once instead of waiting
 * for its next timer.
 */
#include "library/resource/deletion_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "library/asset/deletion.h"
#include "library/asset/file_store.h"
#include "library/resource/deletion_internal.h"
#include "store/locator/locators.h"
#include "store/repository/core/repository.h"
#include "store/repository/resources/asset_deletion.h"
#include "store/repository/resources/asset_store.h"
#include "store/repository/resources/resource_deletion_jobs.h"
#include "store/repository/resources/resource_reference_registry.h"
#include "store/repository/resources/resource_reference_snapshot.h"
#include "store/repository/resources/resource_store.h"

namespace zolvex::resource {

namespace {

// Used by the early status check and again when the delete call itself finds a different status,
// so the user reads the same message whichever notices the change.
AppError AssetLeftRecycleBin() { return NewAppError(409, "素材已不在回收站，未删除"); }

// Adds what the document owns; an unreadable document stops the deletion
// under its kind's message before anything changed.
Status CollectOwned(std::string_view document, std::string_view kind, locator::IDSet& owned) {
  if (!locator::CollectOwnedDocumentReferences(document, owned)) {
    return Fail(asset::UnreadableAssetDocument(kind));
  }
  return Ok();
}

// Finished tasks no longer need their logs and results, and the result half
// of the task row itself; their input may still be retried from.
struct CountedHalves {
  // Both halves count unless a finished task says otherwise, so a kind not known here keeps its
  // resources.
  bool primary = true;
  bool secondary = true;
};
// The kinds are compared as exact strings and must match what the snapshot puts into doc.kind. A
// finished "任务" still counts its primary half, the input, but not its result; a task that is not
// finished counts both.
CountedHalves HalvesThatCount(const repository::ResourceReferenceDocument& doc) {
  if (!repository::IsFinishedTaskStatus(doc.task_status)) return {};
  if (doc.kind == "任务日志" || doc.kind == "任务结果") return {false, false};
  if (doc.kind == "任务") return {true, false};
  return {};
}

}  // namespace

// Doubles from 15 seconds: attempt 1 waits 15 s, attempt 2 waits 30 s, and from attempt 9 on it
// stays at 15 * 256 = 3840 s. The clamp also keeps the shift valid for an attempt count of 0 or
// less.
Duration DeletionRetryDelay(int attempts) {
  const int exponent = std::min(std::max(attempts - 1, 0), 8);
  return std::chrono::seconds(15) * (int64_t{1} << exponent);
}

// Passes 1 to 5 wait 15, 30, 60, 120 and 240 seconds. The sixth would give 480 and is cut to 300,
// where it stays.
Duration DetachedCleanupBackoff(int deferred_passes) {
  if (deferred_passes < 1) deferred_passes = 1;
  const int exponent = std::min(deferred_passes - 1, 5);
  return std::min<Duration>(std::chrono::seconds(15) * (int64_t{1} << exponent),
                            std::chrono::seconds(300));
}

// A missing clock is replaced by the real one, so the methods use clock_ without a check.
DeletionService::DeletionService(DeletionServiceOptions o)
    : repo_(o.repo),
      assets_(o.assets),
      lifecycle_(std::move(o.lifecycle)),
      clock_(o.clock ? o.clock : &RealClock()),
      log_(o.log.WithComponent("deletion")) {}

void DeletionService::Log(const std::string& line) const { log_.Warn(line); }

// What the documents of a snapshot still use among `candidates`; with
// `tolerate_finished` the halves a finished task no longer needs are left
// out.
Result<locator::IDSet> SnapshotReferencedIDs(const repository::ResourceReferenceSnapshot& snapshot,
                                             const locator::IDSet& candidates,
                                             bool tolerate_finished) {
  locator::IDSet used;
  // Direct references count in both modes; tolerate_finished affects only the documents below.
  for (const repository::ResourceDirectReference& ref : snapshot.direct) {
    if (candidates.contains(ref.resource_id)) used.insert(ref.resource_id);
  }
  for (const repository::ResourceReferenceDocument& doc : snapshot.documents) {
    const CountedHalves halves = tolerate_finished ? HalvesThatCount(doc) : CountedHalves{};
    // If the snapshot already lists matched ids for either half, those lists stand for the whole
    // document and its JSON is not parsed.
    if (!doc.primary_matched_ids.empty() || !doc.secondary_matched_ids.empty()) {
      if (halves.primary) {
        for (const std::string& id : doc.primary_matched_ids) {
          if (candidates.contains(id)) used.insert(id);
        }
      }
      if (halves.secondary) {
        for (const std::string& id : doc.secondary_matched_ids) {
          if (candidates.contains(id)) used.insert(id);
        }
      }
      continue;
    }
    for (auto [counts, text] :
         {std::pair{halves.primary, std::string_view(doc.primary_json)},
          std::pair{halves.secondary, std::string_view(doc.secondary_json)}}) {
      // A half that does not count is not parsed either, so an unreadable result of a finished
      // task cannot block the deletion.
      if (!counts) continue;
      auto found = locator::DocumentReferencedIDs(text, candidates);
      if (!found) {
        return Fail(Error::Wrap(fmt::format("{} {}", doc.kind, doc.id), std::move(found).error()));
      }
      used.insert(found->begin(), found->end());
    }
  }
  return used;
}

// The rows whose stored object no other row (outside `deleted`) shares,
// one per storage identity.
Result<std::map<std::string, model::Resource>> UnsharedObjects(
    const repository::Repository& repo, const std::vector<model::Resource>& rows,
    const std::vector<std::string>& deleted) {
  std::map<std::string, model::Resource> by_identity;
  for (const model::Resource& row : rows) {
    // A row with a blank key has no stored object, so there is nothing to delete for it.
    if (Trim(row.object_key).empty()) continue;
    ZX_ASSIGN_OR_RETURN(int64_t others,
                        repository::ResourceStorageReferenceCount(repo, &row, deleted));
    // Two rows sharing one object that are both being deleted each count 0 others and meet in one
    // map entry, so the object gets a single job.
    if (others == 0) by_identity[asset::StorageIdentity(&row)] = row;
  }
  return by_identity;
}

Status DeletionService::DeleteUserAssetWithResources(
    std::string_view user_id, std::string_view asset_id,
    const std::vector<std::string>& expected_statuses) {
  if (!repo_) return Fail(asset::MissingResource());
  // An empty list of expected statuses becomes an empty condition, which accepts any status.
  ZX_ASSIGN_OR_RETURN(
      std::string condition,
      asset::NormalizeExpectedAssetStatus(
          expected_statuses.empty() ? std::nullopt
                                    : std::optional<std::vector<std::string>>(expected_statuses)));
  auto asset_row = repository::AssetForUser(*repo_, user_id, asset_id);
  if (!asset_row) {
    if (asset_row.error().Is(repository::kErrNotFound)) return Fail(NotFound("素材不存在"));
    return Fail(asset_row.error());
  }
  // Refuses early, before the costly look-ups. The same condition goes into the delete call as
  // well, because the status may change in between.
  if (!condition.empty() && asset_row->status != condition) return Fail(AssetLeftRecycleBin());

  ZX_ASSIGN_OR_RETURN(auto business,
                      repository::AssetBusinessReferences(*repo_, user_id, asset_id));
  std::vector<asset::ResourceUsage> usages;
  usages.reserve(business.size());
  for (const auto& ref : business) usages.push_back({ref.kind, ref.id, ref.title});

  ZX_ASSIGN_OR_RETURN(auto records, repository::AssetResourceRecords(*repo_, asset_id));
  // A set, since the payload, several versions and the representations may name the same resource.
  locator::IDSet owned;
  ZX_RETURN_IF_ERROR(CollectOwned(asset_row->payload_json, "asset", owned));
  for (const model::AssetVersion& v : records.versions) {
    ZX_RETURN_IF_ERROR(CollectOwned(v.definition_json, "version", owned));
  }
  for (const model::AssetRepresentation& rep : records.representations) {
    // An id that ValidID turns into an empty string is skipped; the metadata is still searched.
    if (std::string id = locator::ValidID(rep.resource_id); !id.empty()) owned.insert(id);
    ZX_RETURN_IF_ERROR(CollectOwned(rep.metadata_json, "representation", owned));
  }

  std::vector<model::Resource> rows;
  if (!owned.empty()) {
    // Ids come out of documents, so they are looked up under this user; one without such a row
    // drops out here.
    ZX_ASSIGN_OR_RETURN(rows,
                        repository::ResourcesForUserIDs(
                            *repo_, user_id, std::vector<std::string>(owned.begin(), owned.end())));
  }
  std::vector<std::string> deletion;
  for (const model::Resource& r : rows) deletion.push_back(r.id);

  if (!deletion.empty()) {
    ZX_ASSIGN_OR_RETURN(auto snapshot, repository::TakeResourceReferenceSnapshot(
                                           *repo_, user_id, asset_id, deletion));
    const locator::IDSet candidates(deletion.begin(), deletion.end());
    ZX_ASSIGN_OR_RETURN(locator::IDSet kept, SnapshotReferencedIDs(snapshot, candidates, true));
    if (!kept.empty()) {
      // A resource in use elsewhere only leaves the deletion list. It stays in `rows`, which the
      // workflow check and the sharing count still need.
      std::erase_if(deletion, [&](const std::string& id) { return kept.contains(id); });
    }
  }

  // Tested only after the documents were read, so an unreadable document is reported ahead of an
  // asset in use.
  if (std::string occupied = asset::OccupiedMessage(usages); !occupied.empty()) {
    return Fail(NewAppError(400, std::move(occupied)));
  }
  // A workflow template or run needs its pictures as they are: the asset
  // would go while its file stayed, so the deletion is refused whole.
  {
    // Takes all owned rows and not just `deletion`, so a workflow refuses the deletion even when
    // the resource itself would have been kept.
    std::vector<std::string> owned_rows;
    for (const model::Resource& r : rows) owned_rows.push_back(r.id);
    ZX_ASSIGN_OR_RETURN(bool in_workflow,
                        repository::ResourcesUsedByWorkflow(*repo_, user_id, owned_rows));
    if (in_workflow) return Fail(NewAppError(409, repository::kErrResourceUsedByWorkflow.Text()));
  }

  // A kept row counts itself among the sharers, so it never gets a job.
  ZX_ASSIGN_OR_RETURN(auto unshared, UnsharedObjects(*repo_, rows, deletion));
  std::vector<model::ResourceDeletionJob> jobs = asset::DeletionJobs(user_id, unshared, *clock_);
  // Read now because the vector is moved into the delete call below.
  const size_t job_count = jobs.size();

  // Only a view into `condition`, which lives until the end of the function and so covers both
  // delete calls.
  const std::optional<std::string_view> expected =
      condition.empty() ? std::nullopt : std::optional<std::string_view>(condition);
  Status st = repository::DeleteAssetAndResources(*repo_, user_id, asset_id, deletion,
                                                  std::move(jobs), expected);
  if (st) {
    // Started only after the rows are gone; a failed deletion must not lead to removed files.
    if (job_count > 0) StartBackgroundDrain(static_cast<int>(job_count));
    return Ok();
  }
  if (st.error().Is(repository::kErrResourceReferencedByCanvasHistory) ||
      st.error().Is(repository::kErrResourceStillReferenced)) {
    // Something started using a resource after the checks: the asset goes,
    // every resource stays for the detached clean-up to judge later.
    st = repository::DeleteAssetAndResources(*repo_, user_id, asset_id, {}, {}, expected);
    if (st) return Ok();
  }
  // The error may come from the first call or from the second try without resources, since both
  // carry the expected status.
  if (st.error().Is(repository::kErrAssetExpectedStatusMismatch)) {
    return Fail(AssetLeftRecycleBin());
  }
  return Fail(Error::WithIdentity(Error::New("素材记录删除失败，请重试：" + st.error().Text()),
                                  st.error()));
}

// The signal comes first, so the loop learns of the jobs even when there is no lifecycle to run a
// separate drain. The background task captures `this` and needs the service to outlive it.
void DeletionService::StartBackgroundDrain(int jobs) {
  wake_.Signal();
  if (!lifecycle_) return;
  (void)lifecycle_->RunBackground([this, jobs] { DrainDeletionJobs(jobs); });
}

// ---- the outbox drain ----

DeletionService::DrainOutcome DeletionService::DrainBatch(int max_jobs) {
  // Leaves with batch_full unset when the outbox has no job due or a claim fails. After max_jobs
  // rounds it is set even if the last job was the last one there; the next pass then simply finds
  // nothing.
  DrainOutcome out;
  if (!repo_ || !assets_ || max_jobs <= 0) return out;
  const std::string worker = assets_->WorkerID();
  for (int i = 0; i < max_jobs; ++i) {
    auto claimed = repository::ClaimNextResourceDeletionJob(*repo_, worker, kDeletionJobLease);
    if (!claimed) {
      Log(fmt::format("resource deletion worker claim failed: {}", claimed.error().Text()));
      out.error = claimed.error();
      return out;
    }
    if (!claimed->has_value()) return out;
    const model::ResourceDeletionJob& job = **claimed;
    // The object goes before its job is completed. In the other order, a failed deletion would
    // have no job left to retry.
    Status deleted = assets_->DeleteOutboxObject(&job);
    if (!deleted) {
      out.rescheduled = true;
      Status retry =
          repository::RetryResourceDeletionJob(*repo_, job.id, worker, deleted.error().Text(),
                                               clock_->Now() + DeletionRetryDelay(job.attempts));
      if (!retry) {
        Log(fmt::format("resource deletion worker retry update failed for {}: {}", job.id,
                        retry.error().Text()));
        // A failed update does not end the batch. The first such error is kept for the caller, and
        // the next job is still tried.
        if (!out.error) out.error = retry.error();
      }
      continue;
    }
    Status done = repository::CompleteResourceDeletionJob(*repo_, job.id, worker);
    if (!done) {
      Log(fmt::format("resource deletion worker completion failed for {}: {}", job.id,
                      done.error().Text()));
      if (!out.error) out.error = done.error();
    }
  }
  out.batch_full = true;
  return out;
}

void DeletionService::DrainDeletionJobs(int max_jobs) {
  DrainOutcome out = DrainBatch(max_jobs);
  // This may run outside the loop, whose timer knows nothing of new due times. The signal makes
  // the loop drain and set its timer afresh; after a clean, partial batch that is not needed.
  if (out.batch_full || out.rescheduled || out.error) wake_.Signal();
}

// nullopt: no drain is scheduled.
std::optional<Duration> DeletionService::DrainStep() {
  DrainOutcome out = DrainBatch(kDeletionDrainBatch);
  if (out.error) return kDeletionFailedDrainPause;
  if (out.batch_full) return kDeletionFullBatchPause;
  if (!repo_) return std::nullopt;
  auto next = repository::NextResourceDeletionWakeAt(*repo_);
  if (!next) {
    Log(fmt::format("resource deletion worker next-wake query failed: {}", next.error().Text()));
    return kDeletionFailedDrainPause;
  }
  if (!next->has_value()) return std::nullopt;
  // A job already due gives a zero or negative wait, which the loop's arm() would take as "no
  // timer", so the wait is raised to the shortest allowed one.
  return std::max<Duration>(**next - clock_->Now(), kDeletionShortestWait);
}

// The loop runs under the context that the starter hands to it; without a starter no loop exists.
void DeletionService::StartDeletionWorker(const Context&, const LoopStarter& starter) {
  if (!starter) return;
  (void)starter([this](const Context& ctx) { RunDeletionLoop(ctx); });
}

void DeletionService::RunDeletionLoop(const Context& ctx, const PassRunner& pass) {
  // `pass` decides whether the work runs, for instance not while the workspace is paused; without
  // it the work runs directly.
  auto run = [&](const std::function<void()>& work) {
    bool ran = false;
    auto counted = [&] {
      ran = true;
      work();
    };
    if (pass) {
      pass(counted);
    } else {
      counted();
    }
    return ran;
  };

  std::optional<TimePoint> drain_at, backoff_at;
  int deferred_passes = 0;
  auto arm = [&](std::optional<TimePoint>& timer, std::optional<Duration> delay) {
    if (!delay || *delay <= Duration::zero()) {
      timer.reset();
    } else {
      timer = clock_->Now() + *delay;
    }
  };
  auto drain = [&] {
    // A drain skipped while the workspace is paused is tried again later.
    std::optional<Duration> next = kDeletionFailedDrainPause;
    run([&] { next = DrainStep(); });
    arm(drain_at, next);
  };
  // A true result means that something was put off, so the pass repeats with growing pauses. One
  // pass that puts nothing off ends the series and resets the count.
  auto detached = [&] {
    if (CleanupDetachedResourcesPass()) {
      ++deferred_passes;
      Duration d = DetachedCleanupBackoff(deferred_passes);
      arm(backoff_at, d < Duration(1) ? kDeletionShortestWait : d);
    } else {
      deferred_passes = 0;
      backoff_at.reset();
    }
  };
  // Archived assets go first, so the detached pass right after already sees the resources they
  // leave behind.
  auto full_pass = [&] {
    run([&] {
      CleanupExpiredArchivedAssets();
      detached();
    });
  };

  // Jobs left by an earlier run are picked up at once, while the first full pass waits for its own
  // delay.
  drain();
  std::optional<TimePoint> start_at = clock_->Now() + kDeletionFirstFullPass;
  TimePoint tick_at = clock_->Now() + kDeletionFullPassPeriod;

  while (!ctx.Done()) {
    // Sleeps until the earliest armed timer; the periodic tick is always armed and so limits the
    // wait.
    TimePoint until = tick_at;
    for (const auto& t : {drain_at, start_at, backoff_at}) {
      if (t && *t < until) until = *t;
    }
    switch (wake_.Wait(ctx, *clock_, until)) {
      case WakeQueue::Event::kDone:
        return;
      case WakeQueue::Event::kSignal:
        // A signal only drains. The other timers keep their times and are looked at again on the
        // next turn.
        drain();
        continue;
      case WakeQueue::Event::kTime:
        break;
    }
    // One action runs per turn, the drain first. Others that are due as well keep their past time
    // and follow on the next turns.
    const TimePoint now = clock_->Now();
    if (drain_at && *drain_at <= now) {
      drain_at.reset();
      drain();
    } else if (start_at && *start_at <= now) {
      start_at.reset();
      full_pass();
    } else if (backoff_at && *backoff_at <= now) {
      // Cleared before the run: if `pass` skips the work, a past time left here would be due again
      // on every turn.
      backoff_at.reset();
      run(detached);
    } else if (tick_at <= now) {
      // A ticker drops the ticks it could not deliver.
      while (tick_at <= now) tick_at += kDeletionFullPassPeriod;
      // The tick drains too, which covers jobs for which neither a timer nor a signal is pending.
      // A tick two and a half periods late moves on by three periods and still causes one pass
      // only.
      drain();
      full_pass();
    }
  }
}

}  // namespace zolvex::resource
