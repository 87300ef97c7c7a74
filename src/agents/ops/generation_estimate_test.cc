/*
 * Checks the cost estimate through a fake domain whose catalogue is parsed JSON and whose managed
 * service is a lambda that each test installs. Lambdas that capture the sent targets show what the
 * service was asked, and server_calls shows whether it was asked at all. The returned items and
 * summary then show which source priced the targets: the basis "server" marks a service price.
 * Other tests cover the parameter checks of the handler, the pricing lookup, the display views and
 * the counting of references, which need no service.
 */
#include "agents/ops/generation_estimate.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agents/ops/error.h"
#include "agents/ops/generation_test_support.h"
#include "base/kernel/json.h"

namespace zolvex::ops {
namespace {

using testing_support::GenerationDomain;

// Flattens an error to "reason message" so that a table row can compare both at once. An error
// without an op error inside comes back in angle brackets, so it cannot equal an expected row, and
// the failure output still shows its text.
std::string EstimateReason(const zolvex::Error& e) {
  const Error* op = FindOpError(e);
  return op ? op->reason + " " + op->message : "<" + e.Text() + ">";
}

// Leaves parameters, reference counts and text at their defaults, so a test sets only what it is
// about.
EstimateTarget EstimateTargetOf(std::string key, std::string kind) {
  EstimateTarget t;
  t.model_key = std::move(key);
  t.kind = std::move(kind);
  return t;
}

// A catalogue with a priced model on a channel of the user's own key and a
// managed video model whose default duration is 5 seconds.
boost::json::value EstimateCatalog() {
  // The model "bare" has no pricing on purpose: it is found but has no price, which gives a
  // different reason from a model that is not found. The literals are adjacent raw strings that
  // join into one document, so the brackets must balance across the pieces.
  return boost::json::parse(
      R"({"channels":[)"
      R"({"id":"own","models":[{"id":"img","modelKey":"img",)"
      R"("pricing":{"mode":"per_request","per_request_cny":0.2}},)"
      R"({"id":"bare","modelKey":"bare"}]},)"
      R"({"id":"zolvex","models":[{"id":"vid","modelKey":"vid",)"
      R"("capabilityConfig":{"version":1,"video":{"duration":{"default":5},"defaultResolution":"720p"}},)"
      R"("videoPricing":{"k":1}}]}]})");
}

// Each refusal must come back as an op error with its exact reason and text, so changing a message
// in the handler means changing it here.
TEST(GenerationEstimateOpTest, RefusesBadBatches) {
  GenerationDomain domain;
  OpContext ctx;
  ctx.domain = &domain;
  std::string many = R"({"targets":[)";
  // 2001 targets is one more than the upper bound of 2000; the empty array in the second case is
  // one below the lower bound.
  for (int i = 0; i < 2001; ++i)
    many += std::string(i ? "," : "") + R"({"modelKey":"a","kind":"image"})";
  many += "]}";
  struct Case {
    std::string params;
    std::string want;
  };
  const Case cases[] = {
      {many, "invalid_batch targets 必须是 1..2000 项的数组"},
      {R"({"targets":[]})", "invalid_batch targets 必须是 1..2000 项的数组"},
      {R"({"targets":[{"modelKey":"a","kind":"Image"}]})",
       "invalid_kind kind 只能是 image、video 或 audio"},
      {R"({"targets":[{"modelKey":"a","kind":"image","referenceImages":-1}]})",
       "invalid_params 参考素材数量不能为负数"},
  };
  for (const Case& c : cases) {
    auto r = OpGenerationEstimate(ctx, c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(EstimateReason(r.error()), c.want);
  }
  // A member that the target does not declare is refused rather than ignored. Only the failure is
  // checked, not its reason.
  auto unknown_member =
      OpGenerationEstimate(ctx, R"({"targets":[{"modelKey":"a","kind":"image","x":1}]})");
  EXPECT_FALSE(unknown_member);
}

// One target has a price and three do not, each checked by position, so the items must keep the
// order of the targets. "own::bare" exists without a price and gets the text about the user's own
// channel, while "nokey" and "zolvex::gone" are reported as not found.
TEST(GenerationEstimateTest, LocalPricesAndReasons) {
  GenerationDomain domain;
  domain.catalog = EstimateCatalog();
  const GenerationEstimate e = EstimateGenerationCost(
      &domain, {EstimateTargetOf("own::img", "image"), EstimateTargetOf("nokey", "image"),
                EstimateTargetOf("own::bare", "image"), EstimateTargetOf("zolvex::gone", "video")});
  ASSERT_EQ(e.items.size(), 4u);
  EXPECT_EQ(e.items[0].at("amount"), boost::json::parse("0.2"));
  EXPECT_EQ(e.items[1].at("basis"), "找不到这个模型，暂无价格");
  EXPECT_EQ(e.items[2].at("text"), "自带 Key 的渠道暂无价格，按该渠道实际计费");
  EXPECT_EQ(e.items[3].at("basis"), "找不到这个模型，暂无价格");
  EXPECT_EQ(e.summary.at("priced"), 1);
  EXPECT_EQ(e.summary.at("unknown"), 3);
  // A managed model missing from a present catalogue is never sent.
  EXPECT_EQ(domain.server_calls, 0);
}

// Runs three calls against the same domain, replacing the service before the last one. The lambda
// captures locals by reference, so it may only be called while this test runs.
TEST(GenerationEstimateTest, ServerEstimatesManagedTargetsAndIsIgnoredWhenItMiscounts) {
  GenerationDomain domain;
  boost::json::array sent;
  domain.server = [&](const boost::json::array& targets) -> Result<ServerPriceAnswer> {
    sent = targets;
    ServerPriceAnswer a;
    for (size_t i = 0; i < targets.size(); ++i) {
      a.items.push_back(boost::json::parse(R"({"amount":1.5,"basis":"server","text":"¥1.5"})"));
    }
    a.summary = boost::json::parse(
                    R"({"amount":1.5,"priced":1,"unknown":0,"text":"预计费用：¥1.5（服务端）"})")
                    .as_object();
    return a;
  };
  EstimateTarget audio = EstimateTargetOf("zolvex::voice", "audio");
  // The ten characters have a space on either side; the expected count of 10 shows that the outer
  // spaces are left out and that characters are counted, not UTF-8 bytes, which would give 30.
  audio.text = " 一二三四五六七八九十 ";
  // Without a catalogue a managed target goes to the server with its short key.
  GenerationEstimate e = EstimateGenerationCost(&domain, {audio});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("model"), "voice");
  EXPECT_EQ(sent[0].at("characters"), 10);
  EXPECT_EQ(sent[0].at("count"), 1);
  EXPECT_EQ(e.items[0].at("basis"), "server");
  EXPECT_EQ(e.summary.at("text"), "预计费用：¥1.5（服务端）");

  // Two targets, one managed: the server prices it, the summary is local.
  e = EstimateGenerationCost(&domain, {audio, EstimateTargetOf("own::x", "image")});
  // The service still returns its own summary here, but that covers one target of the two. The
  // summary must be counted afresh: one priced by the service, one unknown.
  EXPECT_EQ(e.items[0].at("basis"), "server");
  EXPECT_EQ(e.summary.at("priced"), 1);
  EXPECT_EQ(e.summary.at("unknown"), 1);
  EXPECT_NE(e.summary.at("text"), "预计费用：¥1.5（服务端）");

  // One item fewer than sent: every target is priced locally.
  domain.server = [&](const boost::json::array& targets) -> Result<ServerPriceAnswer> {
    ServerPriceAnswer a;
    // Starting at 1 returns one item for the two managed targets. Nothing tells which target that
    // item belongs to, so neither may use it.
    for (size_t i = 1; i < targets.size(); ++i) {
      a.items.push_back(boost::json::parse(R"({"amount":1,"basis":"server","text":"x"})"));
    }
    return a;
  };
  // Earlier calls already raised the counter, so the check is relative: both targets must go out
  // in a single request.
  const int calls = domain.server_calls;
  e = EstimateGenerationCost(&domain, {audio, EstimateTargetOf("zolvex::other", "image")});
  EXPECT_EQ(domain.server_calls, calls + 1);
  for (const auto& item : e.items) EXPECT_NE(item.at("basis"), "server");
}

// The target sets no parameters, so the 5 seconds and "720p" seen by the service can only come
// from the catalogue entry.
TEST(GenerationEstimateTest, VideoTakesTheModelsDefaultDuration) {
  GenerationDomain domain;
  domain.catalog = EstimateCatalog();
  boost::json::array sent;
  domain.server = [&](const boost::json::array& targets) -> Result<ServerPriceAnswer> {
    sent = targets;
    // The capture happens before the failure, so the request can be inspected although the call
    // fails. The target must still get an item when the service gives no answer.
    return zolvex::Fail(zolvex::Error::New("offline"));
  };
  const GenerationEstimate e =
      EstimateGenerationCost(&domain, {EstimateTargetOf("zolvex::vid", "video")});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("seconds"), 5.0);
  EXPECT_EQ(sent[0].at("resolution"), "720p");
  EXPECT_EQ(e.items.size(), 1u);

  // The bare key the catalogue lists the managed model by is the same
  // model: asked of the service with its defaults.
  sent.clear();
  EstimateGenerationCost(&domain, {EstimateTargetOf("vid", "video")});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("model"), "vid");
  EXPECT_EQ(sent[0].at("seconds"), 5.0);
}

// The lookup accepts the key with spaces around it and with or without its channel. "own::img" has
// a "pricing" object but no "videoPricing", so it stays "unknown", as does any key without a
// domain.
TEST(GenerationEstimateTest, PricingInformationAndViews) {
  GenerationDomain domain;
  domain.catalog = EstimateCatalog();
  EXPECT_EQ(ResolveModelPricing(&domain, " zolvex::vid "), boost::json::parse(R"({"k":1})"));
  EXPECT_EQ(ResolveModelPricing(&domain, "vid"), boost::json::parse(R"({"k":1})"));
  EXPECT_EQ(ResolveModelPricing(&domain, "own::img"), "unknown");
  EXPECT_EQ(ResolveModelPricing(nullptr, "zolvex::vid"), "unknown");
  GenerationTarget t;
  t.node_id = "n";
  // Two separators show that the view takes the part after the last one: "zolvex::a::b" gives "b",
  // not "a::b".
  t.model_key = "zolvex::a::b";
  const boost::json::array views = BuildGenerationOrderTargetViews(&domain, {t});
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].at("model"), "b");
  EXPECT_EQ(views[0].at("parameters"), boost::json::object());
  EXPECT_EQ(views[0].at("referenceNodeIds"), boost::json::array());
  EXPECT_FALSE(views[0].as_object().contains("metadata"));
}

TEST(GenerationEstimateTest, ProposalTargetsCountReferencesByKind) {
  auto doc = ParseJsonObject(
      R"({"nodes":[{"id":"v","type":"video"},{"id":"a","type":"audio"},{"id":"i","type":"image"}]})");
  // The index holds pointers into the document, so doc must stay alive and unchanged while nodes
  // is in use.
  const GenerationNodeIndex nodes = IndexGenerationNodes(*doc);
  GenerationTarget t;
  t.kind = "audio";
  t.prompt = "台词";
  // Of the four references, "v" is the one video, "a" counts as nothing, and "i" and the absent
  // "missing" make two images.
  t.reference_node_ids = {"v", "a", "i", "missing"};
  const std::vector<EstimateTarget> e = EstimateGenerationTargets(nodes, {t});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].reference_videos, 1);
  EXPECT_EQ(e[0].reference_images, 2);
  EXPECT_EQ(e[0].text, "台词");
}

}  // namespace
}  // namespace zolvex::ops
