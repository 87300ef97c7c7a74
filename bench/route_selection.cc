// Cost of choosing a route for a request. ResolveLogicalModel runs on a
// warm catalogue (no refresh) over 64 routes in three priorities, 16 at the
// top of which 4 are blocked, with a product spec of four options: the
// product check, the health and capability checks of every route, the
// priority tiers, the weighted draw from the system's random source and the
// variant choice. Next to it a minimal hand-written selector over a plain
// vector (priority, weight, blocked flag, a precomputed capability bit) with
// the same draw: the floor of what a selection can cost. Both run on 1 and
// 8 threads; the selections per second and the ratio are printed against
// the target (at least 1/30 of the hand-written rate, rising with threads).
#include "providers/modelcatalog/routing/route_selection.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <limits>
#include <map>
#include <string>

#include "base/kernel/random.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/capability_normalize.h"

namespace {

using namespace zolvex;
using namespace zolvex::modelcatalog;

constexpr char kProductSpec[] =
    R"({"version":1,"capability":"image","options":{)"
    R"("count":{"min":1,"max":4,"step":1},"quality":{"values":["*"]},)"
    R"("size":{"values":["*"]},"transparentBackground":{"values":[false,true]}}})";

class BenchLoader final : public CatalogLoader {
 public:
  zolvex::Result<CatalogData> Load(const Context&) const override {
    CatalogData d;
    model::LogicalModel m;
    m.id = "m";
    m.capability = "image";
    m.enabled = true;
    d.models.push_back(m);
    repository::LogicalModelGraph g;
    g.model = m;
    model::LogicalModelRevision rev;
    rev.id = "m-r";
    rev.logical_model_id = "m";
    rev.capability_spec_json = kProductSpec;
    rev.default_options_json = "{}";
    g.revision = rev;
    for (int i = 0; i < 64; ++i) {
      model::ChannelModel cm;
      cm.id = fmt::format("cm{}", i);
      cm.channel_id = fmt::format("ch{}", i % 8);
      cm.model_key = "gpt-image-2";
      cm.capability = "image";
      cm.protocol = "openai-image";
      cm.enabled = true;
      cm.capability_config_json = EncodeModelCapabilityConfig(
          DefaultModelCapabilityConfigForModel(cm.protocol, cm.model_key));
      g.channel_models.push_back(cm);
      model::LogicalModelRoute r;
      r.id = fmt::format("r{}", i);
      r.channel_model_id = cm.id;
      r.enabled = true;
      r.priority = i < 16 ? 30 : i < 40 ? 20 : 10;
      r.weight = 1 + i % 5;
      g.routes.push_back(r);
    }
    for (int c = 0; c < 8; ++c) {
      model::ModelChannel ch;
      ch.id = fmt::format("ch{}", c);
      d.channels.push_back(ch);
    }
    d.graphs.emplace("m", std::move(g));
    return d;
  }
};

ModelRequestIntent BenchIntent() {
  ModelRequestIntent i;
  i.capability = "image";
  i.options["count"] = 1;
  return i;
}

const Router& WarmRouter() {
  static const std::unique_ptr<Router> router = [] {
    auto r = NewRouter(std::make_shared<BenchLoader>(), RealClock(), nullptr);
    // Long-lived blocks on four top routes (10 minutes each).
    for (int i = 0; i < 4; ++i) {
      model::RouteAttempt a;
      a.channel_model_id = fmt::format("cm{}", i);
      a.failure_code = "upstream_404";
      r->BlockLogicalRouteForFailure(a, FailureInfo{});
    }
    return r;
  }();
  return *router;
}

void BM_ResolveLogicalModel(benchmark::State& state) {
  const Router& router = WarmRouter();
  const ModelRequestIntent intent = BenchIntent();
  auto first = router.ResolveLogicalModel("m", intent);
  if (!first) {
    state.SkipWithError(first.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto routed = router.ResolveLogicalModel("m", intent);
    benchmark::DoNotOptimize(routed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveLogicalModel)->Threads(1)->Threads(8)->UseRealTime();

struct PlainRoute {
  int64_t priority;
  int32_t weight;
  bool blocked;
  bool capable;
};

const PlainRoute* HandSelect(const std::vector<PlainRoute>& routes,
                             std::vector<const PlainRoute*>& tier) {
  tier.clear();
  int64_t top = std::numeric_limits<int64_t>::min();
  int64_t total = 0;
  for (const PlainRoute& r : routes) {
    if (r.weight <= 0 || r.blocked || !r.capable || r.priority < top) continue;
    if (r.priority > top) {
      top = r.priority;
      tier.clear();
      total = 0;
    }
    tier.push_back(&r);
    total += r.weight;
  }
  if (tier.empty()) return nullptr;
  if (tier.size() == 1 || total <= 0) return tier.front();
  const uint64_t sum = uint64_t(total);
  const uint64_t threshold = (0 - sum) % sum;
  uint64_t x = 0;
  do {
    uint8_t b[8];
    if (!RandomBytes(b)) return tier.front();
    x = 0;
    for (int i = 7; i >= 0; --i) x = (x << 8) | b[i];
  } while (x < threshold);
  uint64_t n = x % sum;
  for (const PlainRoute* r : tier) {
    if (n < uint64_t(r->weight)) return r;
    n -= uint64_t(r->weight);
  }
  return tier.back();
}

void BM_HandSelector(benchmark::State& state) {
  std::vector<PlainRoute> routes;
  for (int i = 0; i < 64; ++i) {
    routes.push_back({i < 16 ? 30 : i < 40 ? 20 : 10, 1 + i % 5, i < 4, true});
  }
  std::vector<const PlainRoute*> tier;
  for (auto _ : state) {
    const PlainRoute* r = HandSelect(routes, tier);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandSelector)->Threads(1)->Threads(8)->UseRealTime();

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;  // selections per second
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* threads : {"threads:1", "threads:8"}) {
    const double routed =
        reporter.rates[fmt::format("BM_ResolveLogicalModel/real_time/{}", threads)];
    const double hand = reporter.rates[fmt::format("BM_HandSelector/real_time/{}", threads)];
    fmt::print(
        "{}: {:.0f} selections/s, hand-written {:.0f}/s, ratio 1/{:.1f} (target at least 1/30)\n",
        threads, routed, hand, routed > 0 ? hand / routed : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
