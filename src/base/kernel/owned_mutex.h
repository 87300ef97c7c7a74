// A mutex that knows which thread holds it, so a caller about to lock it
// again on the same thread can refuse instead of waiting for itself
// forever. `lock` and `unlock` make it usable with std::lock_guard and
// std::unique_lock; `native` hands out the mutex itself to code that takes
// a plain std::mutex (such holders are not recorded).
//
// Threading contract: any thread may call any operation.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace zolvex {

class OwnedMutex {
 public:
  void lock() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_release);
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_release);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_release);
    mu_.unlock();
  }
  // True while this very thread holds the lock through lock or try_lock.
  bool HeldByThisThread() const {
    return owner_.load(std::memory_order_acquire) == std::this_thread::get_id();
  }
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace zolvex
