/*
 * Serves generation orders from two sides: the ports let an operation look up, record and price an
 * order and follow its task, and the service lists and approves orders. An approval finds the
 * order first and then takes one of three ways. An order already submitted is answered from its
 * stored fields, one that came from an assistant turn goes to the production confirmation, and any
 * other is approved in a transaction with a domain bound to it.
 */
#include "app/assistant_production.h"
#include "app/operation_session.h"
#include "app/service.h"
#include "assistantturns/task_projection.h"
#include "kernel/json.h"
#include "kernel/not_built.h"
#include "kernel/text.h"
#include "repository/tasks/task_admission.h"
#include "repository/tasks/task_completion.h"

namespace zolvex::app {

Result<std::optional<ops::GenerationOrder>> OperationGenerationPorts::LookupGenerationOrder(
    std::string_view user_id, std::string_view order_ref) {
  return ops::LookupGenerationOrderInTx(session_.repo(), user_id, order_ref);
}

// A reading operation (the proposal) has no journal transaction: its order
// is written in an immediate transaction of its own.
Status OperationGenerationPorts::RecordGenerationOrder(std::string_view user_id,
                                                       const ops::GenerationOrder& order) {
  // Within a transaction the order is written through the session's handle, so it is undone if the
  // surrounding operation fails.
  if (session_.InTransaction())
    return ops::UpsertGenerationOrderInTx(session_.repo(), user_id, order);
  return session_.repo().ImmediateTransaction([&](const repository::Repository& tx) {
    return ops::UpsertGenerationOrderInTx(tx, user_id, order);
  });
}

Result<ops::ServerPriceAnswer> OperationGenerationPorts::EstimateServerPricing(
    const Context& ctx, const boost::json::array& targets) {
  if (session_.service() == nullptr) return Fail(NotBuilt("服务端估价"));
  PricingEstimateRequest request;
  request.targets_json = WriteJson(targets);
  ZX_ASSIGN_OR_RETURN(PricingEstimateResponse response,
                      session_.service()->EstimateServerPricing(ctx, request));
  ZX_ASSIGN_OR_RETURN(json::value items, ParseJson(response.items_json));
  ZX_ASSIGN_OR_RETURN(json::value summary, ParseJson(response.summary_json));
  // Must come before `get_array` and `get_object`, which rely on the kinds being right. Valid JSON
  // is not enough: items `[]` with summary `{}` pass, while a summary of `null` is refused.
  if (!items.is_array() || !summary.is_object()) {
    return Fail(Error::New("server estimate has no item list or summary"));
  }
  return ops::ServerPriceAnswer{std::move(items.get_array()), std::move(summary.get_object())};
}

Result<std::optional<model::Task>> OperationGenerationPorts::LinkedGenerationTask(
    std::string_view user_id, std::string_view client_operation_id, std::string_view task_id) {
  // A client operation id takes precedence, and the task id is then not tried, even if that lookup
  // finds nothing.
  if (!client_operation_id.empty()) {
    return repository::TaskByClientOperation(session_.repo(), user_id, client_operation_id);
  }
  auto task = repository::TaskForUser(session_.repo(), user_id, task_id);
  if (!task) {
    // A task that does not exist is a normal answer, an empty optional; other failures stay
    // errors.
    if (task.error().Is(repository::kErrNotFound)) return std::optional<model::Task>();
    return Fail(task.error());
  }
  return std::optional<model::Task>(std::move(*task));
}

Result<model::TaskOutcome> OperationGenerationPorts::GenerationTaskOutcome(
    std::string_view user_id, const model::Task& task) {
  ZX_ASSIGN_OR_RETURN(
      assistantturns::TaskProjection projected,
      assistantturns::ProjectTaskInTx(&session_.repo(), std::string(user_id), task));
  return projected.projection.outcome;
}

}  // namespace zolvex::app

namespace zolvex::app {

zolvex::Result<std::vector<ops::GenerationOrder>> Service::ListGenerationOrders(
    std::string_view user_id, std::string_view zadavu_id) {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  return ops::ListGenerationOrdersInDB(*options_.repo, user_id, zadavu_id);
}

zolvex::Result<boost::json::value> Service::ApproveGenerationOrder(std::string_view user_id,
                                                                   std::string_view proposal_id,
                                                                   std::string_view approver) {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  ZX_ASSIGN_OR_RETURN(ops::GenerationOrder order,
                      ops::LookupOrderForApprovalInDB(*options_.repo, user_id, proposal_id));
  // A repeated approval ends here: it returns the task and node ids already recorded and submits
  // nothing again.
  if (order.status == ops::kOrderSubmitted) {
    json::object summary;
    summary["zadavuId"] = order.zadavu_id;
    summary["orderId"] = order.order_id;
    summary["proposalId"] = order.proposal_id;
    summary["status"] = order.status;
    summary["taskIds"] = json::array(order.task_ids.begin(), order.task_ids.end());
    summary["nodeIds"] = json::array(order.node_ids.begin(), order.node_ids.end());
    summary["continuationId"] = order.continuation_id;
    summary["order"] = ops::GenerationOrderToJson(order);
    return json::value(std::move(summary));
  }
  const std::string by = approver.empty() ? std::string("owner") : std::string(approver);
  // Trimmed only for this test, so a turn id of blanks counts as none; the id is passed on below
  // as stored.
  if (!Trim(order.source_turn_id).empty()) {
    AssistantProductionConfirmation c;
    c.zadavu_id = order.zadavu_id;
    c.proposal_id = order.proposal_id;
    c.kind = order.kind;
    c.node_ids = order.node_ids;
    // Without production nodes, the targets and the plan flag keep their defaults, and the
    // confirmation names only the order's nodes.
    if (!order.production_node_ids.empty()) {
      c.targets = order.targets;
      c.continue_plan = true;
    }
    return ConfirmAssistantProduction(std::string(user_id), order.source_turn_id, c, by);
  }
  // Declared outside the lambda because the transaction hands back only a status. If that status
  // is an error, the function returns it and this value is never used.
  json::value result;
  ZX_RETURN_IF_ERROR(
      // A plain transaction: the task insert runs as a savepoint in it.
      options_.repo->Transaction([&](const repository::Repository& tx) -> Status {
        // Binding to `tx` makes the domain read and write inside this transaction. The shared
        // pointer has to live until the approval returns, as the call receives only the raw
        // pointer.
        std::shared_ptr<ops::Domain> domain = BindDomain(tx);
        ZX_ASSIGN_OR_RETURN(result, ops::ApproveExternalGenerationOrderInTx(
                                        tx, domain.get(), user_id, order.proposal_id, by));
        return Ok();
      }));
  return result;
}

}  // namespace zolvex::app
