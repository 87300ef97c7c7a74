/*
 * Carries the owner's approval of a generation order through to admitted tasks, and keeps the rest
 * of the plan moving afterwards. An approval answers from the stored order, runs the confirmation
 * of the order's turn, or passes an order without a turn to the operations. A confirmation derives
 * the targets again from the canvas as it stands, admits the first batch and, when more is to
 * follow, arms a continuation. The later gate reads the same plan, judges each target by its task
 * or its node, and submits those whose references are ready. Manifests and the gate name a task by
 * the same client operation id, and the domain they work through is bound to the open transaction.
 */
#include "agents/assistantturns/production.h"

#include <boost/json.hpp>
#include <set>
#include <unordered_map>
#include <utility>

#include "agents/assistantturns/change.h"
#include "agents/assistantturns/error.h"
#include "agents/assistantturns/ledger.h"
#include "agents/assistantturns/task_projection.h"
#include "agents/ops/error.h"
#include "agents/ops/generation_orders.h"
#include "agents/ops/generation_submit.h"
#include "agents/ops/ports.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "base/kernel/text.h"
#include "store/repository/tasks/task_admission.h"
#include "workbench/canvas/task_failures.h"

namespace zolvex::assistantturns {
namespace json = boost::json;

namespace {

// An absent key and a value that is not a string both read as empty text, so callers compare
// states without asking whether the member is there.
std::string NodeText(const json::object& meta, std::string_view key) {
  const json::value* v = meta.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The id that ties a node of a proposal to its task: proposal "p1" and node "n2" give
// "proposal:p1:n2". Confirmation registers it in the manifests and the gate looks tasks up by it,
// so a change of format cuts the link to ids already stored.
std::string ClientOperation(std::string_view proposal_id, std::string_view node_id) {
  return "proposal:" + std::string(proposal_id) + ":" + std::string(node_id);
}

// Callers take get_object() of the answer without asking again, so text that parses to an array or
// a scalar is refused here.
Result<json::value> ParseCanvas(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(json::value doc, ParseJson(text));
  if (!doc.is_object()) {
    return Fail(ops::MakeError(ops::kInvalidArgument, "invalid_zadavu_document", "画布数据无效"));
  }
  return doc;
}

// The admission of a batch of the plan on the domain's transaction.
Result<json::value> AdmitBatch(ops::Domain* domain, std::string_view user_id,
                               std::string_view zadavu_id,
                               const std::vector<ops::GenerationTarget>& batch,
                               const ops::GenerationAuthorization& authorization) {
  ops::ProductionAdmission* admission = ops::PortsOf(domain).production_admission;
  if (admission == nullptr) return Fail(NotBuilt("制作提交"));
  return admission->AdmitProductionTargets(user_id, zadavu_id, batch, authorization);
}

// A member that does not yield a string becomes empty text instead of an error; the checks made
// during confirmation decide whether that is acceptable.
std::string BodyText(const json::object& body, std::string_view key) {
  return JsonString(body, key).value_or("");
}

}  // namespace

Result<ProductionConfirmation> ProductionConfirmationFromJson(const json::object& body,
                                                              std::string_view proposal_id) {
  // Only targets that do not read refuse the body. Other members fall back to empty or false, and
  // an empty batch is then turned away by ConfirmAssistantProduction.
  ProductionConfirmation c;
  c.zadavu_id = BodyText(body, "zadavuId");
  c.proposal_id = std::string(proposal_id);
  c.kind = BodyText(body, "kind");
  if (const json::value* nodes = body.if_contains("nodeIds"); nodes && nodes->is_array()) {
    for (const json::value& n : nodes->get_array()) {
      // Entries that are not strings are dropped without an error: ["a", 5, "b"] gives a and b.
      if (n.is_string()) c.node_ids.emplace_back(n.get_string());
    }
  }
  auto targets = ops::GenerationTargetsFromJson(body.if_contains("targets"));
  if (!targets) return Fail(NewAppError(400, "请求体不是合法 JSON"));
  c.targets = std::move(*targets);
  c.continue_plan = JsonBool(body, "continuePlan").value_or(false);
  return c;
}

// An unset binding and one that answers null both end as not built. Callers pass the raw pointer
// on, so they must hold the shared pointer until the last use.
Result<std::shared_ptr<ops::Domain>> Production::Bind(const repository::Repository& handle) const {
  std::shared_ptr<ops::Domain> domain = deps_.bind_domain ? deps_.bind_domain(handle) : nullptr;
  if (!domain) return Fail(NotBuilt("制作提交"));
  return domain;
}

Result<Record> Production::TurnInTx(const repository::Repository& tx, const std::string& user_id,
                                    const std::string& zadavu_id,
                                    const std::string& turn_id) const {
  ZX_ASSIGN_OR_RETURN(Record turn, deps_.ledger->LoadTurn(&tx, turn_id));
  // The load goes by turn id alone, so the owner and the canvas have to be compared here before
  // the turn is used.
  if (turn.user_id != user_id || turn.zadavu_id != zadavu_id) {
    return Fail(repository::kErrNotFound);
  }
  return turn;
}

Result<json::value> Production::ConfirmAssistantProduction(const std::string& user_id,
                                                           const std::string& turn_id,
                                                           const ProductionConfirmation& c,
                                                           std::string_view approver) const {
  if (deps_.ledger == nullptr || !deps_.repo.valid()) return Fail(NotBuilt("助手生成确认"));
  // This runs before the transaction opens, so its answer can be out of date by the time the
  // writes start. The turn is therefore loaded again on the transaction and its stop flags are
  // tested there.
  ZX_RETURN_IF_ERROR(deps_.ledger->CheckProposalRunnable(user_id, c.zadavu_id, turn_id));
  json::value result;
  // A plain transaction: the ledger's own steps run as savepoints in it.
  ZX_RETURN_IF_ERROR(deps_.repo.Transaction([&](const repository::Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(std::shared_ptr<ops::Domain> session, Bind(tx));
    ZX_ASSIGN_OR_RETURN(std::string text, session->UserZadavuProject(user_id, c.zadavu_id));
    ZX_ASSIGN_OR_RETURN(json::value doc, ParseCanvas(text));
    ZX_ASSIGN_OR_RETURN(Record turn, TurnInTx(tx, user_id, c.zadavu_id, turn_id));
    ZX_ASSIGN_OR_RETURN(std::vector<ops::GenerationTarget> plan,
                        ops::ResolveProposalTargetsForConfirmInTx(
                            tx, user_id, c.zadavu_id, turn.turn_id, c.proposal_id, c.targets,
                            turn.generation_authorization_json));
    // A plan widens what is resolved from the batch to all its nodes: with plan a, b, c and batch
    // a, current holds three targets. Without a plan only the batch's own nodes are resolved, and
    // there is nothing to compare them with.
    std::vector<std::string> node_ids = c.node_ids;
    if (!plan.empty()) {
      node_ids.clear();
      for (const auto& t : plan) node_ids.push_back(t.node_id);
    }
    ZX_ASSIGN_OR_RETURN(std::vector<ops::GenerationTarget> current,
                        ops::GenerationTargets(session.get(), doc.get_object(), node_ids));
    // The plan the owner agreed to must still be what the canvas yields. An edit that alters a
    // target ends in a conflict, before anything is admitted.
    if (!plan.empty() && !ops::GenerationTargetsEqual(plan, current)) {
      return Fail(
          ops::MakeError(ops::kConflict, "production_changed", "制作方案已变化，请重新确认"));
    }
    const std::set<std::string> requested(c.node_ids.begin(), c.node_ids.end());
    // More work follows when the card sent targets, when the flag asks for it, or when the plan is
    // larger than the batch: one node requested out of three gives 1 < 3.
    const bool continues =
        !c.targets.empty() || c.continue_plan || c.node_ids.size() < current.size();
    // Only a plan that goes on needs the durable session, because the continuation is armed with
    // it; a batch that is the whole job passes without one.
    if (turn.undone || turn.continuation_invalidated ||
        (continues && Trim(turn.durable_session_id).empty())) {
      return Fail(ops::MakeError(ops::kPreconditionFailed, "production_revoked",
                                 "这次制作授权已停止，请重新确认"));
    }
    ZX_RETURN_IF_ERROR(ops::ValidateTurnOrderConflictInTx(tx, user_id, c.zadavu_id, turn.turn_id,
                                                          turn.generation_authorization_json,
                                                          turn.turn_id, c.proposal_id, current));
    std::vector<ops::GenerationTarget> batch;
    // The batch follows the order of the plan, not the order in which the nodes were requested.
    for (const auto& t : current) {
      if (!requested.contains(t.node_id)) continue;
      if (t.kind != c.kind) {
        return Fail(ops::MakeError(ops::kInvalidArgument, "invalid_kind", "首批素材类型不一致"));
      }
      batch.push_back(t);
    }
    // The size test catches a requested node that the plan does not hold: requesting a and x from
    // plan a, b leaves a batch of 1 against 2 requested. An empty request stops here as well.
    if (batch.empty() || batch.size() != requested.size()) {
      return Fail(ops::MakeError(ops::kInvalidArgument, "invalid_batch", "首批素材不在制作计划内"));
    }
    ops::GenerationAuthorization authorization;
    authorization.source_turn_id = turn.turn_id;
    authorization.proposal_id = c.proposal_id;
    // The authorization covers the whole plan although only the batch is admitted now; the gate
    // later admits further targets under the confirmed plan.
    authorization.targets = current;
    ZX_ASSIGN_OR_RETURN(result,
                        AdmitBatch(session.get(), user_id, c.zadavu_id, batch, authorization));
    std::string continuation_id;
    if (continues) {
      // The ledger is bound to the same transaction, so the continuation and its manifests stand
      // or fall with the admitted tasks.
      const Service turns = deps_.ledger->InTx(tx);
      ContinuationInput in;
      in.zadavu_id = c.zadavu_id;
      in.session_id = turn.durable_session_id;
      in.source_turn_id = turn.turn_id;
      in.proposal_id = c.proposal_id;
      in.kind = c.kind;
      in.node_ids = c.node_ids;
      ZX_ASSIGN_OR_RETURN(ContinuationView armed, turns.ArmContinuation(user_id, in));
      continuation_id = armed.row.id;
      // Each node of the first batch gets a manifest of its own, holding one submission with one
      // target.
      for (const auto& t : batch) {
        ContinuationManifest manifest;
        manifest.source_node_id = t.node_id;
        manifest.submissions.push_back({ClientOperation(c.proposal_id, t.node_id), {t.node_id}});
        ZX_RETURN_IF_ERROR(turns.RegisterContinuationManifest(user_id, continuation_id, manifest));
      }
      // The admission answer must be a JSON object here, since get_object() takes the kind for
      // granted.
      result.get_object()["continuationId"] = continuation_id;
    }
    ops::GenerationSubmission submission;
    submission.proposal_id = c.proposal_id;
    submission.kind = c.kind;
    submission.node_ids = c.node_ids;
    submission.targets = current;
    // The move comes after "continuationId" is set, so the order is marked with the same answer
    // the caller gets. It is moved back below once the order is marked.
    submission.admission = std::move(result);
    submission.continuation_id = continuation_id;
    submission.approver = std::string(approver);
    ZX_RETURN_IF_ERROR(ops::MarkGenerationOrderSubmittedInTx(
        tx, session.get(), user_id, c.zadavu_id, turn.turn_id, submission));
    result = std::move(submission.admission);
    return Ok();
  }));
  return result;
}

// True lets the assistant go on now, false means ask again later, and an error stops the
// continuation's claim. True does not mean success: it is also the answer when a target failed and
// nothing is still running.
Result<bool> Production::PrepareAssistantProduction(const repository::Repository& tx,
                                                    const model::AssistantContinuation& row) const {
  const std::string& user_id = row.user_id;
  ZX_ASSIGN_OR_RETURN(Record source, TurnInTx(tx, user_id, row.zadavu_id, row.source_turn_id));
  ZX_ASSIGN_OR_RETURN(
      std::optional<ops::ConfirmedPlan> confirmed,
      ops::LookupConfirmedOrderPlanInTx(tx, user_id, row.zadavu_id, row.source_turn_id,
                                        row.proposal_id, source.generation_authorization_json));
  // Without a confirmed plan that names its turn there is nothing to hold back, so the assistant
  // may go on at once.
  if (!confirmed || Trim(confirmed->plan.source_turn_id).empty()) return true;
  const ops::GenerationAuthorization& plan = confirmed->plan;
  if (source.undone || source.continuation_invalidated ||
      plan.source_turn_id != row.source_turn_id || plan.proposal_id != row.proposal_id) {
    return Fail(
        ops::MakeError(ops::kPreconditionFailed, "production_revoked", "本次制作授权已停止"));
  }
  ZX_ASSIGN_OR_RETURN(std::shared_ptr<ops::Domain> session, Bind(tx));
  ZX_ASSIGN_OR_RETURN(std::string text, session->UserZadavuProject(user_id, row.zadavu_id));
  ZX_ASSIGN_OR_RETURN(json::value parsed, ParseCanvas(text));
  json::object& doc = parsed.get_object();
  std::vector<std::string> plan_nodes;
  for (const auto& t : plan.targets) plan_nodes.push_back(t.node_id);
  ZX_ASSIGN_OR_RETURN(std::vector<ops::GenerationTarget> current,
                      ops::GenerationTargets(session.get(), doc, plan_nodes));
  // Every later batch passes this comparison with the confirmed plan, so a plan edited between
  // batches submits nothing more.
  if (!ops::GenerationTargetsEqual(current, plan.targets)) {
    return Fail(
        Error{"continuation_intent_changed", "制作方案已修改，自动制作已停止，请确认新的方案"});
  }

  // The pointers lead into doc, and writes through them change the text committed below. The node
  // list must not grow or be replaced while the map is in use. When an id occurs twice, the later
  // node wins.
  std::unordered_map<std::string, json::object*> nodes;
  if (json::value* list = doc.if_contains("nodes"); list != nullptr && list->is_array()) {
    for (json::value& n : list->get_array()) {
      if (!n.is_object()) continue;
      const json::value* id = n.get_object().if_contains("id");
      if (id != nullptr && id->is_string()) nodes[std::string(id->get_string())] = &n.get_object();
    }
  }
  // No value means the node is not on the canvas, while an empty object means it has no metadata;
  // the busy test below treats the first as busy and the second as free. The answer is a copy, so
  // writing to it would not reach the document.
  const auto metadata_of = [&](const std::string& node_id) -> std::optional<json::object> {
    auto it = nodes.find(node_id);
    if (it == nodes.end()) return std::nullopt;
    const json::value* m = it->second->if_contains("metadata");
    return m != nullptr && m->is_object() ? m->get_object() : json::object();
  };

  std::set<std::string> planned;
  std::set<std::string> ready;
  std::vector<const ops::GenerationTarget*> pending;
  // The loop visits all targets before deciding, because one failure does not say whether others
  // are still running. "blocked" marks a target the plan can no longer use, and "changed" marks a
  // canvas that has to be written.
  bool failed = false;
  bool waiting = false;
  bool blocked = false;
  bool changed = false;
  for (const auto& t : plan.targets) {
    planned.insert(t.node_id);
    const std::string client_op = ClientOperation(plan.proposal_id, t.node_id);
    ZX_ASSIGN_OR_RETURN(std::optional<model::Task> task,
                        repository::TaskByClientOperation(tx, user_id, client_op));
    if (task) {
      ZX_RETURN_IF_ERROR(ops::ValidateProductionTask(*task, row.zadavu_id, t));
      ZX_ASSIGN_OR_RETURN(
          TargetInspection inspected,
          InspectTaskTargetsInTx(&tx, user_id, t.kind, t.node_id, metadata_of, *task, {t.node_id}));
      if (inspected.state == "ready") {
        ready.insert(t.node_id);
      } else if (inspected.state == "failed") {
        // Only a task that ended as failed or cancelled is written to its node. Another task
        // inspected as failed still counts as a failure but leaves the canvas alone.
        if (task->status == model::kTaskStatusFailed ||
            task->status == model::kTaskStatusCancelled) {
          auto it = nodes.find(t.node_id);
          if (it != nodes.end()) {
            json::value& m = (*it->second)["metadata"];
            // The subscript adds a null "metadata" when the node has none, and any value that is
            // not an object is replaced before use.
            if (!m.is_object()) m = json::object();
            json::object& meta = m.get_object();
            // Compared before the assignments below, since afterwards the old values are gone. A
            // node that already holds both values does not by itself cause another commit.
            bool node_changed = NodeText(meta, "taskClientOperationId") != client_op ||
                                NodeText(meta, "generationSubmissionState") != "accepted";
            meta["taskClientOperationId"] = client_op;
            meta["generationSubmissionState"] = "accepted";
            canvas::TaskFailure failure;
            failure.task_id = task->id;
            failure.task_status = task->status;
            failure.message = task->error;
            failure.outcome = inspected.projection.outcome;
            // The compound assignment runs the call even when node_changed is already true; a
            // short-circuit || would skip writing the failure.
            node_changed |= canvas::ApplyTaskFailureMetadata(meta, failure);
            changed |= node_changed;
          }
        }
        failed = true;
      } else if (inspected.state == "waiting") {
        waiting = true;
      } else if (inspected.state == "target_changed") {
        failed = true;
        blocked = true;
      }
      continue;
    }
    // No task exists under the plan's id, so the node itself must be free. Any one sign is enough
    // to hold it back, such as "taskStatus" at "queued" while the task id is empty.
    const std::optional<json::object> meta = metadata_of(t.node_id);
    const bool busy = !meta || !Trim(NodeText(*meta, "taskId")).empty() ||
                      NodeText(*meta, "status") == "loading" ||
                      NodeText(*meta, "taskStatus") == "queued" ||
                      NodeText(*meta, "taskStatus") == "running" ||
                      NodeText(*meta, "generationSubmissionState") == "submitting";
    if (busy) {
      failed = true;
      blocked = true;
    } else {
      pending.push_back(&t);
    }
  }
  // A change arises only together with a failure, so no batch is admitted after this commit in the
  // same call.
  if (changed) {
    ZX_RETURN_IF_ERROR(session->CommitUserZadavuDocument(user_id, row.zadavu_id,
                                                         DocumentRevision(doc), WriteJson(doc)));
  }
  // Tasks still running are waited out before the blocked plan is reported as an error.
  if (blocked) {
    if (waiting) return false;
    return Fail(Error{"continuation_target_changed", std::string(kContinuationMessage)});
  }
  // After a failure no new batch goes out. With a failed and b running the answer is false; once b
  // is done it is true and the assistant can take up the failure.
  if (failed) return !waiting;
  if (pending.empty() && !waiting) return true;
  std::vector<ops::GenerationTarget> next;
  for (const ops::GenerationTarget* t : pending) {
    bool references_ready = true;
    for (const auto& ref : t->reference_node_ids) {
      // Only references inside the plan are waited for. If b refers to a, which is still running,
      // b is held back, while c referring to a node outside the plan may go.
      if (planned.contains(ref) && !ready.contains(ref)) references_ready = false;
    }
    if (references_ready) next.push_back(*t);
  }
  if (next.empty()) return false;
  // The targets just submitted have yet to finish, so the answer after this is false as well.
  ZX_RETURN_IF_ERROR(AdmitBatch(session.get(), user_id, row.zadavu_id, next, plan));
  return false;
}

Result<json::value> Production::ApproveGenerationOrder(std::string_view user_id,
                                                       std::string_view proposal_id,
                                                       std::string_view approver) const {
  if (!deps_.repo.valid()) return Fail(NotBuilt("生成单批准"));
  ZX_ASSIGN_OR_RETURN(ops::GenerationOrder order,
                      ops::LookupOrderForApprovalInDB(deps_.repo, user_id, proposal_id));
  // Answered from the stored order with no write, so approving the same order twice does not
  // submit it twice.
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
  if (!Trim(order.source_turn_id).empty()) {
    ProductionConfirmation c;
    c.zadavu_id = order.zadavu_id;
    c.proposal_id = order.proposal_id;
    c.kind = order.kind;
    c.node_ids = order.node_ids;
    // An order with production nodes brings its stored targets and goes on after the first batch.
    // Otherwise the targets stay empty and the confirmation works out from the plan's size whether
    // more follows.
    if (!order.production_node_ids.empty()) {
      c.targets = order.targets;
      c.continue_plan = true;
    }
    return ConfirmAssistantProduction(std::string(user_id), order.source_turn_id, c, by);
  }
  json::value result;
  ZX_RETURN_IF_ERROR(
      // A plain transaction: the task insert runs as a savepoint in it.
      deps_.repo.Transaction([&](const repository::Repository& tx) -> Status {
        ZX_ASSIGN_OR_RETURN(std::shared_ptr<ops::Domain> domain, Bind(tx));
        ZX_ASSIGN_OR_RETURN(result, ops::ApproveExternalGenerationOrderInTx(
                                        tx, domain.get(), user_id, order.proposal_id, by));
        return Ok();
      }));
  return result;
}

}  // namespace zolvex::assistantturns
