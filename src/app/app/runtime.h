// WorkspaceRuntime is the background side of an open workspace that its services
// share: the background worker with its six loop slots, start, drain and
// stop, counted loop passes and the storage migration's pause, the gate of
// running result downloads, the registry of running task executions, the
// storage and workflow locks and the worker's context. The composition
// root builds it before every service, so a service that runs background
// work, takes a shared lock or registers a loop is handed it by reference
// at construction.
//
// Loops: each slot is filled by the service whose loop it is (FillLoop)
// while the workspace is built, before the worker first starts; the first
// to fill a slot keeps it, so a caller (a test) that fills one before the
// services are built replaces their loop. Each registered LoopSpec runs as
// one worker loop that waits on the injected Clock and skips a pass while
// the worker drains or is paused.
//
// Threading contract. Every method may be called from any thread at once,
// except StopWorker and JoinWorker from inside a worker loop or job (they
// would wait for themselves), and FillLoop and AddStartJob, which belong to
// the building of the workspace. Lock order: the download gate's lock, then
// the worker's slot lock, then the worker's own lock; the download gate's
// lock is never taken inside a database transaction (the single connection
// would deadlock). Download cancel functions are called under it and must
// not take it. Of the shared locks the workflow mutex comes before the
// storage mutex, and both before a database transaction.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "base/kernel/owned_mutex.h"
#include "base/platform/worker.h"
#include "tasks/taskruntime/ports.h"
#include "workbench/canvasworkflow/workflow_mutex.h"

namespace zolvex::app {

// How long StopWorker lets task runs go on before it cancels them. A run
// that is only saving a result it already has ends well within it; a
// provider that has not answered by then may take minutes (the transport's
// own limits), and closing must not wait for that: the cancelled run writes
// nothing and the next start claims its task again. Short enough that a
// close with a stalled provider ends within seconds, with room left in the
// shell's bound for the steps after it.
inline constexpr Duration kTaskRunDrainGrace = std::chrono::seconds(3);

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

struct RuntimeOptions {
  const Clock* clock = nullptr;  // defaults to the system clock
  // The process log; the runtime's own lines go to component "app".
  Logger log;
};

class WorkspaceRuntime final : public taskruntime::CancelRegistry {
 public:
  explicit WorkspaceRuntime(RuntimeOptions options);
  // Joins whatever still runs.
  ~WorkspaceRuntime();
  WorkspaceRuntime(const WorkspaceRuntime&) = delete;
  WorkspaceRuntime& operator=(const WorkspaceRuntime&) = delete;

  const Clock& GetClock() const { return *clock_; }
  // This process's worker identity, which leases and slots are taken under.
  const std::string& WorkerID() const { return worker_id_; }

  // ---- Loops and start jobs (while the workspace is built)
  // Gives an empty slot its loop; a filled slot keeps the one it has.
  void FillLoop(LoopSlot slot, LoopSpec spec);
  // A loop started beside the slots at every start, not counted as a pass.
  void AddStartJob(std::string name, std::function<void(const Context&)> job);

  // ---- Background worker
  platform::Worker& BackgroundWorkers();
  // Starts the worker and, when it was not running, every registered loop
  // and start job.
  void StartWorker();
  // Shuts the download gate, then drains: loops end, jobs run on.
  void BeginDrain();
  // Shuts the download gate and waits for every loop and job until ctx
  // ends; ctx's error when cut short. Task runs still going after
  // kTaskRunDrainGrace are cancelled (StopActiveTasks) and then awaited.
  Status StopWorker(const Context& ctx);
  // Drains and joins every loop and job at once; a later use makes a new
  // worker. For the end of whoever the loops and jobs reach.
  void JoinWorker();
  bool IsDraining();
  int64_t ActiveWorkerTasks();
  // Loop passes running right now.
  int64_t LoopPassesInFlight() const;
  // The worker's context while it is started; none before.
  std::optional<Context> WorkerContext();
  // Runs job as a worker job with the worker's context; false before the
  // worker started or when it refuses jobs.
  bool RunWithWorkerContext(std::function<void(const Context&)> job);

  // Pauses the idle worker, waits for loop passes in flight, then pauses
  // the component download through `pause_component_download` (none
  // skips it); the resume function ends the pause. A running job or an
  // unpaused download refuses (409) and resumes the worker.
  Result<std::function<void()>> PrepareStorageMigration(
      const Context& ctx, const std::function<Status(const Context&)>& pause_component_download);

  // ---- Result download gate
  // Registers a running download under key ("<task id>:<index>"); false
  // while the gate is shut.
  bool BeginResultDownload(const std::string& key, std::function<void()> cancel);
  void EndResultDownload(const std::string& key);
  // Shuts the gate and cancels every running download.
  void CloseDownloads();

  // ---- Running task executions
  void RegisterActiveTask(const std::string& task_id, std::function<void()> cancel);
  void UnregisterActiveTask(const std::string& task_id);
  // The dispatcher's registry of its runs: a run's context is cancelled
  // as a registered execution is.
  void RegisterRun(std::string_view task_id, const Context& run) override;
  void UnregisterRun(std::string_view task_id) override;
  // Cancels the execution and every download of exactly that task.
  void CancelActiveTask(const std::string& task_id);

  // ---- Shared locks
  // The storage mutex: every quota decision and the writes it guards.
  OwnedMutex& StorageMutex() { return storage_mu_; }
  // The workflow mutex: taken before the storage mutex, never after it.
  canvasworkflow::WorkflowMutex& WorkflowMutex() { return workflow_mu_; }

 private:
  struct StartJob {
    std::string name;
    std::function<void(const Context&)> job;
  };

  void WriteLog(std::string_view line) const;
  void ShutDownloadsLocked();
  void StartLoop(const LoopSpec& spec);
  void RunLoop(const Context& ctx, const LoopSpec& spec);
  void RunPass(const Context& ctx, const std::function<void()>& work);
  // Cancels every running execution, and each one registered from now on
  // until the worker starts again. Nothing is written: the runs end without
  // a terminal state and their tasks stay for their leases, so the next
  // start claims them again. The number of runs cancelled.
  size_t StopActiveTasks();

  const Clock* clock_;
  Logger log_;
  std::string worker_id_;
  std::array<std::optional<LoopSpec>, kLoopSlotCount> loops_;
  std::vector<StartJob> start_jobs_;

  OwnedMutex storage_mu_;
  canvasworkflow::WorkflowMutex workflow_mu_;

  // Running downloads and their gate; guarded by delivery_control_mu_.
  std::mutex delivery_control_mu_;
  bool delivery_closed_ = false;
  std::map<std::string, std::function<void()>> delivery_cancels_;

  std::mutex cancel_mu_;
  std::map<std::string, std::function<void()>> active_cancels_;  // guarded by cancel_mu_
  bool active_stopped_ = false;                                  // guarded by cancel_mu_

  std::mutex worker_runtime_mu_;
  std::unique_ptr<platform::Worker> workers_;
  // A stop cut short by its deadline left work running; the next start
  // finishes that stop first. Guarded by delivery_control_mu_.
  bool stop_unfinished_ = false;

  mutable std::mutex pass_mu_;
  std::condition_variable_any pass_cv_;
  int64_t passes_in_flight_ = 0;
};

}  // namespace zolvex::app
