#include "tasks/task/task_store.h"

#include "providers/failure/stored.h"
#include "store/repository/tasks/api_call_analytics.h"
#include "store/repository/tasks/task_admission.h"
#include "store/repository/tasks/task_completion.h"
#include "store/repository/tasks/task_reads.h"
#include "tasks/task/admission_errors.h"

namespace zolvex::task {

Status RepoStore::Require() const {
  if (!repo_.valid()) return Fail(ServiceUnavailable(kErrTaskStoreRequired));
  return Ok();
}

Result<model::Task> RepoStore::TaskForUser(std::string_view user_id,
                                           std::string_view task_id) const {
  ZX_RETURN_IF_ERROR(Require());
  return repository::TaskForUser(repo_, user_id, task_id);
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

Result<model::Task> Store::RetryWithExpectedInput(std::string_view, const model::Task&, int,
                                                  std::string_view) const {
  return Fail(ServiceUnavailable());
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

OutcomeFacts RepoStore::DispatchFacts(const model::Task& task) const {
  if (!repo_.valid()) return OutcomeFacts{.unreadable = true};
  auto facts = OutcomeFactsForTasks(repo_, {task}, failure::kStageNotSubmitted);
  auto it = facts.find(task.id);
  if (it == facts.end()) return OutcomeFacts{.unreadable = true};
  return it->second;
}

}  // namespace zolvex::task
