// Production targets admitted as tasks on the session's transaction: the
// outside caller's submission, a confirmed turn's further batches, the one
// admission step both reach, and the task input of a target.
//
// Every read and write runs on the session's repository, so a refusal
// anywhere in the operation leaves no task and no node change behind.
#include <boost/json.hpp>
#include <set>
#include <unordered_map>
#include <utility>

#include "agents/assistantturns/change.h"
#include "agents/assistantturns/ledger.h"
#include "agents/assistantturns/task_projection.h"
#include "agents/ops/error.h"
#include "app/app/generation_road.h"
#include "app/app/operation_session.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "base/kernel/text.h"
#include "providers/modelcatalog/admission/assistant_model.h"
#include "providers/modelcatalog/catalogues/local_channel.h"
#include "providers/providerpreset/video_contract.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/tasks/task_admission.h"
#include "tasks/task/output_identity.h"
#include "tasks/task/service.h"
#include "workbench/canvas/task_failures.h"

namespace zolvex::app {
namespace json = boost::json;

namespace {

// Frame node ids travel in the input's metadata, not in the configuration.
constexpr std::string_view kFrameParameterKeys[] = {"videoStartFrameNodeId", "videoEndFrameNodeId",
                                                    "videoMiddleFrameNodeId"};

constexpr std::string_view kNodeChanged = "素材节点已使用其他任务，请先检查当前结果";

// A missing key and a value that is not a string both read as empty text, so callers can compare
// the result without checking the kind first.
std::string MetaText(const json::object& meta, std::string_view key) {
  const json::value* v = meta.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The node's "metadata" object, made when it has none.
json::object& NodeMetadata(json::object& node) {
  // The index operator inserts a null for a missing key, so a missing value and one of the wrong
  // kind both end as an empty object. This edits the document, which is why the busy checks read
  // "metadata" with if_contains instead.
  json::value& v = node["metadata"];
  if (!v.is_object()) v = json::object();
  return v.get_object();
}

// A node whose generation is on its way is not submitted again.
bool GenerationBusy(const json::object& meta) {
  // One mark is enough: a node with status "loading" and no task status is busy, and so is one
  // whose task status is "queued" while its status says something else.
  const std::string task_status = MetaText(meta, "taskStatus");
  return MetaText(meta, "status") == "loading" || task_status == "queued" ||
         task_status == "running" || MetaText(meta, "generationSubmissionState") == "submitting";
}

// Returns true only when it wrote something. Admission collects these results to decide whether
// the document needs a commit, so a repeat that finds the same values creates no new revision.
bool SetText(json::object& meta, std::string_view key, std::string_view value) {
  const json::value* v = meta.if_contains(key);
  if (v != nullptr && v->is_string() && v->get_string() == value) return false;
  meta[key] = value;
  return true;
}

Error NodeChanged() {
  return ops::MakeError(ops::kConflict, "production_node_changed", std::string(kNodeChanged));
}

Error NotReady(std::string_view message) {
  return ops::MakeError(ops::kPreconditionFailed, "generation_dependencies_not_ready",
                        std::string(message));
}

// The document's nodes by the text of their "id"; a later entry replaces
// an earlier one. The pointers stay valid while no node is added.
Result<ProductionNodes> IndexNodes(json::object& doc) {
  json::value* nodes = doc.if_contains("nodes");
  if (nodes == nullptr || !nodes->is_array()) {
    return Fail(ops::MakeError(ops::kInvalidArgument, "invalid_zadavu_document",
                               "画布数据无效：nodes 必须是数组"));
  }
  ProductionNodes out;
  // Entries that are not objects or have no string id are skipped without an error; a target
  // naming such a node is later refused as not found.
  for (json::value& n : nodes->get_array()) {
    if (!n.is_object()) continue;
    const json::value* id = n.get_object().if_contains("id");
    if (id == nullptr || !id->is_string()) continue;
    out[std::string(id->get_string())] = &n.get_object();
  }
  return out;
}

// Parameters whose configuration key is another name.
std::string_view ConfigKey(std::string_view parameter) {
  // For example, the parameter "seconds" with value "8" ends up in the configuration as
  // "videoSeconds" with value "8".
  if (parameter == "seconds") return "videoSeconds";
  if (parameter == "watermark") return "videoWatermark";
  if (parameter == "generateAudio") return "videoGenerateAudio";
  return parameter;
}

bool IsFrameParameter(std::string_view key) {
  for (std::string_view frame : kFrameParameterKeys) {
    if (key == frame) return true;
  }
  return false;
}

// The user's turn on the canvas read on the session's handle; another
// user's or canvas's turn is the store's not-found error.
Result<assistantturns::Record> TurnOnCanvas(const assistantturns::Service& turns,
                                            const repository::Repository& repo,
                                            const std::string& user_id,
                                            const std::string& zadavu_id,
                                            const std::string& turn_id) {
  ZX_ASSIGN_OR_RETURN(assistantturns::Record turn, turns.LoadTurn(&repo, turn_id));
  if (turn.user_id != user_id || turn.zadavu_id != zadavu_id) {
    return Fail(repository::kErrNotFound);
  }
  return turn;
}

// Names the input list a reference node is put in. The empty result for other types is what makes
// the caller refuse the reference.
std::string_view ReferenceKey(std::string_view node_type) {
  if (node_type == "image") return "referenceImages";
  if (node_type == "video") return "referenceVideos";
  if (node_type == "audio") return "referenceAudios";
  return {};
}

}  // namespace

// Builds the configuration in layers, later ones overwriting earlier ones: the channel's own
// settings, the model's name and interface, then the target's parameters, and last a default
// count. Changing the order changes which value wins.
Result<json::object> ProductionGenerationConfig(std::string_view document,
                                                const ops::GenerationTarget& target) {
  const auto [channel, model] = modelcatalog::SplitModelKey(target.model_key);
  ZX_ASSIGN_OR_RETURN(std::optional<json::object> found,
                      modelcatalog::LocalChannelConfig(document, channel));
  if (!found) {
    return Fail(ops::MakeError(ops::kPreconditionFailed, "generation_model_unavailable",
                               "制作模型已不可用"));
  }
  json::object config = std::move(*found);
  config["model"] = model;
  // The first enabled entry for this channel and model supplies the interface and capabilities.
  // With no such entry the call still succeeds, on the channel's settings and the model name.
  for (const modelcatalog::LocalChannelModel& m : modelcatalog::ParseLocalChannelModels(document)) {
    if (m.channel_id != channel || m.model != model || !m.enabled) continue;
    if (!Trim(m.protocol).empty()) config["interfaceType"] = m.protocol;
    if (target.kind == "video") {
      // For video, a hosted profile found by the model's base URL replaces the protocol set just
      // above, but only if the profile names one.
      if (auto hosted = providerpreset::HostedZolvexVideoProfile(m.base_url, model)) {
        if (!hosted->protocol.empty()) config["interfaceType"] = hosted->protocol;
      }
    }
    if (m.capability_config) config["capabilityConfig"] = *m.capability_config;
    break;
  }
  for (const auto& [key, value] : target.parameters) {
    if (IsFrameParameter(key)) continue;
    config[ConfigKey(key)] = value;
  }
  // A count that is missing, blank or not a string becomes "1", while a parameter "count" of "4"
  // stays. This runs after the parameters so that it sees their value.
  const json::value* count = config.if_contains("count");
  if (count == nullptr || !count->is_string() || Trim(count->get_string()).empty()) {
    config["count"] = "1";
  }
  return config;
}

Result<json::value> OperationGenerationPorts::SubmitExternalGeneration(
    std::string_view user_id, std::string_view operation_id, std::string_view zadavu_id,
    const std::vector<ops::GenerationTarget>& targets, bool regenerate) {
  // Runs before admission loads the document, so admission sees the nodes as the release left
  // them. regenerate selects the release for ended nodes in place of the one for failed nodes.
  ZX_RETURN_IF_ERROR(
      regenerate ? ops::ReleaseEndedGenerationNodes(&session_, user_id, zadavu_id, targets)
                 : ops::ReleaseFailedGenerationNodes(&session_, user_id, zadavu_id, targets));
  ops::GenerationAuthorization authorization;
  // The same operation id gives the same hash, hence the same proposal id and the same client
  // operation id for each node. A repeated submission therefore finds its earlier tasks again.
  authorization.proposal_id = "external-" + task::Sha256Hex(operation_id);
  authorization.targets = targets;
  return AdmitProductionTargets(user_id, zadavu_id, targets, authorization);
}

// Admits a batch only under a confirmed plan. In order, the turn must belong to the user and
// canvas, a plan must resolve for it, the plan's source turn must pass the same ownership check,
// neither turn may be revoked, and each target must match the plan.
Result<json::value> OperationGenerationPorts::SubmitAuthorizedGeneration(
    std::string_view user_id, std::string_view turn_id, std::string_view zadavu_id,
    const std::vector<ops::GenerationTarget>& targets) {
  const std::string user(user_id);
  const std::string zadavu(zadavu_id);
  ZX_ASSIGN_OR_RETURN(
      assistantturns::Record turn,
      TurnOnCanvas(session_.parts().turns, session_.repo(), user, zadavu, std::string(turn_id)));
  ZX_ASSIGN_OR_RETURN(
      std::optional<ops::ConfirmedPlan> confirmed,
      ops::ResolveAuthorizedOrderForTurnInTx(session_.repo(), user_id, zadavu_id, turn.turn_id,
                                             turn.generation_authorization_json));
  if (!confirmed || Trim(confirmed->plan.source_turn_id).empty()) {
    return Fail(ops::MakeError(ops::kPreconditionFailed, "production_authorization_required",
                               "请先在确认卡片中确认本次制作方案"));
  }
  const ops::GenerationAuthorization& plan = confirmed->plan;
  ZX_ASSIGN_OR_RETURN(
      assistantturns::Record source,
      TurnOnCanvas(session_.parts().turns, session_.repo(), user, zadavu, plan.source_turn_id));
  // Trouble in either turn stops the plan: undoing the source turn also ends batches sent from a
  // later one. Both turns must also share one durable session.
  bool revoked = turn.undone || turn.continuation_invalidated || source.undone ||
                 source.continuation_invalidated ||
                 turn.durable_session_id != source.durable_session_id;
  // A plan from the legacy form needs its text still present on the source turn. If the source
  // holds "A", a current turn with blank text or "A" passes and one with "B" is revoked; a blank
  // source is revoked whatever the current turn holds.
  if (confirmed->from_legacy) {
    const std::string mine = Trim(turn.generation_authorization_json);
    const std::string theirs = Trim(source.generation_authorization_json);
    if (theirs.empty() || (!mine.empty() && mine != theirs)) revoked = true;
  }
  if (revoked) {
    return Fail(
        ops::MakeError(ops::kPreconditionFailed, "production_revoked", "本次制作授权已停止"));
  }
  // The batch may be a part of the plan, but each target must equal the plan's first entry for its
  // node. A node outside the plan, or one with a changed parameter, refuses the whole batch before
  // a task is created.
  for (const ops::GenerationTarget& t : targets) {
    bool within = false;
    for (const ops::GenerationTarget& p : plan.targets) {
      if (p.node_id == t.node_id) {
        within = ops::GenerationTargetEqual(p, t);
        break;
      }
    }
    if (!within) {
      return Fail(ops::MakeError(ops::kPreconditionFailed, "production_changed",
                                 "素材或参数超出已确认的制作方案，请重新确认"));
    }
  }
  return AdmitProductionTargets(user_id, zadavu_id, targets, plan);
}

// Takes each target to a task, either one that exists for its client operation id or a new one,
// and edits the nodes in the parsed document as it goes. The document is written once, after the
// loop, so an error midway commits no node change.
Result<json::value> OperationGenerationPorts::AdmitProductionTargets(
    std::string_view user_id, std::string_view zadavu_id,
    const std::vector<ops::GenerationTarget>& batch,
    const ops::GenerationAuthorization& authorization) {
  if (!session_.repo().valid()) return Fail(WorkspaceNotInitialized());
  ZX_ASSIGN_OR_RETURN(std::string text, session_.UserZadavuProject(user_id, zadavu_id));
  ZX_ASSIGN_OR_RETURN(json::value parsed, ParseJson(text));
  if (!parsed.is_object()) {
    return Fail(ops::MakeError(ops::kInvalidArgument, "invalid_zadavu_document", "画布数据无效"));
  }
  json::object& doc = parsed.get_object();
  // These pointers lead into doc. The loop edits nodes but adds none, so they stay valid until the
  // document is written out.
  ZX_ASSIGN_OR_RETURN(ProductionNodes nodes, IndexNodes(doc));
  ZX_ASSIGN_OR_RETURN(std::shared_ptr<const task::Service> tasks, session_.ProductionTaskService());

  json::array task_ids;
  json::array node_ids;
  bool changed = false;
  for (const ops::GenerationTarget& t : batch) {
    // Plan "p1" and node "n7" give "proposal:p1:n7". The id does not depend on the batch, so
    // sending the same node again under one plan leads back to its task.
    const std::string client_op = "proposal:" + authorization.proposal_id + ":" + t.node_id;
    auto node = nodes.find(t.node_id);
    if (node == nodes.end()) {
      return Fail(ops::MakeError(ops::kNotFound, "generation_node_not_found",
                                 "画布上找不到素材节点: " + t.node_id));
    }
    ZX_ASSIGN_OR_RETURN(std::optional<model::Task> existing,
                        repository::TaskByClientOperation(session_.repo(), user_id, client_op));
    std::string task_id;
    if (existing) {
      ZX_RETURN_IF_ERROR(ops::ValidateProductionTask(*existing, zadavu_id, t));
      json::object& meta = NodeMetadata(*node->second);
      const std::string bound = Trim(MetaText(meta, "taskId"));
      // A node bound to a task must be bound to this one. An unbound node may be bound again only
      // if it shows no other work: no different client operation id, no submission under way, and
      // neither a storage key nor content. Otherwise linking the old task would cover a newer
      // result.
      if (!bound.empty() ? bound != existing->id
                         : ((!Trim(MetaText(meta, "taskClientOperationId")).empty() &&
                             Trim(MetaText(meta, "taskClientOperationId")) != client_op) ||
                            MetaText(meta, "generationSubmissionState") == "submitting" ||
                            !Trim(MetaText(meta, "storageKey")).empty() ||
                            !Trim(MetaText(meta, "content")).empty())) {
        return Fail(NodeChanged());
      }
      ZX_ASSIGN_OR_RETURN(
          assistantturns::TaskProjection projected,
          assistantturns::ProjectTaskInTx(&session_.repo(), std::string(user_id), *existing));
      // The |= operator evaluates its right side even when changed is already true. A
      // short-circuiting "or" would skip the remaining writes after the first change.
      changed |= SetText(meta, "taskId", existing->id);
      changed |= SetText(meta, "taskStatus", existing->status);
      changed |= SetText(meta, "taskClientOperationId", client_op);
      changed |= SetText(meta, "generationSubmissionState", "accepted");
      const model::TaskOutcome& outcome = projected.projection.outcome;
      // A cancelled task counts as a failure at once, but a failed status counts only if the
      // projected outcome also says "failed". With another phase the node goes to the branch below
      // and shows as loading unless it has a storage key.
      if (existing->status == model::kTaskStatusCancelled ||
          (existing->status == model::kTaskStatusFailed && outcome.phase == "failed")) {
        canvas::TaskFailure failure;
        failure.task_id = existing->id;
        failure.task_status = existing->status;
        failure.message = existing->error;
        failure.outcome = outcome;
        changed |= canvas::ApplyTaskFailureMetadata(meta, failure);
      } else if (Trim(MetaText(meta, "storageKey")).empty()) {
        changed |= SetText(meta, "status", "loading");
      }
      task_id = existing->id;
    } else {
      if (const json::value* m = node->second->if_contains("metadata");
          m != nullptr && m->is_object() && GenerationBusy(m->get_object())) {
        return Fail(NodeChanged());
      }
      // Looks at the nodes as edited so far, so batch order matters: if A is created first and B
      // refers to A, A is already "loading" and B is refused as not ready.
      ZX_ASSIGN_OR_RETURN(json::object input, ProductionTaskInput(user_id, nodes, t));
      json::object& input_meta = input["metadata"].as_object();
      // Set after the target's own metadata was copied in, so a key of the same name there cannot
      // replace the id or the hash.
      input_meta["clientOperationId"] = client_op;
      input_meta["assistantProductionTargetHash"] = ops::ProductionTargetHash(t);
      task::CreateRequest request;
      request.project_id = std::string(zadavu_id);
      request.type = "zadavu_" + t.kind;
      request.prompt = t.prompt;
      request.input = generation::JsonMap(std::move(input));
      ZX_ASSIGN_OR_RETURN(model::Task created, tasks->CreateTask(user_id, request));
      json::object& meta = NodeMetadata(*node->second);
      // Old task fields go first so that they do not mix with the new task's. The writes below
      // have to follow, or the erase could take them away too.
      for (std::string_view key : ops::GenerationTaskMetadataKeys()) meta.erase(key);
      meta["taskId"] = created.id;
      meta["taskStatus"] = created.status;
      meta["status"] = "loading";
      meta["taskClientOperationId"] = client_op;
      meta["generationSubmissionState"] = "accepted";
      changed = true;
      task_id = created.id;
    }
    // Both lists grow together in batch order, so the task at an index belongs to the node at the
    // same index.
    task_ids.emplace_back(task_id);
    node_ids.emplace_back(t.node_id);
  }

  // The revision of the document as it was read goes to the commit with the edited text. If
  // nothing changed there is no write, and the caller gets this revision back.
  int64_t revision = assistantturns::DocumentRevision(doc);
  if (changed) {
    ZX_ASSIGN_OR_RETURN(
        ops::CanvasWriteSummary written,
        session_.CommitUserZadavuDocument(user_id, zadavu_id, revision, WriteJson(doc)));
    revision = written.revision;
  }
  json::object result;
  result["zadavuId"] = zadavu_id;
  result["taskIds"] = std::move(task_ids);
  result["nodeIds"] = std::move(node_ids);
  result["status"] = "submitted";
  result["revision"] = revision;
  result["authorized"] = true;
  return json::value(std::move(result));
}

Result<json::object> OperationGenerationPorts::ProductionTaskInput(
    std::string_view user_id, const ProductionNodes& nodes, const ops::GenerationTarget& target) {
  ZX_ASSIGN_OR_RETURN(std::string document, session_.parts().road.ReadLocalModelConfig());
  ZX_ASSIGN_OR_RETURN(json::object config, ProductionGenerationConfig(document, target));
  json::object meta;
  meta["nodeId"] = target.node_id;
  meta["sourceNodeId"] = target.node_id;
  meta["outputNodeIds"] = json::array{json::value(target.node_id)};
  meta["source"] = "assistant-production";
  // Copied after the fixed fields, so a key such as "source" in the target's metadata overrides
  // the value set above. The frame ids follow and override in turn; empty ones are left out.
  for (const auto& [k, v] : target.metadata) meta[k] = v;
  for (std::string_view key : kFrameParameterKeys) {
    auto p = target.parameters.find(std::string(key));
    if (p != target.parameters.end() && !p->second.empty()) meta[key] = p->second;
  }
  json::object input;
  input["mode"] = target.kind;
  input["prompt"] = target.prompt;
  input["config"] = std::move(config);
  input["metadata"] = std::move(meta);

  for (const std::string& ref_id : target.reference_node_ids) {
    auto it = nodes.find(ref_id);
    // Stays null for a missing node or one without a metadata object. Both then read as an empty
    // storage key and are refused as not saved.
    const json::object* ref_meta = nullptr;
    if (it != nodes.end()) {
      const json::value* m = it->second->if_contains("metadata");
      if (m != nullptr && m->is_object()) ref_meta = &m->get_object();
    }
    // Tested before the storage key, so a node being generated again is refused even while it
    // still holds the key of its earlier file.
    if (ref_meta != nullptr && GenerationBusy(*ref_meta)) {
      return Fail(NotReady("参考素材仍在生成，请等待原任务保存"));
    }
    const std::string key = ref_meta != nullptr ? MetaText(*ref_meta, "storageKey") : "";
    // The rest of the key is the resource id: "resource:r9" looks up "r9". Getting past this line
    // also proves the node was found, which the use of the iterator below relies on.
    if (!key.starts_with("resource:")) return Fail(NotReady("参考素材尚未保存"));
    ZX_ASSIGN_OR_RETURN(
        model::Resource resource,
        repository::Resource(session_.repo(), key.substr(std::string_view("resource:").size())));
    if (resource.user_id != user_id || resource.status != model::kResourceStatusReady) {
      return Fail(NotReady("参考素材尚未就绪或不属于当前工作区"));
    }
    std::string node_type;
    if (const json::value* type = it->second->if_contains("type"); type != nullptr) {
      // A type that is not a string becomes its JSON text, which matches no supported kind, so it
      // ends in the same refusal as a missing type.
      node_type = type->is_string() ? std::string(type->get_string()) : WriteJson(*type);
    }
    const std::string_view list_key = ReferenceKey(node_type);
    if (list_key.empty()) {
      return Fail(ops::MakeError(ops::kInvalidArgument, "unsupported_reference",
                                 "本次制作只支持已保存的图片、视频和声音参考"));
    }
    json::object ref;
    ref["id"] = ref_id;
    ref["storageKey"] = key;
    ref["mimeType"] = resource.mime_type;
    ref["width"] = resource.width;
    ref["height"] = resource.height;
    ref["durationMs"] = resource.duration_ms;
    // The list is made at its first reference, so a kind without references leaves no key in the
    // input. Within a kind, the order of the target's references is kept.
    json::value& list = input[list_key];
    if (!list.is_array()) list = json::array();
    list.get_array().emplace_back(std::move(ref));
  }
  return input;
}

}  // namespace zolvex::app
