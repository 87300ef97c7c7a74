// Measures ValidateSyncedPayloadWithLimit on a 4 MiB canvas document that
// holds neither escapes nor inline media (the common save, decided by the
// byte scan alone) against one memchr over the same bytes, in the same run.
// Target: the guard at least half memchr's speed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "library/asset/asset_document.h"

namespace {

std::string Canvas() {
  std::string doc = "{\"nodes\":[";
  for (int i = 0; doc.size() < 4 * 1048576 - 200; ++i) {
    if (i > 0) doc += ',';
    doc += "{\"id\":\"node-" + std::to_string(i) +
           "\",\"type\":\"image\",\"x\":120.5,\"y\":88,\"metadata\":{\"assetId\":\"a" +
           std::to_string(i) + "\",\"storageKey\":\"resource:r" + std::to_string(i) +
           "\",\"prompt\":\"a quiet street at dusk, wet asphalt, neon signs\"}}";
  }
  doc += "]}";
  return doc;
}

const std::string& Doc() {
  static const std::string doc = Canvas();
  return doc;
}

void BM_ValidateSyncedPayload(benchmark::State& state) {
  const std::string& doc = Doc();
  for (auto _ : state) {
    auto s = zolvex::asset::ValidateSyncedPayloadWithLimit(doc, "画布", 0);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_Memchr(benchmark::State& state) {
  const std::string& doc = Doc();
  for (auto _ : state) {
    const void* hit = std::memchr(doc.data(), '\\', doc.size());
    benchmark::DoNotOptimize(hit);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

BENCHMARK(BM_ValidateSyncedPayload);
BENCHMARK(BM_Memchr);

}  // namespace

BENCHMARK_MAIN();
