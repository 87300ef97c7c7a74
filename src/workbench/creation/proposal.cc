// Approval and withdrawal of a run's proposal, the check of its canvas
// operations and the baseline of the canvas values its updates overwrite.
#include <boost/json.hpp>
#include <set>

#include "base/kernel/json.h"
#include "providers/capability/registry.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/creation/creation_store.h"
#include "store/repository/resources/resource_store.h"
#include "workbench/creation/service.h"

namespace zolvex::creation {
namespace {

using repository::Repository;

// The members an update_node patch may carry. Four are recorded whole in the baseline, while
// "metadata" is recorded key by key, so a new name here also changes what ApprovalBaseline stores.
constexpr std::string_view kPatchFields[] = {"title", "width", "height", "metadata", "position"};

// The list [proposal, ops] whose hash names an approved proposal.
std::string ProposalHash(const std::optional<json::value>& proposal,
                         const std::vector<ZadavuOp>& ops) {
  // Built from the same renderings each time, so that a repeated approval gives the same hash and
  // can be recognised. A missing proposal is hashed as null.
  std::string text = "[";
  text += proposal ? CanonicalJSON(*proposal) : std::string("null");
  text += ",";
  text += CanvasOpsJSON(ops);
  text += "]";
  return HashText(text);
}

}  // namespace

// Looks at the list alone, without the canvas: added IDs must differ from one another, but whether
// an updated node exists is found out later, in ApprovalBaseline. The first failing operation
// refuses the whole list.
Status ValidateOps(const std::vector<ZadavuOp>& ops) {
  if (ops.empty() || ops.size() > 100) {
    return Fail(InvalidArgument("方案必须包含 1 到 100 项明确画布操作"));
  }
  ZX_RETURN_IF_ERROR(ValidateJSONText(CanvasOpsJSON(ops)));
  std::set<std::string> added;
  for (const ZadavuOp& op : ops) {
    if (op.type == "add_node") {
      if (op.id.empty() || !added.insert(op.id).second) {
        return Fail(InvalidArgument("新增节点必须使用不重复的稳定 ID"));
      }
      if (!capability::BuiltinRegistry().Resolve(op.node_type).second) {
        return Fail(InvalidArgument("该节点类型不在本期创作范围"));
      }
    } else if (op.type == "update_node") {
      if (op.id.empty()) return Fail(InvalidArgument("更新节点缺少 ID"));
      if (op.patch) {
        for (const auto& member : *op.patch) {
          if (std::find(std::begin(kPatchFields), std::end(kPatchFields), member.key()) ==
              std::end(kPatchFields)) {
            return Fail(InvalidArgument("方案包含不支持的节点更新字段"));
          }
        }
      }
    } else if (op.type == "connect_nodes") {
      if (op.id.empty() || op.from_node_id.empty() || op.to_node_id.empty()) {
        return Fail(InvalidArgument("连线必须有稳定 ID 和两个端点"));
      }
    } else if (op.type != "select_nodes") {
      return Fail(InvalidArgument("创作方案仅允许新增、连线、更新和选择节点"));
    }
  }
  return Ok();
}

// Records the old value of what each update_node would overwrite. For a node n1 with title "A" and
// no prompt, the patch {"title":"B","metadata":{"prompt":"x"}} gives
// {"id":"n1","title":"A","metadata":{"prompt":null}}. Two updates of one node give two entries,
// both with the values of the unchanged document.
Result<std::string> ApprovalBaseline(std::string_view document, const std::vector<ZadavuOp>& ops) {
  ZX_ASSIGN_OR_RETURN(json::object doc, ParseDocument(document));
  ZX_ASSIGN_OR_RETURN(auto nodes, DocumentObjects(doc.if_contains("nodes")));
  json::array entries;
  for (const ZadavuOp& op : ops) {
    if (op.type != "update_node") continue;
    auto found = nodes.find(op.id);
    if (found == nodes.end()) return Fail(Conflict("待修改节点不存在"));
    const json::object& node = *found->second;
    json::object entry;
    entry["id"] = op.id;
    if (op.patch) {
      for (const auto& member : *op.patch) {
        // Skipped here because metadata is merged key by key: copying the old object whole would
        // also record keys the update doesn't touch.
        if (member.key() == "metadata") continue;
        const json::value* old = node.if_contains(member.key());
        entry[member.key()] = old != nullptr ? *old : json::value(nullptr);
      }
    }
    const json::value* meta_value = node.if_contains("metadata");
    const json::object* meta =
        meta_value != nullptr && meta_value->is_object() ? &meta_value->get_object() : nullptr;
    json::object old_meta;
    // Notes the old value of one metadata key, with null for a key the node lacks. The patch's
    // metadata and the operation's own both feed old_meta, and a key named in both ends up there
    // once.
    auto keep = [&](std::string_view key) {
      const json::value* old = meta != nullptr ? meta->if_contains(key) : nullptr;
      old_meta[key] = old != nullptr ? *old : json::value(nullptr);
    };
    if (op.patch) {
      if (const json::value* pm = op.patch->if_contains("metadata"); pm && pm->is_object()) {
        for (const auto& member : pm->get_object()) keep(member.key());
      }
    }
    if (op.metadata) {
      for (const auto& member : *op.metadata) keep(member.key());
    }
    entry["metadata"] = std::move(old_meta);
    entries.emplace_back(std::move(entry));
  }
  json::value baseline = json::object{{"nodes", std::move(entries)}};
  ZX_RETURN_IF_ERROR(ValidateJSON(baseline));
  return CanonicalJSON(baseline);
}

// Returns false when a new approval is recorded and true when the command repeats the current one.
// With version 3 approved, version 4 is recorded, version 3 with the same hash is a repeat, and
// version 3 with another hash or version 2 is a state conflict. The run is changed in memory and
// not saved here.
Result<bool> Service::ApproveProposal(std::string_view user_id, model::CreationRun& run,
                                      const Repository& tx, TimePoint now,
                                      const Command& cmd) const {
  if (cmd.revision != run.revision || cmd.proposal_version <= 0) {
    return Fail(repository::kErrCreationStateChanged);
  }
  ZX_RETURN_IF_ERROR(ValidateOps(cmd.ops));
  if (cmd.proposal) ZX_RETURN_IF_ERROR(ValidateJSON(*cmd.proposal));
  // Runs ahead of the version comparison, so a repeated approval also fails once a referenced
  // resource is no longer ready.
  for (const ZadavuOp& op : cmd.ops) {
    const json::value* key = op.metadata ? op.metadata->if_contains("storageKey") : nullptr;
    std::string storage_key = StringValue(key);
    if (storage_key.empty()) continue;
    if (!storage_key.starts_with("resource:")) {
      return Fail(InvalidArgument("已有素材必须来自当前账号资源库"));
    }
    ZX_ASSIGN_OR_RETURN(model::Resource res,
                        repository::ResourceForUser(tx, user_id, storage_key.substr(9)));
    if (res.status != "ready") return Fail(InvalidArgument("已有素材尚未就绪"));
  }
  const std::string hash = ProposalHash(cmd.proposal, cmd.ops);
  if (cmd.proposal_version > run.approved_proposal_version) {
    // Submissions made under the previous approval are revoked before the run is touched, so a
    // failure here leaves its approval fields as they were.
    ZX_RETURN_IF_ERROR(repository::RevokeCreationSubmissions(tx, run.user_id, run.id));
    run.approved_operations_json = CanvasOpsJSON(cmd.ops);
    run.approved_proposal_version = cmd.proposal_version;
    run.approved_proposal_hash = hash;
    run.approved_at = now;
    // Cleared first because a run without a canvas takes no new baseline and would otherwise keep
    // that of the previous approval.
    run.approved_zadavu_json.clear();
    if (!run.zadavu_id.empty()) {
      ZX_ASSIGN_OR_RETURN(model::ZadavuProject canvas,
                          repository::ZadavuProjectForUser(tx, run.user_id, run.zadavu_id));
      ZX_ASSIGN_OR_RETURN(run.approved_zadavu_json, ApprovalBaseline(canvas.payload_json, cmd.ops));
    }
    return false;
  }
  if (cmd.proposal_version == run.approved_proposal_version && hash == run.approved_proposal_hash) {
    return true;
  }
  return Fail(repository::kErrCreationStateChanged);
}

Status Service::InvalidateProposal(model::CreationRun& run, const Repository& tx,
                                   const Command& cmd) const {
  if (cmd.revision != run.revision) return Fail(repository::kErrCreationStateChanged);
  ZX_RETURN_IF_ERROR(repository::RevokeCreationSubmissions(tx, run.user_id, run.id));
  // approved_proposal_version stays as it is. With the hash gone, a repeat of the withdrawn
  // version no longer matches, and a new approval needs a higher version.
  run.approved_at.reset();
  run.approved_proposal_hash.clear();
  run.approved_operations_json.clear();
  run.approved_zadavu_json.clear();
  return Ok();
}

}  // namespace zolvex::creation
