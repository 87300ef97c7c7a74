// Runtime platform costs: a read-cache hit from one and from eight threads,
// a slot lease taken and released, and the redaction of a 1 MiB provider
// payload next to a plain Boost.JSON parse and serialise of the same bytes
// (the least any redaction that re-encodes the document could cost). The
// ratio redaction / plain is printed at the end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <string>

#include "base/kernel/json.h"
#include "base/platform/coordinator.h"
#include "base/platform/payload_redaction.h"
#include "base/platform/read_cache.h"
#include "base/platform/runtime_policy.h"

namespace {

using zolvex::Context;
using zolvex::Result;
using zolvex::platform::BoundedReadCache;
using zolvex::platform::Loaded;
using zolvex::platform::RuntimeTaskPolicy;

// Four benchmarks run on state that is built once and then reused. The cache and lease benchmarks
// share one static object among their threads, so the eight-thread runs measure contention on it.
// The redaction and plain benchmarks read the same static payload and report bytes processed.
// RatioReporter picks up that throughput by benchmark name while printing the runs, and main
// divides the two rates once the runs are over.
BoundedReadCache<std::string, RuntimeTaskPolicy>& SharedCache() {
  static BoundedReadCache<std::string, RuntimeTaskPolicy> cache(
      {.max_entries = 1, .max_bytes = 1024, .max_loads = 1, .ttl = std::chrono::hours(1)});
  return cache;
}

void BM_ReadCacheHit(benchmark::State& state) {
  auto& cache = SharedCache();
  const std::string key = "runtime_policy";
  auto load = [](const Context&) -> Result<Loaded<RuntimeTaskPolicy>> {
    return Loaded<RuntimeTaskPolicy>{zolvex::platform::SelfUseRuntimePolicy().task, 256};
  };
  // Each thread asks once before its timed loop. The framework lets the threads enter the loop
  // together, so the entry has been requested by all of them before timing begins, and the ttl of
  // one hour keeps it from expiring during a normal run.
  Context ctx = Context::Background();
  (void)cache.Get(ctx, key, load);
  for (auto _ : state) {
    auto r = cache.Get(ctx, key, load);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadCacheHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_SlotLeaseAcquireRelease(benchmark::State& state) {
  // The threads lease under the same key of one coordinator. The limit of 1048576 is far above
  // eight threads holding one lease each, so it does not cause a refusal.
  static zolvex::platform::Coordinator coordinator;
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto lease = coordinator.AcquireLease(ctx, "channel:bench", 1 << 20, std::chrono::minutes(5));
    // Two outcomes end the run: a failed call, and a successful call that brings no lease.
    if (!lease || !*lease) {
      state.SkipWithError("lease refused");
      break;
    }
    (*lease)->Release();
  }
}
BENCHMARK(BM_SlotLeaseAcquireRelease)->Threads(1)->Threads(8)->UseRealTime();

// About 1 MiB of chat and image traffic: messages with text, credentials,
// signed URLs and inline images.
const std::string& Payload() {
  // Built on first use and then kept, so both benchmarks process identical bytes and their rates
  // can be compared.
  static const std::string payload = [] {
    zolvex::json::array messages;
    std::string text(400, 'w');
    std::string image = "data:image/png;base64," + std::string(3000, 'Q');
    size_t i = 0;
    // The loop may pass its bound of 1040384 by one message. The largest carries the
    // 3000-character image and stays under 4 KiB, so the margin of 8192 also leaves room for the
    // outer fields.
    size_t size = 0;
    // Each message adds its own text and a comma; stop just under 1 MiB.
    while (size < 1048576 - 8192) {
      // Messages 0, 8, 16 and so on carry the inline image, the others a null; the role
      // alternates, starting with user.
      zolvex::json::object m{
          {"role", i % 2 ? "assistant" : "user"},
          {"content", text + std::to_string(i)},
          {"url", fmt::format("https://bucket.example.com/o/{}.png?X-Amz-Credential=AKIA%2F{}"
                              "&X-Amz-Signature=abcdef{}&X-Amz-Expires=3600",
                              i, i, i)},
          {"image", i % 8 == 0 ? zolvex::json::value(image) : zolvex::json::value(nullptr)},
          {"usage", zolvex::json::object{{"prompt_tokens", i}, {"score", 0.5 + double(i)}}},
      };
      // Measured before the move on the next line, which takes the message's contents away.
      size += zolvex::WriteJson(m).size() + 1;
      messages.push_back(std::move(m));
      ++i;
    }
    zolvex::json::object doc{{"model", "gpt-image"},
                             {"api_key", "sk-bench"},
                             {"max_tokens", 4096},
                             {"messages", std::move(messages)}};
    std::string out = zolvex::WriteJson(doc);
    return out;
  }();
  return payload;
}

void BM_RedactPayload(benchmark::State& state) {
  const std::string& body = Payload();
  for (auto _ : state) {
    std::string logged = zolvex::platform::SanitizeAPICallPayload(body, "application/json");
    benchmark::DoNotOptimize(logged);
  }
  // This call produces the bytes_per_second counter that RatioReporter looks for; without it main
  // would find no rate and print no ratio.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["payload_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_RedactPayload)->Unit(benchmark::kMillisecond);

void BM_PlainParseSerialize(benchmark::State& state) {
  const std::string& body = Payload();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(body);
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_PlainParseSerialize)->Unit(benchmark::kMillisecond);

// Prints the runs as usual and remembers each one's throughput.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // The cache and lease runs set no bytes processed, so they have no such counter and are left
      // out of the map.
      auto it = r.counters.find("bytes_per_second");
      // A later run with the same name replaces the earlier rate.
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The keys must equal the reported names exactly. An option such as UseRealTime adds a suffix to
  // the name, and the lookup would then miss.
  auto redact = reporter.rates.find("BM_RedactPayload");
  auto plain = reporter.rates.find("BM_PlainParseSerialize");
  // An entry is absent when a filter left its benchmark out. The ratio compares speeds, not times:
  // redaction at 100 MB/s against 200 MB/s plain prints 0.50.
  if (redact != reporter.rates.end() && plain != reporter.rates.end() && plain->second > 0) {
    fmt::print(
        "\nredaction of a {:.2f} MiB JSON payload: {:.1f} MB/s; plain Boost.JSON parse and "
        "serialise: {:.1f} MB/s; ratio redaction/plain: {:.2f}\n",
        Payload().size() / 1048576.0, redact->second / 1e6, plain->second / 1e6,
        redact->second / plain->second);
  }
  benchmark::Shutdown();
  return 0;
}
