// The text replay service as the event streams and the text stream use it.
// Viewers: 100 streams of one task at one cursor read it on every 750 ms
// poll tick of a fake clock for 10 s; the database loads per tick are
// printed next to one viewer's (target 1). Appends: deltas appended
// through the service to a task of a user who already has 50,000 deltas,
// next to appends to a task of a user with none, as appends per second
// and their ratio (targets: at least 0.5, and above 1,000/s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/fake_clock.h"
#include "bench_store.h"
#include "tasks/textreplay/service.h"

namespace zolvex::textreplay {
namespace {

using Steady = std::chrono::steady_clock;
constexpr int kTicks = 13;  // 10 s of 750 ms polls
constexpr int kAppends = 2000;
constexpr int kStoredDeltas = 50'000;

// Loads per tick with `viewers` concurrent readers of one position.
double LoadsPerTick(int viewers) {
  auto store = bench::OpenBenchStore();
  if (!store) return -1;
  zolvex::testing::FakeClock clock;
  repository::Repository repo = repository::Repository::New(store->db.get(), clock);
  (void)store->db->Exec(
      "INSERT INTO tasks (id, user_id, type, status) VALUES ('t1', 'u1', 'zadavu_text', "
      "'running')");
  Service service(repo);
  for (int i = 0; i < 20; ++i) (void)service.Append("u1", "t1", "一段流式文本");
  for (int tick = 0; tick < kTicks; ++tick) {
    std::vector<std::jthread> readers;
    for (int v = 0; v < viewers; ++v) {
      readers.emplace_back([&] { (void)service.CachedRead(Context::Background(), "u1", "t1", 0); });
    }
    readers.clear();
    clock.Advance(std::chrono::milliseconds(750));
  }
  return static_cast<double>(service.CacheLoads()) / kTicks;
}

void BM_ViewersOfOneStream(benchmark::State& state) {
  double one = 0, hundred = 0;
  for (auto _ : state) {
    one = LoadsPerTick(1);
    hundred = LoadsPerTick(100);
  }
  std::printf("database loads per 750 ms tick: 1 viewer %.2f, 100 viewers %.2f (target 1): %s\n",
              one, hundred, hundred <= 1.0 ? "met" : "MISSED");
  state.counters["loads_per_tick_1"] = one;
  state.counters["loads_per_tick_100"] = hundred;
}
BENCHMARK(BM_ViewersOfOneStream)->Iterations(1)->Unit(benchmark::kMillisecond);

double AppendsPerSecond(Service& service, const std::string& user, const std::string& task) {
  auto start = Steady::now();
  for (int i = 0; i < kAppends; ++i) {
    auto d = service.Append(user, task, "一段流式文本 delta ");
    if (!d) {
      std::fprintf(stderr, "append failed: %s\n", d.error().Text().c_str());
      return 0;
    }
  }
  return kAppends / std::chrono::duration<double>(Steady::now() - start).count();
}

void BM_AppendsAtManyStoredDeltas(benchmark::State& state) {
  auto store = bench::OpenBenchStore();
  if (!store) {
    state.SkipWithError("no database");
    return;
  }
  (void)store->db->Exec(
      "INSERT INTO tasks (id, user_id, type, status) VALUES ('empty', 'u2', 'zadavu_text', "
      "'running'), ('busy', 'u1', 'zadavu_text', 'running')");
  // The user's stored deltas, spread over old tasks within the per-task
  // count.
  (void)store->db->Exec(
      "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < ?) "
      "INSERT INTO task_text_deltas (id, user_id, task_id, sequence, content, byte_count, "
      "created_at, expires_at) SELECT 'd' || i, 'u1', 'old' || (i / 1000), i, 'stored text', 11, "
      "'2026-01-01T00:00:00Z', '2099-01-01T00:00:00Z' FROM s",
      {int64_t{kStoredDeltas}});
  Service service(store->repo);
  double empty = 0, busy = 0;
  for (auto _ : state) {
    empty = AppendsPerSecond(service, "u2", "empty");
    busy = AppendsPerSecond(service, "u1", "busy");
  }
  const double ratio = empty > 0 ? busy / empty : 0;
  std::printf("appends/s: empty table %.0f, at %d stored deltas of the user %.0f (ratio %.2f)\n",
              empty, kStoredDeltas, busy, ratio);
  std::printf("target: ratio at least 0.5 and above 1,000/s: %s\n",
              ratio >= 0.5 && busy > 1000 ? "met" : "MISSED");
  state.counters["appends_per_s_empty"] = empty;
  state.counters["appends_per_s_busy"] = busy;
  state.counters["ratio"] = ratio;
}
BENCHMARK(BM_AppendsAtManyStoredDeltas)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::textreplay
