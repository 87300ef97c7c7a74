#include "app/service.h"

#include <fmt/format.h>

#include <vector>

#include "app/provider_cancellation.h"
#include "asset/service.h"
#include "canvas/checks.h"
#include "canvas/host.h"
#include "canvasworkflow/workspace_workflows.h"
#include "depthcapture/service.h"
#include "kernel/random.h"
#include "kernel/utf8.h"
#include "localcrypto/local_crypto.h"
#include "modelcatalog/routing/route_catalog.h"
#include "platformstore/repository_ports.h"
#include "plugins/service.h"
#include "project/service.h"
#include "repository/tasks/task_rows.h"

namespace zolvex::app {

Error WorkspaceNotInitialized() {
  AppError e = Unauthorized("本地工作区尚未初始化");
  e.reason = "unauthorized";
  return e.ToError();
}

std::string TruncateTaskLogPayload(std::string_view payload) {
  if (payload.size() <= kTaskLogPayloadLimit) return std::string(payload);
  size_t n = kTaskLogPayloadLimit;
  while (n > 0 && !IsValidUtf8(payload.substr(0, n))) --n;
  return fmt::format("{}\n...（日志内容已截断，原始长度 {} 字符）", payload.substr(0, n),
                     payload.size());
}

Service::Service(ServiceOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &RealClock()),
      worker_id_(NewID()),
      coordinator_(std::make_shared<platform::Coordinator>(*clock_)) {
  // The plug-in runtime keeps its state in the database: without one the
  // workspace cannot open, and ValidateRuntime says why.
  if (!options_.repo) {
    runtime_err_ = Error::New("插件状态存储未初始化");
  } else {
    OpenPluginRuntime();
  }
  // The workspace's services, once each and in this order; a step may use
  // what the steps before it built.
  // The assistant's models read the plug-in runtime's protocols; the skill
  // checks ask them whether media review can run.
  BuildAssistantModels();
  BuildSkills();
  BuildResources();  // assets, uploads, deletion
  BuildPlayback();
  BuildCanvas();
  BuildPlatform();
  BuildDiagnostics();  // with the support trace
  BuildDelivery();
  BuildLogicalModels();
  BuildProjects();
  BuildTasks();  // over the router; takes the dispatcher's loop slot
  // The turn ledger keeps a copy of the canvas store, so it follows it.
  BuildTurns();
  // The image attempts, the workflow templates and the failure scan reach
  // the platform, the resources, the deliverer and the task service only
  // when used; they come last so that everything they reach is there.
  BuildMediaAttempts();
  BuildWorkflows();
  BuildFailureScan();
  // The generation ports share the image attempts' managed media port, so
  // they follow the attempts.
  BuildGeneration();
  // Depth capture stores its results through the resource service and its
  // tasks through the task service, both built above.
  BuildDepthCapture();
  auto& deletion = options_.loops[static_cast<size_t>(LoopSlot::kResourceDeletion)];
  if (!deletion && options_.repo) {
    LoopSpec spec;
    spec.name = "resource deletion";
    spec.run = [this](const Context& ctx, const LoopPassRunner& runner) {
      deletions_->RunDeletionLoop(ctx, runner);
    };
    deletion = std::move(spec);
  }
  auto& workflows = options_.loops[static_cast<size_t>(LoopSlot::kWorkflowScheduler)];
  if (!workflows && options_.repo) {
    // The scheduler keeps its own loop under the worker; this slot only
    // starts it, once per worker start.
    LoopSpec spec;
    spec.name = "workflow scheduler start";
    spec.run = [this](const Context& ctx, const LoopPassRunner&) {
      StartZadavuWorkflowScheduler(ctx);
    };
    workflows = std::move(spec);
  }
  auto& cancels = options_.loops[static_cast<size_t>(LoopSlot::kProviderCancellation)];
  if (!cancels && options_.repo) cancels = ProviderCancellationLoop(*this, *options_.repo);
  auto& replay = options_.loops[static_cast<size_t>(LoopSlot::kTextReplayCleanup)];
  if (!replay && options_.repo && options_.text_replay) {
    replay = LoopSpec{"text replay cleanup",
                      Duration::zero(),
                      kTextReplayCleanupPeriod,
                      [this](const Context&) { CleanupTextReplay(); },
                      {}};
  }
}

Service::~Service() {
  // The worker joins whatever still runs before the members it uses go.
  std::unique_ptr<platform::Worker> workers;
  {
    std::lock_guard lock(worker_runtime_mu_);
    workers = std::move(workers_);
  }
  workers.reset();
  (void)Close();
}

void Service::WriteLog(std::string_view line) const {
  options_.log.WithComponent("app").Warn(line);
}

Status Service::ValidateRuntime() const {
  if (runtime_err_) return std::unexpected(*runtime_err_);
  return Ok();
}

// ---- Background worker

platform::Worker& Service::BackgroundWorkers() {
  std::lock_guard lock(worker_runtime_mu_);
  if (!workers_) {
    workers_ = std::make_unique<platform::Worker>(options_.log);
  }
  return *workers_;
}

void Service::StartWorker() {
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
  for (const std::optional<LoopSpec>& spec : options_.loops) {
    if (spec) StartLoop(*spec);
  }
  // Official plug-ins are kept current by a job of the worker beside the
  // loops; it ends when the worker drains.
  if (plugin_runtime_ && options_.official_plugin_updates &&
      !BackgroundWorkers().GoLoop("plugin official updates", [this](const Context& ctx) {
        PluginDomain().RunOfficialUpdates(ctx, [this](std::string_view line) {
          options_.log.WithComponent("plugins").Info(line);
        });
      })) {
    WriteLog("background loop not started: plugin official updates");
  }
}

void Service::ShutDownloadsLocked() {
  delivery_closed_ = true;
  for (auto& [key, cancel] : delivery_cancels_) {
    if (cancel) cancel();
  }
}

void Service::BeginDrain() {
  {
    std::lock_guard lock(delivery_control_mu_);
    ShutDownloadsLocked();
  }
  BackgroundWorkers().BeginDrain();
}

Status Service::StopWorker(const Context& ctx) {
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

bool Service::IsDraining() {
  std::lock_guard lock(worker_runtime_mu_);
  return workers_ && workers_->IsDraining();
}

int64_t Service::ActiveWorkerTasks() {
  std::lock_guard lock(worker_runtime_mu_);
  return workers_ ? workers_->ActiveTaskCount() : 0;
}

int64_t Service::LoopPassesInFlight() const {
  std::lock_guard lock(pass_mu_);
  return passes_in_flight_;
}

void Service::StartLoop(const LoopSpec& spec) {
  LoopSpec copy = spec;
  if (!BackgroundWorkers().GoLoop(copy.name,
                                  [this, copy](const Context& ctx) { RunLoop(ctx, copy); })) {
    WriteLog(fmt::format("background loop not started: {}", spec.name));
  }
}

void Service::RunLoop(const Context& ctx, const LoopSpec& spec) {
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

void Service::RunPass(const Context& ctx, const std::function<void()>& work) {
  // Counted before the pause check: a migration that pauses after this
  // point waits for the pass; one that paused before sees it back out.
  {
    std::lock_guard lock(pass_mu_);
    ++passes_in_flight_;
  }
  struct Done {
    Service* s;
    ~Done() {
      {
        std::lock_guard lock(s->pass_mu_);
        --s->passes_in_flight_;
      }
      s->pass_cv_.notify_all();
    }
  } done{this};
  if (ctx.Done() || IsDraining()) return;
  work();
}

zolvex::Result<std::function<void()>> Service::PrepareStorageMigration(const Context& ctx) {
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
  if (Status paused = DepthCaptureRuntime()->PauseComponentDownload(ctx); !paused) {
    w.Resume();
    return Fail(
        NewAppError(409, "组件下载尚未暂停，迁移未开始，当前工作区仍可使用。请稍后重试\n\n" +
                             paused.error().Text()));
  }
  return std::function<void()>([&w] { w.Resume(); });
}

// ---- Result download gate

bool Service::BeginResultDownload(const std::string& key, std::function<void()> cancel) {
  std::lock_guard lock(delivery_control_mu_);
  if (delivery_closed_ || IsDraining()) return false;
  delivery_cancels_[key] = std::move(cancel);
  return true;
}

void Service::EndResultDownload(const std::string& key) {
  std::lock_guard lock(delivery_control_mu_);
  delivery_cancels_.erase(key);
}

// ---- Running task executions

void Service::RegisterActiveTask(const std::string& task_id, std::function<void()> cancel) {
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

size_t Service::StopActiveTasks() {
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

void Service::UnregisterActiveTask(const std::string& task_id) {
  std::lock_guard lock(cancel_mu_);
  active_cancels_.erase(task_id);
}

void Service::CancelActiveTask(const std::string& task_id) {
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

// ---- Task log rows

Status Service::Log(std::string_view user_id, std::string_view task_id, std::string_view level,
                    std::string_view message, std::string_view payload) {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  model::TaskLog row;
  if (!task_id.empty()) {
    // A log line must not be lost because its task is gone or unreadable.
    if (auto task = repository::LoadTaskByID(Repo(), task_id)) {
      row.trace_id = task->trace_id;
      row.request_id = task->request_id;
    }
  }
  row.id = NewID();
  row.user_id = std::string(user_id);
  row.task_id = std::string(task_id);
  row.level = std::string(level);
  row.message = std::string(message);
  row.payload = TruncateTaskLogPayload(payload);
  return repository::Create(Repo(), row);
}

// ---- Provider call log and policy

zolvex::Result<platform::RuntimePolicySetting> Service::RuntimePolicy() {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  auto reader = platformstore::NewRepositorySettingsReader(Repo());
  return platform::RuntimePolicyWithRepo(reader.get(), IsLocalMode());
}

Status Service::LogAPICall(model::ApiCallLog row) {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  admin::CallLogOptions o;
  o.quota_lock = &storage_mu_.native();
  o.policy = [this] { return RuntimePolicy(); };
  o.video_poll_delay = std::chrono::seconds(30);
  o.log = options_.log;
  return admin::LogAPICall(Repo(), o, std::move(row));
}

// ---- Identity

Status Service::PublicAuthUser(const model::User* user, std::optional<model::User>& dest) const {
  dest.reset();
  if (user == nullptr) return Fail(WorkspaceNotInitialized());
  dest = *user;
  return Ok();
}

// ---- Support trace

supporttrace::Recorder* Service::SupportTrace() {
  std::lock_guard lock(support_trace_mu_);
  return support_trace_closed_ ? nullptr : support_trace_.get();
}

// ---- Canvas store

void Service::BuildCanvas() {
  if (!options_.repo) {
    canvas_ = canvas::Service::New(std::nullopt);
    return;
  }
  canvas::HostConfig host;
  host.repo = Repo();
  host.encrypt_secret = [this](std::string_view plain) {
    return localcrypto::Encrypt(options_.data_dir, plain);
  };
  host.decrypt_secret = [this](std::string_view sealed) {
    return localcrypto::Decrypt(DataDir(), sealed);
  };
  host.open_resource_range = [this](std::string_view user_id, const model::Resource* row,
                                    std::string_view range) {
    return ResourceService().OpenOwnedRange(user_id, row, range);
  };
  host.prepare_resource_delivery = [this](std::string_view user_id, const model::Resource* row,
                                          const asset::ResourceDeliveryOptions& options) {
    return ResourceService().PrepareOwnedDelivery(user_id, row, options);
  };
  host.lock_storage = [this](const std::function<Status()>& fn) {
    std::lock_guard lock(storage_mu_);
    return fn();
  };
  host.resource_policy =
      [local = IsLocalMode()](
          const repository::Repository& repo) -> zolvex::Result<platform::RuntimeResourcePolicy> {
    auto reader = platformstore::NewRepositorySettingsReader(repo);
    auto policy = platform::RuntimePolicyWithRepo(reader.get(), local);
    if (!policy) return Fail(policy.error());
    return policy->resource;
  };
  // The library calls this under the storage lock it took through the
  // same host, so the deletion must not take it again.
  host.delete_user_asset_with_resource = [this](std::string_view user_id, std::string_view asset_id,
                                                const std::vector<std::string>& expected) {
    return deletions_->DeleteUserAssetWithResources(user_id, asset_id, expected);
  };
  host.record_activity = [](std::string_view, std::string_view, int) {};
  host.quota = canvas::ResourceQuotaChecker();
  canvas_host_ = canvas::ConfigHost(std::move(host));
  canvas_ = canvas::Service::New(Repo(), canvas_host_, canvas::AssetLibraryChecks());
}

const canvas::Service& Service::CanvasStore() { return *canvas_; }

Status Service::Close() {
  {
    std::lock_guard lock(delivery_control_mu_);
    ShutDownloadsLocked();
  }
  {
    std::lock_guard lock(support_trace_mu_);
    support_trace_closed_ = true;
  }
  if (support_trace_) {
    (void)support_trace_->Close(Context::Background().WithTimeout(std::chrono::seconds(1)));
  }
  return Ok();
}

}  // namespace zolvex::app
