// Measures the full-video reference upload of one stored 100,000,000-byte
// video against the same byte work done by the command line (sha256sum,
// then one curl -T of the file to the same loopback server), in one run,
// and prints both rates and their ratio (target 0.8).
#include "providers/generation/managed/fullvideo_upload.h"

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "bench_process.h"
#include "kept_fixture.h"
#include "providers/generation/managed/file_resource_test_support.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/loopback_test_support.h"
#include "providers/generation/transport/transport.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

// Used for the stored file, the size the fake provider reports and the byte count of both
// benchmarks, so the two rates describe the same amount of work.
constexpr int64_t kVideoBytes = 100000000;
// The fake provider announces this as chunk_size. Split at 4,194,304 bytes, the video makes 23
// full chunks and a last one of 3,531,008 bytes.
constexpr int64_t kChunkBytes = 4 << 20;

// The handlers capture this, so a Fixture must stay at one address while its server runs. Member
// order matters too: file is built from dir, and network is destroyed before the ports it was
// given by address.
struct Fixture {
  testing::TempDir dir;
  std::string file = (dir / "video.mp4").string();
  testing::FakeHttpServer server;
  outbound::OwnPorts ports;
  std::unique_ptr<outbound::Network> network;
  // Carries the hash from the create request to the completion reply, which has to describe the
  // file just uploaded.
  std::string sha;

  Fixture() {
    std::string bytes(static_cast<size_t>(kVideoBytes), '\0');
    // A fixed formula gives the same non-constant content in each run. Only the low eight bits of
    // the shifted product are kept: i = 0 gives 0, i = 1 gives 324027, stored as 187.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // anything reads the file.
    std::ofstream(file, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    network = LoopbackNetwork(&ports);
    server.Handle("/v1/media/uploads", [this](const testing::FakeRequest& r) {
      json::object create = json::parse(r.body).as_object();
      sha = std::string(create.at("sha256").as_string());
      return Reply({{"id", "up"}, {"status", "pending"}, {"chunk_size", kChunkBytes}});
    });
    // Takes what the create handler doesn't. PUT bodies, from the upload and from curl alike, get
    // an empty 200; other requests are told at once that the upload is complete, so no simulated
    // processing time enters the rate.
    server.SetDefault([this](const testing::FakeRequest& r) {
      if (r.method == "PUT") return testing::FakeResponse::Text(200, "");
      return Reply({{"id", "up"},
                    {"status", "complete"},
                    {"type", "video"},
                    {"mime_type", "video/mp4"},
                    {"sha256", sha},
                    {"bytes", kVideoBytes},
                    {"duration", 5.0},
                    {"source", Base() + "/v1/media/assets/a"}});
    });
  }
  std::string Base() const { return "http://provider.test:" + std::to_string(server.port()); }
  static testing::FakeResponse Reply(json::object o) {
    testing::FakeResponse r = testing::FakeResponse::Text(200, json::serialize(o));
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  }
};

// Built on the first call and then reused. Both benchmarks call it before their loops, which keeps
// writing the video out of the measured time.
Fixture& Shared() {
  static Fixture* f = bench::KeepUntilExit(new Fixture(), &Fixture::dir);
  return *f;
}

// Bytes per second, set by RateReporter and read in main. Zero means that no rate was reported.
double g_upload = 0, g_tools = 0;

void BM_PrepareFullVideo(benchmark::State& state) {
  Fixture& f = Shared();
  CallRuntime rt;
  rt.resources = std::make_shared<FolderResources>(f.dir.path());
  rt.call.user_id = "u";
  rt.call.task_id = "bench";
  Context ctx = WithProviderTransportEnv(WithRuntime(Context::Background(), rt),
                                         {.network = f.network.get(), .clock = &RealClock()});
  for (auto _ : state) {
    // Input is passed by pointer and may be changed, so each pass starts from a fresh one that
    // still names the stored resource.
    Input in;
    in.mode = "video";
    in.config.interface_type = "full-video";
    in.config.model = "sd-native-full-2.0";
    in.config.base_url = f.Base();
    Media m;
    m.storage_key = "resource:video.mp4";
    m.mime_type = "video/mp4";
    in.reference_videos = {m};
    const OwnedFullVideoMediaReader reader(ctx, "u");
    Status s = PrepareFullVideoReferences(ctx, &in, &reader);
    if (!s) {
      state.SkipWithError(s.error().Text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kVideoBytes);
}

// Uses manual time: the seconds of the two child processes are added, as they run one after the
// other. With 0.25 s for the hash and 0.15 s for curl, the rate is 100 MB / 0.40 s = 250 MB/s.
void BM_Sha256sumAndCurl(benchmark::State& state) {
  Fixture& f = Shared();
  std::string url = "http://127.0.0.1:" + std::to_string(f.server.port()) + "/v1/put";
  for (auto _ : state) {
    bench::TimedRun sum = bench::RunTimed({"sh", "-c", "sha256sum " + f.file + " >/dev/null"});
    // User settings must not alter the comparison: -q ignores a curlrc and --noproxy keeps the
    // transfer on loopback. Without -f an HTTP error status would still count as a successful run.
    bench::TimedRun put = bench::RunTimed(
        {"curl", "-q", "-s", "-f", "--noproxy", "*", "-o", "/dev/null", "-T", f.file, url});
    if (!sum.ok || !put.ok) {
      state.SkipWithError("sha256sum or curl failed");
      return;
    }
    state.SetIterationTime(sum.seconds + put.seconds);
  }
  state.SetBytesProcessed(state.iterations() * kVideoBytes);
}

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      // A benchmark that stopped with an error never set its byte count, so it has no such counter
      // and its global stays zero.
      if (it == run.counters.end()) continue;
      // Compared by prefix because the reported name also carries suffixes for the iteration count
      // and the kind of time.
      if (run.benchmark_name().starts_with("BM_PrepareFullVideo")) g_upload = it->second;
      if (run.benchmark_name().starts_with("BM_Sha256sumAndCurl")) g_tools = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Wall time is needed here, since CPU time of the calling thread would leave out waiting on the
// socket.
BENCHMARK(BM_PrepareFullVideo)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256sumAndCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zolvex::generation

int main(int argc, char** argv) {
  using namespace zolvex::generation;
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The summary needs both rates, which also keeps the division defined. For example, 400 MB/s
  // against 500 MB/s prints a ratio of 0.80.
  if (g_upload > 0 && g_tools > 0) {
    std::printf(
        "100,000,000-byte full-video upload over loopback: %.0f MB/s, sha256sum + curl -T "
        "%.0f MB/s, ratio %.2f (target 0.8)\n",
        g_upload / 1e6, g_tools / 1e6, g_upload / g_tools);
  }
  benchmark::Shutdown();
  return 0;
}
