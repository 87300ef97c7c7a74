// The start-up path on a database that is already at the current schema:
// opening the workspace file with its settings, reading the version and the
// ledger and running the full schema check, once through the migration
// entry point (automatic migration on) and once through the check alone
// (automatic migration off). Each is timed next to a bare sqlite3_open_v2
// plus one SELECT on the same file and printed as a ratio to it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>

#include "base/testing/temp_dir.h"
#include "store/database/migrate.h"
#include "store/database/open.h"
#include "store/database/schema_check.h"

namespace zolvex::database {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 200;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double BareOpen(const std::string& file) {
  auto start = Clock::now();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "bare open failed\n");
  }
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT max(version) FROM local_schema_migrations", -1, &stmt, nullptr);
  if (sqlite3_step(stmt) != SQLITE_ROW) std::fprintf(stderr, "bare select failed\n");
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return Seconds(start);
}

double StartUp(const std::filesystem::path& dir, bool migrate) {
  auto start = Clock::now();
  auto db = Open("", "", dir, nullptr);
  if (!db) std::fprintf(stderr, "open failed: %s\n", db.error().Text().c_str());
  Status s = migrate ? MigrateLocalSchema(**db) : RequireLocalSchema(**db);
  if (!s) std::fprintf(stderr, "start-up failed: %s\n", s.error().Text().c_str());
  (void)(*db)->Close();
  return Seconds(start);
}

void BM_StartUpOnCurrentSchema(benchmark::State& state) {
  testing::TempDir tmp;
  {
    auto db = Open("", "", tmp.path(), nullptr);
    if (!db || !MigrateLocalSchema(**db)) std::fprintf(stderr, "setup failed\n");
  }
  const std::string file = (tmp.path() / kDatabaseFileName).string();
  double bare = 0, migrate = 0, check = 0;
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      bare += BareOpen(file);
      migrate += StartUp(tmp.path(), true);
      check += StartUp(tmp.path(), false);
      ++n;
    }
  }
  auto ms = [&](double s) { return s / n * 1e3; };
  std::printf("bare sqlite3_open_v2 + one SELECT:      %.3f ms\n", ms(bare));
  std::printf("open + migrate entry (ledger + check):  %.3f ms, %.1fx the bare open\n", ms(migrate),
              migrate / bare);
  std::printf("open + schema check only:               %.3f ms, %.1fx the bare open\n", ms(check),
              check / bare);
  state.counters["migrate_ms"] = ms(migrate);
  state.counters["check_ms"] = ms(check);
  state.counters["bare_ms"] = ms(bare);
  state.counters["migrate_ratio"] = migrate / bare;
  state.counters["check_ratio"] = check / bare;
}
BENCHMARK(BM_StartUpOnCurrentSchema)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::database

BENCHMARK_MAIN();
