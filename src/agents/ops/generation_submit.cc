/*
 * Carries a generation order from submission through approval to the release of its nodes. Submit
 * and regenerate share one admission path that splits by caller: an outside caller passes an order
 * gate and leaves a recorded order behind, while others need a turn id and go to the authorized
 * port. Targets are rebuilt from the current canvas before a submission, and an order's stored
 * targets and revisions are held against them. Approval repeats those comparisons inside a
 * transaction and submits on the owner's behalf. Node release edits the canvas document in memory
 * and commits it once, or not at all when a node refuses.
 */
#include "agents/ops/generation_submit.h"

#include <algorithm>
#include <map>
#include <set>

#include "agents/ops/error.h"
#include "agents/ops/external_undo.h"
#include "agents/ops/generation_estimate.h"
#include "agents/ops/generation_graph.h"
#include "agents/ops/generation_propose.h"
#include "agents/ops/params.h"
#include "agents/ops/zadavu_ops.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "workbench/canvas/task_failures.h"

namespace zolvex::ops {

namespace {

// Decoded through Fields. proposalId and orderId both name the order, and AdmitGeneration takes
// proposalId first.
struct GenerationSubmitArgs {
  std::string zadavu_id;
  std::string proposal_id;
  std::string order_id;
  std::vector<std::string> node_ids;
  std::string kind;
  // Optional because omitted and zero differ: a configuration revision of 0 is valid, a canvas
  // revision of 0 is not, and auto mode accepts both being left out.
  std::optional<int64_t> expected_revision;
  std::optional<int64_t> expected_model_config_revision;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("proposalId", proposal_id);
    f("orderId", order_id);
    f("nodeIds", node_ids);
    f("kind", kind);
    f("expectedRevision", expected_revision);
    f("expectedModelConfigRevision", expected_model_config_revision);
  }
};

constexpr std::string_view kGenerationSnapshotRequired =
    "请先读取生成提议，并提交画布版本、模型配置版本和稳定 operationId";

std::string OwnerApprovalText(std::string_view ref) {
  return "当前凭据设为「每次问我」，请先在 Zolvex 界面确认或运行 zolvex approve " +
         std::string(ref) + " 批准生成单；Agent 自身凭据不能自批";
}

zolvex::Error GenerationApprovalRequired(std::string message) {
  return MakeError(kPermissionDenied, "generation_approval_required", std::move(message));
}

// Takes copies because it sorts them. Order is ignored but repeats count: a,b equals b,a, while
// a,a,b differs from a,b,b.
bool SameNodeMultiset(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// Answers a repeated call from the stored order alone, without a new submission.
boost::json::object SubmittedOrderReplay(std::string_view zadavu_id, const GenerationOrder& order) {
  boost::json::object o;
  o["zadavuId"] = zadavu_id;
  o["orderId"] = order.order_id;
  o["proposalId"] = order.proposal_id;
  o["approvalMode"] = order.approval_mode;
  o["status"] = order.status;
  o["taskIds"] = boost::json::array(order.task_ids.begin(), order.task_ids.end());
  return o;
}

// Builds the order to record after a successful admission. An existing order keeps its snapshot of
// model, revisions and targets, and just its progress fields change; without one, the snapshot is
// taken from this call.
GenerationOrder BuildSubmittedExternalOrder(
    const OpContext& ctx, std::string_view zadavu_id, std::string_view ref, int64_t revision,
    const ResolvedGenerationModel& first, const std::optional<GenerationOrder>& existing,
    bool regenerate, const std::vector<GenerationTarget>& targets,
    const boost::json::value& admission, const std::string& now) {
  const std::vector<std::string> task_ids = AdmissionTaskIds(admission, true);
  const std::string mode = ctx.caller.EffectiveApprovalMode();
  const std::string label = ctx.caller.EffectiveClientLabel();
  if (existing) {
    GenerationOrder order = *existing;
    order.status = std::string(kOrderSubmitted);
    // Once set, the regenerate mark stays set, because the order gate later uses it to tell a
    // replay from a refusal.
    order.regenerate = order.regenerate || regenerate;
    // An approval recorded earlier is kept; the caller's mode and label fill in when there is
    // none, as in "auto:label".
    if (order.approved_by.empty()) order.approved_by = mode + ":" + label;
    if (order.approved_at.empty()) order.approved_at = now;
    order.task_ids = task_ids;
    order.updated_at = now;
    return order;
  }
  GenerationOrder order;
  // Without a given reference the id comes from the operation id, so operation "op7" gives
  // "go-op7", and a repeat of the operation yields the same id. The proposal id is the same
  // string.
  order.order_id = ref.empty() ? "go-" + ctx.operation_id : std::string(ref);
  order.proposal_id = order.order_id;
  order.zadavu_id = std::string(zadavu_id);
  order.zadavu_revision = revision;
  order.model_config_revision = first.revision;
  order.caller_kind = ctx.caller.Resolved().kind;
  order.caller_client = label;
  order.approval_mode = mode;
  order.status = std::string(kOrderSubmitted);
  order.approved_by = mode + ":" + label;
  order.approved_at = now;
  order.created_at = now;
  order.updated_at = now;
  // The first target with a kind names the kind of the whole order; it stays empty if none has
  // one.
  for (const GenerationTarget& t : targets) {
    if (!t.kind.empty()) {
      order.kind = t.kind;
      break;
    }
  }
  order.model = first.display;
  order.model_key = first.model_key;
  order.pricing = ResolveModelPricing(ctx.domain, first.model_key);
  order.target_views = BuildGenerationOrderTargetViews(ctx.domain, targets);
  for (const GenerationTarget& t : targets) order.node_ids.push_back(t.node_id);
  order.targets = targets;
  order.task_ids = task_ids;
  order.regenerate = regenerate;
  return order;
}

// A read-only external caller does not count as outside, so AdmitGeneration asks it for a turn id
// like the built-in callers.
bool IsOutsideCaller(const OpContext& ctx) {
  const Caller caller = ctx.caller.Resolved();
  return caller.kind == kCallerExternal && !caller.read_only;
}

// The order gate of an outside caller: the order (or none), or the replay
// result when the order was already run, or the refusal.
struct OrderGateOutcome {
  // Both fields empty means the gate let the call through without an order, which modes other than
  // ask allow.
  std::optional<GenerationOrder> order;
  std::optional<boost::json::object> replay;
};

// Looks the order up first and then decides by approval mode: ask needs an order the owner has
// dealt with, auto needs little more than an operation id, and other modes need both expected
// revisions.
Result<OrderGateOutcome> PassOrderGate(OpContext& ctx, const GenerationSubmitArgs& args,
                                       std::string_view ref, bool regenerate) {
  // Demanded before anything else because the operation id is handed to the admission port and
  // forms the id of a new order.
  if (Trim(ctx.operation_id).empty()) {
    return zolvex::Fail(
        InvalidArg("generation_snapshot_required", std::string(kGenerationSnapshotRequired)));
  }
  OrderGateOutcome out;
  auto* recorder = PortsOf(ctx.domain).order_recorder;
  // Without a recorder a given reference is not looked up, so ask mode then refuses for want of an
  // order.
  if (!ref.empty() && recorder != nullptr) {
    auto found = recorder->LookupGenerationOrder(ctx.user_id, ref);
    if (!found) return zolvex::Fail(AsError(found.error()));
    // An order of another canvas gets the same answer as one that does not exist.
    if (!*found || (*found)->zadavu_id != args.zadavu_id) {
      return zolvex::Fail(MakeError(kNotFound, "generation_order_not_found", "生成单不存在"));
    }
    // An order from the built-in assistant, known by its caller kind or a source turn, is left to
    // the user to confirm, whatever the approval mode.
    if ((*found)->caller_kind == kCallerAssistant || !Trim((*found)->source_turn_id).empty()) {
      return zolvex::Fail(
          GenerationApprovalRequired("内置助手的生成方案需由用户在界面确认或通过 zolvex approve "
                                     "批准，外部客户端不能直接提交"));
    }
    out.order = std::move(**found);
  }
  const std::string mode = ctx.caller.EffectiveApprovalMode();
  if (mode == "ask") {
    if (!out.order)
      return zolvex::Fail(
          GenerationApprovalRequired(OwnerApprovalText(ref.empty() ? "<proposalId>" : ref)));
    const GenerationOrder& order = *out.order;
    // A redo must name the whole order: for an order of a and b, the request b,a passes and a
    // alone is refused.
    if (regenerate && !SameNodeMultiset(args.node_ids, order.node_ids)) {
      return zolvex::Fail(
          InvalidArg("generation_scope_mismatch",
                     "原地重做必须覆盖整张生成单的节点；请只为要重做的节点提出新生成单"));
    }
    // A submitted order without task ids does not count as run and goes on to the checks below.
    const bool ran = order.status == kOrderSubmitted && !order.task_ids.empty();
    if (ran) {
      // A plain repeat of a run order is replayed, and so is a redo of an order marked for redo. A
      // redo of an order that ran as a plain submission needs a new order.
      if (!regenerate || order.regenerate) {
        out.replay = SubmittedOrderReplay(args.zadavu_id, order);
        return out;
      }
      return zolvex::Fail(GenerationApprovalRequired(
          "这张生成单已按普通提交执行过；请重新提出生成单并由 owner 批准原地重做"));
    }
    // A pending order stops a plain submit. A redo passes, because AdmitGeneration then just marks
    // the order and submits nothing.
    if (order.status == kOrderPending) {
      if (!regenerate)
        return zolvex::Fail(GenerationApprovalRequired(OwnerApprovalText(order.proposal_id)));
      return out;
    }
    // Reached by orders that are neither pending nor run, such as approved ones; the redo must be
    // what was approved.
    if (regenerate && !order.regenerate) {
      return zolvex::Fail(GenerationApprovalRequired(
          "这张生成单不是用于原地重做的；请重新提出生成单并由 owner 批准"));
    }
    return out;
  }
  // Modes caller and auto: the caller's own submission approves its own
  // order only; an order that asks for the owner, or that another client
  // proposed, still waits for the owner.
  if (out.order && (out.order->approval_mode == "ask" ||
                    out.order->caller_client != ctx.caller.EffectiveClientLabel())) {
    return zolvex::Fail(GenerationApprovalRequired(OwnerApprovalText(out.order->proposal_id)));
  }
  const bool revision_given = args.expected_revision.has_value();
  const bool config_given = args.expected_model_config_revision.has_value();
  // Auto mode may omit either revision, but one that is given must be in range: expectedRevision 0
  // is refused, a missing one passes.
  if (mode == "auto") {
    if ((revision_given && *args.expected_revision < 1) ||
        (config_given && *args.expected_model_config_revision < 0)) {
      return zolvex::Fail(InvalidArg("generation_snapshot_required",
                                     "expectedRevision 和 expectedModelConfigRevision 无效"));
    }
    return out;
  }
  // Outside auto mode both revisions are required, so the caller states which canvas and model
  // configuration it has read.
  if (revision_given && *args.expected_revision >= 1 && config_given &&
      *args.expected_model_config_revision >= 0) {
    return out;
  }
  return zolvex::Fail(
      InvalidArg("generation_snapshot_required", std::string(kGenerationSnapshotRequired)));
}

// Prefers the store's clock, so order times agree with the stored records, and falls back to the
// real clock when no store is available.
std::string OrderNow(const OpContext& ctx) {
  if (ctx.store != nullptr && ctx.store->Available()) return OrderTime(ctx.store->repo().Now());
  return OrderTime(RealClock().Now());
}

}  // namespace

// Only the turn, the proposal and the targets decide; differences in other fields do not make it
// another plan.
bool GenerationAuthorization::SamePlan(const GenerationAuthorization& other) const {
  return source_turn_id == other.source_turn_id && proposal_id == other.proposal_id &&
         GenerationTargetsEqual(targets, other.targets);
}

// Shared path of submit and regenerate. The checks run before a port is asked to submit, so a
// refusal from them starts no generation. The regenerate flag matters to the outside route alone;
// the authorized route does not pass it on.
Result<boost::json::value> AdmitGeneration(OpContext& ctx, std::string_view params,
                                           bool regenerate) {
  GenerationSubmitArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  const bool outside = IsOutsideCaller(ctx);
  // The authorized submission at the end is tied to a turn, so a caller that is not outside cannot
  // go on without one.
  if (!outside && Trim(ctx.turn_id).empty()) {
    return zolvex::Fail(
        MakeError(kPermissionDenied, "production_authorization_required", "请先确认本次制作方案"));
  }
  // Bounds the batch to one to eight ids before the order or canvas is read. Repeated ids count
  // towards the eight.
  if (Trim(args.zadavu_id).empty() || args.node_ids.empty() || args.node_ids.size() > 8) {
    return zolvex::Fail(InvalidArg("invalid_batch", "zadavuId 和 1 至 8 个 nodeIds 必填"));
  }
  // Has to come before the order gate, which already reads the domain's ports.
  if (ctx.domain == nullptr) {
    return zolvex::Fail(MakeError(kInternal, "op_domain_unavailable", "操作域绑定不可用"));
  }
  std::string ref = Trim(args.proposal_id);
  if (ref.empty()) ref = Trim(args.order_id);

  std::optional<GenerationOrder> order;
  if (outside) {
    ZX_ASSIGN_OR_RETURN(OrderGateOutcome gate, PassOrderGate(ctx, args, ref, regenerate));
    // Returns before the canvas is read, so a repeat of a finished order still gets its tasks
    // after the canvas has changed.
    if (gate.replay) return boost::json::value(std::move(*gate.replay));
    order = std::move(gate.order);
  }

  auto text = ctx.domain->UserZadavuProject(ctx.user_id, args.zadavu_id);
  if (!text) return zolvex::Fail(MapDomainError(text.error()));
  auto doc = ParseJsonObject(*text);
  if (!doc) return zolvex::Fail(AsError(doc.error()));
  const int64_t revision = ZadavuRevision(*doc);
  // Compared only when given; auto mode may get here without an expected revision.
  if (outside && args.expected_revision && *args.expected_revision != revision) {
    return zolvex::Fail(
        MakeError(kConflict, "revision_conflict", "画布已变化，请重新读取并确认生成内容"));
  }

  // Built from the document just read, so the submission uses the canvas's present parameters and
  // not those stored in the order.
  ZX_ASSIGN_OR_RETURN(std::vector<GenerationTarget> targets,
                      GenerationTargets(ctx.domain, *doc, args.node_ids));
  ResolvedGenerationModel first;
  auto* resolver = PortsOf(ctx.domain).model_resolver;
  // The kind check covers both routes. Model resolution is for outside callers, and is skipped if
  // the domain offers no resolver.
  for (size_t i = 0; i < targets.size(); ++i) {
    const GenerationTarget& t = targets[i];
    if (!args.kind.empty() && t.kind != args.kind) {
      return zolvex::Fail(InvalidArg("generation_kind_mismatch", "请按素材类型分批生成"));
    }
    if (!outside || resolver == nullptr) continue;
    auto model = resolver->ResolveAssistantGenerationModel(t.kind, t.model_key);
    if (!model) return zolvex::Fail(AsError(model.error()));
    // One expected revision is held against the model of every target, so models with revisions 3
    // and 4 cannot pass in one batch when it is given.
    if (args.expected_model_config_revision &&
        *args.expected_model_config_revision != model->revision) {
      return zolvex::Fail(
          MakeError(kConflict, "generation_config_changed", "模型配置已变化，请重新读取生成提议"));
    }
    // The first target's model supplies the model, price and configuration revision of a new
    // order.
    if (i == 0) first = *model;
  }
  // Applies when an order was named: the parameters it was proposed with must still match the
  // canvas.
  if (outside && order && !GenerationTargetsContainBatch(order->targets, targets)) {
    return zolvex::Fail(MakeError(kConflict, "generation_targets_changed",
                                  "画布上的生成参数已变化，请重新读取生成提议"));
  }
  ZX_RETURN_IF_ERROR(
      ValidateGenerationDependencies(*doc, IndexGenerationNodes(*doc), args.node_ids, args.kind));

  auto* recorder = PortsOf(ctx.domain).order_recorder;
  if (outside) {
    const std::string now = OrderNow(ctx);
    // A redo of a pending order in ask mode ends here: the order is marked and stored, and nothing
    // is submitted. Approval later passes the mark to the admission port, and a further regenerate
    // call then finds a run, marked order and gets the replay.
    if (regenerate && ctx.caller.EffectiveApprovalMode() == "ask" && order &&
        order->status == kOrderPending) {
      order->regenerate = true;
      order->updated_at = now;
      if (recorder != nullptr) {
        if (auto done = recorder->RecordGenerationOrder(ctx.user_id, *order); !done) {
          return zolvex::Fail(AsError(done.error()));
        }
      }
      boost::json::object r;
      r["zadavuId"] = args.zadavu_id;
      r["orderId"] = order->order_id;
      r["proposalId"] = order->proposal_id;
      r["approvalMode"] = ctx.caller.EffectiveApprovalMode();
      r["status"] = "pending_approval";
      r["approvalRequired"] = true;
      r["regenerate"] = true;
      // The ids come from the order; the gate has already matched them with the request.
      r["nodeIds"] = boost::json::array(order->node_ids.begin(), order->node_ids.end());
      boost::json::object next;
      next["operation"] = "zolvex approve " + order->proposal_id;
      next["approval"] = "owner-required";
      next["proposalId"] = order->proposal_id;
      next["message"] =
          "生成单已标记为原地重做，尚未生成或扣费。请由 owner 在 Zolvex 界面确认或运行 zolvex "
          "approve 批准；批准后请用新的 operationId 再调用 zadavu.generation.regenerate 读取任务。";
      r["nextAction"] = std::move(next);
      return boost::json::value(std::move(r));
    }
    auto* admission = PortsOf(ctx.domain).external_generation;
    if (admission == nullptr) {
      return zolvex::Fail(Unsupported("generation_unavailable", "当前工作区不能提交生成"));
    }
    // The operation id goes along with the targets, which gives the port a key for the caller's
    // operation.
    ZX_ASSIGN_OR_RETURN(boost::json::value result,
                        admission->SubmitExternalGeneration(ctx.user_id, ctx.operation_id,
                                                            args.zadavu_id, targets, regenerate));
    // Recorded after the admission because the order stores the task ids found in its result.
    // Without a recorder the result is returned without order fields.
    if (recorder != nullptr) {
      GenerationOrder submitted = BuildSubmittedExternalOrder(
          ctx, args.zadavu_id, ref, revision, first, order, regenerate, targets, result, now);
      if (auto done = recorder->RecordGenerationOrder(ctx.user_id, submitted); !done) {
        return zolvex::Fail(AsError(done.error()));
      }
      // A result that is not an object is returned as it came.
      if (result.is_object()) {
        result.get_object()["orderId"] = submitted.order_id;
        result.get_object()["proposalId"] = submitted.proposal_id;
        result.get_object()["approvalMode"] = submitted.approval_mode;
      }
    }
    return result;
  }
  // The route for callers that are not outside: no order is read or recorded, and the turn id
  // stands in the place of the operation id.
  auto* authorized = PortsOf(ctx.domain).authorized_generation;
  if (authorized == nullptr) {
    return zolvex::Fail(Unsupported("generation_unavailable", "当前工作区不能自动执行制作"));
  }
  return authorized->SubmitAuthorizedGeneration(ctx.user_id, ctx.turn_id, args.zadavu_id, targets);
}

Result<boost::json::value> OpGenerationSubmit(OpContext& ctx, std::string_view params) {
  return AdmitGeneration(ctx, params, false);
}

Result<boost::json::value> OpGenerationRegenerate(OpContext& ctx, std::string_view params) {
  return AdmitGeneration(ctx, params, true);
}

namespace {

// The values 1 and 20 remain when the request leaves the paging fields out.
struct OrderListArgs {
  std::string zadavu_id;
  std::string status;
  int64_t page = 1;
  int64_t page_size = 20;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("status", status);
    f("page", page);
    f("pageSize", page_size);
  }
};

}  // namespace

// Reads straight from the operation store and not through the order recorder port, so it needs the
// store but no domain.
Result<boost::json::value> OpGenerationOrderList(OpContext& ctx, std::string_view params) {
  OrderListArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  // A blank status becomes empty and means no filter; other values must match one of the three
  // known states exactly.
  const std::string status = Trim(args.status);
  if (!status.empty() && status != kOrderPending && status != kOrderApproved &&
      status != kOrderSubmitted) {
    return zolvex::Fail(
        InvalidArg("invalid_status", "status 只能是 pending、approved 或 submitted"));
  }
  if (ctx.store == nullptr || !ctx.store->Available()) {
    return zolvex::Fail(MakeError(kInternal, "op_store_unavailable", "操作记录存储不可用"));
  }
  GenerationOrderQuery q;
  q.zadavu_id = args.zadavu_id;
  q.status = status;
  q.page = args.page;
  q.page_size = args.page_size;
  auto page = ListGenerationOrdersPage(ctx.store->repo(), ctx.user_id, q);
  if (!page) return zolvex::Fail(AsError(page.error()));
  return boost::json::value(page->ToJson());
}

// ---- Node release

const std::vector<std::string_view>& GenerationTaskMetadataKeys() {
  // The keys that tie a node to a task. Releasing a node erases them all, so a key that marks such
  // a tie must be listed here or it outlives the release. The node's "status" is left out because
  // the release sets it to idle. The views point at literals and stay valid.
  static const std::vector<std::string_view> keys = {"taskId",
                                                     "taskType",
                                                     "taskOutcome",
                                                     "taskOutcomeSource",
                                                     "taskOutputIndex",
                                                     "generationOutputNodeIds",
                                                     "taskClientOperationId",
                                                     "generationSubmissionState",
                                                     "retryOf",
                                                     "attemptGroupId",
                                                     "taskStatus",
                                                     "taskProgress",
                                                     "taskStage",
                                                     "taskProvider",
                                                     "taskStartedAt",
                                                     "taskCompletedAt",
                                                     "taskDurationMs",
                                                     "taskErrorCode",
                                                     "taskFailureDiagnostics",
                                                     "taskProviderRequestId",
                                                     "taskProviderCancelStatus",
                                                     "taskOfficialStatus",
                                                     "taskReceiptRecorded",
                                                     "taskCreatedAt",
                                                     "taskUpdatedAt",
                                                     "processingLabel",
                                                     "generationFailure",
                                                     "generationPreflightError",
                                                     "error",
                                                     "errorDetails",
                                                     "generationErrorCode",
                                                     "generationErrorSummary",
                                                     "generationProviderCode",
                                                     "failedPromptFingerprint",
                                                     "failedInputFingerprint",
                                                     "resourceReloadAvailable"};
  return keys;
}

namespace {

// The deadline appears only when there is one, so a reader must treat it as optional.
boost::json::object TaskOutcomeJson(const model::TaskOutcome& o) {
  boost::json::object j;
  j["phase"] = o.phase;
  j["regenerate"] = o.regenerate;
  j["reason"] = o.reason;
  if (!o.reconcile_deadline.empty()) j["reconcileDeadline"] = o.reconcile_deadline;
  return j;
}

zolvex::Error GenerationTaskExists(boost::json::object details) {
  return MakeError(kPreconditionFailed, "generation_task_exists",
                   "节点已关联生成任务，请先查询原任务；需要另做一份时请新建节点",
                   std::move(details));
}

// Frees the target nodes from their old tasks. With ended set it also accepts finished tasks and
// clears the nodes' output; otherwise it accepts failed ones and leaves the output alone. Each
// error returns before the commit, so one refusing node keeps the whole canvas unchanged.
Status ReleaseGenerationNodes(Domain* domain, std::string_view user_id, std::string_view zadavu_id,
                              bool ended, const std::vector<GenerationTarget>& targets) {
  auto text = domain->UserZadavuProject(user_id, zadavu_id);
  if (!text) return zolvex::Fail(text.error());
  auto doc = ParseJsonObject(*text);
  if (!doc) return zolvex::Fail(doc.error());
  const int64_t revision = ZadavuRevision(*doc);
  std::set<std::string> wanted;
  // A set, so repeated targets are handled once. A target missing from the canvas is passed over
  // without an error.
  for (const GenerationTarget& t : targets) wanted.insert(t.node_id);
  auto* links = PortsOf(domain).task_links;
  bool changed = false;
  boost::json::value* nodes = doc->if_contains("nodes");
  if (nodes != nullptr && nodes->is_array()) {
    for (auto& entry : nodes->get_array()) {
      if (!entry.is_object()) continue;
      boost::json::object& node = entry.get_object();
      const std::string id = JsonString(node, "id").value_or("");
      if (!wanted.contains(id)) continue;
      boost::json::value* mv = node.if_contains("metadata");
      // Ensures an object for the reads and writes below. The pointer is looked up again because
      // the assignment may insert a key. This repair alone does not count as a change.
      if (mv == nullptr || !mv->is_object()) {
        node["metadata"] = boost::json::object();
        mv = node.if_contains("metadata");
      }
      auto meta_text = [&](std::string_view key) {
        return JsonString(mv->get_object(), key).value_or("");
      };
      const std::string task_id = meta_text("taskId");
      const std::string client_op = meta_text("taskClientOperationId");
      const std::string submission = meta_text("generationSubmissionState");
      // One sign is enough to treat the node as linked, even a bare loading status with no task
      // id.
      const bool linked = !task_id.empty() || !client_op.empty() || !submission.empty() ||
                          meta_text("status") == "loading";
      // An unlinked node needs nothing in the failed case. In the ended case its output is cleared
      // and its status set to idle, and a node already in that state causes no commit.
      if (!linked) {
        if (!ended) continue;
        bool node_changed = canvas::ClearInPlaceGenerationOutput(node);
        boost::json::object& meta = node["metadata"].as_object();
        // A missing status also differs from "idle" and is written.
        if (JsonString(meta, "status") != "idle") {
          meta["status"] = "idle";
          node_changed = true;
        }
        changed = changed || node_changed;
        continue;
      }
      boost::json::object details;
      details["nodeId"] = id;
      details["taskId"] = task_id;
      std::optional<model::Task> task;
      // A node linked by submission state or loading status alone has no id to look up; its task
      // stays empty and it is refused below.
      if (!client_op.empty() || !task_id.empty()) {
        if (links == nullptr) {
          return zolvex::Fail(Unsupported("generation_unavailable", "当前工作区不能提交生成"));
        }
        auto found = links->LinkedGenerationTask(user_id, client_op, task_id);
        if (!found) {
          // Not found leaves the task empty, which leads to the refusal below; other errors are
          // passed on as they are.
          if (!IsNotFoundError(found.error())) return zolvex::Fail(found.error());
        } else {
          task = std::move(*found);
        }
      }
      // A link whose task cannot be found may not be dropped, nor one still being submitted even
      // if its task is found. Past this point the task came from links, so links is not null.
      if (!task || submission == "submitting")
        return zolvex::Fail(GenerationTaskExists(std::move(details)));
      ZX_ASSIGN_OR_RETURN(model::TaskOutcome outcome, links->GenerationTaskOutcome(user_id, *task));
      // The ended case excludes just "blocked" failures, the other case demands "allowed" or
      // "confirm". A failed task with an empty regenerate value is therefore released in the first
      // and refused in the second.
      const bool releasable =
          ended ? (outcome.phase == "ready" ||
                   (outcome.phase == "failed" && outcome.regenerate != "blocked"))
                : (outcome.phase == "failed" &&
                   (outcome.regenerate == "allowed" || outcome.regenerate == "confirm"));
      if (!releasable) {
        details["taskOutcome"] = TaskOutcomeJson(outcome);
        return zolvex::Fail(GenerationTaskExists(std::move(details)));
      }
      if (ended) canvas::ClearInPlaceGenerationOutput(node);
      boost::json::object& meta = node["metadata"].as_object();
      // Erasing an absent key does nothing, so nodes with a few of these keys are fine.
      for (std::string_view key : GenerationTaskMetadataKeys()) meta.erase(key);
      meta["status"] = "idle";
      changed = true;
    }
  }
  if (!changed) return Ok();
  // Hands over the revision read at the start, which ties the write to the copy that was checked.
  auto committed = domain->CommitUserZadavuDocument(user_id, zadavu_id, revision, WriteJson(*doc));
  if (!committed) return zolvex::Fail(committed.error());
  return Ok();
}

}  // namespace

// For a retry after failure: finished tasks are refused and existing output stays.
Status ReleaseFailedGenerationNodes(Domain* domain, std::string_view user_id,
                                    std::string_view zadavu_id,
                                    const std::vector<GenerationTarget>& targets) {
  return ReleaseGenerationNodes(domain, user_id, zadavu_id, false, targets);
}

// For a redo in place: finished tasks are accepted too, and old output is cleared.
Status ReleaseEndedGenerationNodes(Domain* domain, std::string_view user_id,
                                   std::string_view zadavu_id,
                                   const std::vector<GenerationTarget>& targets) {
  return ReleaseGenerationNodes(domain, user_id, zadavu_id, true, targets);
}

// ---- Approval

Result<boost::json::value> ApproveExternalGenerationOrderInTx(const repository::Repository& tx,
                                                              Domain* domain,
                                                              std::string_view user_id,
                                                              std::string_view proposal_id,
                                                              std::string_view approver) {
  // The lookup here and the update at the end use the same transaction.
  ZX_ASSIGN_OR_RETURN(std::optional<GenerationOrder> found,
                      LookupGenerationOrderInTx(tx, user_id, proposal_id));
  if (!found) {
    return zolvex::Fail(MakeError(kNotFound, "generation_order_not_found",
                                  "生成单不存在: " + std::string(proposal_id)));
  }
  GenerationOrder order = std::move(*found);
  // Approving twice is harmless to the order: the second call returns the stored tasks and submits
  // nothing.
  if (order.status == kOrderSubmitted) {
    boost::json::object r;
    r["zadavuId"] = order.zadavu_id;
    r["orderId"] = order.order_id;
    r["proposalId"] = order.proposal_id;
    r["status"] = order.status;
    r["taskIds"] = boost::json::array(order.task_ids.begin(), order.task_ids.end());
    r["nodeIds"] = boost::json::array(order.node_ids.begin(), order.node_ids.end());
    r["continuationId"] = order.continuation_id;
    r["order"] = GenerationOrderToJson(order);
    return boost::json::value(std::move(r));
  }
  auto text = domain->UserZadavuProject(user_id, order.zadavu_id);
  if (!text) return zolvex::Fail(text.error());
  auto doc = ParseJsonObject(*text);
  if (!doc) return zolvex::Fail(doc.error());
  const int64_t revision = ZadavuRevision(*doc);
  // Zero means the order recorded no revision, and the comparison is skipped. With 7 recorded and
  // the canvas at 8, the approval is refused.
  if (order.zadavu_revision > 0 && order.zadavu_revision != revision) {
    const zolvex::Error conflict =
        MakeError(kConflict, "revision_conflict", "画布已变化，请重新生成提议后再批准");
    return zolvex::Fail(EnrichZadavuConflictErrorInTx(tx, domain, user_id, order.zadavu_id,
                                                      order.zadavu_revision, conflict, *text));
  }
  ZX_ASSIGN_OR_RETURN(std::vector<GenerationTarget> targets,
                      GenerationTargets(domain, *doc, order.node_ids));
  auto* resolver = PortsOf(domain).model_resolver;
  // The configuration recorded in the order must still hold for the model of every target. Without
  // a resolver this comparison is skipped.
  for (const GenerationTarget& t : targets) {
    if (resolver == nullptr) break;
    ZX_ASSIGN_OR_RETURN(ResolvedGenerationModel model,
                        resolver->ResolveAssistantGenerationModel(t.kind, t.model_key));
    if (order.model_config_revision > 0 && order.model_config_revision != model.revision) {
      return zolvex::Fail(MakeError(kConflict, "generation_config_changed",
                                    "模型配置已变化，请重新生成提议后再批准"));
    }
  }
  // An order stored without targets has nothing to compare and passes.
  if (!order.targets.empty() && !GenerationTargetsContainBatch(order.targets, targets)) {
    return zolvex::Fail(MakeError(kConflict, "production_changed", "制作方案已变化，请重新确认"));
  }
  auto* admission = PortsOf(domain).external_generation;
  if (admission == nullptr) {
    return zolvex::Fail(Unsupported("generation_unavailable", "当前工作区不能提交生成"));
  }
  // The key depends on the proposal alone, so repeated attempts for "gp-1" all send
  // "approve:gp-1". The redo mark set earlier takes effect here.
  ZX_ASSIGN_OR_RETURN(boost::json::value result, admission->SubmitExternalGeneration(
                                                     user_id, "approve:" + order.proposal_id,
                                                     order.zadavu_id, targets, order.regenerate));
  const std::string now = OrderTime(tx.Now());
  order.status = std::string(kOrderSubmitted);
  order.approved_by = std::string(approver);
  order.approved_at = now;
  order.updated_at = now;
  if (result.is_object()) {
    const boost::json::value* ids = JsonFind(result.get_object(), "taskIds");
    // Stored ids are replaced only by an array made up of strings; an empty array qualifies too.
    // Otherwise the order keeps the ids it had.
    if (ids != nullptr && ids->is_array() &&
        std::all_of(ids->get_array().begin(), ids->get_array().end(),
                    [](const boost::json::value& v) { return v.is_string(); })) {
      order.task_ids = AdmissionTaskIds(result, false);
    }
    result.get_object()["orderId"] = order.order_id;
    result.get_object()["proposalId"] = order.proposal_id;
    // Serialized after the status, approver and task ids are set, so the answer shows the order as
    // it is stored next.
    result.get_object()["order"] = GenerationOrderToJson(order);
  }
  ZX_RETURN_IF_ERROR(UpsertGenerationOrderInTx(tx, user_id, order));
  return result;
}

// Confirms that an existing task is the one the target describes before it is relied on: canvas,
// type, prompt and target hash must all agree.
Status ValidateProductionTask(const model::Task& task, std::string_view zadavu_id,
                              const GenerationTarget& target) {
  // An empty input is read as an empty object, so it leads to a hash comparison and not to a parse
  // error.
  ZX_ASSIGN_OR_RETURN(boost::json::value input,
                      ParseJson(task.input_json.empty() ? "{}" : task.input_json));
  // Stays JSON null if the input, its metadata or the hash is missing, and the hash comparison
  // then judges that null.
  boost::json::value stored;
  if (input.is_object()) {
    if (const boost::json::value* m = JsonFind(input.get_object(), "metadata");
        m != nullptr && m->is_object()) {
      if (const boost::json::value* h =
              JsonFind(m->get_object(), "assistantProductionTargetHash")) {
        stored = *h;
      }
    }
  }
  // The task type is the prefix plus the target's kind, so a video target expects "zadavu_video".
  if (task.project_id != zadavu_id || task.type != "zadavu_" + target.kind ||
      task.prompt != target.prompt || !ProductionTargetHashMatches(stored, target)) {
    return zolvex::Fail(MakeError(kConflict, "production_task_changed",
                                  "原制作任务与确认记录不一致，请先检查原任务"));
  }
  return Ok();
}

}  // namespace zolvex::ops
