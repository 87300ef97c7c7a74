// The operation journal's cost next to its floor on the same database file:
// a journalled write (insert of the running row, a handler that writes
// nothing, the success mark) and a replay of it, beside a bare immediate
// transaction with one insert; and the canonical form plus hash of a 4 MiB
// document beside Boost.JSON's own parse and serialise of it.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "agents/ops/canonical_json.h"
#include "agents/ops/journal.h"
#include "bench_store.h"

namespace zolvex::bench {
namespace {

// Sums wall-clock seconds per contender with Since and divides by the number of calls, giving the
// means that go both to a printed line and to the benchmark counters. A pass of the journal
// benchmark has three phases, write, replay and bare insert, and the replay phase depends on the
// rows the write phase has just stored. The hash benchmark works on one document held in memory.
// The framework's own time covers whole iterations, so the split between contenders comes from
// these sums alone.
double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr int kCalls = 400;

void BM_JournalledWrite(benchmark::State& state) {
  auto store = OpenBenchStore();
  if (!store || !store->db->Exec("CREATE TABLE bare (k TEXT PRIMARY KEY, v TEXT)")) {
    state.SkipWithError("open failed");
    return;
  }
  ops::Store journal(store->repo);
  const ops::Step noop = [](const repository::Repository&) -> Result<std::string> {
    return std::string(R"({"ok":true})");
  };
  double write_s = 0, replay_s = 0, bare_s = 0;
  int calls = 0, pass = 0;
  for (auto _ : state) {
    // The pass number goes into the op ids and the bare keys so that no pass repeats an earlier
    // one: the second pass starts at op-2-0. A repeated op id would turn the write phase into a
    // replay, and a repeated k would violate the primary key of bare.
    ++pass;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      ops::RunRequest r;
      r.user_id = "u1";
      r.op_id = "op-" + std::to_string(pass) + "-" + std::to_string(i);
      r.op = "zadavu.node.update";
      r.payload_hash = ops::PayloadHash(r.op, "{}");
      if (!journal.Run(Context::Background(), noop, r)) {
        state.SkipWithError("write failed");
        return;
      }
    }
    write_s += Since(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      // Same user, op id, op and payload hash as in the write loop, which is what makes this call
      // a replay.
      ops::RunRequest r;
      r.user_id = "u1";
      r.op_id = "op-" + std::to_string(pass) + "-" + std::to_string(i);
      r.op = "zadavu.node.update";
      r.payload_hash = ops::PayloadHash(r.op, "{}");
      auto got = journal.Run(Context::Background(), noop, r);
      // Success alone is not enough: an answer without replayed set would mean that something
      // other than a replay was timed.
      if (!got || !got->replayed) {
        state.SkipWithError("replay failed");
        return;
      }
    }
    replay_s += Since(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      Status done = store->repo.ImmediateTransaction([&](const repository::Repository& tx) {
        auto r = tx.conn().Exec("INSERT INTO bare (k, v) VALUES (?, ?)",
                                {"k-" + std::to_string(pass) + "-" + std::to_string(i), "{}"});
        // Both arms of the conditional need one type, hence the explicit Status around the
        // failure.
        return r ? Ok() : Status(Fail(r.error()));
      });
      if (!done) {
        state.SkipWithError("bare insert failed");
        return;
      }
    }
    bare_s += Since(start);
    calls += kCalls;
  }
  // Three passes of 400 make 1200 calls, so 0.6 s of writes gives 0.6 / 1200 * 1e3 = 0.5 ms.
  const double write_ms = write_s / calls * 1e3, replay_ms = replay_s / calls * 1e3,
               bare_ms = bare_s / calls * 1e3;
  std::printf(
      "journalled write %.3f ms, replay %.3f ms, bare immediate insert %.3f ms: "
      "write ratio %.2fx (target <= 2), replay ratio %.2fx (target <= 2, under 1 ms)\n",
      write_ms, replay_ms, bare_ms, write_ms / bare_ms, replay_ms / bare_ms);
  state.counters["write_ms"] = write_ms;
  state.counters["replay_ms"] = replay_ms;
  state.counters["bare_ms"] = bare_ms;
  state.counters["write_ratio"] = write_ms / bare_ms;
  state.counters["replay_ratio"] = replay_ms / bare_ms;
}
BENCHMARK(BM_JournalledWrite)->Iterations(3)->Unit(benchmark::kMillisecond);

// About 4 MiB: canvas-like nodes with text, numbers and nesting.
std::string Document() {
  std::string out = "{\"nodes\":[";
  // The size is tested before a node is added, so the text ends past 4194304 bytes by less than
  // one node plus the closing tail.
  for (int i = 0; out.size() < (4u << 20); ++i) {
    if (i > 0) out += ",";
    out += "{\"id\":\"node-" + std::to_string(i) +
           "\",\"type\":\"image\",\"position\":{\"x\":" + std::to_string(i * 1.5) +
           ",\"y\":" + std::to_string(i % 97) +
           "},\"metadata\":{\"prompt\":\"雨夜街头，霓虹 <灯光> & 倒影\",\"count\":1,"
           "\"tags\":[\"a\",\"b\",\"c\"],\"status\":\"idle\"}}";
  }
  return out + "],\"revision\":12}";
}

void BM_CanonicalHash(benchmark::State& state) {
  const std::string doc = Document();
  double ours_s = 0, peer_s = 0;
  int runs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string hash = ops::PayloadHash("zadavu.document.commit", ops::CanonicalJSON(doc));
    benchmark::DoNotOptimize(hash);
    ours_s += Since(start);
    start = std::chrono::steady_clock::now();
    // The parsed value is a temporary that dies at the end of this statement, so freeing it counts
    // towards the peer's time.
    std::string again = boost::json::serialize(boost::json::parse(doc));
    benchmark::DoNotOptimize(again);
    peer_s += Since(start);
    ++runs;
  }
  const double ours_ms = ours_s / runs * 1e3, peer_ms = peer_s / runs * 1e3;
  std::printf(
      "%.1f MiB document: CanonicalJSON + hash %.1f ms, Boost.JSON parse + serialise %.1f ms, "
      "ratio %.2fx (target <= 2)\n",
      static_cast<double>(doc.size()) / (1 << 20), ours_ms, peer_ms, ours_ms / peer_ms);
  state.counters["ours_ms"] = ours_ms;
  state.counters["boost_ms"] = peer_ms;
  state.counters["ratio"] = ours_ms / peer_ms;
}
BENCHMARK(BM_CanonicalHash)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::bench

BENCHMARK_MAIN();
