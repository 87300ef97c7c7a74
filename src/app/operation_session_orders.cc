#include "app/operation_session.h"
#include "app/service.h"
#include "assistantturns/task_projection.h"
#include "kernel/json.h"
#include "kernel/not_built.h"
#include "repository/tasks/task_admission.h"
#include "repository/tasks/task_completion.h"

namespace zolvex::app {

Result<std::optional<ops::GenerationOrder>> OperationSession::LookupGenerationOrder(
    std::string_view user_id, std::string_view order_ref) {
  return ops::LookupGenerationOrderInTx(repo_, user_id, order_ref);
}

// A reading operation (the proposal) has no journal transaction: its order
// is written in an immediate transaction of its own.
Status OperationSession::RecordGenerationOrder(std::string_view user_id,
                                               const ops::GenerationOrder& order) {
  if (in_transaction_) return ops::UpsertGenerationOrderInTx(repo_, user_id, order);
  return repo_.ImmediateTransaction([&](const repository::Repository& tx) {
    return ops::UpsertGenerationOrderInTx(tx, user_id, order);
  });
}

Result<ops::ServerPriceAnswer> OperationSession::EstimateServerPricing(
    const Context& ctx, const boost::json::array& targets) {
  if (service_ == nullptr) return Fail(NotBuilt("服务端估价"));
  PricingEstimateRequest request;
  request.targets_json = WriteJson(targets);
  ZX_ASSIGN_OR_RETURN(PricingEstimateResponse response,
                      service_->EstimateServerPricing(ctx, request));
  ZX_ASSIGN_OR_RETURN(json::value items, ParseJson(response.items_json));
  ZX_ASSIGN_OR_RETURN(json::value summary, ParseJson(response.summary_json));
  if (!items.is_array() || !summary.is_object()) {
    return Fail(Error::New("server estimate has no item list or summary"));
  }
  return ops::ServerPriceAnswer{std::move(items.get_array()), std::move(summary.get_object())};
}

Result<std::optional<model::Task>> OperationSession::LinkedGenerationTask(
    std::string_view user_id, std::string_view client_operation_id, std::string_view task_id) {
  if (!client_operation_id.empty()) {
    return repository::TaskByClientOperation(repo_, user_id, client_operation_id);
  }
  auto task = repository::TaskForUser(repo_, user_id, task_id);
  if (!task) {
    if (task.error().Is(repository::kErrNotFound)) return std::optional<model::Task>();
    return Fail(task.error());
  }
  return std::optional<model::Task>(std::move(*task));
}

Result<model::TaskOutcome> OperationSession::GenerationTaskOutcome(std::string_view user_id,
                                                                   const model::Task& task) {
  ZX_ASSIGN_OR_RETURN(assistantturns::TaskProjection projected,
                      assistantturns::ProjectTaskInTx(&repo_, std::string(user_id), task));
  return projected.projection.outcome;
}

}  // namespace zolvex::app
