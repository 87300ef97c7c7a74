// Video poll rows through Application::LogAPICall from 8 threads, folded into
// 100 creation rows, next to plain record-layer inserts of the same rows in
// the same run on a second database. Prints both rates and their ratio: the
// fold runs three statements (task state, root lookup, root save) where the
// insert runs one, so about a third is the expected ceiling.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/app/application.h"
#include "app/app/generation_road.h"
#include "app_workspace.h"
#include "base/testing/temp_dir.h"
#include "store/database/open.h"
#include "store/repository/core/repository.h"
#include "store/repository/core/test_store_database.h"

namespace zolvex::app {
namespace {

// Each benchmark writes 8 * 500 = 4000 rows, 40 for each of the 100 roots.
constexpr int kThreads = 8;
constexpr int kRoots = 100;
constexpr int kRowsPerThread = 500;

double fold_rate = 0;
double insert_rate = 0;

// Rows of one job share task_id and provider_request_id, which ties a poll to its creation row.
// The id and the creation time stay unset here; the plain inserts fill them in themselves.
model::ApiCallLog Poll(int job) {
  model::ApiCallLog row;
  row.user_id = "user-1";
  row.task_id = "task-" + std::to_string(job);
  row.channel_id = "channel-1";
  row.capability = "video";
  row.request_kind = "poll";
  row.status = "succeeded";
  row.status_code = 200;
  row.duration_ms = 120;
  row.provider_request_id = "job-" + std::to_string(job);
  row.provider_status = "running";
  row.path = "/v1/videos/job";
  row.model = "video-model";
  row.response_body = R"({"status":"running","progress":42})";
  return row;
}

// A database of its own for each benchmark. The copy must be in the folder before Open. Members go
// in reverse order, so the database closes before its folder is dropped, and repo must not outlive
// db, whose raw pointer it was given.
struct Store {
  testing::TempDir dir;
  std::unique_ptr<sqldb::Db> db;
  repository::Repository repo;
  Store() {
    if (!repository::CopyStoreDatabase(dir.path())) std::abort();
    auto opened = database::Open("", "", dir.path(), nullptr);
    if (!opened) std::abort();
    db = std::move(*opened);
    repo = repository::Repository::New(db.get(), RealClock());
  }
};

// Calls fn(t) once on each thread and returns rows per second over all of them: 4000 rows in 2 s
// give 2000. fn must write exactly kRowsPerThread rows and be fit to run concurrently.
template <class Fn>
double RunThreads(Fn fn) {
  auto start = std::chrono::steady_clock::now();
  {
    // The inner scope joins every thread at its end, so the clock is read only after the last row
    // is written.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { fn(t); });
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return kThreads * kRowsPerThread / secs;
}

void BM_FoldedPolls(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Store store;
    ServiceOptions o;
    o.repo = store.repo;
    o.data_dir = store.dir.path();
    o.mode = "local";
    bench::AppWorkspace workspace(std::move(o));
    Application& svc = workspace.service();
    // Each root needs its running task and its creation row before the first poll arrives; both
    // are written while the timing is paused.
    for (int j = 0; j < kRoots; ++j) {
      model::Task task;
      task.id = "task-" + std::to_string(j);
      task.user_id = "user-1";
      task.type = "video";
      task.status = "running";
      if (!repository::Create(store.repo, task)) std::abort();
      model::ApiCallLog create = Poll(j);
      create.request_kind = "create";
      if (!svc.Generation().LogAPICall(create)) std::abort();
    }
    state.ResumeTiming();
    fold_rate = RunThreads([&](int t) {
      for (int i = 0; i < kRowsPerThread; ++i) {
        // Since 500 is a multiple of 100, every thread starts at root 0 and walks the roots in
        // step with the others: thread 3, row 7 gives 1507 % 100 = 7. Threads therefore contend
        // for the same creation rows.
        if (!svc.Generation().LogAPICall(Poll((t * kRowsPerThread + i) % kRoots))) std::abort();
      }
    });
  }
  state.counters["rows_per_s"] = fold_rate;
}

void BM_PlainInserts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Store store;
    state.ResumeTiming();
    insert_rate = RunThreads([&](int t) {
      for (int i = 0; i < kRowsPerThread; ++i) {
        model::ApiCallLog row = Poll((t * kRowsPerThread + i) % kRoots);
        // Thread and row number make the id unique, such as "3-7", though many rows share a job.
        row.id = std::to_string(t) + "-" + std::to_string(i);
        row.created_at = store.repo.Now();
        if (!repository::Create(store.repo, row)) std::abort();
      }
    });
  }
  state.counters["rows_per_s"] = insert_rate;
}

// One iteration already writes all the rows, and the rate is assigned rather than summed, so it
// describes that single run.
BENCHMARK(BM_FoldedPolls)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainInserts)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::app

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using zolvex::app::fold_rate;
  using zolvex::app::insert_rate;
  // Guards the division when the inserts were filtered out. Folding at 3000 rows/s against 9000
  // inserts/s prints 0.33.
  if (insert_rate > 0) {
    std::printf(
        "folded polls %.0f rows/s, plain inserts %.0f rows/s, ratio %.2f (target >= 0.33)\n",
        fold_rate, insert_rate, fold_rate / insert_rate);
  }
  return 0;
}
