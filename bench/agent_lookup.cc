// Cost of the registry check behind every request of an outside client:
// ClientRegistry::Lookup (lock, read, decode, constant-time hash compare)
// over a registry of 200 registrations, next to a bare read and Boost.JSON
// parse of the same file in the same run. The client looked up was used a
// moment ago, so no last-use write happens. Prints the median
// microseconds per lookup, the baseline and their ratio. Targets: ratio at
// most 1.5, lookup under 0.5 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <vector>

#include "agents/agentops/client_registry.h"
#include "agents/agentops/credentials.h"
#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"
#include "bench_stats.h"

namespace {

template <class F>
double MedianUs(int rounds, int per_round, F&& f) {
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    auto start = zolvex::bench::Steady::now();
    for (int j = 0; j < per_round; ++j) f();
    us.push_back(zolvex::bench::Ms(start) * 1000.0 / per_round);
  }
  return zolvex::bench::Median(std::move(us));
}

}  // namespace

int main() {
  zolvex::testing::TempDir dir;
  const auto path = dir / zolvex::agentops::kClientRegistryFile;
  zolvex::agentops::ClientRegistry registry(path);
  std::string id, token;
  for (int i = 0; i < 200; ++i) {
    auto made = registry.RegisterClient(i % 2 ? "codex" : "claude", fmt::format("agent {}", i),
                                        i % 3 ? "read-write" : "read-only", "");
    if (!made) {
      fmt::print(stderr, "register: {}\n", made.error().Text());
      return 1;
    }
    // The last one: every lookup walks the whole list.
    id = made->registration.id;
    token = made->token;
  }
  if (!registry.Lookup(id, token)) std::abort();  // records the use once

  constexpr int kRounds = 15;
  constexpr int kPerRound = 50;
  double lookup = MedianUs(kRounds, kPerRound, [&] {
    auto found = registry.Lookup(id, token);
    if (!found) std::abort();
    benchmark::DoNotOptimize(found->mode);
  });
  double bare = MedianUs(kRounds, kPerRound, [&] {
    auto text = zolvex::ReadFile(path);
    if (!text) std::abort();
    auto parsed = boost::json::parse(*text);
    benchmark::DoNotOptimize(parsed.as_array().size());
  });
  fmt::print(
      "200 registrations: Lookup {:.1f} us, read and parse {:.1f} us, ratio {:.2f} (target at "
      "most 1.5; lookup under 500 us)\n",
      lookup, bare, lookup / bare);
  return 0;
}
