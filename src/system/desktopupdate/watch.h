// The watch over one download request, the classes of transfer failures and
// the retry loop's back-off.
//
// An IdleWatch cancels a request that receives nothing for its idle window
// (the timer also covers connecting and waiting for the answer) and, when
// mirrors can be switched, one whose average speed over the slow window
// stays below the minimum. Both run on the injected Clock, so tests cross
// the windows with a fake clock instead of waiting.
//
// Threads: the idle timer and the slow check run on threads of their own;
// they share only the watch (guarded by its lock) and the cancel function,
// which must be safe from any thread. StartBody, RecordBytes, Fired and Stop
// may be called from the request's thread; Stop joins both threads and is
// safe after the watch fired.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"

namespace zolvex::desktopupdate {

class IdleWatch {
 public:
  IdleWatch(const Clock& clock, Duration window, int64_t min_speed, Duration slow_window,
            std::function<void()> cancel);
  ~IdleWatch();
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  // The answer was accepted: the idle window starts again and the slow
  // check begins.
  void StartBody();
  void RecordBytes(int64_t n);
  bool Fired() const;
  void Stop();

  // The slow check's tick for a window: a quarter, within 10 to 250 ms.
  static Duration SlowTick(Duration slow_window);

 private:
  struct Checkpoint {
    TimePoint at;
    int64_t bytes = 0;
  };
  void RunTimer();
  void RunSlowCheck();
  void Rearm(TimePoint now);  // with mu_ held

  const Clock& clock_;
  const Duration window_;
  const int64_t min_speed_;
  const Duration slow_window_;
  std::function<void()> cancel_;
  Context stop_ctx_;

  mutable std::mutex mu_;
  TimePoint last_reset_;
  bool did_fire_ = false;
  bool slow_started_ = false;
  bool stopped_ = false;
  std::vector<Checkpoint> checkpoints_;
  int64_t total_bytes_ = 0;

  std::jthread timer_;
  std::jthread slow_;
};

// The failure form of a transport error, by where the transport says it
// broke down (outbound::TransferFailure); `fired` says whether the watch
// cancelled the request.
Error ClassifyTransportError(const Error& error, bool fired);
// An answer with a status the transfer did not expect.
Error ClassifyStatus(int status);

// 1, 2, 4 and 8 s for the first four failures in a row, then 15 s.
Duration DefaultRetryBackoff(int n);

}  // namespace zolvex::desktopupdate
