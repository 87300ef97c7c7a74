#include "app/app/runtime.h"

#include <fmt/format.h>

#include "base/kernel/app_error.h"
#include "base/kernel/random.h"

namespace zolvex::app {

WorkspaceRuntime::WorkspaceRuntime(RuntimeOptions options)
    : clock_(options.clock != nullptr ? options.clock : &RealClock()),
      log_(std::move(options.log)),
      worker_id_(NewID()) {}

WorkspaceRuntime::~WorkspaceRuntime() { JoinWorker(); }

void WorkspaceRuntime::WriteLog(std::string_view line) const {
  log_.WithComponent("app").Warn(line);
}

void WorkspaceRuntime::FillLoop(LoopSlot slot, LoopSpec spec) {
  std::optional<LoopSpec>& held = loops_[static_cast<size_t>(slot)];
  if (!held) held = std::move(spec);
}

void WorkspaceRuntime::AddStartJob(std::string name, std::function<void(const Context&)> job) {
  start_jobs_.push_back(StartJob{std::move(name), std::move(job)});
}

// ---- Background worker

platform::Worker& WorkspaceRuntime::BackgroundWorkers() {
  std::lock_guard lock(worker_runtime_mu_);
  if (!workers_) {
    workers_ = std::make_unique<platform::Worker>(log_);
  }
  return *workers_;
}

void WorkspaceRuntime::StartWorker() {
  bool started = false;
  {
    std::lock_guard lock(delivery_control_mu_);
    platform::Worker& w = BackgroundWorkers();
    if (stop_unfinished_) {
      // The earlier stop gave up waiting; finish it now if its work is
      // done, otherwise this start would only see a worker that is still
      // "started" and the workspace would never run loops again.
      Context done = Context::Background().WithCancel();
      done.Cancel();
      if (!w.Stop(done)) {
        WriteLog(fmt::format(
            "background worker not started: {} job(s) of the earlier stop are still running",
            w.ActiveTaskCount()));
        return;
      }
      stop_unfinished_ = false;
    }
    started = w.Start().second;
    if (started) delivery_closed_ = false;
  }
  if (!started) return;
  {
    std::lock_guard lock(cancel_mu_);
    active_stopped_ = false;
  }
  for (const std::optional<LoopSpec>& spec : loops_) {
    if (spec) StartLoop(*spec);
  }
  for (const StartJob& job : start_jobs_) {
    if (!BackgroundWorkers().GoLoop(job.name, job.job)) {
      WriteLog("background loop not started: " + job.name);
    }
  }
}

void WorkspaceRuntime::ShutDownloadsLocked() {
  delivery_closed_ = true;
  for (auto& [key, cancel] : delivery_cancels_) {
    if (cancel) cancel();
  }
}

void WorkspaceRuntime::BeginDrain() {
  {
    std::lock_guard lock(delivery_control_mu_);
    ShutDownloadsLocked();
  }
  BackgroundWorkers().BeginDrain();
}

Status WorkspaceRuntime::StopWorker(const Context& ctx) {
  {
    std::lock_guard lock(delivery_control_mu_);
    ShutDownloadsLocked();
  }
  platform::Worker& w = BackgroundWorkers();
  // Task runs do not follow the worker's context (a drain alone must not
  // cut a run that is saving its result), so the ones still at a provider
  // after the grace are cancelled here; otherwise the stop would wait for
  // a provider that never answers.
  const Context grace = ctx.WithTimeout(kTaskRunDrainGrace);
  Status st = w.Stop(grace);
  grace.Cancel();
  if (!st) {
    // Also when ctx itself ends first: the runs must not outlive the close.
    if (const size_t stopped = StopActiveTasks(); stopped > 0) {
      WriteLog(
          fmt::format("background worker stop: {} task run(s) still running after the drain grace, "
                      "cancelled; their tasks are claimed again at the next start",
                      stopped));
    }
    if (!ctx.Done()) st = w.Stop(ctx);
  }
  if (!st) {
    std::lock_guard lock(delivery_control_mu_);
    stop_unfinished_ = true;
  }
  return st;
}

void WorkspaceRuntime::JoinWorker() {
  std::unique_ptr<platform::Worker> workers;
  {
    std::lock_guard lock(worker_runtime_mu_);
    workers = std::move(workers_);
  }
  workers.reset();
}

bool WorkspaceRuntime::IsDraining() {
  std::lock_guard lock(worker_runtime_mu_);
  return workers_ && workers_->IsDraining();
}

int64_t WorkspaceRuntime::ActiveWorkerTasks() {
  std::lock_guard lock(worker_runtime_mu_);
  return workers_ ? workers_->ActiveTaskCount() : 0;
}

int64_t WorkspaceRuntime::LoopPassesInFlight() const {
  std::lock_guard lock(pass_mu_);
  return passes_in_flight_;
}

std::optional<Context> WorkspaceRuntime::WorkerContext() {
  std::lock_guard lock(worker_runtime_mu_);
  if (!workers_) return std::nullopt;
  return workers_->GetContext();
}

bool WorkspaceRuntime::RunWithWorkerContext(std::function<void(const Context&)> job) {
  std::optional<Context> ctx = WorkerContext();
  if (!ctx) return false;
  return BackgroundWorkers().GoTask([job = std::move(job), ctx = std::move(*ctx)] { job(ctx); });
}

void WorkspaceRuntime::StartLoop(const LoopSpec& spec) {
  LoopSpec copy = spec;
  if (!BackgroundWorkers().GoLoop(copy.name,
                                  [this, copy](const Context& ctx) { RunLoop(ctx, copy); })) {
    WriteLog(fmt::format("background loop not started: {}", spec.name));
  }
}

void WorkspaceRuntime::RunLoop(const Context& ctx, const LoopSpec& spec) {
  if (spec.run) {
    spec.run(ctx, [this, &ctx](const std::function<void()>& work) { RunPass(ctx, work); });
    return;
  }
  if (spec.first_delay > Duration::zero() && !clock_->SleepFor(ctx, spec.first_delay)) return;
  while (!ctx.Done()) {
    RunPass(ctx, [&] { spec.pass(ctx); });
    if (!clock_->SleepFor(ctx, spec.period)) return;
  }
}

void WorkspaceRuntime::RunPass(const Context& ctx, const std::function<void()>& work) {
  // Counted before the pause check: a migration that pauses after this
  // point waits for the pass; one that paused before sees it back out.
  {
    std::lock_guard lock(pass_mu_);
    ++passes_in_flight_;
  }
  struct Done {
    WorkspaceRuntime* r;
    ~Done() {
      {
        std::lock_guard lock(r->pass_mu_);
        --r->passes_in_flight_;
      }
      r->pass_cv_.notify_all();
    }
  } done{this};
  if (ctx.Done() || IsDraining()) return;
  work();
}

Result<std::function<void()>> WorkspaceRuntime::PrepareStorageMigration(
    const Context& ctx, const std::function<Status(const Context&)>& pause_component_download) {
  platform::Worker& w = BackgroundWorkers();
  if (!w.PauseIfIdle()) {
    return Fail(NewAppError(
        409, fmt::format("仍有 {} 个后台任务正在运行，请先在画布任务面板取消或等待完成，再迁移。"
                         "当前目录未更改，项目和素材仍可使用",
                         w.ActiveTaskCount())));
  }
  // Jobs are refused now, but a loop pass may still be writing into the
  // folder that is about to be copied.
  {
    std::unique_lock lock(pass_mu_);
    if (!ctx.Wait(pass_cv_, lock, [&] { return passes_in_flight_ == 0; })) {
      lock.unlock();
      w.Resume();
      Status err = ctx.Err();
      if (!err) return std::unexpected(err.error());
      return Fail("storage migration: loop passes did not finish");
    }
  }
  if (pause_component_download) {
    if (Status paused = pause_component_download(ctx); !paused) {
      w.Resume();
      return Fail(
          NewAppError(409, "组件下载尚未暂停，迁移未开始，当前工作区仍可使用。请稍后重试\n\n" +
                               paused.error().Text()));
    }
  }
  return std::function<void()>([&w] { w.Resume(); });
}

// ---- Result download gate

bool WorkspaceRuntime::BeginResultDownload(const std::string& key, std::function<void()> cancel) {
  std::lock_guard lock(delivery_control_mu_);
  if (delivery_closed_ || IsDraining()) return false;
  delivery_cancels_[key] = std::move(cancel);
  return true;
}

void WorkspaceRuntime::EndResultDownload(const std::string& key) {
  std::lock_guard lock(delivery_control_mu_);
  delivery_cancels_.erase(key);
}

void WorkspaceRuntime::CloseDownloads() {
  std::lock_guard lock(delivery_control_mu_);
  ShutDownloadsLocked();
}

// ---- Running task executions

void WorkspaceRuntime::RegisterActiveTask(const std::string& task_id,
                                          std::function<void()> cancel) {
  bool stopped = false;
  {
    std::lock_guard lock(cancel_mu_);
    active_cancels_[task_id] = cancel;
    stopped = active_stopped_;
  }
  // A run admitted just before the stop registers after it: it is stopped
  // at once rather than left to run past the close.
  if (stopped && cancel) cancel();
}

size_t WorkspaceRuntime::StopActiveTasks() {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(cancel_mu_);
    active_stopped_ = true;
    for (const auto& [id, cancel] : active_cancels_) {
      if (cancel) cancels.push_back(cancel);
    }
  }
  for (const std::function<void()>& cancel : cancels) cancel();
  return cancels.size();
}

void WorkspaceRuntime::UnregisterActiveTask(const std::string& task_id) {
  std::lock_guard lock(cancel_mu_);
  active_cancels_.erase(task_id);
}

void WorkspaceRuntime::RegisterRun(std::string_view task_id, const Context& run) {
  RegisterActiveTask(std::string(task_id), [run] { run.Cancel(); });
}

void WorkspaceRuntime::UnregisterRun(std::string_view task_id) {
  UnregisterActiveTask(std::string(task_id));
}

void WorkspaceRuntime::CancelActiveTask(const std::string& task_id) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(cancel_mu_);
    auto it = active_cancels_.find(task_id);
    if (it != active_cancels_.end()) cancel = it->second;
  }
  if (cancel) cancel();
  // The colon keeps task "t1" from matching the downloads of "t10".
  const std::string prefix = task_id + ":";
  std::lock_guard lock(delivery_control_mu_);
  for (auto it = delivery_cancels_.lower_bound(prefix);
       it != delivery_cancels_.end() && it->first.starts_with(prefix); ++it) {
    if (it->second) it->second();
  }
}

}  // namespace zolvex::app
