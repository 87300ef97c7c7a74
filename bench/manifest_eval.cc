// Measures building a create body from a manifest template against building
// the same body by hand. The template path is what a declared protocol does
// per request: request values from the task input, the template evaluated
// over them, the body written as canonical JSON. The hand path builds the
// same value directly from the request and writes it with the same writer.
// Both run in the same process, text only and with four 1 MiB data-URL
// images; the program prints builds per second and the ratio. A third run
// is the whole BuildCreate of a loaded manifest holding the same template:
// provider variables, a validation, the task option and body rules and the
// body written out, text only.
#include "providers/protocol/manifest_eval.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/kernel/json.h"
#include "providers/protocol/manifest_adapter.h"
#include "providers/protocol/manifest_loader.h"
#include "providers/protocol/manifest_request.h"
#include "providers/protocol/value.h"

namespace {

using namespace zolvex;
using namespace zolvex::protocol;

constexpr const char* kTemplate = R"({
  "model": "${request.model}",
  "prompt": "${request.prompt}",
  "duration": {"$toInt": "${request.duration}"},
  "ratio": {"$coalesce": ["${request.aspectRatio}", "16:9"]},
  "resolution": {"$lower": {"$coalesce": ["${request.resolution}", "720p"]}},
  "watermark": {"$toBool": "${request.watermark}"},
  "seed": {"$omitEmpty": "${request.extra.seed}"},
  "content": {"$concatArrays": [
    [{"type": "text", "text": "${request.prompt}"}],
    {"$map": {"from": {"$sortByOrder": "${request.images}"}, "as": "img",
              "in": {"type": "image_url", "image_url": {"url": "${img.value}"},
                     "role": {"$coalesce": ["${img.role}", "reference_image"]}}}}
  ]},
  "parameters": {"n": {"$ceilStep": ["${request.imageCount}", 1]}, "fps": 24,
                 "size": {"$concat": ["${request.output.width}", "x", "${request.output.height}"]}},
  "metadata": {"$merge": [{"source": "zolvex"},
                          {"$if": {"condition": "${request.generateAudio}",
                                   "then": {"audio": true}, "else": {}}}]}
})";

GenerationRequest TaskInput(int images) {
  GenerationRequest r;
  r.capability = "video";
  r.model = "chan::vendor-video-1";
  r.prompt = "A slow pan over a misty harbour at dawn, gulls circling above the masts";
  r.duration = 5;
  r.resolution = "1080P";
  r.generate_audio = true;
  r.image_count = 1;
  r.output.width = 1280;
  r.output.height = 720;
  r.extra["seed"] = 42.0;
  for (int i = 0; i < images; ++i) {
    MediaReference m;
    m.kind = "image";
    m.role = i == 0 ? "first_frame" : "";
    m.mime_type = "image/png";
    m.data_url = "data:image/png;base64," + std::string(1 << 20, static_cast<char>('A' + i));
    r.images.push_back(m);
  }
  return r;
}

// The same body, written out by hand.
Value HandBuilt(const GenerationRequest& r) {
  Value::List content = {
      Value::MakeObject({{"type", Value::Text("text")}, {"text", Value::Text(r.prompt)}})};
  std::vector<std::pair<int64_t, size_t>> order;
  for (size_t i = 0; i < r.images.size(); ++i) {
    int64_t o = r.images[i].order == 0 && i > 0 ? static_cast<int64_t>(i) : r.images[i].order;
    order.emplace_back(o, i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [o, i] : order) {
    const MediaReference& m = r.images[i];
    std::string role = m.role.empty() ? "reference_image" : m.role;
    content.push_back(Value::MakeObject(
        {{"type", Value::Text("image_url")},
         {"image_url",
          Value::MakeObject({{"url", Value::Text(m.url.empty() ? m.data_url : m.url)}})},
         {"role", Value::Text(role)}}));
  }
  Value::Object metadata = {{"source", Value::Text("zolvex")}};
  if (r.generate_audio) metadata.push_back({"audio", Value::Bool(true)});
  std::string model = r.model.substr(r.model.rfind("::") + 2);
  std::string resolution = r.resolution.empty() ? "720p" : r.resolution;
  for (char& c : resolution) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Value::Object body = {
      {"model", Value::Text(model)},
      {"prompt", Value::Text(r.prompt)},
      {"duration", Value::Int(r.duration)},
      {"ratio", Value::Text(r.aspect_ratio.empty() ? "16:9" : r.aspect_ratio)},
      {"resolution", Value::Text(resolution)},
      {"watermark", Value::Bool(r.watermark)},
      {"content", Value::MakeList(std::move(content))},
      {"parameters", Value::MakeObject({{"n", Value::Int(r.image_count)},
                                        {"fps", Value::Double(24)},
                                        {"size", Value::Text(std::to_string(r.output.width) + "x" +
                                                             std::to_string(r.output.height))}})},
      {"metadata", Value::MakeObject(std::move(metadata))},
  };
  if (auto it = r.extra.find("seed"); it != r.extra.end()) {
    body.push_back({"seed", Value::Double(it->value().to_number<double>())});
  }
  return Value::MakeObject(std::move(body));
}

const Value& Template() {
  static const Value* t = new Value(*ValueFromJson(*ParseJson(kTemplate)));
  return *t;
}

std::string FromTemplate(const GenerationRequest& r) {
  Value env = Value::MakeObject({{"request", ManifestRequestValues(r)}});
  EvalBudget budget;
  auto body = EvaluateManifestValue(Template(), env, budget);
  if (!body) return "error: " + body.error().Text();
  auto text = ManifestJsonText(*body, budget);
  return text ? *text : "error: " + text.error().Text();
}

std::string ByHand(const GenerationRequest& r) { return ValueJsonText(HandBuilt(r)); }

// The manifest around the template: two variables, one validation.
std::string ManifestDocument() {
  return std::string(R"({"apiVersion":"zolvex.plugin/v3","id":"bench","name":"Bench",
    "version":"1","contributes":{"providers":[{"id":"bench-video","label":"Bench",
     "capabilities":["video"],"scopes":["creation"],
     "variables":[{"name":"model","value":"${request.model}"},
                  {"name":"long","value":{"$gt":["${request.duration}",8]}}],
     "validations":[{"assert":{"$or":[{"$not":"${vars.long}"},"${request.generateAudio}"]},
                     "message":"长视频需要声音"}],
     "create":{"method":"POST","path":"/videos","body":)") +
         kTemplate + "}}]}}";
}

const Adapter& LoadedManifest() {
  static const AdapterPtr* a =
      new AdapterPtr(*LoadManifest(ManifestDocument(), DefaultManifestRules()));
  return **a;
}

std::string WholeCreate(const GenerationRequest& r) {
  RequestContext ctx;
  ctx.request = r;
  auto spec = LoadedManifest().BuildCreate(Context::Background(), ctx);
  if (!spec) return "error: " + spec.error().Text();
  return ValueJsonText(spec->body);
}

double g_rate[2][2];  // [images?][template?]
double g_create_rate;

template <bool kTemplatePath>
void BM_Build(benchmark::State& state) {
  GenerationRequest r = TaskInput(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = kTemplatePath ? FromTemplate(r) : ByHand(r);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.counters["builds_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Build<true>)->Name("template/text")->Arg(0)->UseRealTime();

void BM_BuildCreate(benchmark::State& state) {
  GenerationRequest r = TaskInput(0);
  for (auto _ : state) {
    std::string body = WholeCreate(r);
    benchmark::DoNotOptimize(body);
  }
  state.counters["builds_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildCreate)->Name("build_create/text")->UseRealTime();
BENCHMARK(BM_Build<false>)->Name("by_hand/text")->Arg(0)->UseRealTime();
BENCHMARK(BM_Build<true>)
    ->Name("template/four_1MiB_images")
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build<false>)
    ->Name("by_hand/four_1MiB_images")
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Collects builds per second from the runs.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      std::string name = run.benchmark_name();
      int images = name.find("images") != std::string::npos ? 1 : 0;
      int tmpl = name.starts_with("template") ? 1 : 0;
      double seconds = run.real_accumulated_time;
      if (seconds <= 0) continue;
      if (name.starts_with("build_create")) {
        g_create_rate = static_cast<double>(run.iterations) / seconds;
        continue;
      }
      g_rate[images][tmpl] = static_cast<double>(run.iterations) / seconds;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Keep freed megabytes in the heap, as a long-running process does once
  // its allocator has warmed up. Otherwise glibc hands the memory of each
  // build back to the system and faults it in again on the next, and that
  // cost (large on virtual machines) depends on which path happened to free
  // last rather than on the work measured. "--no-malloc-tuning" turns this
  // off.
  bool tune = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--no-malloc-tuning") {
      tune = false;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  if (tune) {
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
  }
  for (int images : {0, 4}) {
    GenerationRequest r = TaskInput(images);
    std::string a = FromTemplate(r);
    std::string b = ByHand(r);
    if (a != b) {
      std::fprintf(stderr, "bodies differ (%d images):\n%.400s\n%.400s\n", images, a.c_str(),
                   b.c_str());
      return 1;
    }
  }
  if (std::string whole = WholeCreate(TaskInput(0)); whole != ByHand(TaskInput(0))) {
    std::fprintf(stderr, "BuildCreate body differs:\n%.400s\n", whole.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const char* labels[] = {"text only", "four 1 MiB data-URL images"};
  const double targets[] = {0.2, 0.5};
  for (int i = 0; i < 2; ++i) {
    if (g_rate[i][0] > 0 && g_rate[i][1] > 0) {
      std::printf(
          "%s: template %.0f builds/s, by hand %.0f builds/s, ratio %.2f (target >= %.1f)\n",
          labels[i], g_rate[i][1], g_rate[i][0], g_rate[i][1] / g_rate[i][0], targets[i]);
    }
  }
  if (g_create_rate > 0 && g_rate[0][0] > 0) {
    std::printf(
        "text only: whole BuildCreate %.0f builds/s, by hand %.0f builds/s, ratio %.2f "
        "(target >= 0.15)\n",
        g_create_rate, g_rate[0][0], g_create_rate / g_rate[0][0]);
  }
  return 0;
}
