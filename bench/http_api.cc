// Puts GET /api/workspace/bootstrap and GET /api/features, through the full
// middleware chain of the local API (request correlation, workspace
// context, runtime dependencies, support trace), under wrk over loopback
// TCP. In the same run and with the same wrk settings a minimal Node.js
// http server answers the same JSON bytes. Prints both rates, their ratios
// (target at least 2) and, over one connection, our median latency on
// /features (target under 100 us). Also times one in-process call of /features without a socket.
//
// Needs wrk and node on PATH; a missing one skips that part.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "app/handler/handler_test_support.h"
#include "base/procrun/runner.h"
#include "bench_process.h"
#include "system/http/in_process.h"
#include "system/http/server.h"
#include "system/http/test_client.h"

namespace zolvex {
namespace {

struct WrkResult {
  double rate = 0;
  double p50_us = 0;
};
std::map<std::string, WrkResult> g_ours, g_node;
WrkResult g_ours_latency, g_node_latency;

double ToMicros(const std::string& number, const std::string& unit) {
  double v = std::stod(number);
  if (unit == "ms") return v * 1000;
  if (unit == "s") return v * 1e6;
  return v;
}

// Rates under load: 4 threads, 32 connections. With 2 threads wrk itself
// ran at two whole cores against our server and its rate was wrk's own
// ceiling; Node's single thread is its limit either way. Latency: one connection,
// so the median is the time of one request rather than of the queue in
// front of it (32 connections at 50,000 requests/s wait 640 us by
// Little's law whatever the server does).
WrkResult RunWrk(const std::string& url, bool latency = false) {
  procrun::Options o;
  o.program = "wrk";
  o.args = latency ? std::vector<std::string>{"-t1", "-c1", "-d3s", "--latency", url}
                   : std::vector<std::string>{"-t4", "-c32", "-d5s", "--latency", url};
  auto out = procrun::Run(Context::Background(), o);
  WrkResult r;
  if (!out || !out->Succeeded()) return r;
  std::string rate, p50, unit;
  RE2::PartialMatch(out->out, R"(Requests/sec:\s+([0-9.]+))", &rate);
  RE2::PartialMatch(out->out, R"(\s50%\s+([0-9.]+)(us|ms|s))", &p50, &unit);
  if (!rate.empty()) r.rate = std::stod(rate);
  if (!p50.empty()) r.p50_us = ToMicros(p50, unit);
  return r;
}

std::string Fetch(uint16_t port, const std::string& path) {
  return http::test::Exchange(http::test::ConnectTcp(port),
                              "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
      .body;
}

// A JavaScript string literal of `s`.
std::string JsString(const std::string& s) {
  std::string out = "Buffer.from(\"";
  for (unsigned char c : s) out += fmt::format("\\x{:02x}", c);
  return out + "\", \"latin1\")";
}

const char* kPaths[] = {"/api/workspace/bootstrap", "/api/features"};

void BM_WrkAgainstNode(benchmark::State& state) {
  handler::test::TestWorkspace ws;
  auto server = http::Server::ListenTcp(ws.router, 0);
  if (!server) {
    state.SkipWithError("listen failed");
    return;
  }
  uint16_t port = (*server)->port();
  std::map<std::string, std::string> bodies;
  for (const char* p : kPaths) bodies[p] = Fetch(port, p);

  testing::TempDir dir;
  uint16_t node_port = zolvex::bench::FreeLoopbackPort();
  std::string script = "const http = require('http');\nconst bodies = {\n";
  for (const auto& [p, b] : bodies) script += fmt::format("  '{}': {},\n", p, JsString(b));
  script +=
      "};\nhttp.createServer((req, res) => {\n  const b = bodies[req.url];\n"
      "  if (!b) { res.statusCode = 404; res.end(); return; }\n"
      "  res.setHeader('Content-Type', 'application/json; charset=utf-8');\n"
      "  res.end(b);\n}).listen(" +
      std::to_string(node_port) + ", '127.0.0.1');\n";
  std::ofstream(dir / "server.js") << script;
  Context node_ctx = Context::Background().WithCancel();
  std::jthread node([&] {
    procrun::Options o;
    o.program = "node";
    o.args = {(dir / "server.js").string()};
    (void)procrun::Run(node_ctx, o);
  });
  bool node_up = false;
  for (int i = 0; i < 100 && !node_up; ++i) {
    int fd = http::test::ConnectTcp(node_port);
    node_up = fd >= 0;
    if (fd >= 0) ::close(fd);
    if (!node_up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto _ : state) {
    for (const char* p : kPaths) {
      g_ours[p] = RunWrk(fmt::format("http://127.0.0.1:{}{}", port, p));
      if (node_up) g_node[p] = RunWrk(fmt::format("http://127.0.0.1:{}{}", node_port, p));
    }
    g_ours_latency = RunWrk(fmt::format("http://127.0.0.1:{}/api/features", port), true);
    if (node_up) {
      g_node_latency = RunWrk(fmt::format("http://127.0.0.1:{}/api/features", node_port), true);
    }
  }
  node_ctx.Cancel();
}

void BM_FeaturesInProcess(benchmark::State& state) {
  handler::test::TestWorkspace ws;
  http::InProcessRequest in;
  in.target = "/api/features";
  in.headers = {{"Host", "127.0.0.1"}};
  for (auto _ : state) benchmark::DoNotOptimize(http::CallInProcess(ws.router, in));
}

BENCHMARK(BM_WrkAgainstNode)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FeaturesInProcess)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zolvex

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using zolvex::g_node;
  using zolvex::g_ours;
  for (const char* p : zolvex::kPaths) {
    double ours = g_ours[p].rate, node = g_node[p].rate;
    std::printf(
        "%s: ours %.0f req/s (p50 %.0f us), node %.0f req/s (p50 %.0f us), ratio %.2f "
        "(target >= 2)\n",
        p, ours, g_ours[p].p50_us, node, g_node[p].p50_us, node > 0 ? ours / node : 0.0);
  }
  std::printf(
      "one connection, /api/features: ours p50 %.0f us (target < 100 us), %.0f req/s; "
      "node p50 %.0f us, %.0f req/s\n",
      zolvex::g_ours_latency.p50_us, zolvex::g_ours_latency.rate, zolvex::g_node_latency.p50_us,
      zolvex::g_node_latency.rate);
  return 0;
}
