// Two server-side writes of one 5,000-node canvas of about 4 MiB, whose
// user has 10,000 assets in the library:
// - PatchUserZadavuDocument retitling one node at the current revision;
// - BindTaskOutputToExistingNode placing a new image output into a node
//   that waits for the task (each round a new output, so each bind writes),
//   named by no asset, so the asset-id reconciliation loads the library.
// Each is printed next to ParseJson plus WriteJson of the same document in
// the same run, with the ratio; the bind also with its 95th percentile.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/kernel/json.h"
#include "bench_store.h"
#include "store/model/resource_records.h"
#include "store/repository/resources/asset_store.h"
#include "workbench/canvas/checks.h"
#include "workbench/canvas/service.h"

namespace zolvex::canvas {
namespace {

constexpr int kNodes = 5000;
constexpr int kAssets = 10000;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// About 800 bytes a node; node-0 waits for task "t-bench".
std::string GraphDocument() {
  std::string doc = R"({"id":"z1","title":"Bench","revision":0,"nodes":[)";
  for (int i = 0; i < kNodes; ++i) {
    if (i) doc += ',';
    const bool waiting = i == 0;
    doc += fmt::format(
        R"({{"id":"node-{}","type":"{}","title":"N{}","position":{{"x":{}.5,"y":1.0}},)"
        R"("width":340,"height":240,"metadata":{{"status":"{}","taskId":"{}","content":"{}"}}}})",
        i, waiting ? "image" : "text", i, i * 3, waiting ? "loading" : "idle",
        waiting ? "t-bench" : "", std::string(waiting ? 0 : 700, 'a' + i % 26));
  }
  doc += R"(],"connections":[]})";
  return doc;
}

struct Bench {
  std::unique_ptr<bench::BenchStore> store;
  Service svc;
  size_t bytes = 0;
};

std::unique_ptr<Bench> OpenGraphBench(benchmark::State& state) {
  auto b = std::make_unique<Bench>();
  b->store = bench::OpenBenchStore();
  if (!b->store) {
    state.SkipWithError("store failed");
    return nullptr;
  }
  const repository::Repository& repo = b->store->repo;
  Status seeded = repo.Transaction([](const repository::Repository& tx) -> Status {
    for (int i = 0; i < kAssets; ++i) {
      model::Asset a;
      a.id = fmt::format("asset-{}", i);
      a.user_id = "u1";
      a.kind = "image";
      a.category = "generated";
      a.status = "active";
      a.title = fmt::format("Asset {}", i);
      a.payload_json =
          fmt::format(R"({{"id":"asset-{}","data":{{"storageKey":"resource:res-{}"}}}})", i, i);
      ZX_RETURN_IF_ERROR(repository::UpsertAsset(tx, a));
    }
    return Ok();
  });
  if (!seeded) {
    state.SkipWithError(seeded.error().Text().c_str());
    return nullptr;
  }
  b->svc = Service::New(repo, nullptr, AssetLibraryChecks());
  const std::string doc = GraphDocument();
  b->bytes = doc.size();
  if (auto saved = b->svc.UpsertUserZadavuProject("u1", doc); !saved) {
    state.SkipWithError(saved.error().Text().c_str());
    return nullptr;
  }
  return b;
}

// ParseJson plus WriteJson of the stored document, once.
double JsonRoundTrip(const Bench& b) {
  auto text = b.svc.UserZadavuProject("u1", "z1");
  if (!text) return 0;
  const auto start = std::chrono::steady_clock::now();
  auto parsed = ParseJson(*text);
  std::string written = parsed ? WriteJson(*parsed) : std::string();
  benchmark::DoNotOptimize(written);
  return Seconds(std::chrono::steady_clock::now() - start);
}

// Runs `write` (given the round number) once per iteration, each time
// followed by one JSON round trip of the document, and prints the figures.
template <typename Write>
void MeasureWrites(benchmark::State& state, const Bench& b, const std::string& what, double target,
                   Write&& write) {
  std::vector<double> times;
  double json_s = 0;
  int n = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Status written = write(n);
    times.push_back(Seconds(std::chrono::steady_clock::now() - start));
    if (!written) {
      state.SkipWithError(written.error().Text().c_str());
      return;
    }
    json_s += JsonRoundTrip(b);
    ++n;
  }
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (double t : times) sum += t;
  const double mean_ms = sum / times.size() * 1e3, json_ms = json_s / n * 1e3;
  const double p95_ms = times[std::min(times.size() - 1, times.size() * 95 / 100)] * 1e3;
  std::printf(
      "%.1f MiB 5000-node canvas, %s: %.1f ms (p95 %.1f ms), ParseJson+WriteJson %.1f ms, "
      "ratio %.2fx (target <= %g)\n",
      b.bytes / 1048576.0, what.c_str(), mean_ms, p95_ms, json_ms, mean_ms / json_ms, target);
  state.counters["ms"] = mean_ms;
  state.counters["p95_ms"] = p95_ms;
  state.counters["json_ms"] = json_ms;
  state.counters["ratio"] = mean_ms / json_ms;
}

void BM_PatchOneNode(benchmark::State& state) {
  auto b = OpenGraphBench(state);
  if (!b) return;
  MeasureWrites(state, *b, "one-node patch", 8, [&](int n) -> Status {
    ZX_ASSIGN_OR_RETURN(int64_t revision, b->svc.UserZadavuProjectRevision("u1", "z1"));
    DocumentPatch p;
    p.base_revision = revision;
    p.upsert_nodes.push_back(
        boost::json::object{{"id", "node-2500"}, {"title", fmt::format("Retitled {}", n)}});
    ZX_RETURN_IF_ERROR(b->svc.PatchUserZadavuDocument("u1", "z1", p));
    return Ok();
  });
}
BENCHMARK(BM_PatchOneNode)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_BindOutput(benchmark::State& state) {
  auto b = OpenGraphBench(state);
  if (!b) return;
  MeasureWrites(state, *b, "image bind with 10000 assets (p95 target 150 ms)", 6,
                [&](int n) -> Status {
                  TaskOutputBind bind;
                  bind.zadavu_id = "z1";
                  bind.node_id = "node-0";
                  bind.task_id = "t-bench";
                  bind.task_type = "image";
                  bind.output_index = n;
                  bind.effect_key = fmt::format("attach-node:t-bench:node-0:{}", n);
                  bind.media_type = "image";
                  // Delivered without its asset id: the reconciliation loads the
                  // whole library to find the owner.
                  bind.storage_key = fmt::format("resource:res-{}", n);
                  bind.content = fmt::format("/api/resources/res-{}/file", n);
                  bind.mime_type = "image/png";
                  bind.width = 1024;
                  bind.height = 1024;
                  ZX_RETURN_IF_ERROR(b->svc.BindTaskOutputToExistingNode("u1", bind));
                  return Ok();
                });
}
BENCHMARK(BM_BindOutput)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::canvas

BENCHMARK_MAIN();
