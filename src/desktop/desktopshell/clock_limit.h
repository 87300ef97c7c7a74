// A time limit on the shell's clock: a child context that a watcher
// thread cancels with kErrDeadlineExceeded once the clock has moved by the
// limit. The watcher ends with the value, which cancels the child.
#pragma once

#include <thread>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"

namespace zolvex::desktopshell {

class ClockLimit {
 public:
  ClockLimit(const Context& parent, const Clock& clock, Duration limit)
      : ctx_(parent.WithCancel()) {
    watcher_ = std::thread([ctx = ctx_, c = &clock, limit] {
      if (c->SleepFor(ctx, limit)) ctx.Cancel(kErrDeadlineExceeded);
    });
  }
  ~ClockLimit() {
    ctx_.Cancel();
    watcher_.join();
  }
  ClockLimit(const ClockLimit&) = delete;
  ClockLimit& operator=(const ClockLimit&) = delete;

  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  std::thread watcher_;
};

}  // namespace zolvex::desktopshell
