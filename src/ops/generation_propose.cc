/*
 * Checks a request to generate from canvas nodes and hands a draft to a planner, whose proposal is
 * the result. Arguments are checked first, then the canvas is read and the nodes are found in it,
 * then each node's model is resolved. All nodes must agree on one model and one configuration
 * revision, since the draft carries a single model. The context's domain object supplies the
 * canvas and, where it implements those interfaces, the model resolver and the planner.
 */
#include "ops/generation_propose.h"

#include <chrono>
#include <map>
#include <set>

#include "capability/registry.h"
#include "kernel/json.h"
#include "kernel/not_built.h"
#include "kernel/random.h"
#include "kernel/text.h"
#include "ops/error.h"
#include "ops/params.h"

namespace zolvex::ops {

namespace {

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

// Anything but video and audio reads as an image, which is enough because the operation has
// already refused other kinds.
std::string KindWord(std::string_view kind) {
  if (kind == "video") return "视频";
  if (kind == "audio") return "音频";
  return "图片";
}

// The result points into node and is null when metadata is absent or is not an object.
const boost::json::object* Metadata(const boost::json::object& node) {
  const boost::json::value* m = JsonFind(node, "metadata");
  return (m != nullptr && m->is_object()) ? &m->get_object() : nullptr;
}

}  // namespace

// An empty result means the node names no model. The operation uses that later to choose between
// two errors.
std::string NodeSelectedModel(const boost::json::object& node) {
  const boost::json::object* m = Metadata(node);
  if (m == nullptr) return "";
  return Trim(JsonString(*m, "model").value_or(""));
}

// A generationMode set on the node wins over the default of its type, and lower-casing lets
// "Video" match "video". An unknown type gives an empty text.
std::string NodeGenerationKind(const boost::json::object& node) {
  if (const boost::json::object* m = Metadata(node)) {
    const std::string mode = Trim(JsonString(*m, "generationMode").value_or(""));
    if (!mode.empty()) return ToLowerAscii(mode);
  }
  auto [descriptor, known] =
      capability::BuiltinRegistry().Resolve(JsonString(node, "type").value_or(""));
  return known ? descriptor.generation_mode : "";
}

Status ValidateProposalNodeKind(const boost::json::object& node, std::string_view kind) {
  const std::string own = NodeGenerationKind(node);
  // A node with no kind of its own may be used for any kind, while an image node asked for video
  // is refused.
  if (own.empty() || own == kind) return Ok();
  return zolvex::Fail(
      InvalidArg("generation_kind_mismatch", "这个节点不能用来生成" + KindWord(kind)));
}

std::string NewProposalID() {
  // The clock is only a fallback for when no random value can be had.
  if (auto hex = RandomHex(8)) return "gp-" + *hex;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return "gp-" + std::to_string(ns);
}

Result<boost::json::value> OpZadavuGenerationPropose(OpContext& ctx, std::string_view params) {
  ProposeArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  if (Trim(args.zadavu_id).empty()) {
    return zolvex::Fail(InvalidArg("invalid_params", "zadavuId 必填"));
  }
  if (args.kind != "image" && args.kind != "video" && args.kind != "audio") {
    return zolvex::Fail(InvalidArg("invalid_kind", "kind 只能是 image、video 或 audio"));
  }
  // The limit counts entries before repeats are removed, so nine entries are refused even if they
  // name one node.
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
  // Holds pointers into doc, which must stay in place until the model loop is done. If two nodes
  // share an id, the later one wins.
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
  for (const std::string& id : args.node_ids) {
    if (!index.contains(id)) {
      return zolvex::Fail(InvalidArg("node_not_in_zadavu", "节点不属于当前画布: " + id));
    }
    // Repeats are dropped and first-seen order is kept: b, a, b becomes b, a.
    if (seen.insert(id).second) ids.push_back(id);
  }

  // A domain need not implement model resolution; one that does not gets an unsupported error
  // instead of a crash.
  auto* resolver = dynamic_cast<GenerationModelResolver*>(ctx.domain);
  if (resolver == nullptr) {
    const zolvex::Error missing = NotBuilt("生成模型解析");
    return zolvex::Fail(MakeError(kUnsupported, "operation_not_available",
                                  "当前工作区暂不提供该操作: zadavu.generation.propose", {},
                                  &missing));
  }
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
    // The same empty answer has two meanings: a model the node chose is unavailable, or the node
    // chose none and no default is set.
    if (model->display.empty() || model->model_key.empty()) {
      if (!selected.empty()) {
        return zolvex::Fail(MakeError(kPreconditionFailed, "generation_model_unavailable",
                                      "当前节点的模型暂不可用，请重新选择模型后再生成"));
      }
      return zolvex::Fail(MakeError(kPreconditionFailed, "generation_model_not_configured",
                                    "还没有设置默认的" + KindWord(args.kind) + "模型"));
    }
    // The first node sets the model the others are compared with. ids is never empty, so batch is
    // filled once the loop ends.
    if (!batch) {
      batch = *model;
      continue;
    }
    // Tested before the model key, because a configuration change during the loop could also make
    // the keys differ. Proposing again is then the right advice, not splitting the nodes.
    if (model->revision != batch->revision) {
      return zolvex::Fail(MakeError(kPreconditionFailed, "generation_config_changed",
                                    "模型配置刚刚有变动，请再提出一次生成"));
    }
    if (model->model_key != batch->model_key) {
      return zolvex::Fail(InvalidArg("mixed_generation_models",
                                     "这些节点当前选用了不同的模型，请按模型分开提出生成"));
    }
  }

  auto* planner = dynamic_cast<GenerationPlanner*>(ctx.domain);
  if (planner == nullptr) {
    const zolvex::Error missing = NotBuilt("生成单规划");
    return zolvex::Fail(MakeError(kUnsupported, "operation_not_available",
                                  "当前工作区暂不提供该操作: zadavu.generation.propose", {},
                                  &missing));
  }
  ProposalDraft draft;
  draft.proposal_id = NewProposalID();
  draft.zadavu_id = args.zadavu_id;
  draft.kind = args.kind;
  draft.note = Trim(args.note);
  draft.node_ids = std::move(ids);
  draft.production_node_ids = args.production_node_ids;
  draft.model = *batch;
  // Moves the document out, so the pointers in index must not be used from here on.
  draft.document = std::move(*doc);
  ZX_ASSIGN_OR_RETURN(boost::json::object proposal, planner->PlanGenerationProposal(ctx, draft));
  return proposal;
}

}  // namespace zolvex::ops
