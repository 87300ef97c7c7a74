// Measures the media operations against their peers in the same run:
// - a media call over a 256 MiB resource whose bytes are no medium, so the
//   call ends right after its copy and hash (resolution, copy into the work
//   folder with SHA-256, sniff), next to sha256sum of the same file: rates
//   and their ratio (target at least 0.8);
// - a 15 s "video" inspection of a 1280x720 clip next to the same ffmpeg
//   command line run directly on the same file: times and ratio (target at
//   most 1.1);
// - the resident peak growth of the 1600-pixel preview of a 32-megapixel
//   picture (target under 400 MB).
#include "agents/ops/media_ops.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agents/ops/error.h"
#include "base/kernel/json.h"
#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"
#include "bench_process.h"
#include "media/mediaread/command.h"
#include "media/mediaread/image.h"
#include "media/mediatools/tools.h"
#include "proc_status.h"
#include "store/sqldb/db.h"

namespace {

using namespace zolvex;
namespace fs = std::filesystem;

// One canvas whose node "n" references the resource "r", served from a file.
class FileDomain : public ops::Domain, public ops::MediaSourceOpener {
 public:
  std::string file;
  std::string mime;
  ops::Ports OfferedPorts() override { return {.media_opener = this}; }
  Result<std::string> UserZadavuProject(std::string_view, std::string_view) override {
    return std::string(R"({"nodes":[{"id":"n","resourceId":"r"}]})");
  }
  Result<model::Task> WorkspaceTask(std::string_view, std::string_view) override {
    return Fail(sqldb::kErrNoRows);
  }
  Result<model::Resource> OwnedReadyResource(std::string_view, std::string_view) override {
    model::Resource r;
    r.id = "r";
    r.mime_type = mime;
    r.status = "ready";
    r.size = static_cast<int64_t>(fs::file_size(file));
    return r;
  }
  Result<std::unique_ptr<editing::SourceStream>> OpenMediaResource(const Context&, std::string_view,
                                                                   std::string_view) override {
    return editing::OpenFileStream(file);
  }
};

Result<boost::json::value> Call(FileDomain& d, std::string_view op, std::string params) {
  ops::OpContext ctx;
  ctx.user_id = "u1";
  ctx.domain = &d;
  return ops::RunMedia(ctx, op, params);
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr int64_t kCopyBytes = int64_t{256} << 20;
double g_call_rate = 0, g_sum_rate = 0;
double g_inspect = 0, g_direct = 0;
int64_t g_preview_peak = -1;

void BM_CopyAndHash(benchmark::State& state) {
  testing::TempDir dir;
  FileDomain d;
  d.file = (dir / "blob").string();
  d.mime = "video/mp4";
  {
    std::ofstream out(d.file, std::ios::binary);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> block(1 << 17);
    for (int64_t done = 0; done < kCopyBytes; done += block.size() * 8) {
      for (auto& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
    }
  }
  double call = 0, sum = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = Call(d, "media.overview", R"({"zadavuId":"c","nodeId":"n"})");
    call += Since(start);
    const ops::Error* e = r ? nullptr : ops::FindOpError(r.error());
    if (!e || e->reason != "media_format_unsupported") {
      state.SkipWithError("the call did not end at the sniff");
      return;
    }
    start = std::chrono::steady_clock::now();
    bench::TimedRun peer = bench::RunTimed({"sha256sum", d.file});
    sum += Since(start);
    if (!peer.ok) {
      state.SkipWithError("sha256sum did not run");
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  g_call_rate = kCopyBytes * n / call;
  g_sum_rate = kCopyBytes * n / sum;
}

void BM_InspectVideo(benchmark::State& state) {
  testing::TempDir dir;
  FileDomain d;
  d.file = (dir / "clip.mp4").string();
  d.mime = "video/mp4";
  if (!testing::MakeVideoFixture(d.file, 16, 1280, 720, 30, "libx264", true).empty()) {
    state.SkipWithError("fixture");
    return;
  }
  auto ffmpeg = mediatools::ResolveFFmpeg();
  auto overview = Call(d, "media.overview", R"({"zadavuId":"c","nodeId":"n"})");
  if (!ffmpeg || !overview) {
    state.SkipWithError("no ffmpeg or no overview");
    return;
  }
  const std::string version(overview->at("source").at("version").as_string());
  const std::string params = fmt::format(
      R"({{"zadavuId":"c","nodeId":"n","mode":"video","startMs":0,"endMs":15000,"expectedVersion":"{}"}})",
      version);
  std::vector<std::string> direct = {"-nostdin", "-v", "error",  "-i",  d.file,        "-ss",
                                     "0.000",    "-t", "15.000", "-vf", "scale=640:-2"};
  for (auto& a : mediatools::PreferredH264VideoArgs(*ffmpeg, "fast", "27", "1500k", "2500k"))
    direct.push_back(a);
  for (const char* a :
       {"-c:a", "aac", "-b:a", "96k", "-movflags", "+faststart", "-fs", "8388609", "-y"})
    direct.push_back(a);
  direct.push_back((dir / "direct.mp4").string());
  direct = mediaread::WithInputWhitelists(direct);
  direct.insert(direct.begin(), *ffmpeg);
  double inspect = 0, plain = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = Call(d, "media.inspect", params);
    inspect += Since(start);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    start = std::chrono::steady_clock::now();
    if (!bench::RunTimed(direct).ok) {
      state.SkipWithError("ffmpeg directly failed");
      return;
    }
    plain += Since(start);
  }
  g_inspect = inspect / static_cast<double>(state.iterations());
  g_direct = plain / static_cast<double>(state.iterations());
}

void BM_PreviewPeak(benchmark::State& state) {
  testing::TempDir dir;
  const std::string src = (dir / "big.png").string();
  if (!testing::RunFFmpegForFixture(
           {"-f", "lavfi", "-i", "testsrc2=s=8192x4096", "-frames:v", "1", src})
           .empty()) {
    state.SkipWithError("fixture");
    return;
  }
  for (auto _ : state) {
    const int64_t before = ProcStatusBytes("VmRSS:");
    const bool reset = ResetPeakResident();
    if (!mediaread::ScaleImagePreviewJPEG(src, (dir / "p.jpg").string())) {
      state.SkipWithError("preview failed");
      return;
    }
    if (reset) {
      g_preview_peak = std::max(g_preview_peak, ProcStatusBytes("VmHWM:") - before);
    }
  }
}

BENCHMARK(BM_CopyAndHash)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InspectVideo)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewPeak)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_call_rate > 0 && g_sum_rate > 0) {
    std::printf(
        "256 MiB copy and hash in a media call: %.0f MiB/s, sha256sum %.0f MiB/s, ratio %.2f "
        "(target >= 0.8)\n",
        g_call_rate / (1 << 20), g_sum_rate / (1 << 20), g_call_rate / g_sum_rate);
  }
  if (g_inspect > 0 && g_direct > 0) {
    std::printf(
        "15 s video inspection: %.2f s, ffmpeg directly %.2f s, ratio %.3f (target <= 1.1)\n",
        g_inspect, g_direct, g_inspect / g_direct);
  }
  if (g_preview_peak >= 0) {
    std::printf("32-megapixel preview: resident peak growth %.1f MiB (target < 400 MB)\n",
                static_cast<double>(g_preview_peak) / (1 << 20));
  }
  return 0;
}
