// One assistant turn through the agent host script: the model (a loopback
// fake of the chat-completions API) asks for zadavu.node.move, the host
// runs it against a loopback operations interface and the model closes
// with a text; the turn is kept in its session with both ledgers. Next to
// it the same four requests (the operations list, the two model rounds and
// the operation) sent straight to the fakes. Target: ratio at most 2.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "agents/assistantruntime/host.h"
#include "base/kernel/environment_names.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "system/localipc/agent_endpoint.h"

namespace {

using zolvex::testing::FakeHttpServer;
using zolvex::testing::FakeRequest;
using zolvex::testing::FakeResponse;

constexpr int kRuns = 50;
double g_host_ms = 0;
double g_direct_ms = 0;
zolvex::testing::TempDir* g_tmp = nullptr;
FakeHttpServer* g_model = nullptr;
FakeHttpServer* g_ops = nullptr;

constexpr char kCall[] =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\","
    "\"type\":\"function\",\"function\":{\"name\":\"zadavu_node_move\",\"arguments\":"
    "\"{\\\"zadavuId\\\":\\\"z1\\\",\\\"nodeId\\\":\\\"a\\\",\\\"expectedRevision\\\":1}\"}}]}}]}"
    "\n\ndata: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
    "data: [DONE]\n\n";
constexpr char kText[] =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"done\"}}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
    "data: [DONE]\n\n";

void Serve() {
  g_model->Handle("/v1/chat/completions", [](const FakeRequest& r) {
    // The round after a tool's answer closes the turn.
    const bool answered = r.body.find("\"role\":\"tool\"") != std::string::npos;
    FakeResponse out = FakeResponse::Text(200, answered ? kText : kCall);
    out.headers.push_back({"Content-Type", "text/event-stream"});
    return out;
  });
  g_ops->Handle("/api/ops", [](const FakeRequest&) {
    return FakeResponse::Text(
        200,
        R"({"code":0,"data":{"ops":[{"id":"zadavu.node.move","summary":"move","readOnly":false,)"
        R"("params":{"type":"object","properties":{"nodeId":{"type":"string"}}}}]}})");
  });
  g_ops->Handle("/api/ops/zadavu.node.move", [](const FakeRequest&) {
    return FakeResponse::Text(200, R"({"code":0,"data":{"revision":2,"result":{"moved":true}}})");
  });
}

void BM_ToolTurnThroughHost(benchmark::State& state) {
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
  p.base_url = g_model->URL("/v1");
  p.api_key = "k";
  if (auto launched = host.Launch(g_ops->URL("/api"), "", p); !launched) {
    state.SkipWithError(launched.error().Text().c_str());
    return;
  }
  const std::string body = R"({"zadavuId":"z1","message":"move A","permissionMode":"zadavu"})";
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto answer = host.Do(zolvex::Context::Background(), "POST", "/chat", body,
                          std::chrono::milliseconds(10000));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!answer || answer->status != 200 ||
        answer->body.find("\"status\":\"completed\"") == std::string::npos ||
        answer->body.find("\"tool_result\"") == std::string::npos) {
      state.SkipWithError(answer ? answer->body.c_str() : answer.error().Text().c_str());
      break;
    }
  }
  g_host_ms = total * 1000 / static_cast<double>(state.iterations());
  (void)host.Stop();
}

bool Direct(const std::string& method, const std::string& url, const std::string& body) {
  zolvex::localipc::EndpointRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.headers = {{"Content-Type", "application/json"}};
  auto got = zolvex::localipc::EndpointRoundTrip(zolvex::Context::Background(), {"", true, 0}, req);
  return got && got->status == 200;
}

void BM_SameRequestsStraight(benchmark::State& state) {
  const std::string ask =
      R"({"model":"m","stream":true,"messages":[{"role":"user","content":"move A"}]})";
  const std::string answered =
      R"({"model":"m","stream":true,"messages":[{"role":"user","content":"move A"},)"
      R"({"role":"tool","tool_call_id":"c1","content":"{}"}]})";
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const bool ok = Direct("GET", g_ops->URL("/api/ops"), "") &&
                    Direct("POST", g_model->URL("/v1/chat/completions"), ask) &&
                    Direct("POST", g_ops->URL("/api/ops/zadavu.node.move"), "{}") &&
                    Direct("POST", g_model->URL("/v1/chat/completions"), answered);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("a fake did not answer");
      break;
    }
  }
  g_direct_ms = total * 1000 / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ToolTurnThroughHost)->Iterations(kRuns)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameRequestsStraight)->Iterations(kRuns)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  zolvex::testing::TempDir tmp;
  g_tmp = &tmp;
  FakeHttpServer model;
  FakeHttpServer ops;
  g_model = &model;
  g_ops = &ops;
  Serve();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_host_ms > 0 && g_direct_ms > 0) {
    std::printf(
        "tool turn through the agent host %.2f ms, the same four requests straight to the fakes "
        "%.2f ms, ratio %.2f (target ratio <= 2)\n",
        g_host_ms, g_direct_ms, g_host_ms / g_direct_ms);
  }
  return 0;
}
