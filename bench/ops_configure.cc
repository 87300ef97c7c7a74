// zadavu.nodes.configure of 20 image nodes on a 2,000-node canvas through
// the operation registry, as an outside agent calls it: the journal row, the
// canvas read before the handler, the drafts checked and applied to the
// document, one commit at the expected revision, the reload and the write
// record. Beside it, in the same run and on the same workspace file, one
// plain CommitUserZadavuDocument of the same document (the configured one)
// into a second canvas. Prints both times and their ratio (target: at most
// 1.5), and the page's own batch through the registry, whose write record
// keeps no documents.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "agents/ops/default_table.h"
#include "agents/ops/registry.h"
#include "base/kernel/json.h"
#include "canvas_ops_domain.h"
#include "workbench/canvas/service.h"

namespace zolvex::bench {
namespace {

constexpr int kNodes = 2000;
constexpr int kBatch = 20;
constexpr int kRounds = 10;

std::string Document(const std::string& id) {
  boost::json::array nodes;
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(boost::json::object{
        {"id", "n" + std::to_string(i)},
        {"type", "image"},
        {"title", "镜头 " + std::to_string(i)},
        {"position", boost::json::object{{"x", (i % 50) * 400}, {"y", (i / 50) * 300}}},
        {"metadata",
         boost::json::object{
             {"composerContent", std::string(200, 'p')}, {"size", "16:9"}, {"status", "idle"}}}});
  }
  return WriteJson(boost::json::object{{"id", id},
                                       {"title", "大画布"},
                                       {"revision", 0},
                                       {"nodes", std::move(nodes)},
                                       {"connections", boost::json::array()}});
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_NodesConfigureThroughRegistry(benchmark::State& state) {
  double ops_s = 0, plain_s = 0, page_s = 0;
  int rounds = 0, pass = 0;
  size_t doc_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string error;
    auto bench = OpenCanvasOpsBench(Document, &error);
    if (!bench) {
      state.SkipWithError(error.c_str());
      return;
    }
    doc_bytes = bench->doc_bytes;
    const canvas::Service& canvas = bench->canvas;
    ops::Registry& registry = *bench->registry;
    state.ResumeTiming();
    for (int round = 0; round < kRounds; ++round) {
      std::string entries;
      for (int i = 0; i < kBatch; ++i) {
        const int node = (round * 97 + i * 101) % kNodes;
        entries += std::string(i ? "," : "") + R"({"nodeId":"n)" + std::to_string(node) +
                   R"(","kind":"image","patch":{"prompt":"第 )" + std::to_string(pass) + "-" +
                   std::to_string(round) + R"( 稿","quality":"high"}})";
      }
      ops::Request r;
      r.op = "zadavu.nodes.configure";
      r.op_id = "bench-" + std::to_string(pass) + "-" + std::to_string(round);
      r.user_id = "u1";
      r.caller.kind = "external";
      r.caller.client_id = "bench";
      r.params = R"({"zadavuId":"z1","expectedRevision":)" +
                 std::to_string(canvas.UserZadavuProjectRevision("u1", "z1").value_or(0)) +
                 R"(,"nodes":[)" + entries + "]}";
      auto start = std::chrono::steady_clock::now();
      auto done = registry.Execute(r);
      ops_s += Since(start);
      if (!done) {
        state.SkipWithError(done.error().Text().c_str());
        return;
      }

      // The page's own batch: an internal record, without the documents.
      ops::Request page = r;
      page.op_id += "-page";
      page.caller = ops::Caller{};
      page.caller.kind = "manual";
      page.params = R"({"zadavuId":"z3","expectedRevision":)" +
                    std::to_string(canvas.UserZadavuProjectRevision("u1", "z3").value_or(0)) +
                    R"(,"nodes":[)" + entries + "]}";
      start = std::chrono::steady_clock::now();
      auto paged = registry.Execute(page);
      page_s += Since(start);
      if (!paged) {
        state.SkipWithError(paged.error().Text().c_str());
        return;
      }

      state.PauseTiming();
      auto configured = ParseJsonObject(*canvas.UserZadavuProject("u1", "z1"));
      (*configured)["id"] = "z2";
      const std::string text = WriteJson(*configured);
      const int64_t plain_revision = canvas.UserZadavuProjectRevision("u1", "z2").value_or(0);
      state.ResumeTiming();
      start = std::chrono::steady_clock::now();
      auto saved = canvas.CommitUserZadavuDocument("u1", "z2", plain_revision, text);
      plain_s += Since(start);
      if (!saved) {
        state.SkipWithError(saved.error().Text().c_str());
        return;
      }
      ++rounds;
    }
    ++pass;
  }
  const double ops_ms = ops_s / rounds * 1e3, plain_ms = plain_s / rounds * 1e3,
               page_ms = page_s / rounds * 1e3;
  std::printf(
      "%.2f MB canvas of %d nodes, %d batches of %d: nodes.configure through the registry "
      "%.2f ms a batch, plain CommitUserZadavuDocument %.2f ms, ratio %.2fx (target <= 1.5); the "
      "page through the registry (record without documents) %.2f ms, ratio %.2fx\n",
      static_cast<double>(doc_bytes) / 1e6, kNodes, rounds, kBatch, ops_ms, plain_ms,
      ops_ms / plain_ms, page_ms, page_ms / plain_ms);
  state.counters["registry_ms"] = ops_ms;
  state.counters["plain_ms"] = plain_ms;
  state.counters["ratio"] = ops_ms / plain_ms;
  state.counters["page_ms"] = page_ms;
}
BENCHMARK(BM_NodesConfigureThroughRegistry)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::bench

BENCHMARK_MAIN();
