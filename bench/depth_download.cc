// Measures the depth installer against the command line in the same run:
// a 256 MiB runtime artifact of 4 parts from a loopback TLS server fetched
// through depthruntime::Download (each part through its own partial file
// with the idle and low-speed watch, the part checks, the join, the check of
// the whole and the rename into place), next to `curl -s -o` of the same
// 256 MiB followed by `sha256sum`; and Inspect of an installation with a
// 111 MiB model (the model's size and SHA-256 check) next to `sha256sum` of
// the model. Prints the rates and ratios.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/kernel/env.h"
#include "base/kernel/files.h"
#include "base/kernel/random.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "base/testing/test_certificate.h"
#include "bench_process.h"
#include "kept_fixture.h"
#include "system/outbound/client.h"
#include "system/outbound/host_lookup.h"
#include "tasks/depthruntime/download.h"
#include "tasks/depthruntime/plan.h"

namespace {

using namespace zolvex;
namespace fs = std::filesystem;

// Measures the installer against external tools on data generated here. A shared fixture runs the
// loopback server, and its handler streams one 1 MiB block over and over, so no large payload is
// held in memory. The download benchmarks leave rates in globals and the inspection benchmark
// leaves summed seconds; main turns them into ratios. Each benchmark that downloads first checks
// the fixture's ok flag.
constexpr int64_t kPartBytes = int64_t{64} << 20;
constexpr int kParts = 4;
constexpr int64_t kFileBytes = kPartBytes * kParts;
constexpr int64_t kModelBytes = depthruntime::kBuiltInModelSize;

// Finishing the digest ends the context's use for further data, but the caller still owns it and
// must free it. The buffer has room for the largest digest and len gives the real length: 32 bytes
// for SHA-256, so 64 hex characters.
std::string HexDigest(EVP_MD_CTX* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  return HexEncode(std::string_view(reinterpret_cast<char*>(digest), len));
}

// Hashes the block repeated until the given length is reached, without building the whole content.
// The length must be a multiple of the block size, because only whole blocks are added: 64 MiB
// takes 64 updates of 1 MiB.
std::string DigestOfBlocks(const std::string& block, int64_t bytes) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (int64_t at = 0; at < bytes; at += static_cast<int64_t>(block.size())) {
    EVP_DigestUpdate(md, block.data(), block.size());
  }
  std::string out = HexDigest(md);
  EVP_MD_CTX_free(md);
  return out;
}

// The server's handler captures this and reads block while it streams, so the fixture must stay at
// one address for as long as the server runs. Shared() keeps it behind a pointer.
struct Fixture {
  testing::TempDir dir;
  testing::TestCertificates certs;
  testing::FakeHttpServer server;
  std::unique_ptr<outbound::Network> network;
  depthruntime::Net net;
  std::string block = std::string(1 << 20, '\0');
  std::string part_sha, whole_sha;
  bool ok = false;

  Fixture() {
    // The pattern repeats every 251 bytes and starts 0, 131, 11, since 2 * 131 = 262 and 262 - 251
    // = 11.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    // Every part has the same content, so one digest serves all four. The whole is 256 blocks and
    // needs its own.
    part_sha = DigestOfBlocks(block, kPartBytes);
    whole_sha = DigestOfBlocks(block, kFileBytes);
    fs::create_directories(dir.path() / "tls");
    certs = testing::MakeTestCertificates(dir.path() / "tls", {"127.0.0.1"});
    // Returning here leaves ok false, and the download benchmarks then skip with a message.
    if (certs.ca_file.empty() || !server.EnableTls(certs.cert_file, certs.key_file)) return;
    server.SetDefault([this](const testing::FakeRequest& r) {
      // Only /whole gets the full 256 MiB. Any other path gets one part's 64 MiB, so /p1 to /p4
      // need no routes of their own.
      int64_t bytes = r.path == "/whole" ? kFileBytes : kPartBytes;
      testing::FakeResponse resp;
      resp.content_length = bytes;
      resp.stream = [this, bytes](testing::ResponseWriter& w) {
        for (int64_t sent = 0; sent < bytes; sent += static_cast<int64_t>(block.size())) {
          // A failed write ends the stream early.
          if (!w.Write(block)) return;
        }
      };
      return resp;
    });
    outbound::NetworkOptions o;
    o.policy = std::make_shared<const outbound::TargetPolicy>(
        FixedEnv({{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "0"},
                  {"ZADAVU_ALLOWED_PRIVATE_UPSTREAM_HOSTS", "127.0.0.1"}}),
        outbound::SystemHostLookup());
    // The proxy settings see an empty environment instead of the one the benchmark was started
    // with.
    o.proxy.env = FixedEnv({});
    o.test_ca_file = certs.ca_file;
    // The client has to be made first, because the next line moves the options away.
    net.client = depthruntime::NewDownloadClient(o);
    network = std::make_unique<outbound::Network>(std::move(o));
    ok = true;
  }
};

Fixture& Shared() {
  static Fixture* f = bench::KeepUntilExit(new Fixture(), &Fixture::dir);
  return *f;
}

double g_download_rate = 0, g_curl_rate = 0, g_inspect_seconds = 0, g_sum_seconds = 0;

void BM_DepthDownload(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("no loopback TLS server");
    return;
  }
  depthruntime::Artifact a;
  a.size = kFileBytes;
  a.sha256 = f.whole_sha;
  for (int i = 0; i < kParts; ++i) {
    // The part sizes must add up to a.size: 4 times 64 MiB is 256 MiB. The URLs count from /p1.
    a.parts.push_back({{f.server.URL("/p" + std::to_string(i + 1))}, kPartBytes, f.part_sha});
  }
  const fs::path destination = f.dir.path() / "downloads" / "runtime.zip";
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Status s = depthruntime::Download(Context::Background(), f.net, destination, nullptr, a);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!s) {
      state.SkipWithError(s.error().Text().c_str());
      return;
    }
    // Removed outside the timed span, so each iteration begins without a finished file at the
    // destination.
    fs::remove(destination);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
  g_download_rate = static_cast<double>(state.iterations() * kFileBytes) / seconds;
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
    // The options keep the user's curl configuration and proxies out of the run, turn HTTP error
    // statuses into failures and verify the server with the test certificate authority.
    bench::TimedRun fetch = bench::RunTimed({"curl", "-q", "-s", "-f", "--noproxy", "*", "--cacert",
                                             f.certs.ca_file, "-o", out, f.server.URL("/whole")});
    bench::TimedRun sum = bench::RunTimed({"sha256sum", out});
    if (!fetch.started || !fetch.ok || !sum.ok) {
      state.SkipWithError(!fetch.started ? "curl is not on PATH" : "curl or sha256sum failed");
      return;
    }
    // The two programs run one after the other, so their times add up to the cost of fetching and
    // checking.
    seconds += fetch.seconds + sum.seconds;
    fs::remove(out);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
  g_curl_rate = static_cast<double>(state.iterations() * kFileBytes) / seconds;
}

// An installed runtime and a 111 MiB model with its install record.
bool WriteInstallation(Fixture& f, const fs::path& data) {
  auto layout = depthruntime::MakeRuntimeLayout(data, "linux-amd64", "cpu");
  if (!layout) return false;
  fs::create_directories(layout->python.parent_path());
  fs::create_directories(layout->worker_dir / "depth_capture");
  // The interpreter is a one-line shell stub that is then made executable; no real runtime is
  // installed.
  if (!WriteFileAtomic(layout->python, "#!/bin/sh\n")) return false;
  ::chmod(layout->python.c_str(), 0750);
  fs::path model = depthruntime::ModelFile(data);
  fs::create_directories(model.parent_path());
  std::ofstream out(model, std::ios::binary);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (int64_t at = 0; at < kModelBytes;) {
    // The last piece is cut to what remains, so the file has exactly kModelBytes bytes even if
    // that is no multiple of 1 MiB. The same bytes go into the digest in the same pass.
    size_t n = static_cast<size_t>(std::min<int64_t>(f.block.size(), kModelBytes - at));
    out.write(f.block.data(), static_cast<std::streamsize>(n));
    EVP_DigestUpdate(md, f.block.data(), n);
    at += static_cast<int64_t>(n);
  }
  // Closing flushes the buffered tail, so the file has its full size on disk before the record
  // that states it is written.
  out.close();
  depthruntime::Artifact record;
  record.size = kModelBytes;
  record.sha256 = HexDigest(md);
  EVP_MD_CTX_free(md);
  return WriteFileAtomic(layout->runtime_dir / ".installation.json",
                         depthruntime::EncodeArtifactJson(record))
      .has_value();
}

void BM_Inspect(benchmark::State& state) {
  Fixture& f = Shared();
  const fs::path data = f.dir.path() / "data";
  if (!WriteInstallation(f, data)) {
    state.SkipWithError("could not write the installation");
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto got = depthruntime::Inspect(Context::Background(), data, "linux-amd64", "cpu");
    // Both totals grow over all iterations. Inspect and sha256sum alternate on the same file, so a
    // change in machine load tends to affect both.
    g_inspect_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!got) {
      state.SkipWithError(got.error().Text().c_str());
      return;
    }
    bench::TimedRun sum = bench::RunTimed({"sha256sum", depthruntime::ModelFile(data).string()});
    if (!sum.ok) {
      state.SkipWithError("sha256sum failed");
      return;
    }
    g_sum_seconds += sum.seconds;
  }
}

BENCHMARK(BM_DepthDownload)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlAndSha256sum)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// The iteration count is tied to main, which divides the summed seconds by 5 to print the time of
// one inspection.
BENCHMARK(BM_Inspect)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_download_rate > 0 && g_curl_rate > 0) {
    // This ratio compares rates, so higher is better; the one for Inspect compares times, so lower
    // is better.
    std::printf(
        "256 MiB depth runtime of 4 parts over loopback TLS: Download %.0f MB/s, "
        "curl -s -o plus sha256sum %.0f MB/s, ratio %.2f (target >= 0.8)\n",
        g_download_rate / 1e6, g_curl_rate / 1e6, g_download_rate / g_curl_rate);
  }
  if (g_inspect_seconds > 0 && g_sum_seconds > 0) {
    std::printf(
        "Inspect of a 111 MiB model: %.0f ms, sha256sum %.0f ms, ratio %.2f (target <= 1.2)\n",
        g_inspect_seconds * 1000 / 5, g_sum_seconds * 1000 / 5, g_inspect_seconds / g_sum_seconds);
  }
  return 0;
}
