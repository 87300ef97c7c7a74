// Measures a skills market install against the command-line peers: a
// release of one SKILL.md and a 50 MiB file that does not compress, served
// by a loopback fake market, installed through Service::InstallMarket
// (release fetch, archive download, digest and length, unpacking, content
// hash, manifest check, the stored package and rows), next to `curl -s -o`
// of the same archive followed by `sha256sum` of the file. Each install is
// for a user of its own, so each one stores the whole package.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "agents/skillhub/market_test_support.h"
#include "agents/skillhub/paths.h"
#include "agents/skills/service.h"
#include "bench_process.h"
#include "bench_store.h"
#include "store/model/workspace_records.h"

namespace {

using namespace zolvex;

constexpr size_t kPayloadBytes = size_t{50} << 20;

// Everything both benchmarks share. Setup stops at the first failure and leaves its text in error,
// so a caller must find error empty before it touches service or store.
struct Fixture {
  skillhub::FakeMarket market;
  outbound::OwnPorts own_ports;
  // Takes the address of own_ports, so that member has to stay declared above this one: members
  // are built in declaration order and destroyed in reverse.
  std::unique_ptr<outbound::Network> network = skillhub::MarketTestNetwork(&own_ports);
  std::unique_ptr<bench::BenchStore> store = bench::OpenBenchStore();
  std::optional<skills::Service> service;
  int64_t archive_bytes = 0;
  std::string error;

  Fixture() {
    if (!store) {
      error = "no workspace database";
      return;
    }
    std::string payload(kPayloadBytes, '\0');
    // The length goes in as an int; 50 MiB is 52,428,800, well inside the range, but a payload of
    // 2 GiB or more would not fit.
    RAND_bytes(reinterpret_cast<unsigned char*>(payload.data()), static_cast<int>(payload.size()));
    skills::FileMap files = {
        {"SKILL.md", "---\nname: big\ndescription: A large skill\n---\n# Big\n"},
        {"assets/data.bin", std::move(payload)}};
    auto archive =
        skills::FinalizeSkillArchive(files, skills::ParseSkillPackageMetadata(files["SKILL.md"]));
    if (!archive) {
      error = archive.error().Text();
      return;
    }
    auto zip = skills::EncodeSkillArchive(archive->files);
    if (!zip) {
      error = zip.error().Text();
      return;
    }
    skillhub::Release r;
    r.skill_id = "big";
    r.release_id = "r1";
    r.name = "Big";
    r.description = "A large skill";
    r.version_label = "1.0.0";
    r.content_hash = archive->content_hash;
    // Digest and length describe the zip bytes as served, so both are taken before the zip is
    // moved into the market below. The length is also kept in archive_bytes, which the curl run
    // compares with its download.
    r.archive_sha256 = skillhub::Digest(*zip);
    r.archive_bytes = archive_bytes = static_cast<int64_t>(zip->size());
    r.files.emplace();
    // Walks the finalized archive rather than the files map above, so the release lists the same
    // entries that were encoded into the zip.
    for (const auto& [path, bytes] : archive->files) {
      r.files->push_back({path, skillhub::Digest(bytes), static_cast<int64_t>(bytes.size()),
                          "application/octet-stream"});
    }
    r.download_url = "archives/big.zip";
    market.PutRaw(r.download_url, std::move(*zip));
    market.PutRelease(r);
    service.emplace(skills::Service::New(store->repo, store->dir.path()));
    service->SetMarketSettings({.env = FixedEnv({{"ZOLVEX_SKILLHUB_URL", market.BaseURL()}}),
                                .network = network.get(),
                                .client_version = "v1.0.0"});
  }
};

// Built on first use and never destroyed. Both benchmarks call this before their timing loop, so
// the setup cost stays out of the measurements.
Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

// Mean seconds per iteration. Zero means the benchmark did not run to its end, and main then
// prints no ratio.
double g_install_seconds = 0;
double g_peer_seconds = 0;

void BM_InstallMarket(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  int n = 0;
  double seconds = 0;
  for (auto _ : state) {
    // Creating the workspace row is kept out of the reported time. The separate steady_clock
    // reading starts after it too, so the ratio covers the install call alone.
    state.PauseTiming();
    model::Workspace w;
    w.id = "bench-" + std::to_string(n++);
    w.name = w.id;
    if (!repository::Create(f.store->repo, w)) {
      state.SkipWithError("workspace row");
      return;
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto installed = f.service->InstallMarket(Context::Background(), w.id, "big", "r1");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!installed) {
      state.SkipWithError(installed.error().Text().c_str());
      return;
    }
  }
  g_install_seconds = seconds / static_cast<double>(state.iterations());
}

void BM_CurlAndSha256sum(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const std::string out = (f.store->dir.path() / "curl.zip").string();
  double seconds = 0;
  for (auto _ : state) {
    // -q ignores any curlrc and --noproxy keeps proxy settings from diverting the loopback
    // request; -f turns an HTTP error into a failed exit instead of a saved error page.
    bench::TimedRun fetch = bench::RunTimed(
        {"curl", "-q", "-s", "-f", "--noproxy", "*", "-o", out, f.market.At("archives/big.zip")});
    bench::TimedRun digest = bench::RunTimed({"sha256sum", out});
    std::error_code ec;
    // With an error code this returns the largest uintmax_t for a missing file rather than
    // throwing. That becomes -1 in the cast below and cannot equal archive_bytes, so ec needs no
    // check of its own.
    const auto size = std::filesystem::file_size(out, ec);
    std::filesystem::remove(out, ec);
    if (!fetch.ok || !digest.ok || static_cast<int64_t>(size) != f.archive_bytes) {
      state.SkipWithError("curl or sha256sum failed");
      return;
    }
    // Adds only the two process times; the size check and the removal are left out of the ratio,
    // though the library's own figure includes them.
    seconds += fetch.seconds + digest.seconds;
  }
  g_peer_seconds = seconds / static_cast<double>(state.iterations());
}

// A fixed count stops the library from raising the iterations by itself. Three installs use
// workspaces bench-0 to bench-2 and store about 150 MiB in total.
BENCHMARK(BM_InstallMarket)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlAndSha256sum)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both means must be set, which also rules out dividing by zero when a filter or an error
  // skipped one side. For example, 0.6 s against 0.2 s prints 600 ms, 200 ms and ratio 3.00. The
  // target is only printed and does not affect the exit code.
  if (g_install_seconds > 0 && g_peer_seconds > 0) {
    std::printf(
        "50 MiB market release: install %.0f ms, curl -s -o + sha256sum %.0f ms, ratio %.2f "
        "(target at most 3)\n",
        g_install_seconds * 1e3, g_peer_seconds * 1e3, g_install_seconds / g_peer_seconds);
  }
  return 0;
}
