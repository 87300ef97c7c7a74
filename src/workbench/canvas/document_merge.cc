/*
 * Lays a caller's partial or stale canvas document over the stored one and saves the result. A
 * commit replaces top-level keys one by one, while a patch rebuilds the node, edge and chat lists
 * by id and then sets single fields. Both paths end in a storyboard step followed by a save, and a
 * patch that changes nothing skips both. The patch path also works out whether the caller
 * overwrote something it had not seen; this "overlap" does not block the write, it only picks the
 * reason the save is recorded under. The helpers hold no state between calls, and their order
 * matters mainly inside the patch, where nodes are settled before edges.
 */
#include "workbench/canvas/document_merge.h"

#include <boost/json/monotonic_resource.hpp>
#include <cmath>
#include <map>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/core/repository.h"
#include "workbench/canvas/document.h"
#include "workbench/canvas/errors.h"
#include "workbench/canvas/graph_edits.h"
#include "workbench/canvas/revision_retry.h"
#include "workbench/canvas/service.h"
#include "workbench/canvas/storyboard.h"

namespace zolvex::canvas {
namespace {

// One shared static instance, so MetadataOf can return a reference even when a node has no
// metadata object.
const json::object& EmptyObject() {
  static const json::object kEmpty;
  return kEmpty;
}

// The result refers into `node`, or to the shared empty object, so it must not outlive the node.
// Metadata of another type, such as null or a string, reads as empty.
const json::object& MetadataOf(const json::object& node) {
  const json::value* m = node.if_contains("metadata");
  return m != nullptr && m->is_object() ? m->as_object() : EmptyObject();
}

// The trimmed text of a string member; "" for anything else.
std::string TrimmedText(const json::object& o, std::string_view key) {
  // A number counts as no text: an "id" of 7 gives "", so an entry carrying it is treated as
  // having no id.
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? Trim(v->as_string()) : std::string();
}

// Identifier keys count with whatever text they hold, while the link keys count only when their
// text starts like a link, since "content" may also be plain prose. "A cat" is not media,
// "DATA:image/png" is, because the text is lowered before the prefix test.
bool LinksMedia(const json::object& o) {
  for (const char* key : {"storageKey", "assetId", "resourceId"}) {
    if (!TrimmedText(o, key).empty()) return true;
  }
  for (const char* key : {"content", "url", "dataUrl"}) {
    std::string text = ToLowerAscii(TrimmedText(o, key));
    for (std::string_view prefix :
         {"http:", "https:", "data:", "blob:", "resource:", "/api/resources/"}) {
      if (text.starts_with(prefix)) return true;
    }
  }
  return false;
}

// Expects text already trimmed and lowered, and matches whole words only.
bool InProgressWord(std::string_view lowered) {
  return lowered == "uploading" || lowered == "pending" || lowered == "processing";
}

// false and 0 are real values here, not empty ones. Strings are not trimmed, so " " is a value as
// well.
bool IsEmptyPatchValue(const json::value* v) {
  if (v == nullptr || v->is_null()) return true;
  if (v->is_object()) return v->as_object().empty();
  if (v->is_array()) return v->as_array().empty();
  if (v->is_string()) return v->as_string().empty();
  return false;
}

// The caller's node with each key of `keys` taken from the server's
// metadata (removed where the server has none) and the failure keys gone.
json::object OverlayMetadataKeys(const json::object& server, const json::object& caller,
                                 const std::vector<std::string_view>& keys) {
  // Everything outside the listed metadata keys, such as the node's own members, stays as the
  // caller sent it.
  json::object out = caller;
  json::object meta = MetadataOf(caller);
  const json::object& from = MetadataOf(server);
  for (std::string_view key : keys) {
    if (const json::value* v = from.if_contains(key)) {
      meta[key] = *v;
    } else {
      // Without the removal, a caller's outdated value would stand next to the server's result as
      // if it belonged to it.
      meta.erase(key);
    }
  }
  // The failure keys are removed rather than taken from the server, because the node now shows a
  // finished result and an old error or upload mark would contradict it.
  for (std::string_view key : CanvasFailureKeys()) meta.erase(key);
  out["metadata"] = std::move(meta);
  return out;
}

// The entries of a list that are objects with a non-blank trimmed "id".
std::vector<std::pair<std::string, const json::object*>> IdentifiedEntries(const json::value* v) {
  // The pointers lead into the list behind `v`, so that list must stay unchanged while they are in
  // use. Stored order is kept, and two entries with the same id both come back.
  std::vector<std::pair<std::string, const json::object*>> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const json::value& e : v->as_array()) {
    if (!e.is_object()) continue;
    std::string id = TrimmedText(e.as_object(), "id");
    if (!id.empty()) out.emplace_back(std::move(id), &e.as_object());
  }
  return out;
}

// Tells three cases apart: no expectation (`has` false), an expectation that is not an object
// (`has` true, null result), and an object to compare with. Callers must check `has` first,
// because null alone does not say which of the first two applies.
const json::object* ExpectedEntry(const json::object& expected, const std::string& id, bool& has) {
  const json::value* v = expected.if_contains(id);
  has = v != nullptr;
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

// The expected entry differs from `actual` (an expectation that is not an
// object differs from every entry).
bool DiffersFromExpected(const json::object* want, const json::object& actual, bool normalized) {
  if (want == nullptr) return true;
  // Nodes are compared normalized, so a changed timestamp alone is no difference; edges and chat
  // sessions are compared exactly.
  return normalized ? !SameNormalizedNode(*want, actual) : !JsonDeepEqual(*want, actual);
}

// Names a patch's field list cannot set. The lists have their own upserts and deletes, and the id
// and revision are written by the merge itself.
constexpr std::string_view kIgnoredFields[] = {"id",          "nodes",        "revision",
                                               "viewport",    "createdAt",    "updatedAt",
                                               "connections", "chatSessions", "remoteContentHash"};

}  // namespace

// Moved as one group so that a result never mixes two versions, for example the server's
// "storageKey" with the caller's "mimeType". "taskId" is not listed, as the merge uses this group
// only when both sides already name the same task.
const std::vector<std::string_view>& CanvasOutputKeys() {
  static const std::vector<std::string_view> kKeys = {"content",
                                                      "storageKey",
                                                      "assetId",
                                                      "imageHistory",
                                                      "mimeType",
                                                      "bytes",
                                                      "naturalWidth",
                                                      "naturalHeight",
                                                      "durationMs",
                                                      "hasAudio",
                                                      "videoPreview",
                                                      "outputParameterWarning",
                                                      "nodeRole",
                                                      "resultOrigin",
                                                      "status",
                                                      "smartEraseSubtitles",
                                                      "storyboard",
                                                      "taskType",
                                                      "taskOutcome",
                                                      "taskClientOperationId",
                                                      "taskClientOperationInput",
                                                      "taskClientOperationTerminal",
                                                      "generationSubmissionState",
                                                      "retryOf",
                                                      "attemptGroupId",
                                                      "taskProvider",
                                                      "taskStatus",
                                                      "taskProgress",
                                                      "taskStage",
                                                      "taskCreatedAt",
                                                      "taskStartedAt",
                                                      "taskCompletedAt",
                                                      "taskDurationMs",
                                                      "taskErrorCode",
                                                      "taskProviderRequestId",
                                                      "taskProviderCancelStatus",
                                                      "taskOfficialStatus",
                                                      "taskReceiptRecorded",
                                                      "taskUpdatedAt",
                                                      "generationEffectKeys"};
  return kKeys;
}

// The "fileUpload" mark is absent here on purpose of the merge: it belongs to the failure keys,
// which the overlay erases, so a node given the server's upload no longer reads as uploading.
const std::vector<std::string_view>& CanvasUploadKeys() {
  static const std::vector<std::string_view> kKeys = {
      "content",      "storageKey",    "assetId",
      "status",       "bytes",         "mimeType",
      "naturalWidth", "naturalHeight", "durationMs",
      "hasAudio",     "videoPreview",  "outputParameterWarning",
      "nodeRole",     "resultOrigin",  "fileUploadAttemptId"};
  return kKeys;
}

// OverlayMetadataKeys erases these after copying either of the other groups. A key added here
// therefore disappears from each node whose server result is kept.
const std::vector<std::string_view>& CanvasFailureKeys() {
  static const std::vector<std::string_view> kKeys = {"error",
                                                      "errorDetails",
                                                      "generationErrorCode",
                                                      "generationErrorSummary",
                                                      "generationProviderCode",
                                                      "taskFailureDiagnostics",
                                                      "generationFailure",
                                                      "generationPreflightError",
                                                      "taskOutcomeSource",
                                                      "resourceReloadAvailable",
                                                      "failedPromptFingerprint",
                                                      "failedInputFingerprint",
                                                      "processingLabel",
                                                      "fileUpload",
                                                      "fileUploadProgress"};
  return kKeys;
}

bool NodeHasMedia(const json::object& node) {
  return LinksMedia(node) || LinksMedia(MetadataOf(node));
}

// Linked media is enough whatever the status. A result without media, meaning plain text or a
// storyboard object, counts only under the status "success", because a prompt or draft may sit in
// the same keys before that.
bool NodeHasBoundOutput(const json::object& node) {
  if (NodeHasMedia(node)) return true;
  const json::object& meta = MetadataOf(node);
  if (TrimmedText(meta, "status") != "success") return false;
  if (!TrimmedText(meta, "content").empty()) return true;
  const json::value* board = meta.if_contains("storyboard");
  return board != nullptr && board->is_object();
}

// The mark comes in two shapes, a plain word or an object with a "status". In the plain shape,
// "error" also counts as pending when the details hold exactly the message for an interrupted
// upload; any other error text does not.
bool NodeUploadOverlayFlag(const json::object& metadata) {
  const json::value* upload = metadata.if_contains("fileUpload");
  if (upload == nullptr) return false;
  if (upload->is_string()) {
    std::string state = ToLowerAscii(Trim(upload->as_string()));
    return InProgressWord(state) || (state == "error" && TrimmedText(metadata, "errorDetails") ==
                                                             "上传已中断，请重新选择文件上传");
  }
  if (upload->is_object()) {
    return InProgressWord(ToLowerAscii(TrimmedText(upload->as_object(), "status")));
  }
  return false;
}

// An explicit "success" settles the upload even if an upload mark is left over. Without it, there
// must be no pending mark and the status must be neither "loading" nor "error", so media with an
// empty status counts as settled.
bool NodeHasSettledUpload(const json::object& node) {
  if (!NodeHasMedia(node)) return false;
  const json::object& meta = MetadataOf(node);
  std::string status = TrimmedText(meta, "status");
  if (status == "success") return true;
  return !NodeUploadOverlayFlag(meta) && status != "loading" && status != "error";
}

// Starts from the caller's node and takes over a server key group in two cases: a finished task
// first, then a settled upload. Example: the caller has status "loading" and taskId "t1", the
// server has "success", "t1" and a storageKey; the result keeps the caller's other members but
// gets the server's storageKey and status, with `preserved` true.
MergedNode MergePatchedNode(const json::object& server, const json::object& caller) {
  const json::object& server_meta = MetadataOf(server);
  const json::object& caller_meta = MetadataOf(caller);
  std::string caller_status = TrimmedText(caller_meta, "status");
  // A node still waiting for its task ("generating", as the page marks it;
  // "loading" as older writers did) shows at most an earlier result, never
  // this task's: a save of it must not put that earlier one back over the
  // result the task bound meanwhile.
  bool caller_lacks_output = caller_status == "loading" || caller_status == "generating" ||
                             caller_status == "error" || !NodeHasBoundOutput(caller);
  std::string task = TrimmedText(caller_meta, "taskId");
  // The task ids must match and be non-blank. If the caller has moved on to "t2" while the server
  // holds the result of "t1", that result is not put back over the new attempt.
  bool server_finished = !task.empty() && task == TrimmedText(server_meta, "taskId") &&
                         TrimmedText(server_meta, "status") == "success" &&
                         NodeHasBoundOutput(server);
  if (caller_lacks_output && server_finished) {
    return {OverlayMetadataKeys(server, caller, CanvasOutputKeys()), true};
  }
  // A caller that shows both media and "success" has its own finished upload, so a leftover upload
  // mark does not let the server's file replace it.
  bool caller_settled = NodeHasMedia(caller) && caller_status == "success";
  if (NodeUploadOverlayFlag(caller_meta) && !caller_settled && NodeHasSettledUpload(server)) {
    return {OverlayMetadataKeys(server, caller, CanvasUploadKeys()), true};
  }
  // Otherwise the caller's node replaces the server's whole; metadata found only on the server is
  // not carried over.
  return {caller, false};
}

// Works on a copy. The error text goes only while the status is "loading" and the text is exactly
// the restoring message, so real error details still count in comparisons.
json::object StripNodeBookkeeping(const json::object& node) {
  json::object out = node;
  out.erase("createdAt");
  out.erase("updatedAt");
  if (json::value* m = out.if_contains("metadata"); m != nullptr && m->is_object()) {
    json::object& meta = m->as_object();
    if (TrimmedText(meta, "status") == "loading" &&
        TrimmedText(meta, "errorDetails") == "正在从任务中心恢复生成状态...") {
      meta.erase("errorDetails");
    }
  }
  return out;
}

bool SameNormalizedNode(const json::object& a, const json::object& b) {
  return JsonDeepEqual(StripNodeBookkeeping(a), StripNodeBookkeeping(b));
}

// Once either side is empty the answer is settled, so the dereferences below never meet a null
// pointer.
bool SamePatchValue(const json::value* a, const json::value* b) {
  bool a_empty = IsEmptyPatchValue(a);
  bool b_empty = IsEmptyPatchValue(b);
  if (a_empty || b_empty) return a_empty && b_empty;
  return JsonDeepEqual(*a, *b);
}

// Decides whether a patch changed anything worth saving. The keys skipped here can differ without
// causing a save.
bool SameEffectiveZadavuDoc(const json::object& a, const json::object& b) {
  auto bookkeeping = [](std::string_view key) {
    return key == "revision" || key == "createdAt" || key == "updatedAt" || key == "viewport" ||
           key == "remoteContentHash";
  };
  // Both sides are walked because a key present on one side only would be missed by walking the
  // other. Such a key still compares equal when its value is empty.
  for (const json::object* side : {&a, &b}) {
    for (const auto& kv : *side) {
      if (bookkeeping(kv.key())) continue;
      if (!SamePatchValue(a.if_contains(kv.key()), b.if_contains(kv.key()))) return false;
    }
  }
  return true;
}

// Trimmed the same way as the ids of stored entries, so " n1 " in a delete list matches the node
// "n1".
std::set<std::string> ToIDSet(const std::vector<std::string>& ids) {
  std::set<std::string> out;
  for (const std::string& id : ids) {
    std::string t = Trim(id);
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}

// Copies the stored entries that survive `drop`, then replaces them or appends to them by id.
// Stored order is kept and new entries go to the end; entries without a usable id do not reach the
// result. `drop` must hold a callable, as it is called without a check.
MergedEntities MergeEntitySliceWithOverlap(const json::value* current, const json::array& upserts,
                                           const json::object& expected, bool server_advanced,
                                           const std::function<bool(const json::object&)>& drop) {
  MergedEntities out;
  std::vector<json::object> kept;
  std::map<std::string, size_t> index;
  for (const auto& [id, entry] : IdentifiedEntries(current)) {
    bool has = false;
    const json::object* want = ExpectedEntry(expected, id, has);
    if (drop(*entry)) {
      // With an expectation, removal overlaps only if the stored entry differs from it. Without
      // one, the caller's older base revision is the only hint that the entry may have changed, so
      // that alone sets the flag.
      if (has ? DiffersFromExpected(want, *entry, false) : server_advanced) out.overlap = true;
      continue;
    }
    // If the stored list repeats an id, both copies stay and the index points to the last, which
    // is the one an upsert replaces.
    index[id] = kept.size();
    kept.push_back(*entry);
  }
  for (const json::value& u : upserts) {
    if (!u.is_object()) continue;
    const json::object& entry = u.as_object();
    std::string id = TrimmedText(entry, "id");
    // Removal wins over an upsert: an edge sent together with the deletion of one of its end nodes
    // is not added.
    if (id.empty() || drop(entry)) continue;
    bool has = false;
    const json::object* want = ExpectedEntry(expected, id, has);
    if (auto it = index.find(id); it != index.end()) {
      json::object& there = kept[it->second];
      bool unseen = has ? DiffersFromExpected(want, there, false) : server_advanced;
      // Writing what is already there is no conflict. With v1 expected and v2 stored, an upsert of
      // v3 sets the flag and an upsert of v2 does not.
      if (unseen && !JsonDeepEqual(there, entry)) out.overlap = true;
      there = entry;
    } else {
      // The caller knew an entry under this id but none remains in the list, so adding it brings
      // back something that was removed.
      if (has) out.overlap = true;
      // Indexed at once, so a second upsert of the same id replaces this entry instead of
      // duplicating it.
      index[id] = kept.size();
      kept.push_back(entry);
    }
  }
  for (json::object& e : kept) out.list.emplace_back(std::move(e));
  return out;
}

namespace {

// A key of the overlay replaces the stored value whole, without merging inside it. A null is
// stored as null, unlike in a patch, where it removes most keys. The stored viewport stays,
// whatever the overlay says.
std::string OverlaidText(json::object doc, const json::object& over, std::string_view zadavu_id,
                         int64_t revision) {
  for (const auto& kv : over) {
    std::string_view key = kv.key();
    if (key == "id" || key == "revision" || key == "viewport" || key == "remoteContentHash") {
      continue;
    }
    doc[key] = kv.value();
  }
  doc["id"] = zadavu_id;
  doc["revision"] = revision;
  doc.erase("remoteContentHash");
  return WriteJson(doc, {.sort_keys = true});
}

}  // namespace

// The stored text is checked first, so a broken stored document is reported ahead of a bad
// overlay. Blank text and a bare null count as a missing document, other text that is not an
// object as a malformed one.
Result<std::string> MergeZadavuDocumentOverlay(std::string_view current, std::string_view overlay,
                                               std::string_view zadavu_id, int64_t revision) {
  auto base = ParseJsonObject(current);
  if (!base) return Fail(InvalidArgument(kBadDocumentMessage));
  std::string trimmed = Trim(overlay);
  if (trimmed.empty() || trimmed == "null") return Fail(InvalidArgument("画布文档必填"));
  auto over = ParseJsonObject(trimmed);
  if (!over) return Fail(InvalidArgument("画布文档格式错误"));
  return OverlaidText(std::move(*base), *over, zadavu_id, revision);
}

Result<std::string> MergeZadavuDocumentOverlayObject(std::string_view current,
                                                     const json::object& overlay,
                                                     std::string_view zadavu_id, int64_t revision) {
  auto base = ParseJsonObject(current);
  if (!base) return Fail(InvalidArgument(kBadDocumentMessage));
  return OverlaidText(std::move(*base), overlay, zadavu_id, revision);
}

// Walks the tree with its own stack instead of recursion, so deep nesting cannot exhaust the call
// stack. A false result is no error: the commit then takes the route through text.
bool OverlayReadsBackAsItself(const json::object& doc) {
  struct Frame {
    const json::value* value;
    size_t depth;
  };
  std::vector<Frame> stack;
  auto push_object = [&](const json::object& o, size_t depth) {
    for (const auto& kv : o) {
      if (!IsValidUtf8(kv.key())) return false;
      stack.push_back({&kv.value(), depth + 1});
    }
    return true;
  };
  // The document itself is depth 1 and its members are depth 2.
  if (!push_object(doc, 1)) return false;
  while (!stack.empty()) {
    // Copied, not referenced, because the pop and the pushes below would invalidate a reference
    // into the stack.
    const Frame f = stack.back();
    stack.pop_back();
    // Scalars are held to the limit too, which errs toward the text route. If the limit were 10, a
    // value at depth 8 would pass and one at depth 9 would be refused.
    if (f.depth + 1 >= kJsonMaxDepth) return false;
    if (const json::object* o = f.value->if_object()) {
      if (!push_object(*o, f.depth)) return false;
    } else if (const json::array* a = f.value->if_array()) {
      for (const auto& v : *a) stack.push_back({&v, f.depth + 1});
    } else if (f.value->is_double()) {
      const double d = f.value->get_double();
      // Negative zero compares equal to zero, so only the sign bit tells them apart.
      if (d == 0 && std::signbit(d)) return false;
    }
  }
  return true;
}

// ---- Service

namespace {

// A missing row becomes one message covering both absence and lack of access; other errors pass
// through unchanged.
Error CanvasReadError(const Error& e) {
  if (e.Is(repository::kErrNotFound)) return NotFoundError("画布不存在或无权访问").ToError();
  return e;
}

// The canvas id a commit names, trimmed, once it and the revision are
// usable.
Result<std::string> CommitTarget(std::string_view zadavu_id, int64_t revision) {
  std::string id = Trim(zadavu_id);
  if (id.empty()) return Fail(InvalidArgument("画布 ID 必填"));
  if (revision < 0) return Fail(InvalidArgument("画布版本无效"));
  return id;
}

// Stores `merged`, the commit's document laid over `current`, with the
// storyboard reconciled against what was stored.
Result<Service::CommitResult> SaveMerged(const Service& service, std::string_view user_id,
                                         std::string_view current, std::string merged) {
  // Must come before the save and needs the text as it was stored, since the reconciliation
  // compares the two versions.
  ZX_ASSIGN_OR_RETURN(merged, ReconcileStoryboardDocument(current, merged));
  ZX_ASSIGN_OR_RETURN(SaveOutcome saved, service.UpsertUserZadavuProjectAndPayloadWithCapture(
                                             user_id, merged, kReasonAutomatic, true));
  return Service::CommitResult{saved.document.value_or(""), std::move(saved.summary)};
}

}  // namespace

// Reads the stored document and hands over to the variant that takes it ready-made. The caller's
// revision is written into the merged text as given, and a failed save is returned, not retried as
// in a patch.
Result<Service::CommitResult> Service::CommitUserZadavuDocument(std::string_view user_id,
                                                                std::string_view zadavu_id,
                                                                int64_t revision,
                                                                std::string_view document) const {
  ZX_ASSIGN_OR_RETURN(std::string id, CommitTarget(zadavu_id, revision));
  auto row = repository::ZadavuProjectForUser(repo(), user_id, id);
  if (!row) return Fail(CanvasReadError(row.error()));
  ZX_ASSIGN_OR_RETURN(std::string current, RowForm(*row));
  return CommitUserZadavuDocumentOver(user_id, id, revision, document, current);
}

// For a caller that already holds the stored text: nothing is read here, so the merge is only as
// fresh as `current`.
Result<Service::CommitResult> Service::CommitUserZadavuDocumentOver(
    std::string_view user_id, std::string_view zadavu_id, int64_t revision,
    std::string_view document, std::string_view current) const {
  ZX_ASSIGN_OR_RETURN(std::string id, CommitTarget(zadavu_id, revision));
  ZX_ASSIGN_OR_RETURN(std::string merged,
                      MergeZadavuDocumentOverlay(current, document, id, revision));
  return SaveMerged(*this, user_id, current, std::move(merged));
}

Result<Service::CommitResult> Service::CommitDecodedUserZadavuDocumentOver(
    std::string_view user_id, std::string_view zadavu_id, int64_t revision,
    const json::object& document, std::string_view current) const {
  // A document that would change on being written and parsed goes through text after all, so both
  // routes store the same result.
  if (!OverlayReadsBackAsItself(document)) {
    return CommitUserZadavuDocumentOver(user_id, zadavu_id, revision, WriteJson(document), current);
  }
  ZX_ASSIGN_OR_RETURN(std::string id, CommitTarget(zadavu_id, revision));
  ZX_ASSIGN_OR_RETURN(std::string merged,
                      MergeZadavuDocumentOverlayObject(current, document, id, revision));
  return SaveMerged(*this, user_id, current, std::move(merged));
}

// Input is checked before the retry loop, so a bad id or revision fails without a read. The patch
// is not modified, which lets each attempt apply it in full to a freshly read row.
Result<DocumentPatchResult> Service::PatchUserZadavuDocument(std::string_view user_id,
                                                             std::string_view zadavu_id,
                                                             const DocumentPatch& patch) const {
  std::string id = Trim(zadavu_id);
  if (id.empty()) return Fail(InvalidArgument("画布 ID 必填"));
  if (patch.base_revision < 0) return Fail(InvalidArgument("画布版本无效"));
  return RetryCanvasRevisionConflicts(
      [&] { return PatchUserZadavuDocumentOnce(user_id, id, patch); });
}

// One attempt: read the row, rebuild the lists, set the fields, then save only if something
// changed. Nodes come first because the edge step needs the set of deleted nodes.
Result<DocumentPatchResult> Service::PatchUserZadavuDocumentOnce(std::string_view user_id,
                                                                 std::string_view zadavu_id,
                                                                 const DocumentPatch& patch) const {
  std::string id = Trim(zadavu_id);
  auto row = repository::ZadavuProjectForUser(repo(), user_id, id);
  if (!row) return Fail(CanvasReadError(row.error()));
  const int64_t current_revision = row->revision;
  // The stored document, the merged one and the merged lists all die with
  // this call, so they share one arena: none of their thousands of strings
  // and containers is freed on its own.
  json::monotonic_resource arena;
  std::string current;  // the row form's text, written only when needed
  // Decoding straight from the row avoids writing and parsing its text; the text route is the
  // fallback. The storage pointer does not own the arena, so the arena has to be declared ahead of
  // the objects built in it.
  std::optional<json::object> parsed = CanvasRowFormObject(*row, json::storage_ptr(&arena));
  if (!parsed) {
    ZX_ASSIGN_OR_RETURN(current, RowForm(*row));
    auto from_text = ParseCanvasDocObject(current, json::storage_ptr(&arena));
    if (!from_text) return Fail(InvalidArgument(kBadDocumentMessage));
    parsed = std::move(*from_text);
  }
  // Kept unchanged to the end: the node pointers lead into it, and the final comparison and the
  // storyboard check need the state before the patch.
  const json::object before = std::move(*parsed);
  // The merged document starts as a copy of every member but the node list,
  // which is rebuilt below from copies of the stored nodes.
  json::object doc(before.storage());
  doc.reserve(before.size());
  for (const auto& kv : before) {
    if (kv.key() == "nodes") {
      // Holds the key's place until the rebuilt list is assigned, sparing a copy of the whole
      // stored list.
      doc.emplace(kv.key(), nullptr);
    } else {
      doc.emplace(kv.key(), kv.value());
    }
  }

  DocumentPatchResult out;
  // A base of 5 against a stored 7 means others have saved since; equal revisions mean the caller
  // saw the latest version.
  out.server_advanced = patch.base_revision < current_revision;
  out.merged_from_revision = current_revision;
  // A forced snapshot starts the flag as true, so the save uses the before-merge reason even
  // without a conflict.
  bool overlap = patch.force_history_snapshot;

  // Nodes.
  const std::set<std::string> deleted_nodes = ToIDSet(patch.delete_node_ids);
  std::vector<json::object> nodes;
  std::map<std::string, size_t> index;
  for (const auto& [nid, node] : IdentifiedEntries(before.if_contains("nodes"))) {
    bool has = false;
    const json::object* want = ExpectedEntry(patch.expected_nodes, nid, has);
    if (deleted_nodes.contains(nid)) {
      // Without an expectation, deleting a node from an older base counts as an overlap only if
      // the node holds a result that would be lost.
      if (has ? DiffersFromExpected(want, *node, true)
              : out.server_advanced && NodeHasBoundOutput(*node)) {
        overlap = true;
      }
      continue;
    }
    index[nid] = nodes.size();
    nodes.push_back(*node);
  }
  for (const json::value& u : patch.upsert_nodes) {
    if (!u.is_object()) continue;
    const json::object& entry = u.as_object();
    std::string nid = TrimmedText(entry, "id");
    // Deletion wins when the same id is both deleted and upserted.
    if (nid.empty() || deleted_nodes.contains(nid)) continue;
    bool has = false;
    const json::object* want = ExpectedEntry(patch.expected_nodes, nid, has);
    auto it = index.find(nid);
    if (it == index.end()) {
      // The caller expected this node but it is no longer stored, so the upsert recreates one that
      // someone else removed.
      if (has) overlap = true;
      index[nid] = nodes.size();
      nodes.push_back(entry);
      continue;
    }
    // A reference into the vector, valid only until the next push_back; this branch adds nothing,
    // so it holds for the rest of the pass.
    json::object& server = nodes[it->second];
    MergedNode merged = MergePatchedNode(server, entry);
    if (merged.preserved) {
      // The stored node held a result the caller had not seen, which is an overlap whatever was
      // expected.
      overlap = true;
      out.media_preserved = true;
    } else if (has) {
      // The flag needs both: the node moved away from what the caller saw, and the write still
      // changes it. Timestamps alone trigger neither test.
      if (DiffersFromExpected(want, server, true) && !SameNormalizedNode(server, merged.node)) {
        overlap = true;
      }
    } else if (out.server_advanced && !JsonDeepEqual(server, merged.node)) {
      overlap = true;
    }
    // Expectations do not stop the write; the merged node goes in either way.
    server = std::move(merged.node);
  }
  // Built on the document's own storage, because moving a JSON array between different memory
  // resources copies it.
  json::array node_list(doc.storage());
  for (json::object& n : nodes) node_list.emplace_back(std::move(n));
  // If the stored document had no "nodes", this adds an empty list, which the final comparison
  // treats as equal to an absent one.
  doc["nodes"] = std::move(node_list);

  // Connections, with every edge of a deleted node dropped.
  const std::set<std::string> deleted_edges = ToIDSet(patch.delete_connection_ids);
  // Deleting a node is reason enough to rebuild the edges. When none of these apply, the stored
  // list is left exactly as it is, including entries without an id.
  if (!deleted_nodes.empty() || !deleted_edges.empty() || !patch.upsert_connections.empty()) {
    MergedEntities edges = MergeEntitySliceWithOverlap(
        doc.if_contains("connections"), patch.upsert_connections, patch.expected_connections,
        out.server_advanced, [&](const json::object& e) {
          // Tested on stored and upserted edges alike, so no edge in the rebuilt list has a
          // deleted node at either end.
          return deleted_edges.contains(TrimmedText(e, "id")) ||
                 deleted_nodes.contains(TrimmedText(e, "fromNodeId")) ||
                 deleted_nodes.contains(TrimmedText(e, "toNodeId"));
        });
    overlap = overlap || edges.overlap;
    doc["connections"] = std::move(edges.list);
  }

  // Chat sessions.
  const std::set<std::string> deleted_chats = ToIDSet(patch.delete_chat_session_ids);
  if (!patch.upsert_chat_sessions.empty() || !deleted_chats.empty()) {
    MergedEntities chats = MergeEntitySliceWithOverlap(
        doc.if_contains("chatSessions"), patch.upsert_chat_sessions, patch.expected_chat_sessions,
        out.server_advanced,
        [&](const json::object& c) { return deleted_chats.contains(TrimmedText(c, "id")); });
    overlap = overlap || chats.overlap;
    doc["chatSessions"] = std::move(chats.list);
  }

  // Top-level fields.
  for (const auto& kv : patch.fields) {
    std::string_view key = kv.key();
    if (std::ranges::find(kIgnoredFields, key) != std::end(kIgnoredFields)) continue;
    // Points into `doc` and must be read before the erase or assignment below, which can
    // invalidate it.
    const json::value* now = doc.if_contains(key);
    if (const json::value* want = patch.expected_fields.if_contains(key)) {
      // With "A" expected, "B" stored and "C" sent, the caller overwrites an unseen change. If "B"
      // is sent, both sides agree and there is no overlap.
      if (!SamePatchValue(now, want) && !SamePatchValue(now, &kv.value())) overlap = true;
    } else if (out.server_advanced && !SamePatchValue(now, &kv.value())) {
      overlap = true;
    }
    // "activeChatId" keeps an explicit null, while other fields are removed by one.
    if (kv.value().is_null() && key != "activeChatId") {
      doc.erase(key);
    } else {
      doc[key] = kv.value();
    }
  }
  doc["id"] = id;
  // The revision just read, not the caller's base, since the merged document is built on that
  // version.
  doc["revision"] = current_revision;
  doc.erase("remoteContentHash");

  // In these cases the caller's copy no longer matches the stored document, so the merged text is
  // returned to it.
  const bool want_document = out.server_advanced || out.media_preserved;
  // Nothing effective changed, so there is no save and no snapshot, even if one was forced; the
  // summary comes from the row as read.
  if (SameEffectiveZadavuDoc(before, doc)) {
    out.summary = CanvasRowSummary(*row);
    if (want_document) {
      // The text exists already if the fallback decoding above needed it; otherwise it is written
      // now.
      if (current.empty()) {
        ZX_ASSIGN_OR_RETURN(current, RowForm(*row));
      }
      out.document = std::move(current);
    }
    return out;
  }
  // Runs before the save, so a document that fails the check leaves the stored one untouched.
  ZX_RETURN_IF_ERROR(CheckStoryboardDocument(before, doc));
  ZX_ASSIGN_OR_RETURN(
      SaveOutcome saved,
      SaveDecodedCanvasDocument(user_id, doc, overlap ? kReasonBeforeMerge : kReasonAutomatic,
                                want_document, &*row));
  out.summary = std::move(saved.summary);
  out.snapshot_captured = saved.captured;
  out.document = std::move(saved.document);
  return out;
}

}  // namespace zolvex::canvas
