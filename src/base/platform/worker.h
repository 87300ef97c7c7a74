// Worker runs the application service's background work and shuts it down
// in order. Loops are long-lived functions that receive the worker's
// context and must end when it is cancelled (dispatchers, recovery and
// clean-up loops); one-off tasks take no argument (a claimed task's run, a
// playback transcode). Only one-off tasks count as active.
//
// States: idle (new, or stopped) -> running (Start) -> paused (PauseIfIdle,
// back with Resume) or draining (BeginDrain, Stop) -> idle once every loop
// and task has finished. New work is refused unless running; the caller
// learns of the refusal and decides what to do.
//
// A loop or task that throws ends alone: the worker catches the exception,
// writes it to its log (component "worker") with the work's name, counts a failed run and keeps
// every other loop and task going (an exception escaping a thread would end
// the process).
//
// Every admitted loop and task runs on a std::jthread owned by the worker.
// Stop waits for all of them (bounded by its context); the destructor
// drains and joins whatever still runs, so nothing outlives the worker. A
// loop that ignores its context therefore holds the destructor up.
//
// Thread safety: every method may be called from any thread, also from
// inside a loop or task, except Stop and the destructor, which would wait
// for the calling work itself. The admission check
// and the count of admitted work change together under one mutex, so Stop
// never misses admitted work and PauseIfIdle never races a starting task.
// IsDraining, Resume and ActiveTaskCount only touch atomics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"

namespace zolvex::platform {

class Worker {
 public:
  // `log` receives one error line per failed run, from the failing work's
  // thread.
  explicit Worker(Logger log = {});
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // A new live context and true on an idle worker; the current context
  // (possibly already cancelled by a drain) and false otherwise.
  std::pair<Context, bool> Start();
  // Runs loop(ctx) on a thread of its own with the worker's context; false
  // (and nothing runs) unless the worker is running.
  bool GoLoop(std::function<void(const Context&)> loop);
  bool GoLoop(std::string name, std::function<void(const Context&)> loop);
  // Runs a one-off task on a thread of its own; false unless running.
  bool GoTask(std::function<void()> task);
  bool GoTask(std::string name, std::function<void()> task);
  // Loops and tasks that ended by throwing, since construction.
  int64_t FailedRunCount() const { return failed_runs_.load(); }
  // Refuses new work from now on and cancels the worker's context.
  void BeginDrain();
  // Drains, then waits until every admitted loop and task has finished or
  // ctx ends. On ctx's end it returns ctx's error and the worker stays
  // started and draining; a later Stop may finish the job.
  Status Stop(const Context& ctx);
  // True while draining or paused.
  bool IsDraining() const { return draining_.load() || paused_.load(); }
  // Pauses admissions when no one-off task runs; running loops go on.
  bool PauseIfIdle();
  void Resume() { paused_.store(false); }
  // The worker's context while started.
  std::optional<Context> GetContext() const;
  int64_t ActiveTaskCount() const { return active_tasks_.load(); }

 private:
  struct Job {
    std::jthread thread;
    bool finished = false;  // guarded by mu_
  };

  // Under mu_: hands out finished jobs so they are joined outside the lock.
  std::list<Job> TakeFinished();
  bool Admit(std::string name, std::function<void(const Context&)> body, bool one_off);
  // Runs body, turning an exception into a log line and a failed run.
  void RunGuarded(const std::string& name, const std::function<void(const Context&)>& body,
                  const Context& ctx);

  Logger log_;
  std::atomic<int64_t> failed_runs_{0};

  mutable std::mutex mu_;
  std::condition_variable_any idle_cv_;
  std::optional<Context> ctx_;
  bool started_ = false;
  int64_t pending_ = 0;  // admitted and not finished; guarded by mu_
  std::list<Job> jobs_;  // guarded by mu_
  std::atomic<bool> draining_{false};
  std::atomic<bool> paused_{false};
  std::atomic<int64_t> active_tasks_{0};
};

}  // namespace zolvex::platform
