// Generation orders through the service's own registry: a real journal, the
// canvas store and the saved model configuration.
#include "agents/ops/generation_orders.h"

#include <gtest/gtest.h>

#include "agents/assistantturns/error.h"
#include "agents/assistantturns/ledger.h"
#include "agents/ops/error.h"
#include "agents/ops/registry.h"
#include "app/app/assistant_flows_test_support.h"
#include "app/app/generation_road.h"
#include "app/app/operation_session.h"
#include "app/app/service_test_support.h"
#include "base/kernel/json.h"
#include "tasks/task/create_request.h"
#include "tasks/task/service.h"

namespace zolvex::app {
namespace {

// The assistant's turn scope, which lets every operation through.
class WholeScope final : public ops::Authorizer {
 public:
  Status Allows(std::string_view, std::string_view) const override { return Ok(); }
  bool Visible(std::string_view) const override { return true; }
};

// These tests share one store: svc_ writes through it, and Count, canvas() and
// ListGenerationOrdersInDB read it back directly, so a refusal is checked by the rows it leaves as
// well as by its error. Every test starts from one channel, c1, with one image model and one
// canvas, z1, with one idle node, a.
class GenerationOrdersTest : public testsupport::AppServiceTest {
 protected:
  void SetUp() override {
    AppServiceTest::SetUp();
    // Later expectations need admitted nodes to stay "loading", so the service is made with
    // WithoutDispatcher.
    svc_ = Make(WithoutDispatcher);
    flows_ = std::make_unique<testsupport::AssistantFlows>(*svc_, diagnostics(), repo_);
    // A model is addressed as channel id and model name joined by "::", so "c1::img" resolves to
    // model "img" on this channel. The key is a distinctive string because tests search the stored
    // task inputs for it.
    const std::string channel =
        R"({"id":"c1","name":"One","baseUrl":"http://127.0.0.1:9/v1","apiKey":"sk-local-7731",)"
        R"("enabled":true,"models":["img"],)"
        R"("modelProfiles":[{"model":"img","capability":"image"}]})";
    Status saved = SaveLocalModelConfig(R"({"imageModel":"c1::img","channels":[)" + channel + "]}");
    ASSERT_TRUE(saved) << saved.error().Text();
    // Node a has a prompt but no status, task id or storage key, so the first submission for it
    // meets no generation already in progress.
    json::object doc{
        {"id", "z1"},
        {"title", "镜头"},
        {"revision", 0},
        {"nodes",
         json::array{json::object{
             {"id", "a"}, {"type", "image"}, {"metadata", json::object{{"prompt", "猫"}}}}}},
        {"connections", json::array{}}};
    ASSERT_TRUE(canvas().UpsertUserZadavuProject("u1", WriteJson(doc)));
  }
  // Builds a request from an external caller acting for u1, the owner of the canvas. Approval
  // mode, client and operation id are what the tests vary; turn_id stays unset, which separates
  // these requests from the assistant's own.
  ops::Request Outside(std::string op, std::string params, std::string mode,
                       std::string client = "codex", std::string op_id = "") {
    ops::Request r;
    r.op = std::move(op);
    r.op_id = std::move(op_id);
    r.user_id = "u1";
    r.params = std::move(params);
    r.caller.kind = std::string(ops::kCallerExternal);
    r.caller.client_id = std::move(client);
    r.caller.approval_mode = std::move(mode);
    return r;
  }
  // Success becomes "<ok>" and an error that is not an ops::Error becomes its full text, so a
  // failed comparison in a test prints what really came back instead of an empty reason.
  std::string Reason(const Result<ops::OpResult>& r) {
    if (r) return "<ok>";
    const ops::Error* e = ops::FindOpError(r.error());
    return e ? e->reason : r.error().Text();
  }
  // Declared before flows_, which is built from *svc_: members are destroyed in reverse order, so
  // the flows go before the service they use.
  std::unique_ptr<Application> svc_;
  std::unique_ptr<testsupport::AssistantFlows> flows_;
};

TEST_F(GenerationOrdersTest, OutsideProposalIsRecordedAndWaitsForTheOwner) {
  ops::Registry& registry = svc_->OperationRegistry();
  // In mode "ask" a proposal succeeds without starting anything: the answer carries an id and says
  // the owner must approve.
  auto proposed = registry.Execute(Outside(
      "zadavu.generation.propose", R"({"zadavuId":"z1","kind":"image","nodeIds":["a"]})", "ask"));
  ASSERT_TRUE(proposed) << proposed.error().Text();
  const std::string id(proposed->result.at("proposalId").as_string());
  EXPECT_EQ(proposed->result.at("nextAction").at("approval"), "owner-required");
  // An order lives in the operation journal as a row of its own: op_id is "generation-order:" plus
  // the proposal id, the status carries an "order:" prefix, and payload_hash holds the canvas id,
  // here z1.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records WHERE op_id = ? AND status = "
                  "'order:pending' AND payload_hash = 'z1'",
                  {"generation-order:" + id}),
            1);

  // The same client submits the same node without naming its proposal. A pending order gives no
  // permission by itself, so mode "ask" still refuses.
  auto bare = registry.Execute(Outside(
      "zadavu.generation.submit", R"({"zadavuId":"z1","nodeIds":["a"]})", "ask", "codex", "op-1"));
  EXPECT_EQ(Reason(bare), "generation_approval_required");

  // Another client in mode caller may not run the owner's pending order.
  const std::string submit =
      R"({"zadavuId":"z1","proposalId":")" + id + R"(","nodeIds":["a"],"expectedRevision":)" +
      std::to_string(proposed->result.at("source").at("zadavuRevision").as_int64()) +
      R"(,"expectedModelConfigRevision":)" +
      std::to_string(proposed->result.at("source").at("modelConfigRevision").as_int64()) + "}";
  auto foreign =
      registry.Execute(Outside("zadavu.generation.submit", submit, "caller", "other", "op-2"));
  // The parameters name the real proposal with the revisions it was made from, so a stale revision
  // cannot be the cause; the refusal is about the missing approval.
  EXPECT_EQ(Reason(foreign), "generation_approval_required");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 0);

  // The owner's approval admits one task for the node, marks the node
  // loading and the order submitted; a second approval answers the stored
  // summary and admits nothing.
  auto approved = flows_->production().ApproveGenerationOrder("u1", id, "");
  ASSERT_TRUE(approved) << approved.error().Text();
  // Asserted rather than expected, since the next line reads element 0.
  ASSERT_EQ(approved->at("taskIds").as_array().size(), 1u);
  const std::string task_id(approved->at("taskIds").at(0).as_string());
  // The operation id of an outside order's task starts with "proposal:external-" and ends with the
  // node id, here ":a". Having the node in the key lets one order own a separate task for each of
  // its nodes.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = ? AND type = 'zadavu_image' AND "
                  "project_id = 'z1' AND client_operation_id LIKE 'proposal:external-%:a'",
                  {task_id}),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE input_json LIKE '%sk-local-7731%'"), 0);
  auto listed_orders = ops::ListGenerationOrdersInDB(repo_, "u1", "z1");
  ASSERT_TRUE(listed_orders) << listed_orders.error().Text();
  ASSERT_EQ(listed_orders->size(), 1u);
  EXPECT_EQ(listed_orders->front().status, "submitted");
  // An approval given with an empty third argument is recorded as "owner"; a plan confirmed with
  // "ui" is recorded as "ui".
  EXPECT_EQ(listed_orders->front().approved_by, "owner");
  auto doc = canvas().UserZadavuProject("u1", "z1");
  ASSERT_TRUE(doc) << doc.error().Text();
  // Held by value because the parsed document is a temporary; a reference into it would dangle
  // after this statement.
  const json::value node = ParseJson(*doc).value().at("nodes").at(0);
  EXPECT_EQ(node.at("metadata").at("taskId").as_string(), task_id);
  EXPECT_EQ(node.at("metadata").at("status"), "loading");
  EXPECT_EQ(node.at("metadata").at("generationSubmissionState"), "accepted");
  auto again = flows_->production().ApproveGenerationOrder("u1", id, "ui");
  ASSERT_TRUE(again) << again.error().Text();
  // The second approval passes "ui" where the first passed an empty string, and still gets the
  // first one's tasks.
  EXPECT_EQ(again->at("taskIds"), approved->at("taskIds"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 1);
  // The client's submission of the approved order reads the same tasks.
  auto after =
      registry.Execute(Outside("zadavu.generation.submit", submit, "ask", "codex", "op-5"));
  // These are the parameters refused earlier, still with the proposal's revisions although
  // approval has since changed the node. Operation id op-5 is new, so the answer comes from the
  // submitted order and not from a replay of an earlier operation.
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->result.at("taskIds"), approved->at("taskIds"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 1);
  auto unknown = flows_->production().ApproveGenerationOrder("u1", "gp-none", "ui");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(ops::FindOpError(unknown.error())->message, "生成单不存在: gp-none");

  // No canvas id is given, so the status is the one filter in the parameters; the order now counts
  // as "submitted", no longer pending.
  ops::Request list = Outside("zadavu.generation.orders", R"({"status":"submitted"})", "ask");
  auto listed = registry.Execute(list);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->result.at("total"), 1);
  EXPECT_EQ(listed->result.at("orders").at(0).at("proposalId").as_string(), id);
}

// Covers the two outside operations that need no proposal: an estimate, and a submission in mode
// "auto". The submission is sent three times, and the operation id decides whether a repeat is a
// replay or a new request.
TEST_F(GenerationOrdersTest, EstimateAndAnOutsideSubmissionAdmitOnce) {
  ops::Registry& registry = svc_->OperationRegistry();
  ops::Request estimate = Outside(
      "generation.estimate", R"({"targets":[{"modelKey":"nochannel","kind":"image"}]})", "ask");
  // The key "nochannel" matches no configured model. That does not fail the whole estimate: the
  // item comes back with the missing price explained in its basis.
  auto priced = registry.Execute(estimate);
  ASSERT_TRUE(priced) << priced.error().Text();
  EXPECT_EQ(priced->result.at("items").at(0).at("basis"), "找不到这个模型，暂无价格");

  // A caller's own submission admits the task with its key sealed; the
  // same operation again answers the same task, and another operation on
  // the node that is now generating is refused with nothing admitted.
  auto submitted = registry.Execute(Outside(
      "zadavu.generation.submit", R"({"zadavuId":"z1","nodeIds":["a"]})", "auto", "codex", "op-3"));
  // The same parameters are refused in mode "ask"; mode "auto" is what admits them without an
  // order.
  ASSERT_TRUE(submitted) << submitted.error().Text();
  ASSERT_EQ(submitted->result.at("taskIds").as_array().size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE input_json LIKE '%sk-local-7731%'"), 0);
  // The marker is the metadata source that ProductionTaskInput writes, which shows that an outside
  // submission builds its input on the same road as an assistant plan.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE input_json LIKE '%assistant-production%'"), 1);
  auto replayed = registry.Execute(Outside(
      "zadavu.generation.submit", R"({"zadavuId":"z1","nodeIds":["a"]})", "auto", "codex", "op-3"));
  ASSERT_TRUE(replayed) << replayed.error().Text();
  EXPECT_EQ(replayed->result.at("taskIds"), submitted->result.at("taskIds"));
  auto other = registry.Execute(Outside(
      "zadavu.generation.submit", R"({"zadavuId":"z1","nodeIds":["a"]})", "auto", "codex", "op-4"));
  // Only the operation id differs from the replay just above. With op-3 the stored answer is
  // returned; with op-4 the request is judged afresh and meets node a's running task.
  EXPECT_EQ(Reason(other), "generation_task_exists");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 1);
}

// A turn proposes a plan, the user confirms it, and the turn may then submit within it. The
// confirmation must match the plan's nodes and kind, and repeating it must not admit a second
// task.
TEST_F(GenerationOrdersTest, AnAssistantPlanIsConfirmedOnceWithinItsBatch) {
  auto begun = flows_->lifecycle().BeginAssistantTurn("u1", "z1", "ab12", {});
  ASSERT_TRUE(begun) << begun.error().Text();
  ops::Request propose;
  propose.op = "zadavu.generation.propose";
  propose.user_id = "u1";
  propose.turn_id = "ab12";
  propose.params = R"({"zadavuId":"z1","kind":"image","nodeIds":["a"]})";
  propose.caller.kind = std::string(ops::kCallerAssistant);
  // The scope is a shared pointer, so the submission copied from this request further down carries
  // the same one.
  propose.caller.scope = std::make_shared<WholeScope>();
  auto proposed = svc_->OperationRegistry().Execute(propose);
  ASSERT_TRUE(proposed) << proposed.error().Text();
  const std::string id(proposed->result.at("proposalId").as_string());

  assistantturns::ProductionConfirmation c;
  c.zadavu_id = "z1";
  c.proposal_id = id;
  c.kind = "image";
  // The plan holds node a alone. One node outside it, b, rejects the whole batch, and a is not
  // submitted either.
  c.node_ids = {"a", "b"};
  auto outside = flows_->production().ConfirmAssistantProduction("u1", "ab12", c, "ui");
  ASSERT_FALSE(outside);
  EXPECT_EQ(ops::FindOpError(outside.error())->reason, "invalid_batch");
  c.kind = "video";
  // The batch is made valid again so that the kind is the one mismatch left.
  c.node_ids = {"a"};
  auto wrong_kind = flows_->production().ConfirmAssistantProduction("u1", "ab12", c, "ui");
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(ops::FindOpError(wrong_kind.error())->reason, "invalid_kind");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 0);

  // The whole plan in the first batch needs no continuation.
  c.kind = "image";
  auto confirmed = flows_->production().ConfirmAssistantProduction("u1", "ab12", c, "ui");
  ASSERT_TRUE(confirmed) << confirmed.error().Text();
  EXPECT_FALSE(confirmed->as_object().contains("continuationId"));
  ASSERT_EQ(confirmed->at("taskIds").as_array().size(), 1u);
  // An assistant plan's task is keyed by "proposal:", the proposal id and the node id. This fixed
  // key lets a repeated confirmation be matched to the task already admitted.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM tasks WHERE client_operation_id = ?", {"proposal:" + id + ":a"}),
      1);
  auto orders = ops::ListGenerationOrdersInDB(repo_, "u1", "z1");
  ASSERT_TRUE(orders) << orders.error().Text();
  ASSERT_EQ(orders->size(), 1u);
  EXPECT_EQ(orders->front().status, "submitted");
  EXPECT_EQ(orders->front().approved_by, "ui");
  auto again = flows_->production().ConfirmAssistantProduction("u1", "ab12", c, "ui");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->at("taskIds"), confirmed->at("taskIds"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 1);

  // The turn's own submission stays within the confirmed plan and finds
  // the task it already has; a turn with no confirmed plan is refused.
  ops::Request submit = propose;
  // The copy keeps the turn id and the scope. The parameters name no proposal, so permission has
  // to come from the plan confirmed for this turn.
  submit.op = "zadavu.generation.submit";
  submit.op_id = "op-turn-1";
  submit.params = R"({"zadavuId":"z1","nodeIds":["a"]})";
  auto within = svc_->OperationRegistry().Execute(submit);
  ASSERT_TRUE(within) << within.error().Text();
  EXPECT_EQ(within->result.at("taskIds"), confirmed->at("taskIds"));
  auto other_turn = flows_->lifecycle().BeginAssistantTurn("u1", "z1", "cd34", {});
  ASSERT_TRUE(other_turn) << other_turn.error().Text();
  // Canvas, node and scope stay the same. The scope lets everything through and the operation id
  // is new, so the refusal rests on this turn having no confirmed plan.
  submit.turn_id = "cd34";
  submit.op_id = "op-turn-2";
  auto unconfirmed = svc_->OperationRegistry().Execute(submit);
  EXPECT_EQ(Reason(unconfirmed), "production_authorization_required");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 1);
}

// Follows one target through two steps: its parameters and model key become a provider
// configuration, then ProductionTaskInput adds prompt, mode, metadata and references, refusing
// references that are not ready.
TEST_F(GenerationOrdersTest, AProductionTaskInputCarriesItsConfigurationAndReadyReferences) {
  ops::GenerationTarget t;
  t.node_id = "v1";
  t.kind = "video";
  t.model_key = "c1::img";
  t.prompt = "雨夜";
  // Three kinds of parameter: "seconds" is renamed to videoSeconds, the start frame id is left out
  // of the configuration and goes to the input's metadata, and a blank count falls back to "1".
  t.parameters = {{"seconds", "5"}, {"videoStartFrameNodeId", "f1"}, {"count", " "}};
  t.reference_node_ids = {"r1"};
  auto config = ProductionGenerationConfig(*svc_->Generation().ReadLocalModelConfig(), t);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->at("model"), "img");
  EXPECT_EQ(config->at("videoSeconds"), "5");
  EXPECT_EQ(config->at("count"), "1");
  EXPECT_FALSE(config->contains("seconds"));
  EXPECT_FALSE(config->contains("videoStartFrameNodeId"));
  // The configuration carries the channel's key in the clear, while the stored task input must not
  // contain it, so the key has to be sealed somewhere between the two.
  EXPECT_EQ(config->at("apiKey"), "sk-local-7731");
  ops::GenerationTarget gone = t;
  // The model name stays valid and only the channel is unknown, so a model is looked up within its
  // channel and not by name alone.
  gone.model_key = "c9::img";
  auto missing = ProductionGenerationConfig(*svc_->Generation().ReadLocalModelConfig(), gone);
  ASSERT_FALSE(missing);
  EXPECT_EQ(ops::FindOpError(missing.error())->reason, "generation_model_unavailable");

  // The reference node as the canvas holds it, through each state.
  std::shared_ptr<OperationSession> session =
      BindOperationSession(svc_->OperationSessions(), repo_);
  ASSERT_NE(session, nullptr);
  struct Case {
    const char* metadata;
    const char* message;
  };
  // The first two rows count as still generating, by status or by submission state. The last two
  // count as not saved: no storage key at all, and a storage key that is a web address.
  const Case cases[] = {
      {R"({"status":"loading"})", "参考素材仍在生成，请等待原任务保存"},
      {R"({"generationSubmissionState":"submitting"})", "参考素材仍在生成，请等待原任务保存"},
      {R"({})", "参考素材尚未保存"},
      {R"({"storageKey":"https://example.com/a.png"})", "参考素材尚未保存"},
  };
  for (const Case& c : cases) {
    json::object ref{{"id", "r1"}, {"type", "image"}, {"metadata", ParseJson(c.metadata).value()}};
    // The map holds a pointer to ref, so ref must outlive the call that reads it.
    ProductionNodes nodes{{"r1", &ref}};
    auto input = session->generation().ProductionTaskInput("u1", nodes, t);
    ASSERT_FALSE(input) << c.metadata;
    EXPECT_EQ(ops::FindOpError(input.error())->message, c.message) << c.metadata;
  }
  ProductionNodes none;
  // A reference missing from the canvas gets the same answer as one that was never saved.
  auto unsaved = session->generation().ProductionTaskInput("u1", none, t);
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(ops::FindOpError(unsaved.error())->message, "参考素材尚未保存");
  // Without references the input is built, although start frame f1 is not in the node map either:
  // its id is passed on as metadata and not resolved here.
  t.reference_node_ids.clear();
  auto input = session->generation().ProductionTaskInput("u1", none, t);
  ASSERT_TRUE(input) << input.error().Text();
  EXPECT_EQ(input->at("mode"), "video");
  EXPECT_EQ(input->at("metadata").at("videoStartFrameNodeId"), "f1");
  EXPECT_EQ(input->at("metadata").at("source"), "assistant-production");
  // With no references the key is absent, not an empty array.
  EXPECT_FALSE(input->contains("referenceImages"));
}

TEST_F(GenerationOrdersTest, AContinuingPlanSubmitsItsNextTargetsWhenClaimed) {
  // Replaces the fixture's z1 at the next revision with two idle nodes, so that a plan can have a
  // first batch and a remainder.
  json::object doc{
      {"id", "z1"},
      {"title", "镜头"},
      {"revision", 1},
      {"nodes",
       json::array{
           json::object{
               {"id", "a"}, {"type", "image"}, {"metadata", json::object{{"prompt", "猫"}}}},
           json::object{
               {"id", "b"}, {"type", "image"}, {"metadata", json::object{{"prompt", "狗"}}}}}},
      {"connections", json::array{}}};
  ASSERT_TRUE(canvas().UpsertUserZadavuProject("u1", WriteJson(doc)));
  ASSERT_TRUE(flows_->lifecycle().BeginAssistantTurn("u1", "z1", "ab12", {}));
  ops::Request propose;
  propose.op = "zadavu.generation.propose";
  propose.user_id = "u1";
  propose.turn_id = "ab12";
  propose.params = R"({"zadavuId":"z1","kind":"image","nodeIds":["a","b"]})";
  propose.caller.kind = std::string(ops::kCallerAssistant);
  propose.caller.scope = std::make_shared<WholeScope>();
  auto proposed = svc_->OperationRegistry().Execute(propose);
  ASSERT_TRUE(proposed) << proposed.error().Text();
  const std::string id(proposed->result.at("proposalId").as_string());
  // The turn is over before the user confirms; its proposal must still be there to confirm.
  ASSERT_TRUE(flows_->lifecycle().FinalizeAssistantTurn("ab12"));

  // Going on past the first batch needs the turn's durable session.
  assistantturns::ProductionConfirmation c;
  c.zadavu_id = "z1";
  c.proposal_id = id;
  c.kind = "image";
  c.node_ids = {"a"};
  // The batch covers a out of a and b, and this flag asks for the rest to follow later.
  c.continue_plan = true;
  auto sessionless = flows_->production().ConfirmAssistantProduction("u1", "ab12", c, "ui");
  ASSERT_FALSE(sessionless);
  EXPECT_EQ(ops::FindOpError(sessionless.error())->reason, "production_revoked");
  // The session is checked before anything is admitted, so the first batch does not slip through
  // when the continuation is impossible.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 0);
  ASSERT_TRUE(svc_->Options().turns->BindDurableSession(
      "u1", "ab12", "durable:0f8e2d3c-1111-4222-8333-944455556666", true));
  // The confirmation is unchanged; binding the session is what turns the refusal into success.
  auto confirmed = flows_->production().ConfirmAssistantProduction("u1", "ab12", c, "ui");
  ASSERT_TRUE(confirmed) << confirmed.error().Text();
  const std::string continuation(confirmed->at("continuationId").as_string());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 1);

  // The claim finds the first target still generating and the second
  // free: it submits the second and keeps waiting.
  auto claimed = flows_->Claim("u1", continuation);
  // A failed claim does not mean that nothing happened: this one admits b's task and still reports
  // waiting, so the reason and the rows have to be checked together.
  ASSERT_FALSE(claimed);
  ASSERT_NE(assistantturns::FindTurnError(claimed.error()), nullptr) << claimed.error().Text();
  EXPECT_EQ(assistantturns::FindTurnError(claimed.error())->reason, "continuation_waiting");
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM tasks WHERE client_operation_id = ?", {"proposal:" + id + ":b"}),
      1);
  auto stored = canvas().UserZadavuProject("u1", "z1");
  ASSERT_TRUE(stored) << stored.error().Text();
  const json::value b = ParseJson(*stored).value().at("nodes").at(1);
  EXPECT_EQ(b.at("metadata").at("status"), "loading");
  auto again = flows_->Claim("u1", continuation);
  ASSERT_FALSE(again);
  EXPECT_EQ(assistantturns::FindTurnError(again.error())->reason, "continuation_waiting");
  // With both nodes generating, a further claim admits nothing: the count stays at two, one task
  // for a and one for b.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 2);
}

// An operation's estimate of its targets on the managed channel goes to the
// managed service's port: without the port nothing is sent and the estimate
// fails, whether or not the managed account holds a key; with it, its
// answer.
class ServerPricingTest : public testsupport::AppServiceTest {};

TEST_F(ServerPricingTest, AnEstimateNeedsTheManagedServicesPort) {
  // The service options take this account as a raw pointer, so it is declared outside the loop and
  // outlives each service made there.
  auto account = ManagedAccount("http://127.0.0.1:9", "sk-managed");
  for (bool with_key : {false, true}) {
    auto svc = Make([&](ServiceOptions& o) {
      if (with_key) o.managed = account.get();
    });
    auto estimate = BindOperationSession(svc->OperationSessions(), repo_)
                        ->generation()
                        .EstimateServerPricing(Context::Background(), {});
    ASSERT_FALSE(estimate) << with_key;
    EXPECT_EQ(estimate.error().Text(), "zolvex connection unavailable");
  }
  // The port writes to this string by reference, so it is declared before the service that holds
  // the port.
  std::string sent;
  auto bound = Make([&](ServiceOptions& o) {
    o.server_pricing = [&](const Context&,
                           const PricingEstimateRequest& r) -> Result<PricingEstimateResponse> {
      sent = r.targets_json;
      // The stub echoes the targets as the items and adds a fixed summary, both as JSON text. The
      // checks below therefore show that targets are serialized on the way out and both texts
      // parsed on the way back.
      return PricingEstimateResponse{r.targets_json, R"({"amount":1})"};
    };
  });
  const json::array one{json::object{{"model", "m"}}};
  auto answered = BindOperationSession(bound->OperationSessions(), repo_)
                      ->generation()
                      .EstimateServerPricing(Context::Background(), one);
  ASSERT_TRUE(answered) << answered.error().Text();
  EXPECT_EQ(sent, R"([{"model":"m"}])");
  EXPECT_EQ(answered->items, one);
  EXPECT_EQ(answered->summary.at("amount"), 1);
}

}  // namespace
}  // namespace zolvex::app

namespace zolvex::app {
namespace {

// The operations' road with a count above the model's limit: an outside
// agent's submission of such a node is refused in words and admits
// nothing, and the task input the road builds for that count is refused by
// the admission every entry shares, in the model's own words, while a count
// within the limit is admitted.
TEST_F(GenerationOrdersTest, ACountAboveTheModelsLimitNeverLeavesTheOperationsRoad) {
  const std::string channel =
      R"({"id":"c1","name":"One","baseUrl":"http://127.0.0.1:9/v1","apiKey":"sk-local-7731",)"
      R"("enabled":true,"models":["img"],"modelProfiles":[{"model":"img","capability":"image",)"
      R"("protocol":"openai-image","capabilityConfig":{"version":1,"image":{"maxOutputs":2}}}]})";
  // Saves over the fixture's configuration: same channel and model, now with a limit of two images
  // per call.
  ASSERT_TRUE(SaveLocalModelConfig(R"({"imageModel":"c1::img","channels":[)" + channel + "]}"));
  json::object doc{{"id", "z5"},
                   {"title", "镜头"},
                   {"revision", 0},
                   {"nodes", json::array{json::object{
                                 {"id", "a"},
                                 {"type", "image"},
                                 {"metadata", json::object{{"prompt", "猫"}, {"count", 5}}}}}},
                   {"connections", json::array{}}};
  ASSERT_TRUE(canvas().UpsertUserZadavuProject("u1", WriteJson(doc)));
  auto submitted = svc_->OperationRegistry().Execute(Outside("zadavu.generation.submit",
                                                             R"({"zadavuId":"z5","nodeIds":["a"]})",
                                                             "auto", "codex", "op-c5"));
  ASSERT_FALSE(submitted);
  const ops::Error* refused = ops::FindOpError(submitted.error());
  ASSERT_NE(refused, nullptr) << submitted.error().Text();
  // The operation refuses any such node by asking for one node per image; the model's own limit of
  // 2 is not mentioned at this stage.
  EXPECT_EQ(refused->message, "整片制作请为每张图片建立独立节点");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 0);

  std::shared_ptr<OperationSession> session =
      BindOperationSession(svc_->OperationSessions(), repo_);
  ASSERT_NE(session, nullptr);
  // Goes around the operation's own check by building the target directly, then passes the
  // resulting input to CreateTask, so that the shared admission is what judges the count.
  auto admit = [&](const std::string& count) {
    ops::GenerationTarget t;
    t.node_id = "a";
    t.kind = "image";
    t.model_key = "c1::img";
    t.prompt = "猫";
    t.parameters = {{"count", count}};
    ProductionNodes none;
    auto input = session->generation().ProductionTaskInput("u1", none, t);
    // An ASSERT would return without a value, which this lambda cannot do. The check therefore
    // carries on, and an empty object stands in for a failed input below.
    EXPECT_TRUE(input) << input.error().Text();
    task::CreateRequest request;
    request.project_id = "z5";
    request.type = "zadavu_image";
    request.prompt = "猫";
    request.input = generation::JsonMap(input ? std::move(*input) : json::object());
    return svc_->TaskService().CreateTask("u1", request);
  };
  auto five = admit("5");
  ASSERT_FALSE(five);
  // Admission reports an AppError with an HTTP status, unlike the ops::Error of the operations
  // above, so a different finder is needed.
  const AppError* app = FindAppError(five.error());
  ASSERT_NE(app, nullptr) << five.error().Text();
  EXPECT_EQ(app->status, 400);
  // The number in the message comes from maxOutputs: 5 is above 2, so the request is refused.
  EXPECT_EQ(app->message, "当前图片模型单次最多生成 2 张");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 0);
  // The limit is inclusive: 2 equals maxOutputs and is admitted, and it is the one task in the
  // table because the count of 5 left none.
  auto two = admit("2");
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 1);
}

}  // namespace
}  // namespace zolvex::app
