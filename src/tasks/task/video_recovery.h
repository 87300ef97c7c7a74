// FailedVideoRecovery gets the result of a failed video, upscale, erase or
// managed audio task from the provider job it already started, instead of
// generating it again: the user's query of that job, the user's recovery of
// a failed task (and of a failed upscale or erase through the tool's own
// refusals), and the automatic pass that the delivery recovery's fast job
// starts every few seconds. Each look at one task runs under the task's
// recovery lease (tasks/task/failed_video_recovery.h), so the pass and a user's
// request never write the same task at once.
//
// Built once by the workspace over its repository and the ports of the
// provider roads below; it keeps the automatic pass's flag and cursor.
// Every member may be called from any thread at once; the pass runs on the
// caller's worker. The query and the tool recovery are virtual so that the
// route tests can answer in their place.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/task/dependencies.h"
#include "tasks/task/failed_video_query.h"
#include "tasks/task/failed_video_recovery.h"
#include "tasks/task/managed_tool_recovery.h"

namespace zolvex::task {

class FailedVideoRecovery {
 public:
  struct Deps {
    repository::Repository repo;
    // The ports of the provider query. Its repository, lease ids, request
    // id lookup and client copies are this object's own and need not be
    // set; an empty `attach_restored_task` delivers the restored task
    // through `deliver` and answers its client copy.
    FailedVideoQueryDeps query;
    // The client view of a stored task; without one a task is answered as
    // it is stored.
    std::shared_ptr<const Presenter> present;
    // Puts a succeeded task's outputs into the library again.
    std::function<Status(const model::Task&)> deliver;
    // Whether the workspace's worker drains or is paused: the automatic
    // pass then starts nothing and ends between tasks.
    std::function<bool()> draining;
  };

  explicit FailedVideoRecovery(Deps deps);
  virtual ~FailedVideoRecovery() = default;
  FailedVideoRecovery(const FailedVideoRecovery&) = delete;
  FailedVideoRecovery& operator=(const FailedVideoRecovery&) = delete;

  // Queries the provider job of the user's failed video, upscale or erase
  // task once (ids trimmed): restored with its result when the job
  // finished, else left waiting or concluded. The store's not-found when
  // the user has no such task.
  virtual Result<ProviderTaskQueryResult> Query(const Context& ctx, std::string_view user_id,
                                                std::string_view task_id) const;
  // The same query of a task already read for its user.
  Result<ProviderTaskQueryResult> QueryTask(const Context& ctx, model::Task task,
                                            std::string_view user_id) const;

  // One failed task looked at again: queried, concluded or given the time
  // of its next query.
  Status RecoverTask(const Context& ctx, const model::Task& task) const;
  // The user's recovery of a failed video, audio or upscale task: a
  // succeeded one is delivered again, a concluded one answered as it is,
  // an open one queried now. A recovery that failed answers its error; one
  // that another recovery holds answers 409.
  Result<model::Task> RecoverForUser(const Context& ctx, std::string_view user_id,
                                     std::string_view task_id) const;
  // The user's recovery of a failed task of a managed tool (upscale or
  // erase) from the job the managed service ran for it; refusals are 400
  // "invalid_argument" naming the tool.
  virtual Result<model::Task> RecoverTool(const Context& ctx, const ManagedToolKind& kind,
                                          std::string_view user_id, std::string_view task_id) const;

  // Starts one automatic pass over failed video, upscale and erase tasks
  // (4 due tasks within 30 s) unless one runs, inside the caller's counted
  // pass. A failed pass writes one warn row without its error.
  void StartPass(const Context& ctx);
  // One page of the pass from its cursor (4 when limit < 1).
  Status RecoverPage(const Context& ctx, int limit);

 private:
  void HydrateProviderRequestID(model::Task& task) const;
  // The user's stored task as its client sees it, as the task service
  // reads it.
  Result<model::Task> Read(std::string_view user_id, std::string_view task_id) const;
  // The task read again as its client sees it; the task as it is when no
  // view can be made.
  model::Task ClientCopy(const model::Task& task) const;
  FailedVideoRecoveryDeps RecoveryDeps() const;

  Deps deps_;
  // True while an automatic pass runs.
  std::atomic<bool> pass_active_ = false;
  // The id of the last task the pass visited ('' starts from the lowest);
  // written only by the pass that holds the flag.
  std::string pass_after_id_;
};

}  // namespace zolvex::task
