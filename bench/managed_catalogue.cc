// See managed_catalogue.cmake: the managed channel's protection and the
// catalogue apply, each beside the cost of the document they work on.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "tasks/managed/channel.h"

namespace zolvex::bench {
namespace {

namespace json = boost::json;

// Profile and Catalogue both build their ids here, so catalogue entry i and profile i carry the
// same string. Model(7) is "model-7" in either.
std::string Model(int i) { return "model-" + std::to_string(i); }

json::object Profile(int i) {
  // Nearly all of a profile's size is the 1900-byte note: 500 profiles carry 950,000 bytes of it.
  // Changing the profile count or the note length changes the document size that main prints.
  return json::object{{"model", Model(i)},
                      {"displayName", "模型 " + std::to_string(i)},
                      {"capability", "image"},
                      {"protocol", "openai-image"},
                      {"note", std::string(1900, 'x')},
                      {"pricing", json::object{{"mode", "per_request"}, {"per_request_cny", 0.2}}}};
}

// A configuration of about 1 MB: the managed channel with `profiles`
// profiles and a few channels of the user's own.
json::value Config(int profiles) {
  json::array models, list;
  // Both arrays are filled in the same pass, so entry i of "models" names the profile at entry i
  // of "modelProfiles". They are moved into the channel below and are empty afterwards.
  for (int i = 0; i < profiles; ++i) {
    models.emplace_back(Model(i));
    list.emplace_back(Profile(i));
  }
  json::array channels;
  channels.emplace_back(json::object{{"id", "zolvex"},
                                     {"apiKey", "sk-stored"},
                                     {"credentialRef", "zolvex"},
                                     {"models", std::move(models)},
                                     {"modelProfiles", std::move(list)}});
  for (int c = 0; c < 8; ++c) {
    channels.emplace_back(json::object{{"id", "mine-" + std::to_string(c)},
                                       {"baseUrl", "https://api.example.com/v1"},
                                       {"apiKey", "sk-user"}});
  }
  return json::object{{"channels", std::move(channels)}};
}

std::vector<managed::CatalogModel> Catalogue(int n) {
  std::vector<managed::CatalogModel> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    out[static_cast<size_t>(i)].id = Model(i);
    out[static_cast<size_t>(i)].model_type = "image";
    out[static_cast<size_t>(i)].supported_endpoint_types = {"images"};
    // The price is JSON text here but an object in Profile, and 0.3 differs from the 0.2 stored
    // there. Every model in the catalogue therefore brings a new price for a profile that already
    // exists.
    out[static_cast<size_t>(i)].pricing = R"({"mode":"per_request","per_request_cny":0.3})";
  }
  return out;
}

// The text is built on the first call and kept. The redact, preserve and bare benchmarks all parse
// this one string, so their times can be divided by each other.
const std::string& Text() {
  static const std::string text = json::serialize(Config(500));
  return text;
}

// Zero means that the benchmark has not run; main checks g_bare_ms before it divides by it.
double g_redact_ms = 0, g_preserve_ms = 0, g_bare_ms = 0;
// Keyed by model count, so main prints the sizes in ascending order.
std::map<int, double> g_apply_ms;

void BM_RedactConfig(benchmark::State& state) {
  const json::value config = json::parse(Text());
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = Steady::now();
    json::value shown = managed::RedactConfig(config, true);
    // The sample is taken before `shown` is destroyed, so freeing the result is not counted.
    // Parsing the input stays out too, as it happens once before the loop.
    ms.push_back(Ms(start));
    benchmark::DoNotOptimize(shown);
  }
  g_redact_ms = Median(ms);
}

void BM_PreserveManagedChannel(benchmark::State& state) {
  const json::value stored = json::parse(Text());
  const json::value written = json::parse(Text());
  std::vector<double> ms;
  for (auto _ : state) {
    // Each pass starts from a fresh copy of the same document, made before the clock starts, so no
    // sample sees what an earlier call left behind.
    json::value incoming = written;
    auto start = Steady::now();
    managed::PreserveManagedChannel(incoming, stored, false);
    ms.push_back(Ms(start));
    benchmark::DoNotOptimize(incoming);
  }
  g_preserve_ms = Median(ms);
}

void BM_BareParseAndSerialise(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = Steady::now();
    // The parsed temporary dies at the end of this statement, so the baseline covers parsing,
    // serialising and freeing the document.
    std::string again = json::serialize(json::parse(Text()));
    ms.push_back(Ms(start));
    benchmark::DoNotOptimize(again);
  }
  g_bare_ms = Median(ms);
}

void BM_ApplyCatalogue(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const json::object config = Config(n).as_object();
  const std::vector<managed::CatalogModel> models = Catalogue(n);
  std::vector<double> ms;
  for (auto _ : state) {
    // The copy restores the 0.2 prices for each pass; without it, later passes could meet a
    // configuration that already holds the catalogue.
    json::object working = config;
    auto start = Steady::now();
    std::string proposal = managed::ApplyCatalogToConfig(working, models, false, true, false);
    ms.push_back(Ms(start));
    benchmark::DoNotOptimize(proposal);
  }
  g_apply_ms[n] = Median(ms);
}

// The iteration count is fixed, so each median is taken over 30 samples.
BENCHMARK(BM_RedactConfig)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreserveManagedChannel)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareParseAndSerialise)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyCatalogue)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::bench

int main(int argc, char** argv) {
  using namespace zolvex::bench;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_bare_ms > 0) {
    std::printf(
        "%.0f KB configuration, 500 profiles: RedactConfig %.2f ms (ratio %.2f), "
        "PreserveManagedChannel %.2f ms (ratio %.2f), bare parse and serialise %.2f ms; "
        "target ratio at most 3\n",
        Text().size() / 1024.0, g_redact_ms, g_redact_ms / g_bare_ms, g_preserve_ms,
        g_preserve_ms / g_bare_ms, g_bare_ms);
  }
  // Only sizes that ran are in the map, so a filtered run prints fewer lines.
  for (const auto& [n, ms] : g_apply_ms) {
    std::printf("catalogue apply of %d models over %d profiles: %.2f ms%s\n", n, n, ms,
                n == 500 ? " (target under 50 ms)" : "");
  }
}
