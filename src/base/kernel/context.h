// Context carries cancellation and a deadline into every blocking call that a
// caller may bound: HTTP requests, child processes, waits and database busy
// waits. A Context is a cheap handle; children made with WithCancel or
// WithDeadline are done when their parent is. Done() tells whether the work
// should stop and Err() why: kErrCanceled, kErrDeadlineExceeded, or the cause
// given to Cancel.
//
// Deadlines are measured on the monotonic clock. All methods are safe from
// any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <typeindex>

#include "base/kernel/error.h"

namespace zolvex {

inline const Error kErrCanceled = Error::New("context canceled");
inline const Error kErrDeadlineExceeded = Error::New("context deadline exceeded");

class Context {
 public:
  using MonoTime = std::chrono::steady_clock::time_point;

  // The root context: never done.
  static Context Background();

  // A child that can be cancelled on its own.
  Context WithCancel() const;
  // A child that is done at `deadline` (or its parent's, whichever is first).
  Context WithDeadline(MonoTime deadline) const;
  Context WithTimeout(std::chrono::nanoseconds timeout) const;
  // A child that keeps this context's values but neither its cancellation
  // nor its deadline: for clean-up that must still run after the caller
  // gave up (bound it with WithTimeout).
  Context WithoutCancel() const;

  // Cancels this context and its children. The first cause wins; a cause is
  // returned by Err() wrapped around kErrCanceled's identity.
  void Cancel() const;
  void Cancel(Error cause) const;

  bool Done() const;
  // Ok while not done; otherwise the reason.
  Status Err() const;
  std::optional<MonoTime> Deadline() const;
  // Time left until the deadline (nullopt when none); never negative.
  std::optional<std::chrono::nanoseconds> Remaining() const;
  // Requested when the context is cancelled (not when the deadline passes;
  // wait with WaitUntil for that).
  std::stop_token StopToken() const;

  // A child carrying `value`, found by Value<T>() on it and its children
  // (the nearest one wins). Values mark a call with facts that lower layers
  // read, such as the kind of target an outbound request goes to.
  template <class T>
  Context WithValue(T value) const {
    return WithValueImpl(std::type_index(typeid(T)), std::make_shared<const T>(std::move(value)));
  }
  // The nearest value of type T, or nullptr.
  template <class T>
  const T* Value() const {
    return static_cast<const T*>(ValueImpl(std::type_index(typeid(T))));
  }

  // Waits on cv until pred holds, the context is done, or `until` passes.
  // Returns pred's last value.
  template <class Pred>
  bool Wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Pred pred,
            std::optional<MonoTime> until = std::nullopt) const {
    auto limit = EarliestOf(until);
    std::stop_token st = StopToken();
    if (limit) return cv.wait_until(lock, st, *limit, pred);
    return cv.wait(lock, st, pred);
  }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::optional<MonoTime> EarliestOf(std::optional<MonoTime> other) const;
  Context WithValueImpl(std::type_index type, std::shared_ptr<const void> value) const;
  const void* ValueImpl(std::type_index type) const;
  std::shared_ptr<State> state_;
};

}  // namespace zolvex
