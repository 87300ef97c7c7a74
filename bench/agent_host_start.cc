// Launch to ready of the agent host script (a socket in the run folder,
// the peer check, the instance proof) next to a bare `node -e` that
// listens on a socket and answers once. Target: under 1 s, ratio at most 2.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "agents/assistantruntime/host.h"
#include "base/kernel/environment_names.h"
#include "base/procrun/child.h"
#include "base/testing/temp_dir.h"
#include "system/localipc/agent_endpoint.h"

namespace {

// Both benchmarks use this fixed count, so each mean below is over the same number of runs.
constexpr int kRuns = 20;
// Mean milliseconds, written only when a benchmark finishes its loop. A skipped or filtered-out
// one leaves 0, and main then prints no ratio.
double g_host_ms = 0;
double g_bare_ms = 0;
// Borrowed from main, which sets it before the benchmarks run and keeps the folder until they are
// done.
zolvex::testing::TempDir* g_tmp = nullptr;

void BM_HostLaunchToReady(benchmark::State& state) {
  using namespace zolvex::assistantruntime;
  Options o;
  o.data_dir = g_tmp->path().string();
  o.env = zolvex::FixedEnv({{zolvex::kEnvZolvexAgentIPCDir, (*g_tmp / "ipc").string()}});
  o.environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
  o.host_token = [] { return std::string("bench-token"); };
  std::filesystem::create_directories(*g_tmp / "ipc");
  Host host(std::move(o));
  if (!host.WriteConfig("", "/usr/bin/node", std::vector<std::string>{ZX_AGENT_HOST_SCRIPT}, "")) {
    state.SkipWithError("cannot write the configuration");
    return;
  }
  zolvex::assistant::Provider p;
  p.channel_id = "bench";
  p.model = "m";
  p.base_url = "http://127.0.0.1:9/v1";
  p.api_key = "k";
  double total = 0;
  // Only Launch is inside the hand-kept clock. Stop falls outside it but inside the library's own
  // time, so the library's column reads higher than g_host_ms.
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (auto launched = host.Launch("", "", p); !launched) {
      state.SkipWithError(launched.error().Text().c_str());
      return;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)host.Stop();
  }
  // Seconds to mean milliseconds: 10 s over 20 runs gives 500.
  g_host_ms = total * 1000 / static_cast<double>(state.iterations());
}

void BM_BareNodeAnswersOnce(benchmark::State& state) {
  const std::string sock = (*g_tmp / "ipc" / "bare.sock").string();
  // Under `node -e` the first extra argument is process.argv[1], here the socket path.
  const std::string script =
      "require('http').createServer((q,r)=>r.end('ok')).listen(process.argv[1])";
  double total = 0;
  for (auto _ : state) {
    // A killed node can leave its socket file behind, and listening on an existing path fails, so
    // the path is cleared before each start.
    std::filesystem::remove(sock);
    auto start = std::chrono::steady_clock::now();
    zolvex::procrun::ChildOptions options{
        "/usr/bin/node", {"-e", script, sock}, {}, {"PATH=/usr/bin:/bin"}, nullptr};
    options.output_to_stderr = true;
    auto child = zolvex::procrun::Child::Start(options);
    if (!child) {
      state.SkipWithError("node did not start");
      return;
    }
    zolvex::localipc::EndpointRequest req;
    req.url = "http://bare.invalid/";
    // A try made before node listens fails and is repeated after 20 ms, so the figure can run
    // about one sleep past the moment node was ready.
    for (;;) {
      auto got =
          zolvex::localipc::EndpointRoundTrip(zolvex::Context::Background(), {sock, false, 0}, req);
      if (got && got->status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (*child)->Kill();
    (void)(*child)->Wait();
  }
  g_bare_ms = total * 1000 / static_cast<double>(state.iterations());
}

// The host benchmark is registered first because it makes the ipc folder in which the bare one
// puts its socket.
BENCHMARK(BM_HostLaunchToReady)->Iterations(kRuns)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareNodeAnswersOnce)->Iterations(kRuns)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  zolvex::testing::TempDir tmp;
  g_tmp = &tmp;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_host_ms > 0 && g_bare_ms > 0) {
    std::printf(
        "agent host launch to ready %.1f ms, bare node answering once %.1f ms, ratio %.2f "
        "(target under 1000 ms, ratio <= 2)\n",
        g_host_ms, g_bare_ms, g_host_ms / g_bare_ms);
  }
  return 0;
}
