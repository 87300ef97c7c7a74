/*
 * Serves an operation's generation orders, price estimates and task look-ups. The database work
 * runs on the session's repository, so it sees what the operation's open transaction has written;
 * recording an order opens a transaction when there is none. Price targets leave as JSON text, and
 * the answer's two JSON texts are parsed and checked before the caller gets them.
 */
#include "agents/assistantturns/task_projection.h"
#include "app/app/operation_session.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "base/kernel/text.h"
#include "store/repository/tasks/task_admission.h"
#include "store/repository/tasks/task_completion.h"

namespace zolvex::app {

Result<std::optional<ops::GenerationOrder>> OperationGenerationPorts::LookupGenerationOrder(
    std::string_view user_id, std::string_view order_ref) {
  return ops::LookupGenerationOrderInTx(session_.repo(), user_id, order_ref);
}

// A reading operation (the proposal) has no journal transaction: its order
// is written in an immediate transaction of its own.
Status OperationGenerationPorts::RecordGenerationOrder(std::string_view user_id,
                                                       const ops::GenerationOrder& order) {
  if (session_.InTransaction())
    return ops::UpsertGenerationOrderInTx(session_.repo(), user_id, order);
  return session_.repo().ImmediateTransaction([&](const repository::Repository& tx) {
    return ops::UpsertGenerationOrderInTx(tx, user_id, order);
  });
}

Result<ops::ServerPriceAnswer> OperationGenerationPorts::EstimateServerPricing(
    const Context& ctx, const boost::json::array& targets) {
  // A held credential alone has nowhere to send the estimate to.
  const ServerPricing& estimate = session_.parts().server_pricing;
  if (!estimate) return Fail("zolvex connection unavailable");
  PricingEstimateRequest request;
  request.targets_json = WriteJson(targets);
  ZX_ASSIGN_OR_RETURN(PricingEstimateResponse response, estimate(ctx, request));
  ZX_ASSIGN_OR_RETURN(json::value items, ParseJson(response.items_json));
  ZX_ASSIGN_OR_RETURN(json::value summary, ParseJson(response.summary_json));
  // get_array and get_object do not check the kind themselves, so both values are tested before
  // they are moved out.
  if (!items.is_array() || !summary.is_object()) {
    return Fail(Error::New("server estimate has no item list or summary"));
  }
  return ops::ServerPriceAnswer{std::move(items.get_array()), std::move(summary.get_object())};
}

Result<std::optional<model::Task>> OperationGenerationPorts::LinkedGenerationTask(
    std::string_view user_id, std::string_view client_operation_id, std::string_view task_id) {
  // A client operation id decides alone: task_id is not tried, even when that look-up finds
  // nothing.
  if (!client_operation_id.empty()) {
    return repository::TaskByClientOperation(session_.repo(), user_id, client_operation_id);
  }
  auto task = repository::TaskForUser(session_.repo(), user_id, task_id);
  if (!task) {
    // A missing task is an empty success, so the caller can tell it from a failed read.
    if (task.error().Is(repository::kErrNotFound)) return std::optional<model::Task>();
    return Fail(task.error());
  }
  return std::optional<model::Task>(std::move(*task));
}

Result<model::TaskOutcome> OperationGenerationPorts::GenerationTaskOutcome(
    std::string_view user_id, const model::Task& task) {
  // The outcome comes from the task's projection, as in production admission, and not from the
  // status column alone.
  ZX_ASSIGN_OR_RETURN(
      assistantturns::TaskProjection projected,
      assistantturns::ProjectTaskInTx(&session_.repo(), std::string(user_id), task));
  return projected.projection.outcome;
}

}  // namespace zolvex::app
