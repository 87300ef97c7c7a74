// The application Service over a real workspace database file, a fake clock
// and a process log the test can read; shared by the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/service.h"
#include "repository/core/test_store.h"

namespace zolvex::app::testsupport {

// A 1x1 PNG, as a provider's image reply carries it in base64.
inline constexpr char kPngBase64[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

// Waits (in real time, bounded) until pred holds: for work that another
// thread finishes.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Like Eventually, bounded by `seconds` of real time: for a test that acts
// again when the work has not happened yet.
template <class Pred>
bool WithinSeconds(int seconds, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

class AppServiceTest : public repository::StoreTest {
 protected:
  std::unique_ptr<Service> Make(std::function<void(ServiceOptions&)> tune = {}) {
    ServiceOptions o;
    o.repo = repo_;
    o.data_dir = dir_.path();
    o.mode = "local";
    o.clock = &clock_;
    // No official plug-ins beside a test program: an empty official folder.
    std::filesystem::create_directories(dir_.path() / "official-plugins");
    o.plugin_places = plugins::ShippedPlaces{
        [dir = dir_.path() / "official-plugins"]() -> Result<std::filesystem::path> { return dir; },
        {}};
    // The loop tests count the sleepers of the six loops alone on the fake
    // clock; the plug-in update job has tests of its own.
    o.official_plugin_updates = false;
    o.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      lines_.emplace_back(line);
    };
    if (tune) tune(o);
    return std::make_unique<Service>(std::move(o));
  }
  // For tests whose tasks are written as a run left them: the dispatcher's
  // slot takes a loop that ends at once, so nothing claims them.
  static void WithoutDispatcher(ServiceOptions& o) {
    LoopSpec idle;
    idle.name = "no dispatcher";
    idle.run = [](const Context&, const LoopPassRunner&) {};
    o.loops[static_cast<size_t>(LoopSlot::kTaskDispatcher)] = std::move(idle);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(log_mu_);
    return lines_;
  }

  std::mutex log_mu_;
  std::vector<std::string> lines_;
};

}  // namespace zolvex::app::testsupport
