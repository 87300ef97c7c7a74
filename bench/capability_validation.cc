// Costs of the task checks before a generation is queued, as admission runs
// them once the system channel model is found: the model's rules, made
// once per stored capability document and kept by the thread, then the
// compiled check of the task. The video check runs on a Seedance 2 task
// (the Ark protocol's defaults, three reference images, one video, one
// audio clip, sizes and durations known), which takes the whole road:
// operation resolution, the Seedance tightening, the pixel floor, counts,
// every file and the parameter rules. The image check runs on a GPT Image
// 2 task with a custom size and two references. Each sits next to a
// minimal hand-written check of the same rules over plain structs with the
// limits inlined, the floor of what such a check can cost; the ratios and
// the video check's time are printed against the targets (within 20x,
// under 10 us per video check).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>

#include "bench_stats.h"
#include "providers/modelcatalog/admission/task_admission.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/capability_normalize.h"
#include "providers/modelcatalog/image_capability.h"
#include "providers/modelcatalog/video_defaults.h"
#include "store/model/workspace_records.h"

namespace {

using namespace zolvex::modelcatalog;

MediaRef Ref(int64_t bytes, int w, int h, int64_t ms) {
  MediaRef m;
  m.url = "https://cdn.example/media";
  m.bytes = bytes;
  m.width = w;
  m.height = h;
  m.duration_ms = ms;
  return m;
}

// A system channel model as its stored row reads.
zolvex::model::ChannelModel StoredModel(std::string_view protocol, std::string_view key,
                                        const ModelCapabilityConfig& document) {
  zolvex::model::ChannelModel cm;
  cm.channel_id = "sys";
  cm.model_key = key;
  cm.protocol = protocol;
  cm.capability = DefaultCapabilityForProtocol(protocol);
  cm.enabled = true;
  cm.capability_config_json = EncodeModelCapabilityConfig(document);
  return cm;
}

TaskInput VideoTaskInput() {
  TaskInput t;
  t.mode = "video";
  t.prompt = "a quiet harbour at dawn";
  t.config.channel_id = "sys";
  t.config.interface_type = "volcengine-ark-video";
  t.config.model = "doubao-seedance-2-0-260128";
  t.config.video_seconds = "8";
  t.config.size = "16:9";
  t.config.vquality = "720p";
  t.reference_images = {Ref(2000000, 1920, 1080, 0), Ref(1500000, 1080, 1920, 0),
                        Ref(900000, 1024, 1024, 0)};
  t.reference_videos = {Ref(30000000, 1280, 720, 6000)};
  t.reference_audios = {Ref(800000, 0, 0, 5000)};
  return t;
}

// The same rules, written by hand for this one task shape.
struct PlainRef {
  int64_t bytes, w, h, ms;
};
struct PlainTask {
  PlainRef images[3];
  PlainRef video;
  PlainRef audio;
  double seconds;
  bool ratio_ok;
};

bool HandVideoCheck(const PlainTask& t) {
  constexpr int64_t kImageBytes = 31457280, kVideoBytes = 209715200, kAudioBytes = 15728640;
  for (const PlainRef& r : t.images) {
    if (r.bytes > kImageBytes || r.w < 300 || r.w > 6000 || r.h < 300 || r.h > 6000) return false;
    double a = double(r.w) / double(r.h);
    if (a < 0.4 || a > 2.5) return false;
  }
  const PlainRef& v = t.video;
  if (v.ms < 2000 || v.ms > 15000 || v.bytes > kVideoBytes) return false;
  int64_t px = v.w * v.h;
  if (px < 407696 || px > 8295044 || v.w < 300 || v.h < 300) return false;
  if (t.audio.ms < 2000 || t.audio.ms > 15000 || t.audio.bytes > kAudioBytes) return false;
  if (t.seconds < 4 || t.seconds > 15 || t.seconds != int64_t(t.seconds)) return false;
  return t.ratio_ok;
}

void BM_ValidateVideoTask(benchmark::State& state) {
  ModelCapabilityConfig document;
  document.version = 1;
  document.video =
      DefaultVideoCapabilityConfig("volcengine-ark-video", "doubao-seedance-2-0-260128");
  const zolvex::model::ChannelModel cm =
      StoredModel("volcengine-ark-video", "doubao-seedance-2-0-260128", document);
  TaskInput task = VideoTaskInput();
  if (!ValidateChannelModelTask(cm, task)) state.SkipWithError("the task was refused");
  for (auto _ : state) {
    auto s = ValidateChannelModelTask(cm, task);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ValidateVideoTask)->Unit(benchmark::kNanosecond)->Repetitions(9);

void BM_HandVideoCheck(benchmark::State& state) {
  PlainTask t{{{2000000, 1920, 1080, 0}, {1500000, 1080, 1920, 0}, {900000, 1024, 1024, 0}},
              {30000000, 1280, 720, 6000},
              {800000, 0, 0, 5000},
              8,
              true};
  for (auto _ : state) {
    benchmark::DoNotOptimize(t);
    bool ok = HandVideoCheck(t);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_HandVideoCheck)->Unit(benchmark::kNanosecond)->Repetitions(9);

void BM_ValidateImageTask(benchmark::State& state) {
  ModelCapabilityConfig document;
  document.version = 1;
  document.image = DefaultImageCapabilityConfig("openai-image", "gpt-image-2");
  const zolvex::model::ChannelModel cm = StoredModel("openai-image", "gpt-image-2", document);
  TaskInput task;
  task.mode = "image";
  task.prompt = "a paper lantern";
  task.config.channel_id = "sys";
  task.config.interface_type = "openai-image";
  task.config.model = "gpt-image-2";
  task.config.size = "1920x1088";
  task.config.count = "1";
  task.reference_images = {Ref(2000000, 1024, 1024, 0), Ref(3000000, 2048, 2048, 0)};
  if (!ValidateChannelModelTask(cm, task)) state.SkipWithError("the task was refused");
  for (auto _ : state) {
    auto s = ValidateChannelModelTask(cm, task);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ValidateImageTask)->Unit(benchmark::kNanosecond)->Repetitions(9);

struct PlainImageTask {
  int64_t w, h, refs, ref_bytes[2], count;
};

bool HandImageCheck(const PlainImageTask& t) {
  if (t.refs > 16) return false;
  for (int64_t b : t.ref_bytes)
    if (b > 52428800) return false;
  if (t.w > 3840 || t.h > 3840 || t.w % 16 != 0 || t.h % 16 != 0) return false;
  int64_t longer = std::max(t.w, t.h), shorter = std::min(t.w, t.h);
  if (longer > shorter * 3) return false;
  int64_t px = t.w * t.h;
  if (px < 655360 || px > 8294400) return false;
  return t.count >= 1 && t.count <= 10;
}

void BM_HandImageCheck(benchmark::State& state) {
  PlainImageTask t{1920, 1088, 2, {2000000, 3000000}, 1};
  for (auto _ : state) {
    benchmark::DoNotOptimize(t);
    bool ok = HandImageCheck(t);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_HandImageCheck)->Unit(benchmark::kNanosecond)->Repetitions(9);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zolvex::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& m = reporter.medians;  // microseconds
  auto ratio = [&](const char* a, const char* b) {
    return m.count(a) && m.count(b) && m[b] > 0 ? m[a] / m[b] : 0.0;
  };
  fmt::print(
      "video check: {:.0f} ns per task (target under 10000 ns), {:.1f}x the hand-written check "
      "(target within 20x)\n",
      m["BM_ValidateVideoTask"] * 1000, ratio("BM_ValidateVideoTask", "BM_HandVideoCheck"));
  fmt::print(
      "image check: {:.0f} ns per task, {:.1f}x the hand-written check (target within 20x)\n",
      m["BM_ValidateImageTask"] * 1000, ratio("BM_ValidateImageTask", "BM_HandImageCheck"));
  benchmark::Shutdown();
  return 0;
}
