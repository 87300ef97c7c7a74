/*
 * Checks which refusal the propose operation gives first when a request breaks several rules, and
 * checks the node readers and proposal ids beside it. Fake domains serve canvas JSON and resolved
 * models from memory, so no store is involved. The first test changes its model table between
 * calls, so its later expectations depend on the statements before them.
 */
#include "agents/ops/generation_propose.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <map>

#include "agents/ops/error.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "store/sqldb/errors.h"

namespace zolvex::ops {
namespace {

// One canvas and a model table by selected key ("" is the default).
class ProposalDomain : public Domain, public GenerationModelResolver {
 public:
  std::string doc;
  std::map<std::string, ResolvedGenerationModel> models;
  // Offers just the model resolver; the other ports keep their default values.
  Ports OfferedPorts() override { return {.model_resolver = this}; }
  Result<std::string> UserZadavuProject(std::string_view, std::string_view id) override {
    if (id != "c1") return zolvex::Fail(sqldb::kErrNoRows);
    return doc;
  }
  Result<model::Task> WorkspaceTask(std::string_view, std::string_view) override {
    return zolvex::Fail(sqldb::kErrNoRows);
  }
  Result<ResolvedGenerationModel> ResolveAssistantGenerationModel(
      std::string_view, std::string_view selected) override {
    auto it = models.find(std::string(selected));
    // An unknown key gives a successful but empty model, not an error, so the operation under test
    // has to notice the emptiness itself.
    return it == models.end() ? ResolvedGenerationModel{} : it->second;
  }
};

// Leaves OfferedPorts as inherited, so the operation finds no model resolver here although the
// canvas itself loads.
class NoResolverDomain : public Domain {
 public:
  Result<std::string> UserZadavuProject(std::string_view, std::string_view) override {
    return std::string(R"({"revision":1,"nodes":[{"id":"v1","type":"video"}]})");
  }
  Result<model::Task> WorkspaceTask(std::string_view, std::string_view) override {
    return zolvex::Fail(sqldb::kErrNoRows);
  }
};

// Prefers the operation error found inside the result's error, whose text carries the code and
// reason compared below, and falls back to the outer error.
std::string Text(const Result<boost::json::value>& r) {
  if (r) return "<ok>";
  const Error* e = FindOpError(r.error());
  return e ? e->Text() : r.error().Text();
}

TEST(GenerationProposeTest, RefusesInStepOrder) {
  ProposalDomain domain;
  // v1 names no model and has a trailing blank in its mode; v2 and v3 name different models.
  domain.doc = R"({"revision":7,"nodes":[)"
               R"({"id":"v1","type":"video","metadata":{"generationMode":"Video "}},)"
               R"({"id":"v2","type":"video","metadata":{"model":"ch::other"}},)"
               R"({"id":"v3","type":"video","metadata":{"model":"ch::newer"}},)"
               R"({"id":"i1","type":"image"}]})";
  // The revisions 3 and 4 differ on purpose: a batch of v3 and v2 then stops at the changed
  // configuration before the mixed models are looked at.
  domain.models["ch::other"] = {"其他", "ch::other", 3, false};
  domain.models["ch::newer"] = {"较新", "ch::newer", 4, false};
  OpContext ctx;
  ctx.user_id = "u1";
  ctx.domain = &domain;
  // One id plus eight repeats makes nine, one over the limit of eight.
  std::string nine = R"("v1")";
  for (int i = 0; i < 8; ++i) nine += R"(,"v1")";
  struct Case {
    std::string params;
    std::string text;
  };
  // The first row also names an unknown node, which proves that the kind is checked earlier. The
  // last row repeats v2 and passes, so duplicates are not refused.
  const Case cases[] = {
      {R"({"zadavuId":"c1","kind":"text","nodeIds":["nowhere"]})",
       "invalid_argument: kind 只能是 image、video 或 audio (invalid_kind)"},
      {R"({"zadavuId":"c1","kind":"video","nodeIds":[)" + nine + "]}",
       "invalid_argument: nodeIds 必须是 1..8 项的数组 (invalid_batch)"},
      {R"({"zadavuId":" ","kind":"video","nodeIds":["v1"]})",
       "invalid_argument: zadavuId 必填 (invalid_params)"},
      {R"({"zadavuId":"c1","kind":"video","nodeIds":["v1","gone"]})",
       "invalid_argument: 节点不属于当前画布: gone (node_not_in_zadavu)"},
      {R"({"zadavuId":"c1","kind":"image","nodeIds":["v1"]})",
       "invalid_argument: 这个节点不能用来生成图片 (generation_kind_mismatch)"},
      {R"({"zadavuId":"c1","kind":"video","nodeIds":["v1"]})",
       "precondition_failed: 还没有设置默认的视频模型 (generation_model_not_configured)"},
      {R"({"zadavuId":"c1","kind":"video","nodeIds":["v3","v2"]})",
       "precondition_failed: 模型配置刚刚有变动，请再提出一次生成 (generation_config_changed)"},
      {R"({"zadavuId":"c1","kind":"video","nodeIds":["v2","v2"],"note":" 先做 "})", "<ok>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(OpZadavuGenerationPropose(ctx, c.params)), c.text) << c.params;
  }
  // With both revisions at 3 the configuration check passes, and the same request now reaches the
  // mixed model refusal.
  domain.models["ch::newer"].revision = 3;
  EXPECT_EQ(Text(OpZadavuGenerationPropose(
                ctx, R"({"zadavuId":"c1","kind":"video","nodeIds":["v3","v2"]})")),
            "invalid_argument: 这些节点当前选用了不同的模型，请按模型分开提出生成 "
            "(mixed_generation_models)");
  // v2 still names the erased model, so the refusal is "unavailable", unlike v1 above, which names
  // none and gets "not configured".
  domain.models.erase("ch::other");
  EXPECT_EQ(
      Text(OpZadavuGenerationPropose(ctx, R"({"zadavuId":"c1","kind":"video","nodeIds":["v2"]})")),
      "precondition_failed: 当前节点的模型暂不可用，请重新选择模型后再生成 "
      "(generation_model_unavailable)");

  // A domain without the model resolution says the operation is missing.
  NoResolverDomain plain;
  ctx.domain = &plain;
  auto missing =
      OpZadavuGenerationPropose(ctx, R"({"zadavuId":"c1","kind":"video","nodeIds":["v1"]})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNotBuilt));
}

TEST(GenerationProposeTest, NodeReadersAndProposalIds) {
  auto node =
      ParseJsonObject(R"({"type":"image","metadata":{"model":" ch::m ","generationMode":" "}})");
  EXPECT_EQ(NodeSelectedModel(*node), "ch::m");
  // A blank generationMode counts as absent, so the node type decides.
  EXPECT_EQ(NodeGenerationKind(*node), "image");
  EXPECT_EQ(NodeGenerationKind(*ParseJsonObject(R"({"type":"no-such-type"})")), "");
  const std::string id = NewProposalID();
  // Three characters of prefix plus sixteen more.
  EXPECT_EQ(id.size(), 19u);
  EXPECT_TRUE(id.starts_with("gp-"));
  EXPECT_NE(NewProposalID(), id);
}

}  // namespace
}  // namespace zolvex::ops
