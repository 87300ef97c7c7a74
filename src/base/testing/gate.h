// Gate is a one-shot latch for tests: threads block in Wait until some
// thread calls Open. Wait is bounded, so a broken test fails instead of
// hanging. The destructor opens the gate and returns only once every thread
// inside Wait has left it, so a waiter woken by the last Open never touches
// a destroyed gate. A thread must not call Wait after the gate is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zolvex::testing {

class Gate {
 public:
  ~Gate() {
    std::unique_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
    left_.wait(lock, [&] { return waiters_ == 0; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened, false after the limit passed.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    ++waiters_;
    bool opened = cv_.wait_for(lock, limit, [&] { return open_; });
    if (--waiters_ == 0) left_.notify_all();
    return opened;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable left_;
  int waiters_ = 0;
  bool open_ = false;
};

}  // namespace zolvex::testing
