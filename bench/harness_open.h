// Starts the desktop program in its headless harness mode on a data folder
// and waits until its bridge answers GET /api/health, for the benchmarks
// that time an opening of the real program.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/kernel/json.h"
#include "base/testing/child_process.h"
#include "bench_stats.h"
#include "system/http/test_client.h"

namespace zolvex::bench {

// Execs `program` with "--harness-runtime" on `data` and asks /api/health
// until it answers 200. The child is returned running (it ends when its
// standard input closes); `ms` is the time from the exec, `base_url` (when
// asked) the address of the program's own API, `config_line` (when asked)
// the whole configuration it printed; `env` ("NAME=value") is added to its
// environment.
inline std::unique_ptr<testing::ChildProcess> OpenHarnessUntilHealthy(
    const std::string& program, const std::string& data, double& ms,
    std::string* base_url = nullptr, boost::json::object* config_line = nullptr,
    std::vector<std::string> env = {}) {
  const auto start = Steady::now();
  auto child = std::make_unique<testing::ChildProcess>(
      std::vector<std::string>{program, "--harness-runtime", "--data-dir", data}, std::move(env));
  auto config = ParseJsonObject(child->Line());
  if (!config) std::abort();
  if (config_line != nullptr) *config_line = *config;
  const std::string token = StringValue(&config->at("bridgeToken"));
  const std::string url = StringValue(&config->at("bridgeURL"));
  if (base_url != nullptr) *base_url = StringValue(&config->at("baseURL"));
  const auto port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  for (;;) {
    auto res = http::test::Exchange(http::test::ConnectTcp(port),
                                    "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "X-Zolvex-Harness-Token: " +
                                        token + "\r\n\r\n");
    if (res.status == 200) break;
  }
  ms = Ms(start);
  return child;
}

}  // namespace zolvex::bench
