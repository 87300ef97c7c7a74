// Measures the binary patch of delta updates: ApplyBinaryPatch building a
// 200 MiB file from a 200 MiB base (one add entry over the whole file, the
// diff compressed by raw DEFLATE), next to the floor of the same work in the
// same run: zlib inflating the same stream into a buffer plus a plain loop
// adding it to the base. Prints both rates, their ratio and the resident
// peak of the patch against base + patch + result.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "proc_status.h"
#include "system/desktopupdate/delta_patch.h"
#include "system/desktopupdate/delta_test_support.h"

namespace {

using namespace zolvex;
using namespace zolvex::desktopupdate;

constexpr size_t kBytes = size_t{200} << 20;

struct Fixture {
  std::string base = std::string(kBytes, '\0');
  std::string patch;
  std::string diff_stream;  // the part after the header, for the floor
  Fixture() {
    for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<char>(i * 2654435761u >> 13);
    TestPatch p;
    p.controls = {{static_cast<uint32_t>(kBytes), 0, 0}};
    p.diff = std::string(kBytes, '\0');
    for (size_t i = 0; i < kBytes; i += 4096) p.diff[i] = static_cast<char>(i >> 12);
    patch = p.Build();
    diff_stream = patch.substr(kPatchHeaderBytes);
  }
};

Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

double g_patch_rate = 0, g_floor_rate = 0;
int64_t g_patch_peak_growth = -1;

void BM_ApplyBinaryPatch(benchmark::State& state) {
  Fixture& f = Shared();
  double seconds = 0;
  for (auto _ : state) {
    const int64_t before = ProcStatusBytes("VmRSS:");
    const bool reset = ResetPeakResident();
    auto start = std::chrono::steady_clock::now();
    auto out = ApplyBinaryPatch(f.base, f.patch);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!out || out->size() != kBytes) {
      state.SkipWithError(out ? "short result" : out.error().Text().c_str());
      return;
    }
    if (reset) {
      const int64_t growth = ProcStatusBytes("VmHWM:") - before;
      if (growth > g_patch_peak_growth) g_patch_peak_growth = growth;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes));
  g_patch_rate = static_cast<double>(state.iterations() * kBytes) / seconds;
}

void BM_InflateAndAdd(benchmark::State& state) {
  Fixture& f = Shared();
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string raw(kBytes + 16, '\0');
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = reinterpret_cast<Bytef*>(f.diff_stream.data());
    z.avail_in = static_cast<uInt>(f.diff_stream.size());
    z.next_out = reinterpret_cast<Bytef*>(raw.data());
    z.avail_out = static_cast<uInt>(raw.size());
    int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    if (rc != Z_STREAM_END) {
      state.SkipWithError("inflate failed");
      return;
    }
    std::string out(kBytes, '\0');
    const unsigned char* b = reinterpret_cast<const unsigned char*>(f.base.data());
    const unsigned char* d = reinterpret_cast<const unsigned char*>(raw.data()) + 16;
    unsigned char* o = reinterpret_cast<unsigned char*>(out.data());
    for (size_t i = 0; i < kBytes; ++i) o[i] = static_cast<unsigned char>(b[i] + d[i]);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes));
  g_floor_rate = static_cast<double>(state.iterations() * kBytes) / seconds;
}

BENCHMARK(BM_ApplyBinaryPatch)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateAndAdd)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_patch_rate > 0 && g_floor_rate > 0) {
    std::printf(
        "200 MiB from a 200 MiB base: ApplyBinaryPatch %.0f MB/s, inflate plus add %.0f MB/s, "
        "time ratio %.2f (target <= 1.5)\n",
        g_patch_rate / 1e6, g_floor_rate / 1e6, g_floor_rate / g_patch_rate);
  }
  if (g_patch_peak_growth >= 0) {
    const Fixture& f = Shared();
    std::printf("resident peak growth while patching: %.0f MiB (patch %.1f MiB, result %.0f MiB)\n",
                static_cast<double>(g_patch_peak_growth) / (1 << 20),
                static_cast<double>(f.patch.size()) / (1 << 20),
                static_cast<double>(kBytes) / (1 << 20));
  }
  return 0;
}
