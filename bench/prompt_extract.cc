// The cost of finding the JSON value inside a model's answer. The ordinary
// answer is 64 KiB of prose around one fenced object, the worst case 1 MiB
// of unmatched "{", where every opener starts a candidate that runs to the
// end; each is measured next to one ParseJson in the same run, and the
// ratios of the medians are printed. For the ordinary answer that parse
// reads the fenced object (a parse of the whole answer would stop at its
// first word of prose and say nothing about the cost of the value).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>

#include "base/kernel/json.h"
#include "bench_stats.h"
#include "library/prompts/json_extract.h"

namespace {

const std::string& FencedObject() {
  static const std::string object = [] {
    std::string object = R"({"title":"雨夜","logline":"归来","shots":[)";
    for (int i = 0; object.size() < 40000; ++i) {
      if (i > 0) object += ',';
      object += R"({"title":"镜头)" + std::to_string(i) +
                R"(","description":"主角推门而入，雨水顺着伞沿滴落。","durationSeconds":5})";
    }
    object += "]}";
    return object;
  }();
  return object;
}

const std::string& Ordinary() {
  static const std::string text = [] {
    const std::string& object = FencedObject();
    std::string prose;
    while (prose.size() < 12000) prose += "下面是根据剧情整理的分镜规划，请查收。";
    std::string s = prose + "\n```json\n" + object + "\n```\n" + prose;
    s.resize(65536, ' ');
    return s;
  }();
  return text;
}

const std::string& Unmatched() {
  static const std::string text(1 << 20, '{');
  return text;
}

void BM_ExtractOrdinary(benchmark::State& state) {
  for (auto _ : state) {
    auto v = zolvex::prompts::ExtractJSONText(Ordinary());
    if (!v) state.SkipWithError("no value found");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ExtractOrdinary)->Unit(benchmark::kMicrosecond)->Repetitions(5);

void BM_ParseOrdinary(benchmark::State& state) {
  for (auto _ : state) {
    auto v = zolvex::ParseJson(FencedObject());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ParseOrdinary)->Unit(benchmark::kMicrosecond)->Repetitions(5);

void BM_ExtractUnmatched(benchmark::State& state) {
  for (auto _ : state) {
    auto v = zolvex::prompts::ExtractJSONText(Unmatched());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ExtractUnmatched)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_ParseUnmatched(benchmark::State& state) {
  for (auto _ : state) {
    auto v = zolvex::ParseJson(Unmatched());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ParseUnmatched)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zolvex::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& m = reporter.medians;
  if (m.count("BM_ExtractOrdinary") && m.count("BM_ParseOrdinary")) {
    fmt::print(
        "\n64 KiB answer: extraction {:.0f} us, one ParseJson {:.0f} us, ratio {:.2f} (target at "
        "most 3)\n",
        m["BM_ExtractOrdinary"], m["BM_ParseOrdinary"],
        m["BM_ExtractOrdinary"] / m["BM_ParseOrdinary"]);
  }
  if (m.count("BM_ExtractUnmatched") && m.count("BM_ParseUnmatched")) {
    fmt::print(
        "1 MiB of unmatched \"{{\": extraction {:.1f} ms (target under 1000), one ParseJson "
        "{:.1f} ms, ratio {:.1f}\n",
        m["BM_ExtractUnmatched"] / 1000, m["BM_ParseUnmatched"] / 1000,
        m["BM_ExtractUnmatched"] / m["BM_ParseUnmatched"]);
  }
  benchmark::Shutdown();
  return 0;
}
