// Measures the download half of a video result delivery: a 256 MiB body
// (a real H.264 clip padded with zeros, so the result checks accept it)
// fetched through RunVideoDownloadFile with the delivery's file downloader,
// next to `curl -s -o` of the same loopback address in the same run.
// Prints both rates and their ratio (target at least 0.8), then the time
// of the result checks and the hand-over (header sniff, ffprobe, movie box
// read) with a store that only links the file, so the store's own copy is
// not counted.
//
// The poll half: 10,000 status queries of a running "/videos" task through
// the video runner's poll loop with zero waits, as microseconds per poll,
// next to a reused libcurl handle GETting the same reply (target at most
// 1.5 times its time).
#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/kernel/files.h"
#include "base/platform/coordinator.h"
#include "base/platform/service.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/media_fixtures.h"
#include "base/testing/temp_dir.h"
#include "bench_process.h"
#include "bench_stats.h"
#include "providers/generation/delivery/video_artifact.h"
#include "providers/generation/delivery/video_download_retry.h"
#include "providers/generation/delivery/video_result.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/service_limits.h"
#include "providers/generation/video/video_runner.h"

namespace zolvex::generation {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kBodyBytes = int64_t{256} << 20;

// The platform's channel slots, with a generated-file limit that admits the
// 256 MiB result.
class BenchLimits final : public LimitsPort {
 public:
  explicit BenchLimits(std::shared_ptr<const LimitsPort> slots) : slots_(std::move(slots)) {}
  Result<ChannelSlot> AcquireChannelSlot(const Context& ctx, std::string_view channel,
                                         std::string_view key,
                                         std::chrono::nanoseconds lease) const override {
    return slots_->AcquireChannelSlot(ctx, channel, key, lease);
  }
  Result<bool> CircuitOpen(const Context&, std::string_view) const override { return false; }
  Result<int64_t> GeneratedFileBytes(const Context&) const override { return int64_t{1} << 30; }
  Status RecordChannelResult(const Context&, std::string_view, bool) const override { return Ok(); }
  Result<int64_t> ResourceUploadBytes(const Context&) const override { return int64_t{1} << 30; }

 private:
  std::shared_ptr<const LimitsPort> slots_;
};

class LinkingStore final : public ResourcePort, public GeneratedVideoStorePort {
 public:
  explicit LinkingStore(fs::path dir) : dir_(std::move(dir)) {}
  Result<ResourceInfo> Lookup(std::string_view, std::string_view) const override {
    return Fail("unused");
  }
  Result<OpenedResource> Open(std::string_view, std::string_view) const override {
    return Fail("unused");
  }
  Result<std::string> PublicURL(const ResourceInfo&, TimePoint) const override {
    return Fail("unused");
  }
  Result<std::string> HTTPSPublicURL(const ResourceInfo&, TimePoint) const override {
    return Fail("unused");
  }
  bool LocalMode() const override { return true; }
  const GeneratedVideoStorePort* VideoStore() const override { return this; }
  Result<ResourceInfo> PersistGeneratedVideoFile(const GeneratedVideoFile& f) const override {
    fs::path kept = dir_ / "stored.mp4";
    std::error_code ec;
    fs::remove(kept, ec);
    fs::create_hard_link(f.path, kept, ec);
    if (ec) return Fail(ec.message());
    ResourceInfo info;
    info.id = "r1";
    info.size = static_cast<int64_t>(fs::file_size(kept));
    info.mime_type = f.mime_type;
    info.width = f.width;
    info.height = f.height;
    info.duration_ms = f.duration_ms;
    return info;
  }

 private:
  fs::path dir_;
};

size_t CollectReply(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

constexpr int kPolls = 10000;

struct PollReading {
  double ours_us = 0;
  double curl_us = 0;
  // Connections the poll loop opened: 1 when it kept its connection.
  int connections = 0;
};

// Microseconds per poll of the runner's loop, then of a reused curl
// handle; zeros when either failed.
PollReading PollOverhead(std::shared_ptr<const LimitsPort> limits) {
  testing::FakeHttpServer server;
  std::atomic<int> polls = 0;
  server.SetDefault([&](const testing::FakeRequest&) {
    const bool running = ++polls <= kPolls;
    testing::FakeResponse r = testing::FakeResponse::Text(
        200, running ? R"({"id":"vid_p","status":"processing"})"
                     : R"({"id":"vid_p","status":"failed","error":{"message":"x"}})");
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  });
  CallRuntime rt;
  rt.limits = std::move(limits);
  rt.call.channel_id = "bench";
  rt.call.user_id = "u";
  rt.call.task_id = "t2";
  rt.call.provider_request_id = "vid_p";
  Context ctx = WithRuntime(Context::Background(), rt);
  Input in;
  in.mode = "video";
  in.config.base_url = "http://" + server.HostPort();
  in.config.model = "sora-2";
  VideoPollPolicy policy = DefaultVideoPollPolicy();
  policy.initial_delay = Duration::zero();
  policy.sleep = [](const Context&, Duration) { return Status(); };
  auto start = bench::Steady::now();
  auto out = RunVideoTaskWithPolicy(ctx, in, policy, {});
  const double ours_us = bench::Ms(start) * 1000 / (kPolls + 1);
  if (out || out.error().Text() != "视频生成失败" || polls != kPolls + 1) {
    std::fprintf(stderr, "poll loop ended early: %s\n", out ? "done" : out.error().Text().c_str());
    return {};
  }
  const int connections = server.Connections();

  CURL* curl = curl_easy_init();
  const std::string url = server.URL("/v1/videos/vid_p");
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectReply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  polls = 0;
  start = bench::Steady::now();
  bool ok = true;
  for (int i = 0; i < kPolls && ok; ++i) {
    body.clear();
    ok = curl_easy_perform(curl) == CURLE_OK;
  }
  const double curl_us = bench::Ms(start) * 1000 / kPolls;
  curl_easy_cleanup(curl);
  if (!ok) return {};
  return {ours_us, curl_us, connections};
}

}  // namespace
}  // namespace zolvex::generation

int main() {
  using namespace zolvex;
  using namespace zolvex::generation;
  testing::TempDir dir;
  std::string clip_path = (dir / "clip.mp4").string();
  if (std::string err = testing::MakeVideoFixture(clip_path, 2.0, 640, 360, 25, "libx264", false);
      !err.empty()) {
    std::fprintf(stderr, "ffmpeg: %s\n", err.c_str());
    return 1;
  }
  const std::string clip = *ReadFile(clip_path);
  const std::string zeros(1 << 20, '\0');

  testing::FakeHttpServer server;
  server.SetDefault([&](const testing::FakeRequest&) {
    testing::FakeResponse r;
    r.headers = {{"Content-Type", "video/mp4"}, {"ETag", "\"bench\""}};
    r.content_length = kBodyBytes;
    r.stream = [&](testing::ResponseWriter& w) {
      if (!w.Write(clip)) return;
      int64_t left = kBodyBytes - static_cast<int64_t>(clip.size());
      while (left > 0) {
        size_t n = static_cast<size_t>(std::min<int64_t>(left, zeros.size()));
        if (!w.Write(std::string_view(zeros).substr(0, n))) return;
        left -= static_cast<int64_t>(n);
      }
    };
    return r;
  });
  const std::string url = server.URL("/result.mp4");

  auto service = std::shared_ptr<platform::Service>(platform::Service::NewForMode(
      nullptr, std::make_shared<platform::Coordinator>(), nullptr, false));
  CallRuntime rt;
  rt.limits = std::make_shared<BenchLimits>(std::make_shared<ServiceLimits>(service));
  rt.resources = std::make_shared<LinkingStore>(dir.path());
  rt.call.channel_id = "bench";
  rt.call.user_id = "u";
  rt.call.task_id = "t1";
  rt.call.request_kind = "download";
  Context ctx = WithRuntime(Context::Background(), rt);
  Config config;
  config.base_url = "http://" + server.HostPort();

  std::vector<double> ours_ms, curl_ms, persist_ms;
  for (int round = 0; round < 3; ++round) {
    auto start = bench::Steady::now();
    VideoFileDownload download =
        VideoResultFileDownloader(config, "vid_1", VideoURLSource(url, config), nullptr);
    auto file = RunVideoDownloadFile(ctx, "vid_1", download, DefaultVideoPollPolicy());
    ours_ms.push_back(bench::Ms(start));
    if (!file || static_cast<int64_t>(fs::file_size(file->path)) != kBodyBytes) {
      std::fprintf(stderr, "download failed: %s\n",
                   file ? "wrong size" : file.error().Text().c_str());
      return 1;
    }
    start = bench::Steady::now();
    auto stored = PersistDownloadedVideoFile(ctx, file->path, file->content_type, "video");
    persist_ms.push_back(bench::Ms(start));
    if (!stored) {
      std::fprintf(stderr, "persist failed: %s\n", stored.error().Text().c_str());
      return 1;
    }
    fs::remove(file->path);

    std::string out = (dir / "curl.out").string();
    bench::TimedRun run = bench::RunTimed({"curl", "-s", "--noproxy", "*", "-o", out, url});
    if (!run.started || !run.ok) {
      std::fprintf(stderr, "curl did not run\n");
      return 1;
    }
    curl_ms.push_back(run.seconds * 1000);
    fs::remove(out);
  }
  double mib = static_cast<double>(kBodyBytes) / (1 << 20);
  double ours = mib / (bench::Median(ours_ms) / 1000);
  double curl = mib / (bench::Median(curl_ms) / 1000);
  std::printf(
      "256 MiB video result over loopback (median of 3): delivery download %.0f MiB/s, "
      "curl -s -o %.0f MiB/s, ratio %.2f (target 0.8); result checks and hand-over %.0f ms\n",
      ours, curl, ours / curl, bench::Median(persist_ms));
  // The download reading stays on record even if the poll half is stopped.
  std::fflush(stdout);

  const PollReading poll = PollOverhead(rt.limits);
  if (poll.ours_us <= 0) return 1;
  std::printf(
      "%d polls of a running /videos task, zero waits: poll loop %.1f us/poll over %d "
      "connection(s), reused curl handle %.1f us/GET, ratio %.2f (target at most 1.5)\n",
      kPolls, poll.ours_us, poll.connections, poll.curl_us, poll.ours_us / poll.curl_us);
  return 0;
}
