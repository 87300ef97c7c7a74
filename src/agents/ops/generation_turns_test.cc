/*
 * Stores confirmed orders and then asks the lookup, conflict and resolve functions what plan a
 * turn is bound to. In these tests a plan is a proposal id with its ordered targets, and a turn
 * that has confirmed one plan refuses a different one. The same authorisation can also arrive as a
 * JSON text handed to those functions, which counts without a stored order. The answers have two
 * layers: an error means the request was refused or failed, while an empty optional means the turn
 * simply has no order.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agents/ops/error.h"
#include "agents/ops/generation_orders.h"
#include "agents/ops/generation_submit.h"
#include "base/kernel/json.h"
#include "store/repository/core/test_store.h"

namespace zolvex::ops {
namespace {

// Joins reason and message so that one comparison checks both. An error that holds no operation
// error comes back in angle brackets, which matches no expected reason and still shows its text.
std::string TurnReason(const zolvex::Error& e) {
  const Error* op = FindOpError(e);
  return op ? op->reason + " " + op->message : "<" + e.Text() + ">";
}

// The kind and the default prompt equal those in the legacy JSON below, so TurnTarget("a") matches
// its single target.
GenerationTarget TurnTarget(std::string node, std::string prompt = "猫") {
  GenerationTarget t;
  t.node_id = std::move(node);
  t.kind = "image";
  t.prompt = std::move(prompt);
  return t;
}

class GenerationTurnsTest : public repository::StoreTest {
 protected:
  // An owner-confirmed order of proposal p in turn A.
  void Confirmed(std::string proposal, std::string turn, std::vector<GenerationTarget> targets,
                 std::string approver = "ui") {
    GenerationOrder o;
    o.proposal_id = std::move(proposal);
    o.zadavu_id = "c1";
    o.status = "submitted";
    // The approver decides whether the order binds its turn: "ui" does, "caller:codex" does not.
    o.approved_by = std::move(approver);
    o.source_turn_id = std::move(turn);
    o.targets = std::move(targets);
    ASSERT_TRUE(UpsertGenerationOrderInTx(repo_, "u1", o));
  }
};

TEST_F(GenerationTurnsTest, OnePlanPerTurn) {
  Confirmed("P", "A", {TurnTarget("a"), TurnTarget("b")});
  // The blanks around the turn id are deliberate input: the order stored under "A" must still be
  // found.
  auto found = LookupTurnSubmittedOrderInTx(repo_, "u1", "c1", " A ");
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->proposal_id, "P");
  // Confirming the identical plan again is no conflict, so a repeated request can pass.
  EXPECT_TRUE(ValidateTurnOrderConflictInTx(repo_, "u1", "c1", "A", "", "A", "P",
                                            {TurnTarget("a"), TurnTarget("b")}));
  auto other = ValidateTurnOrderConflictInTx(repo_, "u1", "c1", "A", "", "A", "Q",
                                             {TurnTarget("a"), TurnTarget("b")});
  ASSERT_FALSE(other);
  EXPECT_EQ(TurnReason(other.error()), "production_changed 这一轮已确认了不同的制作方案");
  // Same proposal and same two targets, but swapped: the order of the targets is part of the plan.
  EXPECT_FALSE(ValidateTurnOrderConflictInTx(repo_, "u1", "c1", "A", "", "A", "P",
                                             {TurnTarget("b"), TurnTarget("a")}));
  // An order an outside caller approved itself binds no turn.
  Confirmed("R", "B", {TurnTarget("a")}, "caller:codex");
  auto none = LookupTurnSubmittedOrderInTx(repo_, "u1", "c1", "B");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(GenerationTurnsTest, LegacyAuthorisationsStillCount) {
  const std::string legacy =
      R"({"sourceTurnId":"A","proposalId":"P","targets":[{"nodeId":"a","kind":"image","prompt":"猫"}]})";
  ASSERT_TRUE(ParseLegacyAuthorization(legacy));
  EXPECT_FALSE(ParseLegacyAuthorization("  "));
  EXPECT_FALSE(ParseLegacyAuthorization("{"));
  EXPECT_TRUE(
      ValidateTurnOrderConflictInTx(repo_, "u1", "c1", "A", legacy, "A", "P", {TurnTarget("a")}));
  EXPECT_FALSE(
      ValidateTurnOrderConflictInTx(repo_, "u1", "c1", "A", legacy, "A", "Q", {TurnTarget("a")}));
  // The legacy text names turn A, so it does not restrict turn B.
  EXPECT_TRUE(ValidateTurnOrderConflictInTx(repo_, "u1", "c1", "B", legacy, "B", "Q", {}));
  // A legacy text that cannot be parsed refuses the check; it is not treated as if no
  // authorisation had been given.
  EXPECT_FALSE(ValidateTurnOrderConflictInTx(repo_, "u1", "c1", "A", "{", "A", "P", {}));

  // This test stores no order, so the plan found here can come only from the legacy text.
  auto plan = LookupConfirmedOrderPlanInTx(repo_, "u1", "c1", "A", "P", legacy);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->has_value());
  EXPECT_TRUE((*plan)->from_legacy);
  // An empty target list asks for the confirmed plan's own targets instead of comparing against
  // them.
  auto targets = ResolveProposalTargetsForConfirmInTx(repo_, "u1", "c1", "A", "P", {}, legacy);
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->size(), 1u);
  auto refused = ResolveProposalTargetsForConfirmInTx(repo_, "u1", "c1", "A", "Q", {}, legacy);
  EXPECT_FALSE(refused);
}

TEST_F(GenerationTurnsTest, ConfirmationTargetsComeFromTheOrder) {
  Confirmed("P", "A", {TurnTarget("a")});
  auto same = ResolveProposalTargetsForConfirmInTx(repo_, "u1", "c1", "A", "P", {}, "");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->front().node_id, "a");
  // Only the prompt differs from the stored target, and that is enough to require a new
  // confirmation.
  auto changed = ResolveProposalTargetsForConfirmInTx(repo_, "u1", "c1", "A", "P",
                                                      {TurnTarget("a", "狗")}, "");
  ASSERT_FALSE(changed);
  EXPECT_EQ(TurnReason(changed.error()), "production_changed 制作方案已变化，请重新确认");
  auto canvas = ResolveProposalTargetsForConfirmInTx(repo_, "u1", "c2", "A", "P", {}, "");
  ASSERT_FALSE(canvas);
  EXPECT_EQ(TurnReason(canvas.error()), "production_changed 制作方案不属于当前画布，请重新确认");
  // The canvas and proposal are right here; the turn alone causes the refusal.
  auto turn = ResolveProposalTargetsForConfirmInTx(repo_, "u1", "c1", "B", "P", {}, "");
  ASSERT_FALSE(turn);
  auto authorised = ResolveAuthorizedOrderForTurnInTx(repo_, "u1", "c1", "A", "");
  ASSERT_TRUE(authorised) << authorised.error().Text();
  ASSERT_TRUE(authorised->has_value());
  EXPECT_EQ((*authorised)->plan.proposal_id, "P");
  auto unknown = ResolveAuthorizedOrderForTurnInTx(repo_, "u1", "c1", "Z", "");
  ASSERT_TRUE(unknown) << unknown.error().Text();
  EXPECT_FALSE(unknown->has_value());
}

}  // namespace
}  // namespace zolvex::ops
