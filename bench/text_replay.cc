// Appends of streamed text deltas (running totals for the quota check,
// next sequence, insert, in one transaction each) to a task that already
// holds 100,000 deltas, with the median and 99th percentile per append, next
// to the same appends to a fresh task of a user without deltas, printed as a
// ratio to it. The deltas are stored as a file written before totals were
// kept holds them, so the first append sums them once; it is timed apart.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "store/database/open.h"
#include "store/model/all_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/tasks/text_replay_store.h"
#include "store/sqldb/schema.h"

namespace zolvex::repository {
namespace {

using Steady = std::chrono::steady_clock;
constexpr int kStoredDeltas = 100'000;
constexpr int kAppends = 1'000;
constexpr TextReplayLimits kLimits{
    .max_task_bytes = 1LL << 40, .max_user_bytes = 1LL << 40, .max_task_events = 1LL << 40};

struct Percentiles {
  double median_us = 0, p99_us = 0;
};

Percentiles TimeAppends(const Repository& repo, const std::string& user, const std::string& task) {
  std::vector<double> us;
  us.reserve(kAppends);
  const std::string chunk = "一段流式文本 delta ";
  for (int i = 0; i < kAppends; ++i) {
    auto start = Steady::now();
    auto d = AppendTaskTextDelta(repo, user, task, chunk, repo.Now(), kLimits);
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
    if (!d) std::fprintf(stderr, "append failed: %s\n", d.error().Text().c_str());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

void BM_AppendToLongTask(benchmark::State& state) {
  testing::TempDir tmp;
  auto db = database::Open("", "", tmp.path(), nullptr);
  if (!db) {
    state.SkipWithError(db.error().Text().c_str());
    return;
  }
  for (const sqldb::TableDef* t : model::AllTables()) (void)sqldb::CreateTable(**db, *t);
  Repository repo = Repository::New(db->get());
  (void)(*db)->Exec(
      "INSERT INTO tasks (id, user_id, status) VALUES ('long', 'u1', 'text_replay'), "
      "('fresh', 'u2', 'text_replay')");
  Status filled = repo.Transaction([&](const Repository& tx) -> Status {
    for (int i = 1; i <= kStoredDeltas; ++i) {
      auto r = tx.conn().Exec(
          "INSERT INTO task_text_deltas (id, user_id, task_id, sequence, content, byte_count, "
          "created_at, expires_at) VALUES (?, 'u1', 'long', ?, 'stored text', 11, ?, ?)",
          {"d" + std::to_string(i), i, tx.Now(), tx.Now()});
      if (!r) return Fail(std::move(r.error()));
    }
    return Ok();
  });
  if (!filled) {
    state.SkipWithError(filled.error().Text().c_str());
    return;
  }
  Percentiles long_task, fresh_task;
  double first_us = 0;
  for (auto _ : state) {
    auto start = Steady::now();
    auto first = AppendTaskTextDelta(repo, "u1", "long", "first", repo.Now(), kLimits);
    first_us = std::chrono::duration<double, std::micro>(Steady::now() - start).count();
    if (!first) std::fprintf(stderr, "append failed: %s\n", first.error().Text().c_str());
    fresh_task = TimeAppends(repo, "u2", "fresh");
    long_task = TimeAppends(repo, "u1", "long");
  }
  std::printf("first append after %d deltas (sums them once): %.1f us\n", kStoredDeltas, first_us);
  std::printf("append to a fresh task:          median %.1f us, p99 %.1f us\n",
              fresh_task.median_us, fresh_task.p99_us);
  std::printf("append after %d deltas:      median %.1f us (%.1fx), p99 %.1f us (%.1fx)\n",
              kStoredDeltas, long_task.median_us, long_task.median_us / fresh_task.median_us,
              long_task.p99_us, long_task.p99_us / fresh_task.p99_us);
  std::printf("target: p99 under 5000 us after %d deltas: %s\n", kStoredDeltas,
              long_task.p99_us < 5000 ? "met" : "MISSED");
  state.counters["first_us"] = first_us;
  state.counters["median_us"] = long_task.median_us;
  state.counters["p99_us"] = long_task.p99_us;
  state.counters["fresh_median_us"] = fresh_task.median_us;
  state.counters["median_ratio"] = long_task.median_us / fresh_task.median_us;
}
BENCHMARK(BM_AppendToLongTask)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::repository

BENCHMARK_MAIN();
