// Measures what making an image request replay-safe costs: each durable
// round freezes a 4 MiB request (seal, expiry pass, insert, read back) for
// a new route attempt, claims the send and posts it; each bare round posts
// the same bytes through the same outbound client. Both go to one loopback
// provider over TLS. Prints the median time of each and their ratio, the
// freeze alone, the floor under it: a bare insert of a 4 MiB blob into
// the same database, and the whole against the bare insert and the bare
// POST together (target within 1.2).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/testing/fake_http_server.h"
#include "bench_stats.h"
#include "bench_store.h"
#include "providers/generation/transport/image_replay.h"
#include "providers/generation/transport/loopback_test_support.h"
#include "providers/generation/transport/runtime_port_bodies.h"
#include "providers/generation/transport/transport.h"
#include "tasks/mediaattempt/service.h"
#include "tasks/mediaattempt/submission_key.h"

namespace zolvex::bench {
namespace {

constexpr size_t kRequestBytes = 4 << 20;
constexpr char kPng[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

struct Fixture {
  std::unique_ptr<BenchStore> store;
  testing::FakeHttpServer provider;
  outbound::OwnPorts ports;
  std::unique_ptr<outbound::Network> network;
  std::unique_ptr<mediaattempt::Service> service;
  std::string body = std::string(R"({"prompt":")") + std::string(kRequestBytes - 13, 'x') + "\"}";
  int attempts = 0;
};

Fixture* g_fixture = nullptr;

model::Task BenchTask() {
  model::Task t;
  t.id = "T1";
  t.user_id = "u1";
  t.type = "zadavu_image";
  t.status = "running";
  t.lease_owner = "w1";
  t.route_run = 1;
  return t;
}

outbound::HttpRequest Request(const Fixture& f) {
  outbound::HttpRequest r;
  r.method = "POST";
  r.url = f.provider.URL("/v1/images/generations");
  r.headers.Set("Authorization", "Bearer sk-bench");
  r.headers.Set("Content-Type", "application/json");
  r.body = f.body;
  return r;
}

Context BaseContext(const Fixture& f) {
  return generation::WithProviderTransportEnv(Context::Background(), {.network = f.network.get()});
}

// One durable round; with send false only the freeze.
void RunDurable(benchmark::State& state, bool send) {
  Fixture& f = *g_fixture;
  for (auto _ : state) {
    model::RouteAttempt attempt;
    attempt.id = "A" + std::to_string(++f.attempts);
    attempt.task_id = "T1";
    attempt.route_run = 1;
    auto inserted = f.store->db->Exec(
        "INSERT INTO route_attempts (id, task_id, route_run, attempt_number, status, "
        "dispatch_state, started_at) VALUES (?, 'T1', 1, ?, 'running', 'not_sent', ?)",
        {attempt.id, int64_t{f.attempts}, f.store->repo.Now()});
    if (!inserted) {
      state.SkipWithError(inserted.error().Text().c_str());
      return;
    }
    Context ctx =
        generation::WithImageReplayProtocol(BaseContext(f), generation::kImageReplayProtocol);
    ctx = mediaattempt::WithAttempt(generation::WithTaskContext(ctx, BenchTask()), attempt);
    auto prepared = f.service->PrepareImageSubmission(ctx, Request(f));
    if (!prepared || !prepared->durable) {
      state.SkipWithError(prepared ? "not frozen" : prepared.error().Text().c_str());
      return;
    }
    if (!send) continue;
    auto reply = f.service->SendImageSubmission(ctx, prepared->submission, BenchTask());
    if (!reply) {
      state.SkipWithError(reply.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(reply->body);
  }
}

void BM_DurableSubmission(benchmark::State& state) { RunDurable(state, true); }
void BM_FreezeOnly(benchmark::State& state) { RunDurable(state, false); }

void BM_BarePost(benchmark::State& state) {
  Fixture& f = *g_fixture;
  for (auto _ : state) {
    auto reply = generation::DoBinaryWithAdmission(BaseContext(f), Request(f), nullptr, nullptr);
    if (!reply) {
      state.SkipWithError(reply.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(reply->body);
  }
}

// What keeping 4 MiB in the workspace database costs at all: one row of a
// scratch table per round, bound in place, through the same handle.
void BM_BareBlobInsert(benchmark::State& state) {
  Fixture& f = *g_fixture;
  for (auto _ : state) {
    auto session = f.store->db->Acquire();
    if (!session) {
      state.SkipWithError(session.error().Text().c_str());
      return;
    }
    auto st = session->Prepare("INSERT INTO bench_blobs (bytes) VALUES (?)");
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
    st->BindBlob(1, f.body);
    if (Status ran = st->Run(); !ran) {
      state.SkipWithError(ran.error().Text().c_str());
      return;
    }
  }
}

BENCHMARK(BM_DurableSubmission)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_BarePost)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_FreezeOnly)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_BareBlobInsert)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace
}  // namespace zolvex::bench

int main(int argc, char** argv) {
  using namespace zolvex;
  using namespace zolvex::bench;
  Fixture f;
  f.store = OpenBenchStore();
  if (!f.store) return 1;
  const std::string ca = f.provider.EnableTestTls(f.store->dir.path() / "tls");
  if (ca.empty()) return 1;
  const std::string reply = std::string(R"({"data":[{"b64_json":")") + kPng + R"("}]})";
  f.provider.SetDefault(
      [&](const testing::FakeRequest&) { return testing::FakeResponse::Text(200, reply); });
  f.network = generation::LoopbackNetwork(&f.ports, ca);
  if (!f.store->db->Exec(
          "INSERT INTO tasks (id, user_id, type, status, lease_owner, lease_expires_at, "
          "route_run) VALUES ('T1', 'u1', 'zadavu_image', 'running', 'w1', ?, 1)",
          {f.store->repo.Now() + std::chrono::hours(24)})) {
    return 1;
  }
  if (!f.store->db->Exec("CREATE TABLE bench_blobs (id INTEGER PRIMARY KEY, bytes BLOB)")) return 1;
  mediaattempt::Options o;
  o.repo = f.store->repo;
  o.secrets = localcrypto::TaskCodec{f.store->dir.path().string()};
  f.service = std::make_unique<mediaattempt::Service>(std::move(o));
  g_fixture = &f;

  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double durable = reporter.medians["BM_DurableSubmission"];
  const double bare = reporter.medians["BM_BarePost"];
  const double freeze = reporter.medians["BM_FreezeOnly"];
  const double blob = reporter.medians["BM_BareBlobInsert"];
  if (durable > 0 && bare > 0) {
    std::printf(
        "4 MiB image request over loopback TLS: frozen, claimed and sent %.2f ms, bare POST "
        "%.2f ms, ratio %.2f; the freeze alone %.2f ms, a bare insert of the "
        "4 MiB into the same database %.2f ms\n",
        durable / 1000, bare / 1000, durable / bare, freeze / 1000, blob / 1000);
    // The floor of a request that must be stored before it is sent: storing
    // its bytes and posting them, each done bare.
    const double floor = bare + blob;
    std::printf(
        "against its floor (bare insert + bare POST of the same bytes, %.2f ms): ratio %.2f "
        "(target within 1.2: %s)\n",
        floor / 1000, durable / floor, durable / floor <= 1.2 ? "met" : "missed");
  }
  benchmark::Shutdown();
  return 0;
}
