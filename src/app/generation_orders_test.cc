// Generation orders through the service's own registry: a real journal, the
// canvas store and the saved model configuration.
#include "ops/generation_orders.h"

#include <gtest/gtest.h>

#include "app/operation_session.h"
#include "app/service_test_support.h"
#include "kernel/json.h"
#include "ops/error.h"
#include "ops/registry.h"

namespace zolvex::app {
namespace {

// Every test starts from a new service holding one image model, img on channel c1, and one stored
// canvas z1 whose only node is the image node a.
class GenerationOrdersTest : public testsupport::AppServiceTest {
 protected:
  void SetUp() override {
    AppServiceTest::SetUp();
    svc_ = Make(WithoutDispatcher);
    const std::string channel =
        R"({"id":"c1","name":"One","apiKey":"k","enabled":true,"models":["img"],)"
        R"("modelProfiles":[{"model":"img","capability":"image"}]})";
    // The selected image model is written as channel id and model name, so "c1::img" has to match
    // the channel built above.
    Status saved =
        svc_->SaveLocalModelConfig(R"({"imageModel":"c1::img","channels":[)" + channel + "]}");
    ASSERT_TRUE(saved) << saved.error().Text();
    json::object doc{
        {"id", "z1"},
        {"title", "镜头"},
        {"revision", 0},
        {"nodes",
         json::array{json::object{
             {"id", "a"}, {"type", "image"}, {"metadata", json::object{{"prompt", "猫"}}}}}},
        {"connections", json::array{}}};
    // The canvas is stored for u1, the same user that Outside puts in its requests; under another
    // user the operations would not be working on this owner's canvas.
    ASSERT_TRUE(svc_->CanvasStore().UpsertUserZadavuProject("u1", WriteJson(doc)));
  }
  // Builds a request as an external caller of user u1. The approval mode decides whether a
  // submission needs the owner, and the submissions each pass an op_id of their own.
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
  // Folds any outcome into one string, so a failed comparison prints what really came back: "<ok>"
  // for success, the operation error's reason, or the plain text of another error.
  std::string Reason(const Result<ops::OpResult>& r) {
    if (r) return "<ok>";
    const ops::Error* e = ops::FindOpError(r.error());
    return e ? e->reason : r.error().Text();
  }
  std::unique_ptr<Service> svc_;
};

// Follows one order from its proposal through a refused bare submission, a refused foreign
// submission and a failed approval, and checks that it is still pending at the end.
TEST_F(GenerationOrdersTest, OutsideProposalIsRecordedAndWaitsForTheOwner) {
  ops::Registry& registry = svc_->OperationRegistry();
  auto proposed = registry.Execute(Outside(
      "zadavu.generation.propose", R"({"zadavuId":"z1","kind":"image","nodeIds":["a"]})", "ask"));
  ASSERT_TRUE(proposed) << proposed.error().Text();
  const std::string id(proposed->result.at("proposalId").as_string());
  EXPECT_EQ(proposed->result.at("nextAction").at("approval"), "owner-required");
  // The proposal's journal row is keyed by "generation-order:" and the proposal id, and its
  // payload_hash column carries the canvas id, here z1.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records WHERE op_id = ? AND status = "
                  "'order:pending' AND payload_hash = 'z1'",
                  {"generation-order:" + id}),
            1);

  // No proposalId is given, so in mode ask there is nothing the owner could have approved.
  auto bare = registry.Execute(Outside(
      "zadavu.generation.submit", R"({"zadavuId":"z1","nodeIds":["a"]})", "ask", "codex", "op-1"));
  EXPECT_EQ(Reason(bare), "generation_approval_required");

  // Another client in mode caller may not run the owner's pending order.
  const std::string submit =
      R"({"zadavuId":"z1","proposalId":")" + id + R"(","nodeIds":["a"],"expectedRevision":)" +
      std::to_string(proposed->result.at("source").at("zadavuRevision").as_int64()) +
      R"(,"expectedModelConfigRevision":)" +
      std::to_string(proposed->result.at("source").at("modelConfigRevision").as_int64()) + "}";
  // The submission repeats the canvas and model configuration revisions the proposal reported, so
  // a stale revision cannot be what refuses it; the missing approval is.
  auto foreign =
      registry.Execute(Outside("zadavu.generation.submit", submit, "caller", "other", "op-2"));
  EXPECT_EQ(Reason(foreign), "generation_approval_required");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 0);

  // The owner's approval reaches the task admission this workspace does not
  // offer yet: refused, and the order stays pending.
  auto approved = svc_->ApproveGenerationOrder("u1", id, "");
  // This must stop the test on a success, because the next line reads the error.
  ASSERT_FALSE(approved);
  EXPECT_EQ(ops::FindOpError(approved.error())->reason, "generation_unavailable");
  auto listed_orders = svc_->ListGenerationOrders("u1", "z1");
  ASSERT_TRUE(listed_orders) << listed_orders.error().Text();
  ASSERT_EQ(listed_orders->size(), 1u);
  EXPECT_EQ(listed_orders->front().status, "pending");
  // An id that was never proposed fails on its own terms, and the message ends with that id.
  auto unknown = svc_->ApproveGenerationOrder("u1", "gp-none", "ui");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(ops::FindOpError(unknown.error())->message, "生成单不存在: gp-none");

  ops::Request list = Outside("zadavu.generation.orders", R"({"status":"pending"})", "ask");
  // The registry's listing has to agree with the direct call above: one pending order, with the
  // same proposal id.
  auto listed = registry.Execute(list);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->result.at("total"), 1);
  EXPECT_EQ(listed->result.at("orders").at(0).at("proposalId").as_string(), id);
}

TEST_F(GenerationOrdersTest, EstimateAndTheMissingAdmissionAnswerPlainly) {
  ops::Registry& registry = svc_->OperationRegistry();
  ops::Request estimate = Outside(
      "generation.estimate", R"({"targets":[{"modelKey":"nochannel","kind":"image"}]})", "ask");
  auto priced = registry.Execute(estimate);
  ASSERT_TRUE(priced) << priced.error().Text();
  // A model key that matches no channel does not fail the estimate; its item comes back with a
  // basis saying that no price is known.
  EXPECT_EQ(priced->result.at("items").at(0).at("basis"), "找不到这个模型，暂无价格");

  // A caller's own submission reaches the task admission, which this
  // workspace does not offer yet: refused, nothing recorded.
  auto refused = registry.Execute(Outside(
      "zadavu.generation.submit", R"({"zadavuId":"z1","nodeIds":["a"]})", "auto", "codex", "op-3"));
  // The same parameters were refused for want of approval in mode ask. In mode auto they get past
  // that check, so the reason changes.
  EXPECT_EQ(Reason(refused), "generation_unavailable");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 0);
  // A direct submission must not leave an order row behind for the owner to find.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records WHERE op = 'zadavu.generation.order'"), 0);
}

}  // namespace
}  // namespace zolvex::app
