// Measures the resumable downloader against the curl command line: both
// fetch the same 256 MiB file from a loopback server into a file in the same
// folder, in the same run. Prints both rates and their ratio.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/kernel/env.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "bench_process.h"
#include "kept_fixture.h"
#include "system/outbound/client.h"
#include "system/outbound/resumable.h"

// Both benchmarks fetch from one shared Fixture, whose server streams the body from a single block
// in memory, so no source file is read. Each one sums only the seconds of its transfers and leaves
// a rate in bytes per second in a global. The program has its own main because the ratio can be
// printed only after both benchmarks have run.
extern char** environ;

namespace {

using namespace zolvex;

constexpr int64_t kFileBytes = int64_t{256} << 20;

struct Fixture {
  testing::FakeHttpServer server;
  testing::TempDir dir;
  std::unique_ptr<outbound::Network> network;
  std::string block = std::string(1 << 20, 'z');

  Fixture() {
    // The handler and the stream callback capture this, so the fixture has to stay at one address;
    // Shared creates it on the heap and hands out references.
    server.Handle("/big.bin", [this](const testing::FakeRequest&) {
      testing::FakeResponse r;
      r.headers = {{"ETag", "\"big\""}, {"Content-Type", "application/octet-stream"}};
      r.content_length = kFileBytes;
      r.stream = [this](testing::ResponseWriter& w) {
        // The block is 1 MiB, so 256 writes give exactly the announced content_length. A file size
        // that is not a multiple of the block would make the last write overshoot it.
        for (int64_t sent = 0; sent < kFileBytes; sent += static_cast<int64_t>(block.size())) {
          if (!w.Write(block)) return;
        }
      };
      return r;
    });
    outbound::NetworkOptions o;
    o.policy =
        std::make_shared<const outbound::TargetPolicy>(FixedEnv({}), outbound::SystemHostLookup());
    o.proxy.env = FixedEnv({});
    network = std::make_unique<outbound::Network>(std::move(o));
  }
};

Fixture& Shared() {
  static Fixture* f = bench::KeepUntilExit(new Fixture(), &Fixture::dir);
  return *f;
}

double g_downloader_rate = 0;
double g_curl_rate = 0;

void BM_ResumableDownload(benchmark::State& state) {
  Fixture& f = Shared();
  double seconds = 0;
  for (auto _ : state) {
    outbound::ResumableOptions o;
    o.partial_path = (f.dir / "zolvex.part").string();
    o.max_bytes = outbound::ExclusiveByteLimit(kFileBytes);
    // With one attempt, a broken transfer shows up as an error and not as retry time hidden in the
    // rate.
    o.attempts = 1;
    o.network = f.network.get();
    auto start = std::chrono::steady_clock::now();
    auto r = outbound::DownloadResumableToFile(Context::Background(), f.server.URL("/big.bin"), o);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r || r->size != kFileBytes) {
      state.SkipWithError(r ? "short download" : r.error().Text().c_str());
      return;
    }
    // Deleted after the clock has stopped, so the cost stays out of the rate.
    std::filesystem::remove(r->path);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
  // Five iterations move 1342177280 bytes; at 2 seconds in total the rate is 640 MiB/s.
  g_downloader_rate = static_cast<double>(state.iterations() * kFileBytes) / seconds;
}

void BM_CurlCommandLine(benchmark::State& state) {
  Fixture& f = Shared();
  std::string out = (f.dir / "curl.bin").string();
  std::string url = f.server.URL("/big.bin");
  double seconds = 0;
  for (auto _ : state) {
    const zolvex::bench::CurlFetch fetch = zolvex::bench::CurlToFile(url, out, kFileBytes);
    if (!fetch.error.empty()) {
      state.SkipWithError(fetch.error.c_str());
      return;
    }
    seconds += fetch.seconds;
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
  g_curl_rate = static_cast<double>(state.iterations() * kFileBytes) / seconds;
}

// Wall time is needed because much of the work happens outside the calling thread, in the server
// and, for the other benchmark, in the curl process.
BENCHMARK(BM_ResumableDownload)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlCommandLine)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A rate is still 0 when its benchmark was filtered out or failed; the ratio is then skipped,
  // which also avoids dividing by zero.
  if (g_downloader_rate > 0 && g_curl_rate > 0) {
    std::printf(
        "256 MiB over loopback to a file: downloader %.0f MiB/s, curl %.0f MiB/s, "
        "ratio %.2f (target >= 0.8)\n",
        g_downloader_rate / (1 << 20), g_curl_rate / (1 << 20), g_downloader_rate / g_curl_rate);
  }
  return 0;
}
