// The application's workflow mutex. The user's actions (start, select,
// retry, regenerate, cancel, template writes) lock it as a plain mutex; a
// scheduler pass locks it one run at a time through LockForPass, and a
// user's action waiting when the pass lets go of a run takes its turn
// before the pass takes the next one. So a choice waits for at most the run
// being advanced, never for the rest of a pass or for the passes after it.
//
// How: a user's action holds the gate from its arrival until it holds the
// mutex; a pass goes through the same gate for each run. While a user's
// action waits for the mutex it holds the gate, so the pass cannot take the
// mutex back the moment it lets go of it.
#pragma once

#include <mutex>

namespace zolvex::canvasworkflow {

class WorkflowMutex {
 public:
  void lock() {
    std::lock_guard gate(gate_);
    held_.lock();
  }
  bool try_lock() {
    if (!gate_.try_lock()) return false;
    const bool locked = held_.try_lock();
    gate_.unlock();
    return locked;
  }
  void unlock() { held_.unlock(); }

  // One run of a scheduler pass; passes take their turns one after another.
  void LockForPass() {
    pass_.lock();
    std::lock_guard gate(gate_);
    held_.lock();
  }
  void UnlockForPass() {
    held_.unlock();
    pass_.unlock();
  }

 private:
  std::mutex pass_;
  std::mutex gate_;
  std::mutex held_;
};

// Holds the workflow mutex for one run of a scheduler pass.
class PassTurn {
 public:
  explicit PassTurn(WorkflowMutex& mu) : mu_(mu) { mu_.LockForPass(); }
  ~PassTurn() { mu_.UnlockForPass(); }
  PassTurn(const PassTurn&) = delete;
  PassTurn& operator=(const PassTurn&) = delete;

 private:
  WorkflowMutex& mu_;
};

}  // namespace zolvex::canvasworkflow
