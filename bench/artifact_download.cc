// Measures the artifact download of a delivered result against the curl
// command line: a 1 GiB video result from a loopback server fetched
// through PersistRemoteGenerationArtifact (the resumable partial file in
// the download cache, the delivery's progress reporter, and the finished
// file moved into the resource store under its delivery key), next to
// `curl -s -o` of the same address in the same run. The store flushes the
// file to disk before the resource is ready and curl flushes nothing, so
// the peer is curl followed by `sync` of the fetched file (the same bytes
// on disk); the ratio against curl alone is printed beside it. Prints the
// rates, the ratios and how far the resident memory peak rose over the
// download.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app/application.h"
#include "app/app/artifact_persistence.h"
#include "app/app/generation_road.h"
#include "app_workspace.h"
#include "base/kernel/env.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "bench_process.h"
#include "bench_store.h"
#include "kept_fixture.h"
#include "proc_status.h"
#include "system/outbound/client.h"
#include "system/outbound/resumable.h"
#include "tasks/task/progress.h"

namespace {

using namespace zolvex;

constexpr int64_t kFileBytes = int64_t{1} << 30;

// An ISO base media header, so the result sniffs as an MP4 video, then a
// pattern.
std::string Block() {
  std::string b(
      "\0\0\0\x18"
      "ftypmp42\0\0\0\0mp42isom",
      24);
  b.resize(1 << 20);
  for (size_t i = 24; i < b.size(); ++i) b[i] = static_cast<char>(i * 131 % 251);
  return b;
}

struct Fixture {
  testing::FakeHttpServer server;
  testing::TempDir dir;
  std::unique_ptr<outbound::Network> network;
  std::string first = Block();
  std::string rest = std::string(1 << 20, 'v');

  Fixture() {
    server.Handle("/result.mp4", [this](const testing::FakeRequest&) {
      testing::FakeResponse r;
      r.headers = {{"ETag", "\"result\""}, {"Content-Type", "video/mp4"}};
      r.content_length = kFileBytes;
      r.stream = [this](testing::ResponseWriter& w) {
        if (!w.Write(first)) return;
        for (int64_t sent = static_cast<int64_t>(first.size()); sent < kFileBytes;
             sent += static_cast<int64_t>(rest.size())) {
          if (!w.Write(rest)) return;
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

double g_persist_rate = 0;
double g_download_rate = 0;
double g_curl_rate = 0;
double g_curl_sync_rate = 0;
int64_t g_peak_growth = -1;

void BM_PersistRemoteArtifact(benchmark::State& state) {
  Fixture& f = Shared();
  double seconds = 0;
  int iteration = 0;
  for (auto _ : state) {
    // A fresh workspace each time, so every run stores the whole file.
    state.PauseTiming();
    std::unique_ptr<bench::BenchStore> store = bench::OpenBenchStore();
    if (!store) {
      state.SkipWithError("no workspace database");
      return;
    }
    app::ServiceOptions options;
    options.repo = store->repo;
    options.data_dir = store->dir.path();
    options.mode = "local";
    options.log = [](std::string_view) {};
    auto workspace = std::make_unique<bench::AppWorkspace>(std::move(options));
    app::Application* svc = &workspace->service();
    app::DeliveryMediaDeps deps;
    deps.data_dir = store->dir.path();
    deps.resources = &workspace->resources().Assets();
    deps.max_bytes = []() -> Result<int64_t> { return int64_t{2} << 30; };
    deps.progress = &svc->Generation().DeliveryProgress();
    deps.network = f.network.get();
    const std::string key = "bench:" + std::to_string(iteration++);
    const int64_t resident_before = ProcStatusBytes("VmRSS:");
    const bool peak_reset = ResetPeakResident();
    state.ResumeTiming();

    auto start = std::chrono::steady_clock::now();
    auto stored = app::PersistRemoteGenerationArtifact("u1", "video", f.server.URL("/result.mp4"),
                                                       key, std::chrono::minutes(15), deps);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    state.PauseTiming();
    if (peak_reset) {
      const int64_t growth = ProcStatusBytes("VmHWM:") - resident_before;
      if (growth > g_peak_growth) g_peak_growth = growth;
    }
    if (!stored || stored->size != kFileBytes) {
      state.SkipWithError(stored ? "short result" : stored.error().Text().c_str());
      return;
    }
    workspace.reset();
    store.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
  g_persist_rate = static_cast<double>(state.iterations() * kFileBytes) / seconds;
}

// The download part alone, as the artifact download runs it (resumable
// partial file, progress into a delivery registry), without the resource
// store's copy: where the time of the whole goes.
void BM_DownloadAlone(benchmark::State& state) {
  Fixture& f = Shared();
  task::DeliveryProgressRegistry progress(&RealClock());
  double seconds = 0;
  for (auto _ : state) {
    outbound::ResumableOptions o;
    o.partial_path = (f.dir / "alone.part").string();
    o.max_bytes = outbound::ExclusiveByteLimit(int64_t{2} << 30);
    o.network = f.network.get();
    o.on_progress = [&progress](const outbound::ResumableProgress& p) {
      progress.Record("bench:0", {.output_index = 0,
                                  .downloaded_bytes = p.downloaded_bytes,
                                  .total_bytes = p.total_bytes,
                                  .bytes_per_second = p.bytes_per_second,
                                  .updated_at = 0,
                                  .state = p.state});
    };
    auto start = std::chrono::steady_clock::now();
    auto r =
        outbound::DownloadResumableToFile(Context::Background(), f.server.URL("/result.mp4"), o);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r || r->size != kFileBytes) {
      state.SkipWithError(r ? "short download" : r.error().Text().c_str());
      return;
    }
    std::filesystem::remove(r->path);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
  g_download_rate = static_cast<double>(state.iterations() * kFileBytes) / seconds;
}

void BM_CurlCommandLine(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string out = (f.dir / "curl.mp4").string();
  const std::string url = f.server.URL("/result.mp4");
  double seconds = 0, flush_seconds = 0;
  for (auto _ : state) {
    const bench::CurlFetch fetch = bench::CurlToFile(url, out, kFileBytes, /*flush=*/true);
    if (!fetch.error.empty()) {
      state.SkipWithError(fetch.error.c_str());
      return;
    }
    seconds += fetch.seconds;
    flush_seconds += fetch.flush_seconds;
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
  g_curl_rate = static_cast<double>(state.iterations() * kFileBytes) / seconds;
  g_curl_sync_rate =
      static_cast<double>(state.iterations() * kFileBytes) / (seconds + flush_seconds);
}

BENCHMARK(BM_PersistRemoteArtifact)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadAlone)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlCommandLine)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_persist_rate > 0 && g_curl_sync_rate > 0) {
    std::printf(
        "1 GiB result over loopback into the resource store: artifact download %.0f MB/s, "
        "curl -s -o + sync %.0f MB/s, ratio %.2f (target >= 0.8); against curl -s -o alone "
        "(%.0f MB/s, nothing flushed) %.2f\n",
        g_persist_rate / 1e6, g_curl_sync_rate / 1e6, g_persist_rate / g_curl_sync_rate,
        g_curl_rate / 1e6, g_persist_rate / g_curl_rate);
  }
  if (g_download_rate > 0 && g_curl_rate > 0) {
    std::printf("of which the download alone: %.0f MB/s, ratio %.2f\n", g_download_rate / 1e6,
                g_download_rate / g_curl_rate);
  }
  if (g_peak_growth >= 0) {
    std::printf("resident peak growth during the artifact download: %.1f MiB (target < 64 MiB)\n",
                static_cast<double>(g_peak_growth) / (1 << 20));
  }
  return 0;
}
