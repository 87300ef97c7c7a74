/*
 * Folds the stored receipts of canvas operations into a Change (revision span, operation ids,
 * touched nodes and edges) and tests whether a current document is the earlier one plus exactly
 * that change. ChangeFromReceipts builds the Change, one entry per canvas when the record holds
 * snapshots. DeclareDocumentChanges must run next for entries whose document was committed or
 * patched: it replaces their lists with a real diff and sets the hash that MatchesChange relies
 * on. MatchesChange exists for decoded JSON and for split texts, both resting on MatchList. The
 * remaining functions check that receipts fill a revision span and read hashes, revisions and
 * references from a document.
 */
#include "agents/assistantturns/change.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <map>
#include <memory_resource>
#include <set>
#include <type_traits>
#include <unordered_map>

#include "agents/assistantturns/error.h"
#include "base/kernel/json.h"
#include "base/kernel/json_hash_form.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "library/asset/canvas_guard.h"
#include "tasks/task/output_identity.h"

namespace zolvex::assistantturns {
namespace {

// Failure texts of the receipt fold. SingleCanvasChange returns the first three, for a blank turn
// id, a result that is no JSON object, and a receipt of another canvas; ChangeFromReceipts returns
// the last.
constexpr std::string_view kReceiptsUnavailable = "助手操作回执不可用，已保留撤销快照";
constexpr std::string_view kReceiptCorrupt = "助手操作回执损坏，已保留撤销快照";
constexpr std::string_view kReceiptElsewhere = "助手操作回执的画布归属不一致，已保留撤销快照";
constexpr std::string_view kSnapshotMissing = "助手回执缺少目标画布快照";

// A receipt that advanced the revision. It owns its payload, moved out of the parsed result, so it
// outlives the parse.
struct Step {
  int64_t revision = 0;
  std::string op_id;
  std::string op;
  json::object payload;
};

// Keeps arrival order and the first occurrence; a null pointer, a non-string or an empty string
// adds nothing.
void Add(std::vector<std::string>& list, const json::value* v) {
  if (v == nullptr || !v->is_string() || v->get_string().empty()) return;
  std::string s(v->get_string());
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(std::move(s));
}

void AddEach(std::vector<std::string>& list, const json::value* v) {
  if (v == nullptr || !v->is_array()) return;
  for (const json::value& item : v->get_array()) Add(list, &item);
}

// Unlike AddEach, this passes the whole list through UniqueSorted, even when v is null or no
// array, so arrival order from earlier Add calls is not kept.
void Merge(std::vector<std::string>& list, const json::value* v) {
  if (v != nullptr && v->is_array()) {
    for (const json::value& item : v->get_array()) {
      if (item.is_string()) list.emplace_back(item.get_string());
    }
  }
  list = UniqueSorted(list);
}

void AddObjectsKey(std::vector<std::string>& list, const json::value* v, std::string_view key) {
  if (v == nullptr || !v->is_array()) return;
  for (const json::value& item : v->get_array()) {
    if (item.is_object()) Add(list, item.get_object().if_contains(key));
  }
}

// Strict on type: a missing key, the number 1 or the text "true" counts as false.
bool IsTrue(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// Lists accumulate over steps and are not netted: a node created and later deleted stands in both
// lists, which MatchList allows for. An op not named here changes no list or flag, though the
// caller has already recorded its id and revision.
void ApplyStep(Change& c, const Step& s) {
  const json::object& p = s.payload;
  const std::string& op = s.op;
  if (op == "zadavu.document.commit" || op == "zadavu.document.patch") {
    // Sets just the flag, because a commit's payload is not read for ids; CompleteEntry works them
    // out later from the two documents.
    c.document_updated = true;
  } else if (op == "zadavu.timeline.update") {
    if (IsTrue(p, "timelineUpdated")) c.timeline_updated = true;
  } else if (op == "zadavu.edge.create") {
    if (IsTrue(p, "created")) Add(c.created_edge_ids, p.if_contains("edgeId"));
  } else if (op == "zadavu.node.delete" || op == "zadavu.edge.delete") {
    // Both lists are read for either op, so a node deletion can also report the edges that went
    // with it.
    Merge(c.deleted_node_ids, p.if_contains("deletedNodeIds"));
    Merge(c.deleted_edge_ids, p.if_contains("deletedEdgeIds"));
  } else if (op == "zadavu.nodes.create") {
    AddObjectsKey(c.created_node_ids, p.if_contains("created"), "id");
  } else if (op == "zadavu.script.prepare") {
    AddObjectsKey(c.created_node_ids, p.if_contains("created"), "id");
    const json::value* node = p.if_contains("nodeId");
    if (node != nullptr && node->is_string() && !node->get_string().empty()) {
      c.updated_node_ids.emplace_back(node->get_string());
      c.updated_node_ids = UniqueSorted(c.updated_node_ids);
    }
    Merge(c.created_edge_ids, p.if_contains("createdEdgeIds"));
  } else if (op == "zadavu.node.move" || op == "zadavu.node.update" ||
             op == "zadavu.node.configure" || op == "zadavu.node.bind_asset" ||
             op == "zadavu.task.bind" || op == "zadavu.script.rows.append" ||
             op == "zadavu.script.row.remove" || op == "zadavu.script.row.update") {
    if (op == "zadavu.script.row.remove" || op == "zadavu.script.row.update") {
      Merge(c.deleted_edge_ids, p.if_contains("deletedEdgeIds"));
    }
    if (op == "zadavu.script.row.update")
      AddEach(c.created_edge_ids, p.if_contains("createdEdgeIds"));
    // The order of these calls shows in the list: alsoChanged [{"nodeId":"b"}] with nodeId "a"
    // appends "b" and then "a".
    AddObjectsKey(c.updated_node_ids, p.if_contains("alsoChanged"), "nodeId");
    if (op == "zadavu.script.row.update")
      AddEach(c.updated_node_ids, p.if_contains("syncedNodeIds"));
    Add(c.updated_node_ids, p.if_contains("nodeId"));
  }
}

// Form B: one canvas, the record's own.
Result<std::optional<Change>> SingleCanvasChange(
    const std::vector<const model::AgentOpRecord*>& receipts, const Record& r) {
  // Checked before the receipts, so a blank turn id fails even when there are none.
  if (TrimSpace(r.turn_id).empty()) return Fail(std::string(kReceiptsUnavailable));
  std::vector<Step> steps;
  for (const model::AgentOpRecord* receipt : receipts) {
    auto parsed = ParseJson(receipt->result_json);
    if (!parsed || !parsed->is_object()) return Fail(std::string(kReceiptCorrupt));
    json::object& p = parsed->get_object();
    const json::value* canvas = p.if_contains("zadavuId");
    // A missing or non-text zadavuId reads as empty and then passes the next check only if the
    // record's own id is empty too.
    const std::string id =
        canvas != nullptr && canvas->is_string() ? std::string(canvas->get_string()) : "";
    // Comes before the skips below, so a receipt of another canvas fails the whole fold even if it
    // would have contributed nothing.
    if (id != r.zadavu_id) return Fail(std::string(kReceiptElsewhere));
    // An edge creation that created nothing leaves neither an operation id nor a revision behind.
    if (receipt->op == "zadavu.edge.create" && !IsTrue(p, "created")) continue;
    const json::value* rev = p.if_contains("revision");
    std::optional<int64_t> revision = rev != nullptr ? JsonWholeNumber(*rev) : std::nullopt;
    // With revision_before 7, a receipt at 7 or lower is dropped, as is one whose revision is
    // missing or not whole; 8 is kept.
    if (!revision || *revision <= r.revision_before) continue;
    // Moving p empties the parsed object, so canvas and rev must not be read after this.
    steps.push_back(Step{*revision, receipt->op_id, receipt->op, std::move(p)});
  }
  if (steps.empty()) return std::optional<Change>{};
  // Receipts may arrive in any order. Stability matters for equal revisions: the one listed first
  // stays first and is the one applied below.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Step& a, const Step& b) { return a.revision < b.revision; });
  Change c;
  c.revision_before = r.revision_before;
  for (const Step& s : steps) {
    // One step is applied per revision. From revision_before 4 and a revision_after still below 5,
    // steps at 5, 5 and 6 give two operation ids and revision_after 6; the second 5 is ignored.
    if (s.revision <= c.revision_after) continue;
    c.revision_after = s.revision;
    c.operation_ids.push_back(s.op_id);
    ApplyStep(c, s);
  }
  if (c.revision_after <= c.revision_before) return std::optional<Change>{};
  return std::optional<Change>{std::move(c)};
}

// The array under `key` indexed by element id (a later element replaces an
// earlier one); non-object elements are skipped.
std::map<std::string, const json::value*> IndexByID(const json::object& doc, std::string_view key) {
  // The pointers lead into doc, which must outlive the map and stay unchanged. The ordered map is
  // what makes the lists in DiffIDs come out sorted by id.
  std::map<std::string, const json::value*> out;
  const json::value* v = doc.if_contains(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const json::value& item : v->get_array()) {
    if (!item.is_object()) continue;
    const json::value* id = item.get_object().if_contains("id");
    // Elements without a text id share the empty key, so the last of them stands for the group.
    out[id != nullptr && id->is_string() ? std::string(id->get_string()) : std::string()] = &item;
  }
  return out;
}

// Overwrites the lists rather than adding to them. Before {a:1, b:1} and current {b:2, c:1} give
// created [c], updated [b], deleted [a]. With a null `updated`, items present on both sides are
// not compared.
void DiffIDs(const json::object& before, const json::object& current, std::string_view key,
             std::vector<std::string>& created, std::vector<std::string>* updated,
             std::vector<std::string>& deleted) {
  auto b = IndexByID(before, key);
  auto c = IndexByID(current, key);
  created.clear();
  deleted.clear();
  if (updated != nullptr) updated->clear();
  for (const auto& [id, v] : c) {
    auto it = b.find(id);
    if (it == b.end()) {
      created.push_back(id);
    } else if (updated != nullptr && !JsonDeepEqual(*it->second, *v)) {
      updated->push_back(id);
    }
  }
  for (const auto& [id, v] : b) {
    if (!c.contains(id)) deleted.push_back(id);
  }
}

// Members whose difference does not count as a change, both when listing updated fields and when
// matching member by member.
bool IgnoredKey(std::string_view k) {
  return k == "revision" || k == "updatedAt" || k == "remoteContentHash";
}

// Replaces what the receipts claimed with the difference between the two documents. Both texts are
// parsed before anything is written, so a corrupt one leaves the entry as it was.
Status CompleteEntry(Change& entry, const std::string& before_text,
                     const std::string& current_text) {
  auto current = ParseJson(current_text);
  if (!current || !current->is_object()) return Fail(CorruptTurn());
  auto before = ParseJson(before_text);
  if (!before || !before->is_object()) return Fail(CorruptTurn());
  const json::object& cur = current->get_object();
  const json::object& bef = before->get_object();
  entry.document_hash = DocumentHash(*current);
  // The union of both key sets, so that added and removed members are seen as well; being ordered,
  // it also sorts updated_fields.
  std::set<std::string> keys;
  for (const auto& kv : cur) keys.emplace(kv.key());
  for (const auto& kv : bef) keys.emplace(kv.key());
  entry.updated_fields.clear();
  for (const std::string& k : keys) {
    if (IgnoredKey(k)) continue;
    const json::value* a = bef.if_contains(k);
    const json::value* b = cur.if_contains(k);
    // A key missing on one side counts as updated, even if the other side holds null. "nodes" and
    // "connections" can appear here too, beside their id lists.
    if (a == nullptr || b == nullptr || !JsonDeepEqual(*a, *b)) entry.updated_fields.push_back(k);
  }
  DiffIDs(bef, cur, "nodes", entry.created_node_ids, &entry.updated_node_ids,
          entry.deleted_node_ids);
  // Edges have no updated list, so an edge altered in place shows up just as "connections" in
  // updated_fields.
  DiffIDs(bef, cur, "connections", entry.created_edge_ids, nullptr, entry.deleted_edge_ids);
  return Ok();
}

// The node or edge ids of a list whose every item is an object with a
// distinct non-empty text id, in order and by id (views into the list's
// ids); nullopt otherwise. A canvas holds tens of thousands of nodes: the
// index's entries come from `pool` rather than one allocation each.
template <typename Item>
struct StrictIndex {
  // Both containers draw on the pool, which must outlive the index; so must the list, since the
  // ids and item pointers refer into it.
  explicit StrictIndex(std::pmr::memory_resource* pool) : ids(pool), by_id(pool) {}
  std::pmr::vector<std::string_view> ids;
  std::pmr::unordered_map<std::string_view, const Item*> by_id;
};
// `id_of` gives an item's text id, nullopt for an item without one.
template <typename List, typename IdOf>
auto StrictIDs(const List& list, const IdOf& id_of, std::pmr::memory_resource* pool)
    -> std::optional<StrictIndex<std::remove_cvref_t<decltype(*list.begin())>>> {
  StrictIndex<std::remove_cvref_t<decltype(*list.begin())>> out(pool);
  // The pool in use is monotonic and does not reuse freed blocks, so growing step by step would
  // leave the outgrown ones lying until the pool dies.
  out.ids.reserve(list.size());
  out.by_id.reserve(list.size());
  for (const auto& item : list) {
    const std::optional<std::string_view> s = id_of(item);
    if (!s || s->empty()) return std::nullopt;
    // A refused insertion means a duplicate id. The list is then rejected as a whole, since a
    // look-up by id would be ambiguous.
    if (!out.by_id.emplace(*s, &item).second) return std::nullopt;
    out.ids.push_back(*s);
  }
  return out;
}

// How often each id of a change's list is listed; canvases hold thousands
// of nodes and a turn's change hundreds of ids, so membership is a look-up.
class IDCounts {
 public:
  // The keys are views of the list's strings, so the list must stay alive and unmodified while
  // this is used. A null list behaves as an empty one.
  explicit IDCounts(const std::vector<std::string>* list) {
    if (list == nullptr) return;
    counts_.reserve(list->size());
    for (const std::string& id : *list) ++counts_[id];
  }
  bool Has(std::string_view id) const { return counts_.contains(id); }
  bool Once(std::string_view id) const {
    auto it = counts_.find(id);
    return it != counts_.end() && it->second == 1;
  }

 private:
  std::unordered_map<std::string_view, int> counts_;
};

// Whether the list `cl` is the before-document's `bl` with exactly the
// listed creations, updates and deletions; `same` compares two items.
template <typename List, typename IdOf, typename Same>
bool MatchList(const List& bl, const List& cl, const std::vector<std::string>& created,
               const std::vector<std::string>* updated, const std::vector<std::string>& deleted,
               const IdOf& id_of, const Same& same) {
  using Item = std::remove_cvref_t<decltype(*bl.begin())>;
  // Declared before the indexes so that it is destroyed after them; their memory is released in
  // one go on return.
  std::pmr::monotonic_buffer_resource pool;
  const auto before_index = StrictIDs(bl, id_of, &pool);
  if (!before_index) return false;
  const auto& before_by_id = before_index->by_id;
  const IDCounts is_created(&created), is_updated(updated), is_deleted(&deleted);
  for (const std::string& id : created) {
    // An id both created and deleted came and went within the change, so nothing is asked of it
    // here; the loop over the current list still requires it to be gone.
    if (is_deleted.Has(id)) continue;
    // A creation must be listed once and be new: an id the before-document already holds cannot
    // have been created.
    if (id.empty() || !is_created.Once(id) || before_by_id.contains(id)) return false;
  }
  if (updated != nullptr) {
    for (const std::string& id : *updated) {
      // An updated node that was also created or deleted need not exist in the before-document, so
      // its update claim is not checked against it.
      if (is_deleted.Has(id) || is_created.Has(id)) continue;
      if (!is_updated.Once(id) || !before_by_id.contains(id)) return false;
    }
  }
  const auto current_index = StrictIDs(cl, id_of, &pool);
  if (!current_index) return false;
  // The current list with the change undone: creations left out and updated items put back in
  // their earlier form. Before [a, b, c] with created [d], updated [b], deleted [c] and current
  // [a, b2, d] gives prepared [a, b], which must equal the before-list without c.
  std::vector<const Item*> prepared;
  prepared.reserve(cl.size());
  for (size_t i = 0; i < cl.size(); ++i) {
    const std::string_view id = current_index->ids[i];
    if (is_deleted.Has(id)) return false;
    // Neither the content nor the position of a created item is compared; its presence is checked
    // further down.
    if (is_created.Has(id)) continue;
    if (is_updated.Has(id)) {
      auto it = before_by_id.find(id);
      if (it == before_by_id.end()) return false;
      // Points at the before-item itself, so the final loop can settle it by pointer. The new
      // content of an updated item is not judged, but its position still is.
      prepared.push_back(it->second);
      continue;
    }
    prepared.push_back(&cl[i]);
  }
  const auto& current_by_id = current_index->by_id;
  // The other direction: an id listed as created or updated, and not deleted, must really be in
  // the current list.
  for (const std::string& id : created) {
    if (!is_deleted.Has(id) && !current_by_id.contains(id)) return false;
  }
  if (updated != nullptr) {
    for (const std::string& id : *updated) {
      if (!is_deleted.Has(id) && !current_by_id.contains(id)) return false;
    }
  }
  // The before-list without its deletions, in the original order; this is the side `prepared` is
  // held against.
  std::vector<const Item*> kept;
  kept.reserve(bl.size());
  for (size_t i = 0; i < bl.size(); ++i) {
    if (!is_deleted.Has(before_index->ids[i])) kept.push_back(&bl[i]);
  }
  // An unlisted extra item shows here: before [a, b] and current [a, b, x] with empty lists
  // compare 2 against 3.
  if (kept.size() != prepared.size()) return false;
  // Compared position by position, so order counts: [a, b] turned into [b, a] is not a match even
  // though no item changed.
  for (size_t i = 0; i < kept.size(); ++i) {
    // An updated node stands as its earlier form on both sides.
    if (kept[i] != prepared[i] && !same(*kept[i], *prepared[i])) return false;
  }
  return true;
}

// The view refers to the string inside the item and is valid as long as the item is.
std::optional<std::string_view> JsonItemID(const json::value& item) {
  if (!item.is_object()) return std::nullopt;
  const json::value* id = item.get_object().if_contains("id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return std::string_view(id->get_string());
}

// Whether the array under `key` is the before-document's with exactly the
// listed creations, updates and deletions.
bool MatchArray(const json::object& before, const json::object& current, std::string_view key,
                const std::vector<std::string>& created, const std::vector<std::string>* updated,
                const std::vector<std::string>& deleted) {
  const json::value* bv = before.if_contains(key);
  const json::value* cv = current.if_contains(key);
  // Both sides need the array; a key absent from both documents is a mismatch, not an empty list.
  if (bv == nullptr || cv == nullptr || !bv->is_array() || !cv->is_array()) return false;
  return MatchList(bv->get_array(), cv->get_array(), created, updated, deleted, JsonItemID,
                   [](const json::value& a, const json::value& b) { return JsonDeepEqual(a, b); });
}

// Whether two JSON texts are the same value: the same text is, and any
// other pair is decoded and compared.
bool SameJsonText(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Text that does not parse can match only by being identical, which the line above has already
  // settled.
  auto da = ParseJson(a);
  auto db = ParseJson(b);
  return da && db && JsonDeepEqual(*da, *db);
}

bool MatchEntries(const std::optional<std::vector<DocumentTexts::Entry>>& before,
                  const std::optional<std::vector<DocumentTexts::Entry>>& current,
                  const std::vector<std::string>& created, const std::vector<std::string>* updated,
                  const std::vector<std::string>& deleted) {
  // An absent list on either side fails, including when both are absent.
  if (!before || !current) return false;
  return MatchList(
      *before, *current, created, updated, deleted,
      [](const DocumentTexts::Entry& e) { return e.id; },
      [](const DocumentTexts::Entry& a, const DocumentTexts::Entry& b) {
        return SameJsonText(a.text, b.text);
      });
}

}  // namespace

Result<std::optional<Change>> ChangeFromReceipts(const std::vector<model::AgentOpRecord>& receipts,
                                                 const Record& record) {
  // Without snapshots the receipts must all belong to the record's own canvas; with them, they are
  // grouped and folded canvas by canvas.
  if (record.zadavu_snapshots.empty()) {
    std::vector<const model::AgentOpRecord*> all;
    for (const model::AgentOpRecord& r : receipts) all.push_back(&r);
    return SingleCanvasChange(all, record);
  }
  // Ordered by canvas id, which fixes the order of zadavu_changes. The pointers refer into
  // `receipts`.
  std::map<std::string, std::vector<const model::AgentOpRecord*>> groups;
  for (const model::AgentOpRecord& r : receipts) {
    auto parsed = ParseJson(r.result_json);
    if (!parsed || !parsed->is_object()) return Fail(CorruptTurn());
    const json::value* canvas = parsed->get_object().if_contains("zadavuId");
    // A missing or null canvas id is tolerated and the receipt is skipped below; an id of another
    // type means the data is corrupt.
    if (canvas != nullptr && !canvas->is_null() && !canvas->is_string()) return Fail(CorruptTurn());
    const std::string id =
        canvas != nullptr && canvas->is_string() ? std::string(canvas->get_string()) : "";
    if (id.empty()) continue;
    // The snapshot supplies the canvas's starting revision, so a receipt without one cannot be
    // placed.
    if (!record.zadavu_snapshots.contains(id)) return Fail(std::string(kSnapshotMissing));
    groups[id].push_back(&r);
  }
  std::optional<Change> top;
  for (const auto& [canvas, group] : groups) {
    // A copy of the record narrowed to this canvas, so that the fold checks receipts against its
    // id and counts from its own starting revision.
    Record sub = record;
    sub.zadavu_id = canvas;
    sub.revision_before = record.zadavu_snapshots.at(canvas).revision_before;
    sub.zadavu_snapshots.clear();
    ZX_ASSIGN_OR_RETURN(std::optional<Change> per, SingleCanvasChange(group, sub));
    if (!per) continue;
    per->zadavu_id = canvas;
    if (!top) {
      // If the record's own canvas has no change, the top level keeps just this starting revision
      // and the per-canvas entries.
      top.emplace();
      top->revision_before = record.revision_before;
    }
    top->zadavu_changes.push_back(*per);
    if (canvas == record.zadavu_id) {
      // The top level mirrors the entry of the record's own canvas. Assigning *per would overwrite
      // the collected entries with its own list, so they are moved aside first and put back after.
      std::vector<Change> keep = std::move(top->zadavu_changes);
      *top = *per;
      top->zadavu_changes = std::move(keep);
    }
  }
  return top;
}

Status DeclareDocumentChanges(
    std::optional<Change>& change, const Record& record,
    const std::function<Result<std::string>(const std::string& zadavu_id)>& current) {
  if (!change) return Ok();
  const bool per_canvas = !change->zadavu_changes.empty();
  const size_t count = per_canvas ? change->zadavu_changes.size() : 1;
  for (size_t i = 0; i < count; ++i) {
    Change& entry = per_canvas ? change->zadavu_changes[i] : *change;
    // Entries without a commit or patch keep the lists their receipts gave.
    if (!entry.document_updated) continue;
    // SingleCanvasChange leaves zadavu_id unset, so the single form falls back to the record's
    // canvas.
    const std::string canvas = entry.zadavu_id.empty() ? record.zadavu_id : entry.zadavu_id;
    ZX_ASSIGN_OR_RETURN(std::string now, current(canvas));
    // The record's document is the fallback; a snapshot of this canvas with a non-blank document
    // takes precedence.
    std::string before = record.document;
    if (auto snap = record.zadavu_snapshots.find(canvas);
        snap != record.zadavu_snapshots.end() && !TrimSpace(snap->second.document).empty()) {
      before = snap->second.document;
    }
    ZX_RETURN_IF_ERROR(CompleteEntry(entry, before, now));
    if (per_canvas && canvas == record.zadavu_id) {
      // The mirrored top level is renewed with the completed entry. The copy must precede the
      // move, because entry refers into the vector being moved; the next pass fetches its entry
      // afresh by index.
      Change top = entry;
      top.zadavu_changes = std::move(change->zadavu_changes);
      *change = std::move(top);
    }
  }
  return Ok();
}

bool MatchesChange(const json::object& before, const json::object& current,
                   const std::optional<Change>& change) {
  if (!change) return false;
  if (change->document_updated) {
    // For a committed document the hash alone decides, and `before` is not consulted. An empty
    // hash, as before DeclareDocumentChanges has filled it, is no match.
    return !change->document_hash.empty() && change->document_hash == DocumentHash(current);
  }
  if (change->timeline_updated && !current.contains("timeline")) return false;
  if (!MatchArray(before, current, "nodes", change->created_node_ids, &change->updated_node_ids,
                  change->deleted_node_ids) ||
      !MatchArray(before, current, "connections", change->created_edge_ids, nullptr,
                  change->deleted_edge_ids)) {
    return false;
  }
  // Every other top-level member must be as it was; the arrays were
  // compared above, and the timeline is the change's when it updated it.
  auto compared = [&](std::string_view key) {
    return !IgnoredKey(key) && key != "nodes" && key != "connections" &&
           !(change->timeline_updated && key == "timeline");
  };
  // This pass finds members that changed or vanished; the one after it finds members that were
  // added.
  for (const auto& kv : before) {
    if (!compared(kv.key())) continue;
    const json::value* now = current.if_contains(kv.key());
    if (now == nullptr || !JsonDeepEqual(kv.value(), *now)) return false;
  }
  for (const auto& kv : current) {
    if (compared(kv.key()) && !before.contains(kv.key())) return false;
  }
  return true;
}

// Gives the verdict on documents kept as separate texts, parsing just the pairs whose texts
// differ.
std::optional<bool> MatchesChange(const DocumentTexts& before, const DocumentTexts& current,
                                  const std::optional<Change>& change) {
  if (!change) return false;
  // Undecided rather than false: the hash is taken over a decoded document, which these texts do
  // not provide, so the caller must tell nullopt from a mismatch.
  if (change->document_updated) return std::nullopt;
  if (change->timeline_updated && !current.members.contains("timeline")) return false;
  if (!MatchEntries(before.nodes, current.nodes, change->created_node_ids,
                    &change->updated_node_ids, change->deleted_node_ids) ||
      !MatchEntries(before.connections, current.connections, change->created_edge_ids, nullptr,
                    change->deleted_edge_ids)) {
    return false;
  }
  auto compared = [&](std::string_view key) {
    return !IgnoredKey(key) && key != "nodes" && key != "connections" &&
           !(change->timeline_updated && key == "timeline");
  };
  for (const auto& [key, text] : before.members) {
    if (!compared(key)) continue;
    auto now = current.members.find(key);
    if (now == current.members.end() || !SameJsonText(text, now->second)) return false;
  }
  for (const auto& [key, text] : current.members) {
    if (compared(key) && !before.members.contains(key)) return false;
  }
  return true;
}

// The span excludes `before` and includes `after`: from 3 to 6 with three operation ids, the
// receipts must carry 4, 5 and 6 in any order. An empty or reversed span is not covered.
bool OperationsCoverSpan(const std::vector<model::AgentOpRecord>& receipts,
                         std::string_view zadavu_id, const std::vector<std::string>& op_ids,
                         int64_t before, int64_t after) {
  if (before >= after || op_ids.empty()) return false;
  std::set<std::string> ids;
  for (const std::string& id : op_ids) {
    if (TrimSpace(id).empty() || !ids.insert(id).second) return false;
  }
  if (receipts.size() != op_ids.size()) return false;
  std::set<int64_t> revisions;
  for (const model::AgentOpRecord& r : receipts) {
    if (r.status != model::kAgentOpSucceeded) return false;
    auto parsed = ParseJson(r.result_json);
    if (!parsed || !parsed->is_object()) return false;
    const json::object& p = parsed->get_object();
    const json::value* canvas = p.if_contains("zadavuId");
    if (canvas == nullptr || !canvas->is_string() || canvas->get_string() != zadavu_id)
      return false;
    const json::value* rev = p.if_contains("revision");
    std::optional<int64_t> revision = rev != nullptr ? JsonWholeNumber(*rev) : std::nullopt;
    if (!revision || *revision <= before || *revision > after) return false;
    // Two receipts at the same revision fail outright.
    if (!revisions.insert(*revision).second) return false;
  }
  // The revisions are distinct and within the span by now, so just a gap can remain. The loop ends
  // at the first one, so a huge span costs no more steps than there are receipts, plus one.
  for (int64_t v = before + 1; v <= after; ++v) {
    if (!revisions.contains(v)) return false;
  }
  return true;
}

// The digest covers the form WriteHashFormJson produces, not the stored text, so hashes to be
// compared must both come from here.
std::string DocumentHash(const json::value& document) {
  return task::Sha256Hex(WriteHashFormJson(document));
}

// Accepts a whole number however JSON holds it: 5 and 5.0 give 5, while 5.5, "5" and values beyond
// int64 give nullopt.
std::optional<int64_t> JsonWholeNumber(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    const double d = v.get_double();
    // The bound is 2^63 as a double; casting a value at or above it to int64_t would be undefined
    // behaviour.
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.2233720368547758e18) {
      return std::nullopt;
    }
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// More lenient than JsonWholeNumber, as it yields a number in every case: 7.9 reads as 7, and a
// missing or non-numeric revision as 0.
int64_t DocumentRevision(const json::object& document) {
  const json::value* v = document.if_contains("revision");
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  // An unsigned value too large for int64_t is clamped to the maximum, whereas an out-of-range
  // double below gives 0.
  if (v->is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(v->get_uint64(), INT64_MAX));
  if (v->is_double()) {
    const double d = v->get_double();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2233720368547758e18) return 0;
    return static_cast<int64_t>(std::trunc(d));
  }
  return 0;
}

std::pair<std::vector<std::string>, std::vector<std::string>> AssociatedReferences(
    std::string_view document) {
  // Text that is not a JSON object gives two empty lists, which a caller cannot tell from a
  // document without references.
  auto parsed = ParseJson(document);
  if (!parsed || !parsed->is_object()) return {};
  return AssociatedReferences(parsed->get_object());
}

std::pair<std::vector<std::string>, std::vector<std::string>> AssociatedReferences(
    const json::object& document) {
  std::vector<std::string> assets, tasks;
  // If the media references cannot be read, the asset list stays empty and the tasks are still
  // collected.
  if (auto refs = asset::ZadavuMediaReferences(document)) {
    for (const asset::ZadavuMediaReference& r : *refs) assets.push_back(r.asset_id);
  }
  const json::value* nodes = document.if_contains("nodes");
  if (nodes != nullptr && nodes->is_array()) {
    for (const json::value& n : nodes->get_array()) {
      if (!n.is_object()) continue;
      const json::value* meta = n.get_object().if_contains("metadata");
      if (meta == nullptr || !meta->is_object()) continue;
      const json::value* batch = meta->get_object().if_contains("generationBatch");
      if (batch == nullptr || !batch->is_object()) continue;
      const json::object& b = batch->get_object();
      // A node can contribute two tasks, the batch's own and that of its continuation; either may
      // be missing without affecting the other.
      if (const json::value* t = b.if_contains("taskId"); t && t->is_string()) {
        tasks.emplace_back(t->get_string());
      }
      const json::value* cont = b.if_contains("agentGenerationContinuation");
      if (cont != nullptr && cont->is_object()) {
        if (const json::value* t = cont->get_object().if_contains("taskId"); t && t->is_string()) {
          tasks.emplace_back(t->get_string());
        }
      }
    }
  }
  // Assets first, tasks second: both have the same type, so swapping them would compile unnoticed.
  return {UniqueSorted(assets), UniqueSorted(tasks)};
}

}  // namespace zolvex::assistantturns
