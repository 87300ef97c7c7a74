#include "store/repository/tasks/task_admission.h"

#include "base/kernel/utf8.h"
#include "store/locator/locators.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/tasks/logical_model_guard.h"
#include "store/repository/tasks/task_reads.h"
#include "store/repository/tasks/task_rows.h"
#include "store/repository/tasks/text_replay_store.h"

namespace zolvex::repository {
namespace {

using model::Task;

Error Replay(Task task) {
  return Error::WithIdentity(
      Error::WithDetail(ClientOperationReplay{std::move(task)}, "client operation replay"),
      kErrClientOperationReplay);
}

Result<std::optional<Task>> ByClientOperation(const Repository& repo, std::string_view user_id,
                                              std::string_view op) {
  const sqldb::Value args[] = {std::string(user_id), std::string(op)};
  return FirstTask(
      repo, "WHERE \"user_id\" = ? AND \"client_operation_id\" = ? ORDER BY \"id\" LIMIT 1", args);
}

Result<Task> RetryBody(const Repository& repo, std::string_view user_id, const Task& task,
                       int limit, std::optional<std::string_view> expected_input) {
  std::optional<Task> out;
  ZX_RETURN_IF_ERROR(repo.ImmediateTransaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireTaskScopeActiveTx(tx, user_id, task.project_id));
    ZX_ASSIGN_OR_RETURN(std::vector<std::string> ids, TaskInputResourceIDs(task.input_json));
    ZX_RETURN_IF_ERROR(RequireReadyOwnedResourcesTx(tx, user_id, ids));
    ZX_RETURN_IF_ERROR(EnforceActiveTaskLimit(tx, user_id, limit));
    static constexpr std::string_view kSet =
        "UPDATE \"tasks\" SET \"status\" = 'queued', \"stage\" = '等待队列调度', \"progress\" = 5, "
        "\"route_run\" = \"route_run\" + 1, \"logical_model_revision_id\" = ?1, \"route_id\" = ?2, "
        "\"channel_model_id\" = ?3, \"input_json\" = ?4, \"model\" = ?5, \"provider\" = ?6, "
        "\"error\" = '', \"error_code\" = '', \"image_job_id\" = '', \"result_json\" = '', "
        "\"text_draft\" = '', \"provider_request_id\" = '', \"poll_stage\" = '', "
        "\"provider_cancel_status\" = '', \"provider_cancel_error\" = '', \"lease_owner\" = '', "
        "\"provider_cancel_attempts\" = 0, \"failure_diagnostics\" = NULL, "
        "\"recovery_outcome\" = NULL, \"nolt_usage_state\" = NULL, \"nolt_billing_state\" = NULL, "
        "\"nolt_reconcile_deadline\" = NULL, \"started_at\" = NULL, \"completed_at\" = NULL, "
        "\"next_poll_at\" = NULL, \"provider_cancel_requested_at\" = NULL, "
        "\"provider_cancelled_at\" = NULL, \"provider_cancel_next_check_at\" = NULL, "
        "\"lease_expires_at\" = NULL, \"updated_at\" = ?7 WHERE \"id\" = ?8 AND \"user_id\" = ?9 "
        "AND \"status\" IN ('failed', 'cancelled')";
    static const std::string plain(kSet);
    static const std::string guarded =
        std::string(kSet) +
        " AND \"input_json\" = ?10 AND \"provider_request_id\" = '' AND \"poll_stage\" = '' AND "
        "\"next_poll_at\" IS NULL";
    std::vector<sqldb::Value> args = {task.logical_model_revision_id,
                                      task.route_id,
                                      task.channel_model_id,
                                      task.input_json,
                                      task.model,
                                      task.provider,
                                      tx.Now(),
                                      task.id,
                                      std::string(user_id)};
    if (expected_input) args.emplace_back(std::string(*expected_input));
    ZX_ASSIGN_OR_RETURN(sqldb::ExecResult r,
                        tx.conn().Exec(expected_input ? guarded : plain, args));
    if (r.changes != 1) return Fail(kErrTaskNotRetryable);
    const sqldb::Value delta_args[] = {std::string(user_id), task.id};
    ZX_ASSIGN_OR_RETURN(
        int64_t deleted,
        DeleteTaskTextDeltasWhere(tx, "\"user_id\" = ? AND \"task_id\" = ?", delta_args));
    (void)deleted;
    ZX_ASSIGN_OR_RETURN(Task stored, LoadTaskByID(tx, task.id, user_id));
    out = std::move(stored);
    return Ok();
  }));
  return std::move(*out);
}

}  // namespace

const ClientOperationReplay* FindClientOperationReplay(const Error& err) {
  return err.As<ClientOperationReplay>();
}

Result<std::optional<Task>> TaskByClientOperation(const Repository& repo, std::string_view user_id,
                                                  std::string_view client_operation_id) {
  return ByClientOperation(repo, user_id, client_operation_id);
}

Status CreateTaskWithActiveLimit(const Repository& repo, Task& task, int active_limit) {
  return repo.ImmediateTransaction([&](const Repository& tx) -> Status {
    const bool has_op = task.client_operation_id.has_value();
    if (has_op && !TrimSpace(*task.client_operation_id).empty()) {
      ZX_ASSIGN_OR_RETURN(std::optional<Task> existing,
                          ByClientOperation(tx, task.user_id, *task.client_operation_id));
      if (existing) return Fail(Replay(std::move(*existing)));
    }
    ZX_RETURN_IF_ERROR(RequireActiveLogicalModelForTask(tx, task));
    ZX_RETURN_IF_ERROR(RequireTaskScopeActiveTx(tx, task.user_id, task.project_id));
    ZX_ASSIGN_OR_RETURN(std::vector<std::string> ids, TaskInputResourceIDs(task.input_json));
    ZX_RETURN_IF_ERROR(RequireReadyOwnedResourcesTx(tx, task.user_id, ids));
    ZX_RETURN_IF_ERROR(EnforceActiveTaskLimit(tx, task.user_id, active_limit));
    Status inserted = Create(tx, task);
    if (inserted || !has_op || !IsUniqueConstraint(&inserted.error())) return inserted;
    auto existing = ByClientOperation(tx, task.user_id, *task.client_operation_id);
    if (existing && *existing) return Fail(Replay(std::move(**existing)));
    return inserted;
  });
}

Result<Task> RetryTask(const Repository& repo, std::string_view user_id, const Task& task,
                       int active_limit) {
  return RetryBody(repo, user_id, task, active_limit, std::nullopt);
}

Result<Task> RetryTaskWithExpectedInput(const Repository& repo, std::string_view user_id,
                                        const Task& task, int active_limit,
                                        std::string_view expected_input) {
  return RetryBody(repo, user_id, task, active_limit, expected_input);
}

Result<std::vector<std::string>> TaskInputResourceIDs(std::string_view input_json) {
  std::string_view input = TrimSpace(input_json);
  if (input.empty()) return std::vector<std::string>{};
  locator::IDSet found;
  if (!locator::CollectOwnedDocumentReferences(input, found)) {
    // Not a JSON document: a client may send a bare locator as the whole
    // input, and anything else names nothing we could check.
    std::string id = locator::ResourceID(input);
    if (id.empty()) return Fail(kErrTaskInputInvalid);
    return std::vector<std::string>{std::move(id)};
  }
  return std::vector<std::string>(found.begin(), found.end());
}

Status EnforceActiveTaskLimit(const Repository& tx, std::string_view user_id, int limit) {
  ZX_ASSIGN_OR_RETURN(const int64_t n, CountActiveTasks(tx, user_id));
  if (n < limit) return Ok();
  return Fail(kErrActiveTaskLimitReached);
}

}  // namespace zolvex::repository
