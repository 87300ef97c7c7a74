// The session skill context: the pinned skills of one durable session of
// the agent host on one canvas, changed optimistically (the caller names
// the revision it saw) and idempotently (one answer per request id).
#include <openssl/sha.h>

#include <boost/json.hpp>
#include <set>

#include "agents/assistantturns/error.h"
#include "agents/assistantturns/json_members.h"
#include "agents/assistantturns/ledger.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "store/sqldb/query.h"
#include "store/sqldb/record.h"
#include "workbench/canvas/service.h"

namespace zolvex::assistantturns {
namespace {

// Compared with the byte length of the trimmed id: 160 bytes pass, 161 are refused.
constexpr size_t kRequestIDLimit = 160;

// One reason code covers a stale revision and a stale scope; AcknowledgeSkillScope passes its own
// message.
Error SkillRevisionConflict(std::string message = "技能状态已变化，请刷新后重试") {
  return Error{"skill_context_revision_conflict", std::move(message)};
}
Error SkillBadRequest(std::string message = "技能请求参数无效") {
  return Error{"invalid_skill_context_request", std::move(message)};
}

// Goes through the text of EncodeSkillPins so that pins in an answer have the same shape as in the
// active_pins_json column. Text that does not parse to an array gives an empty list, not an error.
json::array SkillPinsJson(const std::vector<skills::Pin>& pins) {
  auto parsed = ParseJson(EncodeSkillPins(pins));
  return parsed && parsed->is_array() ? parsed->get_array() : json::array();
}

// Reads back what EncodeSkillContext wrote into a mutation's result_json, so that a retry can be
// answered from it. The member names must match on both sides; a member that cannot be read makes
// the whole stored answer corrupt instead of yielding a half-filled context.
Result<SkillContext> DecodeSkillContext(std::string_view text) {
  auto parsed = ParseJsonObject(text);
  if (!parsed) return Fail(CorruptTurn(&parsed.error()));
  SkillContext c;
  const json::value* pins = parsed->if_contains("activePins");
  if (!members::Text(*parsed, "zadavuId", c.zadavu_id) ||
      !members::Text(*parsed, "sessionId", c.session_id) ||
      !members::Text(*parsed, "scopeId", c.scope_id) ||
      !members::Int(*parsed, "revision", c.revision) ||
      !members::Text(*parsed, "lifecycle", c.lifecycle) || pins == nullptr || !pins->is_array()) {
    return Fail(CorruptTurn());
  }
  // DecodeSkillPins takes text, so the parsed array is written out again first.
  ZX_ASSIGN_OR_RETURN(c.active_pins, DecodeSkillPins(WriteJson(*pins)));
  return c;
}

// Turns the stored row into the context handed to callers, leaving out the user id and the update
// time. A pin list that does not decode fails the call, so a damaged row is not taken for one
// without pins.
Result<SkillContext> ContextProjection(const model::AssistantSkillContext& row) {
  SkillContext c;
  c.zadavu_id = row.zadavu_id;
  c.session_id = row.durable_session_id;
  c.scope_id = row.scope_id;
  c.revision = row.revision;
  ZX_ASSIGN_OR_RETURN(c.active_pins, DecodeSkillPins(row.active_pins_json));
  c.lifecycle = row.lifecycle;
  return c;
}

// The three columns that identify a session's context, used for both the context table and the
// mutation table. Each call builds a fresh vector, which is why callers may move the conditions
// out of it.
auto SkillContextKey(const std::string& user_id, const std::string& zadavu_id,
                     const std::string& session_id) {
  return std::vector<sqldb::Cond>{sqldb::Eq("user_id", user_id), sqldb::Eq("zadavu_id", zadavu_id),
                                  sqldb::Eq("durable_session_id", session_id)};
}

}  // namespace

// The result is stored with each change and decoded on a retry, so renaming a member here makes
// the answers already stored unreadable to DecodeSkillContext.
std::string EncodeSkillContext(const SkillContext& c) {
  json::object o;
  o["zadavuId"] = c.zadavu_id;
  o["sessionId"] = c.session_id;
  o["scopeId"] = c.scope_id;
  o["revision"] = c.revision;
  o["activePins"] = SkillPinsJson(c.active_pins);
  o["lifecycle"] = c.lifecycle;
  return WriteJson(o);
}

// Fingerprint of what a request asks for, compared when its request id comes back. Of each pin
// only skill, version and content hash go in, so a changed skill name does not make a different
// request. The expected revision is left out too. Member names and their order are part of the
// hashed text: altering them would turn honest retries of stored requests into conflicts.
std::string SkillContextDigest(std::string_view action, const std::vector<skills::Pin>& pins,
                               std::string_view skill_load_turn_id) {
  json::object o;
  o["Action"] = action;
  json::array list;
  for (const skills::Pin& p : SkillPinIdentities(pins)) {
    json::object pin;
    pin["skillId"] = p.skill_id;
    pin["versionId"] = p.version_id;
    pin["contentHash"] = p.content_hash;
    list.emplace_back(std::move(pin));
  }
  o["Pins"] = std::move(list);
  // Left out when empty, so a plain activation and a turn's skill loading differ in digest even
  // with equal pins, and cannot share a request id.
  if (!skill_load_turn_id.empty()) o["SkillLoadTurnID"] = skill_load_turn_id;
  const std::string text = WriteJson(o);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

Result<std::string> NewScopeID() { return RandomHex(16); }

// Checks made before the ledger lock is taken by each entry point that reads or changes a context.
// The order decides which error a caller sees: an unusable store first, then a malformed session
// id, then the actor, then the canvas.
Status Service::ContextActor(const std::string& user_id, const std::string& zadavu_id,
                             const std::string& session_id) const {
  if (!o_.store || !o_.store->Available() || !o_.zadavu) return Fail(kMessageReceiptsUnavailable);
  if (!IsDurableSessionID(session_id)) {
    return Fail(Error{"invalid_skill_session", "请选择有效的助手会话"});
  }
  ZX_RETURN_IF_ERROR(RequireActor(user_id, zadavu_id));
  // The revision itself is not used; the call is made for its failure when the user cannot reach
  // this canvas.
  ZX_RETURN_IF_ERROR(o_.zadavu->UserZadavuProjectRevision(user_id, zadavu_id));
  return Ok();
}

// Reads the session's row and creates it on first use: revision 0, no pins, active, with a new
// scope id. Callers can therefore count on a row, and a first change names expected revision 0.
Result<model::AssistantSkillContext> Service::GetContext(const repository::Repository& tx,
                                                         const std::string& user_id,
                                                         const std::string& zadavu_id,
                                                         const std::string& session_id) const {
  auto read = [&] {
    sqldb::Query<model::AssistantSkillContext> q;
    for (sqldb::Cond& c : SkillContextKey(user_id, zadavu_id, session_id)) q.Where(std::move(c));
    return q.First(tx.conn());
  };
  auto found = read();
  // Only a missing row leads to creation; other read errors go back to the caller as they are.
  if (found || !found.error().Is(repository::kErrNotFound)) return found;
  model::AssistantSkillContext c;
  c.user_id = user_id;
  c.zadavu_id = zadavu_id;
  c.durable_session_id = session_id;
  ZX_ASSIGN_OR_RETURN(c.scope_id, NewScopeID());
  c.revision = 0;
  c.active_pins_json = "[]";
  c.lifecycle = std::string(model::kSkillContextActive);
  c.updated_at = o_.clock->Now();
  ZX_RETURN_IF_ERROR(sqldb::InsertOrIgnore(tx.conn(), c));
  // Read again instead of returning c: if the insert was ignored because a row already existed,
  // the stored scope id differs from the one generated here, and the stored one counts.
  return read();
}

// Although it is a read for the caller, it may insert the first row, so it runs under the ledger
// lock like the changes do.
Result<SkillContext> Service::SkillContext(const std::string& user_id, const std::string& zadavu_id,
                                           const std::string& session_id) const {
  ZX_RETURN_IF_ERROR(ContextActor(user_id, zadavu_id, session_id));
  // Qualified because inside this class the plain name SkillContext finds the method.
  assistantturns::SkillContext out;
  ZX_RETURN_IF_ERROR(Locked([&](const repository::Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(model::AssistantSkillContext row,
                        GetContext(tx, user_id, zadavu_id, session_id));
    ZX_ASSIGN_OR_RETURN(out, ContextProjection(row));
    return Ok();
  }));
  return out;
}

// An empty validator is refused here, since the shared implementation takes a null pointer to mean
// that no validation is wanted.
Result<SkillContext> Service::ChangeSkillContextValidated(
    const std::string& user_id, const std::string& zadavu_id, const SkillContextChange& change,
    const SkillPinValidator& validator) const {
  if (!validator) return Fail(kMessageReceiptsUnavailable);
  return ChangeSkillContextImpl(user_id, zadavu_id, change, &validator, "");
}

// Activation made on behalf of the turn that loads skills. Passing the turn id on is what makes
// the implementation carry pending continuations over to the new revision instead of cancelling
// them, so other actions are refused at this point.
Result<SkillContext> Service::LoadTurnSkillContextValidated(
    const std::string& user_id, const std::string& zadavu_id, const std::string& skill_load_turn_id,
    const SkillContextChange& change, const SkillPinValidator& validator) const {
  if (!validator || TrimSpace(skill_load_turn_id).empty() || change.action != "activate") {
    return Fail(SkillBadRequest("技能加载参数无效"));
  }
  return ChangeSkillContextImpl(user_id, zadavu_id, change, &validator, skill_load_turn_id);
}

// The variant without a validator: pins are stored as the caller gave them, after ValidatePin and
// sorting, and a refresh merely raises the revision.
Result<SkillContext> Service::ChangeSkillContext(const std::string& user_id,
                                                 const std::string& zadavu_id,
                                                 const SkillContextChange& change) const {
  return ChangeSkillContextImpl(user_id, zadavu_id, change, nullptr, "");
}

// Checks the request's form first, without the lock. Then, through one transaction handle, it
// locks the acting turn, looks for an earlier answer to the request id, compares the revision,
// writes the row, settles the continuations and records the answer. The order matters: the earlier
// answer must be found before the revision is compared, because a successful change has itself
// made the retry's expected revision stale.
Result<SkillContext> Service::ChangeSkillContextImpl(const std::string& user_id,
                                                     const std::string& zadavu_id,
                                                     const SkillContextChange& change,
                                                     const SkillPinValidator* validator,
                                                     const std::string& skill_load_turn_id) const {
  const std::string& session_id = change.session_id;
  ZX_RETURN_IF_ERROR(ContextActor(user_id, zadavu_id, session_id));
  // The trimmed id is what gets looked up and stored, so the same id with spaces around it is the
  // same request.
  const std::string request_id(TrimSpace(change.request_id));
  if (request_id.empty() || request_id.size() > kRequestIDLimit || change.expected_revision < 0) {
    return Fail(SkillBadRequest());
  }
  const std::string& action = change.action;
  if (action != "clear" && action != "refresh" && action != "activate" && action != "new_scope") {
    return Fail(Error{"invalid_skill_context_action", "技能操作无效"});
  }
  std::set<std::string> seen;
  for (const skills::Pin& pin : change.pins) {
    ZX_RETURN_IF_ERROR(skills::ValidatePin(pin));
    // Uniqueness goes by skill id alone, so two versions of one skill in a single request are
    // refused as well.
    if (!seen.insert(pin.skill_id).second) {
      return Fail(Error{"invalid_skill_selection", "技能重复"});
    }
  }
  // Clear ends with no pins and refresh keeps the current ones, so pins sent along would be
  // silently ignored. Activate and new_scope do accept an empty list.
  if ((action == "clear" || action == "refresh") && !change.pins.empty()) {
    return Fail(SkillBadRequest("此操作不接受新的技能"));
  }
  const std::string digest = SkillContextDigest(action, change.pins, skill_load_turn_id);

  assistantturns::SkillContext out;
  ZX_RETURN_IF_ERROR(Locked([&](const repository::Repository& tx) -> Status {
    // The skill-loading turn takes precedence over the bound turn. Whether there is an acting turn
    // at all is decided on the raw id, before normalization.
    const std::string acting =
        NormalizeTurnID(skill_load_turn_id.empty() ? change.bound_turn_id : skill_load_turn_id);
    const bool has_acting =
        !TrimSpace(skill_load_turn_id.empty() ? change.bound_turn_id : skill_load_turn_id).empty();
    bool exempt = false;
    if (has_acting) {
      // This comes before the lookup of an earlier answer, so a retry naming a turn that has since
      // been settled gets the turn's error and not the stored answer.
      ZX_ASSIGN_OR_RETURN(Record turn, LockOpenTurn(tx, user_id, zadavu_id, acting));
      if (turn.user_id != user_id || turn.zadavu_id != zadavu_id ||
          turn.durable_session_id != session_id) {
        return Fail(Error{"turn_not_found", "轮次不存在"});
      }
      ZX_ASSIGN_OR_RETURN(int64_t runs, sqldb::Query<model::AssistantContinuation>()
                                            .Where(sqldb::Eq("turn_id", turn.turn_id))
                                            .Count(tx.conn()));
      // An activation by a turn that no continuation row names as its turn_id spares that turn
      // when the continuations are cancelled below.
      exempt = action == "activate" && runs == 0;
    }

    sqldb::Query<model::AssistantSkillContextMutation> earlier;
    for (sqldb::Cond& c : SkillContextKey(user_id, zadavu_id, session_id))
      earlier.Where(std::move(c));
    auto mutation = earlier.Where(sqldb::Eq("request_id", request_id)).First(tx.conn());
    if (mutation) {
      // The same id with the same digest gets the stored answer, whatever the revision is now;
      // with another digest it is a conflict. For instance, a request that moved revision 0 to 1
      // still answers 1 after a later change reached 2.
      if (mutation->digest != digest) {
        return Fail(Error{"skill_context_request_conflict", "相同请求标识已用于不同技能操作"});
      }
      ZX_ASSIGN_OR_RETURN(out, DecodeSkillContext(mutation->result_json));
      return Ok();
    }
    if (!mutation.error().Is(repository::kErrNotFound)) return Fail(mutation.error());

    ZX_ASSIGN_OR_RETURN(model::AssistantSkillContext row,
                        GetContext(tx, user_id, zadavu_id, session_id));
    // After new_scope, further changes wait until AcknowledgeSkillScope makes the context active
    // again. The new_scope request itself can still be retried, since its stored answer is
    // returned above.
    if (row.lifecycle != model::kSkillContextActive) {
      return Fail(Error{"skill_scope_reset_pending", "独立任务正在准备，请重试原请求"});
    }
    if (row.revision != change.expected_revision) return Fail(SkillRevisionConflict());
    ZX_ASSIGN_OR_RETURN(assistantturns::SkillContext current, ContextProjection(row));

    // Stays empty for clear. Scope and lifecycle keep the row's values unless the action is
    // new_scope.
    std::vector<skills::Pin> pins;
    std::string scope_id = row.scope_id;
    std::string lifecycle = row.lifecycle;
    bool drop_permissions = false;
    if (action == "activate") {
      pins = SortedSkillPins(change.pins);
    } else if (action == "new_scope") {
      pins = SortedSkillPins(change.pins);
      ZX_ASSIGN_OR_RETURN(scope_id, NewScopeID());
      lifecycle = std::string(model::kSkillContextResetPending);
      drop_permissions = true;
    } else if (action == "clear") {
      drop_permissions = true;
    } else {
      pins = current.active_pins;
    }
    // In these rows payload_hash holds the canvas id and client_id the session id, so the
    // permissions of other sessions and canvases stay. Activate and refresh do not touch them.
    if (drop_permissions) {
      // The session's standing permissions to run skill scripts.
      auto dropped = sqldb::Query<model::AgentOpRecord>()
                         .Where(sqldb::Eq("user_id", user_id))
                         .Where(sqldb::Eq("op", "skill.script.session_allow"))
                         .Where(sqldb::Eq("payload_hash", zadavu_id))
                         .Where(sqldb::Eq("client_id", session_id))
                         .Delete(tx.conn());
      if (!dropped) return Fail(dropped.error());
    }
    // The validator sees the transaction and may return altered pins, which replace the requested
    // ones and are sorted again before storing. On a refresh it is given the pins already active,
    // so that is how they get rechecked.
    if (action != "clear" && validator != nullptr) {
      ZX_ASSIGN_OR_RETURN(std::vector<skills::Pin> checked, (*validator)(tx, pins));
      pins = SortedSkillPins(checked);
    }

    const int64_t next = row.revision + 1;
    sqldb::Query<model::AssistantSkillContext> write;
    for (sqldb::Cond& c : SkillContextKey(user_id, zadavu_id, session_id))
      write.Where(std::move(c));
    // The revision is part of the condition, so a row that moved on since it was read matches
    // nothing; the count is then 0 and the caller gets the revision conflict.
    auto written = write.Where(sqldb::Eq("revision", row.revision))
                       .Set("scope_id", scope_id)
                       .Set("revision", next)
                       .Set("active_pins_json", EncodeSkillPins(pins))
                       .Set("lifecycle", lifecycle)
                       .Set("updated_at", FormatDbTime(o_.clock->Now()))
                       .Update(tx.conn());
    if (!written) return Fail(written.error());
    if (*written != 1) return Fail(SkillRevisionConflict());

    // A skill-loading call is an activation, so scope_id is still the row's own. Only
    // continuations stamped with the revision just replaced move along: with the row going from 0
    // to 1, those at 0 become 1.
    if (!skill_load_turn_id.empty()) {
      // The skill-loading turn's own activation: the pending work of this
      // scope goes on under the new revision.
      auto kept = sqldb::Query<model::AssistantContinuation>()
                      .Where(sqldb::Eq("user_id", user_id))
                      .Where(sqldb::Eq("zadavu_id", zadavu_id))
                      .Where(sqldb::Eq("session_id", session_id))
                      .Where(sqldb::Eq("scope_id", scope_id))
                      .Where(sqldb::Eq("scope_revision", row.revision))
                      .Where(sqldb::In("state", {std::string(model::kContinuationWaiting),
                                                 std::string(model::kContinuationClaimed),
                                                 std::string(model::kContinuationRunning)}))
                      .Set("scope_revision", next)
                      .Update(tx.conn());
      if (!kept) return Fail(kept.error());
    } else {
      // Any other change cancels the session's continuations; the last argument names the turn to
      // spare, empty when none is exempt.
      ZX_RETURN_IF_ERROR(CancelContinuationsInTx(tx, user_id, zadavu_id, session_id, false, "",
                                                 exempt ? acting : std::string()));
    }

    out = assistantturns::SkillContext{zadavu_id, session_id, scope_id, next, pins, lifecycle};
    // Recorded through the same handle as the change, with the complete answer, so that a retry
    // can be served without looking at the current row.
    model::AssistantSkillContextMutation m;
    m.user_id = user_id;
    m.zadavu_id = zadavu_id;
    m.durable_session_id = session_id;
    m.request_id = request_id;
    m.digest = digest;
    m.result_json = EncodeSkillContext(out);
    m.created_at = o_.clock->Now();
    ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), m));
    return Ok();
  }));
  return out;
}

// Ends the waiting state left by new_scope. The caller must name both the scope and the revision
// it was given, so an acknowledgement meant for an earlier scope is refused. The revision is not
// raised: after a reset to revision 1, the next change still expects 1.
Result<SkillContext> Service::AcknowledgeSkillScope(const std::string& user_id,
                                                    const std::string& zadavu_id,
                                                    const std::string& session_id,
                                                    const std::string& scope_id,
                                                    int64_t revision) const {
  ZX_RETURN_IF_ERROR(ContextActor(user_id, zadavu_id, session_id));
  assistantturns::SkillContext out;
  ZX_RETURN_IF_ERROR(Locked([&](const repository::Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(model::AssistantSkillContext row,
                        GetContext(tx, user_id, zadavu_id, session_id));
    if (row.scope_id != scope_id || row.revision != revision) {
      return Fail(SkillRevisionConflict("独立任务状态已变化"));
    }
    // An already active context skips the write and is returned as it is, so acknowledging twice
    // succeeds.
    if (row.lifecycle == model::kSkillContextResetPending) {
      sqldb::Query<model::AssistantSkillContext> q;
      for (sqldb::Cond& c : SkillContextKey(user_id, zadavu_id, session_id)) q.Where(std::move(c));
      auto changed = q.Set("lifecycle", std::string(model::kSkillContextActive))
                         .Set("updated_at", FormatDbTime(o_.clock->Now()))
                         .Update(tx.conn());
      if (!changed) return Fail(changed.error());
      row.lifecycle = std::string(model::kSkillContextActive);
    }
    ZX_ASSIGN_OR_RETURN(out, ContextProjection(row));
    return Ok();
  }));
  return out;
}

// Reads the context for a caller that knows its turn but not the canvas; the canvas id is taken
// from the turn's record.
Result<SkillContext> Service::BoundSkillContext(const std::string& user_id,
                                                const std::string& turn_id,
                                                const std::string& session_id) const {
  auto loaded = LoadTurn(nullptr, turn_id);
  if (!loaded) {
    if (IsMissing(loaded.error())) return Fail(Error{"turn_not_found", "轮次不存在"});
    return Fail(loaded.error());
  }
  const Record& r = *loaded;
  // A turn of another user or session, an undone one and one no longer open get the same answer as
  // a missing turn.
  if (r.user_id != user_id || r.durable_session_id != session_id || r.undone ||
      TrimSpace(r.state) != model::kTurnStateOpen) {
    return Fail(Error{"turn_not_found", "轮次不存在"});
  }
  return SkillContext(user_id, r.zadavu_id, session_id);
}

}  // namespace zolvex::assistantturns
