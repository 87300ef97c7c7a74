// Measures reading a streamed image reply: a 128 MiB server-sent event
// stream of chat-sized progress events (about 200 bytes, CRLF line ends),
// then 16 item events each carrying a 2 MiB base64 PNG, then "[DONE]",
// handed to a declared provider's ParseCreateResponse. The peer is
// std::getline splitting the same bytes into lines, which is the least any
// line reader does; the program prints MB/s of both and the ratio.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "providers/protocol/manifest_adapter.h"
#include "providers/protocol/manifest_loader.h"

namespace {

using namespace zolvex;
using namespace zolvex::protocol;

constexpr size_t kStreamBytes = size_t{128} << 20;
constexpr int kImages = 16;
constexpr size_t kImageBase64 = size_t{2} << 20;

const char* kManifest = R"({"apiVersion":"zolvex.plugin/v3","id":"bench","name":"Bench",
  "version":"1","contributes":{"providers":[{"id":"stream","label":"Stream",
   "capabilities":["image"],"scopes":["creation"],
   "create":{"method":"POST","path":"/v1/images/generations"},
   "response":{"stream":{"typePath":"type","itemEvents":["image_generation.completed"],
     "errorEvents":["error"],"messagePaths":["error.message"],"indexPath":"index",
     "images":{"b64_json":"${response.b64_json}","output_format":"${response.output_format}"},
     "usage":"${response.usage}"}}}]}})";

const std::string& Stream() {
  static const std::string* body = [] {
    auto* s = new std::string;
    s->reserve(kStreamBytes + 4096);
    // "\x89PNG\r\n\x1a\n" in base64, then filler.
    std::string png = "iVBORw0KGgo" + std::string(kImageBase64 - 12, 'A') + "=";
    size_t tail = kImages * (kImageBase64 + 160) + 32;
    int n = 0;
    while (s->size() + tail < kStreamBytes) {
      *s +=
          "event: image_generation.partial_image\r\ndata: {\"type\":\"image_generation."
          "partial_image\",\"sequence_number\":";
      *s += std::to_string(n++);
      *s +=
          ",\"progress\":0.5,\"item_id\":\"ig_0123456789abcdef\",\"note\":\"still painting\"}"
          "\r\n\r\n";
    }
    for (int i = kImages - 1; i >= 0; --i) {
      *s += "data: {\"type\":\"image_generation.completed\",\"index\":";
      *s += std::to_string(i);
      *s += ",\"output_format\":\"png\",\"usage\":{\"total_tokens\":42},\"b64_json\":\"";
      *s += png;
      *s += "\"}\r\n\r\n";
    }
    *s += "data: [DONE]\r\n\r\n";
    return s;
  }();
  return *body;
}

std::shared_ptr<const ManifestAdapter> StreamAdapter() {
  static auto a = std::dynamic_pointer_cast<const ManifestAdapter>(*LoadManifest(kManifest));
  return a;
}

double g_mbps[2];  // [parser?]

void BM_Parse(benchmark::State& state) {
  const std::string& body = Stream();
  auto adapter = StreamAdapter();
  for (auto _ : state) {
    auto r = adapter->ParseCreateResponse(Context::Background(), body, "text/event-stream");
    if (!r || r->result->images.size() != kImages) state.SkipWithError("stream not read");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_Getline(benchmark::State& state) {
  const std::string& body = Stream();
  for (auto _ : state) {
    std::istringstream in(body);
    std::string line;
    size_t lines = 0;
    while (std::getline(in, line)) ++lines;
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_Parse)->Name("parse_create_response")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Getline)->Name("std_getline")->UseRealTime()->Unit(benchmark::kMillisecond);

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      int parser = run.benchmark_name().starts_with("parse") ? 1 : 0;
      double seconds = run.real_accumulated_time;
      if (seconds > 0) {
        g_mbps[parser] = static_cast<double>(run.iterations) *
                         static_cast<double>(Stream().size()) / seconds / 1e6;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Keep freed megabytes in the heap so both runs measure the work rather
  // than page faults of memory handed back and forth (as bench_manifest_eval).
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  auto first =
      StreamAdapter()->ParseCreateResponse(Context::Background(), Stream(), "text/event-stream");
  if (!first || first->result->images.size() != kImages ||
      first->result->images.front().data_url.rfind("data:image/png;base64,iVBOR", 0) != 0) {
    std::fprintf(stderr, "stream not read: %s\n",
                 first ? "wrong images" : first.error().Text().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_mbps[0] > 0 && g_mbps[1] > 0) {
    std::printf(
        "%.0f MiB stream: ParseCreateResponse %.0f MB/s, std::getline %.0f MB/s, ratio %.2f "
        "(target >= 0.10 and >= 200 MB/s)\n",
        static_cast<double>(Stream().size()) / 1048576.0, g_mbps[1], g_mbps[0],
        g_mbps[1] / g_mbps[0]);
  }
  return 0;
}
