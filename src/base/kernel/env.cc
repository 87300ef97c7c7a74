/*
 * Provides lookups over the live process environment or a fixed map, and the process-wide counter
 * that announces changes.
 */
#include "base/kernel/env.h"

#include <atomic>
#include <cstdlib>
#include <memory>

namespace zolvex {
namespace {

std::atomic<uint64_t> g_env_generation{0};

}  // namespace

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::string {
    // getenv needs a terminating NUL, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  };
}

EnvLookup FixedEnv(std::map<std::string, std::string, std::less<>> values) {
  // Copies of the returned function share this one constant map.
  auto shared =
      std::make_shared<const std::map<std::string, std::string, std::less<>>>(std::move(values));
  return [shared](std::string_view name) -> std::string {
    auto it = shared->find(name);
    return it == shared->end() ? std::string() : it->second;
  };
}

uint64_t EnvGeneration() { return g_env_generation.load(std::memory_order_acquire); }

// Pairs with the acquire load: a reader that sees the new number also sees what was written before
// this call.
void NoteEnvChanged() { g_env_generation.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace zolvex
