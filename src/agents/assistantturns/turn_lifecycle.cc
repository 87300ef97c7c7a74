/*
 * Wraps the turn ledger's open and settle calls with support trace events and runs a rate-limited
 * sweep of idle turns. Events are recorded only after the ledger call succeeded, so a refused
 * opening leaves no trace. Holds and the sweep meet in relayed_: the sweep copies it under the
 * mutex and passes the copy to the ledger as the turns to spare.
 */
#include "agents/assistantturns/turn_lifecycle.h"

#include <fmt/format.h>

#include <utility>

#include "agents/assistantturns/ledger.h"
#include "diagnostics/supporttrace/recorder.h"
#include "store/repository/creation/assistant_turn_store.h"
#include "system/http/envelope.h"

namespace zolvex::assistantturns {

TurnLifecycle::TurnLifecycle(Deps deps) : deps_(std::move(deps)) {
  if (deps_.clock == nullptr) deps_.clock = &RealClock();
}

Result<int64_t> TurnLifecycle::BeginAssistantTurn(const std::string& user_id,
                                                  const std::string& zadavu_id,
                                                  const std::string& turn_id,
                                                  const Input& input) const {
  ZX_ASSIGN_OR_RETURN(int64_t revision, deps_.ledger->Begin(user_id, zadavu_id, turn_id, input));
  TraceOpened(user_id, zadavu_id, turn_id);
  return revision;
}

Result<std::optional<int64_t>> TurnLifecycle::BeginAssistantTurnAfterStop(
    const std::string& user_id, const std::string& zadavu_id, const std::string& stop_session_id,
    const std::string& turn_id, const Input& input, std::vector<ContinuationView>* stopping,
    bool* stop_failed) const {
  ZX_ASSIGN_OR_RETURN(std::optional<int64_t> revision,
                      deps_.ledger->BeginAfterStop(user_id, zadavu_id, stop_session_id, turn_id,
                                                   input, stopping, stop_failed));
  // No revision means that only the stop took place, so there is no opened turn to trace.
  if (revision) TraceOpened(user_id, zadavu_id, turn_id);
  return revision;
}

void TurnLifecycle::TraceOpened(const std::string& user_id, const std::string& zadavu_id,
                                const std::string& turn_id) const {
  supporttrace::Fields f;
  f.user_id = user_id;
  f.zadavu_id = zadavu_id;
  // Uses the normalized id, the same form FinalizeAssistantTurn looks the row up by.
  f.turn_id = NormalizeTurnID(turn_id);
  f.reason = "turn_opened";
  supporttrace::RecordEvent(Trace(), Context::Background(), "assistant.turn", f);
}

Status TurnLifecycle::FinalizeAssistantTurn(const std::string& turn_id) const {
  // Only this error reaches the caller. Once the turn is settled, an absent repository or an
  // unreadable row costs the event, not the success.
  ZX_RETURN_IF_ERROR(deps_.ledger->Finalize(turn_id));
  if (!deps_.repo.valid()) return Ok();
  auto row = repository::AssistantTurnHeadByID(deps_.repo, NormalizeTurnID(turn_id));
  if (!row) return Ok();
  supporttrace::Fields f;
  f.user_id = row->user_id;
  f.zadavu_id = row->zadavu_id;
  f.session_id = row->durable_session_id;
  f.turn_id = row->turn_id;
  f.reason = "turn_settled";
  supporttrace::RecordEvent(Trace(), Context::Background(), "assistant.turn", f);
  return Ok();
}

void TurnLifecycle::ReapStaleAssistantTurns() {
  if (!deps_.repo.valid()) return;
  std::set<std::string> relaying;
  {
    std::lock_guard lock(mu_);
    const TimePoint now = deps_.clock->Now();
    if (last_reap_ && now - *last_reap_ < kTurnReapPeriod) return;
    // Set before the sweep runs, so concurrent callers turn back and a failed sweep also waits the
    // full period. After a sweep at 10:00:00, a call at 10:04:59 returns and one at 10:05:00 runs.
    last_reap_ = now;
    // Several holds of one turn collapse to a single entry here; the sweep needs to know only
    // whether a turn is held.
    relaying.insert(relayed_.begin(), relayed_.end());
  }
  auto reaped = deps_.ledger->ReapStaleOpenTurns(relaying);
  if (!reaped) {
    deps_.log.Warn("assistant turn reaper paused: error_type=" +
                   http::ErrorKindName(reaped.error()));
    return;
  }
  if (*reaped > 0) deps_.log.Warn(fmt::format("assistant turns settled after idling: {}", *reaped));
}

void TurnLifecycle::HoldRelayedAssistantTurn(const std::string& turn_id) {
  std::lock_guard lock(mu_);
  relayed_.insert(turn_id);
}

void TurnLifecycle::ReleaseRelayedAssistantTurn(const std::string& turn_id) {
  std::lock_guard lock(mu_);
  // Erasing by iterator drops a single hold; erasing by key would drop them all. A turn held twice
  // and released once stays held, and releasing an unknown id does nothing.
  if (auto it = relayed_.find(turn_id); it != relayed_.end()) relayed_.erase(it);
}

}  // namespace zolvex::assistantturns
