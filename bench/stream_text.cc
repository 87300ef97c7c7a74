// Measures the streamed text road over loopback: the raw streaming post with
// a consumer that discards, the full parse with a delta callback, and curl
// fetching the same 64 MiB event stream, in the same run; then the parser
// alone at 1-byte chunks for 1 MiB and 8 MiB, whose times should scale
// linearly. Prints the rates and ratios.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/kernel/env.h"
#include "base/testing/fake_http_server.h"
#include "bench_process.h"
#include "providers/generation/replies/stream_test_support.h"
#include "providers/generation/replies/text_stream.h"
#include "system/outbound/client.h"

extern char** environ;

namespace {

using namespace zolvex;

constexpr size_t kStreamBytes = size_t{64} << 20;

// About 120 bytes per frame.
std::string EventStream(size_t bytes) {
  const std::string frame =
      "data: {\"choices\":[{\"delta\":{\"content\":\"the quick brown fox jumps over the lazy dog "
      "again and again\"}}]}\n\n";
  std::string out;
  // The loop below can pass the requested size by less than one frame, so this reserve covers the
  // final length and the string does not reallocate. The stream always ends on a whole frame.
  out.reserve(bytes + frame.size());
  while (out.size() < bytes) out += frame;
  return out;
}

// The request handler keeps this object's address and own_ports points at one of its members, so a
// Fixture must stay where it was built for as long as requests can arrive.
struct Fixture {
  testing::FakeHttpServer server;
  std::unique_ptr<outbound::Network> network;
  outbound::OwnPorts ports;
  std::string stream = EventStream(kStreamBytes);
  generation::Config config;

  Fixture() {
    server.Handle("/v1/chat/completions", [this](const testing::FakeRequest&) {
      testing::FakeResponse r;
      r.headers = {{"Content-Type", "text/event-stream"}};
      r.content_length = static_cast<int64_t>(stream.size());
      r.stream = [this](testing::ResponseWriter& w) {
        // Sends slices of 1 MiB straight from the shared string; substr cuts the last one to what
        // is left. A failed write ends the reply early, for instance when the client has gone.
        for (size_t at = 0; at < stream.size(); at += 1 << 20) {
          if (!w.Write(std::string_view(stream).substr(at, 1 << 20))) return;
        }
      };
      return r;
    });
    outbound::NetworkOptions o;
    o.policy =
        std::make_shared<const outbound::TargetPolicy>(FixedEnv({}), outbound::SystemHostLookup());
    o.proxy.env = FixedEnv({});
    o.own_ports = &ports;
    network = std::make_unique<outbound::Network>(std::move(o));
    // The benchmarks add "/chat/completions" to this base, which gives the path handled above.
    config.base_url = server.URL("/v1");
  }

  generation::HttpClientStreamPoster Poster() const {
    return generation::HttpClientStreamPoster(network->OutboundHTTPClient(std::chrono::minutes(5)),
                                              false);
  }
};

// Callers fetch the fixture before their timed loop, so building the 64 MiB stream is not
// measured. It is never deleted, which keeps the handler's pointer valid until the process exits.
Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

// Zero means the benchmark did not run, for example because of a filter, or stopped with an error;
// main then leaves out the line that needs the value.
double g_discard_rate = 0;
double g_parse_rate = 0;
double g_curl_rate = 0;
double g_small_seconds = 0;
double g_large_seconds = 0;

void BM_StreamDiscarded(benchmark::State& state) {
  Fixture& f = Shared();
  auto post = f.Poster();
  double seconds = 0;
  for (auto _ : state) {
    size_t seen = 0;
    auto start = std::chrono::steady_clock::now();
    auto reply = post.PostStreaming(
        Context::Background(), f.config, "/chat/completions", "{}", "text/event-stream",
        [&](std::string_view, std::string_view chunk) { seen += chunk.size(); });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Counting the bytes keeps a truncated reply from passing as a fast one. The early return
    // leaves g_discard_rate at zero.
    if (!reply || seen != f.stream.size()) {
      state.SkipWithError(reply ? "short stream" : reply.error().Text().c_str());
      return;
    }
  }
  // Three iterations of 64 MiB in 0.2 s would give about 960 MiB/s.
  g_discard_rate = static_cast<double>(state.iterations() * f.stream.size()) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.stream.size()));
}

void BM_StreamParsed(benchmark::State& state) {
  Fixture& f = Shared();
  auto post = f.Poster();
  double seconds = 0;
  for (auto _ : state) {
    size_t pieces = 0;
    auto start = std::chrono::steady_clock::now();
    auto text = generation::PostStreamingTextResult(
        Context::Background(), &post, "/chat/completions", boost::json::object{}, "chat-completion",
        [&](std::string_view) { ++pieces; }, f.config);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A result without a single delta would mean the callback path was not exercised, so it counts
    // as an error.
    if (!text || pieces == 0) {
      state.SkipWithError(text ? "no pieces" : text.error().Text().c_str());
      return;
    }
  }
  g_parse_rate = static_cast<double>(state.iterations() * f.stream.size()) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.stream.size()));
}

void BM_CurlStream(benchmark::State& state) {
  Fixture& f = Shared();
  std::string url = f.server.URL("/v1/chat/completions");
  double seconds = 0;
  for (auto _ : state) {
    // curl honours -q only as its first argument, where it skips the user's curlrc. With --noproxy
    // "*" no proxy comes between curl and the loopback server, and -N turns off output buffering.
    std::vector<std::string> args = {"curl", "-q", "-sN", "--noproxy", "*",         "-X",
                                     "POST", "-d", "{}",  "-o",        "/dev/null", url};
    zolvex::bench::TimedRun run = zolvex::bench::RunTimed(std::move(args));
    // A curl that could not be started is reported apart from one that ran and failed.
    if (!run.started) {
      state.SkipWithError("curl is not on PATH");
      return;
    }
    seconds += run.seconds;
    if (!run.ok) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  g_curl_rate = static_cast<double>(state.iterations() * f.stream.size()) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.stream.size()));
}

// The argument is the size in MiB. Single-byte chunks split every frame at every position, so work
// repeated over already buffered text would show up as more than linear time.
void BM_ParserByteChunks(benchmark::State& state) {
  const std::string stream = EventStream(static_cast<size_t>(state.range(0)) << 20);
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto parser = generation::NewStreamingAgentParser("chat-completion", {});
    for (size_t i = 0; i < stream.size(); ++i) {
      parser.Consume("text/event-stream", std::string_view(stream).substr(i, 1));
    }
    // The flush belongs to the timed part, as it ends the stream for the parser before the text is
    // read.
    parser.Flush();
    benchmark::DoNotOptimize(parser.text().size());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Argument 1 fills the small figure and any other value the large one, so a third size would
  // overwrite the result for 8 MiB.
  double per_run = seconds / static_cast<double>(state.iterations());
  (state.range(0) == 1 ? g_small_seconds : g_large_seconds) = per_run;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

// Wall time is reported because the server, and in the curl case the client too, works outside the
// benchmark's own thread, where its CPU time would miss them.
BENCHMARK(BM_StreamDiscarded)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamParsed)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlStream)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// From 1 to 8 MiB a linear parser takes about 8 times as long, a quadratic one about 64 times.
BENCHMARK(BM_ParserByteChunks)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The first line below divides by this and the parse line by 1e6, so the two are not in the same
  // unit: 200 MB/s is about 191 MiB/s.
  constexpr double kMiB = 1 << 20;
  if (g_discard_rate > 0 && g_curl_rate > 0) {
    std::printf(
        "64 MiB event stream: discarding consumer %.0f MiB/s, curl %.0f MiB/s, ratio %.2f "
        "(target >= 0.8)\n",
        g_discard_rate / kMiB, g_curl_rate / kMiB, g_discard_rate / g_curl_rate);
  }
  if (g_parse_rate > 0) {
    std::printf("full parse with a delta callback: %.0f MB/s (target >= 100)\n",
                g_parse_rate / 1e6);
  }
  if (g_small_seconds > 0 && g_large_seconds > 0) {
    std::printf("parser at 1-byte chunks: 8 MiB takes %.1fx the time of 1 MiB (linear: about 8)\n",
                g_large_seconds / g_small_seconds);
  }
  return 0;
}
