// Gate is a one-shot latch for tests: threads block in Wait until some
// thread calls Open. Wait is bounded, so a broken test fails instead of
// hanging; the destructor opens the gate so no waiter outlives it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zolvex::testing {

class Gate {
 public:
  ~Gate() { Open(); }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened, false after the limit passed.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace zolvex::testing
