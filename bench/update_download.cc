// Measures the updater's archive download against the command line: a
// 256 MiB archive from a loopback TLS server fetched through
// Engine::DownloadArchive (the resumable partial file, the idle and speed
// watch with two mirrors, the size and SHA-256 verification, the flush and
// the rename into place), next to `curl -s -o` of the same address followed
// by `sha256sum` of the file, in the same run. Prints both rates and their
// ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/kernel/env.h"
#include "base/kernel/random.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "base/testing/test_certificate.h"
#include "bench_process.h"
#include "kept_fixture.h"
#include "system/desktopupdate/engine.h"
#include "system/outbound/client.h"
#include "system/outbound/host_lookup.h"

namespace {

using namespace zolvex;

// 256 << 20 is 268,435,456 bytes, exactly 256 of the fixture's 1 MiB blocks. The hashing and
// sending loops both step by whole blocks, so a size that is no multiple of the block would make
// the body longer than the declared content length.
constexpr int64_t kFileBytes = int64_t{256} << 20;

// Both benchmarks use one instance. The server's handlers capture this, so the object must stay at
// its address while the server can still answer.
struct Fixture {
  testing::TempDir dir;
  testing::TestCertificates certs;
  testing::FakeHttpServer server;
  std::unique_ptr<outbound::Network> network;
  std::string block = std::string(1 << 20, '\0');
  std::string sha256;
  bool ok = false;

  Fixture() {
    // The product is reduced modulo 251, so the bytes run 0, 131, 11 and so on, and repeat after
    // 251 positions.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    // Hashes the same sequence of blocks that the server streams, so the expected digest is known
    // without holding the whole archive in memory.
    for (int64_t sent = 0; sent < kFileBytes; sent += static_cast<int64_t>(block.size())) {
      EVP_DigestUpdate(md, block.data(), block.size());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, digest, &len);
    EVP_MD_CTX_free(md);
    // Only the len bytes that were written are encoded, 32 for SHA-256; the buffer has room for
    // the largest digest.
    sha256 = HexEncode(std::string_view(reinterpret_cast<char*>(digest), len));

    std::filesystem::create_directories(dir.path() / "tls");
    certs = testing::MakeTestCertificates(dir.path() / "tls", {"127.0.0.1"});
    // Returning here leaves ok false, and both benchmarks then skip with an error.
    if (certs.ca_file.empty() || !server.EnableTls(certs.cert_file, certs.key_file)) return;
    // The request is not looked at, so both mirror paths get the same body, and one digest and
    // size hold for either.
    server.SetDefault([this](const testing::FakeRequest&) {
      testing::FakeResponse r;
      r.content_length = kFileBytes;
      r.stream = [this](testing::ResponseWriter& w) {
        for (int64_t sent = 0; sent < kFileBytes; sent += static_cast<int64_t>(block.size())) {
          if (!w.Write(block)) return;
        }
      };
      return r;
    });
    outbound::NetworkOptions o;
    o.policy = std::make_shared<const outbound::TargetPolicy>(
        FixedEnv({{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "0"},
                  {"ZADAVU_ALLOWED_PRIVATE_UPSTREAM_HOSTS", "127.0.0.1"}}),
        outbound::SystemHostLookup());
    // An empty environment keeps the machine's proxy variables out of the transfer, as --noproxy
    // does for curl.
    o.proxy.env = FixedEnv({});
    o.test_ca_file = certs.ca_file;
    network = std::make_unique<outbound::Network>(std::move(o));
    ok = true;
  }
};

// Built on the first call, which both benchmarks make ahead of their timed loop, so the key making
// and hashing are not measured.
Fixture& Shared() {
  static Fixture* f = bench::KeepUntilExit(new Fixture(), &Fixture::dir);
  return *f;
}

// Bytes per second. Zero means the benchmark was skipped, failed or filtered out, and main then
// prints no comparison.
double g_update_rate = 0;
double g_curl_rate = 0;

void BM_DownloadArchive(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("no loopback TLS server");
    return;
  }
  desktopupdate::EngineOptions o;
  o.current_version = "v1.0.0";
  o.data_dir = (f.dir.path() / "data").string();
  std::filesystem::create_directories(o.data_dir);
  o.staging_root = (f.dir.path() / "data" / "cache" / "updates").string();
  o.client = outbound::HttpClient(f.network->PolicyTransport(), nullptr, Duration::zero());
  o.locate = [] { return Result<desktopupdate::Target>(desktopupdate::Target{}); };
  desktopupdate::Engine engine(std::move(o));
  desktopupdate::PlatformArtifact artifact;
  // Two mirrors, so the speed check watches the transfer too.
  artifact.urls = {f.server.URL("/zolvex/a.zip"), f.server.URL("/zolvex/b.zip")};
  artifact.sha256 = f.sha256;
  artifact.size = kFileBytes;
  const std::filesystem::path destination = f.dir.path() / "update.zip";
  // Sums only the download calls. The library's own clock also covers the removal at the end of
  // each round, so its figure can differ slightly from the printed rate.
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Status s = engine.DownloadArchive(Context::Background(), destination, artifact);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!s) {
      state.SkipWithError(s.error().Text().c_str());
      return;
    }
    // Each round has to start without a finished file at the destination.
    std::filesystem::remove(destination);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
  // Three rounds move 805,306,368 bytes; in 1.5 seconds that gives about 537 MB/s.
  g_update_rate = static_cast<double>(state.iterations() * kFileBytes) / seconds;
}

void BM_CurlAndSha256sum(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("no loopback TLS server");
    return;
  }
  const std::string out = (f.dir.path() / "curl.zip").string();
  double seconds = 0;
  for (auto _ : state) {
    // -q skips the user's curl configuration, and -f turns an HTTP error status into a failed
    // exit, so an error page is not timed as a download.
    bench::TimedRun fetch =
        bench::RunTimed({"curl", "-q", "-s", "-f", "--noproxy", "*", "--cacert", f.certs.ca_file,
                         "-o", out, f.server.URL("/zolvex/a.zip")});
    bench::TimedRun sum = bench::RunTimed({"sha256sum", out});
    if (!fetch.started || !fetch.ok || !sum.ok) {
      state.SkipWithError(!fetch.started ? "curl is not on PATH" : "curl or sha256sum failed");
      return;
    }
    // The two processes run one after the other, so their times add up to the cost of a fetched
    // and hashed file.
    seconds += fetch.seconds + sum.seconds;
    std::filesystem::remove(out);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
  g_curl_rate = static_cast<double>(state.iterations() * kFileBytes) / seconds;
}

// Real time is used because the server's threads and the child processes do work that this
// thread's CPU time would not show.
BENCHMARK(BM_DownloadArchive)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlAndSha256sum)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Rates are divided, so a ratio above 1 means the updater was faster.
  if (g_update_rate > 0 && g_curl_rate > 0) {
    std::printf(
        "256 MiB update archive over loopback TLS: updater download %.0f MB/s, "
        "curl -s -o plus sha256sum %.0f MB/s, ratio %.2f (target >= 0.8)\n",
        g_update_rate / 1e6, g_curl_rate / 1e6, g_update_rate / g_curl_rate);
  }
  return 0;
}
