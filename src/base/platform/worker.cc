#include "base/platform/worker.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <exception>
#include <system_error>

namespace zolvex::platform {

namespace {

constexpr char kUnnamedLoop[] = "background loop";
constexpr char kUnnamedTask[] = "background task";

}  // namespace

Worker::Worker(Logger log) : log_(log.WithComponent("worker")) {}

void Worker::RunGuarded(const std::string& name, const std::function<void(const Context&)>& body,
                        const Context& ctx) {
  std::string what;
  try {
    body(ctx);
    return;
  } catch (const abi::__forced_unwind&) {
    // Thread cancellation and pthread_exit unwind through here; they must
    // go on unwinding.
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "an exception that is not a std::exception";
  }
  failed_runs_.fetch_add(1);
  log_.Error(fmt::format("{} failed: {}", name, what));
}

Worker::~Worker() {
  BeginDrain();
  std::list<Job> all;
  {
    std::lock_guard lock(mu_);
    all.splice(all.end(), jobs_);
  }
  // Each jthread joins as it is destroyed; the jobs still running finish
  // their bookkeeping on nodes that stay alive until their own turn.
  all.clear();
}

std::pair<Context, bool> Worker::Start() {
  std::lock_guard lock(mu_);
  if (started_) return {*ctx_, false};
  ctx_ = Context::Background().WithCancel();
  started_ = true;
  draining_.store(false);
  paused_.store(false);
  return {*ctx_, true};
}

std::list<Worker::Job> Worker::TakeFinished() {
  std::list<Job> done;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    auto next = std::next(it);
    if (it->finished) done.splice(done.end(), jobs_, it);
    it = next;
  }
  return done;
}

bool Worker::Admit(std::string name, std::function<void(const Context&)> body, bool one_off) {
  std::list<Job> finished;
  {
    std::lock_guard lock(mu_);
    if (!started_ || draining_.load() || paused_.load()) return false;
    finished = TakeFinished();
    ++pending_;
    if (one_off) active_tasks_.fetch_add(1);
    Context ctx = *ctx_;
    Job* job = &*jobs_.emplace(jobs_.end());
    // Runs on every way out of the body, unwinding included.
    struct Done {
      Worker* worker;
      Job* job;
      bool one_off;
      ~Done() {
        // Under the lock with the pending count: whoever sees no active
        // task and then takes the lock finds the job no longer pending.
        std::lock_guard lock(worker->mu_);
        if (one_off) worker->active_tasks_.fetch_sub(1);
        job->finished = true;
        if (--worker->pending_ == 0) worker->idle_cv_.notify_all();
      }
    };
    try {
      job->thread =
          std::jthread([this, job, one_off, ctx, name = std::move(name), body = std::move(body)] {
            Done done{this, job, one_off};
            RunGuarded(name, body, ctx);
          });
    } catch (const std::system_error&) {
      // No thread could be made: the work was never admitted.
      jobs_.pop_back();
      if (one_off) active_tasks_.fetch_sub(1);
      if (--pending_ == 0) idle_cv_.notify_all();
      return false;
    }
  }
  // `finished` joins here, outside the lock its threads last took.
  return true;
}

bool Worker::GoLoop(std::function<void(const Context&)> loop) {
  return GoLoop(kUnnamedLoop, std::move(loop));
}

bool Worker::GoLoop(std::string name, std::function<void(const Context&)> loop) {
  return Admit(std::move(name), std::move(loop), false);
}

bool Worker::GoTask(std::function<void()> task) { return GoTask(kUnnamedTask, std::move(task)); }

bool Worker::GoTask(std::string name, std::function<void()> task) {
  return Admit(
      std::move(name), [task = std::move(task)](const Context&) { task(); }, true);
}

void Worker::BeginDrain() {
  std::lock_guard lock(mu_);
  draining_.store(true);
  if (ctx_) ctx_->Cancel();
}

Status Worker::Stop(const Context& ctx) {
  BeginDrain();
  std::list<Job> all;
  {
    std::unique_lock lock(mu_);
    while (pending_ != 0) {
      if (ctx.Done()) return ctx.Err();
      ctx.Wait(idle_cv_, lock, [&] { return pending_ == 0; });
    }
    started_ = false;
    ctx_.reset();
    all.splice(all.end(), jobs_);
  }
  return Ok();
}

bool Worker::PauseIfIdle() {
  std::lock_guard lock(mu_);
  if (draining_.load() || active_tasks_.load() != 0) return false;
  paused_.store(true);
  return true;
}

std::optional<Context> Worker::GetContext() const {
  std::lock_guard lock(mu_);
  return ctx_;
}

}  // namespace zolvex::platform
