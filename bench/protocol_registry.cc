// Measures Registry::Resolve by id and by legacy alias among 113 adapters
// against std::unordered_map::find over the same keys, in the same run.
// Prints nanoseconds per call and the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "providers/protocol/registry.h"

namespace {

using namespace zolvex;
using namespace zolvex::protocol;

constexpr int kAdapters = 113;

class FixedAdapter final : public Adapter {
 public:
  explicit FixedAdapter(protocol::Metadata m) : meta_(std::move(m)) {}
  protocol::Metadata Metadata() const override { return meta_; }
  zolvex::Result<RequestSpec> BuildCreate(const Context&, const RequestContext&) const override {
    return Fail("not built");
  }
  zolvex::Result<CreateResult> ParseCreate(const Context&, std::string_view) const override {
    return Fail("not built");
  }
  zolvex::Result<RequestSpec> BuildPoll(const Context&, const PollContext&) const override {
    return Fail("not built");
  }
  zolvex::Result<PollResult> ParsePoll(const Context&, const PollContext&,
                                       std::string_view) const override {
    return Fail("not built");
  }
  zolvex::Result<RequestSpec> BuildCancel(const Context&, const PollContext&) const override {
    return Fail("not built");
  }

 private:
  protocol::Metadata meta_;
};

struct Fixture {
  std::shared_ptr<Registry> registry;
  std::unordered_map<std::string, AdapterPtr> plain;
  std::vector<std::string> ids;
  std::vector<std::string> aliases;

  Fixture() {
    std::vector<AdapterPtr> adapters;
    for (int i = 0; i < kAdapters; ++i) {
      protocol::Metadata m;
      m.id = "vendor-protocol-" + std::to_string(i);
      m.version = "1.0.0";
      m.legacy_aliases = {"legacy-protocol-" + std::to_string(i)};
      m.enabled = true;
      auto a = std::make_shared<FixedAdapter>(m);
      adapters.push_back(a);
      plain[m.id] = a;
      plain[m.legacy_aliases[0]] = a;
      ids.push_back(m.id);
      aliases.push_back(m.legacy_aliases[0]);
    }
    registry = *NewRegistry(adapters);
  }
};

Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

double g_ns[3];  // id, alias, unordered_map

void BM_ResolveID(benchmark::State& state) {
  Fixture& f = Shared();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.registry->Resolve(f.ids[i]));
    i = (i + 1) % f.ids.size();
  }
}

void BM_ResolveAlias(benchmark::State& state) {
  Fixture& f = Shared();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.registry->Resolve(f.aliases[i]));
    i = (i + 1) % f.aliases.size();
  }
}

void BM_UnorderedMapFind(benchmark::State& state) {
  Fixture& f = Shared();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& key = (i & 1) ? f.aliases[i % f.aliases.size()] : f.ids[i % f.ids.size()];
    auto it = f.plain.find(key);
    // The same work a caller gets from Resolve: a shared adapter handle.
    AdapterPtr found = it == f.plain.end() ? nullptr : it->second;
    benchmark::DoNotOptimize(found);
    ++i;
  }
}

BENCHMARK(BM_ResolveID);
BENCHMARK(BM_ResolveAlias);
BENCHMARK(BM_UnorderedMapFind);

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      std::string name = run.benchmark_name();
      int slot = name.find("ResolveID") != std::string::npos      ? 0
                 : name.find("ResolveAlias") != std::string::npos ? 1
                                                                  : 2;
      g_ns[slot] = run.GetAdjustedRealTime();  // ns per iteration
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_ns[2] > 0) {
    std::printf(
        "Resolve among %d adapters: by id %.1f ns, by alias %.1f ns; unordered_map::find %.1f ns; "
        "ratio %.2f / %.2f (target <= 5, under 1000 ns)\n",
        kAdapters, g_ns[0], g_ns[1], g_ns[2], g_ns[0] / g_ns[2], g_ns[1] / g_ns[2]);
  }
  return 0;
}
