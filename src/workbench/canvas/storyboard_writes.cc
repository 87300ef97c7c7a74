// The storyboard row writes of the canvas service: each loads the document,
// changes the table of one script node in memory and saves once at the
// revision its caller read; a failed check saves nothing.
#include <boost/json/object.hpp>
#include <set>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "workbench/canvas/errors.h"
#include "workbench/canvas/graph_edits.h"
#include "workbench/canvas/service.h"
#include "workbench/canvas/storyboard.h"

namespace zolvex::canvas {
namespace {

// Builds the error text shared by the patch and row id list checks, so both state the same limit
// they compare against.
std::string StoryboardBatchLimitMessage(std::string_view what) {
  return std::string(what) + " 必须是 1.." + std::to_string(kStoryboardBatchLimit) + " 项的数组";
}

// Missing keys and non-string values both come back as empty text, so callers cannot tell them
// from a stored empty string. The view points into the row; copy it before changing that field.
std::string_view StoryboardRowText(const json::object& row, std::string_view key) {
  const json::value* v = row.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// Returns 0 when the field is absent or not a number. Fractions are cut toward zero, so 2.9 gives
// 2.
int64_t StoryboardShotNumberOf(const json::object& row) {
  const json::value* v = row.if_contains("shotNumber");
  if (v == nullptr || !v->is_number()) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  const double d = v->get_double();
  // The negated test also catches NaN, for which both comparisons are false. The bounds stay just
  // inside the int64 range, since casting a double beyond it is undefined.
  if (!(d > -9.2e18 && d < 9.2e18)) return 0;
  return static_cast<int64_t>(d);
}

// `id` is never blank here, so a row without a text id never matches.
json::object* StoryboardRowWithID(json::array& rows, std::string_view id) {
  // The first match wins. The returned pointer refers into the array, so it must not be kept
  // across an insertion or removal.
  for (json::value& v : rows) {
    json::object* row = v.if_object();
    if (row && StoryboardRowText(*row, "id") == id) return row;
  }
  return nullptr;
}

Status RequireStoryboardPatches(const std::vector<StoryboardRowPatch>& patches) {
  if (patches.empty() || patches.size() > kStoryboardBatchLimit) {
    return Fail(InvalidArgument(StoryboardBatchLimitMessage("patches")));
  }
  // The whole batch is checked before the document is loaded, so a bad last patch stops the
  // earlier ones too.
  for (const StoryboardRowPatch& p : patches) {
    ZX_RETURN_IF_ERROR(ValidateStoryboardDraft(p.draft));
    // Trim only serves the blank test; the later lookup compares the id exactly as given.
    if (Trim(p.row_id).empty()) return Fail(InvalidArgument("每个 patch 都需要 rowId"));
    if (p.IsZero()) return Fail(InvalidArgument("patch 至少要有一个字段: " + p.row_id));
  }
  return Ok();
}

Status RequireStoryboardRowIDs(const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > kStoryboardBatchLimit) {
    return Fail(InvalidArgument(StoryboardBatchLimitMessage("rowIds")));
  }
  for (const std::string& id : ids) {
    if (Trim(id).empty()) return Fail(InvalidArgument("rowIds 不能包含空 ID"));
  }
  return Ok();
}

// Keeps the order of first insertion, which a set would lose. The linear search is enough for the
// short lists of one batch.
void AddStoryboardIDOnce(std::vector<std::string>& list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

Error StoryboardRowMissing(std::string_view id) {
  return NotFoundError("分镜行不存在: " + std::string(id)).ToError();
}

}  // namespace

// Loads the document and takes a working copy of the script node's rows. Callers edit that copy,
// and their edits reach the document only through SaveStoryboardRows.
Result<StoryboardTable> Service::LoadStoryboardRows(std::string_view user_id,
                                                    std::string_view zadavu_id,
                                                    std::string_view node_id) const {
  if (Trim(zadavu_id).empty() || Trim(node_id).empty()) {
    return Fail(InvalidArgument("zadavuId 与 nodeId 必填"));
  }
  StoryboardTable t;
  ZX_ASSIGN_OR_RETURN(t.doc, LoadZadavuDoc(user_id, zadavu_id));
  json::value* nodes = t.doc.if_contains("nodes");
  json::object* node =
      nodes && nodes->is_array() ? FindCanvasNode(nodes->get_array(), node_id) : nullptr;
  if (node == nullptr) return Fail(NotFoundError("目标节点不存在: " + std::string(node_id)));
  const std::string type = ZadavuNodeType(*node);
  if (type != "script") {
    return Fail(InvalidArgument("分镜行操作只接受 script 节点，目标节点类型是 " + type));
  }
  t.script_node_id = std::string(node_id);
  // Works on the node inside t.doc, so whatever table it sets up there belongs to the document
  // that is saved later.
  json::object& table = EnsureStoryboardTable(*node);
  // With no rows array, the working copy stays empty and the first appended row gets shot number
  // 1.
  if (json::value* rows = table.if_contains("rows"); rows && rows->is_array()) {
    t.rows = rows->get_array();
  }
  return t;
}

// Writes the working rows back into the document and hands it on with the caller's revision. Every
// row write ends here, after its last change to the table.
Result<UserDataSummary> Service::SaveStoryboardRows(std::string_view user_id,
                                                    std::string_view zadavu_id,
                                                    StoryboardTable& table,
                                                    int64_t expected_revision) const {
  // Revisions start at 1, so zero or a negative value counts as not given and is refused before
  // the save.
  if (expected_revision < 1) {
    return Fail(InvalidArgument(kRevisionRequiredMessage));
  }
  table.Table()["rows"] = table.rows;
  return SaveZadavuDocWithRevision(user_id, zadavu_id, table.doc, expected_revision);
}

Result<Service::AppendedStoryboardRows> Service::AppendUserZadavuStoryboardRows(
    std::string_view user_id, std::string_view zadavu_id, std::string_view node_id,
    const std::vector<StoryboardRowDraft>& drafts, int64_t expected_revision) const {
  ZX_RETURN_IF_ERROR(RequireStoryboardRows(drafts));
  ZX_ASSIGN_OR_RETURN(StoryboardTable t, LoadStoryboardRows(user_id, zadavu_id, node_id));
  AppendedStoryboardRows out;
  const TimePoint now = repo().Now();
  for (const StoryboardRowDraft& d : drafts) {
    // The array grows with each pass, so numbers run on within the batch: with 3 stored rows, two
    // drafts get 4 and 5.
    const int64_t shot = static_cast<int64_t>(t.rows.size()) + 1;
    json::object row = BuildStoryboardRow(shot, d, now);
    // The id must be read before the next statement moves the row away.
    out.rows.push_back({std::string(row["id"].get_string()), shot});
    t.rows.emplace_back(std::move(row));
  }
  ZX_ASSIGN_OR_RETURN(out.summary, SaveStoryboardRows(user_id, zadavu_id, t, expected_revision));
  return out;
}

// Applies the patches in order to one loaded table. For each row it writes the draft fields, then
// changes the output bindings, then carries new prompts over to the bound nodes.
Result<Service::UpdatedStoryboardRows> Service::UpdateUserZadavuStoryboardRows(
    std::string_view user_id, std::string_view zadavu_id, std::string_view node_id,
    const std::vector<StoryboardRowPatch>& patches, int64_t expected_revision) const {
  ZX_RETURN_IF_ERROR(RequireStoryboardPatches(patches));
  ZX_ASSIGN_OR_RETURN(StoryboardTable t, LoadStoryboardRows(user_id, zadavu_id, node_id));
  UpdatedStoryboardRows out;
  StoryboardRowUpdate& u = out.update;
  const TimePoint now = repo().Now();
  std::set<std::string, std::less<>> patched;
  for (const StoryboardRowPatch& p : patches) {
    json::object* row = StoryboardRowWithID(t.rows, p.row_id);
    if (row == nullptr) return Fail(StoryboardRowMissing(p.row_id));
    // The lookup runs first, so an unknown id is reported as missing even when it is also
    // repeated.
    if (!patched.insert(p.row_id).second) {
      return Fail(InvalidArgument("同一批次内行重复: " + p.row_id));
    }
    // These are owned copies taken before the draft overwrites the row; views would show the new
    // text or dangle. The node sync below needs the old prompts and plot.
    const std::string image_prompt(StoryboardRowText(*row, "imageGenerationPrompt"));
    const std::string video_prompt(StoryboardRowText(*row, "videoMotionPrompt"));
    const std::string plot(StoryboardRowText(*row, "plotDescription"));
    ApplyStoryboardRowDraft(*row, p.draft);
    struct Binding {
      const char* key;
      const char* kind;
      const std::optional<std::string>& node;
      const std::string& previous_prompt;
      const std::optional<std::string>& new_prompt;
    };
    const Binding bindings[] = {
        {"imageNodeId", "image", p.image_node_id, image_prompt, p.draft.image_generation_prompt},
        {"videoNodeId", "video", p.video_node_id, video_prompt, p.draft.video_motion_prompt},
    };
    // Both bindings are handled before any prompt sync, so the second loop works from the row as
    // this patch leaves it. An output without a node id in the patch keeps its binding.
    for (const Binding& b : bindings) {
      if (!b.node) continue;
      ZX_ASSIGN_OR_RETURN(
          StoryboardEdgeChange edges,
          BindStoryboardRowOutput(t.doc, t.script_node_id, *row, b.key, b.kind, *b.node, now));
      u.created_edge_ids.insert(u.created_edge_ids.end(), edges.created.begin(),
                                edges.created.end());
      u.deleted_edge_ids.insert(u.deleted_edge_ids.end(), edges.deleted.begin(),
                                edges.deleted.end());
    }
    for (const Binding& b : bindings) {
      if (!b.new_prompt) continue;
      // Read from the row rather than the patch, so a patch that changes only the prompt still
      // finds the node bound earlier.
      const std::string bound(StoryboardRowText(*row, b.key));
      if (bound.empty()) continue;
      json::value* nodes = t.doc.if_contains("nodes");
      json::object* node =
          nodes && nodes->is_array() ? FindCanvasNode(nodes->get_array(), bound) : nullptr;
      // A bound node that is gone or of another kind is passed over and appears in neither the
      // synced nor the skipped list.
      if (node == nullptr || ZadavuNodeType(*node) != b.kind) continue;
      StoryboardDraftSync sync =
          SyncBoundStoryboardNodeDraft(*node, b.previous_prompt, plot, *b.new_prompt);
      if (!sync.applied) {
        // Several rows can be bound to one node, hence the add-once helper.
        AddStoryboardIDOnce(u.skipped_node_ids, bound);
        continue;
      }
      AddStoryboardIDOnce(u.synced_node_ids, bound);
      u.also_changed = writechange::Add(std::move(u.also_changed), bound,
                                        StoryboardRowText(*node, "title"), sync.changed);
    }
    // Reads the number after the draft is applied, so the result reports the row as it will be
    // saved.
    u.updated.push_back({p.row_id, StoryboardShotNumberOf(*row)});
  }
  ZX_ASSIGN_OR_RETURN(out.summary, SaveStoryboardRows(user_id, zadavu_id, t, expected_revision));
  return out;
}

Result<Service::RemovedStoryboardRows> Service::RemoveUserZadavuStoryboardRows(
    std::string_view user_id, std::string_view zadavu_id, std::string_view node_id,
    const std::vector<std::string>& row_ids, int64_t expected_revision) const {
  ZX_RETURN_IF_ERROR(RequireStoryboardRowIDs(row_ids));
  ZX_ASSIGN_OR_RETURN(StoryboardTable t, LoadStoryboardRows(user_id, zadavu_id, node_id));
  // Serves twice: it detects repeated ids here, then acts as the filter for rows and connections.
  std::set<std::string, std::less<>> removed;
  for (const std::string& id : row_ids) {
    if (!removed.insert(id).second) return Fail(InvalidArgument("同一批次内行重复: " + id));
    if (StoryboardRowWithID(t.rows, id) == nullptr) return Fail(StoryboardRowMissing(id));
  }
  // Rebuilds the list and renumbers it without gaps: removing b from a, b, c, d leaves a, c, d as
  // shots 1, 2, 3.
  json::array kept;
  for (json::value& v : t.rows) {
    json::object* row = v.if_object();
    if (row == nullptr) continue;
    const json::value* id = row->if_contains("id");
    // A row without a text id cannot be named in the request, so it is kept and renumbered.
    if (id && id->is_string() && removed.contains(id->get_string())) continue;
    (*row)["shotNumber"] = static_cast<int64_t>(kept.size()) + 1;
    // The number must be written before this move, because row points into v.
    kept.push_back(std::move(v));
  }
  t.rows = std::move(kept);
  // Removes connections in the same in-memory document, so rows and connections are saved together
  // under one revision.
  RemoveStoryboardConnections(t.doc, t.script_node_id, removed);
  RemovedStoryboardRows out;
  out.rows_left = static_cast<int64_t>(t.rows.size());
  ZX_ASSIGN_OR_RETURN(out.summary, SaveStoryboardRows(user_id, zadavu_id, t, expected_revision));
  return out;
}

}  // namespace zolvex::canvas
