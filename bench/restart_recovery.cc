// Recovery after a kill: a workspace of 200 tasks, 150 ended and 50 left
// "running" under the live leases of a program that was killed (written into
// the file as such a program leaves it: its slot tokens as owners, 45 s
// leases, one attempt each). Each round execs the headless harness mode on a
// fresh copy and times, from the exec, the first of the 50 claimed again and
// all 50 claimed (the claim counts an attempt), reading the database beside
// the program; next to the exec of the same workspace without any task until
// GET /api/health answers 200 through the bridge. Prints the medians, their
// ratio and the target (the first claim within 1 s of that open).
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"
#include "bench_stats.h"
#include "harness_open.h"
#include "store/database/open.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "store/sqldb/db.h"
#include "system/http/test_client.h"

namespace {

using zolvex::bench::Median;
using zolvex::bench::Ms;
using zolvex::bench::Steady;
using namespace zolvex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kTasks = 200;
constexpr int kHeld = 50;
constexpr int kRounds = 5;
// Today's lease is 45 s; a round that waits longer has failed anyway.
constexpr auto kClaimLimit = 120s;

std::unique_ptr<sqldb::Db> OpenDb(const fs::path& dir) {
  auto db = database::Open("", "", dir, nullptr);
  if (!db) {
    std::fprintf(stderr, "open %s: %s\n", dir.c_str(), db.error().Text().c_str());
    std::abort();
  }
  return std::move(*db);
}

void Exec(sqldb::Db& db, std::string_view sql, std::initializer_list<sqldb::Value> args = {}) {
  auto r = db.Exec(sql, args);
  if (!r) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(sql.size()), sql.data(),
                 r.error().Text().c_str());
    std::abort();
  }
}

int64_t Count(sqldb::Db& db, std::string_view sql) {
  auto v = db.QueryValue(sql);
  return v && *v ? (*v)->AsInt() : -1;
}

// The tasks as a killed program leaves them; the held rows' leases are
// written again before each round, so they are live when it starts.
void WriteTasks(const fs::path& data) {
  auto db = OpenDb(data);
  repository::Repository repo = repository::Repository::New(db.get());
  auto owner = db->QueryValue("SELECT id FROM users ORDER BY created_at LIMIT 1");
  const std::string user = owner && *owner ? (*owner)->AsText() : "local";
  const std::string instance = NewID();
  const TimePoint now = repo.Now();
  static constexpr std::string_view kEnded[] = {"succeeded", "failed", "cancelled"};
  auto written = repo.Transaction([&](const repository::Repository& tx) -> Status {
    for (int i = 0; i < kTasks; ++i) {
      model::Task t;
      const bool held = i >= kTasks - kHeld;
      t.id = (held ? "held_" : "ended_") + std::to_string(1000 + i);
      t.user_id = user;
      t.type = "zadavu_image";
      t.prompt = "a cat on a boat";
      t.model = "gpt-image-1";
      t.input_json = R"({"prompt":"a cat on a boat","size":"1024x1024","n":1})";
      t.client_operation_id = "bench-op-" + std::to_string(i);
      t.created_at = now - std::chrono::minutes(kTasks - i);
      t.updated_at = t.created_at;
      t.attempts = 1;
      t.started_at = t.created_at + 1s;
      if (held) {
        t.status = "running";
        t.stage = "后端接管任务";
        t.progress = 15;
        t.lease_owner = instance + ":" + NewID();
        t.lease_expires_at = now + 45s;
      } else {
        t.status = std::string(kEnded[i % 3]);
        t.stage = "已结束";
        t.progress = 100;
        t.completed_at = t.started_at;
      }
      ZX_RETURN_IF_ERROR(repository::Create(tx, t));
    }
    return Ok();
  });
  if (!written) {
    std::fprintf(stderr, "tasks: %s\n", written.error().Text().c_str());
    std::abort();
  }
}

void CopyWorkspace(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

struct Claims {
  double config_ms = 0;  // exec to the configuration line
  double first_ms = -1;  // exec to the first held task claimed again
  double all_ms = -1;    // exec to all of them
};

Claims ClaimRound(const fs::path& data) {
  {
    auto db = OpenDb(data);
    repository::Repository repo = repository::Repository::New(db.get());
    Exec(*db, "UPDATE tasks SET lease_expires_at = ? WHERE id GLOB 'held_*'", {repo.Now() + 45s});
  }
  auto db = OpenDb(data);
  constexpr std::string_view kClaimed =
      "SELECT COUNT(*) FROM tasks WHERE id GLOB 'held_*' AND attempts >= 2";
  Claims c;
  const auto start = Steady::now();
  testing::ChildProcess child({ZX_DESKTOP_PROGRAM, "--harness-runtime", "--data-dir", data});
  if (!ParseJsonObject(child.Line())) std::abort();
  c.config_ms = Ms(start);
  while (Steady::now() - start < kClaimLimit) {
    const int64_t n = Count(*db, kClaimed);
    if (n >= 1 && c.first_ms < 0) c.first_ms = Ms(start);
    if (n >= kHeld) {
      c.all_ms = Ms(start);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  return c;  // the child ends when its standard input closes
}

}  // namespace

int main() {
  testing::TempDir tmp;
  for (const char* d : {"home", "run"}) fs::create_directories(tmp / d);
  ::chmod((tmp / "run").c_str(), 0700);
  setenv("HOME", (tmp / "home").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (tmp / "run").c_str(), 1);
  unsetenv("XDG_DATA_HOME");

  // One start migrates the workspace and makes its owner; the copies below
  // open it warm.
  const fs::path held = tmp / "held", empty = tmp / "empty", round = tmp / "round";
  {
    double ms = 0;
    zolvex::bench::OpenHarnessUntilHealthy(ZX_DESKTOP_PROGRAM, held.string(), ms);
  }
  CopyWorkspace(held, empty);
  WriteTasks(held);

  std::vector<double> open, config, first, all, first_after_config;
  int unclaimed = 0;
  for (int i = 0; i < kRounds; ++i) {
    CopyWorkspace(empty, round);
    double ms = 0;
    zolvex::bench::OpenHarnessUntilHealthy(ZX_DESKTOP_PROGRAM, round.string(), ms);
    open.push_back(ms);
    CopyWorkspace(held, round);
    const Claims c = ClaimRound(round);
    config.push_back(c.config_ms);
    if (c.first_ms < 0 || c.all_ms < 0) {
      ++unclaimed;
      std::printf("round %d: %s within %lld s\n", i + 1,
                  c.first_ms < 0 ? "no held task claimed" : "not all held tasks claimed",
                  static_cast<long long>(kClaimLimit.count()));
      if (c.first_ms >= 0) first.push_back(c.first_ms);
      continue;
    }
    first.push_back(c.first_ms);
    first_after_config.push_back(c.first_ms - c.config_ms);
    all.push_back(c.all_ms);
    std::printf(
        "round %d: open %.1f ms; with tasks: configuration %.1f ms, first claim %.1f ms, "
        "all %d %.1f ms\n",
        i + 1, ms, c.config_ms, c.first_ms, kHeld, c.all_ms);
  }
  const double o = Median(open), f = Median(first), a = Median(all);
  std::printf("workspace of %d tasks, %d held by a killed program's live leases; medians of %d\n",
              kTasks, kHeld, kRounds);
  std::printf("open without tasks, exec until /api/health 200: %.1f ms\n", o);
  std::printf(
      "exec until the configuration line (with tasks): %.1f ms; the first claim %.1f ms "
      "after it\n",
      Median(config), Median(first_after_config));
  std::printf(
      "exec until the first held task is claimed again: %.1f ms (%.1f ms after the open, "
      "ratio %.2f)\n",
      f, f - o, o > 0 ? f / o : 0.0);
  std::printf("exec until all %d are claimed again: %.1f ms (ratio %.2f)\n", kHeld, a,
              o > 0 ? a / o : 0.0);
  std::printf("target: first claim within 1 s of the open: %s\n",
              unclaimed == 0 && !first.empty() && f - o < 1000 ? "met" : "missed");
  return 0;
}
