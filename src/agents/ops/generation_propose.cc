/*
 * Turns a request to generate media for canvas nodes into a priced proposal with one model and one
 * kind. The handler decodes the request, loads the canvas JSON through the bound domain, resolves
 * each node's model and checks references before it makes an id and prices anything. It then
 * builds two things from the same data: the JSON answer, and for a caller that may write, a
 * pending order handed to the domain's recorder when there is one. The small node readers before
 * it supply the kind and model that these checks compare.
 */
#include "agents/ops/generation_propose.h"

#include <chrono>
#include <map>
#include <set>

#include "agents/ops/error.h"
#include "agents/ops/generation_estimate.h"
#include "agents/ops/generation_graph.h"
#include "agents/ops/generation_orders.h"
#include "agents/ops/generation_targets.h"
#include "agents/ops/params.h"
#include "agents/ops/zadavu_ops.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "providers/capability/registry.h"

namespace zolvex::ops {

namespace {

// Fields pairs each JSON key with the member that DecodeParams fills. Blank ids, unknown kinds and
// batch sizes are checked afterwards in the handler.
struct ProposeArgs {
  std::string zadavu_id;
  std::vector<std::string> node_ids;
  std::string kind;
  std::string note;
  std::vector<std::string> production_node_ids;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("nodeIds", node_ids);
    f("kind", kind);
    f("note", note);
    f("productionNodeIds", production_node_ids);
  }
};

// Used inside error texts. Whatever is neither video nor audio gets the word for image, so the
// handler checks the kind before it calls this.
std::string KindWord(std::string_view kind) {
  if (kind == "video") return "视频";
  if (kind == "audio") return "音频";
  return "图片";
}

// The pointer refers into the node, so it is valid only while the parsed document lives unchanged.
// Null covers both an absent and a non-object metadata value.
const boost::json::object* Metadata(const boost::json::object& node) {
  const boost::json::value* m = JsonFind(node, "metadata");
  return (m != nullptr && m->is_object()) ? &m->get_object() : nullptr;
}

}  // namespace

std::string NodeSelectedModel(const boost::json::object& node) {
  const boost::json::object* m = Metadata(node);
  if (m == nullptr) return "";
  return Trim(JsonString(*m, "model").value_or(""));
}

std::string NodeGenerationKind(const boost::json::object& node) {
  if (const boost::json::object* m = Metadata(node)) {
    const std::string mode = Trim(JsonString(*m, "generationMode").value_or(""));
    if (!mode.empty()) return ToLowerAscii(mode);
  }
  // Reached only when the node states no mode of its own. An unknown type yields an empty kind,
  // which ValidateProposalNodeKind accepts as fitting any request.
  auto [descriptor, known] =
      capability::BuiltinRegistry().Resolve(JsonString(node, "type").value_or(""));
  return known ? descriptor.generation_mode : "";
}

Status ValidateProposalNodeKind(const boost::json::object& node, std::string_view kind) {
  // The node's stated mode was trimmed and lower-cased, but kind is compared exactly as passed: a
  // stored " Video " matches "video", while a kind of "Video" would not match.
  const std::string own = NodeGenerationKind(node);
  if (own.empty() || own == kind) return Ok();
  return zolvex::Fail(
      InvalidArg("generation_kind_mismatch", "这个节点不能用来生成" + KindWord(kind)));
}

std::string NewProposalID() {
  if (auto hex = RandomHex(8)) return "gp-" + *hex;
  // Without random bytes the id rests on the clock alone, so a failing random source does not stop
  // a proposal.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return "gp-" + std::to_string(ns);
}

// Recording the order is the last step that can fail, and each check comes before it. A refused
// request therefore leaves no pending order behind, and new checks belong ahead of the recorder
// call.
Result<boost::json::value> OpZadavuGenerationPropose(OpContext& ctx, std::string_view params) {
  ProposeArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  if (Trim(args.zadavu_id).empty()) {
    return zolvex::Fail(InvalidArg("invalid_params", "zadavuId 必填"));
  }
  if (args.kind != "image" && args.kind != "video" && args.kind != "audio") {
    return zolvex::Fail(InvalidArg("invalid_kind", "kind 只能是 image、video 或 audio"));
  }
  // Counts the entries as sent, before repeats are removed: nine copies of one id are refused
  // although they would collapse to a single node.
  if (args.node_ids.empty() || args.node_ids.size() > 8) {
    return zolvex::Fail(InvalidArg("invalid_batch", "nodeIds 必须是 1..8 项的数组"));
  }
  if (ctx.domain == nullptr) {
    return zolvex::Fail(MakeError(kInternal, "op_domain_unavailable", "操作域绑定不可用"));
  }
  auto text = ctx.domain->UserZadavuProject(ctx.user_id, args.zadavu_id);
  if (!text) return zolvex::Fail(MapDomainError(text.error()));
  auto doc = ParseJsonObject(*text);
  if (!doc) return zolvex::Fail(AsError(doc.error()));
  // The values point into doc, which must stay unmodified for the rest of the handler. Nodes
  // without a non-empty text id are skipped, and when two nodes share an id the later one wins.
  std::map<std::string, const boost::json::object*> index;
  if (const auto* nodes = JsonFind(*doc, "nodes"); nodes && nodes->is_array()) {
    for (const auto& n : nodes->get_array()) {
      if (!n.is_object()) continue;
      auto id = JsonString(n.get_object(), "id");
      if (id && !id->empty()) index[*id] = &n.get_object();
    }
  }
  std::vector<std::string> ids;
  std::set<std::string> seen;
  // Repeats are dropped and first-seen order is kept, so b, a, b becomes b, a. The later steps and
  // the recorded order use this list rather than the raw request.
  for (const std::string& id : args.node_ids) {
    if (!index.contains(id)) {
      return zolvex::Fail(InvalidArg("node_not_in_zadavu", "节点不属于当前画布: " + id));
    }
    if (seen.insert(id).second) ids.push_back(id);
  }

  auto* resolver = PortsOf(ctx.domain).model_resolver;
  // Model resolution is an optional capability of the domain. Without it the operation is reported
  // as unsupported, with the not-built error passed along as its cause.
  if (resolver == nullptr) {
    const zolvex::Error missing = NotBuilt("生成模型解析");
    return zolvex::Fail(MakeError(kUnsupported, "operation_not_available",
                                  "当前工作区暂不提供该操作: zadavu.generation.propose", {},
                                  &missing));
  }
  // Holds the first node's resolved model, against which each later node is compared. It is set
  // once the loop ends because ids has at least one entry, so the later uses need no check.
  std::optional<ResolvedGenerationModel> batch;
  for (const std::string& id : ids) {
    const boost::json::object& node = *index.at(id);
    ZX_RETURN_IF_ERROR(ValidateProposalNodeKind(node, args.kind));
    const std::string selected = NodeSelectedModel(node);
    auto model = resolver->ResolveAssistantGenerationModel(args.kind, selected);
    if (!model) return zolvex::Fail(AsError(model.error()));
    if (model->kind_mismatch) {
      return zolvex::Fail(InvalidArg("generation_model_kind_mismatch",
                                     "这个节点当前的模型不能用来生成" + KindWord(args.kind)));
    }
    // An incomplete model has two meanings: the node named a model that cannot be used now, or it
    // named none and there is no default for the kind. The selected text decides which error the
    // user sees.
    if (model->display.empty() || model->model_key.empty()) {
      if (!selected.empty()) {
        return zolvex::Fail(MakeError(kPreconditionFailed, "generation_model_unavailable",
                                      "当前节点的模型暂不可用，请重新选择模型后再生成"));
      }
      return zolvex::Fail(MakeError(kPreconditionFailed, "generation_model_not_configured",
                                    "还没有设置默认的" + KindWord(args.kind) + "模型"));
    }
    if (!batch) {
      batch = *model;
      continue;
    }
    // Each node is resolved by its own call, so the configuration can change between two of them.
    // The revision is compared before the key, otherwise a change from revision 4 to 5 midway
    // could be reported as nodes with mixed models.
    if (model->revision != batch->revision) {
      return zolvex::Fail(MakeError(kPreconditionFailed, "generation_config_changed",
                                    "模型配置刚刚有变动，请再提出一次生成"));
    }
    if (model->model_key != batch->model_key) {
      return zolvex::Fail(InvalidArg("mixed_generation_models",
                                     "这些节点当前选用了不同的模型，请按模型分开提出生成"));
    }
  }

  ZX_RETURN_IF_ERROR(
      ValidateGenerationDependencies(*doc, IndexGenerationNodes(*doc), ids, args.kind));
  const std::string proposal_id = NewProposalID();
  const boost::json::value pricing = ResolveModelPricing(ctx.domain, batch->model_key);
  const GenerationDependencyGraph graph = GenerationDependencyGraph::Of(*doc, false);
  const std::string note = Trim(args.note);
  const int64_t revision = ZadavuRevision(*doc);
  // The stored value is kept beside the integer form: the order takes the integer, while the
  // answer repeats the document's own value, or null when it has none.
  const boost::json::value* stored_revision = JsonFind(*doc, "revision");

  // The proposal's own view of each node: its saved prompt, the parameters
  // that have a text, and its references.
  std::vector<GenerationTarget> shown;
  for (const std::string& id : ids) {
    const boost::json::object& node = *index.at(id);
    const boost::json::object* meta = Metadata(node);
    GenerationTarget t;
    t.node_id = id;
    t.title = JsonString(node, "title").value_or("");
    t.kind = args.kind;
    t.model_key = batch->model_key;
    if (meta != nullptr) {
      // Composer text takes precedence, and the prompt is used only when the composer text is
      // absent or empty. Composer text made of spaces still counts as text.
      auto composer = JsonString(*meta, "composerContent");
      if (composer && !composer->empty()) {
        t.prompt = *composer;
      } else if (auto prompt = JsonString(*meta, "prompt")) {
        t.prompt = *prompt;
      }
      for (std::string_view key : kGenerationParameterKeys) {
        const boost::json::value* v = JsonFind(*meta, key);
        if (v == nullptr || v->is_null()) continue;
        std::string text = GenerationParameterText(*v);
        if (!text.empty()) t.parameters[std::string(key)] = std::move(text);
      }
    }
    // Only neighbouring repeats are dropped and the order of references is kept: a, a, b, a
    // becomes a, b, a.
    for (std::string& ref : graph.References(id, args.kind)) {
      if (!t.reference_node_ids.empty() && t.reference_node_ids.back() == ref) continue;
      t.reference_node_ids.push_back(std::move(ref));
    }
    shown.push_back(std::move(t));
  }
  const GenerationNodeIndex nodes = IndexGenerationNodes(*doc);
  const GenerationEstimate estimate =
      EstimateGenerationCost(ctx.domain, EstimateGenerationTargets(nodes, shown));

  boost::json::object result;
  // Both ids carry the same value, so a lookup by either one names the same order.
  result["proposalId"] = proposal_id;
  result["orderId"] = proposal_id;
  result["kind"] = args.kind;
  result["nodeIds"] = boost::json::array(ids.begin(), ids.end());
  result["model"] = batch->display;
  result["modelKey"] = batch->model_key;
  result["pricing"] = pricing;
  result["estimate"] = estimate.summary;
  result["approvalMode"] = ctx.caller.EffectiveApprovalMode();
  result["status"] = "pending";
  result["note"] = note;
  boost::json::array views;
  for (size_t i = 0; i < shown.size(); ++i) {
    const GenerationTarget& t = shown[i];
    boost::json::object v;
    v["nodeId"] = t.node_id;
    v["title"] = t.title;
    v["kind"] = t.kind;
    v["model"] = batch->display;
    v["modelKey"] = batch->model_key;
    v["pricing"] = pricing;
    v["prompt"] = t.prompt;
    v["parameters"] = GenerationTargetToJson(t).at("parameters");
    v["referenceNodeIds"] =
        boost::json::array(t.reference_node_ids.begin(), t.reference_node_ids.end());
    // An item the estimate did not return becomes null, which keeps the index within the list.
    v["estimate"] = i < estimate.items.size() ? estimate.items[i] : boost::json::value();
    views.push_back(std::move(v));
  }
  result["targets"] = std::move(views);
  boost::json::object source;
  source["zadavuId"] = args.zadavu_id;
  source["zadavuRevision"] = stored_revision ? *stored_revision : boost::json::value(nullptr);
  source["modelConfigRevision"] = batch->revision;
  result["source"] = std::move(source);

  std::vector<GenerationTarget> production;
  // A production plan is optional and may cover more nodes than this batch, but each batch node
  // must be in it. With a batch of a and b, a plan of a and c is refused because b is missing.
  if (!args.production_node_ids.empty()) {
    ZX_ASSIGN_OR_RETURN(production, GenerationTargets(ctx.domain, *doc, args.production_node_ids));
    std::set<std::string> planned;
    for (const GenerationTarget& t : production) planned.insert(t.node_id);
    for (const std::string& id : ids) {
      if (!planned.contains(id)) {
        return zolvex::Fail(
            InvalidArg("production_target_missing", "首批素材必须包含在整片制作计划中"));
      }
    }
    // Priced apart from the batch: the top-level estimate covers only the proposed nodes, while
    // this one covers the whole plan.
    const GenerationEstimate priced =
        EstimateGenerationCost(ctx.domain, EstimateGenerationTargets(nodes, production));
    boost::json::array list;
    for (size_t i = 0; i < production.size(); ++i) {
      boost::json::object t = GenerationTargetToJson(production[i]);
      t["estimate"] = i < priced.items.size() ? priced.items[i] : boost::json::value();
      list.push_back(std::move(t));
    }
    boost::json::object plan;
    plan["targets"] = std::move(list);
    plan["estimate"] = priced.summary;
    result["production"] = std::move(plan);
  }

  const Caller caller = ctx.caller.Resolved();
  auto* recorder = PortsOf(ctx.domain).order_recorder;
  std::vector<GenerationTarget> order_targets;
  // Chooses the targets the order freezes. A production plan comes first; otherwise the targets
  // are built in full when a turn is named or the order will be recorded. The remaining case
  // reuses the displayed view, which needs no further call that could fail.
  if (!production.empty()) {
    order_targets = production;
  } else if (!Trim(ctx.turn_id).empty() || (recorder != nullptr && !caller.read_only)) {
    auto full = GenerationTargets(ctx.domain, *doc, ids);
    if (!full) return zolvex::Fail(AsError(full.error()));
    order_targets = std::move(*full);
  } else {
    order_targets = shown;
  }

  // A read-only caller still gets the priced answer, but no order is built, recorded or returned.
  if (!caller.read_only) {
    GenerationOrder order;
    order.order_id = proposal_id;
    order.proposal_id = proposal_id;
    order.zadavu_id = args.zadavu_id;
    order.zadavu_revision = revision;
    order.model_config_revision = batch->revision;
    order.caller_kind = caller.kind;
    order.caller_client = ctx.caller.EffectiveClientLabel();
    order.approval_mode = ctx.caller.EffectiveApprovalMode();
    order.status = std::string(kOrderPending);
    order.kind = args.kind;
    order.model = batch->display;
    order.model_key = batch->model_key;
    order.pricing = pricing;
    order.note = note;
    order.node_ids = ids;
    order.production_node_ids = args.production_node_ids;
    // The views must be built before the next statement moves order_targets away.
    order.target_views = BuildGenerationOrderTargetViews(ctx.domain, order_targets);
    order.targets = std::move(order_targets);
    order.source_turn_id = Trim(ctx.turn_id);
    // The store's clock is preferred so that order times follow the repository's idea of now; the
    // real clock serves when no store is available.
    const TimePoint now = ctx.store != nullptr && ctx.store->Available() ? ctx.store->repo().Now()
                                                                         : RealClock().Now();
    order.created_at = OrderTime(now);
    order.updated_at = order.created_at;
    // A failed write fails the whole proposal, so the caller does not receive an id whose order
    // was not stored. With no recorder, the order is only returned in the answer.
    if (recorder != nullptr) {
      if (auto done = recorder->RecordGenerationOrder(ctx.user_id, order); !done) {
        return zolvex::Fail(AsError(done.error()));
      }
    }
    result["order"] = GenerationOrderToJson(order);
  }

  // Only external callers that may write are told how to continue. The parameters repeat the
  // canvas and model configuration revisions this proposal was made from.
  if (caller.kind == kCallerExternal && !caller.read_only) {
    boost::json::object params;
    params["zadavuId"] = args.zadavu_id;
    params["proposalId"] = proposal_id;
    params["nodeIds"] = boost::json::array(ids.begin(), ids.end());
    params["kind"] = args.kind;
    params["expectedRevision"] = stored_revision ? *stored_revision : boost::json::value(nullptr);
    params["expectedModelConfigRevision"] = batch->revision;
    boost::json::object next;
    // In "ask" mode the next step is the owner's approval, by the interface or the command line;
    // in other modes the external client submits the proposal itself after confirming.
    if (ctx.caller.EffectiveApprovalMode() == "ask") {
      next["operation"] = "zolvex approve " + proposal_id;
      next["approval"] = "owner-required";
      next["proposalId"] = proposal_id;
      next["params"] = std::move(params);
      next["message"] =
          "生成单已开出（待人工批准）。请在 Zolvex 界面确认，或在终端运行 `zolvex approve " +
          proposal_id + "` 批准并执行；Agent 自身凭据不能自批。";
    } else {
      next["operation"] = "zadavu.generation.submit";
      next["approval"] = "external-client";
      next["proposalId"] = proposal_id;
      next["params"] = std::move(params);
      next["message"] =
          "本次提议尚未生成或扣费。由外部调用方确认后，使用稳定 operationId "
          "提交；无需寻找内置助手确认卡。";
    }
    result["nextAction"] = std::move(next);
  }
  return boost::json::value(std::move(result));
}

}  // namespace zolvex::ops
