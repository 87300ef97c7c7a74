// A reader-writer lock that knows whether this thread holds it, in either
// mode, so a caller about to take it again on the same thread (a callback
// that comes back into what holds it) can refuse, where std::shared_mutex
// would wait for itself or take a shared hold twice, which it leaves
// undefined. Readers hold it side by side; a writer holds it alone.
//
// Threading contract: any thread may take a hold; each hold is released on
// the thread that took it.
#pragma once

#include <algorithm>
#include <shared_mutex>
#include <vector>

namespace zolvex {

class OwnedSharedMutex {
 public:
  enum class Mode { kShared, kExclusive };

  // Takes the lock in `mode`, unless this thread already holds it in either
  // mode: then nothing is taken and held() is false.
  class Hold {
   public:
    Hold(OwnedSharedMutex& mu, Mode mode) : mu_(mu), mode_(mode) {
      if (mu_.HeldByThisThread()) return;
      if (mode_ == Mode::kShared) {
        mu_.mu_.lock_shared();
      } else {
        mu_.mu_.lock();
      }
      HeldHere().push_back(&mu_);
      held_ = true;
    }
    ~Hold() {
      if (!held_) return;
      auto& here = HeldHere();
      here.erase(std::find(here.begin(), here.end(), &mu_));
      if (mode_ == Mode::kShared) {
        mu_.mu_.unlock_shared();
      } else {
        mu_.mu_.unlock();
      }
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    bool held() const { return held_; }

   private:
    OwnedSharedMutex& mu_;
    Mode mode_;
    bool held_ = false;
  };

  // True while this very thread holds the lock through a Hold.
  bool HeldByThisThread() const {
    const auto& here = HeldHere();
    return std::find(here.begin(), here.end(), this) != here.end();
  }

 private:
  // The locks this thread holds; a thread holds few at a time.
  static std::vector<const OwnedSharedMutex*>& HeldHere() {
    thread_local std::vector<const OwnedSharedMutex*> here;
    return here;
  }

  std::shared_mutex mu_;
};

}  // namespace zolvex
