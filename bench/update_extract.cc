// Measures the unpacking of a full update archive: 50,000 entries holding
// 1 GiB through ExtractSecureZipWithProgress (plan from the central
// directory, exclusive creation, counted copies, the link walk), next to
// `unzip -q` of the same archive into a fresh folder in the same run.
// Prints both times and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/kernel/files.h"
#include "base/ziparchive/writer.h"
#include "bench_process.h"
#include "system/desktopupdate/extract.h"

namespace {

using namespace zolvex;
namespace fs = std::filesystem;

constexpr int kEntries = 50000;
// Divided over 50,000 entries this gives 21,474 bytes each; the division drops 41,824 bytes, so
// the archive holds slightly less than 1 GiB.
constexpr int64_t kTotal = int64_t{1} << 30;

struct Fixture {
  fs::path dir;
  fs::path archive;
  std::string error;
  Fixture() {
    // The process id keeps two runs at the same time out of each other's folder.
    dir = fs::temp_directory_path() / ("zolvex-bench-extract-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    archive = dir / "update.zip";
    auto sink_file = std::fopen(archive.c_str(), "wb");
    // The writer's output goes straight to the file, and a short write is reported as a failure,
    // which ends up in error and makes both benchmarks skip.
    auto w = ziparchive::Writer::Open([&](std::string_view b) -> Status {
      if (std::fwrite(b.data(), 1, b.size(), sink_file) != b.size()) {
        return Fail(Error::New("write archive"));
      }
      return Ok();
    });
    if (!w) {
      error = w.error().Text();
      return;
    }
    const int64_t each = kTotal / kEntries;
    // Bytes that compress about as well as program files do.
    std::string block(static_cast<size_t>(each) + 4096, '\0');
    // A fixed seed gives the same bytes on each run. It must not be zero, because the xorshift
    // steps below would then yield zero forever.
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < block.size(); ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      // About one byte in four is pseudo-random, taken from bits above the two tested ones; the
      // others cycle through the letters a to m.
      block[i] = static_cast<char>((x & 3) == 0 ? (x >> 8) : 'a' + (i % 13));
    }
    for (int i = 0; i < kEntries; ++i) {
      // Entries spread over 100 folders of 500 files; number 12345 becomes d45/f12345.
      std::string name = "Zolvex-linux/d" + std::to_string(i % 100) + "/f" + std::to_string(i);
      // The window slides by one byte per entry, which gives neighbours different contents. The
      // largest offset, 4095, plus 21,474 still fits in the block because of its 4096 spare bytes,
      // so no entry is cut short.
      if (auto ok = (*w)->Add(name, std::string_view(block).substr(i % 4096, each)); !ok) {
        error = ok.error().Text();
        return;
      }
    }
    // Close still writes through the sink, so the file may be closed only after it.
    if (auto ok = (*w)->Close(); !ok) error = ok.error().Text();
    std::fclose(sink_file);
  }
  ~Fixture() {
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// Mean seconds per extraction; zero means no completed measurement.
double g_ours = 0, g_unzip = 0;

void BM_ExtractSecureZip(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const fs::path out = f.dir / "ours";
    auto start = std::chrono::steady_clock::now();
    Status s = desktopupdate::ExtractSecureZipWithProgress(Context::Background(), f.archive, out,
                                                           {}, nullptr);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!s) {
      state.SkipWithError(s.error().Text().c_str());
      return;
    }
    // Deleting 50,000 files would distort the library's figure, so its clock is stopped; seconds
    // has already been taken. The next round again finds no output folder.
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  g_ours = seconds / static_cast<double>(state.iterations());
}

void BM_Unzip(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const fs::path out = f.dir / "unzip";
    auto run = bench::RunTimed({"unzip", "-q", f.archive.string(), "-d", out.string()});
    if (!run.started || !run.ok) {
      state.SkipWithError(run.started ? "unzip failed" : "unzip is not on PATH");
      return;
    }
    // Taken from the child process's run, so it covers starting unzip as well.
    seconds += run.seconds;
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  g_unzip = seconds / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ExtractSecureZip)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unzip)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Times are divided here, so lower is better: 3 s against 2 s prints 1.50.
  if (g_ours > 0 && g_unzip > 0) {
    std::printf(
        "%d entries, 1 GiB: ExtractSecureZipWithProgress %.2f s, unzip -q %.2f s, ratio %.2f "
        "(target <= 1.5)\n",
        kEntries, g_ours, g_unzip, g_ours / g_unzip);
  }
  return 0;
}
