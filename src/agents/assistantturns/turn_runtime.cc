/*
 * Serves a turn while it runs: it admits writes to an open turn, widens what the turn may
 * reference, reports its runtime state and lists the renders it started. Extend runs inside Locked
 * and enters through LockOpenTurn, which checks the turn and its continuation before anything is
 * changed. TurnRuntimeState uses the same continuation check but reports a revoked continuation as
 * state instead of failing. The reads go through the ledger's store and take no turn lock.
 */
#include <algorithm>
#include <boost/json.hpp>

#include "agents/assistantturns/change.h"
#include "agents/assistantturns/error.h"
#include "agents/assistantturns/json_members.h"
#include "agents/assistantturns/ledger.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "store/model/resource_records.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/sqldb/query.h"

namespace zolvex::assistantturns {
namespace {

// Shared by the refusals of LockOpenTurn, so a missing, foreign, undone or finished turn looks the
// same to the caller.
Error TurnNotOpen() { return Error{"turn_not_open", "这一轮不存在或已结束"}; }

}  // namespace

// Boost.JSON keeps insertion order, so the order of these assignments is the order of the text,
// which the tests compare literally. "continuationRevoked" is left out when false.
std::string EncodeRuntimeState(const RuntimeState& s) {
  json::object o;
  o["permissionMode"] = PermissionModeOrDefault(s.permission_mode);
  o["turnId"] = s.turn_id;
  o["zadavuId"] = s.zadavu_id;
  o["open"] = s.open;
  o["revision"] = s.revision;
  if (s.continuation_revoked) o["continuationRevoked"] = true;
  return WriteJson(o);
}

// A turn with no continuation row was not started as a continuation and passes; otherwise
// ContinuationScope decides on the row, read through the same handle.
Status Service::ContinuationTurnAllowed(const repository::Repository& tx,
                                        const std::string& turn_id) const {
  auto found = sqldb::Query<model::AssistantContinuation>()
                   .Where(sqldb::Eq("turn_id", NormalizeTurnID(turn_id)))
                   .First(tx.conn());
  if (!found) {
    if (found.error().Is(repository::kErrNotFound)) return Ok();
    return Fail(found.error());
  }
  return ContinuationScope(tx, *found);
}

// Call it with the handle of the running transaction, since its reads and its update all go
// through tx. The record returned is the one loaded before the update, so it still holds the
// earlier update time.
Result<Record> Service::LockOpenTurn(const repository::Repository& tx, const std::string& user_id,
                                     const std::string& zadavu_id,
                                     const std::string& turn_id) const {
  ZX_RETURN_IF_ERROR(RequireActor(user_id, zadavu_id));
  auto loaded = LoadTurn(&tx, turn_id);
  if (!loaded) {
    // Absence can come as a missing row or as a typed "turn_not_found"; both become
    // "turn_not_open". Other errors pass through unchanged, so a storage failure is not mistaken
    // for a closed turn.
    const Error* refusal = FindTurnError(loaded.error());
    if (IsMissing(loaded.error()) || (refusal != nullptr && refusal->reason == "turn_not_found")) {
      return Fail(TurnNotOpen());
    }
    return Fail(loaded.error());
  }
  Record r = std::move(*loaded);
  // A full-access turn may be entered from another canvas. A turn of "z1" in mode "zadavu" asked
  // for with "z2" is refused.
  const bool other_canvas =
      r.zadavu_id != zadavu_id &&
      PermissionModeOrDefault(r.permission_mode) != model::kPermissionModeFullAccess;
  if (r.user_id != user_id || r.undone || TrimSpace(r.state) != model::kTurnStateOpen ||
      other_canvas) {
    return Fail(TurnNotOpen());
  }
  ZX_RETURN_IF_ERROR(ContinuationTurnAllowed(tx, r.turn_id));
  // The refreshed update time marks the turn as in use; the update checks
  // once more that the turn is still open.
  auto touched = sqldb::Query<model::AssistantTurn>()
                     .Where(sqldb::Eq("turn_id", r.turn_id))
                     .Where(sqldb::Eq("user_id", user_id))
                     .Where(sqldb::Eq("state", std::string(model::kTurnStateOpen)))
                     .Where(sqldb::Eq("undone", int64_t{0}))
                     .Set("updated_at", FormatDbTime(o_.clock->Now()))
                     .Update(tx.conn());
  if (!touched) return Fail(touched.error());
  if (*touched != 1) return Fail(TurnNotOpen());
  return r;
}

// An unknown turn, another user's turn, another canvas or an unavailable store gives an empty
// list; failures to read the turn or its receipts are returned as errors.
Result<std::vector<RenderOutputRef>> Service::RenderOutputRefs(const std::string& user_id,
                                                               const std::string& zadavu_id,
                                                               const std::string& turn_id) const {
  std::vector<RenderOutputRef> out;
  const std::string id = NormalizeTurnID(turn_id);
  if (id.empty() || user_id.empty() || zadavu_id.empty()) return out;
  auto turn = LoadTurnHead(nullptr, id);
  if (!turn) {
    if (IsMissing(turn.error())) return out;
    return Fail(turn.error());
  }
  if (turn->user_id != user_id || turn->zadavu_id != zadavu_id || !o_.store ||
      !o_.store->Available()) {
    return out;
  }
  ZX_ASSIGN_OR_RETURN(std::vector<model::AgentOpRecord> receipts,
                      o_.store->SucceededByTurn(nullptr, user_id, id));
  // Receipts with equal times are ordered by operation id, so the list is the same on every read.
  std::stable_sort(receipts.begin(), receipts.end(),
                   [](const model::AgentOpRecord& a, const model::AgentOpRecord& b) {
                     if (a.created_at != b.created_at) return a.created_at < b.created_at;
                     return a.op_id < b.op_id;
                   });
  const bool full_access =
      PermissionModeOrDefault(turn->permission_mode) == model::kPermissionModeFullAccess;
  for (const model::AgentOpRecord& r : receipts) {
    if (r.op != "zadavu.timeline.render") continue;
    auto parsed = ParseJson(r.result_json);
    if (!parsed || !parsed->is_object()) continue;
    const json::object& p = parsed->get_object();
    RenderOutputRef ref;
    // Revision 7 is passed on; a missing, null or negative one leaves source_revision unset, and
    // the render is still listed.
    int64_t source = -1;
    bool has_source = p.contains("sourceRevision") && !p.at("sourceRevision").is_null();
    if (!members::Text(p, "taskId", ref.task_id) || !members::Text(p, "zadavuId", ref.zadavu_id) ||
        !members::Int(p, "sourceRevision", source)) {
      continue;
    }
    if (TrimSpace(ref.task_id).empty() || TrimSpace(ref.zadavu_id).empty()) continue;
    // A receipt naming another canvas counts under full access alone, judged by the mode the turn
    // holds now.
    if (ref.zadavu_id != turn->zadavu_id && !full_access) continue;
    if (has_source && source >= 0) ref.source_revision = source;
    ref.operation_id = r.op_id;
    out.push_back(std::move(ref));
  }
  return out;
}

Result<RuntimeState> Service::TurnRuntimeState(const std::string& user_id,
                                               const std::string& turn_id) const {
  ZX_ASSIGN_OR_RETURN(Record turn, LoadTurn(nullptr, turn_id));
  // Another user's turn gets the refusal of a missing one, so the answer does not reveal that it
  // exists.
  if (user_id.empty() || turn.user_id != user_id)
    return Fail(Error{"turn_not_found", "轮次不存在"});
  bool revoked = false;
  if (!o_.store || !o_.store->Available()) return Fail("助手回合存储不可用");
  const repository::Repository repo = o_.store->DB();
  // Two refusals, a cancelled continuation and a changed scope, are part of the state to report.
  // Anything else is a real failure and ends the call.
  if (auto allowed = ContinuationTurnAllowed(repo, turn.turn_id); !allowed) {
    const Error* refusal = FindTurnError(allowed.error());
    if (refusal == nullptr || (refusal->reason != "continuation_cancelled" &&
                               refusal->reason != "continuation_scope_changed")) {
      return Fail(allowed.error());
    }
    revoked = true;
  }
  ZX_ASSIGN_OR_RETURN(model::ZadavuProject canvas,
                      repository::ZadavuProjectForUser(repo, user_id, turn.zadavu_id));
  // The revision comes from the canvas document itself, not from the row's revision column; a
  // payload that is no JSON object fails the call.
  ZX_ASSIGN_OR_RETURN(json::object document, ParseJsonObject(canvas.payload_json));
  RuntimeState s;
  s.permission_mode = PermissionModeOrDefault(turn.permission_mode);
  s.turn_id = turn.turn_id;
  s.zadavu_id = turn.zadavu_id;
  s.revision = DocumentRevision(document);
  s.continuation_revoked = revoked;
  // A revoked continuation closes the turn here even while its stored state is still open.
  s.open = !revoked && !turn.undone && TrimSpace(turn.state) == model::kTurnStateOpen;
  return s;
}

// Adds references and skill pins to an open turn and takes none away. The changes are made on the
// loaded record and saved last, so a refusal on the way leaves the stored lists as they were.
Status Service::Extend(const std::string& user_id, const std::string& zadavu_id,
                       const std::string& turn_id, const Input& input) const {
  return Locked([&](const repository::Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(Record turn, LockOpenTurn(tx, user_id, zadavu_id, turn_id));
    // Needed because LockOpenTurn lets a full-access turn in from another canvas; extending it is
    // still bound to its own.
    if (turn.zadavu_id != zadavu_id) return Fail(Error{"turn_not_found", "轮次不存在"});
    // An empty mode asks for no change. Both sides go through the default, so asking for "zadavu"
    // agrees with a turn stored without a mode.
    if (!input.permission_mode.empty() && PermissionModeOrDefault(input.permission_mode) !=
                                              PermissionModeOrDefault(turn.permission_mode)) {
      return Fail(Error{"permission_mode_frozen", "执行中不能修改助手权限"});
    }
    std::vector<std::string> assets = turn.referenced_asset_ids;
    assets.insert(assets.end(), input.asset_ids.begin(), input.asset_ids.end());
    turn.referenced_asset_ids = UniqueSorted(assets);
    std::vector<std::string> canvases = turn.referenced_zadavu_ids;
    canvases.insert(canvases.end(), input.zadavu_ids.begin(), input.zadavu_ids.end());
    turn.referenced_zadavu_ids = UniqueSorted(canvases);
    // A pin is the same when skill, version and hash agree; its name is not compared, and the
    // stored pin is kept. Pins added by this loop are compared too, so one input naming a new
    // skill in two versions is refused.
    for (const skills::Pin& pin : input.skill_pins) {
      bool known = false;
      for (const skills::Pin& stored : turn.skill_pins) {
        if (stored.skill_id != pin.skill_id) continue;
        known = true;
        if (stored.version_id != pin.version_id || stored.content_hash != pin.content_hash) {
          return Fail(
              Error{"skill_version_conflict", "执行中不能替换同一技能的版本，请在新对话中选择"});
        }
      }
      if (!known) turn.skill_pins.push_back(pin);
    }
    turn.skill_pins = SortedSkillPins(turn.skill_pins);
    ZX_ASSIGN_OR_RETURN(model::AssistantTurn row, RecordToModel(tx.Now(), turn));
    return o_.store->Save(&tx, row);
  });
}

}  // namespace zolvex::assistantturns
