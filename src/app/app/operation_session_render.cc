// The operation session's local render admission and the pause of a task
// wait. A render is admitted through a task service built for the one
// call over the session's repository: the replay look-up, the project
// check, the active count and the insert all see and write the operation's
// transaction, so a refusal later in the operation leaves no task behind.
#include <memory>
#include <utility>

#include "agents/ops/error.h"
#include "app/app/operation_session.h"
#include "app/app/task_road.h"
#include "app/app/workspace_platform.h"
#include "base/platform/runtime_policy.h"
#include "library/resource/task_quota.h"
#include "library/resource/wake_queue.h"
#include "store/repository/tasks/task_reads.h"
#include "tasks/task/admission_errors.h"
#include "tasks/task/presentation.h"
#include "tasks/task/service.h"
#include "tasks/task/task_store.h"

namespace zolvex::app {
namespace {

// The project check, the limit and the insert of a render, all on the
// session's repository, with the runtime policy read once for the call.
class OperationRenderDependencies final : public task::Projects,
                                          public task::Policy,
                                          public task::Persistence {
 public:
  OperationRenderDependencies(repository::Repository repo, bool in_transaction,
                              platform::RuntimePolicySetting policy)
      : repo_(std::move(repo)), in_transaction_(in_transaction), policy_(std::move(policy)) {}

  Status EnsureActive(std::string_view user_id, std::string_view project_id) const override {
    if (!in_transaction_) {
      return Fail(ops::MakeError(ops::kPreconditionFailed, "render_transaction_required",
                                 "本地渲染需要业务事务"));
    }
    Status st = repository::RequireTaskScopeActiveTx(repo_, user_id, project_id);
    if (st) return Ok();
    if (auto refusal = task::MapTaskScopeError(st.error())) return Fail(*refusal);
    return st;
  }
  Result<int> ActiveTaskLimit() const override { return policy_.task.active_task_limit; }
  Status CreateAdmitted(model::Task& task, int limit) const override {
    platform::RuntimePolicySetting policy = policy_;
    policy.task.active_task_limit = limit;
    return resource::CreateTaskWithStorageQuota(repo_, task, policy);
  }

 private:
  repository::Repository repo_;
  bool in_transaction_;
  platform::RuntimePolicySetting policy_;
};

// The row as stored is the view a render's caller gets: it holds no
// secret and has no delivery yet.
class OperationRenderPresenter final : public task::Presenter {
 public:
  std::optional<model::Task> Task(const model::Task& task) const override { return task; }
  std::optional<std::vector<task::Summary>> Summaries(
      const std::vector<model::Task>& tasks) const override {
    std::vector<task::Summary> out;
    out.reserve(tasks.size());
    for (const auto& t : tasks) out.push_back(task::SummaryForOutput(t));
    return out;
  }
  std::optional<std::vector<model::TaskLog>> Logs(std::vector<model::TaskLog> logs) const override {
    return logs;
  }
};

}  // namespace

Result<model::Task> OperationTaskPorts::CreateZadavuTimelineRender(
    std::string_view user_id, const task::TimelineRenderCreateRequest& request) {
  if (!session_.repo().valid()) return Fail(WorkspaceNotInitialized());
  ZX_ASSIGN_OR_RETURN(platform::RuntimePolicySetting policy,
                      WorkspaceRuntimePolicy(session_.repo(), session_.parts().local_mode));
  auto ports = std::make_shared<const OperationRenderDependencies>(
      session_.repo(), session_.InTransaction(), std::move(policy));
  task::Dependencies d;
  d.projects = ports;
  d.policy = ports;
  d.persist = ports;
  d.runtime = ServiceTaskRuntime(session_.parts().runtime);
  d.present = std::make_shared<const OperationRenderPresenter>();
  d.clock = &session_.clock();
  const task::Service tasks(std::make_shared<task::RepoStore>(session_.repo()), std::move(d));
  return tasks.CreateTimelineRenderTask(user_id, request);
}

// The service's admission ports, with the project check, the limit and
// the insert on the session's repository and the row itself as the view;
// nothing is logged, since the log would write outside the transaction.
Result<std::shared_ptr<const task::Service>> OperationSession::ProductionTaskService() {
  if (!repo_.valid()) return Fail(WorkspaceNotInitialized());
  ZX_ASSIGN_OR_RETURN(platform::RuntimePolicySetting policy,
                      WorkspaceRuntimePolicy(repo_, parts_.local_mode));
  auto ports = std::make_shared<const OperationRenderDependencies>(repo_, in_transaction_,
                                                                   std::move(policy));
  task::Dependencies d = ServiceTaskDependencies(
      TaskDomainParts{
          .options = parts_.settings, .road = parts_.road, .deliverer = parts_.deliverer},
      parts_.runtime, repo_);
  d.projects = ports;
  d.policy = ports;
  d.persist = ports;
  d.present = std::make_shared<const OperationRenderPresenter>();
  d.logs = nullptr;
  d.activity = nullptr;
  d.clock = &parts_.clock;
  return std::make_shared<const task::Service>(std::make_shared<task::RepoStore>(repo_),
                                               std::move(d));
}

const Clock& OperationTaskPorts::TaskWaitClock() { return session_.clock(); }

bool OperationTaskPorts::PauseTaskWait(const Context& ctx, TimePoint until) {
  return session_.parts().delivery_wakeup.Watch(ctx, session_.clock(), until) !=
         resource::WakeQueue::Event::kDone;
}

}  // namespace zolvex::app
