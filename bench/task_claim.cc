// The task queue on a workspace file of 200,000 tasks of which 95% are
// finished: the median time of one ClaimNextTask, with the query plan of
// the claim's select, and the rate of task admissions (one immediate
// transaction each, with the replay look-up, the input check and the
// active count) next to raw SQLite inserts of the same rows, each in its
// own immediate transaction, in the same run and on the same file settings.
//
// And the dispatcher's claim on 50,000 tasks (95% finished): ClaimNextTask
// with its writes (the immediate transaction, the indexed select, the
// lease update and the read-back) next to the bare indexed select of the
// same row through the C API, taken just before each claim, as the ratio
// of their medians. It runs twice: on the program's own file settings, and
// with temporary tables in memory, because the claim's lapsed-lease branch
// sorts through a temporary B-tree and SQLite opens a temporary file for it
// each time, which then costs more than everything else of the select.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/kernel/time_text.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "raw_sqlite.h"
#include "store/database/open.h"
#include "store/model/all_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/tasks/task_admission.h"
#include "store/repository/tasks/task_queue.h"
#include "store/sqldb/record.h"
#include "store/sqldb/schema.h"

namespace zolvex::repository {
namespace {

using namespace std::chrono_literals;

constexpr int kTasks = 200000;
constexpr int kClaims = 2000;
constexpr int kAdmissions = 5000;
constexpr int kUsers = 100;

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Workspace {
  testing::TempDir dir;
  std::unique_ptr<sqldb::Db> db;
  testing::FakeClock clock;
  Repository repo;

  Workspace() {
    auto opened = database::Open("", "", dir.path(), nullptr);
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().Text().c_str());
      std::abort();
    }
    db = std::move(*opened);
    for (const sqldb::TableDef* t : model::AllTables()) (void)sqldb::CreateTable(*db, *t);
    repo = Repository::New(db.get(), clock);
  }
};

model::Task MakeTask(int i, TimePoint base) {
  static constexpr std::string_view kStatuses[] = {"succeeded", "failed", "cancelled"};
  model::Task t;
  t.id = "task_" + std::to_string(1000000 + i);
  t.user_id = "user_" + std::to_string(i % kUsers);
  t.type = "zadavu_image";
  t.status = i % 20 == 0 ? "queued" : std::string(kStatuses[i % 3]);
  t.stage = "等待队列调度";
  t.progress = 5;
  t.input_json = R"({"prompt":"a cat on a boat","size":"1024x1024","n":1})";
  t.client_operation_id = "op-" + std::to_string(i);
  t.created_at = base + std::chrono::milliseconds(i);
  t.updated_at = t.created_at;
  return t;
}

void PrintPlan(sqldb::Db& db) {
  std::string sql = "EXPLAIN QUERY PLAN ";
  sql += ClaimNextTaskSelectSql();
  auto rows = db.QueryRows(sql, {FormatDbTime(TimePoint{})});
  if (!rows) {
    std::printf("plan failed: %s\n", rows.error().Text().c_str());
    return;
  }
  std::printf("EXPLAIN QUERY PLAN of the claim:\n");
  for (const auto& row : rows->rows) std::printf("  %s\n", row.back().AsText().c_str());
}

// Median seconds of one claim.
double MeasureClaims() {
  Workspace ws;
  const TimePoint base = ws.clock.Now() - 24h;
  (void)ws.repo.Transaction([&](const Repository& tx) -> Status {
    for (int i = 0; i < kTasks; ++i) {
      model::Task t = MakeTask(i, base);
      ZX_RETURN_IF_ERROR(Create(tx, t));
    }
    return Ok();
  });
  (void)ws.db->Exec("ANALYZE");
  PrintPlan(*ws.db);
  std::vector<double> times;
  times.reserve(kClaims);
  for (int i = 0; i < kClaims; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto got = ClaimNextTask(ws.repo, "worker-1", 45s);
    times.push_back(Since(start));
    if (!got || !got->has_value()) {
      std::fprintf(stderr, "claim %d found nothing\n", i);
      break;
    }
  }
  std::sort(times.begin(), times.end());
  return times.empty() ? 0 : times[times.size() / 2];
}

double MeasureAdmissions() {
  Workspace ws;
  const TimePoint base = ws.clock.Now();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kAdmissions; ++i) {
    model::Task t = MakeTask(i, base);
    t.status = "queued";
    if (!CreateTaskWithActiveLimit(ws.repo, t, kAdmissions)) {
      std::fprintf(stderr, "admission %d failed\n", i);
      break;
    }
  }
  return kAdmissions / Since(start);
}

double MeasureRawInserts() {
  Workspace ws;
  const sqldb::TableDef& table = model::Task::Table();
  const TimePoint base = ws.clock.Now();
  // The rows' bound values are made before the clock starts: the raw side
  // pays only for SQLite.
  std::vector<std::vector<sqldb::Value>> rows;
  rows.reserve(kAdmissions);
  for (int i = 0; i < kAdmissions; ++i) {
    model::Task t = MakeTask(i, base);
    t.status = "queued";
    std::vector<sqldb::Value>& values = rows.emplace_back();
    for (const sqldb::Column& c : table.columns()) values.push_back(c.ops->to_value(c.Field(&t)));
  }
  auto session = ws.db->Acquire();
  sqlite3* db = session->native();
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, table.insert_sql().c_str(), -1, &ins, nullptr);
  auto start = std::chrono::steady_clock::now();
  for (const auto& values : rows) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (size_t c = 0; c < values.size(); ++c)
      bench::BindValue(ins, static_cast<int>(c + 1), values[c]);
    if (sqlite3_step(ins) != SQLITE_DONE) std::fprintf(stderr, "raw insert failed\n");
    sqlite3_reset(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double rate = kAdmissions / Since(start);
  sqlite3_finalize(ins);
  return rate;
}

constexpr int kClaimRows = 50000;
constexpr int kClaimRounds = 2000;

struct ClaimAgainstSelect {
  double claim_median = 0;
  double select_median = 0;
};

ClaimAgainstSelect MeasureClaimAgainstSelect(bool temp_in_memory) {
  Workspace ws;
  const TimePoint base = ws.clock.Now() - 24h;
  (void)ws.repo.Transaction([&](const Repository& tx) -> Status {
    for (int i = 0; i < kClaimRows; ++i) {
      model::Task t = MakeTask(i, base);
      ZX_RETURN_IF_ERROR(Create(tx, t));
    }
    return Ok();
  });
  (void)ws.db->Exec("ANALYZE");
  if (temp_in_memory) (void)ws.db->Exec("PRAGMA temp_store = MEMORY");
  const std::string sql(ClaimNextTaskSelectSql());
  const std::string now = FormatDbTime(ws.clock.Now());
  std::vector<double> claims, selects;
  claims.reserve(kClaimRounds);
  selects.reserve(kClaimRounds);
  for (int i = 0; i < kClaimRounds; ++i) {
    {
      auto session = ws.db->Acquire();
      sqlite3* db = session->native();
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
      sqlite3_bind_text64(st, 1, now.data(), now.size(), SQLITE_STATIC, SQLITE_UTF8);
      auto start = std::chrono::steady_clock::now();
      const bool row = sqlite3_step(st) == SQLITE_ROW;
      selects.push_back(Since(start));
      sqlite3_finalize(st);
      if (!row) break;
    }
    auto start = std::chrono::steady_clock::now();
    auto got = ClaimNextTask(ws.repo, "worker-1", 45s);
    claims.push_back(Since(start));
    if (!got || !got->has_value()) {
      std::fprintf(stderr, "claim %d found nothing\n", i);
      break;
    }
  }
  std::sort(claims.begin(), claims.end());
  std::sort(selects.begin(), selects.end());
  ClaimAgainstSelect out;
  if (!claims.empty()) out.claim_median = claims[claims.size() / 2];
  if (!selects.empty()) out.select_median = selects[selects.size() / 2];
  return out;
}

void BM_ClaimAgainstSelect(benchmark::State& state) {
  ClaimAgainstSelect file, memory;
  for (auto _ : state) {
    file = MeasureClaimAgainstSelect(false);
    memory = MeasureClaimAgainstSelect(true);
  }
  auto ratio = [](const ClaimAgainstSelect& m) {
    return m.select_median > 0 ? m.claim_median / m.select_median : 0;
  };
  state.counters["claim_median_us"] = file.claim_median * 1e6;
  state.counters["select_median_us"] = file.select_median * 1e6;
  state.counters["claim_over_select"] = ratio(file);
  state.counters["memory_temp_claim_over_select"] = ratio(memory);
  for (const auto& [label, m] : {std::pair{"the program's file settings", file},
                                 std::pair{"temporary tables in memory", memory}}) {
    std::printf(
        "ClaimNextTask with its writes over %d tasks (95%% finished), %s: median %.1f us; the "
        "bare indexed select of the same row: median %.1f us; claim/select = %.2f (target at "
        "most 3)\n",
        kClaimRows, label, m.claim_median * 1e6, m.select_median * 1e6, ratio(m));
  }
}
BENCHMARK(BM_ClaimAgainstSelect)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TaskQueue(benchmark::State& state) {
  double claim = 0, admit = 0, raw = 0;
  for (auto _ : state) {
    claim = MeasureClaims();
    raw = MeasureRawInserts();
    admit = MeasureAdmissions();
  }
  state.counters["claim_median_us"] = claim * 1e6;
  state.counters["admissions_per_s"] = admit;
  state.counters["raw_inserts_per_s"] = raw;
  std::printf(
      "ClaimNextTask over %d tasks (95%% finished): median %.1f us over %d claims\n"
      "admissions: %.0f/s, raw immediate inserts: %.0f/s, admission/raw = %.2f\n",
      kTasks, claim * 1e6, kClaims, admit, raw, raw > 0 ? admit / raw : 0.0);
}
BENCHMARK(BM_TaskQueue)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::repository

BENCHMARK_MAIN();
