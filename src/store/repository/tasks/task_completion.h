// The end of a task's life in `tasks`: the completion save that writes a
// finished task together with its result rows, the narrower terminal write
// of the dispatcher, the user's cancel, and the plain loads and counts of
// tasks. Every terminal write names the status it expects, and the
// worker's writes also carry the lease guard, so a worker that lost its
// task cannot overwrite what happened since.
//
// Threading contract: each call is one statement or one transaction on the
// repository's connection; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::repository {

// Writes the task's final values (status, stage, progress, result, input,
// sealed workflow source, text draft, error, error code, diagnostics,
// recovery outcome, next poll, completion time; updated_at = now) where the
// record's lease owner still holds the lease and the status is `expected`,
// then inserts the results; kErrTaskStateChanged (and nothing written) when
// the guard misses. The lease stays as it was.
Status SaveTaskCompletion(const Repository& repo, const model::Task& task,
                          std::string_view expected_status, std::vector<model::Result> results);

struct TerminalState {
  std::string_view task_id{};
  std::string_view lease_owner{};
  std::string_view expected_status{};
  std::string_view status{};
  std::string_view stage{};
  std::string_view error{};
  std::string_view error_code{};
  TimePoint completed_at{};
  // The first one, when present, is stored; otherwise the stored
  // diagnostics are cleared.
  std::span<const std::optional<model::TaskFailureDiagnostics>> diagnostics = {};
  // Written with the end when present; the stored one is kept otherwise.
  std::optional<std::string> recovery_outcome = std::nullopt;
};
// Moves the leased task from the expected status to the new one and clears
// the lease; false when the guard missed.
Result<bool> UpdateTaskTerminalState(const Repository& repo, const TerminalState& state);

// The user's cancel ("任务已取消"), guarded by the status the caller read and
// not by any lease; false when the task moved on or is not the user's.
Result<bool> CancelTaskIfStatus(const Repository& repo, std::string_view user_id,
                                std::string_view task_id, std::string_view expected_status,
                                TimePoint cancelled_at);

// Empties task log payloads longer than 4000 characters.
Status CleanupDuplicateTaskPayloads(const Repository& repo);

// kErrNotFound when there is no such row (or it is another user's).
Result<model::Task> Task(const Repository& repo, std::string_view task_id);
Result<model::Task> TaskForUser(const Repository& repo, std::string_view user_id,
                                std::string_view task_id);
Result<std::vector<model::Task>> AllTasks(const Repository& repo);
// Queued and running tasks of the user (of the projects, when listed; an
// empty list counts nothing).
Result<int64_t> ActiveTaskCountForUser(const Repository& repo, std::string_view user_id);
Result<int64_t> ActiveTaskCountForProjectIDs(const Repository& repo, std::string_view user_id,
                                             std::span<const std::string> project_ids);

}  // namespace zolvex::repository
