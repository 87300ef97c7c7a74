/*
 * Takes back one recorded external canvas write and adds detail to revision conflict errors. An
 * undo enters through UndoExternalZadavuWrite, which opens a transaction; inside it the record is
 * found, the canvas is read through a domain bound to that transaction, the canvas is deleted or a
 * rebuilt document committed, and last the record is stored as undone. The rebuild compares
 * snapshots by id, and its check has to pass before its revert may run. Conflict enrichment stands
 * apart: it reads the same records to list the nodes changed after the revision a caller expected.
 */
#include "agents/ops/external_undo.h"

#include <map>
#include <set>

#include "agents/ops/error.h"
#include "agents/ops/params.h"
#include "agents/ops/zadavu_ops.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::ops {

namespace {

// kMovedOn refuses on the revision or the kind of write, before ids are compared; kTouchedAgain
// refuses once a comparison by id has failed.
constexpr std::string_view kMovedOn = "画布在该次外部写入后又被修改，已停止覆盖";
constexpr std::string_view kTouchedAgain = "画布在该次外部写入后又修改了相关节点，已停止覆盖";
constexpr std::string_view kUnknownWrite = "未找到对应的外部写入记录";

zolvex::Error StoreMissing() {
  return MakeError(kInternal, "op_store_unavailable", "操作记录存储不可用");
}
zolvex::Error DomainMissing() {
  return MakeError(kInternal, "op_domain_unavailable", "操作域绑定不可用");
}

// Both revisions go into the details, so the caller can see how far the canvas has moved from the
// write.
zolvex::Error Changed(std::string_view message, int64_t current, int64_t write) {
  return MakeError(kConflict, "zadavu_changed_since_write", std::string(message),
                   boost::json::object{{"currentRevision", current}, {"writeRevision", write}});
}

// Blank text, malformed JSON and JSON that is not an object all give nullopt. A caller that must
// tell a missing snapshot from a broken one tests for blank text first.
std::optional<boost::json::object> ParseObject(std::string_view text) {
  if (Trim(text).empty()) return std::nullopt;
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->get_object());
}

// The objects of a list member by their non-empty string id; a later
// duplicate replaces an earlier one.
std::map<std::string, const boost::json::object*> ById(const boost::json::object& doc,
                                                       std::string_view member) {
  // The values point into doc, so doc must outlive the map and its list must not be altered while
  // the map is in use.
  std::map<std::string, const boost::json::object*> out;
  const boost::json::value* list = JsonFind(doc, member);
  // A missing list counts as an empty one: lookups then find nothing instead of failing.
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& v : list->get_array()) {
    if (!v.is_object()) continue;
    auto id = JsonString(v.get_object(), "id");
    if (id && !id->empty()) out[*id] = &v.get_object();
  }
  return out;
}

using Index = std::map<std::string, const boost::json::object*>;

// True when both sides have the id and the objects are deeply equal. An id missing from either
// side is a mismatch, so a node removed since the write counts as touched.
bool SameAs(const Index& current, const Index& snapshot, const std::string& id) {
  auto c = current.find(id);
  auto s = snapshot.find(id);
  return c != current.end() && s != snapshot.end() &&
         JsonDeepEqual(boost::json::value(*c->second), boost::json::value(*s->second));
}

// Decides whether the write can be reversed by id without overwriting later edits. Ids the write
// did not touch are not looked at, so changes to other nodes do not block the undo.
// ApplySurgicalRevert relies on a true result.
bool CanSurgicallyRevertWrite(const ExternalZadavuWrite& w, const boost::json::object& before,
                              const boost::json::object& after,
                              const boost::json::object& current) {
  const Index bn = ById(before, "nodes"), an = ById(after, "nodes"), cn = ById(current, "nodes");
  const Index be = ById(before, "connections"), ae = ById(after, "connections"),
              ce = ById(current, "connections");
  for (const auto& id : w.created_node_ids) {
    // A created node must still stand exactly as the write left it, since the revert drops it
    // along with whatever was edited in it.
    if (!SameAs(cn, an, id)) return false;
  }
  for (const auto& id : w.updated_node_ids) {
    // The id must also be in the before snapshot: the revert fetches the old node with at(), which
    // throws for a missing key.
    if (!bn.contains(id) || !SameAs(cn, an, id)) return false;
  }
  for (const auto& id : w.deleted_node_ids) {
    // A deleted node has to be in the before snapshot to be put back, and its id must be free in
    // the canvas, or the revert would leave two nodes with one id.
    if (!bn.contains(id) || cn.contains(id)) return false;
  }
  for (const auto& id : w.created_edge_ids) {
    if (!SameAs(ce, ae, id)) return false;
  }
  for (const auto& id : w.deleted_edge_ids) {
    // The same two conditions as for deleted nodes: an old edge to restore, and an id that nobody
    // has used again.
    if (!be.contains(id) || ce.contains(id)) return false;
  }
  return true;
}

// Entries without a usable id yield "", which the revert takes as "not from this write" and keeps.
std::string IdOf(const boost::json::value& v) {
  if (!v.is_object()) return "";
  return JsonString(v.get_object(), "id").value_or("");
}

// Requires that CanSurgicallyRevertWrite returned true for the same documents. Works on its own
// copy of current, so members other than nodes, connections, id and revision pass through as they
// are.
boost::json::object ApplySurgicalRevert(const ExternalZadavuWrite& w,
                                        const boost::json::object& before,
                                        boost::json::object current, int64_t revision) {
  const Index bn = ById(before, "nodes"), be = ById(before, "connections");
  const std::set<std::string> created(w.created_node_ids.begin(), w.created_node_ids.end());
  const std::set<std::string> updated(w.updated_node_ids.begin(), w.updated_node_ids.end());
  const std::set<std::string> created_edges(w.created_edge_ids.begin(), w.created_edge_ids.end());

  boost::json::array nodes;
  if (const auto* list = JsonFind(current, "nodes"); list && list->is_array()) {
    for (const auto& v : list->get_array()) {
      const std::string id = IdOf(v);
      if (!id.empty() && created.contains(id)) continue;
      if (!id.empty() && updated.contains(id)) {
        // The old node takes the place of the updated one, so the list order of the surviving
        // nodes does not change.
        nodes.emplace_back(*bn.at(id));
        continue;
      }
      nodes.push_back(v);
    }
  }
  // Deleted nodes go to the end of the list; their former position is not restored. With nodes [b,
  // c] and a deleted d, the result is [b, c, d].
  for (const auto& id : w.deleted_node_ids) nodes.emplace_back(*bn.at(id));

  boost::json::array edges;
  if (const auto* list = JsonFind(current, "connections"); list && list->is_array()) {
    for (const auto& v : list->get_array()) {
      const std::string id = IdOf(v);
      if (!id.empty() && created_edges.contains(id)) continue;
      edges.push_back(v);
    }
  }
  for (const auto& id : w.deleted_edge_ids) edges.emplace_back(*be.at(id));

  // Both keys are set even if current lacked them, so the result has the two lists as arrays,
  // empty ones included.
  current["nodes"] = std::move(nodes);
  current["connections"] = std::move(edges);
  current["id"] = w.zadavu_id;
  // The revision is the one the canvas has now, not the snapshot's, because the commit in UndoInTx
  // is made against that same revision.
  current["revision"] = revision;
  return current;
}

// Finds the record to undo, in one of two ways. A blank id or "latest" scans the canvas's active
// records from the newest; another id is looked up directly and then checked against canvas and
// client. The client is compared as given, so callers trim it first.
Result<ExternalZadavuWrite> FindExternalWriteForUndoInTx(const repository::Repository& tx,
                                                         std::string_view user_id,
                                                         std::string_view zadavu_id,
                                                         std::string_view write_op_id,
                                                         std::string_view client) {
  const std::string op_id = Trim(write_op_id), canvas = Trim(zadavu_id);
  if (op_id.empty() || op_id == "latest") {
    if (canvas.empty()) {
      return zolvex::Fail(InvalidArg("invalid_params", "需要指定 opId 或 zadavuId"));
    }
    // For these records the payload_hash column is matched against the canvas id.
    std::string sql =
        "SELECT result_json FROM agent_op_records WHERE user_id = ? AND op = ? AND "
        "payload_hash = ? AND status = 'write:active'";
    std::vector<sqldb::Value> args{std::string(user_id), std::string(kExternalWriteOp), canvas};
    // Filtering by client in the SQL makes the row limit count that client's records alone, so
    // writes by others cannot use it up.
    if (!client.empty()) {
      sql += " AND client_id = ?";
      args.emplace_back(std::string(client));
    }
    // rowid settles the order of records created at the same time. The limit applies before the
    // checks in the row callback, so a record beyond it is not considered.
    sql += " ORDER BY created_at DESC, rowid DESC LIMIT " + std::to_string(kExternalWriteListLimit);
    std::optional<ExternalZadavuWrite> found;
    Status read = tx.conn().Query(sql, args, [&](const sqldb::Stmt& s) -> Status {
      // Rows come newest first, so the first match is kept and later rows are passed over. A
      // record that does not parse is skipped here, whereas the lookup by id reports it as an
      // error.
      if (found) return Ok();
      auto record = ExternalZadavuWrite::FromJson(s.Text(0));
      if (record && record->IsExternal() && !record->undone) found = std::move(*record);
      return Ok();
    });
    if (!read) return zolvex::Fail(AsError(read.error()));
    if (!found) {
      return zolvex::Fail(
          MakeError(kNotFound, "external_write_not_found", "当前画布没有可撤销的外部写入"));
    }
    return std::move(*found);
  }
  // Stored ids carry kExternalWritePrefix while callers pass the bare id, so it is prepended here.
  ZX_ASSIGN_OR_RETURN(
      auto row, tx.conn().QueryValue(
                    "SELECT result_json FROM agent_op_records WHERE user_id = ? AND op_id = ?",
                    {std::string(user_id), std::string(kExternalWritePrefix) + op_id}));
  if (!row) {
    return zolvex::Fail(
        MakeError(kNotFound, "external_write_not_found", std::string(kUnknownWrite)));
  }
  auto record = ExternalZadavuWrite::FromJson(row->AsText());
  if (!record) return zolvex::Fail(AsError(record.error()));
  // A record of another canvas gets the same answer as one that does not exist. A blank canvas
  // skips the comparison, since the id alone picks the record.
  if (!record->IsExternal() || (!canvas.empty() && record->zadavu_id != canvas)) {
    return zolvex::Fail(
        MakeError(kNotFound, "external_write_not_found", std::string(kUnknownWrite)));
  }
  if (!client.empty() && Trim(record->client_id) != client) {
    return zolvex::Fail(
        MakeError(kPermissionDenied, "permission_denied", "外部客户端只能撤销自己发起的写入"));
  }
  return std::move(*record);
}

// Expects w to be marked undone already, because PublicView is taken from it here. The revision is
// 0 when the undo deleted a canvas.
boost::json::object UndoAnswer(const ExternalZadavuWrite& w, int64_t revision,
                               const std::vector<std::string>& restored) {
  boost::json::object out;
  out["zadavuId"] = w.zadavu_id;
  out["opId"] = w.op_id;
  if (!w.client_id.empty()) out["clientId"] = w.client_id;
  out["clientLabel"] = w.client_label;
  out["revision"] = revision;
  boost::json::array ids;
  for (const auto& id : restored) ids.emplace_back(id);
  out["restoredNodeIds"] = std::move(ids);
  out["undone"] = true;
  out["write"] = w.PublicView();
  return out;
}

// Steps of an undo inside its transaction.
Result<boost::json::object> UndoInTx(const repository::Repository& tx, const Store& store,
                                     DomainBinder* binder, std::string_view user_id,
                                     std::string_view zadavu_id, std::string_view write_op_id,
                                     std::string_view client) {
  ZX_ASSIGN_OR_RETURN(ExternalZadavuWrite w,
                      FindExternalWriteForUndoInTx(tx, user_id, zadavu_id, write_op_id, client));
  // Reached through an explicit id: the "latest" scan has already left undone records out.
  if (w.undone) {
    return zolvex::Fail(
        MakeError(kConflict, "already_undone", "这次外部改动已经撤销过了",
                  boost::json::object{{"opId", w.op_id}, {"undoneRevision", w.undone_revision}}));
  }
  // The shared pointer holds the domain for the rest of the function, which also covers the
  // deleter pointer taken from its ports below.
  std::shared_ptr<Domain> domain = binder->BindDomain(tx);
  if (!domain) return zolvex::Fail(DomainMissing());
  auto text = domain->UserZadavuProject(user_id, w.zadavu_id);
  if (!text) return zolvex::Fail(MapDomainError(text.error()));
  std::optional<boost::json::object> current = ParseObject(*text);
  if (!current) {
    return zolvex::Fail(MakeError(kInternal, "operation_failed", "画布文档无法解析"));
  }
  const int64_t current_revision = ZadavuRevision(*current);

  int64_t revision = 0;
  std::vector<std::string> restored;
  // Undoing a creation means deleting the canvas, so nothing is rebuilt and revision stays 0.
  if (w.op == "zadavu.create") {
    bool unchanged = current_revision == w.revision_after;
    if (unchanged) {
      // An equal revision is not enough when the record has a readable after snapshot: the content
      // must match too. Without such a snapshot the revision alone decides.
      if (auto after = ParseObject(w.after_document)) {
        unchanged = JsonDeepEqual(boost::json::value(*current), boost::json::value(*after));
      }
    }
    if (!unchanged) {
      return zolvex::Fail(
          Changed("画布在该次外部创建后又被修改，已停止删除", current_revision, w.revision_after));
    }
    auto* deleter = PortsOf(domain.get()).project_deleter;
    if (deleter == nullptr) {
      return zolvex::Fail(Unsupported("zadavu_delete_unavailable", "当前工作区无法撤销新建画布"));
    }
    Status gone = deleter->DeleteUserZadavuProject(user_id, w.zadavu_id);
    if (!gone) return zolvex::Fail(MapDomainError(gone.error()));
  } else {
    ZX_ASSIGN_OR_RETURN(boost::json::object doc,
                        BuildRestoredDocumentForExternalUndo(w, *current, current_revision));
    // The commit names the revision that was read above, the same one the rebuilt document
    // carries.
    auto committed =
        domain->CommitUserZadavuDocument(user_id, w.zadavu_id, current_revision, WriteJson(doc));
    if (!committed) return zolvex::Fail(MapDomainError(committed.error()));
    revision = committed->revision;
    restored = w.changed_node_ids;
  }
  // The mark is set only after the canvas has been changed, and in the same transaction, so a
  // refusal above leaves the record open to another try.
  w.undone = true;
  w.undone_revision = revision;
  w.updated_at = store.repo().clock().Now();
  Status stored = UpsertZadavuWriteInTx(tx, user_id, w);
  if (!stored) return zolvex::Fail(AsError(stored.error()));
  return UndoAnswer(w, revision, restored);
}

struct UndoArgs {
  std::string zadavu_id;
  std::string write_op_id;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("writeOpId", write_op_id);
  }
};

}  // namespace

// Chooses between three outcomes by comparing revisions. For a write that went from 3 to 4: at
// revision 4 the whole earlier document returns, at 6 a revert by id is tried, and at 2 the undo
// is refused.
Result<boost::json::object> BuildRestoredDocumentForExternalUndo(const ExternalZadavuWrite& w,
                                                                 const boost::json::object& current,
                                                                 int64_t current_revision) {
  if (Trim(w.before_document).empty()) {
    return zolvex::Fail(
        MakeError(kPreconditionFailed, "missing_undo_snapshot", "该次写入缺少撤销快照"));
  }
  std::optional<boost::json::object> before = ParseObject(w.before_document);
  if (!before) return zolvex::Fail(MakeError(kInternal, "operation_failed", "撤销快照无法解析"));
  // Nothing came after the write, so the after snapshot is not needed and not read. The id and
  // revision stored in the snapshot are overwritten, as its revision is that of the time before
  // the write.
  if (current_revision == w.revision_after) {
    boost::json::object doc = std::move(*before);
    doc["id"] = w.zadavu_id;
    doc["revision"] = current_revision;
    return doc;
  }
  // A revert by id covers nodes and connections alone. A write that changed the document itself or
  // the timeline can therefore be undone only while the revision is unchanged, and without an
  // after snapshot later edits cannot be detected.
  if (current_revision < w.revision_after || w.document_updated || w.timeline_updated ||
      Trim(w.after_document).empty()) {
    return zolvex::Fail(Changed(kMovedOn, current_revision, w.revision_after));
  }
  std::optional<boost::json::object> after = ParseObject(w.after_document);
  if (!after) return zolvex::Fail(MakeError(kInternal, "operation_failed", "撤销快照无法解析"));
  if (!CanSurgicallyRevertWrite(w, *before, *after, current)) {
    return zolvex::Fail(Changed(kTouchedAgain, current_revision, w.revision_after));
  }
  return ApplySurgicalRevert(w, *before, current, current_revision);
}

// The checks on store, binder and context come before the transaction is opened, so a cancelled
// call does not start one.
Result<boost::json::object> UndoExternalZadavuWrite(const Store& store, const Context& ctx,
                                                    DomainBinder* binder, std::string_view user_id,
                                                    std::string_view zadavu_id,
                                                    std::string_view write_op_id,
                                                    std::string_view client_id) {
  if (!store.Available()) return zolvex::Fail(StoreMissing());
  if (binder == nullptr) return zolvex::Fail(DomainMissing());
  if (Status live = ctx.Err(); !live) return zolvex::Fail(AsError(live.error()));
  const std::string client = Trim(client_id);
  // The transaction callback returns only a Status, so the answer leaves through this variable. It
  // holds a value whenever done is ok.
  std::optional<boost::json::object> answer;
  Status done = store.repo().Transaction([&](const repository::Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(boost::json::object a,
                        UndoInTx(tx, store, binder, user_id, zadavu_id, write_op_id, client));
    answer = std::move(a);
    return Ok();
  });
  if (!done) return zolvex::Fail(AsError(done.error()));
  return std::move(*answer);
}

Result<boost::json::value> OpExternalWriteUndo(OpContext& ctx, std::string_view params) {
  UndoArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  // An id is required here although the shared lookup accepts a blank one. The word "latest"
  // passes and then needs zadavuId.
  if (Trim(args.write_op_id).empty()) {
    return zolvex::Fail(
        InvalidArg("invalid_params", "writeOpId 必填；可用 zadavu.external.write.list 查询"));
  }
  if (ctx.store == nullptr || !ctx.store->Available()) return zolvex::Fail(StoreMissing());
  if (ctx.binder == nullptr) return zolvex::Fail(DomainMissing());
  std::string client;
  // Only external callers are bound to their own writes; for other kinds client stays empty, which
  // means no restriction.
  if (ctx.caller.Resolved().kind == kCallerExternal) {
    client = Trim(ctx.caller.client_id);
    // An empty client would lift the restriction further down, so an external caller without an
    // identifier has to be refused at this point.
    if (client.empty()) {
      return zolvex::Fail(MakeError(kPermissionDenied, "permission_denied",
                                    "外部客户端缺少客户端标识，不能撤销画布写入"));
    }
  }
  ZX_ASSIGN_OR_RETURN(boost::json::object answer,
                      UndoExternalZadavuWrite(*ctx.store, ctx.ctx, ctx.binder, ctx.user_id,
                                              args.zadavu_id, args.write_op_id, client));
  return answer;
}

// Works in two steps: the write records after the expected revision give a first list of nodes,
// and if one of them holds the document at that revision, a diff against the present canvas
// replaces the list.
zolvex::Error EnrichZadavuConflictErrorInTx(const repository::Repository& tx, Domain* domain,
                                            std::string_view user_id, std::string_view zadavu_id,
                                            std::optional<int64_t> expected_revision,
                                            const zolvex::Error& err, std::string_view before) {
  const Error* found = FindOpError(err);
  if (found == nullptr || found->code != kConflict ||
      (found->reason != "stale_revision" && found->reason != "revision_conflict")) {
    return err;
  }
  const std::string canvas = Trim(zadavu_id);
  std::string text(before);
  if (Trim(text).empty() && domain != nullptr && !canvas.empty()) {
    if (auto read = domain->UserZadavuProject(user_id, canvas)) text = std::move(*read);
  }
  std::optional<boost::json::object> current = ParseObject(text);
  if (!current) return err;
  const int64_t current_revision = ZadavuRevision(*current);
  // Without an expected revision the lower bound is 0, so records from revision 1 up to the
  // current one count.
  const int64_t expected = expected_revision.value_or(0);

  std::vector<std::string> ids;
  std::vector<ZadavuNodeRef> refs;
  std::optional<std::string> base;
  // The records are consulted only on a transaction connection; otherwise the revision details are
  // still added, with empty node lists.
  if (tx.conn().AsTx() != nullptr && !canvas.empty()) {
    std::vector<std::string> rows;
    Status read = tx.conn().Query(
        "SELECT result_json FROM agent_op_records WHERE user_id = ? AND op = ? AND "
        "payload_hash = ? ORDER BY created_at DESC, rowid DESC LIMIT 100",
        {std::string(user_id), std::string(kExternalWriteOp), canvas},
        [&](const sqldb::Stmt& s) -> Status {
          rows.emplace_back(s.Text(0));
          return Ok();
        });
    if (read) {
      std::set<std::string> seen;
      // The rows are newest first, so walking them backwards goes from oldest to newest, and a
      // node changed several times keeps the reference of its earliest listed change.
      for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        auto record = ExternalZadavuWrite::FromJson(*it);
        if (!record || record->undone) continue;
        // With expected 3 and current 6, writes that produced 4, 5 or 6 count; the one that
        // produced 3 was already known to the caller.
        if (!(expected < record->revision_after && record->revision_after <= current_revision)) {
          continue;
        }
        // A record that started at the expected revision carries the document as the caller knew
        // it, which makes it the base for the diff.
        if (!base && !record->before_document.empty() && record->revision_before == expected) {
          base = record->before_document;
        }
        for (const auto& ref : record->modified_nodes) {
          if (ref.id.empty() || !seen.insert(ref.id).second) continue;
          ids.push_back(ref.id);
          refs.push_back(ref);
        }
      }
    }
  }
  if (base) {
    if (auto snapshot = ParseObject(*base)) {
      std::vector<ZadavuNodeRef> diff = DiffZadavuNodes(*snapshot, *current);
      // An empty diff leaves the lists from the records in place.
      if (!diff.empty()) {
        std::vector<std::string> created, updated, deleted;
        // The ids are grouped as created, updated and then the rest, while refs keeps the order of
        // the diff, so the two lists need not run in parallel.
        for (const auto& r : diff) {
          (r.change == "created"   ? created
           : r.change == "updated" ? updated
                                   : deleted)
              .push_back(r.id);
        }
        ids.clear();
        std::set<std::string> seen;
        for (const auto* list : {&created, &updated, &deleted}) {
          for (const auto& id : *list) {
            if (seen.insert(id).second) ids.push_back(id);
          }
        }
        refs = std::move(diff);
      }
    }
  }
  Error enriched = *found;
  enriched.details["currentRevision"] = current_revision;
  if (expected_revision) enriched.details["expectedRevision"] = *expected_revision;
  boost::json::array id_list, ref_list;
  for (const auto& id : ids) id_list.emplace_back(id);
  for (const auto& r : refs) {
    boost::json::object o{{"id", r.id}};
    if (!r.title.empty()) o["title"] = r.title;
    if (!r.type.empty()) o["type"] = r.type;
    if (!r.change.empty()) o["change"] = r.change;
    ref_list.push_back(std::move(o));
  }
  enriched.details["modifiedNodeIds"] = std::move(id_list);
  enriched.details["modifiedNodes"] = std::move(ref_list);
  // The enriched error is built from the inner operation error, so the cause of the outer one is
  // carried over explicitly.
  const zolvex::Error carrier = AsError(err);
  return enriched.ToError(carrier.Cause());
}

}  // namespace zolvex::ops
