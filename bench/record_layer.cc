// Inserting and reading back 100,000 rows through the record layer and
// through hand-written prepared statements on the SQLite C API, in one run,
// with the same columns, the same stored time text and one transaction per
// pass. Prints both rates and the record layer's cost over the raw API.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>

#include "kernel/time_text.h"
#include "sqldb/query.h"
#include "sqldb/record.h"
#include "sqldb/schema.h"
#include "testing/temp_dir.h"

namespace zolvex::sqldb {
namespace {

constexpr int kRows = 100000;

struct Row {
  std::string id;
  std::string user_id;
  std::string type;
  std::string status;
  std::string input_json;
  int attempts = 0;
  int64_t progress = 0;
  bool cancel_requested = false;
  std::optional<std::string> client_operation_id;
  TimePoint created_at{};
  TimePoint updated_at{};
  std::optional<TimePoint> lease_expires_at;
  static const TableDef& Table() {
    static const TableDef t = Define<Row>(
        "rows", {
                    Col<&Row::id>("id", "id").PrimaryKey(),
                    Col<&Row::user_id>("user_id", "userId"),
                    Col<&Row::type>("type", "type"),
                    Col<&Row::status>("status", "status"),
                    Col<&Row::input_json>("input_json", "inputJson"),
                    Col<&Row::attempts>("attempts", "attempts"),
                    Col<&Row::progress>("progress", "progress"),
                    Col<&Row::cancel_requested>("cancel_requested", "cancelRequested"),
                    Col<&Row::client_operation_id>("client_operation_id", "clientOperationId"),
                    Col<&Row::created_at>("created_at", "createdAt"),
                    Col<&Row::updated_at>("updated_at", "updatedAt"),
                    Col<&Row::lease_expires_at>("lease_expires_at", kNoJson),
                });
    return t;
  }
};

Row Make(int i) {
  Row r;
  r.id = "task_" + std::to_string(1000000 + i);
  r.user_id = "0123456789abcdef0123456789abcdef";
  r.type = "zadavu_image";
  r.status = "queued";
  r.input_json = R"({"prompt":"a cat on a boat","size":"1024x1024","n":1})";
  r.attempts = i % 3;
  r.progress = i;
  r.cancel_requested = i % 2;
  if (i % 2) r.client_operation_id = "op-" + std::to_string(i);
  r.created_at = FromUnixMillis(1760000000000 + i);
  r.updated_at = r.created_at;
  return r;
}

struct Timing {
  double insert_s = 0, read_s = 0;
};

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

Timing RunRecordLayer(const std::vector<Row>& rows) {
  testing::TempDir dir;
  auto db = Db::Open((dir / "r.db").string());
  (void)(*db)->Exec("PRAGMA journal_mode = WAL");
  (void)(*db)->Exec("PRAGMA synchronous = NORMAL");
  (void)CreateTable(**db, Row::Table());
  Timing t;
  auto start = std::chrono::steady_clock::now();
  (void)Transact(**db, TxKind::kImmediate, [&](Conn& tx) -> Status {
    for (const Row& r : rows) ZX_RETURN_IF_ERROR(Insert(tx, r));
    return Ok();
  });
  t.insert_s = Since(start);
  start = std::chrono::steady_clock::now();
  auto back = Query<Row>().All(**db);
  benchmark::DoNotOptimize(back);
  t.read_s = Since(start);
  if (!back || back->size() != rows.size()) std::fprintf(stderr, "record layer read failed\n");
  return t;
}

void BindRow(sqlite3_stmt* st, const Row& r) {
  std::string created = FormatDbTime(r.created_at), updated = FormatDbTime(r.updated_at);
  sqlite3_bind_text(st, 1, r.id.data(), r.id.size(), SQLITE_STATIC);
  sqlite3_bind_text(st, 2, r.user_id.data(), r.user_id.size(), SQLITE_STATIC);
  sqlite3_bind_text(st, 3, r.type.data(), r.type.size(), SQLITE_STATIC);
  sqlite3_bind_text(st, 4, r.status.data(), r.status.size(), SQLITE_STATIC);
  sqlite3_bind_text(st, 5, r.input_json.data(), r.input_json.size(), SQLITE_STATIC);
  sqlite3_bind_int64(st, 6, r.attempts);
  sqlite3_bind_int64(st, 7, r.progress);
  sqlite3_bind_int64(st, 8, r.cancel_requested);
  if (r.client_operation_id) {
    sqlite3_bind_text(st, 9, r.client_operation_id->data(), r.client_operation_id->size(),
                      SQLITE_STATIC);
  } else {
    sqlite3_bind_null(st, 9);
  }
  sqlite3_bind_text(st, 10, created.data(), created.size(), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 11, updated.data(), updated.size(), SQLITE_TRANSIENT);
  if (r.lease_expires_at) {
    std::string lease = FormatDbTime(*r.lease_expires_at);
    sqlite3_bind_text(st, 12, lease.data(), lease.size(), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(st, 12);
  }
}

std::string_view Text(sqlite3_stmt* st, int c) {
  const unsigned char* p = sqlite3_column_text(st, c);
  return p ? std::string_view(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st, c))
           : std::string_view();
}

Timing RunRaw(const std::vector<Row>& rows) {
  testing::TempDir dir;
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir / "raw.db").c_str(), &db,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, CreateTableSql(Row::Table()).c_str(), nullptr, nullptr, nullptr);
  Timing t;
  auto start = std::chrono::steady_clock::now();
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO rows (id,user_id,type,status,input_json,attempts,progress,"
                     "cancel_requested,client_operation_id,created_at,updated_at,lease_expires_at)"
                     " VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                     -1, &ins, nullptr);
  for (const Row& r : rows) {
    BindRow(ins, r);
    if (sqlite3_step(ins) != SQLITE_DONE) std::fprintf(stderr, "raw insert failed\n");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  t.insert_s = Since(start);

  start = std::chrono::steady_clock::now();
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id,user_id,type,status,input_json,attempts,progress,cancel_requested,"
                     "client_operation_id,created_at,updated_at,lease_expires_at FROM rows",
                     -1, &sel, nullptr);
  std::vector<Row> back;
  while (sqlite3_step(sel) == SQLITE_ROW) {
    Row& r = back.emplace_back();
    r.id = Text(sel, 0);
    r.user_id = Text(sel, 1);
    r.type = Text(sel, 2);
    r.status = Text(sel, 3);
    r.input_json = Text(sel, 4);
    r.attempts = static_cast<int>(sqlite3_column_int64(sel, 5));
    r.progress = sqlite3_column_int64(sel, 6);
    r.cancel_requested = sqlite3_column_int64(sel, 7) != 0;
    if (sqlite3_column_type(sel, 8) != SQLITE_NULL)
      r.client_operation_id = std::string(Text(sel, 8));
    r.created_at = ParseTime(Text(sel, 9)).value_or(TimePoint{});
    r.updated_at = ParseTime(Text(sel, 10)).value_or(TimePoint{});
    if (sqlite3_column_type(sel, 11) != SQLITE_NULL) {
      r.lease_expires_at = ParseTime(Text(sel, 11)).value_or(TimePoint{});
    }
  }
  sqlite3_finalize(sel);
  benchmark::DoNotOptimize(back);
  t.read_s = Since(start);
  sqlite3_close_v2(db);
  return t;
}

void BM_InsertAndRead(benchmark::State& state) {
  std::vector<Row> rows;
  rows.reserve(kRows);
  for (int i = 0; i < kRows; ++i) rows.push_back(Make(i));
  Timing layer{}, raw{};
  int passes = 0;
  for (auto _ : state) {
    // Alternate which goes first, so neither always meets a warm cache.
    Timing r, l;
    if (passes % 2 == 0) {
      r = RunRaw(rows);
      l = RunRecordLayer(rows);
    } else {
      l = RunRecordLayer(rows);
      r = RunRaw(rows);
    }
    raw.insert_s += r.insert_s;
    raw.read_s += r.read_s;
    layer.insert_s += l.insert_s;
    layer.read_s += l.read_s;
    ++passes;
  }
  auto rate = [&](double s) { return kRows * passes / s; };
  std::printf("insert: record layer %.0f rows/s, raw C API %.0f rows/s, cost %+.1f%%\n",
              rate(layer.insert_s), rate(raw.insert_s), (layer.insert_s / raw.insert_s - 1) * 100);
  std::printf("read:   record layer %.0f rows/s, raw C API %.0f rows/s, cost %+.1f%%\n",
              rate(layer.read_s), rate(raw.read_s), (layer.read_s / raw.read_s - 1) * 100);
  state.counters["insert_ratio"] = layer.insert_s / raw.insert_s;
  state.counters["read_ratio"] = layer.read_s / raw.read_s;
}
BENCHMARK(BM_InsertAndRead)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::sqldb

BENCHMARK_MAIN();
