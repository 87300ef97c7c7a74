/*
 * Builds and edits the storyboard rows kept in a script node's metadata, ties rows to output nodes
 * through canvas edges, and checks an edited document against the stored one. All state lives in
 * the JSON document the caller passes in, and the editing functions change it in place. A new row
 * takes its defaults first and then goes through the same draft step as an edit, which also clears
 * template variables whose prompt changed. The document check runs the same template and edge
 * cleanup on copies and rejects the document if that cleanup would still change something, so
 * altering a cleanup rule also alters which documents are accepted.
 */
#include "workbench/canvas/storyboard.h"

#include <cmath>
#include <map>

#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "workbench/canvas/errors.h"
#include "workbench/canvas/graph_edits.h"

namespace zolvex::canvas {
namespace {

using DraftTextMember = std::optional<std::string> StoryboardRowDraft::*;
using DraftListMember = std::optional<std::vector<std::string>> StoryboardRowDraft::*;

// Pairs a row's JSON key with the draft member that feeds it, so the emptiness test and the apply
// step can loop over one table instead of naming each field.
struct BoardTextField {
  const char* key;
  DraftTextMember member;
};
struct BoardListField {
  const char* key;
  DraftListMember member;
};

// An entry added here is picked up by both IsZero and ApplyStoryboardRowDraft. The default value
// for a new row is set separately in BuildStoryboardRow.
constexpr BoardTextField kDraftTexts[] = {
    {"plotDescription", &StoryboardRowDraft::plot_description},
    {"dialogue", &StoryboardRowDraft::dialogue},
    {"narrativeIntent", &StoryboardRowDraft::narrative_intent},
    {"viewerPOV", &StoryboardRowDraft::viewer_pov},
    {"performanceBlocking", &StoryboardRowDraft::performance_blocking},
    {"shotSize", &StoryboardRowDraft::shot_size},
    {"emotion", &StoryboardRowDraft::emotion},
    {"lightingAndAtmosphere", &StoryboardRowDraft::lighting_and_atmosphere},
    {"audioEffects", &StoryboardRowDraft::audio_effects},
    {"camera", &StoryboardRowDraft::camera},
    {"motion", &StoryboardRowDraft::motion},
    {"timeBeats", &StoryboardRowDraft::time_beats},
    {"imageGenerationPrompt", &StoryboardRowDraft::image_generation_prompt},
    {"videoMotionPrompt", &StoryboardRowDraft::video_motion_prompt},
    {"continuityOut", &StoryboardRowDraft::continuity_out},
    {"negativePrompt", &StoryboardRowDraft::negative_prompt},
};
constexpr BoardListField kDraftLists[] = {
    {"mustHave", &StoryboardRowDraft::must_have},
    {"optionalDetails", &StoryboardRowDraft::optional_details},
};

// The prompts whose template variables belong to them.
constexpr std::pair<const char*, const char*> kPromptTemplates[] = {
    {"imageGenerationPrompt", "imagePromptTemplateVariables"},
    {"videoMotionPrompt", "videoPromptTemplateVariables"},
};

// Used only when a storyboard object is first created; a table that already exists keeps its own
// columns.
constexpr const char* kDefaultColumns[] = {"shotNumber", "durationSeconds", "videoMotionPrompt",
                                           "dialogue", "assets"};

// Ends in a full-width colon and is matched byte for byte, so a draft written with an ASCII colon
// does not count as having the prefix.
constexpr std::string_view kReferencePrefix = "参考资产：";

const json::string* BoardStringAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}

// A missing key and a value that is not a string both read as empty; callers that must tell these
// from a real empty string use BoardStringAt. The view points into the document, so it must not be
// used after that value is changed or erased.
std::string_view BoardText(const json::object& o, std::string_view key) {
  const json::string* s = BoardStringAt(o, key);
  return s ? std::string_view(*s) : std::string_view();
}

const json::value& BoardValueOrNull(const json::object& o, std::string_view key) {
  // Static so that the returned reference stays valid after the call when the key is absent.
  static const json::value kNull;
  const json::value* v = o.if_contains(key);
  return v ? *v : kNull;
}

// Returns an object in every case: a missing key is created, and a value of another type is
// replaced by an empty object, which discards what was there.
json::object& BoardObjectAt(json::object& o, std::string_view key) {
  json::value& v = o[key];
  if (!v.is_object()) v = json::object();
  return v.get_object();
}

json::object* BoardNode(json::object& doc, std::string_view id) {
  json::value* nodes = doc.if_contains("nodes");
  if (nodes == nullptr || !nodes->is_array()) return nullptr;
  return FindCanvasNode(nodes->get_array(), id);
}

// Read-only walk through metadata, storyboard and rows. It gives null as soon as one step is
// missing or has the wrong type and, unlike EnsureStoryboardTable, creates nothing.
const json::array* BoardRowsOf(const json::object& node) {
  const json::value* meta = node.if_contains("metadata");
  if (meta == nullptr || !meta->is_object()) return nullptr;
  const json::value* board = meta->get_object().if_contains("storyboard");
  if (board == nullptr || !board->is_object()) return nullptr;
  const json::value* rows = board->get_object().if_contains("rows");
  return rows ? rows->if_array() : nullptr;
}

// Must stay the inverse of BoardHandleRow: row "r1" becomes "row:r1", and edges are matched to
// rows by that text.
std::string BoardRowHandle(std::string_view row_id) { return "row:" + std::string(row_id); }

// The id after "row:" of a handle, or nullopt.
std::optional<std::string_view> BoardHandleRow(const json::object& edge, std::string_view key) {
  std::string_view handle = BoardText(edge, key);
  // A handle that is just "row:" passes this test and yields an empty id, not nullopt.
  if (!handle.starts_with("row:")) return std::nullopt;
  return handle.substr(4);
}

Error BoardDurationError() { return InvalidArgument("镜头时长必须为 1 至 60 秒"); }

// Both ends are included and fractions are allowed: 1, 2.5 and 60 pass, while 0.5, 60.5, NaN and
// infinity fail.
bool BoardValidDuration(double d) { return std::isfinite(d) && d >= 1 && d <= 60; }

}  // namespace

// Asks whether a field was supplied, not whether it has content. A draft with dialogue set to ""
// is not zero, because applying it clears the stored dialogue.
bool StoryboardRowDraft::IsZero() const {
  if (duration_seconds) return false;
  for (const BoardTextField& f : kDraftTexts) {
    if (this->*f.member) return false;
  }
  for (const BoardListField& f : kDraftLists) {
    if (this->*f.member) return false;
  }
  // These members are in neither table, so each has to be named here and again in
  // ApplyStoryboardRowDraft.
  return !characters && !asset_bindings && !chapter_shot;
}

bool StoryboardRowPatch::IsZero() const {
  return draft.IsZero() && !image_node_id && !video_node_id;
}

// Looks the node up afresh on each call, so no reference into the document is held between edits.
// Precondition: script_node_id names a node present in doc.
json::object& StoryboardTable::Table() {
  json::object* node = BoardNode(doc, script_node_id);
  return EnsureStoryboardTable(*node);
}

Status ValidateStoryboardDraft(const StoryboardRowDraft& draft) {
  if (draft.duration_seconds && !BoardValidDuration(*draft.duration_seconds)) {
    return Fail(BoardDurationError());
  }
  return Ok();
}

// Accepts from one draft up to the batch limit, then validates in order and stops at the first
// draft that fails.
Status RequireStoryboardRows(const std::vector<StoryboardRowDraft>& drafts) {
  if (drafts.empty() || drafts.size() > kStoryboardBatchLimit) {
    return Fail(
        InvalidArgument("rows 必须是 1.." + std::to_string(kStoryboardBatchLimit) + " 项的数组"));
  }
  for (const StoryboardRowDraft& d : drafts) ZX_RETURN_IF_ERROR(ValidateStoryboardDraft(d));
  return Ok();
}

std::string NewStoryboardID(std::string_view prefix, TimePoint now) {
  std::string id = CanvasTimeID(prefix, now);
  // The random suffix keeps ids apart when several are made with the same timestamp, as in a
  // batch. If no random value can be had, the id is the time part alone.
  if (auto hex = RandomHex(4)) id += "-" + *hex;
  return id;
}

json::object& EnsureStoryboardTable(json::object& node) {
  json::object& meta = BoardObjectAt(node, "metadata");
  json::value& board = meta["storyboard"];
  // Only a missing or non-object storyboard gets the default layout. An existing object is
  // returned as it is, even if it lacks rows or columns.
  if (!board.is_object()) {
    json::array columns;
    for (const char* c : kDefaultColumns) columns.emplace_back(c);
    board = json::object{
        {"rows", json::array()}, {"referenceNodeIds", json::array()}, {"visibleColumns", columns}};
  }
  return board.get_object();
}

// Does not validate the draft, so callers need ValidateStoryboardDraft first for the duration to
// be within range.
json::object BuildStoryboardRow(int64_t shot_number, const StoryboardRowDraft& draft,
                                TimePoint now) {
  json::object row;
  row["id"] = NewStoryboardID("shot-", now);
  row["shotNumber"] = shot_number;
  row["durationSeconds"] = 6;
  row["plotDescription"] = "";
  row["dialogue"] = "";
  row["characters"] = json::array();
  for (const char* key : {"narrativeIntent", "viewerPOV", "performanceBlocking", "shotSize",
                          "emotion", "lightingAndAtmosphere", "audioEffects", "camera", "motion",
                          "timeBeats", "imageGenerationPrompt", "videoMotionPrompt"}) {
    row[key] = "";
  }
  row["mustHave"] = json::array();
  row["optionalDetails"] = json::array();
  row["continuityOut"] = "";
  row["negativePrompt"] = "";
  row["assetBindings"] = json::array();
  row["status"] = "idle";
  // Has to come after the defaults, since it overwrites just the fields the draft supplies. A
  // draft has no way to set id, shotNumber or status, so those keep the values given above.
  ApplyStoryboardRowDraft(row, draft);
  return row;
}

void ApplyStoryboardRowDraft(json::object& row, const StoryboardRowDraft& draft) {
  // The old prompts must be copied before any field is written; otherwise the comparison at the
  // end would set the new prompts against themselves and stale template variables would survive.
  json::object previous;
  for (const auto& [prompt, variables] : kPromptTemplates) {
    if (const json::value* v = row.if_contains(prompt)) previous[prompt] = *v;
  }
  if (draft.duration_seconds) row["durationSeconds"] = *draft.duration_seconds;
  for (const BoardTextField& f : kDraftTexts) {
    if (const auto& text = draft.*f.member) row[f.key] = *text;
  }
  for (const BoardListField& f : kDraftLists) {
    // A supplied list replaces the stored one whole, so an empty list clears it; there is no
    // merging.
    if (const auto& list = draft.*f.member) {
      json::array items;
      for (const std::string& s : *list) items.emplace_back(s);
      row[f.key] = std::move(items);
    }
  }
  for (const auto& [key, list] : {std::pair{"characters", &draft.characters},
                                  std::pair{"assetBindings", &draft.asset_bindings}}) {
    if (*list) row[key] = json::array((*list)->begin(), (*list)->end());
  }
  if (draft.chapter_shot) row["chapterShot"] = *draft.chapter_shot;
  InvalidateStoryboardPromptTemplates(previous, row);
}

// Each prompt is judged on its own: if only videoMotionPrompt differs,
// videoPromptTemplateVariables goes and the image variables stay. Returns true only if a key was
// really erased, which CheckStoryboardDocument relies on to spot a skipped cleanup.
bool InvalidateStoryboardPromptTemplates(const json::object& previous, json::object& next) {
  bool removed = false;
  for (const auto& [prompt, variables] : kPromptTemplates) {
    if (!JsonDeepEqual(BoardValueOrNull(previous, prompt), BoardValueOrNull(next, prompt))) {
      // The erase stands on the left of the "or" so that it still runs for the second prompt when
      // the first has already set removed.
      removed = next.erase(variables) > 0 || removed;
    }
  }
  return removed;
}

// Points a row's output key at a node, or clears it when node_id is empty, and rebuilds the
// connections to match. The returned change lists the ids of the edges created and deleted.
Result<StoryboardEdgeChange> BindStoryboardRowOutput(json::object& doc,
                                                     std::string_view script_node_id,
                                                     json::object& row, std::string_view key,
                                                     std::string_view kind,
                                                     std::string_view node_id, TimePoint now) {
  // Both checks come before the first write, so a failed bind leaves the row and the edges as they
  // were.
  if (!node_id.empty()) {
    const json::object* node = BoardNode(doc, node_id);
    if (node == nullptr) {
      return Fail(
          CanvasError(404, "node_not_in_zadavu",
                      std::string(key) + " 指向的节点不在这个画布: " + std::string(node_id)));
    }
    const std::string type = ZadavuNodeType(*node);
    if (type != kind) {
      return Fail(CanvasError(400, "node_kind_mismatch",
                              std::string(key) + " 只能绑定 " + std::string(kind) + " 节点，" +
                                  std::string(node_id) + " 是 " + type));
    }
    row[key] = node_id;
  } else {
    row.erase(key);
  }
  const std::string row_id(BoardText(row, "id"));
  const std::string handle = BoardRowHandle(row_id);
  StoryboardEdgeChange change;
  json::array kept;
  bool wired = false;
  if (const json::value* list = doc.if_contains("connections"); list && list->is_array()) {
    for (const json::value& v : list->get_array()) {
      const json::object* e = v.if_object();
      // An edge is this row's output if it leaves the script node and either carries the row's
      // handle or is marked as a storyboard output with the row's id. Every other entry is kept
      // unchanged, malformed ones included.
      const bool output = e != nullptr && BoardText(*e, "fromNodeId") == script_node_id &&
                          (BoardText(*e, "fromHandleId") == handle ||
                           (BoardText(*e, "relation") == "storyboard-output" &&
                            BoardText(*e, "storyboardRowId") == row_id));
      if (!output) {
        kept.push_back(v);
        continue;
      }
      const std::string_view to = BoardText(*e, "toNodeId");
      // The first edge that already reaches the wanted node is reused with its id. A second edge
      // to the same node falls through to the drop test below, which weeds out duplicates.
      if (!wired && !node_id.empty() && to == node_id) {
        wired = true;
        kept.push_back(v);
        continue;
      }
      const json::object* target = to.empty() ? nullptr : BoardNode(doc, to);
      bool drop = false;
      // Only edges to nodes of the kind being bound are candidates, so rebinding a row's video
      // leaves its image edge alone. Edges to an action_board node stay, as do those whose target
      // cannot be found.
      if (target != nullptr && ZadavuNodeType(*target) == kind) {
        const json::value* meta = target->if_contains("metadata");
        drop = !(meta && meta->is_object() &&
                 BoardText(meta->get_object(), "workflowKind") == "action_board");
      }
      if (drop) {
        change.deleted.emplace_back(BoardText(*e, "id"));
      } else {
        kept.push_back(v);
      }
    }
  }
  if (!node_id.empty() && !wired) {
    std::string edge_id = NewStoryboardID("edge-", now);
    kept.push_back(json::object{{"id", edge_id},
                                {"fromNodeId", script_node_id},
                                {"toNodeId", node_id},
                                {"fromHandleId", handle},
                                {"relation", "storyboard-output"},
                                {"storyboardRowId", row_id}});
    change.created.push_back(std::move(edge_id));
  }
  doc["connections"] = std::move(kept);
  return change;
}

// Splits a leading reference line from the prompt: "参考资产：a\nWide shot" gives prefix "参考资产：a" and
// body "Wide shot". With no line break the whole text is prefix and the body is empty. Without the
// prefix the body is the draft exactly as given, untrimmed.
StoryboardReferencePrefix SplitStoryboardReferencePrefix(std::string_view draft) {
  StoryboardReferencePrefix out;
  std::string trimmed = Trim(draft);
  if (!std::string_view(trimmed).starts_with(kReferencePrefix)) {
    out.body = std::string(draft);
    return out;
  }
  out.has_prefix = true;
  const size_t lf = trimmed.find('\n');
  if (lf == std::string::npos) {
    out.prefix = trimmed;
    return out;
  }
  out.prefix = Trim(std::string_view(trimmed).substr(0, lf));
  out.body = Trim(std::string_view(trimmed).substr(lf + 1));
  return out;
}

// One non-blank string among these keys is enough. A taskId counts too, so a node with a task
// recorded is treated like one that already has a result.
bool NodeHasCommittedOutput(const json::object& metadata) {
  for (const char* key : {"content", "storageKey", "assetId", "resourceId", "taskId"}) {
    if (!Trim(BoardText(metadata, key)).empty()) return true;
  }
  return false;
}

// Carries a row's new prompt into its bound node unless the node's text was edited by hand.
// Returns applied as false, with the node's draft untouched, in that case.
StoryboardDraftSync SyncBoundStoryboardNodeDraft(json::object& node,
                                                 std::string_view previous_prompt,
                                                 std::string_view previous_plot,
                                                 std::string_view new_prompt) {
  StoryboardDraftSync out;
  json::object& meta = BoardObjectAt(node, "metadata");
  std::string_view draft = BoardText(meta, "composerContent");
  if (draft.empty()) draft = BoardText(meta, "prompt");
  const StoryboardReferencePrefix split = SplitStoryboardReferencePrefix(draft);
  const std::string body = Trim(split.body);
  const std::string prompt = Trim(new_prompt);
  // The text may be replaced if it is blank or still equals the old prompt, the old plot or the
  // new prompt, ignoring outer whitespace. Anything else is taken as the user's own wording and
  // kept.
  if (!body.empty() && body != Trim(previous_prompt) && body != Trim(previous_plot) &&
      body != prompt) {
    return out;
  }
  std::string composer(new_prompt);
  // The reference line survives the update: with old text "参考资产：a\nA" and new prompt "B", the
  // result is "参考资产：a\nB".
  if (split.has_prefix) composer = prompt.empty() ? split.prefix : split.prefix + "\n" + prompt;
  // The second test catches a field that is missing or not a string; it would read as empty and
  // look unchanged when the new text is empty as well.
  if (BoardText(meta, "composerContent") != composer || !BoardStringAt(meta, "composerContent")) {
    out.changed.emplace_back("composerContent");
  }
  meta["composerContent"] = composer;
  // Once the node has output, prompt keeps its old text and only composerContent moves on.
  if (!NodeHasCommittedOutput(meta)) {
    if (BoardText(meta, "prompt") != new_prompt || !BoardStringAt(meta, "prompt")) {
      out.changed.emplace_back("prompt");
    }
    meta["prompt"] = new_prompt;
  }
  meta.erase("promptTemplateOperation");
  meta.erase("promptTemplateVariables");
  out.applied = true;
  return out;
}

// Drops the edges of deleted rows and returns how many went. An edge qualifies through its
// storyboardRowId or through the row handle at the script node's own end, so another node's handle
// with the same text does not match.
size_t RemoveStoryboardConnections(json::object& doc, std::string_view script_node_id,
                                   const std::set<std::string, std::less<>>& removed_rows) {
  json::value* list = doc.if_contains("connections");
  if (list == nullptr || !list->is_array() || removed_rows.empty()) return 0;
  auto dropped = [&](const json::value& v) {
    const json::object* e = v.if_object();
    if (e == nullptr) return false;
    const bool from = BoardText(*e, "fromNodeId") == script_node_id;
    const bool to = BoardText(*e, "toNodeId") == script_node_id;
    if ((from || to) && removed_rows.contains(BoardText(*e, "storyboardRowId"))) return true;
    if (from) {
      if (auto row = BoardHandleRow(*e, "fromHandleId"); row && removed_rows.contains(*row)) {
        return true;
      }
    }
    if (to) {
      if (auto row = BoardHandleRow(*e, "toHandleId"); row && removed_rows.contains(*row))
        return true;
    }
    return false;
  };
  json::array& edges = list->get_array();
  const size_t before = edges.size();
  json::array kept;
  for (const json::value& v : edges) {
    if (!dropped(v)) kept.push_back(v);
  }
  const size_t count = before - kept.size();
  // The array is replaced only if something was dropped; otherwise the document is left untouched.
  if (count > 0) edges = std::move(kept);
  return count;
}

Status CheckStoryboardDocument(const json::object& stored, const json::object& next) {
  // Rather than repairing a copy of the document and comparing texts, the
  // check notes whether a repair would change anything: the answer is the
  // same, and the document is never copied.
  bool inconsistent = false;
  // Collected per script node and tested against the edges after the loop, once all rows have
  // passed their own checks.
  std::vector<std::pair<std::string, std::set<std::string, std::less<>>>> removals;
  const json::value* next_nodes = next.if_contains("nodes");
  if (next_nodes == nullptr || !next_nodes->is_array()) return Ok();
  const json::value* stored_nodes = stored.if_contains("nodes");
  for (const json::value& nv : next_nodes->get_array()) {
    const json::object* node = nv.if_object();
    if (node == nullptr || ZadavuNodeType(*node) != "script") continue;
    const json::string* node_id = BoardStringAt(*node, "id");
    const json::array* stored_rows = nullptr;
    if (node_id && stored_nodes && stored_nodes->is_array()) {
      for (const json::value& sv : stored_nodes->get_array()) {
        const json::object* s = sv.if_object();
        if (s && BoardText(*s, "id") == *node_id) {
          stored_rows = BoardRowsOf(*s);
          break;
        }
      }
    }
    static const json::array kNoRows;
    const json::array* rows_ptr = BoardRowsOf(*node);
    const json::array& rows = rows_ptr ? *rows_ptr : kNoRows;
    const json::array& before = stored_rows ? *stored_rows : kNoRows;
    // Unchanged rows skip all the checks below, so old data that breaks a rule does not block
    // edits elsewhere in the document.
    if (JsonDeepEqual(rows, before)) continue;
    std::map<std::string_view, const json::object*> stored_by_id;
    for (const json::value& sv : before) {
      // The keys are views into stored, which stays constant during the check. If an id occurs
      // twice, the first row wins.
      if (const json::object* s = sv.if_object()) stored_by_id.emplace(BoardText(*s, "id"), s);
    }
    std::set<std::string_view> ids;
    for (const json::value& rv : rows) {
      const json::object* row = rv.if_object();
      if (row == nullptr) return Fail(InvalidArgument("分镜行格式错误"));
      const json::string* id = BoardStringAt(*row, "id");
      // The failed insert is what detects a duplicate: ids already holds each earlier row of this
      // node.
      if (id == nullptr || id->empty() || !ids.insert(*id).second) {
        return Fail(InvalidArgument("分镜行 ID 为空或重复"));
      }
      auto was = stored_by_id.find(*id);
      if (was != stored_by_id.end() && JsonDeepEqual(*was->second, *row)) continue;
      const json::value* duration = row->if_contains("durationSeconds");
      if (duration == nullptr || !duration->is_number()) {
        return Fail(InvalidArgument("分镜时长必填"));
      }
      if (!BoardValidDuration(duration->to_number<double>())) return Fail(BoardDurationError());
      if (was != stored_by_id.end()) {
        json::object copy = *row;
        // Works on a copy because next must not change. True means the prompt differs from the
        // stored row while its template variables are still present.
        if (InvalidateStoryboardPromptTemplates(*was->second, copy)) inconsistent = true;
      }
    }
    std::set<std::string, std::less<>> removed;
    // A stored row without an id has no edges tied to it by id.
    for (const auto& [id, row] : stored_by_id) {
      if (!id.empty() && !ids.contains(id)) removed.emplace(id);
    }
    if (removed.empty()) continue;
    // Renumbering is demanded only when a row was removed: after deleting the second of shots 1,
    // 2, 3, the remaining rows must read 1, 2 and not 1, 3.
    int64_t shot = 0;
    for (const json::value& rv : rows) {
      ++shot;
      const json::value* number = rv.get_object().if_contains("shotNumber");
      if (number == nullptr || !JsonDeepEqual(*number, json::value(shot))) inconsistent = true;
    }
    // node_id cannot be null here: removed is filled from stored rows, and those are looked up
    // only when the node has an id.
    removals.emplace_back(std::string(*node_id), std::move(removed));
  }
  if (!inconsistent && !removals.empty()) {
    json::object edges;
    // Only the connections are copied, because the removal edits its argument. The copy is skipped
    // if an inconsistency is already known.
    if (const json::value* c = next.if_contains("connections")) edges["connections"] = *c;
    for (const auto& [node_id, removed] : removals) {
      if (RemoveStoryboardConnections(edges, node_id, removed) > 0) inconsistent = true;
    }
  }
  if (inconsistent) {
    return Fail(InvalidArgument("分镜修改须清除旧提示词模板、删除行的连线并重排镜号"));
  }
  return Ok();
}

// Parses both texts and runs the check; on success the caller gets next back character for
// character, not a re-serialized form. A parse error in either text ends the call before the
// check.
Result<std::string> ReconcileStoryboardDocument(std::string_view stored, std::string_view next) {
  ZX_ASSIGN_OR_RETURN(json::object before, ParseJsonObject(stored));
  ZX_ASSIGN_OR_RETURN(json::object after, ParseJsonObject(next));
  ZX_RETURN_IF_ERROR(CheckStoryboardDocument(before, after));
  return std::string(next);
}

}  // namespace zolvex::canvas
