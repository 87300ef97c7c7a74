// The cost of finding where resources are still referenced.
//
// 1. One reference snapshot of 20 resources for a user whose workspace file
//    holds 2,000 canvases of 1 MiB each and 100,000 tasks. The canvases
//    name many other resources by storage key, file route and bare id, so
//    the byte pre-check runs over every byte, and one canvas in twenty
//    carries \u escapes, so those are decoded in full. Five of the searched
//    resources are named only by late tasks and the other fifteen by
//    nothing, so the scan reads everything. Printed: the time of one
//    snapshot and its peak memory above the resident size just before it,
//    next to a plain read of the same columns (every canvas document and
//    every task input and result of the user) through the sqlite3 C API on
//    the same file.
// 2. The byte pre-check over an 8 MiB canvas-like document that names
//    other resources only, without escapes, in MB/s, next to memmem
//    finding every "resource:" in the same bytes.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "bench_stats.h"
#include "proc_status.h"
#include "raw_sqlite.h"
#include "store/database/migrate.h"
#include "store/database/open.h"
#include "store/locator/locators.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/resources/resource_reference_snapshot.h"
#include "store/sqldb/record.h"

namespace zolvex::repository {
namespace {

constexpr char kUser[] = "u1";
constexpr int kCanvases = 2000;
constexpr size_t kCanvasBytes = size_t{1} << 20;
constexpr int kTasks = 100000;
constexpr int kSearched = 20;
constexpr int kReferencedByTasks = 5;
// Distinct canvas documents; canvas i stores variant i % kVariants.
constexpr int kVariants = 40;
// Variants whose index is a multiple of this carry \u escapes.
constexpr int kEscapedEvery = 20;
// Other resources the documents name, cycled through.
constexpr uint64_t kOtherResources = 50000;
constexpr size_t kPrecheckBytes = size_t{8} << 20;
constexpr int kRuns = 3;

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Die(const char* what, const std::string& why = {}) {
  std::fprintf(stderr, "%s%s%s\n", what, why.empty() ? "" : ": ", why.c_str());
  std::abort();
}

uint64_t SplitMix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A resource id in the workspace's own form (32 hex digits), the same for
// the same n in every run.
std::string ResourceIdFor(uint64_t n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016" PRIx64 "%016" PRIx64, SplitMix(2 * n), SplitMix(2 * n + 1));
  return buf;
}

std::vector<std::string> SearchedIds() {
  std::vector<std::string> ids;
  for (int k = 0; k < kSearched; ++k) ids.push_back(ResourceIdFor(1'000'000'000 + k));
  return ids;
}

// One canvas node; every fourth kind names no resource.
void AppendNode(std::string& doc, int node, bool escaped, uint64_t& next) {
  auto other = [&] { return ResourceIdFor(next++ % kOtherResources); };
  const std::string label =
      escaped ? "\\u955c\\u5934 " + std::to_string(node) : "镜头 " + std::to_string(node);
  doc += R"({"id":"node-)" + std::to_string(node) + R"(","position":{"x":)" +
         std::to_string(node % 97 * 320) + R"(.5,"y":)" + std::to_string(node / 97 * 240) +
         R"(},"size":{"width":512,"height":288},"data":{"label":")" + label + '"';
  switch (node % 4) {
    case 0: {
      const std::string id = other();
      doc += R"(,"type":"image","imageUrl":"resource:)" + id +
             R"(","thumbnailUrl":"/api/resources/)" + id +
             R"(/file?w=256","model":"image-pro","seed":)" + std::to_string(node * 7919);
      break;
    }
    case 1:
      doc += R"(,"type":"video","videoUrl":"/api/resources/)" + other() +
             R"(/file","coverUrl":"resource:)" + other() + R"(","duration":5.0,"fps":24)";
      break;
    case 2:
      doc += R"(,"type":"text","text":"雨夜的街道，霓虹灯倒映在积水里；主角撑伞走过镜头，)"
             R"(远处传来列车声。Rainy night street, neon reflected in puddles, slow dolly in.")";
      break;
    default:
      doc += R"(,"type":"reference","resourceId":")" + other() + R"(","referenceResourceIds":[")" +
             other() + R"(",")" + other() + R"("],"weight":0.75)";
      break;
  }
  doc += "}}";
}

// A canvas document of exactly `bytes` bytes.
std::string CanvasDocument(size_t bytes, bool escaped, uint64_t& next) {
  constexpr size_t kTail = 32 * 1024;
  std::string doc = R"({"version":3,"viewport":{"x":0,"y":0,"zoom":1},"nodes":[)";
  doc.reserve(bytes);
  int nodes = 0;
  while (doc.size() < bytes - kTail) {
    if (nodes > 0) doc += ',';
    AppendNode(doc, nodes++, escaped, next);
  }
  doc += R"(],"edges":[)";
  for (int e = 0; e + 1 < std::min(nodes, 200); ++e) {
    if (e > 0) doc += ',';
    doc += R"({"id":"edge-)" + std::to_string(e) + R"(","source":"node-)" + std::to_string(e) +
           R"(","target":"node-)" + std::to_string(e + 1) + R"("})";
  }
  doc += R"(],"notes":")";
  doc.append(bytes - doc.size() - 2, ' ');
  doc += "\"}";
  return doc;
}

std::string TaskId(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "task_%07d", i);
  return buf;
}

model::Task MakeTask(int i, TimePoint base, const std::vector<std::string>& searched) {
  static constexpr std::string_view kFinished[] = {
      "succeeded", "succeeded", "succeeded", "succeeded", "succeeded",
      "succeeded", "succeeded", "succeeded", "failed",    "cancelled"};
  model::Task t;
  t.id = TaskId(i);
  t.user_id = kUser;
  t.type = i % 3 == 0 ? "zadavu_video" : "zadavu_image";
  t.status = i >= kTasks - 50 ? (i % 2 ? "running" : "queued") : std::string(kFinished[i % 10]);
  t.stage = "等待队列调度";
  t.progress = t.status == "succeeded" ? 100 : 5;
  t.prompt = "镜头 " + std::to_string(i % 500) + "：雨夜街头，霓虹灯倒映在积水中";
  const std::string own = ResourceIdFor(kOtherResources + i);
  std::string refs;
  // Most tasks were started from canvas material.
  if (i % 5 < 3) refs = "\"resource:" + ResourceIdFor(SplitMix(i) % kOtherResources) + '"';
  // The searched resources that are named at all are named by late tasks.
  for (int k = 0; k < kReferencedByTasks; ++k) {
    if (i == kTasks - 1 - 37 * k) {
      if (!refs.empty()) refs += ',';
      refs += "\"resource:" + searched[k] + '"';
    }
  }
  t.input_json = R"({"prompt":")" + t.prompt + R"(","size":"1024x1024","n":1)";
  if (!refs.empty()) t.input_json += R"(,"referenceUrls":[)" + refs + "]";
  t.input_json += "}";
  if (t.status == "succeeded") {
    t.result_json = R"({"images":[{"url":"/api/resources/)" + own +
                    R"(/file","storageKey":"resource:)" + own +
                    R"(","width":1024,"height":1024,"mime":"image/png"}]})";
  } else if (t.status == "failed") {
    t.error = "上游服务返回错误";
  }
  t.created_at = base + std::chrono::seconds(i);
  t.updated_at = t.created_at;
  return t;
}

// Inserts one record through a prepared statement of its table's insert.
template <typename T>
void InsertRow(sqlite3* db, sqlite3_stmt* st, const T& row) {
  std::vector<sqldb::Value> values;
  for (const sqldb::Column& c : T::Table().columns())
    values.push_back(c.ops->to_value(c.Field(&row)));
  for (size_t c = 0; c < values.size(); ++c)
    bench::BindValue(st, static_cast<int>(c + 1), values[c]);
  if (sqlite3_step(st) != SQLITE_DONE) Die("fixture insert", sqlite3_errmsg(db));
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
}

sqlite3_stmt* Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    Die("prepare", sqlite3_errmsg(db));
  }
  return st;
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Die(sql, sqlite3_errmsg(db));
}

// Whether the SQL prefilter of the task scan keeps a document.
bool PassesPrefilter(std::string_view doc) {
  for (std::string_view needle :
       {"resource:", "/api/resources/", "resourceId", "ResourceId", "\\u", "\\/"}) {
    if (doc.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

struct Workspace {
  testing::TempDir dir;
  testing::FakeClock clock;
  std::unique_ptr<sqldb::Db> db;
  Repository repo;
  // How many stored canvases the byte pre-check lets through to the
  // decoder, and how many tasks the SQL prefilter lets through.
  int decoded_canvases = 0;
  int prefiltered_tasks = 0;

  Workspace() {
    auto opened = database::Open("", "", dir.path(), nullptr);
    if (!opened) Die("open", opened.error().Text());
    db = std::move(*opened);
    if (Status s = database::MigrateLocalSchema(*db); !s) Die("migrate", s.error().Text());
    repo = Repository::New(db.get(), clock);
    repo.SetSingleProcess(true);
  }

  // One transaction of prepared inserts.
  void Fill() {
    const std::vector<std::string> searched = SearchedIds();
    const locator::IDSet targets(searched.begin(), searched.end());
    std::vector<std::string> variants;
    uint64_t next = 0;
    for (int v = 0; v < kVariants; ++v) {
      variants.push_back(CanvasDocument(kCanvasBytes, v % kEscapedEvery == 0, next));
    }
    auto session = db->Acquire();
    if (!session) Die("acquire", session.error().Text());
    sqlite3* raw = session->native();
    // The fixture is written once, straight into the file; the workspace's
    // own settings are back before anything is measured.
    Exec(raw, "PRAGMA journal_mode = OFF");
    Exec(raw, "PRAGMA synchronous = OFF");
    Exec(raw, "BEGIN IMMEDIATE");
    sqlite3_stmt* canvas_insert = Prepare(raw, model::ZadavuProject::Table().insert_sql());
    const TimePoint base = clock.Now() - std::chrono::hours(24 * 90);
    for (int i = 0; i < kCanvases; ++i) {
      model::ZadavuProject z;
      char id[16];
      std::snprintf(id, sizeof id, "zd_%06d", i);
      z.id = id;
      z.user_id = kUser;
      z.title = "画布 " + std::to_string(i);
      z.payload_json = variants[i % kVariants];
      z.created_at = base + std::chrono::minutes(i);
      z.updated_at = z.created_at;
      InsertRow(raw, canvas_insert, z);
      if (locator::MayReferenceAnyResourceID(z.payload_json, targets)) ++decoded_canvases;
    }
    sqlite3_finalize(canvas_insert);
    sqlite3_stmt* task_insert = Prepare(raw, model::Task::Table().insert_sql());
    for (int i = 0; i < kTasks; ++i) {
      model::Task t = MakeTask(i, base, searched);
      InsertRow(raw, task_insert, t);
      if (PassesPrefilter(t.input_json) || PassesPrefilter(t.result_json)) ++prefiltered_tasks;
    }
    sqlite3_finalize(task_insert);
    Exec(raw, "COMMIT");
    Exec(raw, "PRAGMA journal_mode = WAL");
    Exec(raw, "PRAGMA synchronous = NORMAL");
    sqlite3_stmt* mode = Prepare(raw, "PRAGMA journal_mode");
    if (sqlite3_step(mode) != SQLITE_ROW ||
        std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0))) != "wal") {
      Die("the write-ahead log did not come back");
    }
    sqlite3_finalize(mode);
  }
};

struct Measured {
  double seconds = 0;
  double peak_mib = -1;  // negative when the high-water mark cannot be reset
};

// Runs fn once; the peak is the growth of the resident size over what it
// was just before, with freed heap returned to the system first so that
// reuse of memory freed by the fixture does not hide growth.
template <typename F>
Measured Measure(F&& fn) {
  malloc_trim(0);
  const long before = static_cast<long>(ProcStatusBytes("VmRSS:") / 1024);
  const bool reset = ResetPeakResident();
  const auto start = std::chrono::steady_clock::now();
  fn();
  Measured m;
  m.seconds = Since(start);
  const long peak = static_cast<long>(ProcStatusBytes("VmHWM:") / 1024);
  if (reset && before >= 0 && peak >= 0) m.peak_mib = (peak - before) / 1024.0;
  return m;
}

// Every canvas document of the user and every task input and result, read
// as text; returns the bytes read.
size_t PlainRead(sqldb::Db& db) {
  auto session = db.Acquire();
  if (!session) Die("acquire", session.error().Text());
  sqlite3* raw = session->native();
  size_t bytes = 0;
  for (const char* sql : {"SELECT payload_json FROM zadavu_projects WHERE user_id = ?",
                          "SELECT input_json, result_json FROM tasks WHERE user_id = ?"}) {
    sqlite3_stmt* st = Prepare(raw, sql);
    sqlite3_bind_text(st, 1, kUser, -1, SQLITE_STATIC);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        benchmark::DoNotOptimize(sqlite3_column_text(st, c));
        bytes += static_cast<size_t>(sqlite3_column_bytes(st, c));
      }
    }
    if (rc != SQLITE_DONE) Die("plain read", sqlite3_errmsg(raw));
    sqlite3_finalize(st);
  }
  return bytes;
}

// The fixture names the first few searched resources once each, in the
// input of a task, and nothing else; the snapshot must say exactly that.
void CheckSnapshot(const ResourceReferenceSnapshot& snap,
                   const std::vector<std::string>& searched) {
  if (!snap.direct.empty()) Die("unexpected direct references");
  if (!snap.watermark.valid()) Die("the watermark is invalid");
  std::vector<std::string> found;
  for (const ResourceReferenceDocument& doc : snap.documents) {
    if (doc.kind != "任务" || !doc.secondary_matched_ids.empty()) Die("unexpected document");
    for (const std::string& id : doc.primary_matched_ids) found.push_back(id);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> want(searched.begin(), searched.begin() + kReferencedByTasks);
  std::sort(want.begin(), want.end());
  if (found != want) Die("the snapshot found other resources than the fixture names");
}

using zolvex::bench::Median;

double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void BM_ReferenceSnapshot(benchmark::State& state) {
  for (auto _ : state) {
    Workspace ws;
    const auto build_start = std::chrono::steady_clock::now();
    ws.Fill();
    std::printf(
        "fixture: %d canvases of %zu KiB (%d pass the byte pre-check and are decoded), "
        "%d tasks (%d pass the SQL prefilter), built in %.1f s\n",
        kCanvases, kCanvasBytes / 1024, ws.decoded_canvases, kTasks, ws.prefiltered_tasks,
        Since(build_start));
    std::vector<double> plain_s, plain_peak;
    size_t bytes = 0;
    for (int r = 0; r < kRuns; ++r) {
      Measured m = Measure([&] { bytes = PlainRead(*ws.db); });
      plain_s.push_back(m.seconds);
      plain_peak.push_back(m.peak_mib);
    }
    const double plain = Median(plain_s);
    std::printf("plain read of %.1f MiB: median %.3f s (%.0f MB/s), peak +%.1f MiB\n",
                bytes / 1048576.0, plain, bytes / plain / 1e6, Max(plain_peak));
    state.counters["plain_read_s"] = plain;

    const std::vector<std::string> searched = SearchedIds();
    std::vector<double> snapshot_s, snapshot_peak;
    for (int r = 0; r < kRuns; ++r) {
      Measured m = Measure([&] {
        auto snap = TakeResourceReferenceSnapshot(ws.repo, kUser, "", searched);
        if (!snap) Die("snapshot", snap.error().Text());
        CheckSnapshot(*snap, searched);
      });
      snapshot_s.push_back(m.seconds);
      snapshot_peak.push_back(m.peak_mib);
    }
    const double snapshot = Median(snapshot_s);
    std::printf(
        "reference snapshot of %d resources (%d named by tasks): median %.3f s, peak +%.1f MiB; "
        "snapshot/plain read = %.2f\n",
        kSearched, kReferencedByTasks, snapshot, Max(snapshot_peak), snapshot / plain);
    state.counters["snapshot_s"] = snapshot;
    state.counters["snapshot_peak_MiB"] = Max(snapshot_peak);
    state.counters["ratio"] = snapshot / plain;
  }
}
BENCHMARK(BM_ReferenceSnapshot)->Iterations(1)->Unit(benchmark::kMillisecond);

// An 8 MiB canvas-like document naming only other resources, no escapes.
std::string PrecheckDocument() {
  uint64_t next = 0;
  return CanvasDocument(kPrecheckBytes, false, next);
}

size_t CountStorageKeys(std::string_view text) {
  static constexpr char kNeedle[] = "resource:";
  constexpr size_t kLen = sizeof kNeedle - 1;
  size_t n = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (const void* hit = memmem(p, static_cast<size_t>(end - p), kNeedle, kLen)) {
    ++n;
    p = static_cast<const char*>(hit) + kLen;
  }
  return n;
}

void BM_ReferencePreCheck(benchmark::State& state) {
  const std::string doc = PrecheckDocument();
  const std::vector<std::string> searched = SearchedIds();
  const locator::IDSet candidates(searched.begin(), searched.end());
  if (locator::MayReferenceAnyResourceID(doc, candidates)) Die("the pre-check document matched");
  constexpr int kPasses = 20;
  double precheck_s = 0, memmem_s = 0;
  size_t keys = 0;
  for (auto _ : state) {
    precheck_s = memmem_s = 1e9;
    for (int r = 0; r < kRuns; ++r) {
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kPasses; ++i) {
        benchmark::DoNotOptimize(locator::MayReferenceAnyResourceID(doc, candidates));
      }
      precheck_s = std::min(precheck_s, Since(start) / kPasses);
      start = std::chrono::steady_clock::now();
      for (int i = 0; i < kPasses; ++i) {
        keys = CountStorageKeys(doc);
        benchmark::DoNotOptimize(keys);
      }
      memmem_s = std::min(memmem_s, Since(start) / kPasses);
    }
  }
  const double precheck_mbs = doc.size() / precheck_s / 1e6;
  const double memmem_mbs = doc.size() / memmem_s / 1e6;
  std::printf(
      "byte pre-check over %zu MiB (%zu storage keys, none searched): %.0f MB/s; "
      "memmem of \"resource:\": %.0f MB/s; pre-check/memmem = %.2f\n",
      doc.size() >> 20, keys, precheck_mbs, memmem_mbs, precheck_mbs / memmem_mbs);
  state.counters["precheck_MBps"] = precheck_mbs;
  state.counters["memmem_MBps"] = memmem_mbs;
  state.counters["ratio"] = precheck_mbs / memmem_mbs;
}
BENCHMARK(BM_ReferencePreCheck)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::repository

BENCHMARK_MAIN();
