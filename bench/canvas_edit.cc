// Server-side edits of a 5,000-node canvas document of about 4 MiB, each
// next to ParseJson plus WriteJson of the same document in the same run:
//
// - the patch merge changing one node (load, merge, storyboard check, the
//   service save with its history rules); target ratio at most 8;
// - the media asset-id reconciliation of a bound output with 10,000 assets
//   of the user, one reference unnamed so the whole library is loaded (the
//   part the task-output bind adds to its load and save); its mean and p95.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_store.h"
#include "kernel/json.h"
#include "repository/resources/asset_store.h"
#include "zadavu/service.h"

namespace zolvex::zadavu {
namespace {

// Lets every payload through; the benchmark measures the edit itself.
class OpenChecks final : public AssetChecks {
 public:
  Status ValidateSyncedPayloadWithLimit(std::string_view, std::string_view,
                                        int64_t) const override {
    return Ok();
  }
  // Accepts references without looking them up; the patch benchmark's document names assets and
  // resources that it does not itself put in the store.
  Status GuardZadavuReferences(const repository::Repository&, std::string_view,
                               const std::vector<model::Asset>&, bool) const override {
    return Ok();
  }
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 5,000 image nodes showing resources r0..r4999, each naming the asset a<i>;
// node 0 names none.
std::string MediaDocument(int64_t revision) {
  // The caller picks the revision: 0 for the document that is saved first, 1 for the one that is
  // only parsed in memory.
  std::string doc = "{\"id\":\"z1\",\"title\":\"Bench\",\"revision\":" + std::to_string(revision) +
                    ",\"nodes\":[";
  for (int i = 0; i < 5000; ++i) {
    if (i) doc += ',';
    const std::string n = std::to_string(i);
    // For i = 2 this gives node-2 at x 6.5 (the text 6 followed by .5) with resource:r2 and asset
    // a2. For i = 0 the assetId is left out, which makes node-0 the unnamed reference of the
    // reconciliation.
    doc += "{\"id\":\"node-" + n + "\",\"type\":\"image\",\"title\":\"Shot " + n +
           "\",\"position\":{\"x\":" + std::to_string(i * 3) +
           ".5,\"y\":1.0},\"width\":340,\"height\":240,\"metadata\":{\"status\":\"success\","
           "\"storageKey\":\"resource:r" +
           n + "\"" + (i ? ",\"assetId\":\"a" + n + "\"" : std::string()) + ",\"prompt\":\"";
    // The filler makes up most of the document: 5,000 times 640 bytes is 3,200,000, about 3 MiB,
    // and the other fields add the rest.
    doc.append(640, 'p');
    doc += "\"}}";
  }
  doc += "],\"connections\":[]}";
  return doc;
}

// The yardstick for both benchmarks. The time is taken before the parsed tree and the text are
// destroyed, so freeing them is not counted; DoNotOptimize keeps the written text from being
// dropped as unused.
double ParseAndWriteSeconds(const std::string& doc) {
  auto start = std::chrono::steady_clock::now();
  auto parsed = ParseJson(doc);
  std::string written = parsed ? WriteJson(*parsed) : std::string();
  benchmark::DoNotOptimize(written);
  return Seconds(start);
}

void BM_PatchOneNode(benchmark::State& state) {
  auto store = bench::OpenBenchStore();
  if (!store) {
    state.SkipWithError("store failed");
    return;
  }
  auto svc = Service::New(store->repo, nullptr, std::make_shared<OpenChecks>());
  const std::string doc = MediaDocument(0);
  if (!svc.UpsertUserZadavuProject("u1", doc)) {
    state.SkipWithError("first save failed");
    return;
  }
  double patch_s = 0, json_s = 0;
  int runs = 0;
  for (auto _ : state) {
    DocumentPatch patch;
    // Read anew for each patch and before the clock starts, so the patch is based on the revision
    // now stored and the lookup is not timed.
    auto rev = svc.UserZadavuProjectRevision("u1", "z1");
    patch.base_revision = rev ? *rev : 0;
    // The title carries the run number (Renamed 0, Renamed 1), so each patch differs from what the
    // round before stored.
    patch.upsert_nodes.push_back(json::object{
        {"id", "node-2500"}, {"type", "image"}, {"title", "Renamed " + std::to_string(runs)}});
    auto start = std::chrono::steady_clock::now();
    auto patched = svc.PatchUserZadavuDocument("u1", "z1", patch);
    patch_s += Seconds(start);
    if (!patched) {
      state.SkipWithError(patched.error().Text().c_str());
      return;
    }
    // Measured in the same round as the patch, so both sides of the ratio see the same state of
    // the machine. It takes the document as first saved, without the renamed title.
    json_s += ParseAndWriteSeconds(doc);
    ++runs;
  }
  const double patch_ms = patch_s / runs * 1e3, json_ms = json_s / runs * 1e3;
  std::printf(
      "%.1f MiB 5000-node canvas: patch of one node %.1f ms, ParseJson+WriteJson %.1f ms, "
      "ratio %.2fx (target <= 8)\n",
      doc.size() / 1048576.0, patch_ms, json_ms, patch_ms / json_ms);
  // The library's own time column covers the whole loop body, with the revision lookup and the
  // yardstick; these counters hold the separate readings.
  state.counters["patch_ms"] = patch_ms;
  state.counters["json_ms"] = json_ms;
  state.counters["ratio"] = patch_ms / json_ms;
}
BENCHMARK(BM_PatchOneNode)->Iterations(6)->Unit(benchmark::kMillisecond);

void BM_ReconcileFullLibrary(benchmark::State& state) {
  auto store = bench::OpenBenchStore();
  if (!store) {
    state.SkipWithError("store failed");
    return;
  }
  // One transaction holds all 10,000 rows, which spares a commit for each; the first row that
  // fails ends the filling with its error.
  Status filled = store->repo.Transaction([](const repository::Repository& tx) -> Status {
    for (int i = 0; i < 10000; ++i) {
      model::Asset a;
      a.id = "a" + std::to_string(i);
      a.user_id = "u1";
      a.kind = "image";
      a.category = "image";
      a.status = "draft";
      a.title = a.id;
      // Asset a<i> points at resource r<i>, the same pairing MediaDocument writes, so a1 to a4999
      // match their nodes. The assets from a5000 on are shown by no node and only add to the
      // library to load.
      a.payload_json = "{\"data\":{\"storageKey\":\"resource:r" + std::to_string(i) +
                       "\",\"mimeType\":\"image/png\"},\"metadata\":{\"width\":1024}}";
      ZX_RETURN_IF_ERROR(repository::UpsertAsset(tx, a));
    }
    return Ok();
  });
  if (!filled) {
    state.SkipWithError(filled.error().Text().c_str());
    return;
  }
  auto svc = Service::New(store->repo, nullptr, std::make_shared<OpenChecks>());
  const std::string text = MediaDocument(1);
  std::vector<double> runs_ms;
  double json_s = 0;
  for (auto _ : state) {
    // Parsed again in each round and outside the timed span, because the call takes the document
    // by a pointer through which it may change it.
    auto doc = ParseJsonObject(text);
    if (!doc) {
      state.SkipWithError("parse failed");
      return;
    }
    auto start = std::chrono::steady_clock::now();
    auto changed = svc.ReconcileBoundZadavuDocMediaAssets("u1", &*doc, "node-0");
    runs_ms.push_back(Seconds(start) * 1e3);
    benchmark::DoNotOptimize(changed);
    // A round is good only when nothing is reported changed; any other result ends the benchmark
    // before its figures are printed.
    if (!changed.empty()) {
      state.SkipWithError("unexpected change");
      return;
    }
    json_s += ParseAndWriteSeconds(text);
  }
  std::vector<double> sorted = runs_ms;
  std::sort(sorted.begin(), sorted.end());
  double total = 0;
  for (double ms : runs_ms) total += ms;
  const double mean_ms = total / runs_ms.size();
  // Integer arithmetic: with 20 runs the index is 20 * 95 / 100 = 19, the last one, so p95 is then
  // the slowest run. With 100 runs it would be index 95.
  const double p95_ms = sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)];
  const double json_ms = json_s / runs_ms.size() * 1e3;
  std::printf(
      "%.1f MiB 5000-node canvas, 10000 assets: asset-id reconciliation (full library load) "
      "mean %.1f ms, p95 %.1f ms, ParseJson+WriteJson %.1f ms, ratio %.2fx\n",
      text.size() / 1048576.0, mean_ms, p95_ms, json_ms, mean_ms / json_ms);
  state.counters["reconcile_ms"] = mean_ms;
  state.counters["p95_ms"] = p95_ms;
  state.counters["json_ms"] = json_ms;
  state.counters["ratio"] = mean_ms / json_ms;
}
// Twenty rounds are also the whole sample for the mean and p95; another count changes which run
// p95 picks.
BENCHMARK(BM_ReconcileFullLibrary)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::zadavu

// Stands outside the namespaces because it defines main, which must be global; both benchmarks
// have registered themselves by the time it runs.
BENCHMARK_MAIN();
