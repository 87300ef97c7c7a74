// CreateTask with a 64 KiB input naming ten ready resources, next to a raw
// SQLite insert of the same row: the p99 (and median) of each, one
// immediate transaction per row on both sides.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/localcrypto/task_codec.h"
#include "base/platform/runtime_policy.h"
#include "bench_stats.h"
#include "bench_store.h"
#include "library/asset/asset_document.h"
#include "raw_sqlite.h"
#include "store/model/resource_records.h"
#include "store/repository/resources/resource_store.h"
#include "tasks/task/admission_rules.h"
#include "tasks/task/service.h"
#include "tasks/task/task_scope.h"

namespace zolvex::bench {
namespace {

constexpr int kWarmup = 50;
constexpr int kSamples = 1000;
constexpr int kReferences = 10;
// Sizes the filler text alone, so a whole input is somewhat larger than 65,536 bytes once the
// references, metadata and config are added.
constexpr size_t kInputBytes = 64 * 1024;

// Accepts whatever it is asked and leaves the input unchanged, so channel selection adds almost
// nothing to the measured time.
class PassCatalog final : public task::Catalog {
 public:
  Result<task::SelectResult> Select(std::string_view, const task::SelectRequest&) const override {
    return task::SelectResult{};
  }
  bool HasExecutableVideoConfig(const json::object&) const override { return true; }
  Status RequireCustomChannels(const json::object&) const override { return Ok(); }
  Status ValidateCapability(json::object&) const override { return Ok(); }
};
class CodecSecrets final : public task::Secrets {
 public:
  explicit CodecSecrets(std::string dir) : codec_{std::move(dir)} {}
  Status ResolveManaged(json::object&) const override { return Ok(); }
  // The codec works on a json::value, so the object is moved in and back out rather than copied.
  // The move back happens before the status is returned, so the caller gets its object back on
  // failure too. get_object does not check the kind: the value must still hold an object after the
  // codec ran.
  Status Protect(json::object& input) const override {
    json::value v = std::move(input);
    Status st = codec_.Protect(v);
    input = std::move(v.get_object());
    return st;
  }

 private:
  localcrypto::TaskCodec codec_;
};
class InlineMedia final : public task::Media {
 public:
  bool ContainsInlineData(const json::object& input) const override {
    // Building the json::value copies the whole object, about 64 KiB here, and a CreateTask that
    // asks this question pays for that copy within its time.
    return asset::ContainsInlineMediaDataURL(json::value(input));
  }
  Status ValidateTransport(std::string_view, const json::object&) const override { return Ok(); }
};
class Limit final : public task::Policy {
 public:
  // Far above the 1,050 tasks a run creates for the one user, so the active limit never turns a
  // request away.
  Result<int> ActiveTaskLimit() const override { return 1000000; }
};
class Running final : public task::RuntimePort {
 public:
  bool IsDraining() const override { return false; }
};
class NoReplay final : public task::TextReplay {
 public:
  bool IsRequest(const json::object&) const override { return false; }
};
class Same final : public task::Presenter {
 public:
  std::optional<model::Task> Task(const model::Task& t) const override { return t; }
};

// Takes the samples by value because it sorts them. With 1,000 samples the index is 1000 * 99 /
// 100 = 990, which leaves nine larger ones above it. An empty list gives 0, which the report's
// ratio treats as not measured.
double P99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

struct Figures {
  double p99_us = 0;
  double median_us = 0;
};

// The resources belong to user "u", the same user CreateTask is called for, and are marked ready.
// Request names them by the returned ids, so they have to be stored before a task refers to them.
std::vector<std::string> StoreReferences(BenchStore& ws) {
  std::vector<std::string> ids;
  for (int i = 0; i < kReferences; ++i) {
    model::Resource r;
    r.id = "ref-" + std::to_string(i);
    r.user_id = "u";
    r.kind = "image";
    r.status = "ready";
    r.provider = "local";
    r.object_key = "users/u/image/ref-" + std::to_string(i) + ".png";
    r.mime_type = "image/png";
    r.size = 1000;
    if (!repository::CreateResource(ws.repo, r)) std::abort();
    ids.push_back(r.id);
  }
  return ids;
}

// A canvas image request of about 64 KiB naming every reference.
task::CreateRequest Request(const std::vector<std::string>& refs, int n) {
  json::object input;
  json::array images;
  for (const std::string& id : refs) images.emplace_back("resource:" + id);
  input["referenceImages"] = std::move(images);
  // The operation id changes with n, so no two requests of a run look like a repeat of the same
  // client operation. Both measurements number from 0 and so use the same ids.
  input["metadata"] =
      json::object{{"clientOperationId", "bench-op-" + std::to_string(n)}, {"nodeId", "node-1"}};
  input["config"] = json::object{{"model", "gpt-image-1"}, {"size", "1024x1024"}};
  input["zadavuSnapshot"] = json::object{{"notes", std::string(kInputBytes, 'n')}};
  task::CreateRequest r;
  r.type = "zadavu_image";
  r.prompt = "a red fox in the snow";
  r.model = "gpt-image-1";
  r.input = generation::JsonMap(std::move(input));
  return r;
}

// With `unlimited`, the policy of a self-use workspace: the insert skips
// the storage quota, which reads the user's row of running totals of the
// task history.
Figures MeasureCreateTask(bool unlimited) {
  auto ws = OpenBenchStore();
  if (!ws) std::abort();
  const std::vector<std::string> refs = StoreReferences(*ws);
  // The persistence object works on this mutex, which cannot be copied, so it is declared before
  // deps and service and outlives them both.
  std::mutex storage_lock;
  task::Dependencies deps;
  deps.catalog = std::make_shared<PassCatalog>();
  deps.secrets = std::make_shared<CodecSecrets>(ws->dir.path().string());
  deps.media = std::make_shared<InlineMedia>();
  deps.projects = std::make_shared<task::ScopeProjects>(ws->repo);
  deps.policy = std::make_shared<Limit>();
  platform::RuntimePolicySetting policy = platform::DefaultRuntimePolicy();
  policy.resource.unlimited = unlimited;
  deps.persist = std::make_shared<task::QuotaPersistence>(
      ws->repo, storage_lock, std::make_shared<task::HeldRuntimePolicy>(std::move(policy)));
  deps.runtime = std::make_shared<Running>();
  deps.text_replay = std::make_shared<NoReplay>();
  deps.present = std::make_shared<Same>();
  task::Service service(std::make_shared<task::RepoStore>(ws->repo), deps);

  std::vector<task::CreateRequest> requests;
  requests.reserve(kWarmup + kSamples);
  // All requests are built before the first clock reading, which keeps the cost of assembling 64
  // KiB of JSON out of the samples.
  for (int i = 0; i < kWarmup + kSamples; ++i) requests.push_back(Request(refs, i));
  std::vector<double> times;
  times.reserve(kSamples);
  for (int i = 0; i < kWarmup + kSamples; ++i) {
    auto start = Steady::now();
    auto got = service.CreateTask("u", requests[static_cast<size_t>(i)]);
    const double ms = Ms(start);
    if (!got) {
      std::fprintf(stderr, "CreateTask %d: %s\n", i, got.error().Text().c_str());
      std::abort();
    }
    // Iterations 0 to 49 run in full but leave no sample. Ms gives milliseconds, and the factor
    // 1000 turns them into the microseconds of Figures.
    if (i >= kWarmup) times.push_back(ms * 1000);
  }
  return {P99(times), Median(times)};
}

// The rows CreateTask stored, inserted again into a fresh file with the
// C API: what the same bytes cost SQLite alone.
Figures MeasureRawInserts() {
  auto ws = OpenBenchStore();
  if (!ws) std::abort();
  const std::vector<std::string> refs = StoreReferences(*ws);
  const sqldb::TableDef& table = model::Task::Table();
  std::vector<std::vector<sqldb::Value>> rows;
  rows.reserve(kWarmup + kSamples);
  for (int i = 0; i < kWarmup + kSamples; ++i) {
    task::CreateRequest r = Request(refs, i);
    model::Task t;
    t.id = NewID();
    t.user_id = "u";
    t.type = r.type;
    t.prompt = r.prompt;
    t.model = r.model;
    t.status = "queued";
    t.stage = task::kAdmittedStage;
    t.progress = task::kAdmittedProgress;
    t.client_operation_id = "bench-op-" + std::to_string(i);
    // The hash and the encoded input come from the task package's own functions, and are computed
    // before any timing starts.
    t.client_operation_hash = *task::ClientOperationHash(r);
    t.input_json = *task::EncodeTaskInput(*r.input.get());
    t.created_at = t.updated_at = ws->repo.Now();
    std::vector<sqldb::Value>& values = rows.emplace_back();
    // Values are collected in the table's column order, and the loop below binds them by position
    // to insert_sql's parameters, so the two orders must agree.
    for (const sqldb::Column& c : table.columns()) values.push_back(c.ops->to_value(c.Field(&t)));
  }
  auto session = ws->db->Acquire();
  sqlite3* db = session->native();
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, table.insert_sql().c_str(), -1, &ins, nullptr);
  std::vector<double> times;
  times.reserve(kSamples);
  for (size_t i = 0; i < rows.size(); ++i) {
    auto start = Steady::now();
    // The sample runs from here through COMMIT, so it includes taking the write lock, binding and
    // the commit as well as the insert.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (size_t c = 0; c < rows[i].size(); ++c) BindValue(ins, static_cast<int>(c + 1), rows[i][c]);
    if (sqlite3_step(ins) != SQLITE_DONE) std::fprintf(stderr, "raw insert failed\n");
    // A statement that has been stepped must be reset before new values can be bound to it, so the
    // next round depends on this call.
    sqlite3_reset(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const double ms = Ms(start);
    if (i >= static_cast<size_t>(kWarmup)) times.push_back(ms * 1000);
  }
  sqlite3_finalize(ins);
  return {P99(times), Median(times)};
}

// Each measurement opens a store of its own, so none inherits rows from the one before. The
// printed ratios divide one p99 by another; they are not the p99 of paired samples.
void BM_TaskCreate(benchmark::State& state) {
  Figures create, unquoted, raw;
  for (auto _ : state) {
    raw = MeasureRawInserts();
    create = MeasureCreateTask(false);
    unquoted = MeasureCreateTask(true);
  }
  state.counters["create_p99_us"] = create.p99_us;
  state.counters["raw_p99_us"] = raw.p99_us;
  state.counters["unquoted_p99_us"] = unquoted.p99_us;
  std::printf(
      "CreateTask, 64 KiB input, %d references, %d samples: p99 %.1f us (median %.1f us)\n"
      "  the same without the storage quota:               p99 %.1f us (median %.1f us)\n"
      "raw immediate insert of the same rows:               p99 %.1f us (median %.1f us)\n"
      "p99 CreateTask/raw = %.2f, without the quota %.2f\n",
      kReferences, kSamples, create.p99_us, create.median_us, unquoted.p99_us, unquoted.median_us,
      raw.p99_us, raw.median_us, raw.p99_us > 0 ? create.p99_us / raw.p99_us : 0.0,
      raw.p99_us > 0 ? unquoted.p99_us / raw.p99_us : 0.0);
}
// One iteration already holds three runs of 1,050 rows, so the library is told not to repeat it to
// reach its usual minimum time.
BENCHMARK(BM_TaskCreate)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::bench

BENCHMARK_MAIN();
