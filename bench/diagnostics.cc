// The export of a worst-case diagnostic collection that must shrink under
// the 10 MiB cap (2,000 task logs of 4,000 characters, 500 page events,
// 5,000 trace events, 1,000 provider calls), next to one archive written
// from the collection the shrink loop ended with, in the same run. The
// counters give both times and their ratio (target at most 3, and the
// export under 3 s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "diagnostics/diagnostics/service.h"

namespace {

namespace dx = zolvex::diagnostics;
using Steady = std::chrono::steady_clock;

// Text that compresses about as badly as provider output does.
std::string Noise(uint64_t& x, size_t n) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s.push_back(static_cast<char>('!' + x % 90));
  }
  return s;
}

// Chinese text of n characters (three bytes each in UTF-8), as provider
// errors and prompts in logs often are.
std::string CjkNoise(uint64_t& x, size_t n) {
  std::string s;
  s.reserve(3 * n);
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    uint32_t cp = 0x4E00 + static_cast<uint32_t>(x % 0x5000);
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return s;
}

dx::Collection WorstCase() {
  dx::Collection c;
  uint64_t x = 0x9e3779b97f4a7c15ull;
  c.window.to = std::chrono::system_clock::now();
  c.window.from = c.window.to - std::chrono::hours(24 * 7);
  for (int i = 0; i < 2000; ++i) {
    dx::TaskLogRecord l;
    l.id = "log-" + std::to_string(i);
    l.task_id = "task-" + std::to_string(i % 100);
    l.level = "error";
    l.message = CjkNoise(x, 4000);
    l.created_at = c.window.from;
    c.task_logs.push_back(std::move(l));
  }
  for (int i = 0; i < 500; ++i) {
    dx::ClientEvent e;
    e.id = "ev-" + std::to_string(i);
    e.level = "error";
    e.message = Noise(x, 500);
    c.client_events.push_back(std::move(e));
  }
  for (int i = 0; i < 5000; ++i) {
    zolvex::supporttrace::Event e;
    e.id = "evt" + std::to_string(i);
    e.name = "generation.persist";
    e.phase = i % 2 ? "end" : "start";
    e.trace_id = Noise(x, 8);
    e.span_id = "span" + std::to_string(i / 2);
    e.timestamp = c.window.from;
    c.backend_events.push_back(std::move(e));
  }
  for (int i = 0; i < 1000; ++i) {
    dx::APICallRecord a;
    a.id = "call-" + std::to_string(i);
    a.error = Noise(x, 300);
    c.api_calls.push_back(std::move(a));
  }
  dx::SetCoverage(c, "taskLogs", 2000, dx::kTaskLogLimit, nullptr);
  dx::SetCoverage(c, "clientEvents", 500, dx::kClientEventLimit, nullptr);
  dx::SetCoverage(c, "backendEvents", 5000, dx::kBackendEventLimit, nullptr);
  dx::SetCoverage(c, "upstreamCalls", 1000, dx::kAPICallLimit, nullptr);
  c.secrets = {"sk-bench-0123456789abcdef", "another-secret-value"};
  return c;
}

void BM_ExportUnderCap(benchmark::State& state) {
  const dx::Collection start = WorstCase();
  double bounded_ms = 0, zip_ms = 0;
  int64_t bytes = 0;
  size_t kept = 0;
  for (auto _ : state) {
    dx::Collection c = start;
    auto t0 = Steady::now();
    auto bounded = dx::BuildBoundedZip("Zolvex", "DIAG_00000000", c, dx::kBundleByteCap,
                                       "2025-03-01T08:00:00Z");
    auto t1 = Steady::now();
    auto once = dx::BuildZip("Zolvex", "DIAG_00000000", c, "2025-03-01T08:00:00Z");
    auto t2 = Steady::now();
    if (!bounded || !once) {
      state.SkipWithError("archive failed");
      return;
    }
    bytes = static_cast<int64_t>(bounded->size());
    kept = c.task_logs.size();
    bounded_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    zip_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["export_ms"] = bounded_ms / n;
  state.counters["one_zip_ms"] = zip_ms / n;
  state.counters["ratio"] = bounded_ms / zip_ms;
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["task_logs_kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_ExportUnderCap)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
