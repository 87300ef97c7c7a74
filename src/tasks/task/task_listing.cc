/*
 * Offers the repository's paged and batched task reads as the function values the task list calls.
 * An invalid repository is reported by the reads when they are called, as service unavailable, not
 * while the set is built.
 */
#include "tasks/task/task_listing.h"

#include "store/repository/tasks/media_recovery_store.h"
#include "store/repository/tasks/task_reads.h"
#include "tasks/task/admission_errors.h"
#include "tasks/task/task_store.h"

namespace zolvex::task {

ListingCapabilities RepoStore::Listing() const {
  // The functions capture this copy rather than the store object, so they stay usable after the
  // RepoStore is gone.
  const repository::Repository repo = repo_;
  auto page = [repo](auto read) -> TaskPageFunc {
    return [repo, read](std::string_view user_id, std::string_view project_id,
                        std::optional<TimePoint> cursor_created_at, std::string_view cursor_id,
                        int limit) -> Result<std::vector<model::Task>> {
      if (!repo.valid()) return Fail(ServiceUnavailable(kErrTaskStoreRequired));
      return read(repo, user_id, project_id, cursor_created_at, cursor_id, limit);
    };
  };
  ListingCapabilities caps;
  caps.active_candidates_after = page(&repository::ActiveCandidateTasksAfter);
  caps.terminal_for_unreadable_evidence_after =
      page(&repository::TerminalTasksForUnreadableEvidenceAfter);
  // Returns a plain bool, so unlike the other functions it cannot pass on an error.
  caps.evidence_readable = [repo] { return repository::EvidenceReadable(repo); };
  caps.latest_provider_request_ids =
      [repo](const std::vector<std::string>& ids) -> Result<std::map<std::string, std::string>> {
    if (!repo.valid()) return Fail(ServiceUnavailable(kErrTaskStoreRequired));
    return repository::LatestProviderRequestIDsForTasks(repo, ids);
  };
  return caps;
}

}  // namespace zolvex::task
