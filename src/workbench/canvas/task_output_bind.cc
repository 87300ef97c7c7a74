/*
 * Puts a finished task's output into the canvas node that waits for it. BindTaskOutputOnce loads
 * the document, finds the node, decides whether the node may take this result, edits its metadata,
 * runs a media repair over the whole document and saves against the revision it loaded;
 * BindTaskOutputToExistingNode wraps that pass in the conflict retry. A node qualifies by holding
 * the same task id or by passing one of the three CanBind checks, and one that already shows the
 * output is returned without a save. The free functions work on decoded JSON alone and store
 * nothing.
 */
#include "workbench/canvas/task_output_bind.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "workbench/canvas/errors.h"
#include "workbench/canvas/graph_edits.h"
#include "workbench/canvas/image_history.h"
#include "workbench/canvas/revision_retry.h"
#include "workbench/canvas/service.h"

namespace zolvex::canvas {

namespace json = boost::json;

namespace {

std::string TrimmedMetaString(const json::object& meta, std::string_view key) {
  const json::value* v = meta.if_contains(key);
  return v && v->is_string() ? Trim(v->as_string()) : std::string();
}

void EraseBindKeys(json::object& meta, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) meta.erase(k);
}

bool IsBatchRootMeta(const json::object& meta) {
  const json::value* v = meta.if_contains("isBatchRoot");
  // Only a JSON true counts; the text "true" or the number 1 does not.
  return v && v->is_bool() && v->as_bool();
}

// A key the empty-node rules read as showing a task or media: anything but
// null or the empty string.
bool HoldsBindValue(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return false;
  // Strings are not trimmed here, so " " counts as a value, as do 0, false and {}.
  return !(v->is_string() && v->as_string().empty());
}

// The details carry the revision of the document the refusal was judged on.
AppError NodeRefusal(int status, std::string reason, std::string message, int64_t revision) {
  AppError e;
  e.status = status;
  e.code = 0;  // the envelope shows the status
  e.reason = std::move(reason);
  e.message = std::move(message);
  e.details = std::make_shared<const json::object>(json::object{{"revision", revision}});
  return e;
}

}  // namespace

// Returns a copy, so edits reach the node only when the caller stores them back. Metadata held as
// JSON text is parsed; text that does not parse gives an empty object, the same as no metadata.
json::object NodeMetadata(const json::object& node) {
  const json::value* v = node.if_contains("metadata");
  if (v && v->is_object()) return v->as_object();
  if (v && v->is_string()) {
    auto parsed = ParseJsonObject(v->as_string());
    if (parsed) return std::move(*parsed);
  }
  return {};
}

json::object CloneNode(const json::object& node) {
  // json::object copies deeply; the node shares nothing with its copy.
  return node;
}

int64_t ZadavuRevisionValue(const json::object& doc) {
  const json::value* v = doc.if_contains("revision");
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) {
    uint64_t u = v->as_uint64();
    // A value above INT64_MAX becomes 0 instead of turning negative in the cast.
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  if (v->is_double()) {
    double d = v->as_double();
    // The bound lies just under 2^63, about 9.223e18, because casting a double outside the int64
    // range is undefined. A fraction is cut off: 7.9 reads as 7.
    return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  if (v->is_string()) {
    auto parsed = ParseJson(v->as_string());
    // The text "12" reads as 12, while "12.0" parses to a double and gives 0.
    if (parsed && parsed->is_int64()) return parsed->as_int64();
  }
  return 0;
}

std::vector<std::string> EffectKeyList(const json::value* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const json::value& e : v->as_array()) {
    // Trim only decides whether an entry is blank; the entry is returned as stored, so later
    // comparisons are exact and " k " is not "k".
    if (e.is_string() && !Trim(e.as_string()).empty()) out.emplace_back(e.as_string());
  }
  return out;
}

// Stored order is kept and a new key goes last: ["a", 5, ""] with "b" gives ["a", "b"]. A key
// already present is not added twice.
json::array AppendEffectKey(const json::value* current, std::string_view key) {
  json::array out;
  bool present = false;
  for (const std::string& k : EffectKeyList(current)) {
    present = present || k == key;
    out.emplace_back(k);
  }
  if (!present) out.emplace_back(key);
  return out;
}

void ApplyGenerationBindMetadata(json::object& meta, const TaskOutputBind& b) {
  // Settled before the metadata changes, since both history steps below depend on it. The outgoing
  // image must be read here, while the old content and storage keys are still in place.
  const bool files_history = b.media_type == "image" && !IsBatchRootMeta(meta);
  json::array history;
  if (files_history) {
    // The image leaving the node, kept aside until the new one is written.
    std::optional<json::object> outgoing = BuildOutgoingHistoryEntryForBind(meta, b.task_id);
    history =
        UpsertImageHistorySlice(meta.if_contains("imageHistory"), outgoing ? &*outgoing : nullptr,
                                false, meta.if_contains("imageHistoryRemovedIds"));
  }
  if (b.media_type == "video") {
    // The storage key decides when the bind has one, and content is compared only without it. If
    // the bind has neither, the video counts as unchanged and its facts stay.
    const bool changed =
        !b.storage_key.empty()
            ? b.storage_key != TrimmedMetaString(meta, "storageKey")
            : !b.content.empty() && b.content != TrimmedMetaString(meta, "content");
    if (changed) {
      // The writes below skip values the bind lacks, so old facts have to go first. Otherwise a
      // new video with width 0 would keep the naturalWidth of the one it replaces.
      EraseBindKeys(
          meta, {"previewContent", "videoPreview", "naturalWidth", "naturalHeight", "durationMs",
                 "hasAudio", "bytes", "mimeType", "outputParameterWarning", "smartEraseSubtitles"});
    }
  }
  // From here an empty text or a number that is not positive means the bind has no value, and the
  // held one stays.
  if (!b.content.empty()) meta["content"] = b.content;
  if (!b.storage_key.empty()) meta["storageKey"] = b.storage_key;
  if (!b.asset_id.empty()) meta["assetId"] = b.asset_id;
  if (!b.mime_type.empty()) meta["mimeType"] = b.mime_type;
  if (b.bytes > 0) meta["bytes"] = b.bytes;
  if (b.width > 0) meta["naturalWidth"] = b.width;
  if (b.height > 0) meta["naturalHeight"] = b.height;
  if (b.duration_ms > 0) meta["durationMs"] = b.duration_ms;
  if (!b.media_type.empty() && b.media_type != "text") {
    meta["nodeRole"] = "result";
    meta["resultOrigin"] = "generated";
  }
  if (b.storyboard) {
    json::object merged;
    if (const json::value* old = meta.if_contains("storyboard"); old && old->is_object())
      merged = old->as_object();
    // The merge is one level deep: {"a":1,"b":2} with {"b":3} gives {"a":1,"b":3}, and a nested
    // object is replaced whole.
    for (const auto& kv : *b.storyboard) merged[kv.key()] = kv.value();
    meta["storyboard"] = std::move(merged);
  }
  if (b.smart_erase_subtitles && !b.smart_erase_subtitles->empty())
    meta["smartEraseSubtitles"] = *b.smart_erase_subtitles;
  meta["status"] = "success";
  meta["taskId"] = b.task_id;
  if (!b.task_type.empty()) meta["taskType"] = b.task_type;

  if (files_history) {
    // The new output enters even when the user removed it once, and its
    // facts replace those of an older entry of the same image.
    std::optional<json::object> entry = BuildHistoryEntryFromPatch(meta, b);
    // The entry was built after the new output entered the metadata, and it is added to the list
    // that already took in the outgoing image.
    json::value kept(std::move(history));
    json::array filed = UpsertImageHistorySlice(&kept, entry ? &*entry : nullptr, true);
    if (!filed.empty()) meta["imageHistory"] = std::move(filed);
  }

  meta["taskStatus"] = "succeeded";
  meta["taskProgress"] = 100;
  meta.erase("taskStage");
  meta["taskOutcome"] =
      json::object{{"phase", "ready"}, {"regenerate", "allowed"}, {"reason", "result_ready"}};
  // HasStaleGenerationOutcome looks for the first three of these keys and accepts only the ready
  // and allowed outcome set above. If one were left, AlreadyBound would stay false and each repeat
  // of the bind would save again.
  EraseBindKeys(meta, {"taskOutcomeSource", "generationFailure", "generationPreflightError",
                       "errorDetails", "generationErrorCode", "resourceReloadAvailable",
                       "failedPromptFingerprint", "failedInputFingerprint"});
  if (!Trim(b.effect_key).empty())
    meta["generationEffectKeys"] =
        AppendEffectKey(meta.if_contains("generationEffectKeys"), b.effect_key);
}

bool HasStaleGenerationOutcome(const json::object& meta) {
  // A missing or null outcome is not stale; any other value that is not an object is.
  if (const json::value* o = meta.if_contains("taskOutcome"); o && !o->is_null()) {
    if (!o->is_object()) return true;
    if (TrimmedMetaString(o->as_object(), "phase") != "ready" ||
        TrimmedMetaString(o->as_object(), "regenerate") != "allowed")
      return true;
  }
  for (std::string_view k : {"taskOutcomeSource", "generationFailure", "generationPreflightError"})
    if (meta.contains(k)) return true;
  return false;
}

// Compares only the fields the bind carries; an empty one cannot make the answer false. True lets
// a repeated delivery end without a save or a new revision.
bool AlreadyBound(const json::object& meta, const TaskOutputBind& b) {
  if (!Trim(b.effect_key).empty()) {
    const std::vector<std::string> keys = EffectKeyList(meta.if_contains("generationEffectKeys"));
    if (std::find(keys.begin(), keys.end(), b.effect_key) == keys.end()) return false;
  }
  if (!b.asset_id.empty() && TrimmedMetaString(meta, "assetId") != b.asset_id) return false;
  if (!b.storage_key.empty() && TrimmedMetaString(meta, "storageKey") != b.storage_key)
    return false;
  if (!b.content.empty() && TrimmedMetaString(meta, "content") != b.content) return false;
  const bool success = TrimmedMetaString(meta, "status") == "success";
  if (b.storyboard && !success) return false;
  if (b.smart_erase_subtitles && !b.smart_erase_subtitles->empty()) {
    const json::value* v = meta.if_contains("smartEraseSubtitles");
    if (!v || v->is_null()) return false;
  }
  // The node's id is trimmed as well, because the bind stores the task id just as it was given.
  return !HasStaleGenerationOutcome(meta) && success &&
         TrimmedMetaString(meta, "taskId") == Trim(b.task_id);
}

bool CanBindEmptyRenderNode(const json::object& node, const TaskOutputBind& b) {
  if (!b.allow_empty_video || b.media_type != "video") return false;
  const json::value* type = node.if_contains("type");
  if (!type || !type->is_string() || Trim(type->as_string()) != "video") return false;
  const json::object meta = NodeMetadata(node);
  for (std::string_view k :
       {"taskId", "content", "storageKey", "assetId", "resourceId", "url", "dataUrl"}) {
    // Both levels are checked: a url on the node itself refuses the bind even when the metadata is
    // empty.
    if (HoldsBindValue(node, k) || HoldsBindValue(meta, k)) return false;
  }
  return true;
}

bool CanBindPendingVideoNode(const json::object& node, const TaskOutputBind& b) {
  // The empty test matters: without it, a bind with no operation would match a node that has none,
  // as both read "".
  if (b.pending_client_operation_id.empty() ||
      b.pending_client_operation_id !=
          TrimmedMetaString(NodeMetadata(node), "taskClientOperationId"))
    return false;
  // The matching operation takes the place of the caller's allow_empty_video, set on a copy so
  // that the caller's bind is unchanged. The node must still be a video node with no task or
  // media.
  TaskOutputBind vouched = b;
  vouched.allow_empty_video = true;
  return CanBindEmptyRenderNode(node, vouched);
}

// A node the page marked as waiting for this very request (its operation
// stored with the node before the request went out) takes the result even
// though the link to the task it got was never saved: the page went away,
// or was reloaded, between the task's answer and that save. A later press
// marks the node with another operation, so an older task never lands in
// a node that moved on.
bool CanBindAwaitingNode(const json::object& node, const TaskOutputBind& b) {
  if (b.pending_client_operation_id.empty()) return false;
  const json::object meta = NodeMetadata(node);
  // This reads clientOperationId, a different key from the taskClientOperationId used by the
  // pending check. Neither the node's type nor held media is looked at here.
  return TrimmedMetaString(meta, "status") == "generating" &&
         TrimmedMetaString(meta, "clientOperationId") == b.pending_client_operation_id;
}

// ---- Service

Result<TaskOutputBindResult> Service::BindTaskOutputOnce(std::string_view user_id,
                                                         const TaskOutputBind& bind,
                                                         const BindMediaRepair& repair) const {
  const std::string task_id = Trim(bind.task_id);
  if (Trim(bind.zadavu_id).empty() || Trim(bind.node_id).empty() || task_id.empty())
    return Fail(InvalidArgument(kBindMissingIdentityMessage));
  model::ZadavuProject loaded;  // handed to the save, which need not read it again
  ZX_ASSIGN_OR_RETURN(json::object doc, LoadZadavuDoc(user_id, bind.zadavu_id, &loaded));
  // Read before the edits and the repair, so the save is tied to the document as it was loaded.
  const int64_t revision = ZadavuRevisionValue(doc);

  json::object* node = nullptr;
  if (json::value* nodes = doc.if_contains("nodes"); nodes && nodes->is_array())
    node = FindCanvasNode(nodes->as_array(), bind.node_id);
  if (!node) {
    return Fail(NodeRefusal(404, "node_deleted", kBindNodeDeletedMessage, revision));
  }
  json::object meta = NodeMetadata(*node);
  const std::string node_task = TrimmedMetaString(meta, "taskId");
  // Refused only when all four tests fail; the same task id is enough by itself.
  if (node_task != task_id && !CanBindEmptyRenderNode(*node, bind) &&
      !CanBindPendingVideoNode(*node, bind) && !CanBindAwaitingNode(*node, bind)) {
    return Fail(NodeRefusal(409, "node_task_mismatch",
                            node_task.empty() ? kBindUnlinkedNodeMessage : kBindOtherTaskMessage,
                            revision));
  }
  // Comes after the permission checks, so a node that belongs to another task is refused and never
  // reported as bound.
  if (AlreadyBound(meta, bind)) return TaskOutputBindResult{revision, CloneNode(*node), {}};

  ApplyGenerationBindMetadata(meta, bind);
  (*node)["metadata"] = std::move(meta);
  TaskOutputBindResult out;
  // This copy is what the caller gets if the node can't be found after the repair.
  out.node = CloneNode(*node);
  out.also_changed = repair ? repair(doc, bind.node_id)
                            : ReconcileBoundZadavuDocMediaAssets(user_id, &doc, bind.node_id);
  // The repair may rebuild the list: the bound node is read again after.
  json::value* nodes = doc.if_contains("nodes");
  // The old pointer may dangle once the list is rebuilt, so it is looked up again and not reused.
  node = nodes && nodes->is_array() ? FindCanvasNode(nodes->as_array(), bind.node_id) : nullptr;
  if (node) out.node = CloneNode(*node);
  ZX_ASSIGN_OR_RETURN(UserDataSummary saved,
                      SaveZadavuDocWithRevision(user_id, bind.zadavu_id, doc,
                                                std::max<int64_t>(revision, 1), &loaded));
  out.revision = saved.revision;
  return out;
}

Result<TaskOutputBindResult> Service::BindTaskOutputToExistingNode(
    std::string_view user_id, const TaskOutputBind& bind, const BindMediaRepair& repair) const {
  // Each attempt loads, checks and repairs anew, so the repair callback can run more than once for
  // one bind.
  return RetryCanvasRevisionConflicts([&] { return BindTaskOutputOnce(user_id, bind, repair); });
}

}  // namespace zolvex::canvas
