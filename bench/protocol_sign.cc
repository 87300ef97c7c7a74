// Measures the request signers on a 1 MiB JSON body against one OpenSSL
// SHA-256 of that body in the same run (the body hash is the physical
// floor: each signature hashes the payload once), and the time per signed
// 1 KiB request. Prints the ratios (target at most 1.5) and microseconds
// per 1 KiB request (target under 50).
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdio>
#include <string>

#include "base/kernel/clock.h"
#include "providers/generation/transport/protocol_auth.h"

namespace {

using namespace zolvex;
using namespace zolvex::generation;

std::string JsonBody(size_t size) {
  std::string body = "{\"prompt\":\"";
  while (body.size() + 2 < size) body += "a long prompt with words ";
  body.resize(size - 2);
  return body + "\"}";
}

outbound::HttpRequest Request(const std::string& body) {
  outbound::HttpRequest r;
  r.method = "POST";
  r.url = "https://bedrock-runtime.us-east-1.amazonaws.com/model/m:0/invoke?a=1";
  r.headers.Set("Content-Type", "application/json");
  r.body = body;
  return r;
}

double g_us[5];  // sha, sigv4 1M, tc3 1M, sigv4 1K, tc3 1K

template <bool kAws>
void Sign(benchmark::State& state, size_t size) {
  SystemClock clock;
  const std::string body = JsonBody(size);
  protocol::ManifestAuth auth;
  auth.service = kAws ? "bedrock" : "hunyuan";
  for (auto _ : state) {
    outbound::HttpRequest r = Request(body);
    Status s = kAws ? SignProtocolAWSV4(r, "AKID", "SECRET", auth, clock)
                    : SignProtocolTC3(r, "AKID", "SECRET", auth, clock);
    benchmark::DoNotOptimize(s);
  }
}

void BM_Sha256(benchmark::State& state) {
  const std::string body = JsonBody(1 << 20);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
}
void BM_SigV4_1MiB(benchmark::State& s) { Sign<true>(s, 1 << 20); }
void BM_TC3_1MiB(benchmark::State& s) { Sign<false>(s, 1 << 20); }
void BM_SigV4_1KiB(benchmark::State& s) { Sign<true>(s, 1 << 10); }
void BM_TC3_1KiB(benchmark::State& s) { Sign<false>(s, 1 << 10); }

BENCHMARK(BM_Sha256);
BENCHMARK(BM_SigV4_1MiB);
BENCHMARK(BM_TC3_1MiB);
BENCHMARK(BM_SigV4_1KiB);
BENCHMARK(BM_TC3_1KiB);

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    static const char* kNames[] = {"BM_Sha256", "BM_SigV4_1MiB", "BM_TC3_1MiB", "BM_SigV4_1KiB",
                                   "BM_TC3_1KiB"};
    for (const Run& run : runs) {
      for (int i = 0; i < 5; ++i) {
        if (run.benchmark_name() == kNames[i]) g_us[i] = run.GetAdjustedRealTime() / 1000.0;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_us[0] > 0) {
    std::printf(
        "1 MiB body: SHA-256 %.0f us, SigV4 %.0f us (ratio %.2f), TC3 %.0f us (ratio %.2f), "
        "target <= 1.5; 1 KiB request: SigV4 %.1f us, TC3 %.1f us, target < 50\n",
        g_us[0], g_us[1], g_us[1] / g_us[0], g_us[2], g_us[2] / g_us[0], g_us[3], g_us[4]);
  }
  return 0;
}
