// The built-in assistant's turns through the application: canvas edits run
// through the operations registry inside a turn, which the registry's turn
// guard checks and snapshots; the turn then settles and is undone from the
// receipts those runs left.
#include <gtest/gtest.h>

#include <string>

#include "agents/assistantturns/error.h"
#include "agents/assistantturns/ledger.h"
#include "agents/ops/error.h"
#include "agents/ops/registry.h"
#include "agents/skills/agent_skill_checks.h"
#include "agents/skills/service.h"
#include "app/app/assistant_flows_test_support.h"
#include "app/app/service_test_support.h"
#include "base/kernel/json.h"
#include "store/model/workspace_records.h"

namespace zolvex::app {
namespace {

namespace json = boost::json;

// The caller's scope permits any operation, so a refusal seen in these tests comes from somewhere
// else, such as the turn named in the request.
class AnyOperation : public ops::Authorizer {
 public:
  Status Allows(std::string_view, std::string_view) const override { return Ok(); }
  bool Visible(std::string_view) const override { return true; }
};

class AssistantTurnLedgerTest : public testsupport::AppServiceTest {
 protected:
  void SetUp() override {
    AppServiceTest::SetUp();
    svc_ = Make(WithoutDispatcher);
    flows_ = std::make_unique<testsupport::AssistantFlows>(*svc_, diagnostics(), repo_);
    // Two nodes on one row, a at x 0 and b at x 10. The moves below keep y at 0, so x is the one
    // coordinate that changes.
    json::object doc{{"id", "c1"},
                     {"title", "镜头"},
                     {"revision", 0},
                     {"nodes", json::array{Node("a", 0), Node("b", 10)}},
                     {"connections", json::array{}}};
    ASSERT_TRUE(canvas().UpsertUserZadavuProject("u1", WriteJson(doc)));
  }
  static json::object Node(const std::string& id, int x) {
    return json::object{{"id", id},
                        {"type", "text"},
                        {"title", id},
                        {"position", json::object{{"x", x}, {"y", 0}}},
                        {"metadata", json::object{{"status", "idle"}}}};
  }
  // Read afresh for each move, because an applied edit raises the revision and a move has to name
  // the one it expects.
  int64_t Revision() { return *canvas().UserZadavuProjectRevision("u1", "c1"); }
  json::value Nodes() {
    return ParseJsonObject(*canvas().UserZadavuProject("u1", "c1"))->at("nodes");
  }
  // Runs one node move through the registry as the assistant, inside the given turn. The expected
  // revision is read just before the call, so a refusal is not about a stale canvas. The first
  // call, Move("ab12", "a", 5), goes out as "move-1" with position {"x":5,"y":0}.
  Result<ops::OpResult> Move(const std::string& turn, const std::string& node, int x) {
    ops::Request r;
    r.op = "zadavu.node.move";
    // Counting up gives each call in a test its own operation id, so a later move is not taken for
    // a repeat of an earlier one.
    r.op_id = "move-" + std::to_string(++calls_);
    r.user_id = "u1";
    r.caller.kind = "assistant";
    r.caller.scope = std::make_shared<AnyOperation>();
    r.turn_id = turn;
    r.params = R"({"zadavuId":"c1","expectedRevision":)" + std::to_string(Revision()) +
               R"(,"nodeId":")" + node + R"(","position":{"x":)" + std::to_string(x) +
               R"(,"y":0}})";
    return svc_->OperationRegistry().Execute(r);
  }
  // Null for a success, so a single ASSERT_NE against nullptr checks both that the call failed and
  // that the failure carries an operation's error.
  static const ops::Error* OpError(const Result<ops::OpResult>& r) {
    return r ? nullptr : ops::FindOpError(r.error());
  }
  std::unique_ptr<Application> svc_;
  // Declared after svc_ and so destroyed before it: the flows keep references and pointers into
  // the application.
  std::unique_ptr<testsupport::AssistantFlows> flows_;
  int calls_ = 0;
};

TEST_F(AssistantTurnLedgerTest, EditsInsideATurnSettleAndUndo) {
  assistantturns::Service& turns = *svc_->Options().turns;
  // Taken before the turn opens, as the state that the undo has to bring back.
  const json::value before = Nodes();
  ASSERT_TRUE(flows_->lifecycle().BeginAssistantTurn("u1", "c1", "ab12", {}));
  auto first = Move("ab12", "a", 5);
  ASSERT_TRUE(first) << first.error().Text();
  auto second = Move("ab12", "b", 20);
  ASSERT_TRUE(second) << second.error().Text();
  // Settling closes the turn to further edits; the history read next holds the change folded from
  // both moves.
  ASSERT_TRUE(flows_->lifecycle().FinalizeAssistantTurn("ab12"));

  auto history = svc_->Options().turns->History("u1", "c1", "ab12");
  ASSERT_TRUE(history && *history);
  ASSERT_TRUE((*history)->change);
  EXPECT_EQ((*history)->change->updated_node_ids, (std::vector<std::string>{"a", "b"}));

  // The settled turn writes no more; the refusal is the operation's unmet
  // precondition with the ledger's reason and message.
  auto late = Move("ab12", "a", 7);
  const ops::Error* refused = OpError(late);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->code, "precondition_failed");
  EXPECT_EQ(refused->reason, "turn_not_open");
  EXPECT_EQ(refused->message, "这一轮不存在或已结束");

  // Read after the refused move, so it is the revision the two applied moves led to. Undo does not
  // wind this number back: it writes the old nodes as a new revision, current + 1, and returns
  // that.
  const int64_t current = Revision();
  auto undone = turns.Undo("u1", "c1", "ab12");
  ASSERT_TRUE(undone) << undone.error().Text();
  EXPECT_EQ(*undone, current + 1);
  EXPECT_EQ(Nodes(), before);
  EXPECT_TRUE(svc_->Options().turns->Undone("u1", "c1", "ab12"));
  // An undone turn also blocks its proposals, so nothing can be generated from a turn whose edits
  // are gone.
  auto proposal = svc_->Options().turns->CheckProposalRunnable("u1", "c1", "ab12");
  ASSERT_FALSE(proposal);
  EXPECT_EQ(proposal.error().Text(), "这一轮已撤销，不会生成。");
}

// The code here is the same "precondition_failed" that a settled turn gives; the reason,
// "scope_denied" against "turn_not_open", tells the two refusals apart.
TEST_F(AssistantTurnLedgerTest, AReadOnlyTurnWritesNothing) {
  assistantturns::Input in;
  in.permission_mode = "read-only";
  ASSERT_TRUE(flows_->lifecycle().BeginAssistantTurn("u1", "c1", "cd34", in));
  // Taken after the turn has begun, so the comparison at the end covers the refused move alone.
  const int64_t revision = Revision();
  auto moved = Move("cd34", "a", 5);
  const ops::Error* refused = OpError(moved);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->code, "precondition_failed");
  EXPECT_EQ(refused->reason, "scope_denied");
  EXPECT_EQ(refused->message, "本轮助手只能读取");
  EXPECT_EQ(Revision(), revision);
}

}  // namespace
}  // namespace zolvex::app

namespace zolvex::app {
namespace {

// Shared by the calls of this fixture, so the context revision carries on from one change to the
// next.
constexpr char kSkillSession[] = "durable:0f8e2d3c-1111-4222-8333-944455556666";

// Looks for an application error first, then a turn error, and falls back to the plain text, so a
// test can compare the reason without knowing which layer refused.
std::string TurnOrAppReason(const zolvex::Error& e) {
  if (const AppError* a = FindAppError(e)) return a->reason;
  if (const assistantturns::Error* t = assistantturns::FindTurnError(e)) return t->reason;
  return e.Text();
}

class AssistantSkillContextTest : public testsupport::AppServiceTest {
 protected:
  void SetUp() override {
    AppServiceTest::SetUp();
    svc_ = Make(WithoutDispatcher);
    // The workspace's id serves as the user id too: the canvas, the skills and the context changes
    // are all filed under "ws-1".
    model::Workspace w;
    w.id = "ws-1";
    w.name = "main";
    ASSERT_TRUE(repository::Create(repo_, w));
    ASSERT_TRUE(canvas().UpsertUserZadavuProject(
        "ws-1", R"({"id":"c1","title":"T","revision":0,"nodes":[]})"));
  }
  // Builds a package of one SKILL.md in memory, stores it in the library and returns the pin that
  // names its current version: skill id, version id and content hash.
  skills::Pin Skill(const std::string& name) {
    skills::FileMap files = {{"SKILL.md", "---\nname: " + name + "\ndescription: A skill\n---\n"}};
    auto archive =
        skills::FinalizeSkillArchive(files, skills::ParseSkillPackageMetadata(files["SKILL.md"]));
    EXPECT_TRUE(archive);
    skills::SkillVersionInput input{.archive = std::move(*archive)};
    auto skill = svc_->Options().skills->CreateSkillFromArchive("ws-1", "zip", "", "", input);
    EXPECT_TRUE(skill) << skill.error().Text();
    return {skill->id, skill->current_version_id, skill->content_hash};
  }
  // A change of the session's context as the skill context route asks it,
  // the pins checked by the workspace's skill checks.
  Result<assistantturns::SkillContext> Change(const assistantturns::SkillContextChange& change) {
    return svc_->Options().turns->ChangeSkillContextValidated(
        "ws-1", "c1", change, svc_->Options().skill_checks->ContextValidator("ws-1"));
  }
  // The revision is the one the caller believes current; 0 fits a session whose context has not
  // changed yet. Each test call passes a request id of its own, so none is a repeat of another.
  assistantturns::SkillContextChange Activate(std::string request, std::vector<skills::Pin> pins,
                                              int64_t revision = 0) {
    return {"", kSkillSession, "activate", revision, std::move(request), std::move(pins)};
  }
  std::unique_ptr<Application> svc_;
};

TEST_F(AssistantSkillContextTest, PinsAreCheckedAndTheUnusableOneIsNamed) {
  const skills::Pin one = Skill("one"), two = Skill("two"), three = Skill("three");
  // The first change moves the context from revision 0 to 1, which is why the later ones pass 1.
  auto activated = Change(Activate("r1", {one, three}));
  ASSERT_TRUE(activated) << activated.error().Text();
  ASSERT_EQ(activated->active_pins.size(), 2u);
  EXPECT_FALSE(activated->active_pins[0].skill_name.empty());

  ASSERT_TRUE(svc_->Options().skills->DeleteSkill("ws-1", two.skill_id));
  // The deleted skill stands between two usable ones, so the error has to name the pin that failed
  // and not simply the first or the last.
  auto refused = Change(Activate("r2", {one, two, three}, 1));
  ASSERT_FALSE(refused);
  const AppError* e = FindAppError(refused.error());
  ASSERT_NE(e, nullptr) << refused.error().Text();
  EXPECT_EQ(e->reason, "skill_context_pin_unavailable");
  ASSERT_NE(e->details, nullptr);
  EXPECT_EQ(WriteJson(*e->details), R"({"skillId":")" + two.skill_id + R"("})");
  // A refused change leaves the revision at 1, so the next request can still name 1.
  EXPECT_EQ(svc_->Options().turns->SkillContext("ws-1", "c1", kSkillSession)->revision, 1);

  // One skill twice is the library's own refusal, not named.
  skills::Pin other = one;
  // Same skill id with another version id, so the two pins differ and only the skill repeats.
  other.version_id = "another";
  auto twice = Change(Activate("r3", {one, other}, 1));
  ASSERT_FALSE(twice);
  EXPECT_NE(TurnOrAppReason(twice.error()), "skill_context_pin_unavailable");

  // Loading for a turn refuses this change, which deactivates and carries no pins, although it
  // names the current revision.
  auto load = svc_->Options().turns->LoadTurnSkillContextValidated(
      "ws-1", "c1", "ab12",
      assistantturns::SkillContextChange{"", kSkillSession, "deactivate", 1, "r4", {}},
      svc_->Options().skill_checks->ContextValidator("ws-1"));
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().Text(), "技能加载参数无效");
}

// Uses the fixture from the block above: the unnamed namespaces of one translation unit are the
// same namespace, so it is visible here.
TEST_F(AssistantTurnLedgerTest, TheIdleTurnReaperSparesTurnsWhoseStreamIsRead) {
  ASSERT_TRUE(flows_->lifecycle().BeginAssistantTurn("u1", "c1", "aa01", {}));
  ASSERT_TRUE(flows_->lifecycle().BeginAssistantTurn("u1", "c1", "bb02", {}));
  // A turn counts as open while the ledger still gives a scope for it; a failed lookup reads as
  // closed.
  auto open = [&](const std::string& turn) {
    auto scope = svc_->Options().turns->ScopeForHost("u1", turn);
    return scope && scope->has_value();
  };
  // Two holds of one turn, one released: it is still being read.
  flows_->lifecycle().HoldRelayedAssistantTurn("aa01");
  // Holds are counted, not flagged: two holds less one release leave one, which must be enough to
  // spare the turn.
  flows_->lifecycle().HoldRelayedAssistantTurn("aa01");
  flows_->lifecycle().ReleaseRelayedAssistantTurn("aa01");
  // Both turns are now a minute past the stale age, so the hold is all that sets them apart.
  clock_.Advance(assistantturns::kStaleOpenTurnAge + std::chrono::minutes(1));
  flows_->lifecycle().ReapStaleAssistantTurns();
  EXPECT_TRUE(open("aa01"));
  EXPECT_FALSE(open("bb02"));

  // With the last hold gone the turn is settled by the pass below: a hold puts settling off and
  // does not exempt the turn for good.
  flows_->lifecycle().ReleaseRelayedAssistantTurn("aa01");
  clock_.Advance(std::chrono::minutes(5));
  flows_->lifecycle().ReapStaleAssistantTurns();
  EXPECT_FALSE(open("aa01"));
}

}  // namespace
}  // namespace zolvex::app
