// Task reads for the task service (newest-first lists with keyset paging,
// the latest provider request id per task, task log lines) and the task
// scope guard: run inside the transaction that writes a task, it checks
// that the canvas or project the task belongs to is the user's and active,
// and holds that row in the transaction's write set until it ends.
//
// Threading contract: each call runs on the repository's connection (the
// guard on the transaction it is given); safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

inline const Error kErrTaskScopeNotActive = Error::New("task scope is not active");
inline const Error kErrTaskScopeArchived = Error::New("task scope is archived");

// The condition over `tasks` of a task that may still need the system's
// attention: not cancelled, not a failed task whose recovery gave up, not a
// finished text task.
std::string_view ActiveCandidateTaskFilterSql();

// The user's tasks newest first (summary columns only), of one project when
// project_id is not blank, active candidates only when asked. A limit
// outside 1..100 is 50.
Result<std::vector<model::Task>> Tasks(const Repository& repo, std::string_view user_id, int limit,
                                       std::string_view project_id, bool active_candidates_only);
// One page of active candidates after the (created_at, id) cursor of the
// previous page's last task; no cursor time gives the first page. A limit
// outside 1..100 is 100.
Result<std::vector<model::Task>> ActiveCandidateTasksAfter(
    const Repository& repo, std::string_view user_id, std::string_view project_id,
    std::optional<TimePoint> cursor_created_at, std::string_view cursor_id, int limit);
// The same paging over failed and cancelled tasks.
Result<std::vector<model::Task>> TerminalTasksForUnreadableEvidenceAfter(
    const Repository& repo, std::string_view user_id, std::string_view project_id,
    std::optional<TimePoint> cursor_created_at, std::string_view cursor_id, int limit);
// Each task's provider request id from its newest call log that names one;
// a failed create call never does. Tasks without one have no entry.
Result<std::map<std::string, std::string>> LatestProviderRequestIDsForTasks(
    const Repository& repo, std::span<const std::string> task_ids);
// The user's rows (all columns) among the ids, in no particular order; ids
// the user has no task under are left out. One statement for the lot, so a
// caller watching several tasks reads them from one state of the file.
Result<std::vector<model::Task>> TasksForUser(const Repository& repo, std::string_view user_id,
                                              std::span<const std::string> task_ids);
// For each task what LatestProviderRequestIDForTask answers (the newest
// call's id, the first by id of calls at one instant, trimmed), in one
// statement; tasks it answers kErrNotFound for have no entry.
Result<std::map<std::string, std::string>> NewestProviderRequestIDs(
    const Repository& repo, std::span<const std::string> task_ids);
// Succeeded tasks of a project (all columns), oldest completion first.
Result<std::vector<model::Task>> SuccessfulWorkflowTasksForProject(const Repository& repo,
                                                                   std::string_view user_id,
                                                                   std::string_view project_id);
// The task's log lines, oldest first.
Result<std::vector<model::TaskLog>> TaskLogs(const Repository& repo, std::string_view user_id,
                                             std::string_view task_id);

// The scope guard on `tx` (a repository bound to the caller's transaction):
// a blank scope passes; a canvas of the user takes its project's state (a
// canvas outside any project passes); anything else is read as a project
// id. kErrTaskScopeArchived, kErrTaskScopeNotActive, or kErrInvalidDB
// without a handle.
Status RequireTaskScopeActiveTx(const Repository& tx, std::string_view user_id,
                                std::string_view scope_id);
// The same guard in a plain transaction of its own.
Status RequireTaskScopeActive(const Repository& repo, std::string_view user_id,
                              std::string_view scope_id);

}  // namespace zolvex::repository
