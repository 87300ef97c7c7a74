// The planning of a generation order on a large canvas: the document parsed,
// the targets of 24 image nodes built (model resolution, parameters,
// references) and the batch's dependencies checked, next to a bare parse of
// the same document in the same run (target: under 20 ms; the ratio is
// printed). Then generation.estimate of 2,000 targets priced from a local
// catalogue (target: under 100 ms).
#include "agents/ops/generation_targets.h"

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "agents/ops/error.h"
#include "agents/ops/generation_estimate.h"
#include "agents/ops/generation_graph.h"
#include "agents/ops/generation_propose.h"
#include "agents/ops/ports.h"
#include "base/kernel/json.h"

namespace zolvex::bench {
namespace {

constexpr int kNodes = 2000;
constexpr int kEdges = 5000;
// The first 24 nodes, n0 to n23, are the targets. Document gives them no content, and the
// benchmark asks for exactly these ids.
constexpr int kTargets = 24;
constexpr int kEstimateTargets = 2000;

// One object plays the domain and both ports with fixed answers, so the timings hold no database
// or network work. OfferedPorts hands out this, so the object must outlive the operations that use
// it.
class PlanningDomain : public ops::Domain,
                       public ops::GenerationModelResolver,
                       public ops::ModelCatalogReader {
 public:
  ops::Ports OfferedPorts() override { return {.model_catalog = this, .model_resolver = this}; }
  Result<std::string> UserZadavuProject(std::string_view, std::string_view) override {
    return std::string("{}");
  }
  Result<model::Task> WorkspaceTask(std::string_view, std::string_view) override {
    return zolvex::Fail(zolvex::Error::New("no tasks"));
  }
  // Ignores its arguments and gives the same model for each request. The key own::img is also the
  // one the estimate benchmark prices.
  Result<ops::ResolvedGenerationModel> ResolveAssistantGenerationModel(std::string_view,
                                                                       std::string_view) override {
    return ops::ResolvedGenerationModel{"图片", "own::img", 1, false};
  }
  Result<std::optional<boost::json::value>> AgentModelCatalog() override { return catalog; }
  // Stays empty in the planning benchmark, where AgentModelCatalog succeeds with no value. The
  // estimate benchmark fills it before its loop.
  std::optional<boost::json::value> catalog;
};

// Builds the same canvas each time from index arithmetic alone, so runs can be compared. The
// result is text because parsing it is part of what is measured.
std::string Document() {
  boost::json::array nodes, edges;
  for (int i = 0; i < kNodes; ++i) {
    boost::json::object meta{{"prompt", "镜头 " + std::to_string(i) + " 参考@图片1，保持构图"},
                             {"size", "16:9"},
                             {"quality", "high"}};
    // Nodes from n24 on hold a finished resource. Edges start only from these, so a target never
    // waits for another target.
    if (i >= kTargets) meta["content"] = "resource:r" + std::to_string(i);
    nodes.push_back(boost::json::object{{"id", "n" + std::to_string(i)},
                                        {"type", "image"},
                                        {"title", "镜头 " + std::to_string(i)},
                                        {"metadata", std::move(meta)}});
  }
  for (int e = 0; e < kEdges; ++e) {
    // Walking the nodes in turn spreads 5,000 edges as three into each of n0 to n999 and two into
    // each of the rest, so each target has three incoming references.
    const int to = e % kNodes;
    // Scatters the sources over n24 to n1999. For n0, edges 0, 2000 and 4000 give the remainders
    // 0, 360 and 720, so its sources are n24, n384 and n744.
    const int from = kTargets + (e * 7919) % (kNodes - kTargets);
    edges.push_back(boost::json::object{{"id", "e" + std::to_string(e)},
                                        {"fromNodeId", "n" + std::to_string(from)},
                                        {"toNodeId", "n" + std::to_string(to)}});
  }
  return WriteJson(boost::json::object{
      {"revision", 3}, {"nodes", std::move(nodes)}, {"connections", std::move(edges)}});
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Times two parts in each round: a bare parse, then a plan that parses the same text again. The
// ratio therefore includes one parse: 8 ms bare and 12 ms planned give 1.50x, of which 0.50x is
// planning.
void BM_GenerationTargets(benchmark::State& state) {
  const std::string text = Document();
  PlanningDomain domain;
  std::vector<std::string> ids;
  for (int i = 0; i < kTargets; ++i) ids.push_back("n" + std::to_string(i));
  double parse_ms = 0, plan_ms = 0;
  int rounds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto bare = ParseJsonObject(text);
    parse_ms += Since(start);
    start = std::chrono::steady_clock::now();
    auto doc = ParseJsonObject(text);
    auto targets = ops::GenerationTargets(&domain, *doc, ids);
    Status ready =
        ops::ValidateGenerationDependencies(*doc, ops::IndexGenerationNodes(*doc), ids, "image");
    plan_ms += Since(start);
    // Checked after the clock is read, so the checks cost the plan nothing. A failed round returns
    // before the averages, which keeps partial sums out of the report.
    if (!bare || !targets || !ready) {
      state.SkipWithError("planning failed");
      return;
    }
    ++rounds;
  }
  std::printf(
      "%.2f MB canvas of %d nodes and %d edges: parse %.2f ms; parse, %d targets and the "
      "dependency check %.2f ms (target < 20 ms), ratio %.2fx\n",
      static_cast<double>(text.size()) / 1e6, kNodes, kEdges, parse_ms / rounds, kTargets,
      plan_ms / rounds, plan_ms / parse_ms);
  // Published as a counter because the time column of the benchmark covers the bare parse as well
  // as the plan.
  state.counters["plan_ms"] = plan_ms / rounds;
  state.counters["ratio"] = plan_ms / parse_ms;
}
BENCHMARK(BM_GenerationTargets)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_GenerationEstimate(benchmark::State& state) {
  PlanningDomain domain;
  // The channel id and the model id, joined by "::", form the own::img that the targets below ask
  // for. The catalogue is parsed here, outside the timed loop.
  domain.catalog =
      boost::json::parse(R"({"channels":[{"id":"own","models":[{"id":"img","modelKey":"img",)"
                         R"("pricing":{"mode":"per_request","per_request_cny":0.2}}]}]})");
  std::string params = R"({"targets":[)";
  for (int i = 0; i < kEstimateTargets; ++i) {
    // The comma goes before each target except the first, which keeps the array valid JSON.
    params += std::string(i ? "," : "") +
              R"({"modelKey":"own::img","kind":"image","parameters":{"size":"16:9","count":"1"}})";
  }
  params += "]}";
  ops::OpContext ctx;
  // The context only points to the domain, so domain is declared first and outlives it.
  ctx.domain = &domain;
  double ms = 0;
  int rounds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The parameters go in as JSON text, so reading 2,000 targets counts towards the time as well
    // as pricing them.
    auto priced = ops::OpGenerationEstimate(ctx, params);
    ms += Since(start);
    if (!priced) {
      state.SkipWithError(priced.error().Text().c_str());
      return;
    }
    ++rounds;
  }
  std::printf("generation.estimate of %d local targets: %.2f ms (target < 100 ms)\n",
              kEstimateTargets, ms / rounds);
  state.counters["estimate_ms"] = ms / rounds;
}
BENCHMARK(BM_GenerationEstimate)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::bench

// The stock main is enough, as each benchmark prints its own summary line.
BENCHMARK_MAIN();
