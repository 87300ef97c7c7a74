// The task work queue: `tasks` rows are claimed oldest-due-first under a
// lease that lives in the row itself (`lease_owner`, `lease_expires_at`),
// renewed while the worker runs and released when it stops. There is no
// other queue; a crash leaves at most a lease that runs out.
//
// Every time compared or written comes from one reading of the
// repository's clock per call. Lease numbers belong to the caller.
//
// Threading contract: each call is one statement, or one immediate
// transaction for the claim and the release of earlier runs' leases (a
// savepoint inside a caller's plain one), on the repository's connection;
// safe from any thread. A claim in another process
// waits for the write lock within the busy time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

inline const Error kErrTaskLeaseLost = Error::New("task lease lost");

// Claims the oldest due task for `owner` (status running, stage
// "后端接管任务", progress 15, one more attempt, first start kept) and returns
// the row as stored after the claim; nullopt when nothing is due or the row
// was taken between the select and the update. Ids in `skip` are never
// claimed.
Result<std::optional<model::Task>> ClaimNextTask(const Repository& repo, std::string_view owner,
                                                 Duration lease,
                                                 std::span<const std::string> skip = {});
// The claim's select without skipped ids (?1 is now), for query plans.
std::string_view ClaimNextTaskSelectSql();
// Extends a live lease of `owner`; kErrTaskLeaseLost when it ran out, is
// another's, or the task left "running".
Status RenewTaskLease(const Repository& repo, std::string_view task_id, std::string_view owner,
                      Duration lease);
// Extends the lease of `owner` whether or not it ran out (single-process
// mode, where nobody else can have taken it); a blank owner is
// kErrTaskLeaseLost without a statement.
Status ReacquireTaskLease(const Repository& repo, std::string_view task_id, std::string_view owner,
                          Duration lease);
// Gives the lease up; the task stays "running" and is due again. A release
// that matches nothing is no error.
Status ReleaseTaskLease(const Repository& repo, std::string_view task_id, std::string_view owner);

// What ReleaseLeasesOfEarlierRuns let go, by kind of holder.
struct ReleasedLeases {
  int64_t running_tasks = 0;  // claims of the dispatcher
  int64_t ended_tasks = 0;    // recoveries of failed and cancellation checks of cancelled tasks
  int64_t deletion_jobs = 0;  // resource deletion jobs being processed
  int64_t Total() const { return running_tasks + ended_tasks + deletion_jobs; }
};
// Drops every lease stored in the workspace file, on tasks of any status and
// on resource deletion jobs, in one immediate transaction; nothing else of
// the rows changes (status, stage, attempts, attempt times), but updated_at
// and, on a running task that was held, its next poll time: its run waited
// for that poll in the dead process, so the row is due at once too. Only
// for the one process that holds the workspace lock, before any worker of
// its own claims: then every lease in the file is a dead run's, and its
// rows are due at once instead of when it runs out.
Result<ReleasedLeases> ReleaseLeasesOfEarlierRuns(const Repository& repo);

}  // namespace zolvex::repository
