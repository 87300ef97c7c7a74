// Status, HasManagedCredential and Origin of the managed account service
// from 8 threads while a ninth saves the state (SetError, which writes the
// connection file) in a loop, next to a bare mutex-guarded copy of the same
// fields whose writer changes them in a loop, in the same run. Prints the
// nanoseconds per call of each and the ratio (target at most 3): the read
// paths copy fields under the lock and do no file or network work. A third
// run keeps the saves in memory, which shows how much of the difference is
// the writer holding the lock across its file write.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/localcrypto/local_crypto.h"
#include "base/testing/temp_dir.h"
#include "tasks/managed/service.h"

namespace zolvex::managed {
namespace {

constexpr int kReaders = 8;
constexpr int kCallsPerReader = 50000;

double service_ns = 0;
double memory_ns = 0;
double bare_ns = 0;

// The same fields as the summary, guarded by one mutex.
struct Bare {
  std::mutex mu;
  PersistedState state;
  std::string origin;
  Summary Status() {
    std::lock_guard lock(mu);
    Summary s;
    s.state = state.status;
    s.key_name = state.key_name;
    s.token_id = state.token_id;
    s.market = state.market;
    s.balance = state.balance;
    s.error_reason = state.last_error;
    s.connected_at = state.connected_at;
    s.has_credential = !state.encrypted_api_key.empty();
    if (s.has_credential) {
      s.credential_ref = "zolvex";
      s.wallet_url = origin + "/console/topup";
      s.balance_cny = state.balance_cny;
      s.account = state.account;
    }
    return s;
  }
  bool Has() {
    std::lock_guard lock(mu);
    return !state.encrypted_api_key.empty();
  }
  std::string Origin() {
    std::lock_guard lock(mu);
    return state.authorization_origin.empty() ? origin : state.authorization_origin;
  }
};

template <class Read, class Write>
double NsPerCall(Read read, Write write) {
  std::atomic<bool> stop = false;
  std::jthread writer([&] {
    for (int n = 0; !stop.load(std::memory_order_relaxed); ++n) write(n);
  });
  auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < kReaders; ++t) {
      readers.emplace_back([&] {
        for (int i = 0; i < kCallsPerReader; ++i) read();
      });
    }
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  stop = true;
  double calls = double(kReaders) * kCallsPerReader * 3;
  return std::chrono::duration<double, std::nano>(elapsed).count() * kReaders / calls;
}

double ServiceRun(benchmark::State& state, bool to_disk) {
  double ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir;
    PersistedState saved = DefaultState();
    saved.status = kStateConnected;
    saved.encrypted_api_key = *localcrypto::Encrypt(dir.path(), "sk-bench");
    saved.account = Account{"42", "lin", "Lin", "lin@example.com"};
    saved.key_name = "desk";
    saved.token_id = "17";
    saved.acked = saved.catalog_ok = true;
    saved.balance = "available";
    saved.balance_cny = "12.50";
    if (!SaveState(dir.path(), saved, RealClock().Now())) std::abort();
    Settings settings;
    settings.data_dir = dir.path();
    settings.env = FixedEnv({});
    // Saves that stay in memory show the read paths without the file
    // write the writer holds the lock for.
    if (!to_disk)
      settings.persist_fn = [](const PersistedState&) -> zolvex::Status { return Ok(); };
    auto service = Service::New(std::move(settings));
    if (!service) std::abort();
    Service& s = **service;
    state.ResumeTiming();
    ns = NsPerCall(
        [&] {
          benchmark::DoNotOptimize(s.Status());
          benchmark::DoNotOptimize(s.HasManagedCredential());
          benchmark::DoNotOptimize(s.Origin());
        },
        [&](int n) { s.SetError(kStateConnected, n % 2 == 0 ? "" : "正在同步"); });
  }
  state.counters["ns_per_call"] = ns;
  return ns;
}

void BM_ServiceReads(benchmark::State& state) { service_ns = ServiceRun(state, true); }
void BM_ServiceReadsMemorySaves(benchmark::State& state) { memory_ns = ServiceRun(state, false); }

void BM_BareReads(benchmark::State& state) {
  for (auto _ : state) {
    Bare bare;
    bare.origin = "https://api.example";
    bare.state.status = kStateConnected;
    bare.state.encrypted_api_key = "enc:v1:AAAA";
    bare.state.account = Account{"42", "lin", "Lin", "lin@example.com"};
    bare.state.key_name = "desk";
    bare.state.token_id = "17";
    bare.state.balance = "available";
    bare.state.balance_cny = "12.50";
    bare_ns = NsPerCall(
        [&] {
          benchmark::DoNotOptimize(bare.Status());
          benchmark::DoNotOptimize(bare.Has());
          benchmark::DoNotOptimize(bare.Origin());
        },
        [&](int n) {
          std::lock_guard lock(bare.mu);
          bare.state.last_error = n % 2 == 0 ? "" : "正在同步";
        });
  }
  state.counters["ns_per_call"] = bare_ns;
}

BENCHMARK(BM_ServiceReads)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceReadsMemorySaves)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareReads)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::managed

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using namespace zolvex::managed;
  double bare = bare_ns > 0 ? bare_ns : 1;
  std::printf(
      "managed account reads: %.0f ns a call (saves to the file), %.0f ns (saves in memory); "
      "bare mutex copy %.0f ns; ratio %.2f (file), %.2f (memory)\n",
      service_ns, memory_ns, bare_ns, service_ns / bare, memory_ns / bare);
  return 0;
}
