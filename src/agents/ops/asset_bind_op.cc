/*
 * Checks a request to bind a library asset's resource to a canvas node, then writes the binding in
 * a single commit. The checks run from arguments through asset, resource and media kind to canvas,
 * revision and node, and the first one that fails decides the error. The canvas is parsed into
 * memory, and the found node is edited in place there, so writing out the whole document carries
 * the change. No edit happens before the last check has passed, and the caller's expected revision
 * goes along with the commit.
 */
#include "agents/ops/asset_bind_op.h"

#include <algorithm>
#include <optional>

#include "agents/ops/error.h"
#include "agents/ops/media_ops.h"
#include "agents/ops/params.h"
#include "agents/ops/zadavu_ops.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::ops {

namespace asset_bind_internal {

// Fields pairs each parameter's JSON name with the member that receives it. An empty resource_id
// asks for the asset's sole resource, and expected_revision is optional so that a missing value
// differs from revision 0, which is valid.
struct BindAssetArgs {
  std::string zadavu_id;
  std::string node_id;
  std::string asset_id;
  std::string resource_id;
  std::optional<int64_t> expected_revision;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("nodeId", node_id);
    f("assetId", asset_id);
    f("resourceId", resource_id);
    f("expectedRevision", expected_revision);
  }
};

// The given reason and message are used for a missing row alone; other failures go through
// MapDomainError and keep their own meaning.
zolvex::Error ReadFailure(const zolvex::Error& e, std::string reason, std::string message) {
  if (IsNotFoundError(e)) return MakeError(kNotFound, std::move(reason), std::move(message));
  return MapDomainError(e);
}

// Lays the resource's reference and measurements over the node's metadata.
void WriteBoundMetadata(boost::json::object& node, const model::Asset& asset,
                        const model::Resource& res) {
  boost::json::value& slot = node["metadata"];
  // Indexing a missing key inserts null, so a node without metadata and one whose metadata is a
  // text both start from a new object here. An existing object keeps the keys this function does
  // not name.
  if (!slot.is_object()) slot = boost::json::object();
  boost::json::object& meta = slot.get_object();
  // Old measurements must go first, since those below are written only when positive. Without
  // this, a node of 640 by 360 bound to an audio resource of 0 by 0 would keep the old size.
  for (std::string_view key : {"width", "height", "naturalWidth", "naturalHeight", "durationMs"}) {
    meta.erase(key);
  }
  meta["assetId"] = asset.id;
  meta["storageKey"] = "resource:" + res.id;
  meta["content"] = "/api/resources/" + res.id + "/file";
  meta["nodeRole"] = "result";
  meta["resultOrigin"] = "library";
  meta["status"] = "success";
  meta["mimeType"] = res.mime_type;
  meta["bytes"] = res.size;
  if (res.width > 0) {
    meta["width"] = res.width;
    meta["naturalWidth"] = res.width;
  }
  if (res.height > 0) {
    meta["height"] = res.height;
    meta["naturalHeight"] = res.height;
  }
  if (res.duration_ms > 0) meta["durationMs"] = res.duration_ms;
  meta.erase("previewContent");
  meta.erase("fileUpload");
}

}  // namespace asset_bind_internal

Result<boost::json::value> OpZadavuNodeBindAsset(OpContext& ctx, std::string_view params) {
  using namespace asset_bind_internal;
  BindAssetArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  // Trimming serves the blank test alone: the lookups below get the ids as they were sent, so "
  // c1" passes here and is looked up with its blank.
  if (Trim(args.zadavu_id).empty() || Trim(args.node_id).empty() || Trim(args.asset_id).empty() ||
      !args.expected_revision || *args.expected_revision < 0) {
    return zolvex::Fail(InvalidArg("invalid_params", "画布、节点、素材和当前版本必填"));
  }
  if (ctx.domain == nullptr) {
    return zolvex::Fail(MakeError(kInternal, "op_domain_unavailable", "操作域绑定不可用"));
  }
  Domain& d = *ctx.domain;
  auto asset = d.OwnedAsset(ctx.user_id, args.asset_id);
  if (!asset) return zolvex::Fail(ReadFailure(asset.error(), "asset_not_found", "素材不存在"));
  auto ids = ReferencedMediaResourceIDs(asset->payload_json);
  if (!ids) return zolvex::Fail(InvalidArg("invalid_asset", "素材资源记录无效"));
  std::string resource_id = args.resource_id;
  if (resource_id.empty()) {
    // With no resource named, an asset that refers to none is refused just like one that refers to
    // several.
    if (ids->size() != 1) {
      return zolvex::Fail(
          InvalidArg("ambiguous_asset_resource", "素材没有唯一资源，请选择该素材中的 resourceId"));
    }
    resource_id = ids->front();
  }
  // Comes before the resource is read, so an id outside the asset is refused without revealing
  // whether such a resource exists.
  if (std::find(ids->begin(), ids->end(), resource_id) == ids->end()) {
    return zolvex::Fail(InvalidArg("asset_resource_mismatch", "资源不属于指定素材"));
  }
  auto res = d.OwnedReadyResource(ctx.user_id, resource_id);
  if (!res) return zolvex::Fail(ReadFailure(res.error(), "resource_not_found", "素材资源不存在"));
  const std::string& kind = asset->kind;
  if (kind != "image" && kind != "video" && kind != "audio") {
    return zolvex::Fail(InvalidArg("unsupported_asset_kind", "只能绑定图片、视频或音频素材"));
  }
  // The slash makes the whole type match, not just its start. "VIDEO/MP4" is lowered to
  // "video/mp4" and fits the kind "video"; the stored mime type keeps its spelling.
  if (!ToLowerAscii(res->mime_type).starts_with(kind + "/")) {
    return zolvex::Fail(InvalidArg("asset_resource_kind_mismatch", "素材类型与资源类型不一致"));
  }
  auto text = d.UserZadavuProject(ctx.user_id, args.zadavu_id);
  if (!text) return zolvex::Fail(MapDomainError(text.error()));
  auto doc = ParseJsonObject(*text);
  if (!doc) return zolvex::Fail(AsError(doc.error()));
  const int64_t current = ZadavuRevision(*doc);
  // Answers a stale caller with the current revision, so it can read again and retry.
  if (current != *args.expected_revision) {
    return zolvex::Fail(MakeError(kConflict, "revision_conflict", "画布已变化，请重新读取",
                                  boost::json::object{{"currentRevision", current}}));
  }
  // Points into doc, so edits through it reach the text that is committed. It stays valid as long
  // as the nodes array is not resized.
  boost::json::object* node = nullptr;
  if (auto* nodes = doc->if_contains("nodes"); nodes && nodes->is_array()) {
    for (auto& n : nodes->get_array()) {
      if (n.is_object() && JsonString(n.get_object(), "id") == args.node_id) {
        node = &n.get_object();
        break;
      }
    }
  }
  if (node == nullptr)
    return zolvex::Fail(MakeError(kNotFound, "node_not_found", "节点不属于指定画布"));
  if (JsonString(*node, "type") != kind) {
    return zolvex::Fail(InvalidArg("node_kind_mismatch", "素材与参考节点类型不一致"));
  }
  // An empty taskId counts as no task, and so does metadata that is no object.
  if (const auto* meta = JsonFind(*node, "metadata"); meta && meta->is_object()) {
    auto task = JsonString(meta->get_object(), "taskId");
    if (task && !task->empty()) {
      return zolvex::Fail(MakeError(kPreconditionFailed, "node_has_task",
                                    "请使用独立参考节点，不覆盖已有任务节点"));
    }
  }
  WriteBoundMetadata(*node, *asset, *res);
  // A copy of the node exactly as it is committed, kept for the answer, which then needs no second
  // read of the canvas.
  boost::json::object bound = *node;
  auto committed = d.CommitUserZadavuDocument(ctx.user_id, args.zadavu_id, *args.expected_revision,
                                              WriteJson(*doc));
  if (!committed) return zolvex::Fail(MapDomainError(committed.error()));
  return boost::json::object{{"zadavuId", args.zadavu_id}, {"nodeId", args.node_id},
                             {"assetId", asset->id},       {"resourceId", res->id},
                             {"node", std::move(bound)},   {"revision", committed->revision},
                             {"referenceBound", true}};
}

}  // namespace zolvex::ops
