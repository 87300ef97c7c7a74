// 10,000 GET /api/assistant/sessions through the route tree in process:
// the caller guard (a UI session), the canvas check on a real workspace
// database and the forwarder to the stand-in agent host on its socket;
// next to the same request sent straight to the host with the same
// transport. Target: the ratio at most 1.5.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "agents/assistantruntime/host.h"
#include "app/handler/handler_test_support.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "app/handler/ui_sessions.h"
#include "base/kernel/environment_names.h"
#include "bench_store.h"
#include "system/http/in_process.h"
#include "system/http/router.h"
#include "system/localipc/agent_endpoint.h"
#include "workbench/canvas/checks.h"
#include "workbench/canvas/service.h"

namespace {

// Each registration below passes this to Iterations, so the three means divide by the same count
// instead of one the library picks.
constexpr int kRequests = 10000;
// Mean microseconds per request. It stays 0 when its benchmark is filtered out or returns early on
// an error, and main prints a ratio only when this and g_direct_us are both above 0.
double g_forwarded_us = 0;
double g_direct_us = 0;
double g_frame_us = 0;
// While set, the routes see no host: the frame answers 503 after its own
// checks, which times the frame alone.
std::atomic<bool> g_hide_host{false};

// Members are destroyed in reverse order, so the router goes before the services and the host,
// which its routes reach through raw pointers, and the store goes last, after the canvas service
// built over its repository. Keep that order when adding a member.
struct Fixture {
  std::unique_ptr<zolvex::bench::BenchStore> store;
  std::shared_ptr<const zolvex::canvas::Service> canvas;
  zolvex::testing::FakeClock clock;
  std::unique_ptr<zolvex::handler::test::TestService> services;
  std::shared_ptr<zolvex::handler::UISessionStore> sessions;
  std::string token;
  std::unique_ptr<zolvex::assistantruntime::Host> host;
  zolvex::http::Router router;
};
// Registered benchmarks receive only a State, so they reach the fixture through this pointer; main
// sets it once Open has succeeded.
Fixture* g = nullptr;

// Builds the parts in the order they depend on each other and stops at the first failure with
// false.
bool Open(Fixture& f) {
  using namespace zolvex;
  f.store = bench::OpenBenchStore();
  if (!f.store) return false;
  f.canvas = std::make_shared<const canvas::Service>(
      canvas::Service::New(f.store->repo, nullptr, canvas::AssetLibraryChecks()));
  // Workspace and project id must agree with the rest: the token is issued for ws-1, the workspace
  // middleware names ws-1, and the benchmarks ask for zadavuId=z1.
  if (auto saved = f.canvas->UpsertUserZadavuProject(
          "ws-1", R"({"id":"z1","title":"T","revision":0,"nodes":[]})");
      !saved) {
    std::fprintf(stderr, "canvas: %s\n", saved.error().Text().c_str());
    return false;
  }
  f.services = std::make_unique<handler::test::TestService>(f.clock);
  f.services->canvas = f.canvas.get();
  f.sessions = std::make_shared<handler::UISessionStore>(f.clock);
  f.token = f.sessions->Issue("ws-1").token;

  const std::filesystem::path dir = f.store->dir.path();
  std::filesystem::create_directories(dir / "ipc");
  assistantruntime::Options o;
  o.data_dir = dir.string();
  o.env = FixedEnv({{kEnvZolvexAgentIPCDir, (dir / "ipc").string()}});
  o.environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
  o.host_token = [] { return std::string("bench-token"); };
  f.host = std::make_unique<assistantruntime::Host>(std::move(o));
  if (!f.host->WriteConfig("", "/usr/bin/node", std::vector<std::string>{ZX_FAKE_AGENT_HOST, "ok"},
                           "")) {
    std::fprintf(stderr, "cannot write the host configuration\n");
    return false;
  }
  // The benchmarks ask only for the session list and start no turn, so no model server is set up
  // behind this address.
  assistant::Provider p;
  p.channel_id = "bench";
  p.model = "m";
  p.base_url = "http://127.0.0.1:9/v1";
  p.api_key = "k";
  if (auto launched = f.host->Launch("", "", p); !launched) {
    std::fprintf(stderr, "launch: %s\n", launched.error().Text().c_str());
    return false;
  }

  assistantruntime::Host* host = f.host.get();
  // Reads the flag on each call, not once here, so BM_FrameAlone can hide the host from routes
  // that are already registered.
  f.services->assistant_host = [host] { return g_hide_host ? nullptr : host; };
  f.services->api_base_url = [] { return std::string("http://127.0.0.1:1/api"); };
  f.router.Use(handler::RequestCorrelationMiddleware());
  f.router.Use(handler::WorkspaceMiddleware({"ws-1", dir.string()}));
  http::Group& api = f.router.NewGroup("/api");
  handler::RegisterLocalApi(api, f.services.get(), {.ui_sessions = f.sessions});
  return true;
}

// Calls the router without a listening server, so the connection to the host is the only one in
// the measured path.
void BM_ForwardedThroughTheFrame(benchmark::State& state) {
  zolvex::http::InProcessRequest request;
  request.target = "/api/assistant/sessions?zadavuId=z1";
  request.headers = {{"Host", "127.0.0.1"}, {"X-Zolvex-Ui-Session", g->token}};
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto answer = zolvex::http::CallInProcess(g->router, request);
    // A refusal could come back faster than a real answer and flatter the mean. Returning here
    // leaves g_forwarded_us at 0, so no ratio is printed.
    if (answer.status != 200) {
      state.SkipWithError(("status " + std::to_string(answer.status) + " " + answer.body).c_str());
      return;
    }
  }
  // Wall time of the whole loop divided by its rounds: 2 s over 10,000 requests would read 200 us.
  g_forwarded_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
}

// The baseline of the ratio. One client serves the whole loop, while the request is built anew in
// each round and its building is timed too.
void BM_StraightToTheHost(benchmark::State& state) {
  const zolvex::assistantruntime::ChildClient client =
      g->host->HTTPClient(std::chrono::seconds(30));
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto request = g->host->NewChildRequest("GET", "/sessions?zadavuId=z1", "");
    if (!request) {
      state.SkipWithError(request.error().Text().c_str());
      return;
    }
    request->headers.emplace_back("Content-Type", "application/json");
    // 4 << 20 is 4,194,304 bytes, or 4 MiB.
    request->body_limit = size_t{4} << 20;
    auto answer = client.Do(zolvex::Context::Background(), *request);
    if (!answer || answer->status != 200) {
      state.SkipWithError("the host did not answer");
      return;
    }
  }
  g_direct_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
}

// Sends the same request as BM_ForwardedThroughTheFrame with the host hidden. Here 503 is the
// expected answer: another status means the request was stopped earlier or did not end at the
// missing host.
void BM_FrameAlone(benchmark::State& state) {
  zolvex::http::InProcessRequest request;
  request.target = "/api/assistant/sessions?zadavuId=z1";
  request.headers = {{"Host", "127.0.0.1"}, {"X-Zolvex-Ui-Session", g->token}};
  g_hide_host = true;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto answer = zolvex::http::CallInProcess(g->router, request);
    if (answer.status != 503) {
      state.SkipWithError("the frame did not stop at the host");
      // Leaves the loop instead of returning, so that the flag is cleared below; left set, it
      // would hide the host from any forwarded run that follows.
      break;
    }
  }
  g_frame_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  g_hide_host = false;
}

// Real time is reported because part of the work runs in the host's own process, which this
// thread's processor time would leave out.
BENCHMARK(BM_StraightToTheHost)
    ->Iterations(kRequests)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForwardedThroughTheFrame)
    ->Iterations(kRequests)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameAlone)->Iterations(kRequests)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  Fixture fixture;
  if (!Open(fixture)) return 1;
  g = &fixture;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)fixture.host->Stop();
  // Both means must be present: a filter or an error may have left either at 0, and g_direct_us is
  // the divisor.
  if (g_forwarded_us > 0 && g_direct_us > 0) {
    std::printf(
        "forwarded through the frame %.1f us, straight to the host %.1f us, ratio %.2f "
        "(target <= 1.5); the frame's own checks and answer %.1f us\n",
        g_forwarded_us, g_direct_us, g_forwarded_us / g_direct_us, g_frame_us);
  }
  return 0;
}
