/*
 * Writes a task's failure into the canvas nodes that still wait for it, and strips a node's
 * earlier output ahead of a new run. RecordTaskFailures turns the parallel task and outcome lists
 * into a map keyed by trimmed task id, then loads the document, filters its nodes against that map
 * and saves once if a node changed. Load, filter and save form one callback that may run again
 * after a revision conflict, so the map is built outside it and only read inside.
 */
#include "workbench/canvas/task_failures.h"

#include <array>
#include <map>
#include <optional>
#include <string_view>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "store/repository/core/repository.h"
#include "workbench/canvas/document_merge.h"
#include "workbench/canvas/image_history.h"
#include "workbench/canvas/revision_retry.h"
#include "workbench/canvas/service.h"
#include "workbench/canvas/task_output_bind.h"

namespace zolvex::canvas {

namespace json = boost::json;

namespace {

// Every key a previous output leaves on a node.
constexpr std::array<std::string_view, 19> kInPlaceOutputKeys = {"depthSourceNodeId",
                                                                 "content",
                                                                 "storageKey",
                                                                 "assetId",
                                                                 "resourceId",
                                                                 "url",
                                                                 "dataUrl",
                                                                 "previewContent",
                                                                 "videoPreview",
                                                                 "lastFrameUrl",
                                                                 "lastFrameStorageKey",
                                                                 "naturalWidth",
                                                                 "naturalHeight",
                                                                 "durationMs",
                                                                 "hasAudio",
                                                                 "bytes",
                                                                 "mimeType",
                                                                 "generationEffectKeys",
                                                                 "outputParameterWarning"};

std::string TrimmedFailureString(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? Trim(v->as_string()) : std::string();
}

bool EraseOutputKeys(json::object& o) {
  bool removed = false;
  // The erase stands left of the || so that it runs for each key; the other way round, the first
  // removal would short-circuit the rest.
  for (std::string_view k : kInPlaceOutputKeys) removed = o.erase(k) > 0 || removed;
  return removed;
}

struct KnownFailure {
  TaskFailure failure;
  std::string client_operation_id;  // trimmed; "" when the task had none
};

}  // namespace

bool ApplyTaskFailureMetadata(json::object& meta, const TaskFailure& f) {
  json::object outcome{{"phase", f.outcome.phase},
                       {"regenerate", f.outcome.regenerate},
                       {"reason", f.outcome.reason}};
  // taskOutcome is compared and replaced as a whole, so a deadline held from an earlier outcome
  // disappears when the new one has none.
  if (!f.outcome.reconcile_deadline.empty())
    outcome["reconcileDeadline"] = f.outcome.reconcile_deadline;
  json::object wanted{{"taskId", f.task_id},
                      {"taskStatus", f.task_status},
                      {"status", "error"},
                      {"taskOutcome", std::move(outcome)}};
  // A blank cancel status leaves the value the node holds; " requested " is stored as "requested".
  if (std::string cancel = Trim(f.provider_cancel_status); !cancel.empty())
    wanted["taskProviderCancelStatus"] = std::move(cancel);
  // StringValue reads a non-string error text as its JSON text, so an
  // object of details counts as a text that is already there.
  if (Trim(StringValue(meta.if_contains("errorDetails"))).empty()) {
    wanted["error"] = f.message;
    wanted["errorDetails"] = f.message;
  }
  bool changed = false;
  for (auto& kv : wanted) {
    const json::value* held = meta.if_contains(kv.key());
    // Equal values are skipped so that recording the same failure twice reports no change. The
    // held pointer is not used after the insertion below, which may move the object's storage.
    if (held && JsonDeepEqual(*held, kv.value())) continue;
    meta[kv.key()] = std::move(kv.value());
    changed = true;
  }
  return changed;
}

bool ClearInPlaceGenerationOutput(json::object& node) {
  // History goes first because it needs the image keys that the next steps erase.
  bool changed = ArchiveImageNodeHistoryBeforeClear(node);
  changed = EraseOutputKeys(node) || changed;
  if (json::value* m = node.if_contains("metadata"); m && m->is_object())
    changed = EraseOutputKeys(m->as_object()) || changed;
  return changed;
}

Result<int64_t> Service::RecordTaskFailures(
    std::string_view user_id, std::string_view zadavu_id, const std::vector<model::Task>& tasks,
    const std::vector<std::optional<model::TaskOutcome>>& outcomes) const {
  std::map<std::string, KnownFailure, std::less<>> failures;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const model::Task& t = tasks[i];
    std::string id = Trim(t.id);
    // Outcomes pair with tasks by index; a task past the end of that list, or with an empty slot,
    // marks nothing.
    if (id.empty() || i >= outcomes.size() || !outcomes[i]) continue;
    KnownFailure k{{id, t.status, t.provider_cancel_status, t.error, *outcomes[i]},
                   t.client_operation_id ? Trim(*t.client_operation_id) : std::string()};
    // "t1" and " t1 " share one key, and the later record wins.
    failures.insert_or_assign(std::move(id), std::move(k));
  }

  return RetryCanvasRevisionConflicts([&]() -> Result<int64_t> {
    auto loaded = LoadZadavuDoc(user_id, zadavu_id);
    if (!loaded) {
      // A canvas deleted since its tasks failed has no node left to mark.
      if (loaded.error().Is(repository::kErrNotFound)) return int64_t{0};
      return Fail(loaded.error());
    }
    json::object& doc = *loaded;
    bool changed = false;
    if (json::value* nodes = doc.if_contains("nodes"); nodes && nodes->is_array()) {
      for (json::value& v : nodes->as_array()) {
        json::object* node = v.if_object();
        if (!node || NodeHasMedia(*node)) continue;
        // This is a copy, parsed if the node stores its metadata as JSON text. A node skipped
        // below therefore keeps its stored form.
        json::object meta = NodeMetadata(*node);
        // A node without a task id looks up "", which the map cannot hold because empty ids were
        // dropped above.
        auto known = failures.find(TrimmedFailureString(meta, "taskId"));
        if (known == failures.end()) continue;
        // A new submission is on its way, or the node moved on to another
        // request of its own.
        if (TrimmedFailureString(meta, "generationSubmissionState") == "submitting") continue;
        const std::string op = TrimmedFailureString(meta, "taskClientOperationId");
        // A node that names no operation matches by task id alone; one that does is never matched
        // by a task without an operation.
        if (!op.empty() && op != known->second.client_operation_id) continue;
        // Another phase, such as "retrievable", only refreshes nodes already in error; a "loading"
        // node goes on waiting.
        if (known->second.failure.outcome.phase != "failed" &&
            TrimmedFailureString(meta, "status") != "error")
          continue;
        if (ApplyTaskFailureMetadata(meta, known->second.failure)) {
          (*node)["metadata"] = std::move(meta);
          changed = true;
        }
      }
    }
    const int64_t revision = ZadavuRevisionValue(doc);
    // Without a change the loaded revision is returned and nothing is saved.
    if (!changed) return revision;
    ZX_ASSIGN_OR_RETURN(
        UserDataSummary saved,
        SaveZadavuDocWithRevision(user_id, zadavu_id, doc, std::max<int64_t>(revision, 1)));
    return saved.revision;
  });
}

}  // namespace zolvex::canvas
