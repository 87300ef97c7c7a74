/*
 * Drives the ledger's continuation methods against the fixture's database: arming, manifests,
 * claims, stops and the pending scan. The set-up stores one settled source turn and a canvas of
 * four nodes, and the tests then check refusals by their reason word and stored rows by SQL
 * counts. The ledger, the helpers and the raw SQL all work on the same database, so a test can put
 * rows in place behind the ledger. The claim test shows the full order of calls: arm, register the
 * manifest, finish the task, list, claim, verify, stop, acknowledge.
 */
#include "agents/assistantturns/continuations.h"

#include <gtest/gtest.h>

#include <thread>

#include "agents/assistantturns/error.h"
#include "agents/assistantturns/ledger.h"
#include "store/model/resource_records.h"
#include "store/repository/tasks/task_test_fixture.h"
#include "tasks/task/canonical_output.h"
#include "tasks/task/output_identity.h"

namespace zolvex::assistantturns {
namespace {

// Has the form IsDurableSessionID accepts: the prefix, then 36 characters of lower-case hex in
// groups of 8-4-4-4-12.
constexpr char kSession[] = "durable:0f8e2d3c-1111-4222-8333-944455556666";

// An error without a ledger refusal comes back as a marked text, so a failed comparison prints the
// plain error instead of reading through a null pointer.
std::string ContinuationReason(const zolvex::Error& e) {
  const Error* t = FindTurnError(e);
  return t ? t->reason : "<plain: " + e.Text() + ">";
}

// Pads to four digits so that text order equals number order: 2 becomes "0002" and sorts before
// "0017". Needs 0 to 9999, since a fifth digit would make the unsigned subtraction wrap.
std::string fmt_id(int i) {
  std::string s = std::to_string(i);
  return std::string(4 - s.size(), '0') + s;
}

class ContinuationTest : public repository::TaskStoreTest {
 protected:
  void SetUp() override {
    repository::TaskStoreTest::SetUp();
    store_ = std::shared_ptr<Store>(NewRepositoryStore(repo_));
    ledger_ = std::make_unique<Service>(ServiceOptions{store_, &clock_, {}});
    Record source;
    source.turn_id = "ab";
    source.user_id = "u1";
    source.zadavu_id = "z1";
    source.state = "settled";
    source.durable_session_id = kSession;
    auto row = RecordToModel(clock_.Now(), source);
    ASSERT_TRUE(row);
    // Insert answers whether a row was added, so the dereferenced value must be true as well: a
    // turn "ab" that already existed would fail the set-up.
    ASSERT_TRUE(*store_->Insert(nullptr, *row));
    // Three image nodes and one video node; v1 lets a test name a node whose type does not match
    // the kind "image".
    SaveCanvas(R"([{"id":"s1","type":"image","metadata":{}},{"id":"s2","type":"image"},)"
               R"({"id":"s3","type":"image"},{"id":"v1","type":"video"}])",
               true);
  }

  // Takes the node array as JSON text and splices it into the payload. An update replaces only
  // payload_json, so the revision stays 3 in both the column and the payload, which is the
  // revision the claimed turn is later expected to carry.
  void SaveCanvas(const std::string& nodes, bool create = false) {
    model::ZadavuProject canvas;
    canvas.id = "z1";
    canvas.user_id = "u1";
    canvas.title = "t";
    canvas.payload_json = R"({"revision":3,"nodes":)" + nodes + "}";
    canvas.revision = 3;
    if (create) {
      ASSERT_TRUE(repository::Create(repo_, canvas));
    } else {
      Exec("UPDATE zadavu_projects SET payload_json = ? WHERE id = 'z1'", {canvas.payload_json});
    }
  }

  ContinuationInput Input(std::vector<std::string> nodes, std::string kind = "image") {
    return ContinuationInput{"z1", kSession, "ab", "gp-1", std::move(kind), std::move(nodes)};
  }

  // A finished image task for source node s1 whose output sits in s1.
  void FinishedTask() {
    model::Task t = NewTask("t1", model::kTaskStatusSucceeded);
    t.type = "zadavu_image";
    t.project_id = "z1";
    // Must equal the operation id the test registers in its manifest, as this is what ties task t1
    // to source node s1.
    t.client_operation_id = "proposal:gp-1:s1";
    t.stage = "生成完成";
    t.input_json = R"({"metadata":{"nodeId":"s1","sourceNodeId":"s1","outputNodeIds":["s1"]}})";
    Put(t);
    model::Resource res;
    res.id = "r1";
    res.user_id = "u1";
    res.kind = "image";
    res.status = "ready";
    res.created_at = res.updated_at = clock_.Now();
    ASSERT_TRUE(repository::Create(repo_, res));
    // The resource row, this output and the canvas node saved below all name r1; the last two do
    // so as "resource:r1".
    task::CanonicalOutput o;
    o.media_type = "image";
    o.resource_id = "r1";
    o.provider_artifact_ref = "resource:r1";
    o.target_binding = task::TargetBinding{.node_id = "s1"};
    model::Result r;
    r.id = task::OutputResultID("t1", 0);
    r.user_id = "u1";
    r.task_id = "t1";
    r.kind = std::string(model::kResultKindGenerationOutput);
    r.payload = task::EncodeCanonicalOutput(o);
    r.created_at = clock_.Now();
    ASSERT_TRUE(repository::Create(repo_, r));
    // Replaces the whole node list, so s2, s3 and v1 are gone afterwards. Use it only for a
    // continuation whose sole source node is s1.
    SaveCanvas(R"([{"id":"s1","type":"image","metadata":{"taskId":"t1",)"
               R"("storageKey":"resource:r1","status":"success"}}])");
  }

  std::shared_ptr<Store> store_;
  std::unique_ptr<Service> ledger_;
};

// Every message stops its session's continuations and marks the session's
// earlier turns; in a long session nearly all are marked already, and the
// stop does no more work for two thousand of them than for ten.
TEST_F(ContinuationTest, AStopReadsOnlyTheTurnsStillUnmarked) {
  // Adds the turns from..to-1, so 0 and 3 give the suffixes 0, 1 and 2. The first row is produced
  // without a test, so `from` must be below `to`. Ranges under one prefix must not overlap:
  // "marked" takes 0 to 9 first and 10 to 1999 later.
  const auto add_turns = [&](const std::string& prefix, int from, int to, int marked,
                             const std::string& canvas, const std::string& session) {
    Exec(
        "WITH RECURSIVE n(i) AS (SELECT ? UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
        "INSERT INTO assistant_turns (turn_id, user_id, zadavu_id, state, durable_session_id, "
        "continuation_invalidated, document, created_at, updated_at) SELECT ? || i, 'u1', ?, "
        "'settled', ?, ?, '{\"nodes\":[]}', ?, ? FROM n",
        {from, to, prefix, canvas, session, marked, clock_.Now(), clock_.Now()});
  };
  const std::string other_session = "durable:0f8e2d3c-1111-4222-8333-944455557777";
  // These six turns must stay unmarked: three share the session but sit on another canvas, three
  // share the canvas but belong to another session.
  add_turns("elsewhere", 0, 3, 0, "z2", kSession);
  add_turns("other", 0, 3, 0, "z1", other_session);
  add_turns("marked", 0, 10, 1, "z1", kSession);
  // Adds two unmarked turns before each measured stop, so both runs have something to mark and
  // differ mainly in how many marked turns lie around. The first run also marks the fixture's turn
  // "ab".
  const auto stop = [&](const std::string& fresh) {
    add_turns(fresh, 0, 2, 0, "z1", kSession);
    return VmSteps([&] { ASSERT_TRUE(ledger_->StopContinuationsForIntent("u1", "z1", kSession)); });
  };
  const int64_t steps_few = stop("fresh");
  add_turns("marked", 10, 2000, 1, "z1", kSession);
  const int64_t steps_many = stop("later");

  // Six in total, and six among the outsiders, so every turn of the stopped session is marked and
  // no other one is.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assistant_turns WHERE continuation_invalidated = 0"), 6);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assistant_turns WHERE continuation_invalidated = 0 AND "
                  "(turn_id LIKE 'elsewhere%' OR turn_id LIKE 'other%')"),
            6);
  // Reading the marked turns takes tens of thousands of steps here.
  EXPECT_LT(steps_many, steps_few + steps_few / 2) << steps_few;
}

TEST_F(ContinuationTest, MalformedArmingIsRefusedBeforeAnyRead) {
  // Has no store, so an input that got as far as Locked would come back as a plain error, not as
  // "continuation_invalid".
  Service no_store(ServiceOptions{});
  // In order: nine nodes, a kind with a capital letter, a proposal id that starts with "p-" where
  // the accepted ones start with "gp-", and no nodes.
  const std::vector<ContinuationInput> cases = {
      Input({"1", "2", "3", "4", "5", "6", "7", "8", "9"}),
      Input({"s1"}, "Image"),
      ContinuationInput{"z1", kSession, "ab", "p-1", "image", {"s1"}},
      Input({}),
  };
  for (const ContinuationInput& in : cases) {
    auto armed = no_store.ArmContinuation("u1", in);
    ASSERT_FALSE(armed);
    EXPECT_EQ(ContinuationReason(armed.error()), "continuation_invalid");
    EXPECT_EQ(armed.error().Text(), "暂不能自动继续，请查看本次生成或手动继续");
  }
}

TEST_F(ContinuationTest, ArmingIsIdempotentPerProposal) {
  auto first = ledger_->ArmContinuation("u1", Input({"s2", "s1"}));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->row.id, ContinuationID("u1", "ab", "gp-1"));
  EXPECT_EQ(first->row.id.size(), 48u);
  EXPECT_EQ(first->row.state, "waiting");
  // The same nodes in another order count as the same request. Revision 1 shows that the second
  // call left the row unchanged.
  auto again = ledger_->ArmContinuation("u1", Input({"s1", "s2"}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->row.revision, 1);
  // One proposal keeps the node set it was armed with; a smaller set is a conflict, not an update.
  EXPECT_EQ(ContinuationReason(ledger_->ArmContinuation("u1", Input({"s1"})).error()),
            "continuation_conflict");
  // Uses a new proposal id so that the refusal comes from v1 being a video node and not from the
  // row armed above.
  EXPECT_EQ(ContinuationReason(
                ledger_
                    ->ArmContinuation(
                        "u1", ContinuationInput{"z1", kSession, "ab", "gp-2", "image", {"v1"}})
                    .error()),
            "continuation_target_changed");
  ASSERT_TRUE(ledger_->CancelContinuations("u1", "z1", kSession, false));
  // A cancelled continuation is not revived: the very input that was accepted twice is now
  // refused.
  EXPECT_EQ(ContinuationReason(ledger_->ArmContinuation("u1", Input({"s1", "s2"})).error()),
            "continuation_intent_changed");
}

TEST_F(ContinuationTest, MissingManifestsKeepItWaiting) {
  auto armed = ledger_->ArmContinuation("u1", Input({"s1", "s2", "s3"}));
  ASSERT_TRUE(armed) << armed.error().Text();
  const std::string id = armed->row.id;
  ASSERT_TRUE(
      ledger_->RegisterContinuationManifest("u1", id, {"s1", {{"proposal:gp-1:s1", {"s1"}}}}));
  // Repeating an identical manifest succeeds, so a caller may retry.
  ASSERT_TRUE(
      ledger_->RegisterContinuationManifest("u1", id, {"s1", {{"proposal:gp-1:s1", {"s1"}}}}));
  // Two submissions for one source node carry numbered operation ids, while the single one for s1
  // has none. The output x2 need not be a node of the canvas yet.
  ASSERT_TRUE(ledger_->RegisterContinuationManifest(
      "u1", id, {"s2", {{"proposal:gp-1:s2:0", {"s2"}}, {"proposal:gp-1:s2:1", {"x2"}}}}));
  // A registered manifest is fixed: the same operation with other outputs is refused.
  EXPECT_EQ(
      ContinuationReason(
          ledger_->RegisterContinuationManifest("u1", id, {"s1", {{"proposal:gp-1:s1", {"other"}}}})
              .error()),
      "continuation_conflict");
  // Two submissions of a manifest may not share an output node.
  EXPECT_EQ(
      ContinuationReason(
          ledger_
              ->RegisterContinuationManifest(
                  "u1", id, {"s3", {{"proposal:gp-1:s3:0", {"n"}}, {"proposal:gp-1:s3:1", {"n"}}}})
              .error()),
      "continuation_invalid");
  // A lone submission may not use the numbered form; compare "proposal:gp-1:s1" above.
  EXPECT_EQ(
      ContinuationReason(
          ledger_->RegisterContinuationManifest("u1", id, {"s3", {{"proposal:gp-1:s3:0", {"n"}}}})
              .error()),
      "continuation_invalid");

  auto listed = ledger_->ListContinuations("u1", "z1", kSession);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].row.state, "waiting");
  // Outputs of the two accepted manifests only; "other" and "n" from the refused ones left no
  // trace. Since s3 has no manifest, the state is still "waiting" and the claim below is refused.
  EXPECT_EQ((*listed)[0].node_ids, (std::vector<std::string>{"s1", "s2", "x2"}));
  auto claim = ledger_->ClaimContinuation("u1", id, nullptr);
  ASSERT_FALSE(claim);
  EXPECT_EQ(ContinuationReason(claim.error()), "continuation_waiting");
}

TEST_F(ContinuationTest, TwoConcurrentClaimsMakeOneTurn) {
  auto armed = ledger_->ArmContinuation("u1", Input({"s1"}));
  ASSERT_TRUE(armed) << armed.error().Text();
  const std::string id = armed->row.id;
  ASSERT_TRUE(
      ledger_->RegisterContinuationManifest("u1", id, {"s1", {{"proposal:gp-1:s1", {"s1"}}}}));
  FinishedTask();
  auto listed = ledger_->ListContinuations("u1", "z1", kSession);
  ASSERT_TRUE(listed) << listed.error().Text();
  // The listing finds t1 through the operation id that the manifest and the task share.
  EXPECT_EQ((*listed)[0].task_ids, std::vector<std::string>{"t1"});

  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed.
  std::vector<Result<ContinuationView>> got(2);
  {
    // The jthreads join at the end of this block, so `got` is read only after both claims have
    // returned.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] { got[i] = ledger_->ClaimContinuation("u1", id, nullptr); });
    }
  }
  // The claim that comes second is answered with the claimed row, not with an error.
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().Text();
    EXPECT_EQ(g->row.state, "claimed");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assistant_turns WHERE turn_id = ?", {id}), 1);
  auto turn = ledger_->LoadTurn(nullptr, id);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->state, "open");
  EXPECT_EQ(turn->selected_node_ids, std::vector<std::string>{"s1"});
  EXPECT_EQ(turn->associated_task_ids, std::vector<std::string>{"t1"});
  EXPECT_EQ(turn->revision_before, 3);

  // Only the continuation's own turn verifies it.
  EXPECT_EQ(ContinuationReason(ledger_->VerifyContinuation("u1", id, "ab", kSession).error()),
            "continuation_cancelled");
  ASSERT_TRUE(ledger_->VerifyContinuation("u1", id, id, kSession));
  EXPECT_TRUE(ledger_->ContinuationTurnAllowed(repo_, id));

  // A change of intent stops the running one; the stop is acknowledged once.
  auto stopping = ledger_->StopContinuationsForIntent("u1", "z1", kSession);
  ASSERT_TRUE(stopping) << stopping.error().Text();
  ASSERT_EQ(stopping->size(), 1u);
  // The claimed turn is still open, so the stop goes through "stopping" first; the turn is settled
  // only once the stop is acknowledged. Meanwhile ContinuationTurnAllowed already refuses it.
  EXPECT_EQ((*stopping)[0].row.state, "stopping");
  EXPECT_EQ(ContinuationReason(ledger_->ContinuationTurnAllowed(repo_, id).error()),
            "continuation_cancelled");
  ASSERT_TRUE(ledger_->AcknowledgeContinuationStop("u1", id));
  ASSERT_TRUE(ledger_->AcknowledgeContinuationStop("u1", id));
  EXPECT_EQ(ledger_->LoadTurn(nullptr, id)->state, "settled");
}

TEST_F(ContinuationTest, PendingScanReadsSixteenOutsideItsLimits) {
  for (int i = 0; i < 20; ++i) {
    model::AssistantContinuation c;
    c.id = fmt_id(i);
    c.user_id = "u1";
    c.zadavu_id = "z1";
    c.session_id = kSession;
    c.turn_id = c.id;
    c.state = "waiting";
    c.created_at = c.updated_at = clock_.Now();
    ASSERT_TRUE(sqldb::Insert(*db_, c));
  }
  // Limits of 0 and 65 both fall back to 16 rows, while 20 is used as given.
  EXPECT_EQ(ledger_->PendingContinuations("", 0)->size(), 16u);
  EXPECT_EQ(ledger_->PendingContinuations("", 65)->size(), 16u);
  EXPECT_EQ(ledger_->PendingContinuations("", 20)->size(), 20u);
  // The scan starts after the given id: behind "0017" only "0018" and "0019" are left.
  EXPECT_EQ(ledger_->PendingContinuations(fmt_id(17), 64)->size(), 2u);
}

}  // namespace
}  // namespace zolvex::assistantturns
