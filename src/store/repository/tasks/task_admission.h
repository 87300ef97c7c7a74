// Task admission and retry: a new `tasks` row is inserted under the user's
// limit of active (queued or running) tasks, a repeated client operation id
// hands the existing row back instead of writing a second one, and a failed
// or cancelled task is put back into the queue for another run. Each runs
// in one immediate transaction, so its checks and its write see one state.
//
// Whether a replayed operation carries the same input is the task service's
// decision (it compares the stored hash); the store only returns the row.
//
// Threading contract: safe from any thread; the immediate transaction
// serialises admissions and retries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

inline const Error kErrClientOperationReplay = Error::New("client operation replay");
inline const Error kErrActiveTaskLimitReached = Error::New("active task limit reached");
inline const Error kErrTaskInputInvalid = Error::New("task input is invalid");
inline const Error kErrTaskNotRetryable = Error::New("task is not retryable");

// The detail of kErrClientOperationReplay: the row that already holds the
// operation id, as stored.
struct ClientOperationReplay {
  model::Task task;
};
// The replay carried by err, or nullptr.
const ClientOperationReplay* FindClientOperationReplay(const Error& err);

// The user's task with that client operation id (compared exactly), or
// nullopt.
Result<std::optional<model::Task>> TaskByClientOperation(const Repository& repo,
                                                         std::string_view user_id,
                                                         std::string_view client_operation_id);

// Inserts `task` (its id included; zero times take now). A repeated client
// operation id fails with kErrClientOperationReplay carrying the stored row,
// before any other check; otherwise the logical model, the scope, the
// referenced resources (kErrResourceNotReadyForAdmission of resource_store.h
// when one is missing, another user's or not ready) and the active limit are
// checked in that order.
Status CreateTaskWithActiveLimit(const Repository& repo, model::Task& task, int active_limit);

// Puts the user's failed or cancelled task back into the queue with the
// route, model and input of `task`, one route run higher, every trace of the
// former run cleared and its streamed text deleted; returns the row as
// stored. kErrTaskNotRetryable when no such row changed.
Result<model::Task> RetryTask(const Repository& repo, std::string_view user_id,
                              const model::Task& task, int active_limit);
// The same, only while the stored input is still `expected_input` and no
// provider ever accepted the task.
Result<model::Task> RetryTaskWithExpectedInput(const Repository& repo, std::string_view user_id,
                                               const model::Task& task, int active_limit,
                                               std::string_view expected_input);

// The resource ids a task input references, sorted and distinct: a JSON
// document is walked for locators and resource ids; any other text must be
// one locator (else kErrTaskInputInvalid); a blank input references none.
Result<std::vector<std::string>> TaskInputResourceIDs(std::string_view input_json);

// kErrActiveTaskLimitReached when the user already has `limit` or more
// queued or running tasks (a limit of 0 or below refuses every one).
Status EnforceActiveTaskLimit(const Repository& tx, std::string_view user_id, int limit);

}  // namespace zolvex::repository
