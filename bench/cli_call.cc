// One workspace command per process: `zolvex task get` against a fake
// workspace on loopback, found through a planted run-time descriptor, next
// to curl sending the same request to the same URL. Target: zolvex at most
// 1.5 times curl's time per call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "base/kernel/env.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "bench_process.h"
#include "system/runtimeinfo/runtimeinfo.h"

namespace {

// Starts a new process for every call and times it from spawn to exit, first for zolvex and then
// for curl, with a fake server in this process answering both. main sets the environment, the
// server and the descriptor up before the benchmarks run, because the children depend on all
// three. Each benchmark leaves its mean in a global, from which main prints the ratio at the end.
constexpr int kRuns = 1000;
// Zero means no result: a benchmark that fails or is filtered out never sets its mean, and main
// then prints no ratio.
double g_zolvex_ms = 0;
double g_curl_ms = 0;
zolvex::testing::FakeHttpServer* g_fake = nullptr;

const char kReply[] =
    R"({"code":0,"data":{"op":"task.get","result":{"id":"t1","status":"succeeded"}},"msg":"ok"})";
const char kBody[] = R"({"opId":"","params":{"taskId":"t1"}})";

// Runs args[0] (looked up on PATH) with its output thrown away and times it.
zolvex::bench::TimedRun RunQuiet(std::vector<std::string> args) {
  // The pointers lead into the strings of `args`, which must stay unchanged until the spawn. The
  // list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is redirected, so a child's error messages stay visible.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  zolvex::bench::TimedRun run;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // Passing `environ` hands on the HOME and data directory that main has set. The call returns an
  // error number, not -1.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  run.started = true;
  int status = 0;
  waitpid(pid, &status, 0);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A child killed by a signal counts as failed, as does a nonzero exit code.
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

void BM_ZolvexTaskGet(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    auto run = RunQuiet({ZX_ZOLVEX, "task", "get", "--task", "t1", "--json"});
    if (!run.ok) {
      state.SkipWithError("zolvex failed");
      return;
    }
    total += run.seconds;
  }
  // Seconds to a mean in milliseconds: 6.2 s over 1,000 runs gives 6.2 ms.
  g_zolvex_ms = total * 1000 / static_cast<double>(state.iterations());
}

void BM_CurlSameRequest(benchmark::State& state) {
  const std::string url = g_fake->URL("/api/ops/task.get");
  double total = 0;
  for (auto _ : state) {
    // curl honours -q only as its first argument; it skips the user's curlrc, and --noproxy keeps
    // proxy settings out of the way.
    auto run = RunQuiet({"curl", "-q", "-s", "-o", "/dev/null", "--noproxy", "*", "-H",
                         "Content-Type: application/json", "-d", kBody, url});
    if (!run.started || !run.ok) {
      state.SkipWithError(run.started ? "curl failed" : "curl is not on PATH");
      return;
    }
    total += run.seconds;
  }
  g_curl_ms = total * 1000 / static_cast<double>(state.iterations());
}

// Real time is needed because the work happens in child processes, which this process's CPU time
// would miss.
BENCHMARK(BM_ZolvexTaskGet)->Iterations(kRuns)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CurlSameRequest)->Iterations(kRuns)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  zolvex::testing::TempDir tmp;
  const std::string home = (tmp / "home").string();
  const std::string data = (tmp / "data").string();
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(data);
  // The children find the workspace as a user's program would; set before
  // the fake's threads start.
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("ZOLVEX_DATA_DIR", data.c_str(), 1);
  ::unsetenv("ZOLVEX_BASE_URL");
  zolvex::testing::FakeHttpServer fake;
  g_fake = &fake;
  fake.Handle("/api/ops/task.get", [](const zolvex::testing::FakeRequest&) {
    return zolvex::testing::FakeResponse::Text(200, kReply);
  });
  // HOME must be the same directory the children get, or they would look for the descriptor
  // elsewhere.
  auto written = zolvex::runtimeinfo::Write(zolvex::FixedEnv({{"HOME", home}}), data,
                                            fake.URL("/api"), "", "bench");
  if (!written) {
    std::printf("cannot plant the descriptor: %s\n", written.error().Text().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_zolvex_ms > 0 && g_curl_ms > 0) {
    std::printf(
        "zolvex task get %.2f ms per call, curl -s %.2f ms per call, ratio %.2f "
        "(target <= 1.5)\n",
        g_zolvex_ms, g_curl_ms, g_zolvex_ms / g_curl_ms);
  }
  return 0;
}
