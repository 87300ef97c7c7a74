// Measures the live plug-in runtime with 100 installed plug-ins: resolving a
// protocol through the published registry against a bare map look-up under
// a shared lock, materialising the registry against loading the manifests'
// providers alone, and listing the plug-ins. Prints each figure and its
// ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_store.h"
#include "providers/plugins/runtime.h"
#include "providers/plugins/shipped.h"
#include "providers/plugins/store.h"
#include "providers/protocol/manifest_loader.h"
#include "providers/protocol/registry.h"

namespace {

using namespace zolvex;
using namespace zolvex::plugins;

// Seeds a store with 100 generated plug-ins, opens a runtime on it and times five operations, in
// pairs where there is something to compare with. The shared fixture must be initialised by main
// before the benchmarks run, because they read its runtime, records and ids without checking them.
// Measured times travel from the custom reporter into a global map keyed by function name, and
// main turns them into the summary line once the run is over.
constexpr int kPlugins = 100;

// Builds the manifest by splicing the number between raw string pieces, so a piece that opens with
// a quote closes the JSON string before it. For i = 7 the plug-in is plugin-7, its provider
// provider-7 and the alias old-provider-7; distinct names keep the 100 manifests from clashing
// with one another.
std::string Manifest(int i) {
  const std::string n = std::to_string(i);
  return R"({"apiVersion":"zolvex.plugin/v3","id":"plugin-)" + n + R"(","name":"Plugin )" + n +
         R"(","version":"1.0.0","description":"A plug-in of the benchmark",)"
         R"("contributes":{"providers":[{"id":"provider-)" +
         n + R"(","label":"P","legacyAliases":["old-provider-)" + n +
         R"("],"capabilities":["image"],"scopes":["creation"],"baseUrl":"https://api.example.com",)"
         R"("create":{"method":"post","path":"/v1/images","body":{"model":"{{model}}",)"
         R"("prompt":"{{prompt}}","n":1}},"response":{"taskIdPaths":["id"],)"
         R"("resultUrlPaths":["data.0.url"]}}]}})";
}

// Index i ties the data together: records[i] is plugin-i and ids[i] is provider-i, the provider
// which that plug-in contributes.
struct Fixture {
  std::unique_ptr<bench::BenchStore> db;
  std::unique_ptr<PluginRuntime> runtime;
  std::vector<RegistryRecord> records;
  std::vector<std::string> ids;
  std::shared_mutex mu;
  std::unordered_map<std::string, protocol::AdapterPtr> plain;

  bool Init() {
    db = bench::OpenBenchStore();
    if (!db) return false;
    auto store = std::make_shared<RepositoryStore>(db->repo);
    for (int i = 0; i < kPlugins; ++i) {
      RegistryRecord r;
      r.id = "plugin-" + std::to_string(i);
      r.raw = Manifest(i);
      r.source = "uploaded";
      records.push_back(r);
      ids.push_back("provider-" + std::to_string(i));
    }
    // The records are committed before the runtime is opened on the same store, so that it finds
    // them when it starts.
    if (auto st = store->CommitPluginRegistry(RegistryCommit{records, std::nullopt, ""}); !st) {
      std::printf("seed: %s\n", st.error().Text().c_str());
      return false;
    }
    // The measured plug-ins are the installed ones; the program ships none
    // here, so the figures do not move with the official folder.
    ShippedPlaces places;
    places.official_dir = []() -> Result<std::filesystem::path> { return std::filesystem::path(); };
    auto rt = PluginRuntime::NewRuntimeWithReferences((db->dir.path() / "data").string(), store,
                                                      nullptr, RealClock(), std::move(places));
    if (!rt) {
      std::printf("open: %s\n", rt.error().Text().c_str());
      return false;
    }
    runtime = std::move(*rt);
    // The plain map is filled from the runtime's own registry, so both look-up benchmarks search
    // for the same keys and adapters.
    for (const std::string& id : ids) plain[id] = runtime->Registry()->Get(id);
    // A runtime that opened but lost plug-ins would give flattering figures, so the count must be
    // exactly 100 and the first entry enabled before anything is measured.
    return runtime->List().size() == static_cast<size_t>(kPlugins) &&
           runtime->List()[0].status == "enabled";
  }
};

// The fixture is created on first use and not deleted, so no static destructor tears the runtime
// down at exit. It is empty until Init has succeeded.
Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

// Nanoseconds per iteration by benchmark function name, written by Reporter and read by main. A
// name that did not run reads as 0.
std::map<std::string, double> g_ns;

void BM_RuntimeResolve(benchmark::State& state) {
  Fixture& f = Shared();
  size_t i = 0;
  for (auto _ : state) {
    // The registry is fetched again in each iteration, so the cost of reaching the published one
    // is part of the figure, as taking the lock is for the map.
    benchmark::DoNotOptimize(f.runtime->Registry()->Resolve(f.ids[i]));
    i = (i + 1) % f.ids.size();
  }
}

void BM_LockedMapFind(benchmark::State& state) {
  Fixture& f = Shared();
  size_t i = 0;
  for (auto _ : state) {
    std::shared_lock lock(f.mu);
    auto it = f.plain.find(f.ids[i]);
    // The pointer is copied out while the shared lock is still held, as a real reader would have
    // to do before letting a writer in.
    protocol::AdapterPtr found = it == f.plain.end() ? nullptr : it->second;
    benchmark::DoNotOptimize(found);
    i = (i + 1) % f.ids.size();
  }
}

void BM_Build(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    // Builds from the records in memory, so reading them from the store is not timed. The result
    // dies at the end of the iteration, which puts its destruction inside the measurement.
    auto built = f.runtime->Build(f.records);
    if (!built) state.SkipWithError(built.error().Text().c_str());
    benchmark::DoNotOptimize(built);
  }
}

void BM_LoadProvidersAlone(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    // The providers of all the plug-ins, kept until the end as a build
    // keeps them.
    std::vector<protocol::AdapterPtr> all;
    for (const RegistryRecord& r : f.records) {
      auto adapters = protocol::LoadInstalledProviders(r.raw);
      if (!adapters) state.SkipWithError(adapters.error().Text().c_str());
      for (auto& a : *adapters) all.push_back(std::move(a));
    }
    benchmark::DoNotOptimize(all);
  }
}

void BM_List(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(f.runtime->List());
}

// The function names registered here are the keys main looks up, so a rename must be made in both
// places. The units chosen change the console table but not the summary, since Reporter converts
// them.
BENCHMARK(BM_RuntimeResolve);
BENCHMARK(BM_LockedMapFind);
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadProvidersAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);

// Prints the usual console table and also keeps one figure per benchmark for main.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions the median is kept (it comes after the single
      // runs); the other aggregates are skipped.
      if (!run.aggregate_name.empty() && run.aggregate_name != "median") continue;
      // Nanoseconds per iteration, whatever the unit shown.
      g_ns[run.run_name.function_name] =
          run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (!Shared().Init()) {
    std::printf("the runtime could not be prepared\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double resolve = g_ns["BM_RuntimeResolve"], map = g_ns["BM_LockedMapFind"];
  const double build = g_ns["BM_Build"], load = g_ns["BM_LoadProvidersAlone"];
  const double list = g_ns["BM_List"];
  // These two are the divisors of the ratios. Either is 0 when a filter left its benchmark out,
  // and then no summary is printed.
  if (map > 0 && load > 0) {
    std::printf(
        "%d plug-ins: Resolve %.1f ns against a locked unordered_map %.1f ns, ratio %.2f "
        "(target <= 3, under 1000 ns); Build %.2f ms against LoadInstalledProviders %.2f ms, "
        "ratio %.2f (target <= 1.5); List %.2f ms (target under 5 ms)\n",
        kPlugins, resolve, map, resolve / map, build / 1e6, load / 1e6, build / load, list / 1e6);
  }
  return 0;
}
