// What a store test pays before its first statement: a private copy of the
// prepared workspace database opened with the workspace settings, next to
// creating every table and index on a fresh file as the tests once did.
// Meant to be read in the sanitizer build the tests run in; prints the
// milliseconds per set-up of each and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/testing/temp_dir.h"
#include "store/database/open.h"
#include "store/model/all_records.h"
#include "store/repository/core/test_store_database.h"
#include "store/sqldb/schema.h"

namespace zolvex::repository {
namespace {

using Steady = std::chrono::steady_clock;

double CopiedSetUp() {
  zolvex::testing::TempDir dir;
  auto start = Steady::now();
  if (!CopyStoreDatabase(dir.path())) std::abort();
  auto db = database::Open("", "", dir.path(), nullptr);
  if (!db) std::abort();
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

double CreatedSetUp() {
  zolvex::testing::TempDir dir;
  auto start = Steady::now();
  auto db = database::Open("", "", dir.path(), nullptr);
  if (!db) std::abort();
  for (const sqldb::TableDef* t : model::AllTables()) {
    if (!sqldb::CreateTable(**db, *t)) std::abort();
  }
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

void BM_StoreTestSetUpFromCopy(benchmark::State& state) {
  CopiedSetUp();  // the one-time template is not what each test pays
  double total = 0;
  for (auto _ : state) total += CopiedSetUp();
  state.counters["ms_per_setup"] = total / static_cast<double>(state.iterations());
}

void BM_StoreTestSetUpCreatingTables(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) total += CreatedSetUp();
  state.counters["ms_per_setup"] = total / static_cast<double>(state.iterations());
}

BENCHMARK(BM_StoreTestSetUpFromCopy)->Iterations(20);
BENCHMARK(BM_StoreTestSetUpCreatingTables)->Iterations(5);

}  // namespace
}  // namespace zolvex::repository

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  double copy = 0, create = 0;
  for (int i = 0; i < 5; ++i) {
    copy += zolvex::repository::CopiedSetUp();
    create += zolvex::repository::CreatedSetUp();
  }
  std::printf("store test set-up: %.1f ms per copy, %.1f ms creating the tables (ratio %.2f)\n",
              copy / 5, create / 5, copy / create);
  return 0;
}
