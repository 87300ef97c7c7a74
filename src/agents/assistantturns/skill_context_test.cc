/*
 * Runs the skill context through the ledger against a test database and checks both the answers
 * and the rows left behind. Most tests chain several changes on one session, so the revision given
 * in each call has to follow from the changes that succeeded before it: a success raises it by
 * one, while a refusal or an acknowledgement leaves it alone. Error cases compare the reason code
 * and often the exact message. The last test needs no ledger and fixes the request digest.
 */
#include <gtest/gtest.h>

#include "agents/assistantturns/turn_test_support.h"

namespace zolvex::assistantturns {
namespace {

// Adds builders for change requests and pending continuations to the ledger fixture; the calls
// here act as user u1 on canvas z1.
class SkillContextTest : public TurnLedgerTest {
 protected:
  // Fills SkillContextChange by position, for the first session, with the leading member left
  // empty; a new member placed among these would shift the values.
  SkillContextChange Change(std::string action, int64_t revision, std::string request,
                            std::vector<skills::Pin> pins = {}) {
    return SkillContextChange{"",       kSessionOne,        std::move(action),
                              revision, std::move(request), std::move(pins)};
  }
  // Writes a waiting continuation directly to the table. Its turn_id is empty, so it does not
  // count as a run of the acting turn, and scope and revision must equal the context's for a
  // skill-loading turn to carry it over.
  void Continuation(const std::string& id, const std::string& scope, int64_t revision) {
    model::AssistantContinuation c;
    c.id = id;
    c.user_id = "u1";
    c.zadavu_id = "z1";
    c.session_id = kSessionOne;
    c.scope_id = scope;
    c.scope_revision = revision;
    c.source_turn_id = "5050";
    c.proposal_id = "p";
    c.kind = "image";
    c.turn_id = "";
    c.state = "waiting";
    c.created_at = c.updated_at = clock_.Now();
    ASSERT_TRUE(Succeeded(sqldb::Insert(*db_, c)));
  }
  std::string ContinuationColumn(const std::string& column, const std::string& id) {
    auto v =
        db_->QueryValue("SELECT " + column + " FROM assistant_continuations WHERE id = ?", {id});
    return v && *v ? (*v)->AsText() : "<none>";
  }
};

TEST_F(SkillContextTest, TheFirstReadCreatesAnActiveContext) {
  auto first = ledger_->SkillContext("u1", "z1", kSessionOne);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->revision, 0);
  EXPECT_EQ(first->lifecycle, "active");
  // 16 random bytes written in hex give 32 characters.
  ASSERT_EQ(first->scope_id.size(), 32u);
  EXPECT_EQ(first->scope_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(EncodeSkillContext(*first),
            R"({"zadavuId":"z1","sessionId":")" + std::string(kSessionOne) + R"(","scopeId":")" +
                first->scope_id + R"(","revision":0,"activePins":[],"lifecycle":"active"})");
  // The second read must find the stored row; creating another one would show up as a different
  // scope id.
  auto again = ledger_->SkillContext("u1", "z1", kSessionOne);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_NE(ledger_->SkillContext("u1", "z1", kSessionTwo)->scope_id, first->scope_id);

  // An upper-case id, an id without the durable: prefix and an empty one are refused by their
  // form, before any row is created.
  for (const char* session : {"durable:0F8E2D3C-1111-4222-8333-944455556666",
                              "0f8e2d3c-1111-4222-8333-944455556666", ""}) {
    auto refused = ledger_->SkillContext("u1", "z1", session);
    ASSERT_FALSE(refused);
    EXPECT_EQ(TurnReason(refused.error()), "invalid_skill_session");
    EXPECT_EQ(refused.error().Text(), "请选择有效的助手会话");
  }
  EXPECT_FALSE(ledger_->SkillContext("u1", "z404", kSessionOne));
}

// The cases share one context that must still be at revision 0 afterwards. Each has one thing
// wrong, except the clear with a pin, which also names revision 7 and so shows that the form of a
// request is judged before its revision.
TEST_F(SkillContextTest, RequestsAreCheckedBeforeAnythingChanges) {
  struct Case {
    std::string name;
    SkillContextChange change;
    std::string reason, message;
  };
  const std::string bad = "技能请求参数无效";
  const std::vector<Case> cases = {
      {"161-byte request id", Change("activate", 0, std::string(161, 'r')),
       "invalid_skill_context_request", bad},
      {"blank request id", Change("activate", 0, "   "), "invalid_skill_context_request", bad},
      {"negative revision", Change("activate", -1, "r"), "invalid_skill_context_request", bad},
      {"unknown action", Change("reset", 0, "r"), "invalid_skill_context_action", "技能操作无效"},
      {"one skill twice", Change("activate", 0, "r", {TestPin("s1", 'a'), TestPin("s1", 'b')}),
       "invalid_skill_selection", "技能重复"},
      {"clear with a pin (before the revision)", Change("clear", 7, "r", {TestPin("s1", 'a')}),
       "invalid_skill_context_request", "此操作不接受新的技能"},
      {"revision moved on", Change("activate", 3, "r"), "skill_context_revision_conflict",
       "技能状态已变化，请刷新后重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ledger_->ChangeSkillContext("u1", "z1", c.change);
    ASSERT_FALSE(got);
    EXPECT_EQ(TurnReason(got.error()), c.reason);
    EXPECT_EQ(got.error().Text(), c.message);
  }
  EXPECT_EQ(ledger_->SkillContext("u1", "z1", kSessionOne)->revision, 0);
  // 160 bytes is the longest id accepted, and this first successful change takes the revision from
  // 0 to 1.
  auto longest =
      ledger_->ChangeSkillContext("u1", "z1", Change("refresh", 0, std::string(160, 'r')));
  ASSERT_TRUE(longest) << longest.error().Text();
  EXPECT_EQ(longest->revision, 1);
}

TEST_F(SkillContextTest, ChangesAreIdempotentPerRequest) {
  const std::vector<skills::Pin> pins = {TestPin("s2", 'b'), TestPin("s1", 'a')};
  auto first = ledger_->ChangeSkillContext("u1", "z1", Change("activate", 0, "req-1", pins));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->revision, 1);
  // The pins were sent as s2, s1 and come back sorted by skill.
  EXPECT_EQ(first->active_pins, (std::vector<skills::Pin>{TestPin("s1", 'a'), TestPin("s2", 'b')}));
  // The same pins once more still count as a change.
  auto same = ledger_->ChangeSkillContext("u1", "z1", Change("activate", 1, "req-2", pins));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->revision, 2);
  // A retry answers the first answer, whatever the revision now.
  auto retried = ledger_->ChangeSkillContext("u1", "z1", Change("activate", 0, "req-1", pins));
  ASSERT_TRUE(retried) << retried.error().Text();
  EXPECT_EQ(*retried, *first);
  // The revision named here is the current one, 2, so the refusal comes from the reused id with
  // other pins.
  auto other =
      ledger_->ChangeSkillContext("u1", "z1", Change("activate", 2, "req-1", {TestPin("s3", 'c')}));
  ASSERT_FALSE(other);
  EXPECT_EQ(TurnReason(other.error()), "skill_context_request_conflict");
  EXPECT_EQ(other.error().Text(), "相同请求标识已用于不同技能操作");
}

TEST_F(SkillContextTest, ANewScopeWaitsForTheHostsAcknowledgement) {
  auto before = ledger_->SkillContext("u1", "z1", kSessionOne);
  ASSERT_TRUE(before);
  auto reset = ledger_->ChangeSkillContext("u1", "z1", Change("new_scope", 0, "n1"));
  ASSERT_TRUE(reset) << reset.error().Text();
  EXPECT_EQ(reset->lifecycle, "reset_pending");
  EXPECT_NE(reset->scope_id, before->scope_id);

  // Revision 1 is correct at this point, so it is the pending lifecycle that refuses the change.
  auto blocked = ledger_->ChangeSkillContext("u1", "z1", Change("refresh", 1, "n2"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(TurnReason(blocked.error()), "skill_scope_reset_pending");
  EXPECT_EQ(blocked.error().Text(), "独立任务正在准备，请重试原请求");
  // Correct revision with the scope id from before the reset: a matching revision alone is not
  // enough.
  auto old_scope = ledger_->AcknowledgeSkillScope("u1", "z1", kSessionOne, before->scope_id, 1);
  ASSERT_FALSE(old_scope);
  EXPECT_EQ(TurnReason(old_scope.error()), "skill_context_revision_conflict");
  EXPECT_EQ(old_scope.error().Text(), "独立任务状态已变化");

  auto acknowledged =
      ledger_->AcknowledgeSkillScope("u1", "z1", kSessionOne, reset->scope_id, reset->revision);
  ASSERT_TRUE(acknowledged) << acknowledged.error().Text();
  EXPECT_EQ(acknowledged->lifecycle, "active");
  EXPECT_EQ(acknowledged->revision, 1);
  // A repeated acknowledgement finds the context active and succeeds without a change.
  EXPECT_TRUE(ledger_->AcknowledgeSkillScope("u1", "z1", kSessionOne, reset->scope_id, 1));
  // The refused attempt recorded no answer for n2, so the same id is free to succeed now, still
  // expecting revision 1.
  EXPECT_TRUE(ledger_->ChangeSkillContext("u1", "z1", Change("refresh", 1, "n2")));
}

// Follows one continuation, k1, through two activations: the first, by the skill-loading turn,
// moves it from revision 0 to 1, and the second, merely bound to that turn, cancels it. The turn
// ab12 must be bound to the session first, or the implementation answers that it does not exist.
TEST_F(SkillContextTest, OnlyTheSkillLoadingTurnsActivationKeepsPendingWork) {
  ASSERT_TRUE(Succeeded(Begin("ab12")));
  ASSERT_TRUE(Succeeded(ledger_->BindDurableSession("u1", "ab12", kSessionOne, false)));
  auto context = ledger_->SkillContext("u1", "z1", kSessionOne);
  ASSERT_TRUE(context);
  Continuation("k1", context->scope_id, 0);
  // Changes the skill names so that the stored pins can be told apart from the requested ones,
  // which proves that the validator's result is what gets saved.
  SkillPinValidator relabel =
      [](const repository::Repository&,
         const std::vector<skills::Pin>& pins) -> Result<std::vector<skills::Pin>> {
    std::vector<skills::Pin> out = pins;
    for (skills::Pin& p : out) p.skill_name = "checked " + p.skill_id;
    return out;
  };
  auto loaded = ledger_->LoadTurnSkillContextValidated(
      "u1", "z1", "ab12", Change("activate", 0, "load-1", {TestPin("s1", 'a')}), relabel);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->active_pins.at(0).skill_name, "checked s1");
  EXPECT_EQ(ContinuationColumn("state", "k1"), "waiting");
  EXPECT_EQ(ContinuationColumn("scope_revision", "k1"), "1");
  // Loading accepts activate alone; this is refused before the revision is looked at, so the next
  // step still expects 1.
  auto wrong = ledger_->LoadTurnSkillContextValidated("u1", "z1", "ab12",
                                                      Change("clear", 1, "load-2"), relabel);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "技能加载参数无效");

  // The turn's own activation, bound: it stays exempt, the continuation is
  // cancelled.
  SkillContextChange bound = Change("activate", 1, "bound-1", {TestPin("s2", 'b')});
  bound.bound_turn_id = "ab12";
  ASSERT_TRUE(ledger_->ChangeSkillContextValidated("u1", "z1", bound, relabel));
  EXPECT_EQ(ContinuationColumn("state", "k1"), "cancelled");
  // The continuation was cancelled, yet the acting turn itself was not marked, because no
  // continuation had run in it.
  EXPECT_EQ(Column("continuation_invalidated", "ab12"), "0");

  // Once the turn is settled, a retry meets the turn lock first.
  ASSERT_TRUE(Succeeded(ledger_->Finalize("ab12")));
  // The same request succeeded above, but the lock on the open turn comes before the lookup of its
  // stored answer.
  auto retried = ledger_->ChangeSkillContextValidated("u1", "z1", bound, relabel);
  ASSERT_FALSE(retried);
  EXPECT_EQ(TurnReason(retried.error()), "turn_not_open");

  // A validator's refusal passes through and changes nothing.
  SkillPinValidator refuse =
      [](const repository::Repository&,
         const std::vector<skills::Pin>&) -> Result<std::vector<skills::Pin>> {
    return Fail(Error{"skill_context_pin_unavailable", "x"});
  };
  // The revision has reached 2 after two successful changes, so the request gets as far as the
  // validator.
  auto refused =
      ledger_->ChangeSkillContextValidated("u1", "z1", Change("refresh", 2, "v"), refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(TurnReason(refused.error()), "skill_context_pin_unavailable");
  EXPECT_EQ(ledger_->SkillContext("u1", "z1", kSessionOne)->revision, 2);
  // A null validator makes an empty function, refused at the entry; the message is the general one
  // for unavailable receipts.
  auto missing =
      ledger_->ChangeSkillContextValidated("u1", "z1", Change("refresh", 2, "v"), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "助手操作回执不可用，已保留撤销快照");
}

TEST_F(SkillContextTest, ClearDropsTheSessionsStandingScriptPermissions) {
  // Two permissions that differ only in session and operation id, so the counts show that the
  // deletion is limited to the session being cleared.
  for (const char* session : {kSessionOne, kSessionTwo}) {
    model::AgentOpRecord r;
    r.user_id = "u1";
    r.op_id = std::string("allow-") + session;
    r.op = "skill.script.session_allow";
    r.payload_hash = "z1";
    r.client_id = session;
    r.status = "succeeded";
    r.created_at = r.updated_at = clock_.Now();
    ASSERT_TRUE(Succeeded(sqldb::Insert(*db_, r)));
  }
  ASSERT_TRUE(Succeeded(ledger_->ChangeSkillContext("u1", "z1", Change("clear", 0, "c1"))));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records WHERE client_id = ?", {kSessionOne}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records WHERE client_id = ?", {kSessionTwo}), 1);
}

TEST_F(SkillContextTest, BoundReadNeedsTheOpenTurnOfTheSession) {
  ASSERT_TRUE(Succeeded(Begin("cd34")));
  ASSERT_TRUE(Succeeded(ledger_->BindDurableSession("u1", "cd34", kSessionOne, false)));
  auto bound = ledger_->BoundSkillContext("u1", "cd34", kSessionOne);
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ(bound->zadavu_id, "z1");
  // In turn: an existing turn asked for from another session, an unknown turn, and an id refused
  // for its upper-case letters. The last has its own message but the same reason code, so callers
  // can rely on the code.
  for (const auto& [turn, session, message] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"cd34", kSessionTwo, "轮次不存在"},
           {"beef", kSessionOne, "轮次不存在"},
           {"CD34", kSessionOne, "轮次标识无效"}}) {
    auto refused = ledger_->BoundSkillContext("u1", turn, session);
    ASSERT_FALSE(refused);
    EXPECT_EQ(TurnReason(refused.error()), "turn_not_found");
    EXPECT_EQ(refused.error().Text(), message);
  }
}

// Digests are stored with each change, so a different hash here means that retries of requests
// already recorded would be answered as conflicts. For the clear, the hashed text is
// {"Action":"clear","Pins":[]}, without a member for the empty turn id.
TEST(SkillContextDigest, IsTheSha256OfTheFixedText) {
  EXPECT_EQ(SkillContextDigest("activate", {TestPin("s1", 'a', "label")}, "ab12"),
            "0cec13066b8ae9816f28dacfe5d8c955af449b94f3fb57710ffc0673cf7a812c");
  EXPECT_EQ(SkillContextDigest("clear", {}, ""),
            "0ee9d38f729ac112d14cefe15e0ee654684fd084a5b89c161d017bf7f0d3270c");
}

}  // namespace
}  // namespace zolvex::assistantturns
