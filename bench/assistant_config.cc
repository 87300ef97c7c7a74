// Cost of the assistant's view of the local model configuration, which
// the skill requirement check asks for on every skill read: the
// assistant's models' AssistantConfig (open the store, the effective
// configuration, the snapshot) on a 2 MiB configuration, next to
// LoadEffectiveModelConfig alone on the same file in the same run. Prints
// the median milliseconds of both and their ratio. Target: at most 1.5.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "agents/assistant/assistant_models.h"
#include "base/testing/temp_dir.h"
#include "bench_stats.h"
#include "config_fixture.h"
#include "providers/modelcatalog/admission/assistant_model.h"
#include "providers/workspace/provider_config.h"

namespace {

template <class F>
double MedianMs(int rounds, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = zolvex::bench::Steady::now();
    f();
    ms.push_back(zolvex::bench::Ms(start));
  }
  return zolvex::bench::Median(std::move(ms));
}

}  // namespace

int main() {
  zolvex::testing::TempDir dir;
  auto store = zolvex::workspace::ProviderConfig::New(dir.path().string());
  if (!store) {
    fmt::print(stderr, "store: {}\n", store.error().Text());
    return 1;
  }
  const std::string config = zolvex::bench::MakeConfig(2 * 1024 * 1024 - 4096);
  if (auto st = store->SaveLocalModelConfig(config); !st) {
    fmt::print(stderr, "save: {}\n", st.error().Text());
    return 1;
  }
  zolvex::assistant::AssistantModels::Deps deps;
  deps.data_dir = dir.path();
  const zolvex::assistant::AssistantModels models(std::move(deps));

  constexpr int kRounds = 15;
  double assistant = MedianMs(kRounds, [&] {
    auto snapshot = models.AssistantConfig();
    if (!snapshot) std::abort();
    benchmark::DoNotOptimize(snapshot->revision);
  });
  double load = MedianMs(kRounds, [&] {
    auto loaded = store->LoadEffectiveModelConfig();
    if (!loaded) std::abort();
    benchmark::DoNotOptimize(loaded->effective.revision);
  });
  fmt::print(
      "2 MiB configuration ({} bytes): AssistantConfig {:.2f} ms, LoadEffectiveModelConfig "
      "{:.2f} ms, ratio {:.2f} (target at most 1.5)\n",
      config.size(), assistant, load, assistant / load);
  return 0;
}
