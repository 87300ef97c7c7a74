// task.wait through the application's operations registry on a real
// workspace file: one pass over 8 tasks (a zero timeout reads each once)
// next to 8 plain TaskForUser reads of the same rows, as medians of the
// same run (target: the pass at most 2 times the reads, and under 2 ms);
// then 50 waiters polling those tasks, woken together by the delivery
// wake-up every 100 ms, while a dispatcher-like loop claims due tasks: the
// time of each claim, next to the same claims with nobody waiting (target:
// the claim under 50 ms with the waiters).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agents/ops/registry.h"
#include "app/app/application.h"
#include "app_workspace.h"
#include "base/kernel/json.h"
#include "base/testing/temp_dir.h"
#include "bench_stats.h"
#include "store/database/open.h"
#include "store/repository/core/repository.h"
#include "store/repository/core/test_store_database.h"
#include "store/repository/tasks/task_completion.h"
#include "store/repository/tasks/task_queue.h"

namespace zolvex::app {
namespace {

using namespace std::chrono_literals;

constexpr int kWatched = 8;
constexpr int kSamples = 300;
constexpr int kWaiters = 50;
constexpr int kClaims = 200;

struct Workspace {
  testing::TempDir dir;
  std::unique_ptr<sqldb::Db> db;
  repository::Repository repo;
  std::unique_ptr<bench::AppWorkspace> app;
  Application* svc = nullptr;

  Workspace() {
    if (!repository::CopyStoreDatabase(dir.path())) std::abort();
    auto opened = database::Open("", "", dir.path(), nullptr);
    if (!opened) std::abort();
    db = std::move(*opened);
    repo = repository::Repository::New(db.get(), RealClock());
    ServiceOptions o;
    o.repo = repo;
    o.data_dir = dir.path();
    o.mode = "local";
    app = std::make_unique<bench::AppWorkspace>(std::move(o));
    svc = &app->service();
  }
};

// Tasks a wait never sees end: running under another worker's live lease,
// so no claim takes them either.
std::vector<std::string> WatchedTasks(const repository::Repository& repo) {
  std::vector<std::string> ids;
  for (int i = 0; i < kWatched; ++i) {
    model::Task t;
    t.id = "watched-" + std::to_string(i);
    t.user_id = "u1";
    t.type = "zadavu_image";
    t.status = "running";
    t.lease_owner = "elsewhere";
    t.lease_expires_at = RealClock().Now() + 24h;
    t.input_json = R"({"mode":"image","prompt":"fox"})";
    if (!repository::Create(repo, t)) std::abort();
    ids.push_back(t.id);
  }
  return ids;
}

void DueTasks(const repository::Repository& repo, const std::string& prefix) {
  for (int i = 0; i < kClaims; ++i) {
    model::Task t;
    t.id = prefix + std::to_string(i);
    t.user_id = "u2";
    t.type = "zadavu_image";
    t.status = "queued";
    t.created_at = RealClock().Now() - 1min;
    t.updated_at = t.created_at;
    if (!repository::Create(repo, t)) std::abort();
  }
}

ops::Request WaitRequest(const std::vector<std::string>& ids, int64_t timeout_ms) {
  ops::Request r;
  r.op = "task.wait";
  r.user_id = "u1";
  r.caller.kind = "manual";
  r.params = WriteJson(boost::json::object{{"taskIds", boost::json::array(ids.begin(), ids.end())},
                                           {"timeoutMs", timeout_ms}});
  return r;
}

std::vector<double> Claims(const repository::Repository& repo) {
  std::vector<double> out;
  for (int i = 0; i < kClaims; ++i) {
    const auto start = bench::Steady::now();
    auto claimed = repository::ClaimNextTask(repo, "bench-dispatcher", 45s);
    out.push_back(bench::Ms(start));
    if (!claimed || !*claimed) std::abort();
    std::this_thread::sleep_for(2ms);
  }
  return out;
}

double Max(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, x);
  return m;
}

int Run() {
  Workspace ws;
  const std::vector<std::string> ids = WatchedTasks(ws.repo);
  ops::Registry& registry = ws.svc->OperationRegistry();

  // One pass against eight plain reads, interleaved so both see the same
  // cache and the same load.
  const ops::Request pass = WaitRequest(ids, 0);
  std::vector<double> passes, reads;
  for (int i = 0; i < kSamples; ++i) {
    auto start = bench::Steady::now();
    auto got = registry.Execute(pass);
    passes.push_back(bench::Ms(start));
    if (!got || got->result.at("timedOut") != true) std::abort();
    start = bench::Steady::now();
    for (const auto& id : ids) {
      if (!repository::TaskForUser(ws.repo, "u1", id)) std::abort();
    }
    reads.push_back(bench::Ms(start));
  }
  const double pass_ms = bench::Median(passes), read_ms = bench::Median(reads);
  std::printf(
      "task.wait pass over %d tasks: median %.3f ms; %d TaskForUser reads: median %.3f ms; "
      "ratio %.2f (target <= 2, pass under 2 ms)\n",
      kWatched, pass_ms, kWatched, read_ms, read_ms > 0 ? pass_ms / read_ms : 0.0);

  // The claims alone, then beside 50 waiters woken together.
  DueTasks(ws.repo, "idle-");
  const std::vector<double> idle = Claims(ws.repo);
  DueTasks(ws.repo, "busy-");
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::jthread> waiters;
  const ops::Request long_wait = WaitRequest(ids, 25'000);
  std::vector<Context> contexts;
  for (int i = 0; i < kWaiters; ++i) contexts.push_back(Context::Background().WithCancel());
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      while (!stop) {
        ops::Request r = long_wait;
        r.ctx = contexts[i];
        (void)registry.Execute(r);
        ++answered;
      }
    });
  }
  std::jthread waker([&] {
    while (!stop) {
      ws.svc->DeliveryWakeup().Signal();
      std::this_thread::sleep_for(100ms);
    }
  });
  const std::vector<double> busy = Claims(ws.repo);
  stop = true;
  for (auto& c : contexts) c.Cancel();
  waiters.clear();
  waker.join();
  std::printf(
      "dispatcher claim: median %.3f ms, max %.3f ms alone; with %d waiters median %.3f ms, "
      "max %.3f ms (target under 50 ms)\n",
      bench::Median(idle), Max(idle), kWaiters, bench::Median(busy), Max(busy));
  std::printf("waits answered meanwhile: %d\n", answered.load());
  return 0;
}

}  // namespace
}  // namespace zolvex::app

int main() { return zolvex::app::Run(); }
