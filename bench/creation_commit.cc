// See creation_commit.cmake: the commit's difference rules next to a plain
// deep comparison of the same documents.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "base/kernel/json.h"
#include "bench_stats.h"
#include "workbench/creation/commit.h"

namespace zolvex::bench {
namespace {

namespace json = boost::json;

// Compares the cost of validating an approved change with the cost of comparing JSON documents.
// One fixture holds a document, its changed copy and the operations that describe the change, and
// all three benchmarks read it without modifying it. Their medians go through globals to main,
// which divides the validation time by each comparison time.
constexpr int kNodes = 1000;
constexpr int kUpdates = 100;

// The members have to agree: next is current with the titles from ops applied and a new updatedAt,
// and run carries the baseline made from current and the same ops.
struct Fixture {
  json::object current, next;
  std::vector<creation::ZadavuOp> ops;
  model::CreationRun run;
};

const Fixture& Data() {
  static const Fixture f = [] {
    Fixture f;
    json::array nodes, edges;
    for (int i = 0; i < kNodes; ++i) {
      const std::string id = "n" + std::to_string(i);
      nodes.push_back(json::object{
          {"id", id},
          {"type", "image"},
          {"title", "镜头 " + std::to_string(i)},
          {"position", json::object{{"x", i * 40}, {"y", (i % 17) * 30}}},
          {"width", 720},
          {"height", 405},
          {"metadata", json::object{{"prompt", "雨夜街道，第 " + std::to_string(i) + " 镜"},
                                    {"status", "success"},
                                    {"storageKey", "resource:r" + std::to_string(i)},
                                    {"content", "/api/resources/r" + std::to_string(i) + "/file"},
                                    {"naturalWidth", 1024},
                                    {"naturalHeight", 576}}}});
      // The first node has no predecessor, so 1,000 nodes give 999 connections in one chain: c1
      // leads from n0 to n1.
      if (i > 0) {
        edges.push_back(json::object{{"id", "c" + std::to_string(i)},
                                     {"fromNodeId", "n" + std::to_string(i - 1)},
                                     {"toNodeId", id}});
      }
    }
    f.current = json::object{{"id", "z1"},
                             {"title", "智能创作"},
                             {"viewport", json::object{{"x", 0}, {"y", 0}, {"k", 1}}},
                             {"nodes", std::move(nodes)},
                             {"connections", std::move(edges)},
                             {"updatedAt", "2026-12-16T10:00:00Z"}};
    // This is a deep copy, so the edits below leave current as it was.
    f.next = f.current;
    json::array& next_nodes = f.next["nodes"].as_array();
    for (int i = 0; i < kUpdates; ++i) {
      // The updates are spread evenly: 1000 / 100 is a step of 10, which touches nodes 0, 10, 20
      // up to 990. The index stays in range, but with more updates than nodes the step would be 0
      // and every update would hit node 0.
      const int at = i * (kNodes / kUpdates);
      creation::ZadavuOp op;
      op.type = "update_node";
      op.id = "n" + std::to_string(at);
      op.patch = json::object{{"title", "改写镜头 " + std::to_string(at)}};
      // The title is taken from the patch itself, so document and operation cannot differ. It has
      // to be read before op is moved into the list.
      next_nodes[at].as_object()["title"] = op.patch->at("title");
      f.ops.push_back(std::move(op));
    }
    // No operation describes this change of the timestamp; it is the one difference outside the
    // listed titles.
    f.next["updatedAt"] = "2026-12-16T10:05:00Z";
    f.run.id = "run1";
    auto baseline = creation::ApprovalBaseline(json::serialize(f.current), f.ops);
    // The baseline is assigned only if it could be made. It comes from the document before the
    // change.
    if (baseline) f.run.approved_zadavu_json = *baseline;
    return f;
  }();
  return f;
}

double g_diff_ms = 0, g_equal_ms = 0, g_walk_ms = 0;

void BM_ValidateCanvasDiff(benchmark::State& state) {
  const Fixture& f = Data();
  const repository::Repository none;
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = Steady::now();
    Status st = creation::ValidateZadavuDiff(none, "u1", f.run, f.current, f.next, f.ops);
    ms.push_back(Ms(start));
    // A rejected difference ends the benchmark before the median is stored, so no ratio is printed
    // for a validation that failed.
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
  }
  g_diff_ms = Median(ms);
}

void BM_JsonDeepEqual(benchmark::State& state) {
  const Fixture& f = Data();
  // The objects are copied into values before the loop, which keeps the conversion out of the
  // timed comparison.
  const json::value a = f.current, b = f.next;
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = Steady::now();
    bool same = JsonDeepEqual(a, b);
    ms.push_back(Ms(start));
    benchmark::DoNotOptimize(same);
  }
  g_equal_ms = Median(ms);
}

// The same comparison of the committed document with an equal copy: the
// whole walk, where the two documents above part at their first node.
void BM_JsonDeepEqualWhole(benchmark::State& state) {
  const Fixture& f = Data();
  // Two separate deep copies with equal content, so no difference ends the comparison early.
  const json::value a = f.next, b = f.next;
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = Steady::now();
    bool same = JsonDeepEqual(a, b);
    ms.push_back(Ms(start));
    benchmark::DoNotOptimize(same);
  }
  g_walk_ms = Median(ms);
}

BENCHMARK(BM_ValidateCanvasDiff)->Iterations(50)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonDeepEqual)->Iterations(50)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonDeepEqualWhole)->Iterations(50)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zolvex::bench

int main(int argc, char** argv) {
  using namespace zolvex::bench;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // One line reports all three figures, so all are required. The check also keeps both divisors
  // above zero.
  if (g_diff_ms > 0 && g_equal_ms > 0 && g_walk_ms > 0) {
    std::printf(
        "1,000 nodes, 100 approved updates: ValidateZadavuDiff %.3f ms; JsonDeepEqual of the two "
        "documents %.4f ms (ratio %.1f, it stops at the first differing node), of the committed "
        "document and an equal copy %.3f ms (ratio %.2f, target <= 5)\n",
        g_diff_ms, g_equal_ms, g_diff_ms / g_equal_ms, g_walk_ms, g_diff_ms / g_walk_ms);
  }
  return 0;
}
