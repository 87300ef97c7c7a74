/*
 * Gives the task service its storage calls in two layers. The Store definitions are fallbacks: the
 * batch reads loop over the virtual single-task reads, so a store that supplies just those still
 * answers them. The RepoStore definitions forward to repository functions and replace the loops
 * with batch reads. Each RepoStore method here first makes sure a repository is present and
 * returns an error without one, except DispatchFacts, which has no error to return and reports
 * unreadable evidence instead.
 */
#include "tasks/task/task_store.h"

#include "providers/failure/stored.h"
#include "store/repository/tasks/api_call_analytics.h"
#include "store/repository/tasks/task_admission.h"
#include "store/repository/tasks/task_completion.h"
#include "store/repository/tasks/task_reads.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/task/admission_errors.h"

namespace zolvex::task {

// Stops a default-constructed repository before a query runs on it. Callers pass the error on
// through their own Result type, so a new method that uses `repo_` needs the same first line.
Status RepoStore::Require() const {
  if (!repo_.valid()) return Fail(ServiceUnavailable(kErrTaskStoreRequired));
  return Ok();
}

Result<model::Task> RepoStore::TaskForUser(std::string_view user_id,
                                           std::string_view task_id) const {
  ZX_RETURN_IF_ERROR(Require());
  return repository::TaskForUser(repo_, user_id, task_id);
}

Result<model::Task> RepoStore::TaskStateForUser(std::string_view user_id,
                                                std::string_view task_id) const {
  ZX_RETURN_IF_ERROR(Require());
  // This call takes the task id before the user id, the reverse of its neighbours. Both are string
  // views, so a swap would still compile.
  return repository::LoadTaskStateByID(repo_, task_id, user_id);
}

Result<std::optional<model::Task>> RepoStore::TaskByClientOperation(
    std::string_view user_id, std::string_view client_operation_id) const {
  ZX_RETURN_IF_ERROR(Require());
  return repository::TaskByClientOperation(repo_, user_id, client_operation_id);
}

Result<int64_t> RepoStore::ActiveTaskCount(std::string_view user_id) const {
  ZX_RETURN_IF_ERROR(Require());
  return repository::ActiveTaskCountForUser(repo_, user_id);
}

Status RepoStore::CreateWithLimit(model::Task& task, int limit) const {
  ZX_RETURN_IF_ERROR(Require());
  return repository::CreateTaskWithActiveLimit(repo_, task, limit);
}

Result<model::Task> RepoStore::Retry(std::string_view user_id, const model::Task& task,
                                     int limit) const {
  ZX_RETURN_IF_ERROR(Require());
  return repository::RetryTask(repo_, user_id, task, limit);
}

// Refuses instead of falling back to Retry, whose parameters have no place for the expected input,
// so the condition would be lost without notice.
Result<model::Task> Store::RetryWithExpectedInput(std::string_view, const model::Task&, int,
                                                  std::string_view) const {
  return Fail(ServiceUnavailable());
}

Result<std::vector<model::Task>> Store::TasksForUser(
    std::string_view user_id, const std::vector<std::string>& task_ids) const {
  std::vector<model::Task> out;
  for (const std::string& id : task_ids) {
    auto row = TaskForUser(user_id, id);
    // Rows come out in the order of the ids, and a repeated id gives its row twice. For a, b, c
    // with b not found, the result is a, c.
    if (row) {
      out.push_back(std::move(*row));
    } else if (!row.error().Is(repository::kErrNotFound)) {
      // Other errors end the whole call and drop the rows gathered so far, so a short list means
      // missing rows and not a failed read.
      return Fail(row.error());
    }
  }
  return out;
}

Result<std::map<std::string, std::string>> Store::LatestProviderRequestIDs(
    const std::vector<std::string>& task_ids) const {
  std::map<std::string, std::string> out;
  for (const std::string& id : task_ids) {
    // A lookup without a value adds no entry, and a repeated id overwrites its own entry instead
    // of adding a second.
    if (auto found = LatestProviderRequestID(id)) out.insert_or_assign(id, std::move(*found));
  }
  return out;
}

Result<model::Task> RepoStore::RetryWithExpectedInput(std::string_view user_id,
                                                      const model::Task& task, int limit,
                                                      std::string_view expected_input) const {
  ZX_RETURN_IF_ERROR(Require());
  return repository::RetryTaskWithExpectedInput(repo_, user_id, task, limit, expected_input);
}

Result<bool> RepoStore::CancelIfStatus(std::string_view user_id, std::string_view task_id,
                                       std::string_view expected_status, TimePoint at) const {
  ZX_RETURN_IF_ERROR(Require());
  return repository::CancelTaskIfStatus(repo_, user_id, task_id, expected_status, at);
}

Result<std::vector<model::Task>> RepoStore::List(std::string_view user_id, int limit,
                                                 std::string_view project_id,
                                                 bool active_only) const {
  ZX_RETURN_IF_ERROR(Require());
  return repository::Tasks(repo_, user_id, limit, project_id, active_only);
}

Result<std::vector<model::TaskLog>> RepoStore::Logs(std::string_view user_id,
                                                    std::string_view task_id) const {
  ZX_RETURN_IF_ERROR(Require());
  return repository::TaskLogs(repo_, user_id, task_id);
}

Result<std::string> RepoStore::LatestProviderRequestID(std::string_view task_id) const {
  ZX_RETURN_IF_ERROR(Require());
  return repository::LatestProviderRequestIDForTask(repo_, task_id);
}

Result<std::vector<model::Task>> RepoStore::TasksForUser(
    std::string_view user_id, const std::vector<std::string>& task_ids) const {
  ZX_RETURN_IF_ERROR(Require());
  return repository::TasksForUser(repo_, user_id, task_ids);
}

Result<std::map<std::string, std::string>> RepoStore::LatestProviderRequestIDs(
    const std::vector<std::string>& task_ids) const {
  ZX_RETURN_IF_ERROR(Require());
  return repository::NewestProviderRequestIDs(repo_, task_ids);
}

OutcomeFacts RepoStore::DispatchFacts(const model::Task& task) const {
  if (!repo_.valid()) return OutcomeFacts{.unreadable = true};
  // The lookup works on a list of tasks, so this passes a list of one and picks the entry out by
  // task id. A task absent from the answer counts as unreadable, not as proof that nothing was
  // dispatched.
  auto facts = OutcomeFactsForTasks(repo_, {task}, failure::kStageNotSubmitted);
  auto it = facts.find(task.id);
  if (it == facts.end()) return OutcomeFacts{.unreadable = true};
  return it->second;
}

}  // namespace zolvex::task
