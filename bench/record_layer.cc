// Inserting and reading back 100,000 task rows through the record layer and
// through hand-written prepared statements on the SQLite C API, in one run,
// with the same table and indexes, the same stored time text and one
// transaction per pass. Prints both rates and the record layer's cost over
// the raw API.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>

#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "base/testing/temp_dir.h"
#include "store/model/task_records.h"
#include "store/sqldb/query.h"
#include "store/sqldb/record.h"
#include "store/sqldb/schema.h"

namespace zolvex::sqldb {
namespace {

using model::Task;

constexpr int kRows = 100000;

// A task as admission writes it, with the columns a worker fills on a
// share of the rows, so NULL and set values both occur.
Task Make(int i) {
  Task t;
  // Starting at 1000000 keeps n seven digits wide for every i below kRows, so the ids share one
  // length: row 42 gets 1000042, and the last group of its id becomes 000001000042.
  std::string n = std::to_string(1000000 + i);
  t.id = "0197c0de-0000-7000-8000-00000" + n;
  t.user_id = "0197c0de-aaaa-7000-8000-000000000001";
  t.trace_id = "trace-" + n;
  t.request_id = "req-" + n;
  t.project_id = "proj-" + std::to_string(i % 50);
  if (i % 2) {
    t.client_operation_id = "op-" + n;
    t.client_operation_hash = std::string(64, 'c');
  }
  t.type = "zadavu_image";
  // Rows divisible by 3 are running, the same test that fills the lease below, so the running rows
  // are the ones holding a lease. Rows 0, 3, 6 up to 99999 make 33,334 of them.
  t.status = i % 3 ? "queued" : "running";
  t.stage = "等待队列调度";
  t.progress = i % 101;
  t.prompt = "a cat on a boat, golden hour, 35mm";
  t.provider = "openai";
  t.model = "gpt-image-1";
  t.logical_model_id = "lm-1";
  t.route_id = "route-1";
  t.channel_model_id = "cm-1";
  t.route_run = i % 2;
  t.input_json = R"({"prompt":"a cat on a boat","size":"1024x1024","n":1})";
  t.attempts = i % 3;
  t.created_at = FromUnixMillis(1760000000000 + i);
  t.updated_at = t.created_at;
  if (i % 3 == 0) {
    t.lease_owner = "worker-1";
    t.lease_expires_at = t.created_at + std::chrono::minutes(5);
    t.started_at = t.created_at + std::chrono::seconds(1);
  }
  return t;
}

struct Timing {
  double insert_s = 0, read_s = 0;
};

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

Timing RunRecordLayer(const std::vector<Task>& rows) {
  testing::TempDir dir;
  auto db = Db::Open((dir / "r.db").string());
  (void)(*db)->Exec("PRAGMA journal_mode = WAL");
  (void)(*db)->Exec("PRAGMA synchronous = NORMAL");
  (void)CreateTable(**db, Task::Table());
  Timing t;
  auto start = std::chrono::steady_clock::now();
  // The timed span is the entire Transact call, as BEGIN and COMMIT are timed in RunRaw.
  // ZX_RETURN_IF_ERROR leaves the lambda at the first insert that fails.
  Status inserted = Transact(**db, TxKind::kImmediate, [&](Conn& tx) -> Status {
    for (const Task& r : rows) ZX_RETURN_IF_ERROR(Insert(tx, r));
    return Ok();
  });
  t.insert_s = Since(start);
  if (!inserted) std::fprintf(stderr, "record layer insert: %s\n", inserted.error().Text().c_str());
  start = std::chrono::steady_clock::now();
  auto back = Query<Task>().All(**db);
  benchmark::DoNotOptimize(back);
  // Read before back is destroyed, so freeing the tasks is not counted, here or in RunRaw.
  t.read_s = Since(start);
  if (!back || back->size() != rows.size()) std::fprintf(stderr, "record layer read failed\n");
  return t;
}

// ---- The same by hand on the C API

constexpr const char* kInsertSql =
    "INSERT INTO tasks (creation_submission_id,id,user_id,trace_id,request_id,"
    "project_id,client_operation_id,client_operation_hash,type,status,stage,"
    "progress,prompt,operation,provider,model,logical_model_id,"
    "logical_model_revision_id,route_id,channel_model_id,route_run,"
    "provider_request_id,provider_cancel_status,provider_cancel_error,"
    "provider_cancel_attempts,provider_cancel_requested_at,provider_cancelled_at,"
    "provider_cancel_next_check_at,poll_stage,next_poll_at,lease_owner,"
    "lease_expires_at,input_json,result_json,text_draft,error,error_code,"
    "recovery_outcome,failure_diagnostics,attempts,started_at,completed_at,"
    "created_at,updated_at,workflow_source_cipher,nolt_usage_state,"
    "nolt_billing_state,nolt_reconcile_deadline,image_job_id)"
    " VALUES "
    "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?"
    ",?,?)";

// Lists the columns in the same order as kInsertSql. ReadTask relies on the positions, so moving a
// name here means renumbering there.
constexpr const char* kSelectSql =
    "SELECT creation_submission_id,id,user_id,trace_id,request_id,project_id,"
    "client_operation_id,client_operation_hash,type,status,stage,progress,prompt,"
    "operation,provider,model,logical_model_id,logical_model_revision_id,route_id,"
    "channel_model_id,route_run,provider_request_id,provider_cancel_status,"
    "provider_cancel_error,provider_cancel_attempts,provider_cancel_requested_at,"
    "provider_cancelled_at,provider_cancel_next_check_at,poll_stage,next_poll_at,"
    "lease_owner,lease_expires_at,input_json,result_json,text_draft,error,"
    "error_code,recovery_outcome,failure_diagnostics,attempts,started_at,"
    "completed_at,created_at,updated_at,workflow_source_cipher,nolt_usage_state,"
    "nolt_billing_state,nolt_reconcile_deadline,image_job_id FROM tasks";

// SQLITE_STATIC makes SQLite keep the pointer instead of copying, so s must stay alive and
// unchanged while it is bound. The strings belong to rows, which outlives the statement. An empty
// string binds as empty text, not NULL.
void BindText(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}
void BindText(sqlite3_stmt* st, int i, const std::optional<std::string>& s) {
  if (s) {
    BindText(st, i, *s);
  } else {
    // The NULL has to be bound explicitly, since sqlite3_reset keeps old bindings: with nothing
    // bound, row 2 would be stored with the client operation id of row 1.
    sqlite3_bind_null(st, i);
  }
}
// The text is a local that dies on return, hence SQLITE_TRANSIENT, which has SQLite take its own
// copy before the call ends.
void BindTime(sqlite3_stmt* st, int i, TimePoint t) {
  std::string text = FormatDbTime(t);
  sqlite3_bind_text(st, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}
void BindTime(sqlite3_stmt* st, int i, const std::optional<TimePoint>& t) {
  if (t) {
    BindTime(st, i, *t);
  } else {
    sqlite3_bind_null(st, i);
  }
}
// Stores the diagnostics as JSON text and an absent value as SQL NULL; Diagnostics reads both
// forms back.
void BindDiagnostics(sqlite3_stmt* st, int i,
                     const std::optional<model::TaskFailureDiagnostics>& d) {
  if (!d) {
    sqlite3_bind_null(st, i);
    return;
  }
  std::string text = WriteJson(json::value_from(*d));
  sqlite3_bind_text(st, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Binds all 49 parameters, numbered from 1 in the column order of kInsertSql, so nothing from the
// row before survives in the reused statement. A new column needs a name and a placeholder in the
// SQL, a bind here and a read in ReadTask.
void BindTask(sqlite3_stmt* st, const Task& t) {
  BindText(st, 1, t.creation_submission_id);
  BindText(st, 2, t.id);
  BindText(st, 3, t.user_id);
  BindText(st, 4, t.trace_id);
  BindText(st, 5, t.request_id);
  BindText(st, 6, t.project_id);
  BindText(st, 7, t.client_operation_id);
  BindText(st, 8, t.client_operation_hash);
  BindText(st, 9, t.type);
  BindText(st, 10, t.status);
  BindText(st, 11, t.stage);
  sqlite3_bind_int64(st, 12, t.progress);
  BindText(st, 13, t.prompt);
  BindText(st, 14, t.operation);
  BindText(st, 15, t.provider);
  BindText(st, 16, t.model);
  BindText(st, 17, t.logical_model_id);
  BindText(st, 18, t.logical_model_revision_id);
  BindText(st, 19, t.route_id);
  BindText(st, 20, t.channel_model_id);
  sqlite3_bind_int64(st, 21, t.route_run);
  BindText(st, 22, t.provider_request_id);
  BindText(st, 23, t.provider_cancel_status);
  BindText(st, 24, t.provider_cancel_error);
  sqlite3_bind_int64(st, 25, t.provider_cancel_attempts);
  BindTime(st, 26, t.provider_cancel_requested_at);
  BindTime(st, 27, t.provider_cancelled_at);
  BindTime(st, 28, t.provider_cancel_next_check_at);
  BindText(st, 29, t.poll_stage);
  BindTime(st, 30, t.next_poll_at);
  BindText(st, 31, t.lease_owner);
  BindTime(st, 32, t.lease_expires_at);
  BindText(st, 33, t.input_json);
  BindText(st, 34, t.result_json);
  BindText(st, 35, t.text_draft);
  BindText(st, 36, t.error);
  BindText(st, 37, t.error_code);
  BindText(st, 38, t.recovery_outcome);
  BindDiagnostics(st, 39, t.failure_diagnostics);
  sqlite3_bind_int64(st, 40, t.attempts);
  BindTime(st, 41, t.started_at);
  BindTime(st, 42, t.completed_at);
  BindTime(st, 43, t.created_at);
  BindTime(st, 44, t.updated_at);
  BindText(st, 45, t.workflow_source_cipher);
  BindText(st, 46, t.nolt_usage_state);
  BindText(st, 47, t.nolt_billing_state);
  BindText(st, 48, t.nolt_reconcile_deadline);
  BindText(st, 49, t.image_job_id);
}

// Borrows the column's bytes without copying; the view is dead after the next step, reset or
// finalize. The pointer is fetched before the length because sqlite3_column_text may convert the
// value, which can change its byte count. NULL comes back as an empty view.
std::string_view View(sqlite3_stmt* st, int c) {
  const unsigned char* p = sqlite3_column_text(st, c);
  return p ? std::string_view(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st, c))
           : std::string_view();
}
std::string Text(sqlite3_stmt* st, int c) { return std::string(View(st, c)); }
std::optional<std::string> OptText(sqlite3_stmt* st, int c) {
  // The type is checked first because Text turns NULL into an empty string, and absent and empty
  // would then look the same.
  if (sqlite3_column_type(st, c) == SQLITE_NULL) return std::nullopt;
  return Text(st, c);
}
TimePoint Time(sqlite3_stmt* st, int c) {
  std::string_view v = View(st, c);
  return v.empty() ? TimePoint{} : ParseTime(v).value_or(TimePoint{});
}
// Only NULL gives nullopt. Text that is present but empty or not parseable gives a set value
// holding the default TimePoint, because Time falls back to that.
std::optional<TimePoint> OptTime(sqlite3_stmt* st, int c) {
  if (sqlite3_column_type(st, c) == SQLITE_NULL) return std::nullopt;
  return Time(st, c);
}
// Returns nullopt alike for NULL, empty text, the JSON literal null, text that does not parse and
// JSON that does not fit the shape.
std::optional<model::TaskFailureDiagnostics> Diagnostics(sqlite3_stmt* st, int c) {
  std::string_view v = View(st, c);
  if (v.empty() || v == "null") return std::nullopt;
  auto doc = ParseJson(v);
  if (!doc) return std::nullopt;
  auto d = model::ShapeFromJson<model::TaskFailureDiagnostics>(*doc);
  return d ? std::optional(std::move(*d)) : std::nullopt;
}

// Columns count from 0 while BindTask's parameters count from 1, so column c holds parameter c +
// 1: progress is bound as 12 and read as 11. Text fields are copied out, which lets the task
// outlive the step that produced it.
void ReadTask(sqlite3_stmt* st, Task& t) {
  t.creation_submission_id = OptText(st, 0);
  t.id = Text(st, 1);
  t.user_id = Text(st, 2);
  t.trace_id = Text(st, 3);
  t.request_id = Text(st, 4);
  t.project_id = Text(st, 5);
  t.client_operation_id = OptText(st, 6);
  t.client_operation_hash = Text(st, 7);
  t.type = Text(st, 8);
  t.status = Text(st, 9);
  t.stage = Text(st, 10);
  t.progress = static_cast<int>(sqlite3_column_int64(st, 11));
  t.prompt = Text(st, 12);
  t.operation = Text(st, 13);
  t.provider = Text(st, 14);
  t.model = Text(st, 15);
  t.logical_model_id = Text(st, 16);
  t.logical_model_revision_id = Text(st, 17);
  t.route_id = Text(st, 18);
  t.channel_model_id = Text(st, 19);
  t.route_run = static_cast<int>(sqlite3_column_int64(st, 20));
  t.provider_request_id = Text(st, 21);
  t.provider_cancel_status = Text(st, 22);
  t.provider_cancel_error = Text(st, 23);
  t.provider_cancel_attempts = static_cast<int>(sqlite3_column_int64(st, 24));
  t.provider_cancel_requested_at = OptTime(st, 25);
  t.provider_cancelled_at = OptTime(st, 26);
  t.provider_cancel_next_check_at = OptTime(st, 27);
  t.poll_stage = Text(st, 28);
  t.next_poll_at = OptTime(st, 29);
  t.lease_owner = Text(st, 30);
  t.lease_expires_at = OptTime(st, 31);
  t.input_json = Text(st, 32);
  t.result_json = Text(st, 33);
  t.text_draft = Text(st, 34);
  t.error = Text(st, 35);
  t.error_code = Text(st, 36);
  t.recovery_outcome = OptText(st, 37);
  t.failure_diagnostics = Diagnostics(st, 38);
  t.attempts = static_cast<int>(sqlite3_column_int64(st, 39));
  t.started_at = OptTime(st, 40);
  t.completed_at = OptTime(st, 41);
  t.created_at = Time(st, 42);
  t.updated_at = Time(st, 43);
  t.workflow_source_cipher = Text(st, 44);
  t.nolt_usage_state = OptText(st, 45);
  t.nolt_billing_state = OptText(st, 46);
  t.nolt_reconcile_deadline = OptText(st, 47);
  t.image_job_id = Text(st, 48);
}

// The raw counterpart of RunRecordLayer with the same split: the setup is untimed, then one write
// transaction and one full read are timed separately.
Timing RunRaw(const std::vector<Task>& rows) {
  testing::TempDir dir;
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir / "raw.db").c_str(), &db,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  // The same table and indexes as the record layer's, so both pay the same
  // index upkeep.
  sqlite3_exec(db, CreateTableSql(Task::Table()).c_str(), nullptr, nullptr, nullptr);
  for (const IndexDef& index : Task::Table().indexes()) {
    sqlite3_exec(db, CreateIndexSql(Task::Table(), index).c_str(), nullptr, nullptr, nullptr);
  }
  Timing t;
  auto start = std::chrono::steady_clock::now();
  // Takes the write lock at once instead of at the first insert. The prepare and the commit fall
  // inside the timed span too.
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, kInsertSql, -1, &ins, nullptr);
  for (const Task& r : rows) {
    BindTask(ins, r);
    if (sqlite3_step(ins) != SQLITE_DONE)
      std::fprintf(stderr, "raw insert: %s\n", sqlite3_errmsg(db));
    // A stepped statement must be reset before it takes new bindings, otherwise the binds for the
    // next row return SQLITE_MISUSE.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  t.insert_s = Since(start);

  start = std::chrono::steady_clock::now();
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, kSelectSql, -1, &sel, nullptr);
  // Starts without a reserve, so the vector's growth is part of the read time. emplace_back
  // returns the new element and ReadTask fills it in place.
  std::vector<Task> back;
  while (sqlite3_step(sel) == SQLITE_ROW) ReadTask(sel, back.emplace_back());
  sqlite3_finalize(sel);
  benchmark::DoNotOptimize(back);
  t.read_s = Since(start);
  if (back.size() != rows.size()) std::fprintf(stderr, "raw read failed\n");
  sqlite3_close_v2(db);
  return t;
}

// Builds the rows once, then sums the timings of the passes. The rates come from those sums, not
// from the benchmark library's own clock, which also covers the setup.
void BM_InsertAndRead(benchmark::State& state) {
  std::vector<Task> rows;
  rows.reserve(kRows);
  for (int i = 0; i < kRows; ++i) rows.push_back(Make(i));
  Timing layer{}, raw{};
  int passes = 0;
  for (auto _ : state) {
    // Alternate which goes first, so neither always meets a warm cache.
    Timing r, l;
    // With six iterations, passes 0, 2 and 4 run the raw side first and 1, 3 and 5 the record
    // layer, three each.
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
  // Rows handled over all passes divided by their summed time: six passes totalling 3 s give
  // 600000 / 3 = 200,000 rows/s. passes is captured by reference, so the lambda must be called
  // after the loop.
  auto rate = [&](double s) { return kRows * passes / s; };
  std::printf("insert: record layer %.0f rows/s, raw C API %.0f rows/s, cost %+.1f%%\n",
              rate(layer.insert_s), rate(raw.insert_s), (layer.insert_s / raw.insert_s - 1) * 100);
  std::printf("read:   record layer %.0f rows/s, raw C API %.0f rows/s, cost %+.1f%%\n",
              rate(layer.read_s), rate(raw.read_s), (layer.read_s / raw.read_s - 1) * 100);
  state.counters["insert_ratio"] = layer.insert_s / raw.insert_s;
  state.counters["read_ratio"] = layer.read_s / raw.read_s;
}
// The fixed count keeps the library from searching for one by calling the function repeatedly, and
// an even number keeps the alternation balanced.
BENCHMARK(BM_InsertAndRead)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::sqldb

BENCHMARK_MAIN();
