// Support trace costs on the file system of the working folder (run it on
// ext4: a tmpfs makes the flush free). Every measured operation is timed on
// its own, and the median and 99th percentile are printed next to a peer
// measured in the same run on the same file:
//   - a span (start appended with a flush, end appended without) against
//     open, append, fdatasync and close of the start record's line
//     (target ratio of the medians at most 1.5);
//   - compaction of a full 8 MiB journal under size pressure against
//     reading the file and writing the kept bytes once, flushed and
//     renamed (target ratio at most 3).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/kernel/clock.h"
#include "diagnostics/supporttrace/journal.h"
#include "diagnostics/supporttrace/recorder.h"

namespace {

namespace fs = std::filesystem;
namespace st = zolvex::supporttrace;
using Clock = std::chrono::steady_clock;

std::map<std::string, std::vector<double>>& Samples() {
  static std::map<std::string, std::vector<double>> samples;  // microseconds
  return samples;
}

void Note(const std::string& name, Clock::time_point start) {
  Samples()[name].push_back(
      std::chrono::duration<double, std::micro>(Clock::now() - start).count());
}

// A scratch folder below the working directory, removed at exit.
const fs::path& Scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::current_path() / ("bench-supporttrace-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

st::Fields Owner() {
  st::Fields f;
  f.user_id = "user-1";
  f.request_id = "req-0123456789";
  return f;
}

void BM_SpanStartAndEnd(benchmark::State& state) {
  fs::remove_all(Scratch() / "span");
  auto rec = st::Recorder::New((Scratch() / "span").string(), zolvex::RealClock());
  if (!rec) {
    state.SkipWithError(rec.error().Text().c_str());
    return;
  }
  const zolvex::Context ctx = zolvex::Context::Background();
  for (auto _ : state) {
    auto t = Clock::now();
    st::Started s = (*rec)->Start(ctx, "http.request", Owner());
    s.end("");
    Note("span", t);
  }
  (void)(*rec)->Close(ctx);
}
BENCHMARK(BM_SpanStartAndEnd)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_PlainFlushedAppend(benchmark::State& state) {
  const fs::path dir = Scratch() / "plain";
  fs::create_directories(dir);
  const std::string path = (dir / "events.jsonl").string();
  st::Event e;
  e.fields = Owner();
  e.id = std::string(32, 'a');
  e.timestamp = zolvex::RealClock().Now();
  e.name = "http.request";
  e.phase = "start";
  e.launch_id = std::string(32, 'b');
  e.trace_id = std::string(32, 'c');
  e.span_id = std::string(16, 'd');
  const std::string line = st::EncodeEvent(e) + "\n";
  for (auto _ : state) {
    auto t = Clock::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::fdatasync(fd);
    ::close(fd);
    Note("plain", t);
  }
}
BENCHMARK(BM_PlainFlushedAppend)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// A journal file of just under 8 MiB of valid records.
const std::string& FullJournal() {
  static const std::string bytes = [] {
    st::Event e;
    e.fields = Owner();
    e.fields.task_id = std::string(64, 't');
    e.id = std::string(32, 'a');
    e.timestamp = zolvex::RealClock().Now();
    e.name = "generation.execute";
    e.phase = "end";
    e.launch_id = std::string(32, 'b');
    e.trace_id = std::string(32, 'c');
    e.span_id = std::string(16, 'd');
    e.duration_ms = 1234;
    e.status = "ok";
    const std::string line = st::EncodeEvent(e) + "\n";
    std::string all;
    while (all.size() + line.size() <= static_cast<size_t>(st::kJournalMaxBytes)) all += line;
    return all;
  }();
  return bytes;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void BM_CompactUnderPressure(benchmark::State& state) {
  const fs::path base = Scratch() / "compact";
  const fs::path events = base / "support-traces" / "events.jsonl";
  fs::create_directories(events.parent_path());
  st::Event next;
  next.fields = Owner();
  next.fields.task_id = std::string(128, 'n');
  next.id = std::string(32, 'a');
  next.name = "generation.execute";
  next.phase = "start";
  next.launch_id = std::string(32, 'b');
  for (auto _ : state) {
    state.PauseTiming();
    WriteFile(events, FullJournal());
    auto j = st::Journal::Open(base.string(), zolvex::RealClock());
    next.timestamp = zolvex::RealClock().Now();
    state.ResumeTiming();
    auto t = Clock::now();
    (*j)->Append(false, next);  // over the cap: trims to three quarters first
    Note("compact", t);
  }
}
BENCHMARK(BM_CompactUnderPressure)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ReadAndWriteKeptOnce(benchmark::State& state) {
  const fs::path dir = Scratch() / "copy";
  fs::create_directories(dir);
  const fs::path src = dir / "events.jsonl";
  const std::string tmp = (dir / "events.jsonl.tmp").string();
  const size_t kept = static_cast<size_t>(st::kJournalMaxBytes) / 4 * 3;
  for (auto _ : state) {
    state.PauseTiming();
    WriteFile(src, FullJournal());
    state.ResumeTiming();
    auto t = Clock::now();
    std::string bytes(FullJournal().size(), '\0');
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::read(in, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(in);
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(out, bytes.data() + (bytes.size() - kept), kept));
    ::fsync(out);
    ::close(out);
    ::rename(tmp.c_str(), src.c_str());
    Note("copy", t);
  }
}
BENCHMARK(BM_ReadAndWriteKeptOnce)->Iterations(20)->Unit(benchmark::kMillisecond);

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  auto& s = Samples();
  auto line = [&](const char* what, const char* a, const char* b, const char* unit, double scale,
                  double target) {
    if (!s.count(a) || !s.count(b)) return;
    const double ma = Percentile(s[a], 0.5), mb = Percentile(s[b], 0.5);
    fmt::print(
        "{}: median {:.1f} {}, p99 {:.1f} {}; peer median {:.1f} {}, p99 {:.1f} {}; ratio {:.2f} "
        "(target at most {})\n",
        what, ma / scale, unit, Percentile(s[a], 0.99) / scale, unit, mb / scale, unit,
        Percentile(s[b], 0.99) / scale, unit, ma / mb, target);
  };
  fmt::print("\n");
  line("span start+end vs open/append/fdatasync/close", "span", "plain", "us", 1, 1.5);
  line("compaction of 8 MiB under pressure vs read and write kept once", "compact", "copy", "ms",
       1000, 3);
  std::error_code ec;
  fs::remove_all(Scratch(), ec);
  return 0;
}
