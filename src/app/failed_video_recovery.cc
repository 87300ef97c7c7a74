// The application's side of failed video recovery: the automatic pass that
// the fast recovery job starts, one task's recovery over this service's
// provider query, and the user's recovery through the task service's
// recovery port. The pass runs inside the fast job's counted pass, so a
// drain or a storage migration waits for it as for any pass.
#include "task/failed_video_recovery.h"

#include <string>
#include <utility>

#include "app/managed_artifact_refresh.h"
#include "app/service.h"
#include "failure/errors.h"
#include "generation/managed/managed_client.h"
#include "generation/transport/runtime_port_bodies.h"
#include "kernel/app_error.h"
#include "kernel/random.h"
#include "kernel/text.h"
#include "managed/media_client.h"
#include "mediaattempt/service.h"
#include "repository/tasks/api_call_analytics.h"
#include "repository/tasks/media_recovery_store.h"
#include "repository/tasks/task_completion.h"
#include "repository/tasks/task_progress.h"
#include "repository/tasks/task_rows.h"
#include "task/failed_video_query.h"
#include "task/service.h"

namespace zolvex::app {

void Service::StartFailedVideoRecoveryPass(const Context& ctx) {
  if (!options_.repo) return;
  task::StartVideoRecoveryPass(
      ctx, video_recovery_active_,
      [this](std::function<void()> body) {
        if (runtime_.IsDraining()) return false;
        body();
        return true;
      },
      [this] { return runtime_.IsDraining(); },
      [this](const Context& c, int limit) { return RecoverFailedVideoTasks(c, limit); },
      [this](std::string_view user, std::string_view task, std::string_view level,
             std::string_view message,
             std::string_view payload) { (void)Log(user, task, level, message, payload); });
}

Status Service::RecoverFailedVideoTasks(const Context& ctx, int limit) {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  return task::RecoverFailedVideos(
      ctx, Repo(), video_recovery_after_id_, [this] { return runtime_.IsDraining(); },
      [this](const Context& c, const model::Task& t) { return RecoverFailedVideoTask(c, t); },
      limit);
}

namespace {

// One look at a managed submission of a failed task; a job the service
// does not know is decided (concluded, or sent again on a user's request).
task::ManagedRecoveryQuery::Answer AskManagedSubmission(Service& svc,
                                                        const repository::Repository& repo,
                                                        const Context& ctx,
                                                        const mediaattempt::ManagedQuery& q,
                                                        const model::Task& task) {
  using Answer = task::ManagedRecoveryQuery::Answer;
  const Context c = generation::WithTaskContext(ctx, task);
  auto asked = q.client->QueryTask(c, q.key, q.kind);
  if (!asked && asked.error().As<failure::MediaTaskMissingError>() != nullptr) {
    auto decision =
        svc.MediaAttempts().ResolveMissingManagedSubmission(c, task, task::IsManualRecovery(ctx));
    if (!decision) return Answer::Failed(decision.error());
    if (!decision->outcome.empty()) {
      // Concluded now, under the recovery lease the query holds.
      auto row = repository::Task(repo, task.id);
      if (row) {
        (void)repository::FinishFailedVideoRecovery(repo, *row, decision->outcome, std::nullopt);
      }
      auto shown = svc.TaskService().Get(task.user_id, task.id);
      task::ProviderTaskQueryResult settled;
      settled.task = shown ? *shown : task;
      return Answer::Settled(std::move(settled));
    }
    if (!decision->resubmitted) return Answer::Failed(asked.error());
    asked = q.client->QueryTask(c, q.key, q.kind);
  }
  if (!asked) return Answer::Failed(asked.error());
  Answer a;
  a.status = asked->status;
  if (asked->status == "completed") {
    auto result = q.client->Result(c, false, *asked);
    if (!result) {
      a.err = result.error();
    } else {
      a.result = generation::JsonMap(std::move(*result));
    }
  } else if (asked->status == "failed") {
    a.err = asked->error ? managed::FailedMediaTaskError(*asked)
                         : Error::New("原媒体任务未成功，请核对原任务结算");
  }
  return a;
}

}  // namespace

zolvex::Result<task::ManagedRecoveryQuery> Service::ManagedVideoRecoveryQuery(
    const Context& ctx, const model::Task& task) {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  Context bound = generation::WithTaskContext(ctx, task);
  if (!generation::HasMediaClientFactory(bound) && options_.bind_media_client) {
    bound = options_.bind_media_client(bound);
  }
  mediaattempt::ManagedQueryOutcome found = MediaAttempts().ManagedTaskRecoveryQuery(bound, task);
  if (!found.managed) {
    if (found.err) return Fail(*found.err);
    return task::ManagedRecoveryQuery{};
  }
  task::ManagedRecoveryQuery out;
  out.managed = true;
  if (!found.query) {
    // The submission is the managed service's but cannot be asked about:
    // every query answers why.
    Error why = found.err.value_or(generation::kErrManagedMediaClientNotConnected);
    out.query = [why](const Context&) { return task::ManagedRecoveryQuery::Answer::Failed(why); };
    return out;
  }
  out.kind = found.query->kind;
  out.query = [this, repo = Repo(), q = *found.query, task](const Context& c) {
    return AskManagedSubmission(*this, repo, c, q, task);
  };
  return out;
}

zolvex::Result<ManagedTaskState> Service::QueryManagedTaskState(const Context& ctx,
                                                                const model::Task& task) {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  Context bound = generation::WithTaskContext(ctx, task);
  if (!generation::HasMediaClientFactory(bound) && options_.bind_media_client) {
    bound = options_.bind_media_client(bound);
  }
  mediaattempt::ManagedQueryOutcome found = MediaAttempts().ManagedTaskRecoveryQuery(bound, task);
  if (found.err) return Fail(*found.err);
  if (!found.managed || !found.query) return ManagedTaskState{};
  ManagedTaskState state;
  state.managed = true;
  state.legacy = found.query->legacy;
  if (state.legacy) return state;
  ZX_ASSIGN_OR_RETURN(managed::MediaTask asked,
                      found.query->client->QueryTask(bound, found.query->key, found.query->kind));
  state.status = asked.status;
  for (const managed::MediaOutput& out : asked.outputs) {
    state.outputs.push_back({.kind = out.kind, .url = out.url});
  }
  return state;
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
