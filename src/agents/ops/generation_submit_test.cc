/*
 * Exercises the generation gate from proposal through approval to task admission, then the release
 * of canvas nodes and the storage of orders, with real order rows and a fake domain in place of
 * the workspace. A test edits the domain's canvas JSON, calls a handler or an in-transaction
 * function directly, and then reads both the result and the traces left behind: the admissions and
 * commits the domain recorded, and the order as read back from the journal. Tests of refusals
 * often check those traces too, because a refusal must not leave an order submitted or a task
 * admitted. Where several checks could refuse the same request, the setup keeps the other inputs
 * valid so that the reason points at one check.
 */
#include "agents/ops/generation_submit.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agents/ops/error.h"
#include "agents/ops/generation_orders.h"
#include "agents/ops/generation_propose.h"
#include "agents/ops/generation_test_support.h"
#include "base/kernel/json.h"
#include "store/repository/core/test_store.h"

namespace zolvex::ops {
namespace {

using testing_support::GenerationDomain;

// Falls back to the full error text in angle brackets when the error carries no operation error. A
// mismatch then prints what really happened instead of dereferencing null.
std::string SubmitReason(const zolvex::Error& e) {
  const Error* op = FindOpError(e);
  return op ? op->reason : "<" + e.Text() + ">";
}
std::string SubmitMessage(const zolvex::Error& e) {
  const Error* op = FindOpError(e);
  return op ? op->message : "<" + e.Text() + ">";
}

// Two image nodes with prompts and one model; orders in a real journal.
class GenerationSubmitTest : public repository::StoreTest {
 protected:
  // The canvas revision 7 and the model configuration revision 4 set here are the defaults of
  // Submit below. Changing one without the other makes otherwise valid submissions fail as stale.
  void SetUp() override {
    StoreTest::SetUp();
    store_ = Store(repo_);
    domain_.journal = &repo_;
    domain_.models[""] = {"图片模型", "ch::img", 4, false};
    domain_.doc = R"({"revision":7,"nodes":[{"id":"a","type":"image","metadata":{"prompt":"猫"}},)"
                  R"({"id":"b","type":"image","metadata":{"prompt":"狗"}}],"connections":[]})";
  }
  // Handlers take the context by non-const reference, which a temporary cannot bind to. Taking it
  // by value here lets tests pass Ctx(...) inline, and changes a handler makes to the context are
  // dropped on return.
  static Result<boost::json::value> Call(Handler h, OpContext ctx, std::string_view params) {
    return h(ctx, params);
  }
  // Builds an outside caller whose context borrows the fixture's domain and store, so it must not
  // outlive the test. Tests that repeat a submission pass another op_id, which shows that the
  // repeat is recognised by the order and not by the operation id.
  OpContext Ctx(std::string mode, std::string client = "codex", std::string op_id = "op-1") {
    OpContext ctx;
    ctx.user_id = "u1";
    ctx.domain = &domain_;
    ctx.store = &store_;
    ctx.operation_id = std::move(op_id);
    ctx.caller.kind = std::string(kCallerExternal);
    ctx.caller.client_id = client;
    ctx.caller.approval_mode = std::move(mode);
    return ctx;
  }
  // Proposes a and b as the given caller; the proposal id.
  std::string Propose(OpContext ctx) {
    // EXPECT is used because ASSERT needs a function returning void. A failed proposal therefore
    // yields an empty id, and the test runs on with it unless it checks.
    auto r =
        OpZadavuGenerationPropose(ctx, R"({"zadavuId":"c1","kind":"image","nodeIds":["a","b"]})");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? std::string(r->at("proposalId").as_string()) : "";
  }
  // The revision and configuration a caller claims to have seen. Passing 6 for the revision or 3
  // for the configuration makes the request stale against the fixture's 7 and 4.
  std::string Submit(std::string_view proposal, int64_t revision = 7, int64_t config = 4) {
    return R"({"zadavuId":"c1","proposalId":")" + std::string(proposal) +
           R"(","nodeIds":["a","b"],"expectedRevision":)" + std::to_string(revision) +
           R"(,"expectedModelConfigRevision":)" + std::to_string(config) + "}";
  }
  // A lookup that fails marks the test as failed, while an order that does not exist is a plain
  // nullopt. Tests that dereference the result directly rely on the order being there.
  std::optional<GenerationOrder> Order(std::string_view id) {
    auto o = LookupGenerationOrderInTx(repo_, "u1", id);
    EXPECT_TRUE(o) << o.error().Text();
    return o ? *o : std::nullopt;
  }
  // Changes a prompt but leaves the revision alone. The revision check then still passes, and a
  // refusal has to come from comparing the rebuilt targets with the frozen ones.
  void SetPrompt(std::string_view node, std::string_view prompt) {
    auto doc = ParseJsonObject(domain_.doc);
    for (auto& n : (*doc)["nodes"].as_array()) {
      if (n.at("id").as_string() == node) n.as_object()["metadata"].as_object()["prompt"] = prompt;
    }
    domain_.doc = WriteJson(*doc);
  }

  Store store_;
  GenerationDomain domain_;
};

TEST_F(GenerationSubmitTest, AskModeEndToEnd) {
  const std::string proposal = Propose(Ctx("ask"));
  ASSERT_FALSE(proposal.empty());
  ASSERT_EQ(Order(proposal)->status, "pending");

  // Without a proposal id the message can only show the literal placeholder. The next call names
  // an order, and its message carries the real id, ready to run.
  auto bare = Call(OpGenerationSubmit, Ctx("ask"), R"({"zadavuId":"c1","nodeIds":["a"]})");
  ASSERT_FALSE(bare);
  EXPECT_EQ(SubmitMessage(bare.error()),
            "当前凭据设为「每次问我」，请先在 Zolvex 界面确认或运行 zolvex approve <proposalId> "
            "批准生成单；Agent 自身凭据不能自批");
  auto pending = Call(OpGenerationSubmit, Ctx("ask"), Submit(proposal));
  ASSERT_FALSE(pending);
  EXPECT_EQ(SubmitReason(pending.error()), "generation_approval_required");
  EXPECT_NE(SubmitMessage(pending.error()).find("zolvex approve " + proposal + " "),
            std::string::npos);
  EXPECT_TRUE(domain_.admitted.empty());

  // The owner's approval submits in the same step: it admits the targets under the operation id
  // "approve:" plus the proposal id and leaves the order submitted, with no further call from the
  // agent.
  auto approved = ApproveExternalGenerationOrderInTx(repo_, &domain_, "u1", proposal, "owner");
  ASSERT_TRUE(approved) << approved.error().Text();
  ASSERT_EQ(domain_.admitted.size(), 1u);
  EXPECT_EQ(domain_.admitted[0].operation_id, "approve:" + proposal);
  const boost::json::value task_ids = approved->at("taskIds");
  std::optional<GenerationOrder> order = Order(proposal);
  EXPECT_EQ(order->status, "submitted");
  EXPECT_TRUE(order->IsOwnerConfirmed());

  // The agent's submission after approval is answered from the stored order. It returns the same
  // task ids under a new operation id, and the count of admissions stays at one.
  auto replay = Call(OpGenerationSubmit, Ctx("ask", "codex", "op-2"), Submit(proposal));
  ASSERT_TRUE(replay) << replay.error().Text();
  EXPECT_EQ(replay->at("taskIds"), task_ids);
  EXPECT_EQ(domain_.admitted.size(), 1u);
  // Approving again returns the stored outcome and admits nothing.
  auto again = ApproveExternalGenerationOrderInTx(repo_, &domain_, "u1", proposal, "owner");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("taskIds"), task_ids);
  EXPECT_EQ(domain_.admitted.size(), 1u);
}

TEST_F(GenerationSubmitTest, ProposalRecordsThePricedOrderAndSaysHowItIsApproved) {
  OpContext ask = Ctx("ask");
  auto r = OpZadavuGenerationPropose(ask, R"({"zadavuId":"c1","kind":"image","nodeIds":["a"]})");
  ASSERT_TRUE(r) << r.error().Text();
  const std::string id(r->at("proposalId").as_string());
  EXPECT_EQ(r->at("nextAction").at("approval"), "owner-required");
  // In ask mode the next step is a command for the owner, while in caller mode below it is the
  // submit operation the agent may call itself.
  EXPECT_EQ(r->at("nextAction").at("operation").as_string(), "zolvex approve " + id);
  EXPECT_EQ(r->at("source").at("zadavuRevision"), 7);
  // The single target has no price, so it is counted as unknown instead of being silently added as
  // zero.
  EXPECT_EQ(r->at("estimate").at("unknown"), 1);
  EXPECT_EQ(r->at("targets").at(0).at("estimate").at("basis"), "找不到这个模型，暂无价格");
  EXPECT_EQ(Order(id)->targets.size(), 1u);
  OpContext caller = Ctx("caller");
  auto own =
      OpZadavuGenerationPropose(caller, R"({"zadavuId":"c1","kind":"image","nodeIds":["a"]})");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->at("nextAction").at("operation"), "zadavu.generation.submit");
  OpContext reader = Ctx("caller");
  // A read-only caller still gets the proposal, but nothing is recorded, so there is no order to
  // approve and no next action to offer.
  reader.caller.read_only = true;
  auto read =
      OpZadavuGenerationPropose(reader, R"({"zadavuId":"c1","kind":"image","nodeIds":["a"]})");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->as_object().contains("order"));
  EXPECT_FALSE(read->as_object().contains("nextAction"));
  // Two rows stand for the ask and the caller proposals. The read-only one would have made it
  // three.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 2);
  // References that are not ready refuse the proposal.
  domain_.doc =
      R"({"revision":7,"nodes":[{"id":"a","type":"image","metadata":{"prompt":"猫","content":"a.png"}},)"
      R"({"id":"b","type":"image","metadata":{"prompt":"狗"}}],"connections":[{"fromNodeId":"a","toNodeId":"b"}]})";
  auto blocked =
      OpZadavuGenerationPropose(ask, R"({"zadavuId":"c1","kind":"image","nodeIds":["a","b"]})");
  ASSERT_FALSE(blocked);
  // The connection makes a a reference of b. The details keep the two roles apart: a is what is
  // not ready, although it has content, and b is what has to wait for it.
  EXPECT_EQ(FindOpError(blocked.error())->details,
            boost::json::parse(R"({"unreadyNodeIds":["a"],"blockedNodeIds":["b"]})").as_object());
}

TEST_F(GenerationSubmitTest, ApprovalRefusesAChangedCanvasAndLeavesTheOrderPending) {
  const std::string proposal = Propose(Ctx("ask"));
  auto doc = ParseJsonObject(domain_.doc);
  (*doc)["revision"] = 8;
  // The nodes are identical and just the revision moves from 7 to 8. That alone refuses the
  // approval, even though the targets would still match.
  domain_.doc = WriteJson(*doc);
  auto refused = ApproveExternalGenerationOrderInTx(repo_, &domain_, "u1", proposal, "owner");
  ASSERT_FALSE(refused);
  EXPECT_EQ(SubmitReason(refused.error()), "revision_conflict");
  EXPECT_EQ(SubmitMessage(refused.error()), "画布已变化，请重新生成提议后再批准");
  // A refused approval leaves the order pending, which is what allows the same order to be tried
  // again below.
  EXPECT_EQ(Order(proposal)->status, "pending");
  EXPECT_TRUE(domain_.admitted.empty());

  (*doc)["revision"] = 7;
  // The revision goes back to 7 first, so that the changed prompt of b is the one difference left.
  // Approval reports it as production_changed, whereas a caller's own submission reports
  // generation_targets_changed.
  domain_.doc = WriteJson(*doc);
  SetPrompt("b", "狼");
  auto changed = ApproveExternalGenerationOrderInTx(repo_, &domain_, "u1", proposal, "owner");
  ASSERT_FALSE(changed);
  EXPECT_EQ(SubmitReason(changed.error()), "production_changed");
  auto unknown = ApproveExternalGenerationOrderInTx(repo_, &domain_, "u1", "gp-none", "owner");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(SubmitMessage(unknown.error()), "生成单不存在: gp-none");
}

TEST_F(GenerationSubmitTest, CallerModeSubmitsItsOwnOrderOnceTheTargetsHold) {
  const std::string proposal = Propose(Ctx("caller"));
  SetPrompt("a", "老虎");
  auto changed = Call(OpGenerationSubmit, Ctx("caller"), Submit(proposal));
  ASSERT_FALSE(changed);
  EXPECT_EQ(SubmitReason(changed.error()), "generation_targets_changed");
  EXPECT_EQ(SubmitMessage(changed.error()), "画布上的生成参数已变化，请重新读取生成提议");
  // Restoring the text is enough to make the order valid again, since the targets are compared by
  // what they contain and not by whether the node was edited in between.
  SetPrompt("a", "猫");

  // A submission against an order must state both revisions. Here the model configuration revision
  // is left out, and the request is refused instead of being filled in with the current value.
  auto no_config = Call(OpGenerationSubmit, Ctx("caller"),
                        R"({"zadavuId":"c1","proposalId":")" + proposal +
                            R"(","nodeIds":["a"],"expectedRevision":7})");
  ASSERT_FALSE(no_config);
  EXPECT_EQ(SubmitReason(no_config.error()), "generation_snapshot_required");
  auto stale = Call(OpGenerationSubmit, Ctx("caller"), Submit(proposal, 6));
  ASSERT_FALSE(stale);
  EXPECT_EQ(SubmitReason(stale.error()), "revision_conflict");
  // The canvas revision is right and the configuration is 3 against 4, so the refusal belongs to
  // the model configuration alone.
  auto config = Call(OpGenerationSubmit, Ctx("caller"), Submit(proposal, 7, 3));
  ASSERT_FALSE(config);
  EXPECT_EQ(SubmitReason(config.error()), "generation_config_changed");

  // The same order goes through after four refusals, which shows that a refused attempt does not
  // use it up.
  auto done = Call(OpGenerationSubmit, Ctx("caller"), Submit(proposal));
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->at("orderId").as_string(), proposal);
  EXPECT_EQ(done->at("approvalMode"), "caller");
  std::optional<GenerationOrder> order = Order(proposal);
  EXPECT_EQ(order->status, "submitted");
  EXPECT_EQ(order->approved_by, "caller:codex");
  // An order can be submitted without being confirmed by the owner. The approver "caller:codex"
  // records that the agent approved it under its own mode, and rules that need the owner's consent
  // must not accept it.
  EXPECT_FALSE(order->IsOwnerConfirmed());
  EXPECT_EQ(order->task_ids.size(), 2u);
}

TEST_F(GenerationSubmitTest, CallerModeCannotSelfApproveAnotherClientsOrAnAskOrder) {
  // This order was proposed in ask mode, so it needs the owner. Neither of the freer modes, caller
  // or auto, lets a different client submit it.
  const std::string asked = Propose(Ctx("ask", "other-agent"));
  for (const std::string mode : {"caller", "auto"}) {
    auto refused = Call(OpGenerationSubmit, Ctx(mode), Submit(asked));
    ASSERT_FALSE(refused) << mode;
    EXPECT_EQ(SubmitReason(refused.error()), "generation_approval_required") << mode;
    EXPECT_NE(SubmitMessage(refused.error()).find(asked), std::string::npos);
  }
  // Here the order was proposed in caller mode, and the other client is the one remaining
  // difference. Permission to approve one's own orders does not extend to those of another client.
  const std::string foreign = Propose(Ctx("caller", "other-agent"));
  auto refused = Call(OpGenerationSubmit, Ctx("caller"), Submit(foreign));
  ASSERT_FALSE(refused);
  EXPECT_EQ(SubmitReason(refused.error()), "generation_approval_required");
  EXPECT_TRUE(domain_.admitted.empty());
  EXPECT_EQ(Order(asked)->status, "pending");
}

TEST_F(GenerationSubmitTest, GateRefusals) {
  // Neither an outside caller nor an assistant turn is set, so no kind of approval can apply and
  // the request is refused for lack of authorisation.
  OpContext manual;
  manual.user_id = "u1";
  manual.domain = &domain_;
  auto unauthorised = OpGenerationSubmit(manual, R"({"zadavuId":"c1","nodeIds":[]})");
  ASSERT_FALSE(unauthorised);
  EXPECT_EQ(SubmitReason(unauthorised.error()), "production_authorization_required");

  std::string nine = R"({"zadavuId":"c1","nodeIds":["a","a","a","a","a","a","a","a","a"]})";
  auto batch = Call(OpGenerationSubmit, Ctx("auto"), nine);
  ASSERT_FALSE(batch);
  EXPECT_EQ(SubmitReason(batch.error()), "invalid_batch");

  // Mode auto without an order still needs an operation id. The order recorded further down takes
  // its name from it: op-9 becomes go-op-9.
  auto no_op =
      Call(OpGenerationSubmit, Ctx("auto", "codex", ""), R"({"zadavuId":"c1","nodeIds":["a"]})");
  ASSERT_FALSE(no_op);
  EXPECT_EQ(SubmitReason(no_op.error()), "generation_snapshot_required");

  auto missing = Call(OpGenerationSubmit, Ctx("auto"), Submit("gp-missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(SubmitReason(missing.error()), "generation_order_not_found");

  // In auto mode the revisions may be left out, as the accepted call below shows, but one that is
  // given must be valid. Zero counts as invalid and not as absent.
  auto bad_auto = Call(OpGenerationSubmit, Ctx("auto"),
                       R"({"zadavuId":"c1","nodeIds":["a"],"expectedRevision":0})");
  ASSERT_FALSE(bad_auto);
  EXPECT_EQ(SubmitMessage(bad_auto.error()),
            "expectedRevision 和 expectedModelConfigRevision 无效");

  // Mode auto without an order admits and records a new "go-" order.
  auto fresh = Call(OpGenerationSubmit, Ctx("auto", "codex", "op-9"),
                    R"({"zadavuId":"c1","nodeIds":["a"]})");
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->at("orderId"), "go-op-9");
  EXPECT_EQ(Order("go-op-9")->status, "submitted");

  // The optional kind is a check on the caller's intent: asking for video on an image node is
  // refused and does not convert the node.
  auto kind = Call(OpGenerationSubmit, Ctx("auto", "codex", "op-10"),
                   R"({"zadavuId":"c1","nodeIds":["a"],"kind":"video"})");
  ASSERT_FALSE(kind);
  EXPECT_EQ(SubmitReason(kind.error()), "generation_kind_mismatch");
}

TEST_F(GenerationSubmitTest, TurnCallersNeedTheAuthorisedAdmission) {
  OpContext turn;
  turn.user_id = "u1";
  turn.domain = &domain_;
  // A turn id moves the call from the outside path to the assistant path, which needs the domain's
  // authorised admission. Without that capability the request is refused as unavailable, unlike
  // the manual context above, which is refused as unauthorised.
  turn.turn_id = "ab12";
  auto r = OpGenerationSubmit(turn, R"({"zadavuId":"c1","nodeIds":["a"],"expectedRevision":1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(SubmitReason(r.error()), "generation_unavailable");
  EXPECT_EQ(SubmitMessage(r.error()), "当前工作区不能自动执行制作");
}

TEST_F(GenerationSubmitTest, RegenerationRequestInAskModeWaitsForTheOwner) {
  const std::string proposal = Propose(Ctx("ask"));
  // The order covers a and b, and the request names a alone. An order cannot be regenerated in
  // part, because the owner would be approving something other than what was proposed.
  auto scope = Call(OpGenerationRegenerate, Ctx("ask"),
                    R"({"zadavuId":"c1","proposalId":")" + proposal + R"(","nodeIds":["a"]})");
  ASSERT_FALSE(scope);
  EXPECT_EQ(SubmitReason(scope.error()), "generation_scope_mismatch");
  // In ask mode this succeeds without submitting anything. It marks the stored order as a
  // regeneration and leaves it pending for the owner.
  auto r = Call(OpGenerationRegenerate, Ctx("ask"), Submit(proposal));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->at("status"), "pending_approval");
  EXPECT_EQ(r->at("regenerate"), true);
  EXPECT_EQ(r->at("nextAction").at("operation").as_string(), "zolvex approve " + proposal);
  EXPECT_TRUE(domain_.admitted.empty());
  std::optional<GenerationOrder> order = Order(proposal);
  EXPECT_EQ(order->status, "pending");
  EXPECT_TRUE(order->regenerate);
  // The approval function takes no regenerate argument, so the mark on the order is the one thing
  // that carries the request over to the admission checked below.
  auto approved = ApproveExternalGenerationOrderInTx(repo_, &domain_, "u1", proposal, "ui");
  ASSERT_TRUE(approved) << approved.error().Text();
  ASSERT_EQ(domain_.admitted.size(), 1u);
  EXPECT_TRUE(domain_.admitted[0].regenerate);
  auto replay = Call(OpGenerationRegenerate, Ctx("ask", "codex", "op-3"), Submit(proposal));
  ASSERT_TRUE(replay) << replay.error().Text();
  EXPECT_EQ(replay->at("taskIds"), approved->at("taskIds"));
}

TEST_F(GenerationSubmitTest, OrderListingFiltersAndPages) {
  OpContext reader;
  reader.user_id = "u1";
  reader.store = &store_;
  // Status names are matched with case. "Pending" is an error, while "approved" below is a known
  // status that happens to match no order.
  auto bad = OpGenerationOrderList(reader, R"({"status":"Pending"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(SubmitReason(bad.error()), "invalid_status");
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(Propose(Ctx("ask")));
    // Moving the clock gives the orders distinct times. Without that, the newest-first order the
    // page check relies on would not be determined by time.
    clock_.Advance(std::chrono::seconds(1));
  }
  auto approved = OpGenerationOrderList(reader, R"({"status":"approved"})");
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->at("total"), 0);
  // Newest first, the five orders fall into pages of two as ids[4] and ids[3], then ids[2] and
  // ids[1], then ids[0]. Page 2 is the middle pair, and the total still counts all five.
  auto page = OpGenerationOrderList(reader, R"({"page":2,"pageSize":2,"zadavuId":"c1"})");
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->at("total"), 5);
  const auto& orders = page->at("orders").as_array();
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].at("proposalId").as_string(), ids[2]);
  EXPECT_EQ(orders[1].at("proposalId").as_string(), ids[1]);
  // Out-of-range paging is clamped instead of refused: a size of 500 becomes 100 and page 0
  // becomes page 1.
  auto capped = OpGenerationOrderList(reader, R"({"pageSize":500,"page":0})");
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->at("pageSize"), 100);
  EXPECT_EQ(capped->at("page"), 1);
  OpContext no_store;
  auto unavailable = OpGenerationOrderList(no_store, "{}");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(SubmitReason(unavailable.error()), "op_store_unavailable");
}

// ---- Node release

class GenerationReleaseTest : public ::testing::Test {
 protected:
  // Three cases on one canvas: n is linked to a task that exists, free has no task link, and other
  // is linked to t9, which is not registered with the domain.
  void SetUp() override {
    domain_.doc =
        R"({"revision":3,"nodes":[{"id":"n","type":"image","content":"old.png","metadata":{"content":"old.png",)"
        R"("taskId":"t1","status":"ready","taskStatus":"succeeded","error":"x","retryOf":"t0"}},)"
        R"({"id":"free","type":"image","metadata":{"status":"ready"}},)"
        R"({"id":"other","type":"image","metadata":{"taskId":"t9","status":"loading"}}]})";
    model::Task t1;
    t1.id = "t1";
    domain_.tasks["t1"] = t1;
  }
  // Only the node id is filled in; the tests here pick nodes by it and leave the other target
  // fields at their defaults.
  std::vector<GenerationTarget> Targets(std::initializer_list<std::string> ids) {
    std::vector<GenerationTarget> out;
    for (const std::string& id : ids) {
      GenerationTarget t;
      t.node_id = id;
      out.push_back(t);
    }
    return out;
  }
  // The parsed document is kept in a local so the loop does not run over a destroyed temporary. An
  // unknown id gives an empty object, on which a later at() throws and fails the test.
  boost::json::object Node(std::string_view id) {
    const boost::json::object doc = *ParseJsonObject(domain_.doc);
    for (const auto& n : doc.at("nodes").as_array()) {
      if (n.at("id").as_string() == id) return n.as_object();
    }
    return {};
  }
  GenerationDomain domain_;
};

TEST_F(GenerationReleaseTest, FailedVariantRefusesASucceededTask) {
  // The first field is the phase and the second says how a retry is treated. A finished result
  // that needs confirmation is out of reach for the failed variant, while the ended variant
  // further down accepts it.
  domain_.outcomes["t1"] = {"ready", "confirm", "", ""};
  auto refused = ReleaseFailedGenerationNodes(&domain_, "u1", "c1", Targets({"n"}));
  ASSERT_FALSE(refused);
  const Error* e = FindOpError(refused.error());
  EXPECT_EQ(e->reason, "generation_task_exists");
  EXPECT_EQ(e->message, "节点已关联生成任务，请先查询原任务；需要另做一份时请新建节点");
  EXPECT_EQ(e->details.at("taskOutcome").at("phase"), "ready");
  EXPECT_EQ(e->details.at("nodeId"), "n");
  EXPECT_EQ(domain_.commits, 0);
}

TEST_F(GenerationReleaseTest, FailedVariantReleasesARetriableFailure) {
  domain_.outcomes["t1"] = {"failed", "allowed", "", ""};
  ASSERT_TRUE(ReleaseFailedGenerationNodes(&domain_, "u1", "c1", Targets({"n", "free"})));
  const boost::json::object meta = Node("n").at("metadata").as_object();
  // Every link key must go. One left behind, such as taskId, would keep the node tied to the old
  // task and get the next release or submission refused.
  for (std::string_view key : GenerationTaskMetadataKeys()) EXPECT_FALSE(meta.contains(key)) << key;
  EXPECT_EQ(meta.at("status"), "idle");
  // Releasing a failure drops the link but keeps the earlier picture, so a failed retry does not
  // cost the user the result they had.
  EXPECT_EQ(meta.at("content"), "old.png");
  // This target has no task link, so the failed variant leaves its status alone. The ended variant
  // below resets the same node to idle.
  EXPECT_EQ(Node("free").at("metadata").at("status"), "ready");
  EXPECT_EQ(Node("other").at("metadata").at("status"), "loading");
  EXPECT_EQ(GenerationTaskMetadataKeys().size(), 36u);
}

TEST_F(GenerationReleaseTest, EndedVariantClearsResultsAndRefusesBlockedFailures) {
  // Even the wider ended variant stops at a failure marked as blocked.
  domain_.outcomes["t1"] = {"failed", "blocked", "", ""};
  auto blocked = ReleaseEndedGenerationNodes(&domain_, "u1", "c1", Targets({"n"}));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(SubmitReason(blocked.error()), "generation_task_exists");
  domain_.outcomes["t1"] = {"ready", "confirm", "", ""};
  ASSERT_TRUE(ReleaseEndedGenerationNodes(&domain_, "u1", "c1", Targets({"n", "free"})));
  // One commit covers two released nodes, and the refused call before it added none.
  EXPECT_EQ(domain_.commits, 1);
  EXPECT_EQ(Node("n").at("metadata").at("status"), "idle");
  EXPECT_EQ(Node("free").at("metadata").at("status"), "idle");
}

TEST_F(GenerationReleaseTest, LinkedNodesWithoutATaskOrStillSubmittingAreRefused) {
  // The node names task t9, which cannot be found. A link that cannot be resolved is refused,
  // since nothing shows that the old generation has ended.
  auto loading = ReleaseFailedGenerationNodes(&domain_, "u1", "c1", Targets({"other"}));
  ASSERT_FALSE(loading);
  EXPECT_EQ(SubmitReason(loading.error()), "generation_task_exists");
  domain_.doc =
      R"({"revision":1,"nodes":[{"id":"s","type":"image","metadata":{"taskId":"t1","generationSubmissionState":"submitting"}},)"
      R"({"id":"l","type":"image","metadata":{"status":"loading"}}]})";
  // The linked task reports a failure that may be retried, which would normally release the node.
  // The submission state "submitting" on s overrides that, and l is refused for its loading status
  // although it names no task.
  domain_.outcomes["t1"] = {"failed", "allowed", "", ""};
  EXPECT_FALSE(ReleaseFailedGenerationNodes(&domain_, "u1", "c1", Targets({"s"})));
  EXPECT_FALSE(ReleaseFailedGenerationNodes(&domain_, "u1", "c1", Targets({"l"})));
  // A free node and nothing changed: no commit.
  EXPECT_TRUE(ReleaseFailedGenerationNodes(&domain_, "u1", "c1", Targets({"nowhere"})));
  // None of the four calls commits: three are refused, and the last finds no matching node and has
  // nothing to write.
  EXPECT_EQ(domain_.commits, 0);
}

TEST_F(GenerationSubmitTest, OutsideSubmissionReleasesTheNodesFirst) {
  // Makes the test domain release the nodes as part of admission. The finished task on a then
  // refuses an ordinary submission, and no admission is recorded.
  domain_.release_before_admission = true;
  domain_.doc =
      R"({"revision":7,"nodes":[{"id":"a","type":"image","metadata":{"prompt":"猫","taskId":"t1","status":"ready"}}]})";
  model::Task t1;
  t1.id = "t1";
  domain_.tasks["t1"] = t1;
  domain_.outcomes["t1"] = {"ready", "confirm", "", ""};
  auto r = Call(OpGenerationSubmit, Ctx("auto"), R"({"zadavuId":"c1","nodeIds":["a"]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(SubmitReason(r.error()), "generation_task_exists");
  EXPECT_TRUE(domain_.admitted.empty());
}

// ---- Orders in the journal

TEST_F(GenerationSubmitTest, OrderRowsLiveUnderTheirReservedIds) {
  GenerationOrder order;
  // Ids are trimmed before they are stored, so " p1 " and "p1" name the same row. Without this, a
  // stray space could create a second order for one proposal.
  order.proposal_id = " p1 ";
  order.zadavu_id = " c1 ";
  order.status = "pending";
  ASSERT_TRUE(UpsertGenerationOrderInTx(repo_, "u1", order));
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM agent_op_records WHERE op_id = 'generation-order:p1' AND "
            "op = 'zadavu.generation.order' AND status = 'order:pending' AND payload_hash = 'c1'"),
      1);
  // Saving again under the same id changes the existing row; the count of one below would
  // otherwise be two.
  order.status = "submitted";
  ASSERT_TRUE(UpsertGenerationOrderInTx(repo_, "u1", order));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 1);
  EXPECT_EQ(Order("p1")->status, "submitted");

  // With no proposal id the order id takes its place. With neither, as in the next case, there is
  // no key to store the row under, and the write fails as an internal error.
  GenerationOrder by_order_id;
  by_order_id.order_id = "o1";
  ASSERT_TRUE(UpsertGenerationOrderInTx(repo_, "u1", by_order_id));
  EXPECT_EQ(Order("o1")->proposal_id, "o1");

  auto nameless = UpsertGenerationOrderInTx(repo_, "u1", GenerationOrder{});
  ASSERT_FALSE(nameless);
  EXPECT_EQ(FindOpError(nameless.error())->code, kInternal);

  // An operation's own row under the reserved id is neither read nor
  // overwritten as an order.
  Exec(
      "INSERT INTO agent_op_records (user_id, op_id, op, payload_hash, status, result_json, "
      "turn_id, caller_kind, client_id, client_label, created_at, updated_at) VALUES "
      "('u1', 'generation-order:x', 'zadavu.node.update', 'h', 'succeeded', '{\"ok\":1}', '', '', "
      "'', '', '2026-01-01 00:00:00', '2026-01-01 00:00:00')");
  // The row exists, but its op is not the order operation, so the lookup succeeds with no order
  // instead of trying to decode someone else's result.
  EXPECT_FALSE(Order("x").has_value());
  GenerationOrder x;
  x.proposal_id = "x";
  EXPECT_FALSE(UpsertGenerationOrderInTx(repo_, "u1", x));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records WHERE op_id = 'generation-order:x' AND "
                  "result_json = '{\"ok\":1}'"),
            1);

  auto blank = LookupOrderForApprovalInDB(repo_, "u1", " ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(SubmitReason(blank.error()), "missing_proposal_id");
}

TEST_F(GenerationSubmitTest, DamagedRowsAreSkippedByPagesButCounted) {
  Propose(Ctx("ask"));
  // The op and status are those of a real pending order, but the JSON is cut short, so the row is
  // found by queries and fails when decoded.
  Exec(
      "INSERT INTO agent_op_records (user_id, op_id, op, payload_hash, status, result_json, "
      "turn_id, caller_kind, client_id, client_label, created_at, updated_at) VALUES "
      "('u1', 'generation-order:bad', 'zadavu.generation.order', 'c1', 'order:pending', '{', '', "
      "'', '', '', '2026-01-01 00:00:00', '2026-01-01 00:00:00')");
  auto page = ListGenerationOrdersPage(repo_, "u1", GenerationOrderQuery{});
  ASSERT_TRUE(page);
  // The total comes to two while the page holds one order, so a page can be shorter than its total
  // suggests. Looking up the damaged order by id is an error, not a missing order.
  EXPECT_EQ(page->total, 2);
  EXPECT_EQ(page->orders.size(), 1u);
  EXPECT_FALSE(LookupGenerationOrderInTx(repo_, "u1", "bad"));
}

TEST_F(GenerationSubmitTest, MarkSubmittedCreatesOrCompletesTheOrder) {
  // No order exists under this id, so one is built from the submission. The turn caller and the
  // ask mode are filled in here, and the model name is resolved through the domain from the key
  // ch::img.
  GenerationSubmission s;
  s.proposal_id = "gp-new";
  s.kind = "image";
  s.node_ids = {"a"};
  GenerationTarget t;
  t.node_id = "a";
  t.kind = "image";
  t.model_key = "ch::img";
  s.targets = {t};
  s.admission = boost::json::parse(R"({"taskIds":["t1"]})");
  s.approver = "ui";
  ASSERT_TRUE(MarkGenerationOrderSubmittedInTx(repo_, &domain_, "u1", "c1", "turn1", s));
  std::optional<GenerationOrder> order = Order("gp-new");
  EXPECT_EQ(order->caller_kind, "assistant");
  EXPECT_EQ(order->caller_client, "assistant-host");
  EXPECT_EQ(order->approval_mode, "ask");
  EXPECT_EQ(order->model, "图片模型");
  EXPECT_EQ(order->task_ids, std::vector<std::string>({"t1"}));
  EXPECT_TRUE(order->IsOwnerConfirmed());
  // The admission is changed in place: the order id is added to it, so the caller can return it as
  // the result.
  EXPECT_EQ(s.admission.at("orderId"), "gp-new");

  const std::string proposal = Propose(Ctx("ask"));
  const std::optional<GenerationOrder> before = Order(proposal);
  // This submission carries no targets or nodes of its own. Completing an existing order must keep
  // the targets and revision frozen at proposal time and add just the outcome, the approver and
  // the turn.
  GenerationSubmission again;
  again.proposal_id = proposal;
  again.admission = boost::json::parse(R"({"taskIds":["t2"]})");
  again.approver = "owner";
  ASSERT_TRUE(MarkGenerationOrderSubmittedInTx(repo_, &domain_, "u1", "c1", "turn2", again));
  const std::optional<GenerationOrder> after = Order(proposal);
  EXPECT_EQ(after->target_views, before->target_views);
  EXPECT_EQ(after->zadavu_revision, 7);
  EXPECT_EQ(after->source_turn_id, "turn2");
  EXPECT_EQ(after->status, "submitted");
}

TEST(GenerationAuthorizationTest, SamePlanAndOwnerConfirmation) {
  GenerationTarget a, b;
  a.node_id = "a";
  b.node_id = "b";
  GenerationAuthorization x{"t", "p", {a, b}};
  // The same two targets in another order make a different plan, because the comparison goes
  // position by position.
  GenerationAuthorization y{"t", "p", {b, a}};
  EXPECT_FALSE(x.SamePlan(y));
  EXPECT_TRUE(x.SamePlan(GenerationAuthorization{"t", "p", {a, b}}));
  GenerationOrder o;
  o.status = "submitted";
  // The approver is trimmed before it is compared. Confirmation needs both a recognised approver
  // and the submitted status, as the two refusals below show by breaking one at a time.
  o.approved_by = " owner ";
  EXPECT_TRUE(o.IsOwnerConfirmed());
  o.approved_by = "caller:codex";
  EXPECT_FALSE(o.IsOwnerConfirmed());
  o.approved_by = "ui";
  o.status = "pending";
  EXPECT_FALSE(o.IsOwnerConfirmed());
}

TEST(ProductionTaskTest, APromptOneSpaceApartIsRefused) {
  GenerationTarget t;
  t.node_id = "n";
  t.kind = "image";
  t.prompt = "猫";
  model::Task task;
  task.project_id = "c1";
  task.type = "zadavu_image";
  task.prompt = "猫";
  boost::json::object input;
  // The target hash stored in the task's input still matches after the prompt is altered below.
  // The refusal therefore has to come from comparing the prompt itself, with no trimming of the
  // trailing space.
  input["metadata"] =
      boost::json::object{{"assistantProductionTargetHash", ProductionTargetHash(t)}};
  task.input_json = WriteJson(input);
  EXPECT_TRUE(ValidateProductionTask(task, "c1", t));
  task.prompt = "猫 ";
  auto refused = ValidateProductionTask(task, "c1", t);
  ASSERT_FALSE(refused);
  EXPECT_EQ(SubmitReason(refused.error()), "production_task_changed");
}

}  // namespace
}  // namespace zolvex::ops
