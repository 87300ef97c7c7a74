/*
 * Decides which generation plan a chat turn has confirmed and whether another plan may still be
 * confirmed in it. Orders in the journal come first; the older authorisation JSON, passed in by
 * the caller or read from the source turn, is consulted where no order settles the question. The
 * functions take the repository handle they read through, so a caller that goes on to write should
 * pass the same transaction to keep check and write consistent. They only read. An empty result
 * means that no plan was found, while a conflict is an error with the reason "production_changed".
 */
#include <optional>

#include "agents/ops/error.h"
#include "agents/ops/generation_submit.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "store/model/assistant_records.h"

namespace zolvex::ops {

namespace {

zolvex::Error OtherPlanConfirmed() {
  return MakeError(kConflict, "production_changed", "这一轮已确认了不同的制作方案");
}

// The orders of the user's canvas submitted in the turn (by the row's turn
// column when `by_turn_column`, else rows without one), newest first.
Result<std::vector<std::string>> SubmittedOrderRows(const repository::Repository& tx,
                                                    std::string_view user_id,
                                                    std::string_view zadavu_id,
                                                    std::string_view turn_id, bool by_turn_column) {
  std::vector<std::string> rows;
  // The payload_hash column is matched against the canvas id, and the status is a prefix joined to
  // the order state. The operation id breaks ties between rows created at the same time, so
  // "newest" is well defined.
  ZX_RETURN_IF_ERROR(tx.conn().Query(
      "SELECT COALESCE(result_json, '') FROM agent_op_records WHERE user_id = ? AND op = ? AND "
      "payload_hash = ? AND status = ? AND turn_id = ? ORDER BY created_at DESC, op_id DESC",
      {std::string(user_id), std::string(model::kGenerationOrderOp), Trim(zadavu_id),
       std::string(model::kGenerationOrderStatusPrefix) + std::string(kOrderSubmitted),
       by_turn_column ? Trim(turn_id) : std::string()},
      [&](const sqldb::Stmt& s) -> Status {
        rows.emplace_back(s.Text(0));
        return Ok();
      }));
  return rows;
}

// A row that does not parse or decode becomes nullopt, and the lookup below passes over it instead
// of failing the whole turn.
std::optional<GenerationOrder> DecodedOrder(std::string_view text) {
  auto v = ParseJson(text);
  if (!v) return std::nullopt;
  auto order = GenerationOrderFromJson(*v);
  if (!order) return std::nullopt;
  return std::move(*order);
}

}  // namespace

// Returns nullopt for blank text as well as for malformed text. A caller that must tell the two
// apart has to test for blank text first, as ValidateTurnOrderConflictInTx does.
std::optional<GenerationAuthorization> ParseLegacyAuthorization(std::string_view text) {
  if (Trim(text).empty()) return std::nullopt;
  auto v = ParseJson(text);
  if (!v || !v->is_object()) return std::nullopt;
  const boost::json::object& o = v->get_object();
  GenerationAuthorization a;
  for (auto [key, out] :
       {std::pair{"sourceTurnId", &a.source_turn_id}, std::pair{"proposalId", &a.proposal_id}}) {
    const boost::json::value* f = JsonFind(o, key);
    // A missing or null id leaves the field empty, which callers read as "not stated". An id of
    // another type rejects the whole authorisation.
    if (f == nullptr || f->is_null()) continue;
    if (!f->is_string()) return std::nullopt;
    *out = std::string(f->get_string());
  }
  auto targets = GenerationTargetsFromJson(JsonFind(o, "targets"));
  if (!targets) return std::nullopt;
  a.targets = std::move(*targets);
  return a;
}

// Finds the newest owner-confirmed order of a turn, first among rows that carry the turn in their
// column, then among rows whose column is empty.
Result<std::optional<GenerationOrder>> LookupTurnSubmittedOrderInTx(
    const repository::Repository& tx, std::string_view user_id, std::string_view zadavu_id,
    std::string_view turn_id) {
  const std::string turn = Trim(turn_id);
  // Without this return a blank turn would select the rows that have no turn and take one of them
  // as the turn's own.
  if (turn.empty()) return std::optional<GenerationOrder>();
  ZX_ASSIGN_OR_RETURN(std::vector<std::string> own,
                      SubmittedOrderRows(tx, user_id, zadavu_id, turn, true));
  for (const std::string& text : own) {
    auto order = DecodedOrder(text);
    if (order && order->IsOwnerConfirmed()) return order;
  }
  ZX_ASSIGN_OR_RETURN(std::vector<std::string> unturned,
                      SubmittedOrderRows(tx, user_id, zadavu_id, turn, false));
  for (const std::string& text : unturned) {
    auto order = DecodedOrder(text);
    // These rows have an empty turn column, so the turn recorded inside the order itself decides.
    if (order && order->source_turn_id == turn && order->IsOwnerConfirmed()) return order;
  }
  return std::optional<GenerationOrder>();
}

// Picks the targets that a confirmation applies to: those of the stored order, else the caller's,
// else the legacy ones. An empty list means that none of them supplied any.
Result<std::vector<GenerationTarget>> ResolveProposalTargetsForConfirmInTx(
    const repository::Repository& tx, std::string_view user_id, std::string_view zadavu_id,
    std::string_view turn_id, std::string_view proposal_id,
    const std::vector<GenerationTarget>& targets, std::string_view legacy_json) {
  ZX_ASSIGN_OR_RETURN(std::optional<GenerationOrder> order,
                      LookupGenerationOrderInTx(tx, user_id, proposal_id));
  if (order) {
    // An order that states no canvas or no source turn is accepted; only a stated, different value
    // is a conflict.
    if (!order->zadavu_id.empty() && order->zadavu_id != zadavu_id) {
      return zolvex::Fail(
          MakeError(kConflict, "production_changed", "制作方案不属于当前画布，请重新确认"));
    }
    if (!order->source_turn_id.empty() && order->source_turn_id != turn_id) {
      return zolvex::Fail(OtherPlanConfirmed());
    }
    if (!order->targets.empty()) {
      // The caller may leave its targets out or repeat them exactly. The list comparison respects
      // order, so the same targets in another order are refused as a changed plan.
      if (targets.empty() || GenerationTargetsEqual(targets, order->targets)) {
        return order->targets;
      }
      return zolvex::Fail(MakeError(kConflict, "production_changed", "制作方案已变化，请重新确认"));
    }
  }
  if (!targets.empty()) return targets;
  std::optional<GenerationAuthorization> legacy = ParseLegacyAuthorization(legacy_json);
  // Unusable legacy text, or text from another turn, counts as nothing found and not as a
  // conflict.
  if (!legacy || (!legacy->source_turn_id.empty() && legacy->source_turn_id != turn_id)) {
    return std::vector<GenerationTarget>();
  }
  if (legacy->proposal_id.empty() || legacy->proposal_id == proposal_id) return legacy->targets;
  return zolvex::Fail(OtherPlanConfirmed());
}

// Lets a turn confirm the same plan again but refuses a second, different one. A submitted order
// settles the matter without a look at the legacy text.
Status ValidateTurnOrderConflictInTx(const repository::Repository& tx, std::string_view user_id,
                                     std::string_view zadavu_id, std::string_view turn_id,
                                     std::string_view legacy_json, std::string_view source_turn_id,
                                     std::string_view proposal_id,
                                     const std::vector<GenerationTarget>& targets) {
  const GenerationAuthorization candidate{std::string(source_turn_id), std::string(proposal_id),
                                          targets};
  ZX_ASSIGN_OR_RETURN(std::optional<GenerationOrder> order,
                      LookupTurnSubmittedOrderInTx(tx, user_id, zadavu_id, turn_id));
  if (order) {
    const GenerationAuthorization existing{std::string(turn_id), order->proposal_id,
                                           order->targets};
    // The same plan alone is not enough: the candidate must also originate from this very turn.
    if (source_turn_id == turn_id && candidate.SamePlan(existing)) return Ok();
    return zolvex::Fail(OtherPlanConfirmed());
  }
  // Blank text means nothing was authorised, so there is no conflict. Text that is present but
  // unreadable is refused below, since it cannot be shown to be the same plan.
  if (Trim(legacy_json).empty()) return Ok();
  std::optional<GenerationAuthorization> legacy = ParseLegacyAuthorization(legacy_json);
  if (!legacy) return zolvex::Fail(OtherPlanConfirmed());
  if (legacy->source_turn_id != turn_id) return Ok();
  if (source_turn_id == legacy->source_turn_id && candidate.SamePlan(*legacy)) return Ok();
  return zolvex::Fail(OtherPlanConfirmed());
}

Result<std::optional<ConfirmedPlan>> LookupConfirmedOrderPlanInTx(
    const repository::Repository& tx, std::string_view user_id, std::string_view zadavu_id,
    std::string_view source_turn_id, std::string_view proposal_id, std::string_view legacy_json) {
  const std::string proposal = Trim(proposal_id);
  if (!proposal.empty()) {
    ZX_ASSIGN_OR_RETURN(std::optional<GenerationOrder> order,
                        LookupGenerationOrderInTx(tx, user_id, proposal));
    // An order found under the proposal id is decisive. If it is unconfirmed or belongs to another
    // canvas or turn, the answer is empty and the legacy text is not tried, so old text cannot
    // stand in for it.
    if (order) {
      if (order->IsOwnerConfirmed() && order->zadavu_id == zadavu_id &&
          order->source_turn_id == source_turn_id) {
        return std::optional<ConfirmedPlan>(
            ConfirmedPlan{{order->source_turn_id, order->proposal_id, order->targets}, false});
      }
      return std::optional<ConfirmedPlan>();
    }
  }
  std::optional<GenerationAuthorization> legacy = ParseLegacyAuthorization(legacy_json);
  // The source turn must be stated here and must match, unlike in
  // ResolveProposalTargetsForConfirmInTx, where an empty one passes. The proposal id is compared
  // only when both sides have one. The flag true marks a plan taken from legacy text.
  if (legacy && !legacy->source_turn_id.empty() && legacy->source_turn_id == source_turn_id &&
      (proposal.empty() || legacy->proposal_id.empty() || legacy->proposal_id == proposal)) {
    return std::optional<ConfirmedPlan>(ConfirmedPlan{std::move(*legacy), true});
  }
  return std::optional<ConfirmedPlan>();
}

// Looks for the plan a turn may act on: its own submitted order, else the plan its continuation
// points to, else the legacy text when there is no continuation.
Result<std::optional<ConfirmedPlan>> ResolveAuthorizedOrderForTurnInTx(
    const repository::Repository& tx, std::string_view user_id, std::string_view zadavu_id,
    std::string_view turn_id, std::string_view legacy_json) {
  ZX_ASSIGN_OR_RETURN(std::optional<GenerationOrder> order,
                      LookupTurnSubmittedOrderInTx(tx, user_id, zadavu_id, turn_id));
  if (order) {
    return std::optional<ConfirmedPlan>(
        ConfirmedPlan{{order->source_turn_id, order->proposal_id, order->targets}, false});
  }
  struct Continuation {
    std::string state, source_turn_id, proposal_id;
  };
  std::optional<Continuation> continuation;
  // At most one row is read: the oldest continuation of the turn, with the id breaking ties.
  ZX_RETURN_IF_ERROR(tx.conn().Query(
      "SELECT COALESCE(state, ''), COALESCE(source_turn_id, ''), COALESCE(proposal_id, '') "
      "FROM assistant_continuations WHERE user_id = ? AND zadavu_id = ? AND turn_id = ? "
      "ORDER BY created_at, id LIMIT 1",
      {std::string(user_id), std::string(zadavu_id), Trim(turn_id)},
      [&](const sqldb::Stmt& s) -> Status {
        continuation =
            Continuation{std::string(s.Text(0)), std::string(s.Text(1)), std::string(s.Text(2))};
        return Ok();
      }));
  if (!continuation) {
    std::optional<GenerationAuthorization> legacy = ParseLegacyAuthorization(legacy_json);
    if (legacy && !legacy->source_turn_id.empty()) {
      return std::optional<ConfirmedPlan>(ConfirmedPlan{std::move(*legacy), true});
    }
    return std::optional<ConfirmedPlan>();
  }
  // A cancelled continuation ends the search, even if the caller passed legacy text that would
  // otherwise count.
  if (continuation->state == model::kContinuationCancelled) return std::optional<ConfirmedPlan>();
  std::string legacy(legacy_json);
  // The caller's text takes precedence. Only when it is blank is the authorisation of the source
  // turn read; if that turn has no row, the text stays blank and only the order lookup can
  // succeed.
  if (Trim(legacy).empty() && !continuation->source_turn_id.empty()) {
    ZX_RETURN_IF_ERROR(tx.conn().Query(
        "SELECT COALESCE(generation_authorization_json, '') FROM assistant_turns WHERE turn_id = ? "
        "AND user_id = ? AND zadavu_id = ?",
        {continuation->source_turn_id, std::string(user_id), std::string(zadavu_id)},
        [&](const sqldb::Stmt& s) -> Status {
          legacy = std::string(s.Text(0));
          return Ok();
        }));
  }
  // The lookup uses the continuation's source turn, not the current one, because the plan was
  // confirmed under that turn and is checked against it.
  return LookupConfirmedOrderPlanInTx(tx, user_id, zadavu_id, continuation->source_turn_id,
                                      continuation->proposal_id, legacy);
}

}  // namespace zolvex::ops
