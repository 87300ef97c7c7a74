// Service is the one application service object of an open workspace. It
// owns the background worker and its loops, the locks that several
// requests and background jobs share, the registry of running task
// executions and the result download gate, and the members that are built
// on first use.
//
// Members whose domain is not part of this build are absent: their
// operations answer NotAvailable (an AppError 503 whose chain holds
// kErrNotAvailable), never a pretended success. A composition root plugs a
// domain in through the ports in ServiceOptions.
//
// Threading contract. Every method may be called from any thread at once,
// except StopWorker from inside a worker loop or job (it would wait for
// itself). Lock order: delivery_control_mu_, then worker_runtime_mu_, then
// the worker's own lock; delivery_control_mu_ is never taken inside a
// database transaction (the single connection would deadlock). Download
// cancel functions are called under delivery_control_mu_ and must not take
// it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "admin/call_log.h"
#include "asset/library.h"
#include "diagnostics/service.h"
#include "kernel/app_error.h"
#include "kernel/clock.h"
#include "kernel/context.h"
#include "kernel/error.h"
#include "model/task_records.h"
#include "model/workspace_records.h"
#include "platform/coordinator.h"
#include "platform/runtime_policy.h"
#include "platform/worker.h"
#include "repository/core/repository.h"
#include "supporttrace/recorder.h"
#include "zadavu/service.h"

namespace zolvex::app {

// Identity of every "not available" answer of an absent member.
inline const Error kErrNotAvailable = Error::New("not available in this workspace build");
// The 503 answer of an absent member; `member` names what is missing.
Error NotAvailable(std::string_view member);

inline constexpr size_t kTaskLogPayloadLimit = 4000;
// At most kTaskLogPayloadLimit bytes, cut on a character boundary, and the
// note naming the full length when anything was cut.
std::string TruncateTaskLogPayload(std::string_view payload);

// The owner of a local workspace, as the workspace service will answer it.
class WorkspaceOwners {
 public:
  virtual ~WorkspaceOwners() = default;
  virtual zolvex::Result<model::User> LocalWorkspaceOwner(const Context& ctx) = 0;
  virtual zolvex::Result<model::User> WorkspaceOwner(const Context& ctx,
                                                     std::string_view workspace_id) = 0;
};

// The 401 "本地工作区尚未初始化" of the identity operations.
Error WorkspaceNotInitialized();

// The background loops, in the order StartWorker starts them.
enum class LoopSlot {
  kTextReplayCleanup,
  kProviderCancellation,
  kDeliveryRecovery,
  kWorkflowScheduler,
  kTaskDispatcher,
  kResourceDeletion,
};
inline constexpr size_t kLoopSlotCount = 6;

// Runs one unit of an event loop's work as a counted pass, or skips it
// while the worker drains or is paused.
using LoopPassRunner = std::function<void(const std::function<void()>& work)>;

// One ticker loop: a pass after first_delay, then one every period. A pass
// is skipped while the worker drains or is paused. A loop that keeps its
// own schedule (waiting on signals as well as on time) sets `run` instead;
// it runs until its context ends and hands each unit of work to the runner.
struct LoopSpec {
  std::string name;
  Duration first_delay{};
  Duration period{};
  std::function<void(const Context&)> pass;
  std::function<void(const Context&, const LoopPassRunner&)> run;
};

// Pauses the depth component download before a storage migration.
using PauseComponentDownload = std::function<Status(const Context& ctx)>;

struct ServiceOptions {
  // Absent when the workspace has no database (a failed opening).
  std::optional<repository::Repository> repo;
  std::filesystem::path data_dir;
  std::string mode;              // "local" for the desktop workspace
  const Clock* clock = nullptr;  // defaults to the system clock
  // The process log; standard error when empty.
  std::function<void(std::string_view line)> log;
  // Ports of domains built elsewhere; absent ones answer NotAvailable.
  std::shared_ptr<WorkspaceOwners> workspace_owners;
  std::array<std::optional<LoopSpec>, kLoopSlotCount> loops;
  PauseComponentDownload pause_component_download;
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool IsLocalMode() const { return options_.mode == "local"; }
  const std::string& WorkerID() const { return worker_id_; }
  const std::filesystem::path& DataDir() const { return options_.data_dir; }
  platform::Coordinator& Coordinator() { return *coordinator_; }

  // ---- Background worker
  platform::Worker& BackgroundWorkers();
  // Starts the worker and, when it was not running, every registered loop.
  void StartWorker();
  // Shuts the download gate, then drains: loops end, jobs run on.
  void BeginDrain();
  // Shuts the download gate and waits for every loop and job until ctx
  // ends; ctx's error when cut short.
  Status StopWorker(const Context& ctx);
  bool IsDraining();
  int64_t ActiveWorkerTasks();
  bool RunWorkerLoop(std::function<void(const Context&)> loop);
  bool RunWorkerTask(std::function<void()> job);
  // Loop passes running right now.
  int64_t LoopPassesInFlight() const;

  // Pauses the idle worker and waits for loop passes in flight; the resume
  // function ends the pause.
  zolvex::Result<std::function<void()>> PrepareStorageMigration(const Context& ctx);

  // ---- Result download gate
  // Registers a running download under key ("<task id>:<index>"); false
  // while the gate is shut.
  bool BeginResultDownload(const std::string& key, std::function<void()> cancel);
  void EndResultDownload(const std::string& key);

  // ---- Running task executions
  void RegisterActiveTask(const std::string& task_id, std::function<void()> cancel);
  void UnregisterActiveTask(const std::string& task_id);
  // Cancels the execution and every download of exactly that task.
  void CancelActiveTask(const std::string& task_id);

  // ---- Task log rows
  Status Log(std::string_view user_id, std::string_view task_id, std::string_view level,
             std::string_view message, std::string_view payload);
  Status LogInfo(std::string_view user_id, std::string_view task_id, std::string_view message,
                 std::string_view payload) {
    return Log(user_id, task_id, model::kTaskLogInfo, message, payload);
  }

  // ---- Provider call log and policy
  Status LogAPICall(model::ApiCallLog row);
  zolvex::Result<platform::RuntimePolicySetting> RuntimePolicy();
  Status RequireAdmin(const model::User* user) const { return admin::RequireAdmin(user); }
  std::mutex& StorageMutex() { return storage_mu_; }

  // ---- Identity
  zolvex::Result<model::User> LocalWorkspaceOwner(const Context& ctx);
  zolvex::Result<model::User> WorkspaceOwner(const Context& ctx, std::string_view workspace_id);
  // A public copy of the user in dest; empty dest and 401 without a user.
  Status PublicAuthUser(const model::User* user, std::optional<model::User>& dest) const;
  // Why the workspace cannot run, found at construction.
  Status ValidateRuntime() const;

  // ---- Provider configuration and setting secrets
  // The effective local model configuration of the data folder as JSON,
  // secrets in the clear: for callers in this process only.
  zolvex::Result<std::string> ReadLocalModelConfig() const;
  Status SaveLocalModelConfig(std::string_view config) const;
  // Sealed and opened under the workspace key of the data folder.
  zolvex::Result<std::string> EncryptSettingSecret(std::string_view plain) const;
  zolvex::Result<std::string> DecryptSettingSecret(std::string_view sealed) const;

  // ---- Diagnostics
  // The bundle service of this workspace, built once: the repository as its
  // store, the support trace, the data folder (also for the update log),
  // this service's model configuration and secret values.
  diagnostics::Service& DiagnosticsDomain();
  // The support trace as bundles read it: "diagnostic_store_unavailable"
  // with a failed coverage when the recorder could not be opened.
  supporttrace::SnapshotResult TraceSnapshot(const std::string& owner, TimePoint from,
                                             TimePoint to);
  // The workspace's secret values: the system channels' keys and header
  // values, and the credentials of the model configuration.
  zolvex::Result<std::vector<std::string>> WorkspaceSecretValues();

  // ---- Members built on first use
  // The support trace recorder of a local workspace; none elsewhere, after
  // Close, or when it could not be opened.
  supporttrace::Recorder* SupportTrace();

  // ---- Canvas store
  // The canvas document service, built once with this workspace's host:
  // the storage mutex, the runtime resource policy read through the given
  // repository, the resource store's structured quotas and the asset
  // library's checks. Asset deletion with its files answers NotAvailable
  // until the resource service is built here.
  const zadavu::Service& CanvasStore();
  // The asset library over the repository with the canvas store's host
  // (the same storage lock and quotas), made afresh on each call;
  // NotAvailable without a repository.
  zolvex::Result<asset::Library> AssetLibraryService();

  // ---- Members of domains not in this build
  Status TaskQueries() const;
  Status TextReplay() const;
  Status HttpRoutes() const;

  // Marks downloads closed, cancels them and closes the support trace.
  Status Close();

 private:
  void WriteLog(std::string_view line) const;
  void ShutDownloadsLocked();
  void StartLoop(const LoopSpec& spec);
  void RunLoop(const Context& ctx, const LoopSpec& spec);
  void RunPass(const Context& ctx, const std::function<void()>& work);
  repository::Repository& Repo() { return *options_.repo; }

  ServiceOptions options_;
  const Clock* clock_;
  std::string worker_id_;
  std::unique_ptr<platform::Coordinator> coordinator_;
  std::optional<Error> runtime_err_;

  std::mutex storage_mu_;

  // Running downloads and their gate; guarded by delivery_control_mu_.
  std::mutex delivery_control_mu_;
  bool delivery_closed_ = false;
  std::map<std::string, std::function<void()>> delivery_cancels_;

  std::mutex cancel_mu_;
  std::map<std::string, std::function<void()>> active_cancels_;

  std::mutex worker_runtime_mu_;
  std::unique_ptr<platform::Worker> workers_;
  // A stop cut short by its deadline left work running; the next start
  // finishes that stop first. Guarded by delivery_control_mu_.
  bool stop_unfinished_ = false;

  mutable std::mutex pass_mu_;
  std::condition_variable_any pass_cv_;
  int64_t passes_in_flight_ = 0;

  // The bundle service and the adapters it reads through.
  std::once_flag diagnostics_once_;
  struct DiagnosticsParts;
  std::shared_ptr<DiagnosticsParts> diagnostics_;  // its deleter is made where it is built

  std::once_flag canvas_once_;
  std::optional<zadavu::Service> canvas_;
  std::shared_ptr<const zadavu::Host> canvas_host_;

  std::once_flag support_trace_once_;
  std::unique_ptr<supporttrace::Recorder> support_trace_;
  std::optional<Error> support_trace_err_;
  bool support_trace_closed_ = false;  // guarded by support_trace_mu_
  std::mutex support_trace_mu_;
};

}  // namespace zolvex::app
