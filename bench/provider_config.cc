// Cost of loading the provider configuration, which most requests do
// without a cache: LoadEffectiveModelConfig (lock, read, open the seal,
// decode and check the document, merge the presets) of a 100 KB and a
// 2 MiB configuration, next to the raw primitive on the same file in the
// same run (read the file, localcrypto::Decrypt, one ParseJson of the
// inner text). Prints the median milliseconds of both and their ratio.
// Target: at most 3 times the raw primitive at 2 MiB.
#include "providers/workspace/provider_config.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/localcrypto/local_crypto.h"
#include "base/testing/temp_dir.h"
#include "config_fixture.h"

namespace {

using zolvex::workspace::ProviderConfig;

template <class F>
double MedianMs(int rounds, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

int Run(size_t bytes, const char* label, int rounds) {
  zolvex::testing::TempDir dir;
  auto store = ProviderConfig::New(dir.path().string());
  if (!store) {
    fmt::print(stderr, "store: {}\n", store.error().Text());
    return 1;
  }
  const std::string config = zolvex::bench::MakeConfig(bytes);
  if (auto st = store->SaveLocalModelConfig(config); !st) {
    fmt::print(stderr, "save: {}\n", st.error().Text());
    return 1;
  }
  const auto file = dir.path() / zolvex::workspace::kConfigFileName;
  double load = MedianMs(rounds, [&] {
    auto loaded = store->LoadEffectiveModelConfig();
    if (!loaded) std::abort();
    benchmark::DoNotOptimize(loaded->effective.revision);
  });
  double raw = MedianMs(rounds, [&] {
    auto bytes_read = zolvex::ReadFile(file);
    if (!bytes_read) std::abort();
    // The outer document is two members; taking the sealed text out of it
    // is part of any reader's work.
    size_t start = bytes_read->find("enc:v1:");
    size_t end = bytes_read->find('"', start);
    auto opened = zolvex::localcrypto::Decrypt(dir.path(), bytes_read->substr(start, end - start));
    if (!opened) std::abort();
    auto v = zolvex::ParseJson(*opened);
    if (!v) std::abort();
    benchmark::DoNotOptimize(v->is_object());
  });
  fmt::print(
      "{} configuration ({} bytes): LoadEffectiveModelConfig {:.2f} ms, raw read+Decrypt+"
      "ParseJson {:.2f} ms, ratio {:.2f}{}\n",
      label, config.size(), load, raw, load / raw,
      bytes >= 2 * 1024 * 1024 - 4096 ? " (target at most 3)" : "");
  return 0;
}

}  // namespace

int main() {
  if (int rc = Run(100 * 1000, "100 KB", 41)) return rc;
  return Run(2 * 1024 * 1024 - 4096, "2 MiB", 15);
}
