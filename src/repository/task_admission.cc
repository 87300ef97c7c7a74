/*
 * Decides whether a task may enter the queue, as a new one or as a retry. Both ways run in one
 * immediate transaction that checks the project scope, the resources named in the input and the
 * user's active limit, and then writes, so nothing can change between check and write. The
 * resource ids are found by walking the input JSON and looking at member names. A new task that
 * repeats a client operation id fails with an error that carries the task created earlier.
 */
#include "repository/task_admission.h"

#include <algorithm>
#include <set>

#include "kernel/json.h"
#include "kernel/utf8.h"
#include "repository/logical_model_guard.h"
#include "repository/task_reads.h"
#include "repository/task_rows.h"

namespace zolvex::repository {
namespace {

using model::Task;

// ---- Resource locators in task inputs.
//
// The workspace names a stored file as "resource:<id>", as the file route
// "/api/resources/<id>/file", or by its bare id under a few keys.

std::string_view ValidResourceID(std::string_view text) {
  std::string_view id = TrimSpace(text);
  // An empty result means "no id" throughout these helpers. A valid id has 1 to 80 bytes, all of
  // them ASCII letters, digits, "-" or "_".
  if (id.empty() || id.size() > 80) return {};
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return {};
  }
  return id;
}

// The route may stand anywhere in the text, so an address with scheme and host works as well as a
// bare path. "/api/resources/ab1/file?x=1" gives "ab1". The result is not checked here;
// LocatorResourceID does that.
std::string_view IDFromFileURL(std::string_view text) {
  constexpr std::string_view kRoute = "/api/resources/";
  std::string_view t = TrimSpace(text);
  size_t at = t.find(kRoute);
  if (at == std::string_view::npos) return {};
  std::string_view rest = t.substr(at + kRoute.size());
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::string_view LocatorResourceID(std::string_view text) {
  constexpr std::string_view kKey = "resource:";
  std::string_view t = TrimSpace(text);
  // The prefix settles the form: when the rest is not a valid id the result is empty, and the text
  // is not tried as a file route.
  if (t.size() >= kKey.size() && t.starts_with(kKey)) return ValidResourceID(t.substr(kKey.size()));
  return ValidResourceID(IDFromFileURL(t));
}

// Strings under these names may also be ordinary text or foreign addresses, so they count only
// when they hold one of the two locator forms. The names are compared with their exact letter
// case.
bool IsLocatorKey(std::string_view key) {
  static const std::set<std::string_view> keys = {"url",
                                                  "content",
                                                  "dataUrl",
                                                  "audioUrl",
                                                  "coverUrl",
                                                  "imageUrl",
                                                  "videoUrl",
                                                  "storageKey",
                                                  "artifactRef",
                                                  "referenceUrl",
                                                  "referenceUrls",
                                                  "previewContent",
                                                  "drawingPreviewUrl",
                                                  "providerArtifactRef",
                                                  "drawingPreviewStorageKey"};
  return keys.contains(key);
}

// Under these names the whole string is the id. A value such as "resource:ab1" gives nothing here,
// because of its colon.
bool IsBareIDKey(std::string_view key) {
  static const std::set<std::string_view> keys = {"resourceId", "resourceIds", "sampleResourceId",
                                                  "referenceResourceId", "referenceResourceIds"};
  return keys.contains(key);
}

// Collects the ids of all nested strings into out, which also removes repeats. A string is judged
// by the nearest member name above it.
void Walk(const json::value& v, std::string_view key, std::set<std::string>& out) {
  if (const json::object* o = v.if_object()) {
    for (const auto& member : *o) Walk(member.value(), member.key(), out);
  } else if (const json::array* a = v.if_array()) {
    // Elements take over the name of their list, so "referenceUrls": ["resource:a"] is read as if
    // the string stood directly under the name.
    for (const json::value& e : *a) Walk(e, key, out);
  } else if (const json::string* s = v.if_string()) {
    std::string_view id;
    if (IsLocatorKey(key)) {
      id = LocatorResourceID(*s);
    } else if (IsBareIDKey(key)) {
      id = ValidResourceID(*s);
    }
    if (!id.empty()) out.emplace(id);
  }
}

// The readiness of the referenced resources: a no-op write over the user's
// ready rows takes them into the transaction's write set, and the count of
// touched rows shows whether every one qualifies.
Status RequireReadyOwnedResourcesTx(const Repository& tx, std::string_view user_id,
                                    const std::vector<std::string>& ids) {
  if (!tx.valid()) return Fail(kErrInvalidDB);
  std::vector<std::string> unique;
  for (const std::string& raw : ids) {
    std::string id(TrimSpace(raw));
    // A blank id refuses the whole task; dropping it would hide a reference that cannot be met.
    if (id.empty()) return Fail(kErrTaskResourceNotReady);
    // The UPDATE touches a row once however often its id is listed, so repeats would make the
    // comparison of counts below fail.
    if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
  }
  if (unique.empty()) return Ok();
  ZX_ASSIGN_OR_RETURN(
      sqldb::ExecResult r,
      tx.conn().Exec("UPDATE \"resources\" SET \"id\" = \"id\" WHERE \"user_id\" = ? AND \"id\" "
                     "IN (SELECT value FROM json_each(?)) AND \"status\" = 'ready'",
                     {std::string(user_id), JsonTextArray(unique)}));
  // With three ids of which one is unknown, not ready or another user's, two rows change and the
  // task is refused.
  if (r.changes != static_cast<int64_t>(unique.size())) {
    return Fail(kErrTaskResourceNotReady);
  }
  return Ok();
}

// The detail carries the task for FindClientOperationReplay to take out again, while the identity
// marks the error as kErrClientOperationReplay.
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

// Puts a failed or cancelled task back into the queue with the model, route and input given in
// task. The stored status decides whether that is allowed, not the status in the argument. A value
// in expected_input selects the stricter statement.
Result<Task> RetryBody(const Repository& repo, std::string_view user_id, const Task& task,
                       int limit, std::optional<std::string_view> expected_input) {
  std::optional<Task> out;
  ZX_RETURN_IF_ERROR(repo.ImmediateTransaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireTaskScopeActiveTx(tx, user_id, task.project_id));
    ZX_ASSIGN_OR_RETURN(std::vector<std::string> ids, TaskInputResourceIDs(task.input_json));
    ZX_RETURN_IF_ERROR(RequireReadyOwnedResourcesTx(tx, user_id, ids));
    // Only queued and running tasks are counted, so a failed or cancelled one needs a free place
    // like a new task.
    ZX_RETURN_IF_ERROR(EnforceActiveTaskLimit(tx, user_id, limit));
    // Clears what the previous run left behind: results, errors, polling, cancellation and lease.
    // A new column that belongs to a single run has to be reset here too. The status condition at
    // the end makes the write its own check: of two retries, the second finds the task queued and
    // changes no row.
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
    // Also demands that the stored input is still the expected one and that no provider request or
    // polling is on record. Its ?10 follows the nine shared parameters.
    static const std::string guarded =
        std::string(kSet) +
        " AND \"input_json\" = ?10 AND \"provider_request_id\" = '' AND \"poll_stage\" = '' AND "
        "\"next_poll_at\" IS NULL";
    // The order must follow ?1 to ?9 of the statement; the expected input is added behind them
    // only for the guarded form.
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
    // An unknown task, another user's task, a wrong status and a failed guard all end here with
    // the same error, and the transaction is rolled back.
    if (r.changes != 1) return Fail(kErrTaskNotRetryable);
    // The text pieces of the previous run go in the same transaction, so they cannot mix with
    // those of the next one.
    auto deleted =
        tx.conn().Exec("DELETE FROM \"task_text_deltas\" WHERE \"user_id\" = ? AND \"task_id\" = ?",
                       {std::string(user_id), task.id});
    if (!deleted) return Fail(deleted.error());
    // Read back because the database computed some values itself, such as the raised route_run.
    ZX_ASSIGN_OR_RETURN(Task stored, LoadTaskByID(tx, task.id, user_id));
    out = std::move(stored);
    return Ok();
  }));
  // The transaction's callback returns only a status, so the task leaves it through out, which is
  // set whenever the transaction succeeded.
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
    // This comes before all other checks, so a repeated request gets its task back even when the
    // limit has since been reached or the resources are no longer ready. A blank operation id is
    // not looked up.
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
    // Only a unique-constraint failure of a task with an operation id can be a repeat. The lookup
    // then tells it from a clash on another unique value, for which the insert's error is
    // returned.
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

// Here task.input_json is the new input to store and expected_input the one that must still be
// stored, so a change made in between is not overwritten.
Result<Task> RetryTaskWithExpectedInput(const Repository& repo, std::string_view user_id,
                                        const Task& task, int active_limit,
                                        std::string_view expected_input) {
  return RetryBody(repo, user_id, task, active_limit, expected_input);
}

Result<std::vector<std::string>> TaskInputResourceIDs(std::string_view input_json) {
  std::string_view input = TrimSpace(input_json);
  if (input.empty()) return std::vector<std::string>{};
  std::set<std::string> found;
  auto doc = ParseJson(input);
  // Input that is not JSON is accepted only as a single bare locator: resource:ab1 gives one id,
  // while other text fails with kErrTaskInputInvalid.
  if (!doc) {
    std::string_view id = LocatorResourceID(input);
    if (id.empty()) return Fail(kErrTaskInputInvalid);
    return std::vector<std::string>{std::string(id)};
  }
  // A JSON string at the top has no member name and is tried as a locator. Unlike text that is not
  // JSON, it may name no resource without being an error.
  if (const json::string* s = doc->if_string()) {
    std::string_view id = LocatorResourceID(*s);
    if (!id.empty()) found.emplace(id);
  } else {
    // The empty name is in neither list, so strings directly in a top-level array are ignored
    // until some member name applies.
    Walk(*doc, "", found);
  }
  // The set makes the result sorted and free of repeats, whatever the order in the input.
  return std::vector<std::string>(found.begin(), found.end());
}

// Asks for room for one more task: with a limit of 3, two active tasks pass and three are refused,
// and a limit of 0 refuses every task. It must run before the insert and in the same transaction,
// or the new task would count itself or another could slip in.
Status EnforceActiveTaskLimit(const Repository& tx, std::string_view user_id, int limit) {
  ZX_ASSIGN_OR_RETURN(std::optional<sqldb::Value> count,
                      tx.conn().QueryValue("SELECT COUNT(*) FROM \"tasks\" WHERE \"user_id\" = ? "
                                           "AND \"status\" IN ('queued', 'running')",
                                           {std::string(user_id)}));
  const int64_t n = count ? count->AsInt() : 0;
  if (n < limit) return Ok();
  return Fail(kErrActiveTaskLimitReached);
}

}  // namespace zolvex::repository
