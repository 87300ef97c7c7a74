// Writes on a running task: the stage and percentage the user sees, the
// provider's request id and poll state, the parking of a long provider job
// until its next poll (the lease is given up and the claim takes the task
// again once due), and the short recovery lease on a failed task that keeps
// two recoveries from running at once.
//
// Leased writes carry the lease guard and fail with kErrTaskStateChanged
// when it no longer holds; the unleased ones never report a missed row.
//
// Threading contract: each call is one statement; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::repository {

inline const Error kErrTaskProviderRecoveryRunning =
    Error::New("task provider recovery is already running");

// The owner prefix of a recovery lease.
inline constexpr std::string_view kManualRecoveryOwnerPrefix = "manual-recovery:";

// Writes the poll stage (empty clears it) and next poll time (none clears
// it); the request id only when it is not blank, so it is never cleared.
Status UpdateTaskProviderState(const Repository& repo, std::string_view task_id,
                               std::string_view provider_request_id, std::string_view poll_stage,
                               std::optional<TimePoint> next_poll_at);
// Parks the owner's running task until now + delay without a lease; the
// first diagnostics, when given, replace the stored ones.
Status DeferRunningTaskForProviderPoll(
    const Repository& repo, std::string_view task_id, std::string_view owner,
    std::string_view stage, Duration delay,
    std::span<const std::optional<model::TaskFailureDiagnostics>> diagnostics = {});
// Takes a failed task (of the user, when user_id is not blank) under a
// recovery lease; kErrTaskProviderRecoveryRunning while another recovery
// lease is live or the task is not a failed one.
Status ClaimFailedTaskProviderRecovery(const Repository& repo, std::string_view task_id,
                                       std::string_view user_id, std::string_view owner,
                                       Duration lease);
// Drops the recovery lease of `owner`; no match is no error.
Status ReleaseTaskProviderRecovery(const Repository& repo, std::string_view task_id,
                                   std::string_view owner);
// Unleased stage and progress of a running task.
Status UpdateTaskProgress(const Repository& repo, std::string_view task_id, std::string_view stage,
                          int progress);
Status UpdateTaskProgressForLease(const Repository& repo, std::string_view task_id,
                                  std::string_view owner, std::string_view stage, int progress);
Status UpdateTaskStageForLease(const Repository& repo, std::string_view task_id,
                               std::string_view owner, std::string_view stage);
// The time the owner's running task asks its provider next, `wait` from
// now (none clears it). A killed program leaves it behind, so the task is
// claimed again when that poll is due, neither before nor later.
Status UpdateTaskNextPollForLease(const Repository& repo, std::string_view task_id,
                                  std::string_view owner, std::optional<Duration> wait);
// The provider's own percentage (clamped to 0..100), which never moves the
// stored progress backwards; stage "上游生成中".
Status UpdateTaskProviderProgress(const Repository& repo, std::string_view task_id, int percent);

}  // namespace zolvex::repository
