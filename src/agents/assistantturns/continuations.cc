/*
 * Keeps the database rows that let an assistant resume work once the generation tasks of a settled
 * turn have ended. A row is armed as waiting, collects one manifest per source node, is claimed
 * together with a newly opened turn, becomes running on verification, and can be ended by a
 * cancellation or by a stop that is later acknowledged. The canvas, the task records and the
 * source turn are read again along the way, so a change in them can refuse the next move. Writers
 * share the row's state and revision columns, and the manifest, task id and claim updates name the
 * revision they read.
 */
#include "agents/assistantturns/continuations.h"

#include <openssl/sha.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agents/assistantturns/change.h"
#include "agents/assistantturns/error.h"
#include "agents/assistantturns/json_members.h"
#include "agents/assistantturns/ledger.h"
#include "agents/assistantturns/task_projection.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/sqldb/query.h"

namespace zolvex::assistantturns {

// EncodeContinuationView sends this text as the view's message. Adjacent literals are joined with
// no separator, so a word may be split between two lines, as "du" and "rationMs" are for
// durationMs; an edit has to keep the pieces meeting exactly.
const std::string_view kContinuationInstruction =
    "【自动继续】本次生成状态已更新。先看制作现场摘要核对原任务与实际结果（仅在需要完整长文或时间线"
    "细节时才调 "
    "zadavu_get），不把旧媒体当成本次产物。单批生成完成或用户要求生成后复查时，用 media_overview / "
    "media_inspect "
    "检查新生成画面质量（如手部畸形、五官崩坏、文字错乱等），发现问题则修改提示词并重新提交生成提议"
    "。整片授权内的素材已"
    "由任务调度按就绪依赖推进；素材齐后直接完成声音、字幕、剪辑、成片和可编辑工程。成功绑定节点的du"
    "rationMs是实际时长，"
    "顺序剪辑无需逐份审片，集中检查最终成片。失败或结果未知时检查并恢复原任务，不重复购买。新增或修"
    "改已确认的付费内容才重"
    "新确认。不要改动或发送我的未发送草稿。";

namespace {

namespace st = model;  // the continuation states

// Callers tell refusals apart by the reason, as HasReason does; the message is the same for all
// refusals built here.
Error Refusal(std::string_view reason) {
  return Error{std::string(reason), std::string(kContinuationMessage)};
}

// An error that is not a turn error gives false, so a storage failure is not mistaken for a
// refusal.
bool HasReason(const zolvex::Error& e, std::string_view reason) {
  const Error* t = FindTurnError(e);
  return t != nullptr && t->reason == reason;
}

json::array Strings(const std::vector<std::string>& list) {
  json::array a;
  for (const std::string& s : list) a.emplace_back(json::string(s));
  return a;
}

// Blank text means an empty list. Text that does not parse, a value that is not an array, or one
// element that is not a string fails the whole decode as a corrupt turn; the parse error is passed
// along when there is one.
Result<std::vector<std::string>> DecodeIDs(std::string_view text) {
  std::vector<std::string> out;
  if (TrimSpace(text).empty()) return out;
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_array()) return Fail(CorruptTurn(parsed ? nullptr : &parsed.error()));
  for (const json::value& v : parsed->get_array()) {
    if (!v.is_string()) return Fail(CorruptTurn());
    out.emplace_back(v.get_string());
  }
  return out;
}

// Besides storage, this form is what RegisterContinuationManifest compares to tell a repeated
// manifest from a different one, so a field left out here would also be ignored by that
// comparison.
json::object ManifestToJson(const ContinuationManifest& m) {
  json::array subs;
  for (const ContinuationSubmission& s : m.submissions) {
    subs.emplace_back(json::object{{"operationId", s.operation_id},
                                   {"outputNodeIds", Strings(s.output_node_ids)}});
  }
  return json::object{{"sourceNodeId", m.source_node_id}, {"submissions", std::move(subs)}};
}

bool ManifestFromJson(const json::value& v, ContinuationManifest& m) {
  if (!v.is_object()) return false;
  const json::object& o = v.get_object();
  if (!members::Text(o, "sourceNodeId", m.source_node_id)) return false;
  const json::value* subs = o.if_contains("submissions");
  // A missing or null list is accepted and leaves the manifest without submissions; a value of
  // another type is refused. On false the manifest may be partly filled, and the caller drops it.
  if (subs == nullptr || subs->is_null()) return true;
  if (!subs->is_array()) return false;
  for (const json::value& item : subs->get_array()) {
    if (!item.is_object()) return false;
    ContinuationSubmission s;
    if (!members::Text(item.get_object(), "operationId", s.operation_id) ||
        !members::List(item.get_object(), "outputNodeIds", s.output_node_ids)) {
      return false;
    }
    m.submissions.push_back(std::move(s));
  }
  return true;
}

// The keys are source node ids, as RegisterContinuationManifest stores them. Blank text and "{}"
// both give an empty map, which is the state of a freshly armed row.
Result<std::map<std::string, ContinuationManifest>> DecodeManifests(std::string_view text) {
  std::map<std::string, ContinuationManifest> out;
  if (TrimSpace(text).empty()) return out;
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_object()) return Fail(CorruptTurn(parsed ? nullptr : &parsed.error()));
  for (const auto& kv : parsed->get_object()) {
    ContinuationManifest m;
    if (!ManifestFromJson(kv.value(), m)) return Fail(CorruptTurn());
    out[std::string(kv.key())] = std::move(m);
  }
  return out;
}

std::string EncodeManifests(const std::map<std::string, ContinuationManifest>& manifests) {
  json::object o;
  for (const auto& [id, m] : manifests) o[id] = ManifestToJson(m);
  return WriteJson(o);
}

// Builds the view without failing: a column that cannot be decoded leaves its list empty instead
// of hiding the row. The node ids are the output nodes of all registered submissions, merged,
// sorted and without repeats, so they are empty until a manifest arrives.
ContinuationView ViewOf(const model::AssistantContinuation& row) {
  ContinuationView v;
  v.row = row;
  auto ids = DecodeIDs(row.task_ids_json);
  if (ids) v.task_ids = *ids;
  std::vector<std::string> nodes;
  if (auto manifests = DecodeManifests(row.manifest_json)) {
    for (const auto& [id, m] : *manifests) {
      for (const ContinuationSubmission& s : m.submissions) {
        nodes.insert(nodes.end(), s.output_node_ids.begin(), s.output_node_ids.end());
      }
    }
  }
  v.node_ids = UniqueSorted(nodes);
  return v;
}

// The user id is part of the lookup, so asking for another user's row ends in the same not-found
// error as an unknown id.
Result<model::AssistantContinuation> RowFor(const repository::Repository& tx,
                                            const std::string& user_id, const std::string& id) {
  return sqldb::Query<model::AssistantContinuation>()
      .Where(sqldb::Eq("id", id))
      .Where(sqldb::Eq("user_id", user_id))
      .First(tx.conn());
}

// Nodes of the canvas document by id: their type and metadata.
struct CanvasNodes {
  // Both maps hold the same keys, because ReadCanvasNodes stores an empty object for a node that
  // has no metadata object.
  std::map<std::string, std::string> types;
  std::map<std::string, json::object> metadata;
};

// Loads the user's canvas and indexes its nodes. Entries that are not objects, or whose id or type
// cannot be read, are skipped instead of failing the read, and when an id occurs twice the later
// node replaces the earlier one. A caller that passes document also gets the stored text itself.
Result<CanvasNodes> ReadCanvasNodes(const repository::Repository& tx, const std::string& user_id,
                                    const std::string& zadavu_id, std::string* document = nullptr) {
  ZX_ASSIGN_OR_RETURN(model::ZadavuProject canvas,
                      repository::ZadavuProjectForUser(tx, user_id, zadavu_id));
  ZX_ASSIGN_OR_RETURN(json::object doc, ParseJsonObject(canvas.payload_json));
  CanvasNodes out;
  if (const json::value* nodes = doc.if_contains("nodes"); nodes && nodes->is_array()) {
    for (const json::value& n : nodes->get_array()) {
      if (!n.is_object()) continue;
      const json::object& o = n.get_object();
      std::string id, type;
      if (!members::Text(o, "id", id) || !members::Text(o, "type", type) || id.empty()) continue;
      out.types[id] = type;
      const json::value* meta = o.if_contains("metadata");
      out.metadata[id] = meta && meta->is_object() ? meta->get_object() : json::object{};
    }
  }
  // The text is moved out only after parsing, as nothing below needs the canvas row any more.
  if (document != nullptr) *document = std::move(canvas.payload_json);
  return out;
}

// Moves a row only if it is still in from_state, and raises its revision so that an update naming
// the old revision matches nothing. An update that matches no row also returns Ok, so callers pass
// a row they have just read in the same transaction.
Status SetState(const repository::Repository& tx, const model::AssistantContinuation& row,
                std::string_view from_state, std::string_view to_state) {
  auto changed = sqldb::Query<model::AssistantContinuation>()
                     .Where(sqldb::Eq("id", row.id))
                     .Where(sqldb::Eq("state", std::string(from_state)))
                     .Set("state", std::string(to_state))
                     .Set("revision", row.revision + 1)
                     .Set("updated_at", FormatDbTime(tx.Now()))
                     .Update(tx.conn());
  if (!changed) return Fail(changed.error());
  return Ok();
}

// Sets the turn to settled whatever state it was in, so settling it twice only renews its update
// time.
Status SettleTurn(const repository::Repository& tx, const std::string& user_id,
                  const std::string& turn_id) {
  auto changed = sqldb::Query<model::AssistantTurn>()
                     .Where(sqldb::Eq("turn_id", turn_id))
                     .Where(sqldb::Eq("user_id", user_id))
                     .Set("state", std::string(model::kTurnStateSettled))
                     .Set("updated_at", FormatDbTime(tx.Now()))
                     .Update(tx.conn());
  if (!changed) return Fail(changed.error());
  return Ok();
}

}  // namespace

// The id depends on nothing but the three inputs, so arming the same proposal of the same turn
// again arrives at the same row. The NUL bytes keep the parts apart: without them "ab" with "c"
// and "a" with "bc" would hash the same text.
std::string ContinuationID(std::string_view user_id, std::string_view source_turn_id,
                           std::string_view proposal_id) {
  std::string text(user_id);
  text.push_back('\0');
  text.append(source_turn_id);
  text.push_back('\0');
  text.append(proposal_id);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  // Only the first 24 of the 32 digest bytes are kept, which makes 48 hex characters.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d), 24));
}

// Writes the view for the client. The kind, the scope and the raw manifests stay out; the
// manifests show only through nodeIds.
std::string EncodeContinuationView(const ContinuationView& v) {
  json::object o;
  o["id"] = v.row.id;
  o["zadavuId"] = v.row.zadavu_id;
  o["sessionId"] = v.row.session_id;
  o["sourceTurnId"] = v.row.source_turn_id;
  o["proposalId"] = v.row.proposal_id;
  o["permissionMode"] = v.row.permission_mode;
  o["requestId"] = v.row.request_id;
  o["turnId"] = v.row.turn_id;
  o["state"] = v.row.state;
  o["revision"] = v.row.revision;
  o["taskIds"] = Strings(v.task_ids);
  o["nodeIds"] = Strings(v.node_ids);
  o["message"] = kContinuationInstruction;
  return WriteJson(o);
}

// Checks that the row still belongs to the situation it was armed in. Manifest registration, claim
// and verification call it inside their own transaction before they change anything. A scope
// change is reported ahead of a cancellation when both apply.
Status Service::ContinuationScope(const repository::Repository& tx,
                                  const model::AssistantContinuation& row) const {
  ZX_ASSIGN_OR_RETURN(Record source, LoadTurn(&tx, row.source_turn_id));
  if (source.undone || source.durable_session_id != row.session_id) {
    return Fail(Refusal("continuation_scope_changed"));
  }
  ZX_ASSIGN_OR_RETURN(model::AssistantSkillContext context,
                      GetContext(tx, row.user_id, row.zadavu_id, row.session_id));
  // The context's id and revision were copied into the row when it was armed. A row armed at
  // revision 4 is refused once the context stands at 5, even if the context is still active.
  if (context.scope_id != row.scope_id || context.revision != row.scope_revision ||
      context.lifecycle != model::kSkillContextActive) {
    return Fail(Refusal("continuation_scope_changed"));
  }
  if (row.state == st::kContinuationCancelled || row.state == st::kContinuationStopping) {
    return Fail(Refusal("continuation_cancelled"));
  }
  return Ok();
}

// Matches the registered submissions with their task records and decides whether the work may
// resume. Success means that every submission has a task whose targets are ready or failed.
// Otherwise it refuses, and for some refusals found_out receives the task ids seen so far, which
// ListContinuations uses to show progress.
Result<Service::Results> Service::ContinuationResults(const repository::Repository& tx,
                                                      const model::AssistantContinuation& row,
                                                      std::vector<std::string>* found_out) const {
  ZX_ASSIGN_OR_RETURN(std::vector<std::string> sources, DecodeIDs(row.source_node_ids));
  ZX_ASSIGN_OR_RETURN(auto manifests, DecodeManifests(row.manifest_json));
  // With three source nodes and two manifests the row is still waiting, and neither the canvas nor
  // the tasks are read. found_out is left untouched on this path.
  if (manifests.size() < sources.size()) return Fail(Refusal("continuation_waiting"));
  ZX_ASSIGN_OR_RETURN(CanvasNodes canvas, ReadCanvasNodes(tx, row.user_id, row.zadavu_id));
  NodeMetadataLookup lookup = [&](const std::string& id) -> std::optional<json::object> {
    auto it = canvas.metadata.find(id);
    if (it == canvas.metadata.end()) return std::nullopt;
    return it->second;
  };
  std::vector<std::string> found, finished;
  bool waiting = false, changed = false;
  // Hands over the ids collected up to this point together with the refusal. Plain Fail returns in
  // this method leave found_out as it was.
  auto with_found = [&](Error e) {
    if (found_out != nullptr) *found_out = UniqueSorted(found);
    return Fail(e);
  };
  for (const std::string& source : sources) {
    auto m = manifests.find(source);
    // The count check above does not prove that this particular source has a manifest, so a
    // missing key also means waiting.
    if (m == manifests.end()) return Fail(Refusal("continuation_waiting"));
    for (const ContinuationSubmission& sub : m->second.submissions) {
      auto task = sqldb::Query<model::Task>()
                      .Where(sqldb::Eq("user_id", row.user_id))
                      .Where(sqldb::Eq("project_id", row.zadavu_id))
                      .Where(sqldb::Eq("client_operation_id", sub.operation_id))
                      .First(tx.conn());
      // A task that does not exist yet is a reason to wait, not an error. The loop goes on so that
      // the remaining tasks are still found and reported.
      if (!task) {
        if (!task.error().Is(repository::kErrNotFound)) return Fail(task.error());
        waiting = true;
        continue;
      }
      ZX_ASSIGN_OR_RETURN(json::object input, ParseJsonObject(task->input_json));
      json::object meta;
      if (const json::value* v = input.if_contains("metadata"); v && v->is_object()) {
        meta = v->get_object();
      }
      std::string node, source_node;
      std::vector<std::string> targets;
      (void)members::Text(meta, "nodeId", node);
      (void)members::Text(meta, "sourceNodeId", source_node);
      (void)members::List(meta, "outputNodeIds", targets);
      // A task that names no output nodes writes to its own node, so that node is taken as its
      // single target.
      if (targets.empty() && !node.empty()) targets = {node};
      // The task must be the one the manifest described: same kind, same source node and the same
      // output nodes in the same order, since the lists are compared element by element.
      if (task->type != "zadavu_" + row.kind || source_node != source ||
          targets != sub.output_node_ids) {
        return Fail(Refusal("continuation_task_mismatch"));
      }
      found.push_back(task->id);
      auto inspected =
          InspectTaskTargetsInTx(&tx, row.user_id, row.kind, node, lookup, *task, targets);
      if (!inspected) {
        // The task was added to the found ids before inspection, so a refusal here reports it too.
        // Errors that are not refusals are returned without the ids.
        if (const Error* refusal = FindTurnError(inspected.error())) return with_found(*refusal);
        return Fail(inspected.error());
      }
      // A failed target counts as finished just like a ready one, so a failed generation does not
      // hold the continuation back for good.
      if (inspected->state == kTargetsReady || inspected->state == kTargetsFailed) {
        finished.insert(finished.end(), targets.begin(), targets.end());
      } else if (inspected->state == kTargetsWaiting) {
        waiting = true;
      } else {
        changed = true;
      }
    }
  }
  // Waiting takes precedence over a changed target: if one task is unfinished and another's node
  // has changed, the result is still waiting, and the change is reported only once nothing is
  // outstanding.
  if (waiting) return with_found(Refusal("continuation_waiting"));
  if (changed) return with_found(Refusal("continuation_target_changed"));
  ZX_ASSIGN_OR_RETURN(std::vector<std::string> stored, DecodeIDs(row.task_ids_json));
  const std::set<std::string> found_set(found.begin(), found.end());
  // Ids recorded on the row earlier must all be found again. With t1 and t2 stored, finding only
  // t1 is a mismatch, while finding t1, t2 and t3 is fine.
  for (const std::string& id : stored) {
    if (!found_set.contains(id)) return with_found(Refusal("continuation_task_mismatch"));
  }
  return Results{UniqueSorted(found), UniqueSorted(finished)};
}

// Creates the waiting row for a proposal, or returns the one that is already there. The source
// turn must be settled, not undone, in the same canvas and session, and not in read-only mode.
// Repeating the call with the same input gives the existing row in its current state, unless that
// row was cancelled.
Result<ContinuationView> Service::ArmContinuation(const std::string& user_id,
                                                  const ContinuationInput& in) const {
  const bool kind_ok = in.kind == st::kContinuationKindImage ||
                       in.kind == st::kContinuationKindVideo ||
                       in.kind == st::kContinuationKindAudio;
  // One to eight node ids are accepted, counted before repeats are removed, so nine entries are
  // refused even if they name the same node.
  if (in.node_ids.empty() || in.node_ids.size() > 8 || !kind_ok || in.proposal_id.size() < 3 ||
      !in.proposal_id.starts_with("gp-")) {
    return Fail(Refusal("continuation_invalid"));
  }
  const std::string id = ContinuationID(user_id, in.source_turn_id, in.proposal_id);
  // Sorting and removing repeats gives one fixed text per set of nodes: b, a, b is stored as a, b.
  // The comparison with an existing row below relies on this, so the caller's order does not cause
  // a conflict.
  const std::string source_nodes = WriteJson(Strings(UniqueSorted(in.node_ids)));
  ContinuationView view;
  ZX_RETURN_IF_ERROR(Locked([&](const repository::Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(Record source, LoadTurn(&tx, in.source_turn_id));
    // A turn whose stored state is blank is treated as settled.
    const std::string state =
        TrimSpace(source.state).empty() ? std::string(model::kTurnStateSettled) : source.state;
    if (source.user_id != user_id || source.zadavu_id != in.zadavu_id ||
        source.durable_session_id != in.session_id || source.undone ||
        state != model::kTurnStateSettled ||
        PermissionModeOrDefault(source.permission_mode) == model::kPermissionModeReadOnly) {
      return Fail(Refusal("continuation_scope_changed"));
    }
    // CancelContinuationsInTx sets this mark on turns. It is tested before the lookup of an
    // existing row, so a marked turn refuses repeated calls as well as first ones.
    if (source.continuation_invalidated) return Fail(Refusal("continuation_intent_changed"));
    ZX_ASSIGN_OR_RETURN(model::AssistantSkillContext context,
                        GetContext(tx, user_id, in.zadavu_id, in.session_id));
    if (context.lifecycle != model::kSkillContextActive) {
      return Fail(Refusal("continuation_scope_changed"));
    }
    auto existing =
        sqldb::Query<model::AssistantContinuation>().Where(sqldb::Eq("id", id)).First(tx.conn());
    if (existing) {
      // The id covers the user, turn and proposal but not the session, kind or nodes, so these are
      // compared here. A difference means the same proposal was armed with other content.
      if (existing->session_id != in.session_id || existing->kind != in.kind ||
          existing->source_node_ids != source_nodes || existing->user_id != user_id) {
        return Fail(Refusal("continuation_conflict"));
      }
      if (existing->state == st::kContinuationCancelled) {
        return Fail(Refusal("continuation_cancelled"));
      }
      view = ViewOf(*existing);
      return Ok();
    }
    if (!existing.error().Is(repository::kErrNotFound)) return Fail(existing.error());
    ZX_ASSIGN_OR_RETURN(CanvasNodes canvas, ReadCanvasNodes(tx, user_id, in.zadavu_id));
    // Each source node must exist on the canvas now and have the requested kind as its type. This
    // is checked only for a new row, so a repeated call still succeeds after a node has been
    // removed.
    for (const std::string& node : in.node_ids) {
      auto it = canvas.types.find(node);
      if (it == canvas.types.end() || it->second != in.kind) {
        return Fail(Refusal("continuation_target_changed"));
      }
    }
    model::AssistantContinuation row;
    row.id = id;
    row.user_id = user_id;
    row.zadavu_id = in.zadavu_id;
    row.session_id = in.session_id;
    // These two values freeze the scope at arming time; ContinuationScope compares them with the
    // live context later.
    row.scope_id = context.scope_id;
    row.scope_revision = context.revision;
    row.source_turn_id = source.turn_id;
    row.proposal_id = in.proposal_id;
    row.kind = in.kind;
    row.permission_mode = source.permission_mode;
    row.source_node_ids = source_nodes;
    row.manifest_json = "{}";
    row.request_id = "generation_" + id;
    // The continuation and the turn it will open share one id. A second attempt to open that turn
    // therefore meets an existing id, which ClaimContinuation reports as a conflict.
    row.turn_id = id;
    row.state = std::string(st::kContinuationWaiting);
    row.revision = 1;
    row.created_at = o_.clock->Now();
    row.updated_at = o_.clock->Now();
    ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), row));
    view = ViewOf(row);
    return Ok();
  }));
  return view;
}

// Records which operations and output nodes one source node was split into. ContinuationResults
// cannot succeed until every source node has its manifest. Registering the same manifest again is
// harmless; a different one for the same node is a conflict.
Status Service::RegisterContinuationManifest(const std::string& user_id, const std::string& id,
                                             const ContinuationManifest& manifest) const {
  return Locked([&](const repository::Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(model::AssistantContinuation row, RowFor(tx, user_id, id));
    ZX_RETURN_IF_ERROR(ContinuationScope(tx, row));
    ZX_ASSIGN_OR_RETURN(std::vector<std::string> sources, DecodeIDs(row.source_node_ids));
    const size_t n = manifest.submissions.size();
    // The source node must be one the row was armed with, and it may have one to eight
    // submissions.
    bool valid =
        std::find(sources.begin(), sources.end(), manifest.source_node_id) != sources.end() &&
        n >= 1 && n <= 8;
    std::set<std::string> outputs;
    for (size_t i = 0; valid && i < n; ++i) {
      const ContinuationSubmission& s = manifest.submissions[i];
      // For proposal gp-7 and node n1, a single submission must be named proposal:gp-7:n1. Two
      // submissions must be named proposal:gp-7:n1:0 and proposal:gp-7:n1:1, in that order.
      // ContinuationResults finds tasks by this name.
      std::string want = "proposal:" + row.proposal_id + ":" + manifest.source_node_id;
      if (n > 1) want += ":" + std::to_string(i);
      valid = s.operation_id == want && !s.output_node_ids.empty() && s.output_node_ids.size() <= 8;
      // The set spans all submissions of the manifest, so an output node may appear only once in
      // total, and blank ids are refused.
      for (const std::string& node : s.output_node_ids) {
        if (TrimSpace(node).empty() || !outputs.insert(node).second) valid = false;
      }
    }
    if (!valid) return Fail(Refusal("continuation_invalid"));
    ZX_ASSIGN_OR_RETURN(auto manifests, DecodeManifests(row.manifest_json));
    // An identical manifest is answered before the state is tested, so a late retry still succeeds
    // after the row has been claimed.
    if (auto it = manifests.find(manifest.source_node_id); it != manifests.end()) {
      if (JsonDeepEqual(json::value(ManifestToJson(it->second)),
                        json::value(ManifestToJson(manifest)))) {
        return Ok();
      }
      return Fail(Refusal("continuation_conflict"));
    }
    // New manifests are taken only while the row waits; a claimed row has already fixed its set of
    // tasks.
    if (row.state != st::kContinuationWaiting) return Fail(Refusal("continuation_already_claimed"));
    manifests[manifest.source_node_id] = manifest;
    auto changed = sqldb::Query<model::AssistantContinuation>()
                       .Where(sqldb::Eq("id", row.id))
                       .Where(sqldb::Eq("revision", row.revision))
                       .Set("manifest_json", EncodeManifests(manifests))
                       .Set("revision", row.revision + 1)
                       .Set("updated_at", FormatDbTime(tx.Now()))
                       .Update(tx.conn());
    if (!changed) return Fail(changed.error());
    if (*changed != 1) return Fail(Refusal("continuation_conflict"));
    return Ok();
  });
}

// Returns up to 16 waiting, claimed or running rows of a session, oldest first. For waiting rows
// it also looks up the tasks found so far and stores their ids, so this read can write to the
// database.
Result<std::vector<ContinuationView>> Service::ListContinuations(
    const std::string& user_id, const std::string& zadavu_id, const std::string& session_id) const {
  if (!o_.store || !o_.store->Available()) return Fail("助手回合存储不可用");
  const repository::Repository repo = o_.store->DB();
  ZX_ASSIGN_OR_RETURN(std::vector<model::AssistantContinuation> rows,
                      sqldb::Query<model::AssistantContinuation>()
                          .Where(sqldb::Eq("user_id", user_id))
                          .Where(sqldb::Eq("zadavu_id", zadavu_id))
                          .Where(sqldb::Eq("session_id", session_id))
                          .Where(sqldb::In("state", {std::string(st::kContinuationWaiting),
                                                     std::string(st::kContinuationClaimed),
                                                     std::string(st::kContinuationRunning)}))
                          .OrderBy("created_at")
                          .Limit(16)
                          .All(repo.conn()));
  std::vector<ContinuationView> out;
  for (model::AssistantContinuation& row : rows) {
    if (row.state == st::kContinuationWaiting) {
      std::vector<std::string> found;
      auto results = ContinuationResults(repo, row, &found);
      // A refusal such as waiting is the normal case here and only means that found may hold
      // partial ids. Other errors end the listing.
      if (!results && FindTurnError(results.error()) == nullptr) return Fail(results.error());
      if (results) found = results->task_ids;
      if (!found.empty()) {
        // Ids stored earlier are kept and the found ones added. Stored t1 with found t1 and t2
        // gives t1 and t2, and nothing is written when the text stays the same.
        std::vector<std::string> merged = found;
        if (auto stored = DecodeIDs(row.task_ids_json)) {
          merged.insert(merged.end(), stored->begin(), stored->end());
        }
        const std::string text = WriteJson(Strings(UniqueSorted(merged)));
        if (text != row.task_ids_json) {
          // This runs outside a lock, so revision and state guard the write. If another writer was
          // first, no row changes, and the view shows the merged ids with the revision that was
          // read.
          auto changed = sqldb::Query<model::AssistantContinuation>()
                             .Where(sqldb::Eq("id", row.id))
                             .Where(sqldb::Eq("revision", row.revision))
                             .Where(sqldb::Eq("state", std::string(st::kContinuationWaiting)))
                             .Set("task_ids_json", text)
                             .Set("revision", row.revision + 1)
                             .Set("updated_at", FormatDbTime(repo.Now()))
                             .Update(repo.conn());
          if (!changed) return Fail(changed.error());
          row.task_ids_json = text;
          if (*changed == 1) ++row.revision;
        }
      }
    }
    out.push_back(ViewOf(row));
  }
  return out;
}

// Pages through open rows of all users in id order: pass the last id of one page to get the next.
// A limit outside 1 to 64 is replaced by 16, not clamped, so 100 also gives 16.
Result<std::vector<ContinuationView>> Service::PendingContinuations(const std::string& after_id,
                                                                    int limit) const {
  if (!o_.store || !o_.store->Available()) return Fail("助手回合存储不可用");
  if (limit < 1 || limit > 64) limit = 16;
  ZX_ASSIGN_OR_RETURN(std::vector<model::AssistantContinuation> rows,
                      sqldb::Query<model::AssistantContinuation>()
                          .Where(sqldb::Gt("id", after_id))
                          .Where(sqldb::In("state", {std::string(st::kContinuationWaiting),
                                                     std::string(st::kContinuationClaimed),
                                                     std::string(st::kContinuationRunning)}))
                          .OrderBy("id")
                          .Limit(limit)
                          .All(o_.store->DB().conn()));
  std::vector<ContinuationView> out;
  for (const model::AssistantContinuation& row : rows) out.push_back(ViewOf(row));
  return out;
}

// Turns a waiting row into a claimed one and opens the turn that will carry on the work, both in
// one transaction. A row that is already claimed, running or done is returned as it stands, so
// repeating a claim opens no second turn.
Result<ContinuationView> Service::ClaimContinuation(const std::string& user_id,
                                                    const std::string& id,
                                                    const ContinuationGate& gate) const {
  ContinuationView view;
  // Holds a refusal that must reach the caller although the transaction has to commit. Returning
  // it from inside would also discard what the gate or the cancellation wrote.
  std::optional<zolvex::Error> after_commit;
  if (!o_.store || !o_.store->Available()) return Fail("助手回合存储不可用");
  // A plain transaction, as the operations journal's: the gate may admit
  // tasks and save the canvas, whose writes join it; the updates below
  // name the revision read, so a concurrent change still wins.
  ZX_RETURN_IF_ERROR(o_.store->DB().Transaction([&](const repository::Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(model::AssistantContinuation row, RowFor(tx, user_id, id));
    ZX_RETURN_IF_ERROR(ContinuationScope(tx, row));
    if (row.state == st::kContinuationClaimed || row.state == st::kContinuationRunning ||
        row.state == st::kContinuationDone) {
      view = ViewOf(row);
      return Ok();
    }
    if (gate) {
      auto ready = gate(tx, row);
      if (!ready) {
        // The user's intent has moved on, so the continuations of this source turn are cancelled,
        // running ones included. Returning Ok keeps that cancellation, and the refusal follows
        // after the commit.
        if (HasReason(ready.error(), "continuation_intent_changed")) {
          ZX_RETURN_IF_ERROR(CancelContinuationsInTx(tx, row.user_id, row.zadavu_id, row.session_id,
                                                     false, row.source_turn_id, ""));
          after_commit = ready.error();
          return Ok();
        }
        if (HasReason(ready.error(), "continuation_target_changed")) {
          after_commit = ready.error();
          return Ok();
        }
        return Fail(ready.error());
      }
      // The gate is not ready yet. Committing keeps any tasks it admitted, so a later claim can
      // find them.
      if (!*ready) {
        after_commit = Refusal("continuation_waiting").ToError();
        return Ok();
      }
    }
    // Tasks and canvas are read only after the gate, so what it wrote in this transaction is
    // included.
    ZX_ASSIGN_OR_RETURN(Results results, ContinuationResults(tx, row, nullptr));
    std::string document;
    // Only the stored document text is wanted from this read; the node maps are dropped.
    ZX_RETURN_IF_ERROR(ReadCanvasNodes(tx, user_id, row.zadavu_id, &document));
    ZX_ASSIGN_OR_RETURN(json::object doc, ParseJsonObject(document));
    const int64_t revision = DocumentRevision(doc);
    auto [assets, tasks] = AssociatedReferences(doc);
    // The tasks the canvas refers to and those of this continuation may overlap; UniqueSorted
    // removes the repeats when the turn is filled in.
    tasks.insert(tasks.end(), results.task_ids.begin(), results.task_ids.end());
    Record turn;
    turn.turn_id = row.turn_id;
    turn.user_id = user_id;
    turn.zadavu_id = row.zadavu_id;
    turn.durable_session_id = row.session_id;
    turn.permission_mode = row.permission_mode;
    turn.state = std::string(model::kTurnStateOpen);
    turn.revision_before = revision;
    turn.created_at = tx.Now();
    turn.document = document;
    // The new turn starts with the finished output nodes selected, including those whose
    // generation failed.
    turn.selected_node_ids = results.finished_node_ids;
    turn.associated_asset_ids = assets;
    turn.associated_task_ids = UniqueSorted(tasks);
    ZX_ASSIGN_OR_RETURN(model::AssistantTurn turn_row, RecordToModel(tx.Now(), turn));
    ZX_ASSIGN_OR_RETURN(bool inserted, o_.store->Insert(&tx, turn_row));
    if (!inserted) return Fail(Refusal("continuation_conflict"));
    const std::string task_ids = WriteJson(Strings(results.task_ids));
    // The row must still be waiting at the revision read above. If it is not, the failure also
    // takes back the turn inserted just before, so no open turn is left without a claimed row.
    auto changed = sqldb::Query<model::AssistantContinuation>()
                       .Where(sqldb::Eq("id", row.id))
                       .Where(sqldb::Eq("revision", row.revision))
                       .Where(sqldb::Eq("state", std::string(st::kContinuationWaiting)))
                       .Set("state", std::string(st::kContinuationClaimed))
                       .Set("revision", row.revision + 1)
                       .Set("revision_before", revision)
                       .Set("task_ids_json", task_ids)
                       .Set("updated_at", FormatDbTime(tx.Now()))
                       .Update(tx.conn());
    if (!changed) return Fail(changed.error());
    if (*changed != 1) return Fail(Refusal("continuation_conflict"));
    row.state = std::string(st::kContinuationClaimed);
    ++row.revision;
    row.revision_before = revision;
    row.task_ids_json = task_ids;
    view = ViewOf(row);
    return Ok();
  }));
  // Tested only after the transaction has succeeded; a failure of the transaction itself has
  // already been returned above.
  if (after_commit) return Fail(*after_commit);
  return view;
}

// Confirms that a turn may go on as this continuation, and moves a claimed row to running. Scope
// and task results are checked again even when the row is already running, so repeated calls
// notice a change made since the claim. Unlike SetState, this step leaves the revision as it is.
Status Service::VerifyContinuation(const std::string& user_id, const std::string& id,
                                   const std::string& turn_id,
                                   const std::string& session_id) const {
  return Locked([&](const repository::Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(model::AssistantContinuation row, RowFor(tx, user_id, id));
    if (row.turn_id != NormalizeTurnID(turn_id) || row.session_id != session_id ||
        (row.state != st::kContinuationClaimed && row.state != st::kContinuationRunning)) {
      return Fail(Refusal("continuation_cancelled"));
    }
    ZX_RETURN_IF_ERROR(ContinuationScope(tx, row));
    ZX_RETURN_IF_ERROR(ContinuationResults(tx, row, nullptr));
    if (row.state == st::kContinuationRunning) return Ok();
    auto changed = sqldb::Query<model::AssistantContinuation>()
                       .Where(sqldb::Eq("id", row.id))
                       .Where(sqldb::Eq("state", std::string(st::kContinuationClaimed)))
                       .Set("state", std::string(st::kContinuationRunning))
                       .Set("updated_at", FormatDbTime(tx.Now()))
                       .Update(tx.conn());
    if (!changed) return Fail(changed.error());
    return Ok();
  });
}

// Marks the matching turns so that ArmContinuation refuses them, then cancels the open
// continuations. An empty session or source turn id drops that condition and widens the reach to
// the whole canvas of the user. except_turn_id spares a turn from the mark only; it does not limit
// which continuations are cancelled.
Status Service::CancelContinuationsInTx(const repository::Repository& tx,
                                        const std::string& user_id, const std::string& zadavu_id,
                                        const std::string& session_id, bool keep_running,
                                        const std::string& source_turn_id,
                                        const std::string& except_turn_id) const {
  // Turns marked before are left as they are: every message of a session
  // would otherwise write all its earlier turns again. The mark's test is
  // written as the index of unmarked turns names it (a constant, not a
  // bound value), so that the update reads only the turns still unmarked
  // instead of every turn of the session, each row carrying its canvas.
  std::string sql =
      "UPDATE assistant_turns SET continuation_invalidated = 1 WHERE user_id = ? AND "
      "zadavu_id = ?";
  std::vector<sqldb::Value> args{user_id, zadavu_id};
  const std::pair<const char*, const std::string*> terms[] = {
      {" AND durable_session_id = ?", &session_id},
      {" AND turn_id = ?", &source_turn_id},
      {" AND turn_id <> ?", &except_turn_id},
  };
  // Conditions and bound values are added in the same step, which keeps the placeholders and their
  // arguments in matching order.
  for (const auto& [term, value] : terms) {
    if (value->empty()) continue;
    sql += term;
    args.emplace_back(*value);
  }
  sql += " AND continuation_invalidated <> 1";
  if (auto marked = tx.conn().Exec(sql, args); !marked) return Fail(marked.error());

  std::vector<sqldb::Value> states{std::string(st::kContinuationWaiting),
                                   std::string(st::kContinuationClaimed)};
  // With keep_running the running rows are left alone, so that StopContinuationsForIntentInTx can
  // move them to stopping instead.
  if (!keep_running) states.emplace_back(std::string(st::kContinuationRunning));
  sqldb::Query<model::AssistantContinuation> pick;
  pick.Where(sqldb::Eq("user_id", user_id))
      .Where(sqldb::Eq("zadavu_id", zadavu_id))
      .Where(sqldb::In("state", states));
  if (!session_id.empty()) pick.Where(sqldb::Eq("session_id", session_id));
  if (!source_turn_id.empty()) pick.Where(sqldb::Eq("source_turn_id", source_turn_id));
  ZX_ASSIGN_OR_RETURN(std::vector<model::AssistantContinuation> rows, pick.All(tx.conn()));
  for (const model::AssistantContinuation& row : rows) {
    ZX_RETURN_IF_ERROR(SetState(tx, row, row.state, st::kContinuationCancelled));
    // A waiting row has no turn yet, since only a claim inserts one. Claimed and running rows have
    // an open turn that must be settled with them.
    if (row.state != st::kContinuationWaiting) {
      ZX_RETURN_IF_ERROR(SettleTurn(tx, user_id, row.turn_id));
    }
  }
  return Ok();
}

Status Service::CancelContinuations(const std::string& user_id, const std::string& zadavu_id,
                                    const std::string& session_id, bool keep_running) const {
  return Locked([&](const repository::Repository& tx) {
    return CancelContinuationsInTx(tx, user_id, zadavu_id, session_id, keep_running, "", "");
  });
}

Result<std::vector<ContinuationView>> Service::StopContinuationsForIntent(
    const std::string& user_id, const std::string& zadavu_id, const std::string& session_id) const {
  std::vector<ContinuationView> out;
  ZX_RETURN_IF_ERROR(Locked([&](const repository::Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(out, StopContinuationsForIntentInTx(tx, user_id, zadavu_id, session_id));
    return Ok();
  }));
  return out;
}

// Waiting and claimed rows are cancelled at once, while running ones become stopping and keep
// their turn open until the stop is acknowledged. With one waiting and one running row, the first
// ends cancelled and the second is returned.
Result<std::vector<ContinuationView>> Service::StopContinuationsForIntentInTx(
    const repository::Repository& tx, const std::string& user_id, const std::string& zadavu_id,
    const std::string& session_id) const {
  std::vector<ContinuationView> out;
  ZX_RETURN_IF_ERROR(CancelContinuationsInTx(tx, user_id, zadavu_id, session_id, true, "", ""));
  auto scoped = [&](std::string_view state) {
    sqldb::Query<model::AssistantContinuation> q;
    q.Where(sqldb::Eq("user_id", user_id))
        .Where(sqldb::Eq("zadavu_id", zadavu_id))
        .Where(sqldb::Eq("state", std::string(state)));
    if (!session_id.empty()) q.Where(sqldb::Eq("session_id", session_id));
    return q;
  };
  ZX_ASSIGN_OR_RETURN(auto running, scoped(st::kContinuationRunning).All(tx.conn()));
  for (const model::AssistantContinuation& row : running) {
    ZX_RETURN_IF_ERROR(SetState(tx, row, st::kContinuationRunning, st::kContinuationStopping));
  }
  // Read again after the change, so rows left stopping by earlier calls are returned too, until
  // they are acknowledged.
  ZX_ASSIGN_OR_RETURN(auto stopping,
                      scoped(st::kContinuationStopping).OrderBy("created_at").All(tx.conn()));
  for (const model::AssistantContinuation& row : stopping) out.push_back(ViewOf(row));
  return out;
}

// Completes a stop: the row becomes cancelled and its turn is settled in the same transaction. A
// second acknowledgement returns Ok, and a row in any state other than stopping or cancelled is a
// conflict.
Status Service::AcknowledgeContinuationStop(const std::string& user_id,
                                            const std::string& id) const {
  return Locked([&](const repository::Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(model::AssistantContinuation row, RowFor(tx, user_id, id));
    if (row.state == st::kContinuationCancelled) return Ok();
    if (row.state != st::kContinuationStopping) return Fail(Refusal("continuation_conflict"));
    ZX_RETURN_IF_ERROR(SetState(tx, row, st::kContinuationStopping, st::kContinuationCancelled));
    return SettleTurn(tx, user_id, row.turn_id);
  });
}

}  // namespace zolvex::assistantturns
