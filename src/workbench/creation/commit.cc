// The run's canvas: snapshot, creation and commit, and the rules of the
// difference a commit may carry.
#include "workbench/creation/commit.h"

#include <time.h>

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "library/asset/asset_document.h"
#include "providers/capability/registry.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/creation/creation_store.h"
#include "workbench/canvas/host.h"
#include "workbench/canvas/service.h"

namespace zolvex::creation {
namespace {

using repository::Repository;

// Goes into both the document and the project row, so the two titles agree when a canvas is
// created.
constexpr char kZadavuTitle[] = "智能创作";

// The built-in node types alone: plug-in types never shape an added node.
const capability::Registry* BuiltinTypes() {
  // Built on the first call and kept for the life of the process. A failed build is kept too, as
  // null, and AddedNode then works from its own fallbacks.
  static const std::unique_ptr<capability::Registry> registry = [] {
    auto r = capability::NewRegistry(capability::BuiltinDescriptors());
    return r ? std::move(*r) : nullptr;
  }();
  return registry.get();
}

// The reference points into `o` or at one shared null, so it holds only while `o` is unchanged.
// Callers cannot tell an absent member from an explicit null.
const json::value& Member(const json::object& o, std::string_view key) {
  static const json::value kNull;
  const json::value* v = o.if_contains(key);
  return v != nullptr ? *v : kNull;
}

// One member of two objects compared, an absent member counting as null.
bool MemberEqual(const json::object& a, const json::object& b, std::string_view key) {
  return JsonDeepEqual(Member(a, key), Member(b, key));
}

// Stricter than MemberEqual: {"a": null} and {} differ here, because the sizes differ. With equal
// sizes and unique keys, finding each key of `a` in `b` is enough to prove equality.
bool ObjectEqual(const json::object& a, const json::object& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const json::value* other = b.if_contains(key);
    if (other == nullptr || !JsonDeepEqual(value, *other)) return false;
  }
  return true;
}

// Returns a copy the caller may change. A member that is absent or not an object reads as an empty
// object.
json::object ObjectMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? v->get_object() : json::object{};
}

// Shallow: a nested object is replaced whole, not merged. Laying {"a": {"y": 2}} over {"a": {"x":
// 1}} leaves {"a": {"y": 2}}.
void LayOver(json::object& base, const json::object& over) {
  for (const auto& [key, value] : over) base[key] = value;
}

// The metadata an update operation writes: the patch's "metadata" object
// with the operation's own metadata laid over it.
json::object MetadataChanges(const ZadavuOp& op) {
  json::object changes;
  // The patch goes in first so that the operation's own metadata wins: a patch with content "a"
  // and status "idle" under metadata with content "b" yields content "b", status "idle".
  if (op.patch) changes = ObjectMember(*op.patch, "metadata");
  if (op.metadata) LayOver(changes, *op.metadata);
  return changes;
}

Error Refuse(std::string message) { return Conflict(std::move(message)); }

// The objects of a canvas list by id, as DocumentObjects reads them (the
// same refusals), in a hash table: a commit looks up every node and
// connection of two large documents.
using Index = std::unordered_map<std::string, const json::object*>;
// The index holds pointers into the list, so the document behind `v` must outlive it and stay
// unmodified.
Result<Index> IndexObjects(const json::value* v) {
  if (v == nullptr || !v->is_array()) return Fail(InvalidArgument("画布节点或连线格式无效"));
  Index out;
  out.reserve(v->get_array().size());
  for (const json::value& item : v->get_array()) {
    if (!item.is_object()) return Fail(InvalidArgument("画布对象格式无效"));
    const json::object& o = item.get_object();
    std::string id = StringValue(o.if_contains("id"));
    // Ids are compared in their trimmed text form, so "n1" and " n1 " count as a repeat. A failed
    // emplace is what reveals the repeat.
    if (id.empty() || !out.emplace(std::move(id), &o).second) {
      return Fail(InvalidArgument("画布对象 ID 缺失或重复"));
    }
  }
  return out;
}

}  // namespace

std::string LocalRfc3339(TimePoint t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  // Rounding down rather than toward zero keeps the fraction non-negative before the epoch: -0.25
  // s becomes second -1 plus 750000000 ns.
  const auto secs = floor<seconds>(since);
  const int64_t nanos = duration_cast<nanoseconds>(since - secs).count();
  const time_t tt = static_cast<time_t>(secs.count());
  struct tm local {};
  localtime_r(&tt, &local);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    // 120000000 ns prints as ".120000000" and is cut to ".12". The loop stops at a non-zero digit,
    // which exists because zero nanoseconds never get here.
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long offset = local.tm_gmtoff;
  // Decided by the offset in force at `t`, so a zone that is at zero offset at that moment also
  // prints "Z".
  if (offset == 0) {
    out += "Z";
  } else {
    // The sign is printed separately, so hours and minutes come from the magnitude: -12600 s gives
    // '-', 3 and 30, hence "-03:30".
    const long abs = offset < 0 ? -offset : offset;
    char zone[24];  // room for any long the compiler cannot rule out
    snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs / 3600,
             (abs % 3600) / 60);
    out += zone;
  }
  return out;
}

// ValidateZadavuDiff demands that a newly committed node equal this result member for member. The
// defaults below are therefore part of the agreement with whoever builds the document: changing
// one makes commits that carry the former value fail.
json::object AddedNode(const ZadavuOp& op) {
  capability::Descriptor descriptor;
  bool resolved = false;
  if (const capability::Registry* types = BuiltinTypes()) {
    std::tie(descriptor, resolved) = types->Resolve(op.node_type);
  }
  json::object node;
  node["id"] = op.id;
  node["type"] = op.node_type;
  // The operation's title comes first, then the label of the resolved type, then the fixed text.
  if (!op.title.empty()) {
    node["title"] = op.title;
  } else if (resolved && !descriptor.label.empty()) {
    node["title"] = descriptor.label;
  } else {
    node["title"] = "Note";
  }
  // A given position is taken whole, and `x` and `y` are then ignored. Otherwise either coordinate
  // may be absent and counts as 0.
  if (op.position) {
    node["position"] = *op.position;
  } else {
    node["position"] = json::object{{"x", op.x.value_or(0)}, {"y", op.y.value_or(0)}};
  }
  // A given size is taken as it stands, even 0. The type's default counts only when positive, so a
  // resolved type with default width 0 still gets 340.
  auto size = [&](const std::optional<double>& given, double builtin, double fallback) {
    if (given) return *given;
    return resolved && builtin > 0 ? builtin : fallback;
  };
  node["width"] = size(op.width, descriptor.default_width, 340);
  node["height"] = size(op.height, descriptor.default_height, 240);
  json::object metadata{{"content", ""}, {"status", "idle"}};
  // The type's own starting metadata is used only when the operation brings none. An operation
  // with metadata starts from the plain content and status pair instead, and the two sources are
  // never mixed.
  if (resolved && !op.metadata && descriptor.create_metadata) {
    metadata = descriptor.create_metadata("");
  }
  if (op.metadata) LayOver(metadata, *op.metadata);
  node["metadata"] = std::move(metadata);
  return node;
}

// Empty handles are left out rather than written as "", because the comparison in
// ValidateZadavuDiff treats an absent member and an empty string as different.
json::object AddedConnection(const ZadavuOp& op) {
  json::object c{{"id", op.id}, {"fromNodeId", op.from_node_id}, {"toNodeId", op.to_node_id}};
  if (!op.from_handle_id.empty()) c["fromHandleId"] = op.from_handle_id;
  if (!op.to_handle_id.empty()) c["toHandleId"] = op.to_handle_id;
  return c;
}

// Three states meet here: the canvas as approved (baseline), as stored now (`current`) and as
// submitted (`next`). Operations permit changes but do not demand them: a planned node or
// connection that `next` lacks, or a planned update to a node left untouched, is not refused.
// Checks run from top-level members to existing nodes, new nodes and connections, and the first
// broken rule is returned.
Status ValidateZadavuDiff(const Repository& repo, std::string_view user_id,
                          const model::CreationRun& run, const json::object& current,
                          const json::object& next, const std::vector<ZadavuOp>& ops) {
  json::object baseline;
  // Points into `baseline`, which is why both are declared outside the block that fills them.
  // Without an approved document the map stays empty and the hand-edit checks below do not apply.
  std::map<std::string, const json::object*> baseline_nodes;
  if (!run.approved_zadavu_json.empty()) {
    ZX_ASSIGN_OR_RETURN(baseline, ParseDocument(run.approved_zadavu_json));
    ZX_ASSIGN_OR_RETURN(baseline_nodes, DocumentObjects(baseline.if_contains("nodes")));
  }
  for (const auto& [key, value] : current) {
    // Nodes and connections have their own rules further down, and the timestamp may change
    // freely.
    if (key == "nodes" || key == "connections" || key == "updatedAt") continue;
    if (!MemberEqual(current, next, key)) return Fail(Refuse("画布提交修改了方案外内容"));
  }
  for (const auto& [key, value] : next) {
    if (key == "updatedAt") continue;
    // Presence alone counts here: a new top-level member is refused even if its value is null.
    if (!current.contains(key)) return Fail(Refuse("画布提交包含方案外字段"));
  }
  ZX_ASSIGN_OR_RETURN(Index current_nodes, IndexObjects(current.if_contains("nodes")));
  ZX_ASSIGN_OR_RETURN(Index next_nodes, IndexObjects(next.if_contains("nodes")));
  ZX_ASSIGN_OR_RETURN(Index current_edges, IndexObjects(current.if_contains("connections")));
  ZX_ASSIGN_OR_RETURN(Index next_edges, IndexObjects(next.if_contains("connections")));

  std::map<std::string, const ZadavuOp*> adds, connects;
  std::map<std::string, std::vector<const ZadavuOp*>> updates;
  std::set<std::string> planned;
  for (const ZadavuOp& op : ops) {
    if (op.type == "add_node") {
      // For adds and connects a repeated id keeps the last operation. Updates keep all of theirs
      // in order, since each is laid over the result of the one before.
      adds[op.id] = &op;
      // An added node counts as planned as well, so that once it is stored a later commit may
      // write a generation result into its metadata.
      planned.insert(op.id);
    } else if (op.type == "update_node") {
      updates[op.id].push_back(&op);
      planned.insert(op.id);
    } else if (op.type == "connect_nodes") {
      connects[op.id] = &op;
    }
  }

  for (const auto& [id, node] : current_nodes) {
    auto found = next_nodes.find(id);
    if (found == next_nodes.end()) return Fail(Refuse("不允许删除已有节点"));
    const json::object& committed = *found->second;
    // An untouched node passes before any operation is looked at, even if an approved update for
    // it has not been carried out.
    if (ObjectEqual(*node, committed)) continue;

    // Built from the stored node, not the baseline, so hand edits to members that no operation
    // touches survive.
    json::object expected = *node;
    json::object expected_metadata = ObjectMember(*node, "metadata");
    auto ops_of = updates.find(id);
    if (ops_of != updates.end()) {
      auto base = baseline_nodes.find(id);
      for (const ZadavuOp* op : ops_of->second) {
        const json::object patch = op->patch ? *op->patch : json::object{};
        const json::object changes = MetadataChanges(*op);
        // A node that the approved canvas did not hold has no reference state, so hand edits to it
        // cannot be detected and this test is skipped.
        if (base != baseline_nodes.end()) {
          const json::object& base_node = *base->second;
          for (const auto& [key, value] : patch) {
            if (key == "metadata") continue;
            // Refused only if the stored value has left the baseline and is not already the wanted
            // one. With baseline "A" and patch "C", a stored "A" or "C" passes while a stored "B"
            // is a hand edit that would be lost.
            if (!MemberEqual(*node, base_node, key) && !JsonDeepEqual(Member(*node, key), value)) {
              return Fail(Refuse("节点已被手工编辑，请重新确认修改范围"));
            }
          }
          const json::object base_metadata = ObjectMember(base_node, "metadata");
          for (const auto& [key, value] : changes) {
            // The same test for each metadata member, so a hand edit to one member does not block
            // an approved change to another.
            if (!MemberEqual(expected_metadata, base_metadata, key) &&
                !JsonDeepEqual(Member(expected_metadata, key), value)) {
              return Fail(Refuse("节点内容已被手工编辑，请重新确认"));
            }
          }
        }
        for (const auto& [key, value] : patch) {
          // Metadata is skipped because assigning it would replace the whole object and drop
          // members the operation does not mention. It is merged separately just below.
          if (key != "metadata") expected[key] = value;
        }
        LayOver(expected_metadata, changes);
      }
    }
    expected["metadata"] = expected_metadata;
    // The approved updates and nothing more: no generation result needs checking.
    if (ObjectEqual(expected, committed)) continue;
    if (!planned.contains(id)) return Fail(Refuse("不能修改方案外节点"));
    // Swapping in the expected metadata hides differences there, so the comparison covers the
    // other members alone. A changed width is refused at this point, while changed metadata goes
    // on to ValidateResultMetadata.
    json::object outside = committed;
    outside["metadata"] = expected_metadata;
    if (!ObjectEqual(expected, outside)) return Fail(Refuse("节点字段超出批准范围"));
    const json::value* written = committed.if_contains("metadata");
    ZX_RETURN_IF_ERROR(ValidateResultMetadata(
        repo, user_id, run.id, id, expected_metadata,
        written != nullptr && written->is_object() ? &written->get_object() : nullptr));
  }

  for (const auto& [id, node] : next_nodes) {
    if (current_nodes.contains(id)) continue;
    auto add = adds.find(id);
    if (add == adds.end()) return Fail(Refuse("节点未获方案批准"));
    // Exact equality means a generation result cannot arrive in the commit that adds its node,
    // unless the operation itself holds that metadata. It has to follow once the node is stored.
    if (!ObjectEqual(*node, AddedNode(*add->second))) {
      return Fail(Refuse("新增节点参数与批准方案不同"));
    }
  }
  for (const auto& [id, edge] : current_edges) {
    auto found = next_edges.find(id);
    // Connections already stored are frozen: no operation type allows changing or removing one.
    if (found == next_edges.end() || !ObjectEqual(*edge, *found->second)) {
      return Fail(Refuse("不允许修改或删除已有连线"));
    }
  }
  for (const auto& [id, edge] : next_edges) {
    if (current_edges.contains(id)) continue;
    auto connect = connects.find(id);
    if (connect == connects.end()) return Fail(Refuse("连线未获批准"));
    // Both ends are looked up in `next`, so a connection may join nodes added by the same commit.
    if (!ObjectEqual(*edge, AddedConnection(*connect->second)) ||
        !next_nodes.contains(connect->second->from_node_id) ||
        !next_nodes.contains(connect->second->to_node_id)) {
      return Fail(Refuse("连线参数与批准范围不同"));
    }
  }
  return Ok();
}

// ---- The run's operations.

Result<std::string> Service::ZadavuSnapshot(std::string_view user_id,
                                            std::string_view run_id) const {
  auto run = repository::CreationRun(repo_, std::string(user_id), std::string(run_id));
  if (!run) return Fail(MapError(run.error()));
  auto canvas = repository::ZadavuProjectForUser(repo_, user_id, run->zadavu_id);
  if (!canvas) return Fail(MapError(canvas.error()));
  ZX_ASSIGN_OR_RETURN(json::object document, ParseDocument(canvas->payload_json));
  // Taken over the canonical form of the parsed document, so member order and spacing in the
  // stored text do not matter. CommitZadavu hashes the stored document the same way and compares
  // it with the hash the caller sends back.
  const std::string hash = Hash(document);
  JsonWriter w;
  return w.BeginObject()
      .Raw("document", json::serialize(document))
      .Text("snapshotHash", hash)
      .EndObject()
      .Done();
}

Status Service::ValidateZadavuQuota(std::string_view user_id, const Repository& repo,
                                    bool counts_new_item, int64_t added_bytes) const {
  // Without a quota service the operation is refused rather than let through unmeasured.
  if (!deps_.quota) return Fail(Internal("创作配额服务不可用"));
  return deps_.quota->ValidateZadavu(user_id, repo, counts_new_item, added_bytes);
}

// Can be repeated: a run that already has a canvas gets the same id back, with no new row and no
// change of revision. The answer is built inside the callback but returned only if the whole
// mutation succeeds.
Result<std::string> Service::CreateZadavu(std::string_view user_id, std::string_view run_id,
                                          const Command& cmd) const {
  std::string answer;
  Status st = repository::MutateCreationRun(
      repo_, std::string(user_id), std::string(run_id),
      [&](model::CreationRun& run, const Repository& tx) -> Status {
        const TimePoint now = Now();
        ZX_RETURN_IF_ERROR(ValidateGuard(run, cmd.execution_epoch, cmd.owner, now));
        if (run.status == "paused" || run.status == "cancelled") {
          return Fail(Conflict("请先恢复创作任务"));
        }
        if (!run.approved_at) return Fail(Conflict("请先确认方案"));
        auto answer_with = [&](const std::string& id) {
          JsonWriter w;
          answer =
              w.BeginObject().Raw("run", RunOutput(run)).Text("zadavuId", id).EndObject().Done();
        };
        if (!run.zadavu_id.empty()) {
          // A linked canvas that cannot be read stops the call. Creating a replacement here would
          // silently drop the link the run holds.
          if (!repository::ZadavuProjectForUser(tx, user_id, run.zadavu_id)) {
            return Fail(Conflict("已关联画布失效，请核对后继续"));
          }
          answer_with(run.zadavu_id);
          return Ok();
        }
        const std::string id = NewRowID();
        // Taken from the same instant as the row's timestamps, so document and row agree.
        const std::string stamp = LocalRfc3339(now);
        json::object doc{{"id", id},
                         {"title", kZadavuTitle},
                         {"activeChatId", nullptr},
                         {"createdAt", stamp},
                         {"updatedAt", stamp},
                         {"nodes", json::array{}},
                         {"connections", json::array{}},
                         {"chatSessions", json::array{}},
                         {"directorScenes", json::array{}},
                         {"backgroundMode", "dots"},
                         {"showImageInfo", true},
                         {"viewport", json::object{{"x", 0}, {"y", 0}, {"k", 1}}}};
        model::ZadavuProject canvas;
        canvas.id = id;
        canvas.user_id = std::string(user_id);
        canvas.title = kZadavuTitle;
        canvas.payload_json = CanonicalJSON(doc);
        canvas.revision = 0;
        canvas.created_at = canvas.updated_at = now;
        // Counts one new item and the full length of the payload, and comes before the insert so
        // that a refusal leaves no row behind.
        ZX_RETURN_IF_ERROR(ValidateZadavuQuota(user_id, tx, true,
                                               static_cast<int64_t>(canvas.payload_json.size())));
        ZX_RETURN_IF_ERROR(repository::CreateCreationZadavu(tx, canvas));
        // The run is updated only after the canvas row exists, and before the answer is built,
        // because RunOutput reads these fields.
        run.zadavu_id = id;
        run.revision += 1;
        run.status = "waiting_zadavu";
        run.updated_at = tx.Now();
        answer_with(id);
        return Ok();
      });
  if (!st) return Fail(MapError(st.error()));
  return answer;
}

// Expects `canvas` to hold the new text but still the revision it was read with, and `previous` to
// hold the text it was read with.
Status Service::SaveZadavuWithHistory(const Repository& repo, model::ZadavuProject& canvas,
                                      const std::string& previous) const {
  ZX_ASSIGN_OR_RETURN(model::ZadavuProject stored,
                      repository::ZadavuProjectForUser(repo, canvas.user_id, canvas.id));
  // The row is read again and must match in both text and revision. Otherwise someone else has
  // saved in between and this write would overlay their work.
  if (stored.payload_json != previous || stored.revision != canvas.revision) {
    return Fail(repository::kErrCreationStateChanged);
  }
  canvas.updated_at = Now();
  auto saved =
      canvas::SaveDocumentWithHistory(repo, &stored, canvas, model::kSnapshotReasonAutomatic);
  if (!saved) {
    // The store's own revision conflict is turned into the same error as the check above, so
    // callers meet one error for a canvas that moved on.
    if (saved.error().Is(repository::kErrZadavuRevisionChanged)) {
      return Fail(repository::kErrCreationStateChanged);
    }
    return Fail(saved.error());
  }
  return Ok();
}

// Checks that need only the submitted text run before the run is opened for mutation. The rest run
// inside it, against the run and canvas read there.
Result<std::string> Service::CommitZadavu(std::string_view user_id, std::string_view run_id,
                                          const Command& cmd) const {
  ZX_RETURN_IF_ERROR(asset::ValidateSyncedPayloadWithLimit(
      cmd.document, "画布", static_cast<int>(canvas::CachedDocumentLimitMB())));
  // Also holds the document to 1 MiB and to the rule on secrets, even where the configured
  // document limit is larger.
  ZX_RETURN_IF_ERROR(ValidateJSONText(cmd.document));
  ZX_ASSIGN_OR_RETURN(json::object next, ParseDocument(cmd.document));
  std::string answer;
  Status st = repository::MutateCreationRun(
      repo_, std::string(user_id), std::string(run_id),
      [&](model::CreationRun& run, const Repository& tx) -> Status {
        ZX_RETURN_IF_ERROR(ValidateGuard(run, cmd.execution_epoch, cmd.owner, Now()));
        if (run.status == "paused" || run.status == "cancelled") {
          return Fail(Conflict("请先恢复创作任务"));
        }
        if (!run.approved_at) return Fail(Conflict("当前方案尚未批准"));
        ZX_ASSIGN_OR_RETURN(model::ZadavuProject canvas,
                            repository::ZadavuProjectForUser(tx, user_id, run.zadavu_id));
        ZX_ASSIGN_OR_RETURN(json::object current, ParseDocument(canvas.payload_json));
        // Ties the commit to the state the caller last read. Without this, the comparison below
        // would take someone else's later edits for changes made by this commit.
        if (Hash(current) != cmd.expected_snapshot_hash) {
          return Fail(Conflict("画布已变化，请重新读取后核对"));
        }
        // The permitted operations come from the run's approved record, not from the command, so a
        // caller cannot widen its own permission.
        ZX_ASSIGN_OR_RETURN(std::vector<ZadavuOp> ops,
                            CanvasOpsFromJSON(run.approved_operations_json));
        ZX_RETURN_IF_ERROR(ValidateZadavuDiff(tx, user_id, run, current, next, ops));
        // Copied before the payload is overwritten, since both the size difference and the save
        // need the earlier text.
        const std::string previous = canvas.payload_json;
        canvas.payload_json = cmd.document;
        // Only the growth is charged, and it may be negative: 5000 bytes replaced by 4200 gives
        // -800. The casts come before the subtraction because unsigned sizes would wrap around.
        ZX_RETURN_IF_ERROR(ValidateZadavuQuota(user_id, tx, false,
                                               static_cast<int64_t>(canvas.payload_json.size()) -
                                                   static_cast<int64_t>(previous.size())));
        ZX_RETURN_IF_ERROR(SaveZadavuWithHistory(tx, canvas, previous));
        JsonWriter w;
        // The hash of the committed document, which the caller can send as the expected hash of
        // its next commit as long as the stored document stays the same.
        answer = w.BeginObject().Text("snapshotHash", Hash(next)).EndObject().Done();
        return Ok();
      });
  if (!st) return Fail(MapError(st.error()));
  return answer;
}

}  // namespace zolvex::creation
