// Measures the timeline renderer against ffmpeg itself: a 30 s 1280x720
// plan of three video segments, an image, an audio clip and burnt-in
// subtitles is rendered through Renderer::Render, and the same arguments
// are run directly with ffmpeg on the staged sources of a render, in the
// same run, the two taking turns at going first. Prints both times and
// their ratio, in all and per order. Also probes the codec of
// a 2 GiB (sparse) file whose movie box comes last and prints the bytes
// read and the time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"
#include "kept_fixture.h"
#include "media/editing/command.h"
#include "media/editing/renderer.h"
#include "media/mediatools/tools.h"
#include "media/playback/mp4.h"

extern char** environ;

namespace {

using namespace zolvex;
namespace fs = std::filesystem;

class FolderSources : public editing::SourceOpener {
 public:
  std::map<std::string, std::string> files;
  Result<std::unique_ptr<editing::SourceStream>> Open(const Context&,
                                                      std::string_view id) override {
    auto it = files.find(std::string(id));
    if (it == files.end()) return Fail("no such source");
    return editing::OpenFileStream(it->second);
  }
};

struct RenderFixture {
  testing::TempDir dir;
  FolderSources sources;
  editing::Plan plan;
  std::string error;

  RenderFixture() {
    for (int i = 0; i < 3; ++i) {
      std::string path = (dir / fmt::format("v{}.mp4", i)).string();
      error += testing::MakeVideoFixture(path, 8, 1280, 720, 30, "libx264", true);
      sources.files["v" + std::to_string(i)] = path;
    }
    std::string image = (dir / "still.png").string();
    error += testing::RunFFmpegForFixture(
        {"-f", "lavfi", "-i", "testsrc2=s=1280x720", "-frames:v", "1", image});
    sources.files["img"] = image;
    std::string audio = (dir / "music.wav").string();
    error += testing::RunFFmpegForFixture(
        {"-f", "lavfi", "-i", "sine=frequency=330:duration=30", audio});
    sources.files["aud"] = audio;

    editing::Project p;
    p.version = 2;
    auto media = [](std::string id, std::string kind, std::string res, int64_t start, int64_t d) {
      editing::Clip c;
      c.id = std::move(id);
      c.kind = std::move(kind);
      c.start_ms = start;
      c.duration_ms = d;
      c.direct = editing::DirectMedia{"", "", c.kind, "resource:" + res};
      return c;
    };
    p.clips = {media("c0", "video", "v0", 0, 8000), media("c1", "video", "v1", 8000, 8000),
               media("c2", "video", "v2", 16000, 8000), media("c3", "image", "img", 24000, 6000),
               media("c4", "audio", "aud", 0, 30000)};
    for (int i = 0; i < 10; ++i) {
      editing::Clip s;
      s.id = fmt::format("s{}", i);
      s.kind = "subtitle";
      s.start_ms = i * 3000;
      s.duration_ms = 2500;
      s.text = fmt::format("第 {} 句字幕 subtitle line", i + 1);
      p.clips.push_back(s);
    }
    auto compiled = editing::Compile(p, editing::Options{1280, 720, 30, 44100, true}, std::nullopt);
    if (!compiled) {
      error += compiled.error().Text();
      return;
    }
    plan = *compiled;
  }
};

RenderFixture& Shared() {
  static RenderFixture* f = bench::KeepUntilExit(new RenderFixture(), &RenderFixture::dir);
  return *f;
}

double g_render_seconds = 0, g_direct_seconds = 0, g_prepare_seconds = 0;
int g_render_runs = 0, g_direct_runs = 0;
// Per order: 0 the render went first in its pair, 1 ffmpeg alone did.
double g_render_by_order[2] = {0, 0}, g_direct_by_order[2] = {0, 0};

// One render; its seconds are added up.
Result<editing::RenderResult> TimedRender(RenderFixture& f, int order) {
  editing::Renderer renderer{&f.sources, ""};
  auto start = std::chrono::steady_clock::now();
  auto ffmpeg_start = start;
  auto r = renderer.Render(Context::Background(), &f.plan, [&](std::string_view stage, int) {
    if (stage == "正在渲染…") ffmpeg_start = std::chrono::steady_clock::now();
    return Ok();
  });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) return r;
  g_prepare_seconds += std::chrono::duration<double>(ffmpeg_start - start).count();
  g_render_seconds += seconds;
  g_render_by_order[order] += seconds;
  ++g_render_runs;
  return r;
}

// ffmpeg run directly with the render's arguments over its staged sources,
// started as the process runner starts every child (a session of its own,
// standard input from /dev/null), so that both runs are scheduled alike:
// with session groups, a child in the benchmark's session and one in a
// session of its own do not get the same share of a busy machine.
bool TimedDirect(RenderFixture& f, const std::string& ffmpeg, const editing::RenderResult& r,
                 int order) {
  fs::path folder = fs::path(r.path).parent_path();
  std::map<std::string, std::string> staged;
  std::map<std::string, editing::SourceFacts> facts;
  auto ids = f.plan.SourceIDs();
  for (size_t i = 0; i < ids.size(); ++i) {
    staged[ids[i]] = (folder / fmt::format("src-{}.mp4", i)).string();
    facts[ids[i]] = *editing::Probe(Context::Background(), staged[ids[i]]);
  }
  editing::Plan plan = f.plan;
  (void)editing::ApplySourceFacts(&plan, facts);
  editing::FFmpegArgsOptions o;
  o.video_args = mediatools::PreferredH264VideoArgs(ffmpeg, "veryfast", "23", "6M", "10M");
  o.protocol_whitelist = "file,pipe";
  auto args = editing::BuildFFmpegArgs(plan, staged, (folder / "direct-output.mp4").string(), o);
  std::vector<std::string> full = {ffmpeg};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, full[0].c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  g_direct_seconds += seconds;
  g_direct_by_order[order] += seconds;
  ++g_direct_runs;
  return true;
}

// Pairs of one render and ffmpeg alone over its staged sources, taking turns
// at going first: the second pair runs ffmpeg over the first render's sources
// before its own render.
void BM_RenderAndDirect(benchmark::State& state) {
  RenderFixture& f = Shared();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  auto ffmpeg = mediatools::ResolveFFmpeg();
  if (!ffmpeg) {
    state.SkipWithError("no ffmpeg");
    return;
  }
  std::optional<editing::RenderResult> kept;
  int pair = 0;
  for (auto _ : state) {
    const int order = pair++ % 2;
    if (order == 0) {
      auto r = TimedRender(f, order);
      if (!r) {
        state.SkipWithError(r.error().Text().c_str());
        return;
      }
      if (kept) kept->cleanup();
      kept = std::move(*r);
      if (!TimedDirect(f, *ffmpeg, *kept, order)) {
        state.SkipWithError("direct ffmpeg failed");
        return;
      }
    } else {
      if (!TimedDirect(f, *ffmpeg, *kept, order)) {
        state.SkipWithError("direct ffmpeg failed");
        return;
      }
      auto r = TimedRender(f, order);
      if (!r) {
        state.SkipWithError(r.error().Text().c_str());
        return;
      }
      kept->cleanup();
      kept = std::move(*r);
    }
  }
  if (kept) kept->cleanup();
}

struct SparseFile {
  testing::TempDir dir;
  std::string path;
  SparseFile() {
    path = (dir / "moov-last.mp4").string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    const uint64_t mdat = (uint64_t{2} << 30) - 4096;
    auto u32 = [](uint32_t v) {
      return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    auto box = [&](std::string_view type, std::string_view body) {
      return u32(static_cast<uint32_t>(8 + body.size())) + std::string(type) + std::string(body);
    };
    // A 64-bit mdat header, then a movie box with one video track and a
    // megabyte of sample tables, as a long recording has.
    std::string head = u32(1) + "mdat";
    for (int i = 7; i >= 0; --i) head.push_back(char(mdat >> (8 * i)));
    ::pwrite(fd, head.data(), head.size(), 0);
    std::string stsd =
        box("stsd", std::string(4, '\0') + u32(1) + u32(16) + "avc1" + std::string(8, '\0'));
    std::string stbl = box("stbl", box("stsz", std::string(1 << 20, '\0')) + stsd);
    std::string moov = box("moov", box("trak", box("mdia", box("minf", stbl))));
    ::pwrite(fd, moov.data(), moov.size(), static_cast<off_t>(mdat));
    ::close(fd);
  }
};

int64_t ReadBytesSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

int64_t g_probe_bytes = 0;
double g_probe_seconds = 0;

void BM_ProbeCodecMoovLast(benchmark::State& state) {
  static SparseFile* file = bench::KeepUntilExit(new SparseFile(), &SparseFile::dir);
  int64_t calls = 0;
  for (auto _ : state) {
    int64_t before = ReadBytesSoFar();
    auto start = std::chrono::steady_clock::now();
    std::string codec = playback::ProbeCodec(file->path);
    g_probe_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_probe_bytes += ReadBytesSoFar() - before;
    ++calls;
    if (codec != "h264") {
      state.SkipWithError("codec not found");
      return;
    }
  }
  g_probe_bytes /= std::max<int64_t>(calls, 1);
  g_probe_seconds /= static_cast<double>(std::max<int64_t>(calls, 1));
}

BENCHMARK(BM_RenderAndDirect)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProbeCodecMoovLast)->Iterations(50)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_render_runs > 0 && g_direct_runs > 0) {
    double render = g_render_seconds / g_render_runs, direct = g_direct_seconds / g_direct_runs;
    std::printf(
        "30 s 1280x720 render: Render %.2f s, ffmpeg directly %.2f s, ratio %.3f (target <= "
        "1.05)\n",
        render, direct, render / direct);
    std::printf("  of which staging, probing and the command before ffmpeg starts: %.2f s\n",
                g_prepare_seconds / g_render_runs);
    for (int order = 0; order < 2; ++order) {
      if (g_direct_by_order[order] > 0) {
        std::printf("  %s first: Render %.2f s, ffmpeg directly %.2f s, ratio %.3f\n",
                    order == 0 ? "render" : "ffmpeg", g_render_by_order[order],
                    g_direct_by_order[order], g_render_by_order[order] / g_direct_by_order[order]);
      }
    }
  }
  if (g_probe_seconds > 0) {
    std::printf("ProbeCodec, 2 GiB file with the movie box last: %lld bytes read, %.3f ms\n",
                static_cast<long long>(g_probe_bytes), g_probe_seconds * 1000);
  }
  return 0;
}
