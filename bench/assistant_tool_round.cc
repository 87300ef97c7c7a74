// One assistant turn through the agent host script: the model (a loopback
// fake of the chat-completions API) asks for zadavu.node.move, the host
// runs it against a loopback operations interface and the model closes
// with a text; the turn is kept in its session with both ledgers. The turn
// is sent as the desktop forwards it: its own turn id (so the host binds
// it to its session) and the digest of the operations list it is shown.
// Next to it the same four requests (the operations list, the two model
// rounds and the operation) sent straight to the fakes. Target: ratio at
// most 2.
//
// The straight requests keep nothing, while a turn must be on disk before
// it is reported ended; the third reading is the floor with that work: the
// four requests, then one line of a turn's size added to a file and synced
// and one entry committed to a SQLite file as the session store commits it
// (rollback journal emptied after each commit, synchronous NORMAL).
//
// A host that keeps the lists it has read asks for the list only in its
// first turn; the fourth reading is then the floor of what its turns must
// do: the two model rounds and the operation, with the turn kept.
//
// The host's first turn (its session made, the SQLite binding loaded, its
// code not yet compiled) is read apart and not in the timed turns, which
// are the round trip of a host already at work.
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
#include "turn_keeper.h"

namespace {

using zolvex::bench::TurnKeeper;
using zolvex::testing::FakeHttpServer;
using zolvex::testing::FakeRequest;
using zolvex::testing::FakeResponse;

constexpr int kRuns = 50;
double g_host_ms = 0;
double g_first_ms = 0;
double g_direct_ms = 0;
double g_kept_ms = 0;
double g_unlisted_ms = 0;
size_t g_lists_read = 0;
size_t g_binds = 0;
int g_timed_turns = 0;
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
    // The round after a tool's answer closes the turn; the session's
    // earlier turns, which the request carries too, come before the new
    // message.
    const size_t tool = r.body.rfind("\"role\":\"tool\"");
    const bool answered = tool != std::string::npos && tool > r.body.rfind("\"role\":\"user\"");
    FakeResponse out = FakeResponse::Text(200, answered ? kText : kCall);
    out.headers.push_back({"Content-Type", "text/event-stream"});
    return out;
  });
  g_ops->Handle("/api/ops", [](const FakeRequest&) {
    return FakeResponse::Text(
        200, R"({"code":0,"data":{"digest":"bench-list-1","ops":[{"id":"zadavu.node.move",)"
             R"("summary":"move","readOnly":false,)"
             R"("params":{"type":"object","properties":{"nodeId":{"type":"string"}}}}]}})");
  });
  // The session binding of each turn.
  g_ops->SetDefault([](const FakeRequest& r) {
    if (r.path.ends_with("/bind-session")) {
      return FakeResponse::Text(200, R"({"code":0,"data":{"bound":true}})");
    }
    return FakeResponse::Text(404, R"({"code":404,"msg":"no"})");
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
  int n = 0;
  // One turn's time in seconds, or a negative number when it failed.
  auto turn = [&]() -> double {
    const std::string body = R"({"turnId":"bench-turn-)" + std::to_string(++n) +
                             R"(","zadavuId":"z1","message":"move A","permissionMode":"zadavu",)"
                             R"("opsDigest":"bench-list-1"})";
    auto start = std::chrono::steady_clock::now();
    auto answer = host.Do(zolvex::Context::Background(), "POST", "/chat", body,
                          std::chrono::milliseconds(10000));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!answer || answer->status != 200 ||
        answer->body.find("\"status\":\"completed\"") == std::string::npos ||
        answer->body.find("\"tool_result\"") == std::string::npos) {
      state.SkipWithError(answer ? answer->body.c_str() : answer.error().Text().c_str());
      return -1;
    }
    return took;
  };
  const double first = turn();
  if (first < 0) return;
  g_first_ms = first * 1000;
  const auto counted = [](const FakeRequest& r) {
    return std::make_pair(static_cast<size_t>(r.method == "GET" && r.path == "/api/ops"),
                          static_cast<size_t>(r.path.ends_with("/bind-session")));
  };
  size_t lists_before = 0, binds_before = 0;
  for (const FakeRequest& r : g_ops->Requests()) {
    lists_before += counted(r).first;
    binds_before += counted(r).second;
  }
  double total = 0;
  for (auto _ : state) {
    const double took = turn();
    if (took < 0) break;
    total += took;
  }
  g_host_ms = total * 1000 / static_cast<double>(state.iterations());
  g_timed_turns = static_cast<int>(state.iterations());
  for (const FakeRequest& r : g_ops->Requests()) {
    g_lists_read += counted(r).first;
    g_binds += counted(r).second;
  }
  g_lists_read -= lists_before;
  g_binds -= binds_before;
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

void BM_SameRequestsKept(benchmark::State& state) {
  const std::string ask =
      R"({"model":"m","stream":true,"messages":[{"role":"user","content":"move A"}]})";
  const std::string answered =
      R"({"model":"m","stream":true,"messages":[{"role":"user","content":"move A"},)"
      R"({"role":"tool","tool_call_id":"c1","content":"{}"}]})";
  std::filesystem::create_directories(*g_tmp / "floor");
  TurnKeeper keeper(*g_tmp / "floor");
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const bool ok = Direct("GET", g_ops->URL("/api/ops"), "") &&
                    Direct("POST", g_model->URL("/v1/chat/completions"), ask) &&
                    Direct("POST", g_ops->URL("/api/ops/zadavu.node.move"), "{}") &&
                    Direct("POST", g_model->URL("/v1/chat/completions"), answered) &&
                    keeper.Keep(++n);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("a fake did not answer or the turn was not kept");
      break;
    }
  }
  g_kept_ms = total * 1000 / static_cast<double>(state.iterations());
}

void BM_ThreeRequestsKept(benchmark::State& state) {
  const std::string ask =
      R"({"model":"m","stream":true,"messages":[{"role":"user","content":"move A"}]})";
  const std::string answered =
      R"({"model":"m","stream":true,"messages":[{"role":"user","content":"move A"},)"
      R"({"role":"tool","tool_call_id":"c1","content":"{}"}]})";
  std::filesystem::create_directories(*g_tmp / "floor3");
  TurnKeeper keeper(*g_tmp / "floor3");
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const bool ok = Direct("POST", g_model->URL("/v1/chat/completions"), ask) &&
                    Direct("POST", g_ops->URL("/api/ops/zadavu.node.move"), "{}") &&
                    Direct("POST", g_model->URL("/v1/chat/completions"), answered) &&
                    keeper.Keep(++n);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("a fake did not answer or the turn was not kept");
      break;
    }
  }
  g_unlisted_ms = total * 1000 / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ToolTurnThroughHost)->Iterations(kRuns)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameRequestsStraight)->Iterations(kRuns)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameRequestsKept)->Iterations(kRuns)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreeRequestsKept)->Iterations(kRuns)->UseRealTime()->Unit(benchmark::kMillisecond);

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
  if (g_first_ms > 0) {
    std::printf("the host's first turn (session made, store opened, code cold) %.2f ms\n",
                g_first_ms);
  }
  if (g_host_ms > 0 && g_kept_ms > 0) {
    std::printf(
        "the same four requests with the turn kept (a synced line, a synced SQLite entry) %.2f ms, "
        "ratio %.2f\n",
        g_kept_ms, g_host_ms / g_kept_ms);
  }
  if (g_host_ms > 0 && g_unlisted_ms > 0) {
    std::printf(
        "the model's two rounds and the operation with the turn kept (no list) %.2f ms, "
        "ratio %.2f\n",
        g_unlisted_ms, g_host_ms / g_unlisted_ms);
  }
  if (g_timed_turns > 0) {
    std::printf("in %d timed turns: operations lists read %zu, session bindings %zu\n",
                g_timed_turns, g_lists_read, g_binds);
  }
  return 0;
}
