/*
 * Builds, stores and lists the records that tell which nodes, edges and timeline a canvas write
 * changed. A record is built by comparing the document before and after the write, or from the
 * replaced node alone where that is enough, and is then upserted within a transaction into the
 * shared operation table. Writes from outside keep both documents in their row, while internal
 * ones keep just the public view. Listing reads the rows back through FromJson and returns those
 * that still count as external. DefaultWriteRecordHooks bundles building, storing and conflict
 * enrichment for the code that performs the writes.
 */
#include "agents/ops/write_records.h"

#include <fmt/format.h>

#include <boost/json/monotonic_resource.hpp>
#include <set>
#include <unordered_map>

#include "agents/ops/error.h"
#include "agents/ops/external_undo.h"
#include "agents/ops/params.h"
#include "base/kernel/json.h"
#include "base/kernel/spare_text.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"

namespace zolvex::ops {

namespace {

// One buffer for the whole process, created on first use and handed out through leases in
// UpsertZadavuWriteInTx.
SpareText& KeptRecordText() {
  static SpareText kept;
  return kept;
}

// Accepts a revision as integer, double or decimal string, and gives 0 for anything missing,
// unreadable or out of range. A string " 12 " gives 12 and a double 7.9 gives 7.
int64_t ReadRevision(const boost::json::object& doc) {
  const boost::json::value* r = JsonFind(doc, "revision");
  if (r == nullptr) return 0;
  if (r->is_int64()) return r->get_int64();
  if (r->is_uint64())
    return r->get_uint64() <= INT64_MAX ? static_cast<int64_t>(r->get_uint64()) : 0;
  if (r->is_double()) {
    const double d = r->get_double();
    // The cast is undefined for a double outside the int64 range, so the bounds sit just inside
    // it, at 9.2e18 against about 9.22e18. NaN fails both comparisons and gives 0.
    return (d > -9.2e18 && d < 9.2e18) ? static_cast<int64_t>(d) : 0;
  }
  if (r->is_string()) return ParseDecimalInt(Trim(std::string_view(r->get_string()))).value_or(0);
  return 0;
}

// A document of the record, parsed into `storage`: the two documents of a
// write are read, diffed and dropped within one call.
std::optional<boost::json::object> ParseDocument(std::string_view text,
                                                 boost::json::storage_ptr storage) {
  // Blank text is no document, just as text that isn't a JSON object is none; callers then build
  // no record.
  if (TrimSpace(text).empty()) return std::nullopt;
  auto parsed = ParseJson(text, {.storage = std::move(storage)});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->get_object());
}

// The objects of a list member that carry a non-empty string id, in order;
// a later duplicate replaces an earlier one in place. The ids are views
// into the document.
struct Indexed {
  // Holds each id once, at the place of its first appearance, while by_id points at the last
  // object with that id. The document must outlive both.
  std::vector<std::string_view> order;
  std::unordered_map<std::string_view, const boost::json::object*> by_id;
};

Indexed IndexById(const boost::json::object& doc, std::string_view member) {
  Indexed out;
  const boost::json::value* list = JsonFind(doc, member);
  if (list == nullptr || !list->is_array()) return out;
  out.order.reserve(list->get_array().size());
  out.by_id.reserve(list->get_array().size());
  for (const auto& v : list->get_array()) {
    // Entries that aren't objects or have no usable id are passed over, so they never show up as
    // created, updated or deleted.
    if (!v.is_object()) continue;
    const boost::json::value* id = JsonFind(v.get_object(), "id");
    if (id == nullptr || !id->is_string() || id->get_string().empty()) continue;
    const std::string_view key(id->get_string());
    auto [at, added] = out.by_id.emplace(key, &v.get_object());
    if (added) {
      out.order.push_back(key);
    } else {
      // The map's pointer moves to the later object and the order stays: for ids a, b, a the order
      // is a, b, and a stands for the third entry.
      at->second = &v.get_object();
    }
  }
  return out;
}

// Copies what it needs out of the document, so the reference stays valid once the parsed documents
// are gone.
ZadavuNodeRef RefFrom(std::string_view id, const boost::json::object& node, std::string change) {
  ZadavuNodeRef ref;
  ref.id = std::string(id);
  ref.title = Trim(JsonString(node, "title").value_or(""));
  ref.type = Trim(JsonString(node, "type").value_or(""));
  ref.change = std::move(change);
  return ref;
}

// Names at most two nodes to keep a summary short: two labels give "A、B", five give "A、B 等 5 个节点".
// An empty list gives an empty string, though SummarizeZadavuWrite doesn't ask for one.
std::string Sample(const std::vector<std::string>& labels) {
  if (labels.size() <= 2) {
    std::string out;
    for (size_t i = 0; i < labels.size(); ++i) out += (i ? "、" : "") + labels[i];
    return out;
  }
  return fmt::format("{} 等 {} 个节点", labels[0] + "、" + labels[1], labels.size());
}

boost::json::array Strings(const std::vector<std::string>& v) {
  boost::json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// A missing member and one that isn't an array both read as an empty list, which matches PutList
// leaving empty lists out.
std::vector<std::string> StringList(const boost::json::object& o, std::string_view key) {
  std::vector<std::string> out;
  const boost::json::value* v = JsonFind(o, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& s : v->get_array()) {
    if (s.is_string()) out.emplace_back(s.get_string());
  }
  return out;
}

void PutList(boost::json::object& o, std::string_view key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = Strings(v);
}

// Text that can't be parsed becomes null, and FromJson reads a null document as none.
boost::json::value RawOrNull(const std::string& text) {
  auto parsed = ParseJson(text);
  return parsed ? std::move(*parsed) : boost::json::value(nullptr);
}

}  // namespace

// The order of the checks matters. A turn id or an assistant caller rules a write out first, and
// the two operations named here never count, even for an external caller. A manual caller counts
// only when its client id or label equals kOwnerTokenClient. The answer decides the row's status,
// whether the documents are stored and whether the write is listed.
bool ExternalZadavuWrite::IsExternal() const {
  if (!Trim(turn_id).empty()) return false;
  if (caller_kind == kCallerAssistant) return false;
  if (op == "zadavu.task.bind" || op == "conversation.message.attach") return false;
  if (caller_kind == kCallerExternal) return true;
  return caller_kind == kCallerManual &&
         (Trim(client_id) == kOwnerTokenClient || Trim(client_label) == kOwnerTokenClient);
}

// The record without its two documents. Optional members are left out when empty, false or zero,
// and FromJson restores those same defaults, so a field added here needs its counterpart there.
boost::json::object ExternalZadavuWrite::PublicView() const {
  boost::json::object o;
  o["opId"] = op_id;
  o["zadavuId"] = zadavu_id;
  o["op"] = op;
  o["callerKind"] = caller_kind;
  if (!client_id.empty()) o["clientId"] = client_id;
  o["clientLabel"] = client_label;
  if (!turn_id.empty()) o["turnId"] = turn_id;
  o["revisionBefore"] = revision_before;
  o["revisionAfter"] = revision_after;
  o["summary"] = summary;
  // Written even when empty, unlike the lists below it.
  o["changedNodeIds"] = Strings(changed_node_ids);
  PutList(o, "createdNodeIds", created_node_ids);
  PutList(o, "updatedNodeIds", updated_node_ids);
  PutList(o, "deletedNodeIds", deleted_node_ids);
  PutList(o, "createdEdgeIds", created_edge_ids);
  PutList(o, "deletedEdgeIds", deleted_edge_ids);
  if (timeline_updated) o["timelineUpdated"] = true;
  if (document_updated) o["documentUpdated"] = true;
  if (!modified_nodes.empty()) {
    boost::json::array refs;
    for (const auto& n : modified_nodes) {
      boost::json::object r;
      r["id"] = n.id;
      if (!n.title.empty()) r["title"] = n.title;
      if (!n.type.empty()) r["type"] = n.type;
      if (!n.change.empty()) r["change"] = n.change;
      refs.push_back(std::move(r));
    }
    o["modifiedNodes"] = std::move(refs);
  }
  o["undone"] = undone;
  if (undone_revision != 0) o["undoneRevision"] = undone_revision;
  o["createdAt"] = FormatRfc3339Seconds(created_at);
  o["updatedAt"] = FormatRfc3339Seconds(updated_at);
  return o;
}

std::string ExternalZadavuWrite::StoredText(bool with_documents) const {
  std::string text;
  StoredTextInto(with_documents, text);
  return text;
}

void ExternalZadavuWrite::StoredTextInto(bool with_documents, std::string& text) const {
  // The buffer may hold the text of an earlier record; clearing it first lets the caller reuse its
  // memory.
  text.clear();
  AppendJson(text, PublicView());
  if (!with_documents || (before_document.empty() && after_document.empty())) return;
  // The documents are JSON as read from the canvas store: spliced in as
  // they are rather than parsed and written again.
  text.pop_back();
  // The two keys with their punctuation take 18 and 17 characters and the closing brace one, 36 in
  // all, so 40 spares a second allocation.
  text.reserve(text.size() + before_document.size() + after_document.size() + 40);
  for (const auto& [key, doc] :
       {std::pair<std::string_view, const std::string*>{"beforeDocument", &before_document},
        {"afterDocument", &after_document}}) {
    // A blank document would leave a key without a value and make the whole text invalid JSON.
    if (TrimSpace(*doc).empty()) continue;
    // The leading comma is right because the public view always has members before it.
    text += ",\"";
    text += key;
    text += "\":";
    text += *doc;
  }
  // Puts back the brace removed above, also when both documents turned out blank.
  text += '}';
}

// Gives the record as a JSON value, so unlike StoredTextInto it has to parse both documents.
boost::json::object ExternalZadavuWrite::ToJson() const {
  boost::json::object o = PublicView();
  if (!before_document.empty()) o["beforeDocument"] = RawOrNull(before_document);
  if (!after_document.empty()) o["afterDocument"] = RawOrNull(after_document);
  return o;
}

// Fails only when the text is not a JSON object. A missing or mistyped member falls back to its
// default, so a row written without some member can still be read.
Result<ExternalZadavuWrite> ExternalZadavuWrite::FromJson(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(boost::json::object o, ParseJsonObject(text));
  ExternalZadavuWrite w;
  auto str = [&](std::string_view key) { return JsonString(o, key).value_or(""); };
  w.op_id = str("opId");
  w.zadavu_id = str("zadavuId");
  w.op = str("op");
  w.caller_kind = str("callerKind");
  w.client_id = str("clientId");
  w.client_label = str("clientLabel");
  w.turn_id = str("turnId");
  w.revision_before = JsonInt(o, "revisionBefore").value_or(0);
  w.revision_after = JsonInt(o, "revisionAfter").value_or(0);
  w.summary = str("summary");
  w.changed_node_ids = StringList(o, "changedNodeIds");
  w.created_node_ids = StringList(o, "createdNodeIds");
  w.updated_node_ids = StringList(o, "updatedNodeIds");
  w.deleted_node_ids = StringList(o, "deletedNodeIds");
  w.created_edge_ids = StringList(o, "createdEdgeIds");
  w.deleted_edge_ids = StringList(o, "deletedEdgeIds");
  w.timeline_updated = JsonBool(o, "timelineUpdated").value_or(false);
  w.document_updated = JsonBool(o, "documentUpdated").value_or(false);
  if (const auto* refs = JsonFind(o, "modifiedNodes"); refs && refs->is_array()) {
    for (const auto& r : refs->get_array()) {
      if (!r.is_object()) continue;
      const auto& ro = r.get_object();
      w.modified_nodes.push_back(
          {JsonString(ro, "id").value_or(""), JsonString(ro, "title").value_or(""),
           JsonString(ro, "type").value_or(""), JsonString(ro, "change").value_or("")});
    }
  }
  if (const auto* d = JsonFind(o, "beforeDocument"); d && !d->is_null()) {
    // The document is written anew from its parsed value, so its spacing may differ from the text
    // that was stored.
    w.before_document = WriteJson(*d);
  }
  if (const auto* d = JsonFind(o, "afterDocument"); d && !d->is_null()) {
    w.after_document = WriteJson(*d);
  }
  w.undone = JsonBool(o, "undone").value_or(false);
  w.undone_revision = JsonInt(o, "undoneRevision").value_or(0);
  // A time that can't be read becomes the zero time point instead of failing the record.
  if (auto t = JsonString(o, "createdAt")) w.created_at = ParseTime(*t).value_or(TimePoint{});
  if (auto t = JsonString(o, "updatedAt")) w.updated_at = ParseTime(*t).value_or(TimePoint{});
  return w;
}

// One created node titled 片 together with a changed edge gives "新增 片 · 调整连线". A write with no
// visible change falls back to naming the operation.
std::string SummarizeZadavuWrite(std::string_view op, const std::vector<ZadavuNodeRef>& nodes,
                                 bool edges_changed, bool timeline_changed) {
  std::vector<std::string> created, updated, deleted;
  for (const auto& n : nodes) {
    // A node without a title is named by its id, so that no label is empty.
    const std::string label = n.title.empty() ? n.id : n.title;
    if (n.change == "created") created.push_back(label);
    if (n.change == "updated") updated.push_back(label);
    if (n.change == "deleted") deleted.push_back(label);
  }
  std::vector<std::string> parts;
  if (!created.empty()) parts.push_back("新增 " + Sample(created));
  if (!updated.empty()) parts.push_back("修改 " + Sample(updated));
  if (!deleted.empty()) parts.push_back("删除 " + Sample(deleted));
  if (edges_changed) parts.emplace_back("调整连线");
  if (timeline_changed) parts.emplace_back("更新时间线");
  if (parts.empty()) return "更新画布 (" + std::string(op) + ")";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " · " : "") + parts[i];
  return out;
}

// Lists created and updated nodes in the order of the new document, then deleted ones in the order
// of the old. An id falls into one group at most, and unchanged nodes are left out.
std::vector<ZadavuNodeRef> DiffZadavuNodes(const boost::json::object& before,
                                           const boost::json::object& after) {
  std::vector<ZadavuNodeRef> refs;
  const Indexed old_nodes = IndexById(before, "nodes");
  const Indexed new_nodes = IndexById(after, "nodes");
  for (std::string_view id : new_nodes.order) {
    const boost::json::object& node = *new_nodes.by_id.at(id);
    auto was = old_nodes.by_id.find(id);
    if (was == old_nodes.by_id.end()) {
      refs.push_back(RefFrom(id, node, "created"));
    } else if (!JsonDeepEqual(*was->second, node)) {
      refs.push_back(RefFrom(id, node, "updated"));
    }
  }
  for (std::string_view id : old_nodes.order) {
    if (!new_nodes.by_id.contains(id)) {
      // The title and type come from the old document, since the new one no longer has the node.
      refs.push_back(RefFrom(id, *old_nodes.by_id.at(id), "deleted"));
    }
  }
  return refs;
}

namespace {

// The changes of a write from the two documents whole.
void CompareDocuments(const boost::json::object& old_doc, const boost::json::object& new_doc,
                      ExternalZadavuWrite& w) {
  w.modified_nodes = DiffZadavuNodes(old_doc, new_doc);
  const Indexed old_edges = IndexById(old_doc, "connections");
  const Indexed new_edges = IndexById(new_doc, "connections");
  for (std::string_view id : new_edges.order) {
    // Edges are compared by id alone: one that keeps its id but changes its ends is reported
    // neither here nor as deleted.
    if (!old_edges.by_id.contains(id)) w.created_edge_ids.emplace_back(id);
  }
  for (std::string_view id : old_edges.order) {
    if (!new_edges.by_id.contains(id)) w.deleted_edge_ids.emplace_back(id);
  }
  const boost::json::value* old_timeline = JsonFind(old_doc, "timeline");
  const boost::json::value* new_timeline = JsonFind(new_doc, "timeline");
  // A timeline present on one side alone is a change, even when its value is null. With none on
  // either side the flag keeps its default.
  if ((old_timeline == nullptr) != (new_timeline == nullptr)) {
    w.timeline_updated = true;
  } else if (old_timeline != nullptr) {
    w.timeline_updated = !JsonDeepEqual(*old_timeline, *new_timeline);
  }
}

// The changes of a write that replaced one node, as CompareDocuments finds
// them in the document it stored, without that document: every other node,
// the edges and the timeline are the earlier ones. False when the node is
// not the only one of its id, where the whole comparison decides which of
// them counts.
bool CompareNodeEdit(const boost::json::object& old_doc, const NodeEdit& edit,
                     ExternalZadavuWrite& w) {
  // Each return of false comes before the record is touched, so the caller can go on to the whole
  // comparison with the same record.
  if (edit.node_id.empty() || edit.node == nullptr) return false;
  const boost::json::value* list = JsonFind(old_doc, "nodes");
  if (list == nullptr || !list->is_array()) return false;
  const boost::json::object* old_node = nullptr;
  for (const auto& v : list->get_array()) {
    if (!v.is_object()) continue;
    const boost::json::value* id = JsonFind(v.get_object(), "id");
    if (id == nullptr || !id->is_string() || id->get_string() != edit.node_id) continue;
    // A second node with this id: IndexById would let the last one count, so this shortcut gives
    // up.
    if (old_node != nullptr) return false;
    old_node = &v.get_object();
  }
  if (old_node == nullptr) return false;
  // Replacing a node with an equal one is still handled here, but lists no modified node.
  if (!JsonDeepEqual(*old_node, *edit.node)) {
    w.modified_nodes.push_back(RefFrom(edit.node_id, *edit.node, "updated"));
  }
  return true;
}

}  // namespace

// Gives no record when an id is blank, a document can't be read or the revision didn't rise. The
// decoded pointers are optional and spare parsing the texts, but the texts are what the record
// keeps. The callers must pass pairs that agree, as nothing here compares them.
std::optional<ExternalZadavuWrite> BuildZadavuWriteRecord(
    std::string_view op_id, std::string_view op, std::string_view zadavu_id,
    std::string_view turn_id, const Caller& caller, std::string before, std::string after,
    TimePoint now, const boost::json::object* after_decoded,
    const boost::json::object* before_decoded, const NodeEdit* edit) {
  if (Trim(op_id).empty() || Trim(zadavu_id).empty()) return std::nullopt;
  // Declared before the parsed documents because their memory comes from it and it must be
  // destroyed after them. It frees everything at once on return.
  boost::json::monotonic_resource arena;
  // The document as handed over decoded, else parsed from its text into
  // `parsed`; null when it is no document.
  const auto decoded =
      [&](const boost::json::object* given, const std::string& text,
          std::optional<boost::json::object>& parsed) -> const boost::json::object* {
    if (given != nullptr) return given;
    parsed = ParseDocument(text, boost::json::storage_ptr(&arena));
    return parsed ? &*parsed : nullptr;
  };
  std::optional<boost::json::object> parsed_before;
  const boost::json::object* old_doc = decoded(before_decoded, before, parsed_before);
  if (old_doc == nullptr) return std::nullopt;
  ExternalZadavuWrite w;
  w.revision_before = ReadRevision(*old_doc);
  // The shortcut needs the old document already decoded and no decoded new one. With a decoded new
  // document the whole comparison needs no parsing anyway.
  const bool edited = after_decoded == nullptr && before_decoded != nullptr && edit != nullptr &&
                      CompareNodeEdit(*old_doc, *edit, w);
  if (edited) {
    // The new document isn't read on this path, so its revision has to come from the edit.
    w.revision_after = edit->revision;
  } else {
    std::optional<boost::json::object> parsed_after;
    const boost::json::object* new_doc = decoded(after_decoded, after, parsed_after);
    if (new_doc == nullptr) return std::nullopt;
    w.revision_after = ReadRevision(*new_doc);
    CompareDocuments(*old_doc, *new_doc, w);
  }
  // An equal or lower revision means that the canvas didn't move forward, so there is no write to
  // record.
  if (w.revision_before >= w.revision_after) return std::nullopt;
  for (const auto& ref : w.modified_nodes) {
    if (ref.change == "created") w.created_node_ids.push_back(ref.id);
    if (ref.change == "updated") w.updated_node_ids.push_back(ref.id);
    if (ref.change == "deleted") w.deleted_node_ids.push_back(ref.id);
  }
  // The combined list holds created ids first, then updated, then deleted, and the set keeps an id
  // from appearing twice.
  std::set<std::string> seen;
  for (const auto* list : {&w.created_node_ids, &w.updated_node_ids, &w.deleted_node_ids}) {
    for (const auto& id : *list) {
      if (seen.insert(id).second) w.changed_node_ids.push_back(id);
    }
  }
  const Caller resolved = caller.Resolved();
  w.op_id = Trim(op_id);
  w.zadavu_id = Trim(zadavu_id);
  w.op = Trim(op);
  w.caller_kind = resolved.kind;
  w.client_id = Trim(resolved.client_id);
  w.client_label = resolved.EffectiveClientLabel();
  w.turn_id = Trim(turn_id);
  // Comes after the comparison because it is worded from the node changes and the edge and
  // timeline flags found there.
  w.summary = SummarizeZadavuWrite(w.op, w.modified_nodes,
                                   !w.created_edge_ids.empty() || !w.deleted_edge_ids.empty(),
                                   w.timeline_updated);
  w.document_updated = w.op == "zadavu.document.commit" || w.op == "zadavu.document.patch";
  // The texts are moved only now, when the parsed documents are no longer read and no return
  // without a record can follow.
  w.before_document = std::move(before);
  w.after_document = std::move(after);
  w.created_at = w.updated_at = now;
  return w;
}

// A new canvas has no earlier document, so nothing is compared: the changed lists stay empty and
// the summary carries the title.
std::optional<ExternalZadavuWrite> BuildZadavuCreateWriteRecord(
    std::string_view op_id, std::string_view zadavu_id, std::string_view turn_id,
    std::string document, const Caller& caller, TimePoint now) {
  if (Trim(op_id).empty() || Trim(zadavu_id).empty()) return std::nullopt;
  boost::json::monotonic_resource arena;
  auto doc = ParseDocument(document, boost::json::storage_ptr(&arena));
  if (!doc) return std::nullopt;
  const Caller resolved = caller.Resolved();
  ExternalZadavuWrite w;
  w.op_id = Trim(op_id);
  w.zadavu_id = Trim(zadavu_id);
  w.op = "zadavu.create";
  w.caller_kind = resolved.kind;
  w.client_id = Trim(resolved.client_id);
  w.client_label = resolved.EffectiveClientLabel();
  w.turn_id = Trim(turn_id);
  const std::string title = Trim(JsonString(*doc, "title").value_or(""));
  w.summary = title.empty() ? "新建画布" : "新建画布 " + title;
  const int64_t revision = ReadRevision(*doc);
  // A missing, unreadable or non-positive revision counts as 1, so the record of a creation always
  // shows a positive revision.
  w.revision_after = revision > 0 ? revision : 1;
  w.document_updated = true;
  w.after_document = std::move(document);
  w.created_at = w.updated_at = now;
  return w;
}

// Inserts the record's row or updates it when the user already has one for this operation, for
// example after an undo.
Status UpsertZadavuWriteInTx(const repository::Repository& tx, std::string_view user_id,
                             const ExternalZadavuWrite& record) {
  const std::string op_id = Trim(record.op_id), zadavu_id = Trim(record.zadavu_id);
  // Without a transaction, or with a blank id, nothing is stored and the call still reports
  // success.
  if (tx.conn().AsTx() == nullptr || op_id.empty() || zadavu_id.empty()) return Ok();
  const bool external = record.IsExternal();
  // Internal writes get a status of their own, which the listing query doesn't select.
  const std::string status =
      external ? (record.undone ? "write:undone" : "write:active") : "write:internal";
  // An outside write's record holds both documents, megabytes written on
  // every write: its buffer is kept for the next one (a small record of
  // the page's own write would let it go).
  std::optional<SpareText::Lease> lease;
  // Declared outside the branch because the reference below may point at it until the statement
  // has run.
  std::string small;
  if (external) lease.emplace(KeptRecordText());
  std::string& result = lease ? lease->text() : small;
  record.StoredTextInto(external, result);
  // The prefix gives the write's record a key apart from a row stored under the plain operation id
  // in the same table.
  const std::string row_id = std::string(kExternalWritePrefix) + op_id;
  const std::string now = FormatDbTime(tx.Now());
  ZX_ASSIGN_OR_RETURN(
      auto existing,
      tx.conn().QueryValue("SELECT 1 FROM agent_op_records WHERE user_id = ? AND op_id = ?",
                           {std::string(user_id), row_id}));
  // The texts are bound in place: an outside write's record holds two
  // documents of megabytes, and bound values would copy them twice more.
  ZX_ASSIGN_OR_RETURN(sqldb::Session session, tx.conn().Acquire());
  if (!existing) {
    ZX_ASSIGN_OR_RETURN(
        sqldb::Stmt st,
        session.Prepare(
            "INSERT INTO agent_op_records (user_id, op_id, op, payload_hash, status, result_json, "
            "turn_id, caller_kind, client_id, client_label, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, '', ?, ?, ?, ?, ?)"));
    int i = 0;
    // The order must follow the placeholders of the statement: eleven values, with turn_id fixed
    // to an empty string in the SQL. The column payload_hash holds the canvas id, which the
    // listing filters by, and the op column holds kExternalWriteOp, while the write's own
    // operation is kept in the JSON.
    for (std::string_view v :
         {user_id, std::string_view(row_id), kExternalWriteOp, std::string_view(zadavu_id),
          std::string_view(status), std::string_view(result), std::string_view(record.caller_kind),
          std::string_view(record.client_id), std::string_view(record.client_label),
          std::string_view(now), std::string_view(now)}) {
      st.BindText(++i, v);
    }
    return st.Run();
  }
  // The creation time is not among the updated columns, so an undone write keeps its place in the
  // list.
  ZX_ASSIGN_OR_RETURN(
      sqldb::Stmt st,
      session.Prepare("UPDATE agent_op_records SET payload_hash = ?, status = ?, result_json = ?, "
                      "caller_kind = ?, client_id = ?, client_label = ?, updated_at = ? "
                      "WHERE user_id = ? AND op_id = ?"));
  int i = 0;
  // The seven new values come first and the two that find the row last, as in the statement. The
  // texts are bound as views, so the strings behind them must live until Run returns.
  for (std::string_view v :
       {std::string_view(zadavu_id), std::string_view(status), std::string_view(result),
        std::string_view(record.caller_kind), std::string_view(record.client_id),
        std::string_view(record.client_label), std::string_view(now), user_id,
        std::string_view(row_id)}) {
    st.BindText(++i, v);
  }
  return st.Run();
}

// Returns the user's external writes, newest first, for one canvas or, with a blank id, for all of
// them. A store that isn't available gives an empty list, not an error.
Result<std::vector<ExternalZadavuWrite>> ListExternalZadavuWrites(const Store& store,
                                                                  std::string_view user_id,
                                                                  std::string_view zadavu_id) {
  std::vector<ExternalZadavuWrite> out;
  if (!store.Available()) return out;
  std::string sql =
      "SELECT result_json FROM agent_op_records WHERE user_id = ? AND op = ? AND status IN "
      "('write:active', 'write:undone')";
  std::vector<sqldb::Value> args{std::string(user_id), std::string(kExternalWriteOp)};
  const std::string canvas = Trim(zadavu_id);
  if (!canvas.empty()) {
    sql += " AND payload_hash = ?";
    args.emplace_back(canvas);
  }
  // Rows with equal creation times are ordered by rowid, the later one first.
  sql += " ORDER BY created_at DESC, rowid DESC LIMIT " + std::to_string(kExternalWriteListLimit);
  Status done = store.repo().conn().Query(sql, args, [&](const sqldb::Stmt& s) -> Status {
    // A row that can't be read is skipped rather than failing the list. The limit has been applied
    // by then, so fewer records than the limit can come back even when older ones exist.
    auto record = ExternalZadavuWrite::FromJson(s.Text(0));
    if (record && record->IsExternal()) out.push_back(std::move(*record));
    return Ok();
  });
  if (!done) return zolvex::Fail(AsError(done.error()));
  return out;
}

WriteRecordHooks DefaultWriteRecordHooks(const Clock& clock) {
  WriteRecordHooks hooks;
  // The hook keeps a pointer to the clock, so the clock must outlive the hooks and their copies.
  const Clock* c = &clock;
  hooks.build = [c](std::string_view op_id, std::string_view op, std::string_view zadavu_id,
                    std::string_view turn_id, const Caller& caller, std::string before,
                    std::string after, const boost::json::object* after_decoded,
                    const boost::json::object* before_decoded,
                    const NodeEdit* edit) -> std::shared_ptr<const ExternalZadavuWrite> {
    // A creation uses only the new document; the earlier text and the decoded documents are
    // ignored for it.
    std::optional<ExternalZadavuWrite> record =
        op == "zadavu.create"
            ? BuildZadavuCreateWriteRecord(op_id, zadavu_id, turn_id, std::move(after), caller,
                                           c->Now())
            : BuildZadavuWriteRecord(op_id, op, zadavu_id, turn_id, caller, std::move(before),
                                     std::move(after), c->Now(), after_decoded, before_decoded,
                                     edit);
    // Null tells the caller that there is nothing to record.
    if (!record) return nullptr;
    return std::make_shared<const ExternalZadavuWrite>(std::move(*record));
  };
  hooks.enrich_conflict_in_tx = EnrichZadavuConflictErrorInTx;
  hooks.upsert_in_tx = UpsertZadavuWriteInTx;
  return hooks;
}

namespace {

struct ListArgs {
  std::string zadavu_id;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
  }
};

}  // namespace

Result<boost::json::value> OpExternalWriteList(OpContext& ctx, std::string_view params) {
  ListArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  // Checked before listing, which would report a missing store as an empty list and so hide the
  // failure.
  if (ctx.store == nullptr || !ctx.store->Available()) {
    return zolvex::Fail(MakeError(kInternal, "op_store_unavailable", "操作记录存储不可用"));
  }
  ZX_ASSIGN_OR_RETURN(auto writes,
                      ListExternalZadavuWrites(*ctx.store, ctx.user_id, args.zadavu_id));
  boost::json::array list;
  // The public view leaves the documents out, which can be megabytes for each write.
  for (const auto& w : writes) list.push_back(w.PublicView());
  boost::json::object out;
  // Taken before the list is moved into the reply, after which its size would no longer be the
  // count.
  out["returned"] = static_cast<int64_t>(list.size());
  out["writes"] = std::move(list);
  out["limit"] = kExternalWriteListLimit;
  return out;
}

}  // namespace zolvex::ops
