/*
 * Translates between the delivery's bind requests and the operation registry, in both directions.
 * A request becomes JSON parameters plus an operation id and is executed; an error that comes back
 * is searched for an operation error, which decides code and reason, and for an app error, which
 * supplies the details.
 */
#include "agents/ops/task_bind_run.h"

#include <boost/json.hpp>

#include "agents/ops/error.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "tasks/task/output_identity.h"
#include "tasks/taskbinding/node_bind.h"

namespace zolvex::ops {

Result<OpResult> RunTaskBindOperation(const Registry& registry,
                                      const taskbinding::BindOperation& r) {
  Request req;
  req.op = r.operation;
  req.user_id = r.user_id;
  req.caller.kind = r.caller;
  req.op_id = r.operation_id;
  boost::json::object params;
  if (r.operation == taskbinding::kOpZadavuTaskBind) {
    params = {{"zadavuId", r.zadavu_id},
              {"taskId", r.task_id},
              {"nodeId", r.node_id},
              {"outputIndex", r.output_index}};
    // An id given by the request wins. The derived key depends on task, node and output index
    // alone, so delivering the same output to the same node again runs under the same id.
    if (req.op_id.empty()) {
      req.op_id = task::AttachNodeEffectKey(r.task_id, r.node_id, r.output_index);
    }
  } else if (r.operation == taskbinding::kOpConversationMessageAttach) {
    params = {{"conversationId", r.conversation_id},
              {"taskId", r.task_id},
              {"messageId", r.message_id},
              {"outputIndex", r.output_index}};
    if (req.op_id.empty()) {
      req.op_id = task::AttachMessageEffectKey(r.task_id, r.message_id, r.output_index);
    }
  } else {
    return zolvex::Fail("unknown task bind operation " + r.operation);
  }
  req.params = WriteJson(params);
  return registry.Execute(req);
}

std::pair<std::string, boost::json::object> TaskBindRefusalOf(const zolvex::Error& err) {
  const AppError* a = FindAppError(err);
  boost::json::object details = a != nullptr && a->details ? *a->details : boost::json::object{};
  if (const Error* op = FindOpError(err)) {
    // An empty reason means "no refusal", even when an app error with a reason of its own sits in
    // the chain.
    if (op->code == kInternal) return {};
    return {op->reason, std::move(details)};
  }
  if (a == nullptr) return {};
  return {a->reason, std::move(details)};
}

zolvex::Error AsBindingRefusal(const zolvex::Error& err) {
  const Error* op = FindOpError(err);
  // Without an operation error there is no code to turn into a status, so the error passes through
  // as it came.
  if (op == nullptr) return err;
  AppError out = taskbinding::BindError(HTTPStatus(op->code), op->reason, op->message);
  if (const AppError* inner = FindAppError(err); inner != nullptr && inner->details) {
    out.details = inner->details;
  }
  out.cause = err;
  return out;
}

Status TaskBindOperations::RunBind(const taskbinding::BindOperation& op) const {
  ZX_RETURN_IF_ERROR(RunTaskBindOperation(registry_, op));
  return Ok();
}

}  // namespace zolvex::ops
