// The application's side of failed video recovery: the automatic pass that
// the fast recovery job starts, one task's recovery over this service's
// provider query, and the user's recovery through the task service's
// recovery port. The pass runs inside the fast job's counted pass, so a
// drain or a storage migration waits for it as for any pass.
#include "task/failed_video_recovery.h"

#include <string>
#include <utility>

#include "app/service.h"
#include "kernel/app_error.h"
#include "kernel/random.h"
#include "kernel/text.h"
#include "repository/tasks/api_call_analytics.h"
#include "repository/tasks/task_progress.h"
#include "repository/tasks/task_rows.h"
#include "task/failed_video_query.h"

namespace zolvex::app {

void Service::StartFailedVideoRecoveryPass(const Context& ctx) {
  if (!options_.repo) return;
  task::StartVideoRecoveryPass(
      ctx, video_recovery_active_,
      [this](std::function<void()> body) {
        if (IsDraining()) return false;
        body();
        return true;
      },
      [this] { return IsDraining(); },
      [this](const Context& c, int limit) { return RecoverFailedVideoTasks(c, limit); },
      [this](std::string_view user, std::string_view task, std::string_view level,
             std::string_view message,
             std::string_view payload) { (void)Log(user, task, level, message, payload); });
}

Status Service::RecoverFailedVideoTasks(const Context& ctx, int limit) {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  return task::RecoverFailedVideos(
      ctx, Repo(), video_recovery_after_id_, [this] { return IsDraining(); },
      [this](const Context& c, const model::Task& t) { return RecoverFailedVideoTask(c, t); },
      limit);
}

zolvex::Result<task::ManagedRecoveryQuery> Service::ManagedVideoRecoveryQuery(const Context&,
                                                                              const model::Task&) {
  // Nothing in this program sends managed media submissions yet, so no run
  // has one to ask about.
  return task::ManagedRecoveryQuery{};
}

Status Service::RecoverFailedVideoTask(const Context& ctx, const model::Task& task) {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  task::FailedVideoRecoveryDeps d;
  d.repo = Repo();
  d.new_id = [] { return NewID(); };
  d.hydrate_provider_request_id = [this](model::Task& t) {
    if (!Trim(t.provider_request_id).empty()) return;
    auto id = repository::LatestProviderRequestIDForTask(Repo(), t.id);
    if (id && !Trim(*id).empty()) t.provider_request_id = std::move(*id);
  };
  d.managed_recovery_query = [this](const Context& c, const model::Task& t) -> Result<bool> {
    ZX_ASSIGN_OR_RETURN(task::ManagedRecoveryQuery q, ManagedVideoRecoveryQuery(c, t));
    return q.managed;
  };
  d.query = [this](const Context& c, model::Task& t, std::string_view user) -> Result<bool> {
    ZX_ASSIGN_OR_RETURN(task::ProviderTaskQueryResult r, QueryFailedVideoTaskFor(c, t, user));
    return r.recovered;
  };
  return task::RecoverFailedVideo(ctx, d, task);
}

zolvex::Result<model::Task> Service::RecoverFailedVideoForUser(const Context& ctx,
                                                               std::string_view user_id_in,
                                                               std::string_view task_id) {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  const std::string user_id = Trim(user_id_in);
  ZX_ASSIGN_OR_RETURN(model::Task found, repository::TaskForUser(Repo(), user_id, Trim(task_id)));
  if (found.status == model::kTaskStatusSucceeded) {
    // Delivered again for the user; a delivery that fails now is retried by
    // the slow recovery job and does not change the answer.
    (void)DeliverSucceededTask(found);
    return repository::TaskForUser(Repo(), user_id, found.id);
  }
  const bool concluded = !Trim(found.recovery_outcome.value_or("")).empty();
  if (concluded && !found.MediaSettlementPending()) return found;
  if (Status st = RecoverFailedVideoTask(ctx, found); !st) {
    // The user asked now: an answer of 200 would tell them the provider was
    // asked when it was not, or when the answer could not be used.
    if (st.error().Is(repository::kErrTaskProviderRecoveryRunning)) {
      return Fail(task::ProviderQueryAlreadyRunning());
    }
    return Fail(std::move(st).error());
  }
  return repository::TaskForUser(Repo(), user_id, found.id);
}

}  // namespace zolvex::app
