// Failure classification costs. ClassifyHTTP runs over a corpus of real
// provider error bodies (JSON, HTML pages, prose), next to one ParseJson of
// each body in the same run; the ratio of the medians is printed (the
// classification reads the body several times over: extraction, the text
// rules, the stored-message recognisers). The worst case of the provider
// field extraction is 16 KiB of unterminated nested objects closed by one
// brace, where every "{" starts a slice that might parse to the end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "base/kernel/json.h"
#include "bench_stats.h"
#include "providers/failure/classify.h"
#include "providers/failure/provider_text.h"

namespace {

// Measures how much classifying a provider's error costs compared with parsing the same text once.
// Two pairs of benchmarks share their input: one pair walks a fixed corpus of status and body, the
// other works on a single deeply nested text. The results are not kept in globals; a reporter
// passed to the run gathers medians by benchmark name, and main looks them up to print the ratio
// and the worst-case times.
struct Body {
  int status;
  std::string text;
};

// The mix covers more than JSON with an error status: one entry reports its failure in the body
// under status 200, two have status 0 with plain prose, and one has an empty body.
const std::vector<Body>& Corpus() {
  static const std::vector<Body> corpus = {
      {429,
       R"({"error":{"message":"Rate limit reached for gpt-image-1 in organization org-abc on requests per min (RPM): Limit 5, Used 5, Requested 1. Please try again in 12s.","type":"requests","param":null,"code":"rate_limit_exceeded"}})"},
      {400,
       R"({"error":{"code":"invalid_parameter","message":"duration must be in range [2, 15] seconds","param":"duration","type":"invalid_request_error"},"request_id":"req_0123456789abcdef"})"},
      {401,
       R"({"error":{"message":"Incorrect API key provided: sk-proj-********************abcd. You can find your API key at https://platform.example.com/account/api-keys.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})"},
      {400,
       R"({"code":"InputImageSensitiveContentDetected.PrivacyInformation","message":"The request failed because the input image may contain real person.","request_id":"20250101abcdef0123456789"})"},
      {500,
       R"(接口请求失败: {"error":{"code":"get_channel_failed","message":"当前分组 default 下对于模型 veo-3 无可用渠道","type":"new_api_error"}} (request id: 2025010112345678))"},
      {502,
       "<!DOCTYPE html>\n<html>\n<head><title>502 Bad "
       "Gateway</title></head>\n<body>\n<center><h1>502 Bad "
       "Gateway</h1></center>\n<hr><center>nginx</center>\n</body>\n</html>\n"},
      {413,
       "<html><head><title>413 Request Entity Too Large</title></head><body><center><h1>413 "
       "Request Entity Too Large</h1></center><hr><center>openresty</center></body></html>"},
      {400,
       R"({"error":{"code":400,"message":"Request contains an invalid argument.","status":"INVALID_ARGUMENT"}})"},
      {503,
       R"({"error":{"message":"The engine is currently overloaded, please try again later","type":"server_error","code":"overloaded"}})"},
      {200,
       R"({"code":10001,"msg":"任务提交失败：参考图片尺寸过小，请上传不小于 300 像素的图片","data":null})"},
      {0, "dial tcp 10.0.0.1:443: connect: connection refused"},
      {400, "Height must be between 300 and 4096 pixels"},
      {0, "request entity too large"},
      {524, ""},
  };
  return corpus;
}

void BM_ClassifyHTTPCorpus(benchmark::State& state) {
  const auto& corpus = Corpus();
  for (auto _ : state) {
    // One iteration covers the whole corpus, so the reported time is for all 14 bodies together.
    // Main divides by the corpus size to get the time per body.
    for (const Body& b : corpus) {
      zolvex::failure::Failure f = zolvex::failure::ClassifyHTTP(b.status, "", b.text);
      benchmark::DoNotOptimize(f);
    }
  }
  state.counters["bodies"] = static_cast<double>(corpus.size());
}
// The nine repetitions provide the separate runs from which a median can be taken.
BENCHMARK(BM_ClassifyHTTPCorpus)->Unit(benchmark::kMicrosecond)->Repetitions(9);

void BM_ParseJsonCorpus(benchmark::State& state) {
  const auto& corpus = Corpus();
  for (auto _ : state) {
    for (const Body& b : corpus) {
      // The HTML, prose and empty bodies are parsed too. The result is never dereferenced, so a
      // failed parse simply counts with its own cost.
      auto v = zolvex::ParseJson(b.text);
      benchmark::DoNotOptimize(v);
    }
  }
}
BENCHMARK(BM_ParseJsonCorpus)->Unit(benchmark::kMicrosecond)->Repetitions(9);

const std::string& Worst() {
  static const std::string text = [] {
    std::string s;
    while (s.size() < 16384 - 16) s += R"({"a":)";
    // Each opening adds 5 bytes, so the loop stops at 16,370, the first multiple of 5 not below
    // 16,368. These two bytes make 16,372 in total: 3,274 objects are opened and only the
    // innermost is closed.
    s += "1}";
    return s;
  }();
  return text;
}

void BM_ExtractWorstCase(benchmark::State& state) {
  for (auto _ : state) {
    auto f = zolvex::failure::ExtractProviderFields(Worst());
    benchmark::DoNotOptimize(f);
  }
  state.counters["bytes"] = static_cast<double>(Worst().size());
}
BENCHMARK(BM_ExtractWorstCase)->Unit(benchmark::kMicrosecond)->Repetitions(9);

void BM_ParseJsonWorstCase(benchmark::State& state) {
  for (auto _ : state) {
    // The text lacks nearly all its closing braces, so this times a parse that fails. It is the
    // yardstick for the extraction above, which gets the same bytes.
    auto v = zolvex::ParseJson(Worst());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ParseJsonWorstCase)->Unit(benchmark::kMicrosecond)->Repetitions(9);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The reporter must outlive the run, because its medians are read afterwards. The keys used
  // below have to match the names of the registered functions.
  zolvex::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& m = reporter.medians;
  const double n = static_cast<double>(Corpus().size());
  // A benchmark filter can leave entries out. Testing with count first matters, since operator[]
  // would insert a zero for a missing name and the ratio would divide by it.
  if (m.count("BM_ClassifyHTTPCorpus") && m.count("BM_ParseJsonCorpus")) {
    // The ratio uses the undivided medians because the number of bodies cancels out: 280 us
    // against 70 us over 14 bodies is 20 against 5 per body, and 4.0 either way.
    fmt::print(
        "\nClassifyHTTP: median {:.2f} us per body; ParseJson: {:.2f} us per body; ratio {:.1f} "
        "(target at most 10)\n",
        m["BM_ClassifyHTTPCorpus"] / n, m["BM_ParseJsonCorpus"] / n,
        m["BM_ClassifyHTTPCorpus"] / m["BM_ParseJsonCorpus"]);
  }
  // Checked apart from the corpus pair, so a filtered run can print this line alone.
  if (m.count("BM_ExtractWorstCase") && m.count("BM_ParseJsonWorstCase")) {
    fmt::print(
        "16 KiB of unterminated nested objects: extraction {:.0f} us (target under 5000); one "
        "ParseJson {:.0f} us\n",
        m["BM_ExtractWorstCase"], m["BM_ParseJsonWorstCase"]);
  }
  benchmark::Shutdown();
  return 0;
}
