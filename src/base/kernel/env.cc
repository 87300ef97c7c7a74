#include "base/kernel/env.h"

#include <cstdlib>
#include <memory>

namespace zolvex {

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::string {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  };
}

EnvLookup FixedEnv(std::map<std::string, std::string, std::less<>> values) {
  auto shared =
      std::make_shared<const std::map<std::string, std::string, std::less<>>>(std::move(values));
  return [shared](std::string_view name) -> std::string {
    auto it = shared->find(name);
    return it == shared->end() ? std::string() : it->second;
  };
}

}  // namespace zolvex
