// The task list over 10,000 tasks of one user: GET /api/tasks?activeOnly=true
// (50 summaries, each with its outcome, outputs and delivery projection)
// through the router, as the page asks for it: the route's query values,
// the task service with the program's composition of views (the repository
// store, summaries projected through the deliverer with the outcome facts)
// and the JSON envelope; next to the bare SQL read of the same 50 rows
// through the C API in the same run. And the plain list (the newest 50)
// against the bare read of that page.
//
// The newest hundred tasks are the live ones a user watches (running,
// queued, results being fetched, failed images whose result may still
// come) mixed with delivered ones; the other 9,900 are mostly delivered,
// some failed or cancelled, each delivered one with its stored output row.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/handler/handler_test_support.h"
#include "base/kernel/json.h"
#include "base/testing/fake_clock.h"
#include "bench_stats.h"
#include "bench_store.h"
#include "store/model/catalogue_records.h"
#include "store/repository/core/repository.h"
#include "system/http/in_process.h"
#include "tasks/task/output_identity.h"
#include "tasks/task/service.h"
#include "tasks/taskdelivery/deliverer.h"
#include "tasks/taskdelivery/delivery_store.h"
#include "tasks/taskdelivery/view_presenter.h"

namespace zolvex::bench {
namespace {

using std::chrono::milliseconds;

// Seeds one user's task history, then times two list pages, the active one and the plain one, each
// in three ways: through the router, through the task service directly, and as a bare SQL read.
// The index i drives the seeding: KindOf turns it into a kind of task, and Seed into an age and
// the rows that go with that kind. A first untimed answer supplies the ids that RawPage reads, so
// the bare side fetches the very rows the router returned. MedianMs does the timing for all of
// them.
constexpr int kTasks = 10000;
// Must stay well above kPage after the delivered share is taken off: 80 of these 100 tasks are
// undelivered, and the active page needs 50 rows.
constexpr int kLive = 100;
constexpr int kPage = 50;
constexpr int kWarmup = 20;
constexpr int kSamples = 200;
// The owner of the workspace the router serves.
constexpr char kUser[] = "ws-1";

// The columns the list reads of each row.
constexpr char kSummaryColumns[] =
    "id, user_id, route_run, recovery_outcome, nolt_usage_state, nolt_billing_state, "
    "nolt_reconcile_deadline, image_job_id, project_id, type, status, stage, progress, prompt, "
    "operation, provider, model, input_json, result_json, error, error_code, "
    "failure_diagnostics, provider_request_id, provider_cancel_status, provider_cancel_error, "
    "provider_cancel_attempts, provider_cancel_requested_at, provider_cancelled_at, "
    "provider_cancel_next_check_at, attempts, started_at, completed_at, created_at, updated_at";

// The larger input, with a channel config, prompt and references. For i = 7 it names
// canvas-op-100007, node-7 and res_7. Adding 100000 keeps the operation ids at one length for all
// 10,000 tasks.
std::string StoredInput(int i) {
  return R"({"config":{"apiKey":"enc:v1:c2VhbGVkLWtleS1vZi10aGUtY2hhbm5lbA","baseUrl":"https://img.example.test/v1","channelId":"channel-1","model":"img-1"},"metadata":{"clientOperationId":"canvas-op-)" +
         std::to_string(100000 + i) + R"(","nodeId":"node-)" + std::to_string(i) +
         R"(","source":"zadavu"},"mode":"image","prompt":"a red fox in the snow, evening light","referenceImages":["resource:res_)" +
         std::to_string(i) + R"("],"size":"1024x1024"})";
}

// The short input that delivered tasks carry. It keeps the operation and node ids StoredInput
// would give the same i, but has no config, prompt or references.
std::string PublicInput(int i) {
  return R"({"metadata":{"clientOperationId":"canvas-op-)" + std::to_string(100000 + i) +
         R"(","nodeId":"node-)" + std::to_string(i) + R"(","source":"zadavu"},"mode":"image"})";
}

std::string ResultJson(int i) {
  return R"({"images":[{"url":"https://cdn.example.test/out/)" + std::to_string(i) +
         R"(.png","width":1024,"height":1024}],"revisedPrompt":"a red fox in the snow"})";
}

enum class Kind { kRunning, kQueued, kFetching, kRetrievable, kDelivered, kFailed, kCancelled };

// The first 100 indexes cycle through five kinds, 20 tasks of each. From 100 on, remainder 0 of 20
// is failed and 1 is cancelled, so 120 is failed, 121 cancelled and 122 delivered. That makes 495
// failed, 495 cancelled and 8,910 delivered among the older 9,900.
Kind KindOf(int i) {
  if (i < kLive) {
    static constexpr Kind kLiveKinds[] = {Kind::kRunning, Kind::kQueued, Kind::kFetching,
                                          Kind::kRetrievable, Kind::kDelivered};
    return kLiveKinds[i % 5];
  }
  if (i % 20 == 0) return Kind::kFailed;
  if (i % 20 == 1) return Kind::kCancelled;
  return Kind::kDelivered;
}

// Writes through the transaction it is handed and stops at the first failed insert, passing that
// status back. A task is inserted before the rows that refer to it.
Status Seed(const repository::Repository& tx, TimePoint now) {
  for (int i = 0; i < kTasks; ++i) {
    const Kind kind = KindOf(i);
    model::Task t;
    t.id = "task-" + std::to_string(1000000 + i);
    t.user_id = kUser;
    t.project_id = "canvas-1";
    t.type = "zadavu_image";
    t.prompt = "a red fox in the snow, evening light";
    t.model = "img-1";
    t.provider = "managed";
    t.route_run = 1;
    t.attempts = 1;
    // One second apart, so a higher index is an older task: i = 0 is created now and i = 9999
    // almost 2 h 47 min earlier. This is what makes the live kinds, indexes 0 to 99, the newest.
    t.created_at = now - milliseconds(i * 1000);
    t.updated_at = t.created_at;
    t.started_at = t.created_at;
    t.input_json = StoredInput(i);
    switch (kind) {
      case Kind::kRunning:
        t.status = "running";
        t.stage = "正在生成";
        t.progress = 40;
        break;
      case Kind::kQueued:
        t.status = "queued";
        t.stage = "等待队列调度";
        t.progress = 5;
        // The start time was set above for all kinds; a queued task has not started, so it is
        // cleared again.
        t.started_at.reset();
        break;
      // Has the status and result of a delivered task, but keeps the stored input and gets neither
      // a completion time nor an output row.
      case Kind::kFetching:
        t.status = "succeeded";
        t.stage = "正在取回结果";
        t.progress = 100;
        t.result_json = ResultJson(i);
        break;
      case Kind::kDelivered:
        t.status = "succeeded";
        t.stage = "生成完成";
        t.progress = 100;
        t.result_json = ResultJson(i);
        t.input_json = PublicInput(i);
        t.completed_at = t.created_at + milliseconds(900);
        break;
      // Both kinds are failed tasks. They differ in stage, error and error code here, and in the
      // attempt and submission rows written further down.
      case Kind::kRetrievable:
      case Kind::kFailed:
        t.status = "failed";
        t.stage = kind == Kind::kRetrievable ? "submission_unknown" : "生成失败";
        t.error = kind == Kind::kRetrievable ? "提交结果未确认" : "请求过于频繁";
        t.error_code = kind == Kind::kRetrievable ? "" : "throttled";
        t.failure_diagnostics = model::TaskFailureDiagnostics{
            .execution_result = "failed", .summary = "provider answered 429", .stage = t.stage};
        t.completed_at = t.created_at + milliseconds(900);
        break;
      case Kind::kCancelled:
        t.status = "cancelled";
        t.stage = "任务已取消";
        t.error = "任务已取消";
        t.completed_at = t.created_at + milliseconds(900);
        break;
    }
    ZX_RETURN_IF_ERROR(repository::Create(tx, t));
    // The output's asset id and the result row's id are both derived from the task id and output
    // index 0, while its resource id is used in the reference, the payload and the url alike.
    if (kind == Kind::kDelivered) {
      task::CanonicalOutput out{.output_index = 0,
                                .media_type = "image",
                                .provider_artifact_ref = "resource:res_out_" + std::to_string(i),
                                .materialized_asset_id = task::MaterializedAssetID(t.id, 0),
                                .resource_id = "res_out_" + std::to_string(i)};
      model::Result r;
      r.id = task::OutputResultID(t.id, 0);
      r.user_id = kUser;
      r.task_id = t.id;
      r.kind = std::string(model::kResultKindGenerationOutput);
      r.url = "/api/resources/res_out_" + std::to_string(i) + "/file";
      r.payload = task::EncodeCanonicalOutput(out);
      r.created_at = t.updated_at;
      ZX_RETURN_IF_ERROR(repository::Create(tx, r));
    }
    // Gives a failed task the records of its one attempt, numbered to match route_run and attempts
    // above. A retrievable one has dispatch state accepted and an accepted response; a plain
    // failure has not_sent and no accepted response. The submission points to the attempt by id.
    if (kind == Kind::kRetrievable || kind == Kind::kFailed) {
      model::RouteAttempt a;
      a.id = t.id + "-attempt";
      a.task_id = t.id;
      a.route_run = 1;
      a.attempt_number = 1;
      a.status = "failed";
      a.dispatch_state = kind == Kind::kRetrievable ? "accepted" : "not_sent";
      a.started_at = t.created_at;
      ZX_RETURN_IF_ERROR(repository::Create(tx, a));
      model::ImageSubmission s;
      s.attempt_id = a.id;
      s.task_id = t.id;
      s.user_id = kUser;
      s.response_accepted = kind == Kind::kRetrievable;
      s.created_at = t.created_at;
      ZX_RETURN_IF_ERROR(repository::Create(tx, s));
    }
  }
  return Ok();
}

// The bare read: the summary columns of the given rows by primary key,
// newest first, every value read.
class RawPage {
 public:
  // Writes one placeholder per id, so three ids give "IN (?, ?, ?)". The count comes from ids_,
  // since the parameter has been moved from by then. If preparing fails, st_ stays null, Read
  // finds 0 rows and the benchmark stops at its row check.
  RawPage(sqlite3* db, std::vector<std::string> ids) : ids_(std::move(ids)) {
    std::string sql = std::string("SELECT ") + kSummaryColumns + " FROM tasks WHERE id IN (";
    for (size_t i = 0; i < ids_.size(); ++i) sql += i ? ", ?" : "?";
    sql += ") ORDER BY created_at DESC, id DESC";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
    }
  }
  ~RawPage() { sqlite3_finalize(st_); }
  // Rows read.
  int Read() {
    // Resetting first lets Read be called again and again on one statement, and binding is not
    // allowed on a statement that is still part-way through its rows.
    sqlite3_reset(st_);
    for (size_t i = 0; i < ids_.size(); ++i) {
      // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so the strings in
      // ids_ must stay unchanged while the statement uses them.
      sqlite3_bind_text(st_, static_cast<int>(i + 1), ids_[i].data(),
                        static_cast<int>(ids_[i].size()), SQLITE_STATIC);
    }
    int rows = 0;
    size_t bytes = 0;
    while (sqlite3_step(st_) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < sqlite3_column_count(st_); ++c) {
        // Asking for the text first makes SQLite convert numbers to text too, and the byte count
        // then refers to that text. A NULL column gives a null pointer and adds nothing.
        if (sqlite3_column_text(st_, c) != nullptr) bytes += sqlite3_column_bytes(st_, c);
      }
    }
    // Keeps the compiler from dropping the byte sum as unused.
    benchmark::DoNotOptimize(bytes);
    return rows;
  }

 private:
  std::vector<std::string> ids_;
  sqlite3_stmt* st_ = nullptr;
};

struct Reading {
  double service_ms = 0;  // through the router
  double tasks_ms = 0;    // the task service's own call, for the route's share
  double raw_ms = 0;
  size_t rows = 0;
};

// Runs f 20 times unmeasured and then 200 times with a clock reading around each call, so whatever
// f builds or destroys inside itself counts towards its time.
template <class F>
double MedianMs(F&& f) {
  for (int i = 0; i < kWarmup; ++i) f();
  std::vector<double> samples;
  samples.reserve(kSamples);
  for (int i = 0; i < kSamples; ++i) {
    auto start = Steady::now();
    f();
    samples.push_back(Ms(start));
  }
  return Median(std::move(samples));
}

void BM_TaskList(benchmark::State& state) {
  auto store = OpenBenchStore();
  if (!store) {
    state.SkipWithError("no store");
    return;
  }
  testing::FakeClock clock;
  // The repository is replaced before anything is built on it, so the seeded times, the store and
  // the deliverer all go by the same fake clock.
  store->repo = repository::Repository::New(store->db.get(), clock);
  // All rows go in under one transaction, which spares a commit for each of the more than 10,000
  // inserts.
  if (auto seeded = store->repo.Transaction(
          [&](const repository::Repository& tx) { return Seed(tx, clock.Now()); });
      !seeded) {
    state.SkipWithError(seeded.error().Text().c_str());
    return;
  }
  // The program never runs ANALYZE; neither does this.

  auto delivery_store = std::make_shared<taskdelivery::RepoStore>(store->repo);
  auto deliverer = std::make_shared<taskdelivery::Deliverer>(delivery_store, nullptr, &clock);
  task::Dependencies deps;
  deps.present = std::make_shared<taskdelivery::ViewPresenter>(store->repo, deliverer,
                                                               [] { return std::string(); });
  // Just the presenter is filled in among the dependencies, as this service is used for listing
  // and not for creating tasks.
  const task::Service service(std::make_shared<task::RepoStore>(store->repo), deps);

  handler::test::TestWorkspace ws;
  // The workspace holds a plain pointer to the service. It is declared after the service and so is
  // destroyed before it.
  ws.service.tasks = &service;
  auto list = [&](bool active_only) {
    http::InProcessRequest in;
    in.target = active_only ? "/api/tasks?activeOnly=true" : "/api/tasks";
    in.headers.emplace_back("Host", "127.0.0.1:1");
    return http::CallInProcess(ws.router, in);
  };

  Reading active, plain;
  for (auto _ : state) {
    for (auto [reading, active_only] : {std::pair{&active, true}, std::pair{&plain, false}}) {
      // This untimed call fixes which rows are compared. Its status, shape and count are checked
      // first, so an error answer or a short page ends the benchmark instead of being timed as a
      // fast list.
      auto first = list(active_only);
      auto envelope = ParseJsonObject(first.body);
      const boost::json::value* data = envelope ? envelope->if_contains("data") : nullptr;
      if (first.status != 200 || data == nullptr || !data->is_array() ||
          data->as_array().size() != static_cast<size_t>(kPage)) {
        state.SkipWithError("GET /api/tasks did not answer 50 summaries");
        return;
      }
      std::vector<std::string> ids;
      for (const boost::json::value& s : data->as_array()) {
        ids.emplace_back(s.as_object().at("id").as_string());
      }
      // Has to be read before ids is moved into RawPage below.
      reading->rows = ids.size();
      reading->service_ms = MedianMs([&] {
        auto got = list(active_only);
        benchmark::DoNotOptimize(got);
      });
      // The request through the router names no limit and relies on the route's default, which the
      // check above has shown to give 50 rows; the direct call states the same number itself.
      const task::ListOptions options{.limit = kPage, .active_only = active_only};
      reading->tasks_ms = MedianMs([&] {
        auto got = service.TasksWithOptions(kUser, options);
        benchmark::DoNotOptimize(got);
      });
      // Taken after both service timings, so the benchmark holds no session of its own while the
      // service runs its queries. RawPage is declared later and finalizes its statement before the
      // session is given back.
      auto session = store->db->Acquire();
      RawPage raw(session->native(), std::move(ids));
      // Confirms that the ids lead to all 50 rows before the read is timed; a failed prepare also
      // ends up here.
      if (raw.Read() != kPage) {
        state.SkipWithError("the bare read did not find the 50 rows");
        return;
      }
      reading->raw_ms = MedianMs([&] { raw.Read(); });
    }
  }
  // Compares the router's time, not the service's own, with the bare read, and gives 0 when there
  // is no bare time to divide by. For example, 6 ms against 2 ms gives 3.
  auto ratio = [](const Reading& r) { return r.raw_ms > 0 ? r.service_ms / r.raw_ms : 0; };
  state.counters["active_ms"] = active.service_ms;
  state.counters["active_raw_ms"] = active.raw_ms;
  state.counters["active_ratio"] = ratio(active);
  state.counters["plain_ratio"] = ratio(plain);
  std::printf(
      "GET /api/tasks?activeOnly=true (%zu summaries over %d tasks) through the router: median "
      "%.3f ms; the bare SQL read of the same "
      "rows: median %.3f ms; list/bare = %.2f (target at most 5, and under 30 ms)\n",
      active.rows, kTasks, active.service_ms, active.raw_ms, ratio(active));
  std::printf("of which the task service's TasksWithOptions: active %.3f ms, plain %.3f ms\n",
              active.tasks_ms, plain.tasks_ms);
  std::printf(
      "GET /api/tasks (the newest %zu): median %.3f ms; the bare SQL read of the same rows: median "
      "%.3f ms; list/bare = %.2f\n",
      plain.rows, plain.service_ms, plain.raw_ms, ratio(plain));
}
// The single iteration contains 220 calls for each of the six medians, so repeating it would only
// lengthen the run.
BENCHMARK(BM_TaskList)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::bench

BENCHMARK_MAIN();
