// The application's side of output binding: the canvas bind and the message
// attach run as their operations through the application's registry (the
// attach writes the result into the conversation message in the
// operation's own transaction), and the binding pass
// the delivery runs once after a delivery and the recovery loop runs on
// its slow pass, which also registers a workflow step's output with its
// step and binds the project's character turnarounds still owed.
#include "app/output_binding.h"

#include <boost/json.hpp>
#include <utility>

#include "app/service.h"
#include "app/task_output_ports.h"
#include "kernel/app_error.h"
#include "kernel/json.h"
#include "kernel/text.h"
#include "ops/error.h"
#include "ops/registry.h"
#include "repository/catalogue/project_store.h"
#include "repository/tasks/task_completion.h"
#include "task/outcome.h"
#include "task/output_identity.h"
#include "task/output_placement.h"
#include "task/zadavu_bind_pass.h"
#include "task/zadavu_failure_scan.h"
#include "taskbinding/node_bind.h"
#include "taskdelivery/deliverer.h"
#include "taskdelivery/projection.h"

namespace zolvex::app {
namespace {

namespace json = boost::json;

// The parameters and operation id of a bind or attach, run through the
// registry as the request's caller (the workspace's own, "manual").
Result<ops::OpResult> ExecuteTaskBindOperation(const ops::Registry& registry,
                                               const TaskBindOperationRequest& r) {
  // Only the parameters of the chosen operation are sent, so fields of the request meant for the
  // other one are ignored.
  ops::Request req;
  req.op = r.operation;
  req.user_id = r.user_id;
  req.caller.kind = r.caller;
  req.op_id = r.operation_id;
  json::object params;
  if (r.operation == kOpZadavuTaskBind) {
    params = {{"zadavuId", r.zadavu_id},
              {"taskId", r.task_id},
              {"nodeId", r.node_id},
              {"outputIndex", r.output_index}};
    // Without an id the key is derived from task, node and output index. Two requests for the same
    // output on the same node thus share one operation id, and the second is answered from the
    // journal.
    if (req.op_id.empty()) {
      req.op_id = task::AttachNodeEffectKey(r.task_id, r.node_id, r.output_index);
    }
  } else if (r.operation == kOpConversationMessageAttach) {
    params = {{"conversationId", r.conversation_id},
              {"taskId", r.task_id},
              {"messageId", r.message_id},
              {"outputIndex", r.output_index}};
    if (req.op_id.empty()) {
      req.op_id = task::AttachMessageEffectKey(r.task_id, r.message_id, r.output_index);
    }
  } else {
    // An unknown name stops here and never reaches the registry.
    return Fail("unknown task bind operation " + r.operation);
  }
  req.params = WriteJson(params);
  return registry.Execute(req);
}

// The reason of a bind refusal (the operation error's, which keeps the
// binding's own) and the binding refusal's details, where the canvas
// revision of a lifted-later refusal travels. An internal failure (storage,
// a missing table) is no refusal and has no reason.
std::pair<std::string, json::object> TaskBindRefusalOf(const Error& err) {
  // An error can hold both an operation error and an application error. The details come from the
  // latter, while the reason is taken from the operation error when there is one.
  const AppError* a = FindAppError(err);
  json::object details = a != nullptr && a->details ? *a->details : json::object{};
  if (const ops::Error* op = ops::FindOpError(err)) {
    // An empty reason tells the caller that this is a failure and not a refusal, so the details
    // are dropped as well.
    if (op->code == ops::kInternal) return {};
    return {op->reason, std::move(details)};
  }
  if (a == nullptr) return {};
  return {a->reason, std::move(details)};
}

// The operation's refusal as the binding refusal its callers read: the
// status of its code, its reason and message, the binding's details.
Error AsBindingRefusal(const Error& err) {
  const ops::Error* op = ops::FindOpError(err);
  // An error that did not come from an operation passes through unchanged.
  if (op == nullptr) return err;
  AppError out = taskbinding::BindError(ops::HTTPStatus(op->code), op->reason, op->message);
  if (const AppError* inner = FindAppError(err); inner != nullptr && inner->details) {
    out.details = inner->details;
  }
  // The original error stays attached as the cause, so nothing it held is lost in the translation.
  out.cause = err;
  return out;
}

}  // namespace

// Decides nothing about the order of binding itself: it loads the task, wraps the service's own
// functions as callbacks and leaves the pass to RecoverZadavuTaskBindings.
Status Service::BindTaskOutputs(std::string_view task_id) {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  // The row is read afresh by id, so the pass works on the stored state and not on a copy the
  // caller may have held for a while.
  ZX_ASSIGN_OR_RETURN(model::Task task, repository::Task(Repo(), task_id));
  const repository::Repository repo = Repo();
  const ops::Registry& registry = OperationRegistry();

  task::ZadavuBindRecoveryDeps deps;
  deps.repo = repo;
  // This callback and those after it capture the service pointer, the registry by reference or a
  // copy of the repository. They are meant for the call at the end of this function and must not
  // be kept longer than the service.
  deps.intents = [this](const model::Task& t) {
    return taskdelivery::ZadavuBindingIntents(GenerationDeliverer(), false, t);
  };
  deps.prepare_seedream_output_nodes = [this](const model::Task& t) {
    return PrepareSeedreamOutputNodes(t);
  };
  deps.register_task_output = [this](const model::Task& t) {
    return RegisterTaskOutputFromTask(t);
  };
  deps.deliver_and_intents = [this](const model::Task& t) {
    (void)GenerationDeliverer().Deliver(t);
    return taskdelivery::ZadavuBindingIntents(GenerationDeliverer(), false, t);
  };
  deps.bind_available = true;
  deps.bind_node = [&registry](std::string_view node_id, int64_t index,
                               const model::Task& t) -> Status {
    const std::string zadavu = Trim(t.project_id);
    const std::string node = Trim(node_id);
    // A task without a project, or an intent without a node, has nowhere to be placed. That counts
    // as done, not as an error.
    if (zadavu.empty() || node.empty()) return Ok();
    TaskBindOperationRequest r;
    r.operation = kOpZadavuTaskBind;
    // The key uses the trimmed node id, so " n1 " and "n1" name the same effect and cannot bind
    // twice.
    r.operation_id = task::AttachNodeEffectKey(t.id, node, index);
    r.user_id = t.user_id;
    r.zadavu_id = zadavu;
    r.task_id = t.id;
    r.node_id = node;
    r.output_index = index;
    auto done = ExecuteTaskBindOperation(registry, r);
    // Refusals are returned as they are, unlike in attach_message, and the pass can read their
    // reason through deps.refusal.
    if (!done) return Fail(std::move(done).error());
    return Ok();
  };
  deps.attach_message = [&registry](std::string_view conversation, std::string_view message,
                                    int64_t index, const model::Task& t) -> Status {
    TaskBindOperationRequest r;
    r.operation = kOpConversationMessageAttach;
    r.operation_id = task::AttachMessageEffectKey(t.id, message, index);
    r.user_id = t.user_id;
    r.conversation_id = Trim(conversation);
    r.task_id = t.id;
    r.message_id = Trim(message);
    r.output_index = index;
    if (r.conversation_id.empty() || r.message_id.empty()) return Ok();
    auto done = ExecuteTaskBindOperation(registry, r);
    if (done) return Ok();
    // A refusal the task rules call skippable ends as success, so one message that cannot take the
    // result does not fail the whole pass. Other errors are still reported.
    if (task::SkippableZadavuBindError(done.error(), TaskBindRefusalOf)) return Ok();
    return Fail(std::move(done).error());
  };
  // The same reader that attach_message uses, so both judge a refusal by the same reason and
  // details.
  deps.refusal = TaskBindRefusalOf;
  deps.reconcile_character_turnarounds = [this](std::string_view user, std::string_view project) {
    return ReconcileCharacterTurnaroundTasks(user, project);
  };
  deps.zadavu_revision = [this](const model::Task& t) {
    return CanvasStore().UserZadavuProjectRevision(t.user_id, Trim(t.project_id));
  };
  // There are three answers: true, false for a canvas that is not there, and an error. A lookup
  // that fails for lack of the underlying infrastructure also counts as false.
  deps.zadavu_exists = [this](std::string_view user, std::string_view id) -> zolvex::Result<bool> {
    auto row = CanvasStore().OwnedZadavu(user, id);
    if (row) return true;
    const AppError* a = FindAppError(row.error());
    if (row.error().Is(repository::kErrNotFound) || (a && a->status == 404) ||
        task::BindInfrastructureUnavailable(row.error())) {
      return false;
    }
    // Any other failure must stay an error; answering false would make a storage fault look like a
    // deleted canvas.
    return Fail(std::move(row).error());
  };
  // Follows the same three answers as zadavu_exists. It asks the repository directly, so there is
  // no 404 status to check.
  deps.owned_business_project = [repo](std::string_view user,
                                       std::string_view id) -> zolvex::Result<bool> {
    auto row = repository::ProjectForUser(repo, user, id);
    if (row) return true;
    if (row.error().Is(repository::kErrNotFound) ||
        task::BindInfrastructureUnavailable(row.error())) {
      return false;
    }
    return Fail(std::move(row).error());
  };
  return task::RecoverZadavuTaskBindings(deps, task);
}

Status Service::RunTaskBindOperation(const TaskBindOperationRequest& request) {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  auto done = ExecuteTaskBindOperation(OperationRegistry(), request);
  // Callers here expect a binding refusal, so the operation error is translated first. The pass in
  // BindTaskOutputs works on the untranslated error.
  if (!done) return Fail(AsBindingRefusal(done.error()));
  return Ok();
}

Status Service::RecoverPendingZadavuBindings(int page_size) {
  // Having no repository means having nothing to recover, so the loop gets success, whereas a
  // direct bind reports the workspace as not initialized.
  if (!options_.repo) return Ok();
  // The cursor and its mutex belong to the service and not to this call, so the position can carry
  // over from one page to the next.
  return task::RecoverPendingZadavuBindings(
      *options_.repo, true, bind_cursor_mu_, bind_after_id_, page_size,
      [this](const model::Task& t) { return BindTaskOutputs(t.id); });
}

// Has to run before RecoverPendingZadavuFailures, which uses the scan without a null check. The
// scan is kept in the service, so the same object serves every run.
void Service::BuildFailureScan() { zadavu_failures_ = std::make_shared<task::ZadavuFailureScan>(); }

Status Service::RecoverPendingZadavuFailures(int page_size) {
  if (!options_.repo) return Ok();
  const repository::Repository repo = Repo();
  task::ZadavuFailureDeps deps;
  deps.repo = repo;
  deps.outcome = [this, repo](const model::Task& t) -> zolvex::Result<model::TaskOutcome> {
    auto stored = GenerationDeliverer().LoadedOutputs(t.id);
    std::optional<Error> load_error;
    // A failed load does not end the callback. The error goes into the projection together with an
    // empty output list, and the outcome is worked out from both.
    if (!stored) load_error = stored.error();
    const std::map<std::string, task::OutcomeFacts> facts =
        task::OutcomeFactsForTasks(repo, {t}, "请求尚未提交");
    // The facts are asked for one task but come back as a map by id; if the task has no entry,
    // empty facts are used.
    auto f = facts.find(t.id);
    const taskdelivery::Projection p = taskdelivery::ProjectWithFacts(
        stored ? *stored : std::vector<task::CanonicalOutput>{}, load_error, false, t,
        f != facts.end() ? f->second : task::OutcomeFacts{});
    return p.outcome;
  };
  deps.revision = [this](std::string_view user,
                         std::string_view id) -> zolvex::Result<std::optional<int64_t>> {
    auto r = CanvasStore().UserZadavuProjectRevision(user, id);
    if (r) return std::optional<int64_t>(*r);
    // A missing canvas is an empty optional and not an error, so the scan can tell it from a
    // failed read.
    if (r.error().Is(repository::kErrNotFound)) return std::optional<int64_t>();
    return Fail(std::move(r).error());
  };
  deps.record = [this](std::string_view user, std::string_view id,
                       const std::vector<model::Task>& tasks,
                       const std::vector<model::TaskOutcome>& outcomes) {
    // RecordTaskFailures takes optional outcomes. Here each one is known, and copying the range
    // keeps the order of the outcomes given.
    std::vector<std::optional<model::TaskOutcome>> known(outcomes.begin(), outcomes.end());
    return CanvasStore().RecordTaskFailures(user, id, tasks, known);
  };
  return zadavu_failures_->Run(deps, page_size);
}

}  // namespace zolvex::app
