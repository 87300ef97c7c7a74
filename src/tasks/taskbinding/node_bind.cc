/*
 * Turns one output of a succeeded task into a patch for a canvas node and has the node port write
 * it. Bind trims its arguments, loads the task, checks owner, status, canvas, node and key in that
 * order, and then builds the patch from the saved text or from the delivered asset and resource.
 * The write comes last, so a refused check leaves the canvas untouched, and it is repeated only
 * while the port answers "stale_revision". Nothing is kept between calls; data passes along in
 * local values and the patch.
 */
#include "tasks/taskbinding/node_bind.h"

#include <boost/json.hpp>
#include <utility>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "store/locator/locators.h"
#include "tasks/task/output_identity.h"
#include "tasks/task/output_placement.h"

namespace zolvex::taskbinding {
namespace {

namespace json = boost::json;

// Counts the first attempt too, so at most three repeats follow it.
constexpr int kBindCalls = 4;

// Returning std::unexpected instead of a Result lets the same helper serve functions with
// different Result types.
std::unexpected<Error> Refuse(int status, std::string reason, std::string message) {
  return Fail(BindError(status, std::move(reason), std::move(message)));
}

// The match is exact after trimming, case included; any other type goes down the media path in
// Bind.
bool IsTextTask(std::string_view type) {
  const std::string t = Trim(type);
  return t == "zadavu_text" || t == "text_replay";
}

// Takes the patch with its identity fields already filled and adds the content. A text task has a
// single result, hence the index limit.
Result<NodePatch> TextPatch(const model::Task& t, NodePatch base, int64_t output_index) {
  if (output_index != 0) return Refuse(400, "invalid_params", "文本任务只能绑定 outputIndex 0");
  DurableText text = ReadDurableText(t.result_json);
  // Tested before `any`, because an unreadable result also has any == false and would otherwise be
  // reported as merely not ready.
  if (text.unreadable) {
    return Refuse(412, "delivery_unreadable", "任务结果无法读取，不能绑定到画布");
  }
  if (!text.any) return Refuse(412, "output_not_ready", "文本任务还没有可绑定的结果");
  base.media_type = "text";
  // May be empty: a result holding only rows or a storyboard passes the check above and binds
  // without text.
  base.content = std::move(text.text);
  base.storyboard = std::move(text.storyboard);
  return base;
}

// DurableMediaOutput does the checking; this only copies its answer into the patch. For resource
// "r1" the storage key is "resource:r1" and the content "/api/resources/r1/file".
Result<NodePatch> MediaPatch(const Ports& p, const model::Task& t, std::string_view user,
                             NodePatch base, int64_t output_index) {
  ZX_ASSIGN_OR_RETURN(DurableOutput out, DurableMediaOutput(p, t, user, output_index, "画布"));
  base.media_type = std::move(out.media_type);
  base.asset_id = std::move(out.asset_id);
  base.resource_id = out.resource.id;
  base.storage_key = "resource:" + out.resource.id;
  base.content = "/api/resources/" + out.resource.id + "/file";
  base.mime_type = out.resource.mime_type;
  base.bytes = out.resource.size;
  base.width = out.resource.width;
  base.height = out.resource.height;
  base.duration_ms = out.resource.duration_ms;
  base.smart_erase_subtitles = ExtractSmartEraseSubtitles(t.result_json);
  return base;
}

// The first of the keys whose value is a string with non-blank content,
// untrimmed.
std::string FirstNonBlank(const json::object& o, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const json::value* v = o.if_contains(k);
    // A blank or non-string value falls through to the next key: {"origin_text":"
    // ","originText":"hi"} gives "hi".
    if (v && v->is_string() && !Trim(v->get_string()).empty()) return std::string(v->get_string());
  }
  return "";
}

}  // namespace

// Follows the output record to its resource and then to its asset, and holds both against the
// record's resource id. `user` is compared as it stands with trimmed owners, so the caller must
// pass it already trimmed.
Result<DurableOutput> DurableMediaOutput(const Ports& p, const model::Task& t,
                                         std::string_view user, int64_t output_index,
                                         std::string_view where) {
  const std::string tail = "，不能绑定到" + std::string(where);
  ZX_ASSIGN_OR_RETURN(std::vector<task::CanonicalOutput> outputs, p.generation_outputs(t.id));
  const task::CanonicalOutput* out = nullptr;
  // Matched by the record's own index, not its position in the vector; the first match wins if two
  // share an index.
  for (const task::CanonicalOutput& o : outputs) {
    if (o.output_index == output_index) {
      out = &o;
      break;
    }
  }
  if (out == nullptr) return Refuse(412, "output_not_ready", "任务产物尚未交付" + tail);
  const std::string asset_id = Trim(out->materialized_asset_id);
  const std::string resource_id = Trim(out->resource_id);
  // The recorded error code becomes the refusal's reason, so "persist_failed" reaches the caller
  // as such. It counts only without an asset id; a record with both goes on to the checks below.
  if (!Trim(out->materialization_error_code).empty() && asset_id.empty()) {
    return Refuse(412, out->materialization_error_code, "任务产物不可用" + tail);
  }
  if (asset_id.empty() || resource_id.empty()) {
    return Refuse(412, "output_not_ready", "任务产物尚未就绪" + tail);
  }
  ZX_ASSIGN_OR_RETURN(std::optional<model::Resource> resource,
                      p.owned_ready_resource(user, resource_id));
  // The status is checked again here, so the result does not depend on the port filtering for
  // ready resources.
  if (!resource || Trim(resource->id).empty() || resource->status != "ready") {
    return Refuse(412, "resource_not_ready", "任务资源未就绪" + tail);
  }
  if (Trim(resource->user_id) != user) {
    return Refuse(403, "resource_foreign", "任务资源不属于当前用户");
  }
  if (Trim(resource->id) != resource_id) {
    return Refuse(412, "resource_mismatch", "任务资源与产物记录不一致" + tail);
  }
  ZX_ASSIGN_OR_RETURN(std::optional<model::Asset> asset, p.owned_asset(user, asset_id));
  if (!asset || Trim(asset->id).empty()) {
    return Refuse(412, "output_not_ready", "任务素材尚未就绪" + tail);
  }
  if (Trim(asset->user_id) != user) return Refuse(403, "asset_foreign", "任务素材不属于当前用户");
  // An unreadable payload yields "", which cannot match because resource_id is known to be
  // non-empty by now.
  if (AssetResourceID(*asset) != resource_id) {
    return Refuse(412, "resource_mismatch", "任务素材未指向本次产物资源" + tail);
  }
  DurableOutput d;
  d.media_type = Trim(out->media_type);
  if (d.media_type.empty()) d.media_type = Trim(resource->kind);
  d.asset_id = out->materialized_asset_id;
  // Moved only after its kind has been read for the media type fallback.
  d.resource = std::move(*resource);
  return d;
}

// A blank result is not an error: it leaves both `any` and `unreadable` false. Only content that
// fails to parse sets `unreadable`.
DurableText ReadDurableText(std::string_view result_json) {
  DurableText out;
  if (Trim(result_json).empty()) return out;
  auto doc = ParseJsonObject(result_json);
  if (!doc) {
    out.unreadable = true;
    return out;
  }
  if (const json::value* t = doc->if_contains("text"); t && t->is_string()) {
    out.text = Trim(t->get_string());
  }
  // Any non-null "rows", even an empty array, makes the storyboard and takes precedence over a
  // "storyboard" key. {"rows":[{"shot":1}],"title":"A"} gives a board with both keys, empty text
  // and any == true.
  if (const json::value* rows = doc->if_contains("rows"); rows && !rows->is_null()) {
    json::object board{{"rows", *rows}};
    if (const json::value* title = doc->if_contains("title")) board["title"] = *title;
    out.storyboard = std::move(board);
    out.any = true;
    return out;
  }
  if (const json::value* b = doc->if_contains("storyboard"); b && b->is_object()) {
    out.storyboard = b->get_object();
  }
  // An empty storyboard object still counts as a result, since only its presence is tested.
  out.any = !out.text.empty() || out.storyboard.has_value();
  return out;
}

AppError BindError(int status, std::string reason, std::string message) {
  AppError e;
  e.status = status;
  e.code = status;
  e.reason = std::move(reason);
  e.message = std::move(message);
  return e;
}

// Once "data" is an object it decides alone: a key that yields no id passes to the next, but
// "coverUrl" is not consulted afterwards.
std::string AssetResourceID(const model::Asset& asset) {
  auto doc = ParseJsonObject(asset.payload_json);
  if (!doc) return "";
  if (const json::value* data = doc->if_contains("data"); data && data->is_object()) {
    for (std::string_view key : {"storageKey", "url", "dataUrl"}) {
      const json::value* v = data->get_object().if_contains(key);
      if (v && v->is_string()) {
        if (std::string id = locator::ResourceID(v->get_string()); !id.empty()) return id;
      }
    }
    return "";
  }
  const json::value* cover = doc->if_contains("coverUrl");
  return cover && cover->is_string() ? locator::ResourceID(cover->get_string()) : "";
}

// Each missing or malformed level ends in nullopt rather than an error, so absent subtitles never
// stop a media bind.
std::optional<json::object> ExtractSmartEraseSubtitles(std::string_view result_json) {
  if (Trim(result_json).empty()) return std::nullopt;
  auto doc = ParseJsonObject(result_json);
  if (!doc) return std::nullopt;
  const json::value* meta = doc->if_contains("metadata");
  if (!meta || !meta->is_object()) return std::nullopt;
  const json::value* subs = meta->get_object().if_contains("subtitles");
  if (!subs || !subs->is_object() || subs->get_object().empty()) return std::nullopt;
  const json::object& s = subs->get_object();
  const std::string origin = FirstNonBlank(s, {"origin_text", "originText"});
  const std::string translated = FirstNonBlank(s, {"translated_text", "translatedText"});
  if (origin.empty() && translated.empty()) return std::nullopt;
  json::object out;
  const json::value* format = s.if_contains("format");
  // Only "vtt" is recognised, in any case and with blanks around it; "ass" or a missing format
  // becomes "srt".
  const bool vtt =
      format && format->is_string() && ToLowerAscii(Trim(format->get_string())) == "vtt";
  out["format"] = vtt ? "vtt" : "srt";
  // The output uses the camelCase key whichever spelling was read. The texts keep their outer
  // blanks, while the language is trimmed.
  if (!origin.empty()) out["originText"] = origin;
  if (!translated.empty()) out["translatedText"] = translated;
  if (std::string lang = Trim(FirstNonBlank(s, {"target_lang", "targetLang"})); !lang.empty()) {
    out["targetLang"] = lang;
  }
  return out;
}

Result<Receipt> Bind(const Ports* ports, std::string_view user_id, std::string_view zadavu_id,
                     std::string_view task_id, std::string_view node_id, int64_t output_index,
                     std::string_view effect_key) {
  if (ports == nullptr) return Refuse(400, "bind_ports_unavailable", "绑定端口不可用");
  const std::string user = Trim(user_id);
  const std::string zadavu = Trim(zadavu_id);
  const std::string task_key = Trim(task_id);
  const std::string node = Trim(node_id);
  std::string key = Trim(effect_key);
  if (user.empty()) return Refuse(400, "missing_scope", "缺少用户/工作区作用域");
  if (zadavu.empty() || task_key.empty() || node.empty()) {
    return Refuse(400, "invalid_params", "zadavuId、taskId、nodeId 必填");
  }
  if (output_index < 0) return Refuse(400, "invalid_params", "outputIndex 无效");

  ZX_ASSIGN_OR_RETURN(std::optional<model::Task> found, ports->task(user, task_key));
  if (!found || Trim(found->id).empty()) return Refuse(404, "task_not_found", "任务不存在");
  const model::Task& t = *found;
  // Comes before the status check, so a foreign task answers the same 403 whatever state it is in.
  if (Trim(t.user_id) != user) return Refuse(403, "task_foreign", "任务不属于当前用户");
  if (t.status != "succeeded") {
    return Refuse(412, "task_not_succeeded", "只有成功的任务才能绑定到画布");
  }
  // A task without a project id is accepted on any canvas.
  if (const std::string project = Trim(t.project_id); !project.empty() && project != zadavu) {
    return Refuse(409, "zadavu_mismatch", "任务不属于这块画布");
  }
  const std::string target = Trim(task::OutputBinding(output_index, t).node_id);
  // Refused here because an empty target would otherwise count as "no fixed node" further down.
  if (!task::SeedreamOutputRoot(t).empty() && target.empty()) {
    return Refuse(400, "invalid_params", "outputIndex 无效");
  }
  const std::vector<std::string> frozen = task::FrozenOutputNodeIDs(t);
  std::string expected = target;
  // A frozen list replaces the target found above. With two entries, index 2 leaves `expected`
  // empty and is refused, not treated as unrestricted. The index is known to be non-negative, so
  // the cast keeps its value.
  if (!frozen.empty()) {
    expected = output_index < static_cast<int64_t>(frozen.size())
                   ? Trim(frozen[static_cast<size_t>(output_index)])
                   : "";
    if (expected.empty()) return Refuse(409, "node_mismatch", "产物未指定画布节点");
  }
  // An empty `expected` means the task named no node, and then any node may take the output.
  if (!expected.empty() && expected != node) {
    return Refuse(409, "node_mismatch", "只能绑定到任务原先指定的节点");
  }
  // The key follows from task, node and index alone, as in "attach-node:t1:n1:0", so repeating a
  // bind sends the same key. A caller's key can only confirm it.
  const std::string canonical = task::AttachNodeEffectKey(task_key, node, output_index);
  if (!key.empty() && key != canonical) {
    return Refuse(400, "effect_identity_mismatch", "操作身份必须是 attach-node:任务:节点:输出序号");
  }
  key = canonical;

  NodePatch base;
  base.zadavu_id = zadavu;
  base.node_id = node;
  base.task_id = task_key;
  base.output_index = output_index;
  base.effect_key = key;
  ZX_ASSIGN_OR_RETURN(NodePatch patch,
                      IsTextTask(t.type)
                          ? TextPatch(t, std::move(base), output_index)
                          : MediaPatch(*ports, t, user, std::move(base), output_index));

  // Result needs a starting value; the first pass of the loop replaces it.
  Result<NodeBindResult> written = Fail("node bind was not attempted");
  for (int call = 0; call < kBindCalls; ++call) {
    written = ports->bind_existing_node(user, patch);
    if (written) break;
    const AppError* refusal = FindAppError(written.error());
    // An error without an AppError, or with another reason, ends the loop at once. Each repeat
    // sends the same patch, as it holds nothing that depends on the canvas revision.
    if (refusal == nullptr || refusal->reason != "stale_revision") break;
  }
  if (!written) return Fail(std::move(written).error());

  Receipt r;
  r.applied = true;
  r.zadavu_id = zadavu;
  r.node_id = node;
  r.task_id = task_key;
  r.output_index = output_index;
  r.effect_key = key;
  // Content fields are those of the patch that was sent; the revision and the node come from the
  // port's answer.
  r.media_type = patch.media_type;
  r.asset_id = patch.asset_id;
  r.resource_id = patch.resource_id;
  r.storage_key = patch.storage_key;
  r.content = patch.content;
  r.revision = written->revision;
  r.already_bound = patch.already_bound;
  r.node = std::move(written->node);
  r.also_changed = std::move(written->also_changed);
  return r;
}

}  // namespace zolvex::taskbinding
