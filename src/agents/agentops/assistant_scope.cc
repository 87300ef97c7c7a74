/*
 * Decides whether one assistant turn may see or run an operation. Allows first demands a bound
 * canvas and an operation visible in the turn's mode, then settles the call by the operation's
 * flags or by its id, using the sets and callbacks filled in on the scope. The order of the checks
 * matters: the first that answers wins, and an operation that no branch settles is refused at the
 * end.
 */
#include "agents/agentops/assistant_scope.h"

#include <boost/json.hpp>
#include <map>

#include "agents/ops/error.h"
#include "agents/ops/registry.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::agentops {
namespace {

namespace bj = boost::json;

// The parameters the check reads, each as text ("" when absent or of
// another type).
struct ScopeParams {
  std::string zadavu_id, node_id, asset_id, task_id, skill_id, version_id, content_hash;
  SkillPin Pin() const { return {skill_id, version_id, content_hash}; }
};

// Blank, malformed or non-object input gives empty fields, not an error, so the refusal comes from
// the id checks: "not json" for zadavu.get leaves an empty canvas id, which ZadavuAllowed rejects.
ScopeParams DecodeScopeParams(std::string_view params) {
  ScopeParams p;
  if (Trim(params).empty()) return p;
  auto parsed = ParseJson(params);
  if (!parsed || !parsed->is_object()) return p;
  const bj::object& o = parsed->as_object();
  auto text = [&](std::string_view key) {
    const bj::value* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  p.zadavu_id = text("zadavuId");
  p.node_id = text("nodeId");
  p.asset_id = text("assetId");
  p.task_id = text("taskId");
  p.skill_id = text("skillId");
  p.version_id = text("versionId");
  p.content_hash = text("contentHash");
  return p;
}

Status Deny(std::string message) {
  return Fail(ops::MakeError(ops::kPermissionDenied, "scope_denied", std::move(message)));
}

// The operations that are still checked by pin or by name outside canvas mode. Running a script
// counts too, so it needs its pin even under full access.
bool IsSkillRead(std::string_view op) {
  return op == "skill.get" || op == "skill.file" || op == "skill.catalog" ||
         op == "skill.script.run";
}

}  // namespace

std::string AssistantScope::Mode() const {
  return permission_mode.empty() ? std::string(kPermissionCanvas) : permission_mode;
}

bool AssistantScope::Visible(std::string_view op_id) const {
  const ops::Op* op = registry_ != nullptr ? registry_->Find(op_id) : nullptr;
  if (op == nullptr) return false;
  return op->AssistantVisible(Mode());
}

bool AssistantScope::ZadavuAllowed(std::string_view id_in) const {
  std::string id = Trim(id_in);
  return !id.empty() && (id == zadavu_id || zadavu_ids.contains(id));
}

bool AssistantScope::ProjectReferenceAllowed(std::string_view kind, std::string_view id) const {
  return !id.empty() && project_reference && project_reference(kind, id).has_value();
}

Status AssistantScope::Allows(std::string_view op_id, std::string_view params) const {
  if (Trim(zadavu_id).empty()) return Deny("当前会话没有绑定画布");
  if (!Visible(op_id)) return Deny("本轮助手权限不允许该操作");
  // Not null: Visible has just found the same id in the same registry.
  const ops::Op* op = registry_->Find(op_id);
  const ScopeParams p = DecodeScopeParams(params);
  const std::string mode = Mode();
  // Compared untrimmed: " z1 " is not the current canvas here, although ZadavuAllowed trims it and
  // lets it be read.
  const bool same_canvas = p.zadavu_id == zadavu_id;
  // Outside canvas mode visibility alone settles everything but the skill operations, so a
  // read-only turn may read a canvas it never referenced.
  if (mode != kPermissionCanvas) {
    if (!IsSkillRead(op_id)) return Ok();
  } else if (!op->read_only && op->scope == "zadavu" && op_id != "skill.script.run") {
    // Canvas changes are settled by the canvas id alone. Scripts are kept out of this branch so
    // that their pin is still checked below.
    if (same_canvas) return Ok();
    return Deny("只能修改当前画布");
  }

  if (op_id == "task.get") {
    if (task_ids.contains(Trim(p.task_id))) return Ok();
    return Deny("这个任务与当前画布无关");
  }
  if (op_id == "asset.get") {
    if (asset_ids.contains(Trim(p.asset_id)) || ProjectReferenceAllowed("asset", p.asset_id)) {
      return Ok();
    }
    return Deny("这个素材与当前画布无关，也没有被本次对话引用");
  }
  if (op_id == "zadavu.get") {
    if (ZadavuAllowed(p.zadavu_id) || ProjectReferenceAllowed("zadavu", p.zadavu_id)) {
      return Ok();
    }
    return Deny("只能读取当前画布或已在界面里引用的画布");
  }
  if (op_id == "skill.get" || op_id == "skill.file") {
    SkillPin pin = p.Pin();
    // All three parts of a pin must match; the same version with another content hash is a
    // different pin.
    if (skill_pins.contains(pin) || (skill_installed && skill_installed(pin))) return Ok();
    return Deny("只能读取本对话选择或已安装的技能版本");
  }
  if (op_id == "media.check" || op_id == "media.review" || op_id == "media.inspect" ||
      op_id == "media.overview") {
    if (!same_canvas) return Deny("只能检查当前画布关联的媒体");
    // Exactly one of node and asset may be named. Node "n" with asset "a1" is refused even when
    // "a1" is linked to the canvas.
    const bool node = !Trim(p.node_id).empty();
    const std::string asset = Trim(p.asset_id);
    if (node && asset.empty()) return Ok();
    if (!node && !asset.empty() &&
        (asset_ids.contains(asset) || ProjectReferenceAllowed("asset", asset))) {
      return Ok();
    }
    return Deny("这个媒体未关联到当前画布或本次对话");
  }
  if (op_id == "model.catalog" || op_id == "skill.catalog" || op_id == "skill.market.get" ||
      op_id == "skill.market.file" || op_id == "skill.market.search") {
    return Ok();
  }
  if (op_id == "skill.script.run") {
    if (mode == kPermissionReadOnly) return Deny("本轮助手只能读取，不能运行技能脚本");
    if (mode == kPermissionCanvas && !same_canvas) return Deny("只能在当前画布运行技能脚本");
    // An installed skill may be read, but only one pinned in this turn may run its scripts.
    if (!skill_pins.contains(p.Pin())) return Deny("请先加载或选用该技能，再运行它的脚本");
    return Ok();
  }
  if (op_id == "project.media.search" || op_id == "project.zadavu.search") {
    if (same_canvas) return Ok();
    return Deny("只能搜索当前画布所属项目");
  }
  if (op_id == "skill.publish.status") {
    if (same_canvas) return Ok();
    return Deny("只能查看当前画布准备的投稿");
  }
  // When registered as read_only, this operation passes over the canvas change branch above, so
  // its canvas is checked here.
  if (op_id == "zadavu.generation.propose") {
    if (same_canvas) return Ok();
    return Deny("只能修改当前画布");
  }
  return Deny("内置助手不能调用该操作");
}

}  // namespace zolvex::agentops
