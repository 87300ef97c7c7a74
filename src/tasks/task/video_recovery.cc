/*
 * Recovers failed provider tasks by filling the dependency structs of free functions with lambdas
 * that call back into this object. The automatic pass goes from StartPass through RecoverPage to
 * RecoverTask, whose query callback lands in QueryTask; a user's Query arrives there too.
 * RecoverForUser joins at RecoverTask once it has answered the cases that need no provider. The
 * lambdas capture `this`, so the object must outlive every call and any pass still running.
 */
#include "tasks/task/video_recovery.h"

#include <optional>
#include <string>
#include <utility>

#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "store/repository/tasks/api_call_analytics.h"
#include "store/repository/tasks/task_completion.h"
#include "store/repository/tasks/task_progress.h"
#include "tasks/task/admission_errors.h"

namespace zolvex::task {

FailedVideoRecovery::FailedVideoRecovery(Deps deps) : deps_(std::move(deps)) {
  // Set once here because both QueryTask and RecoveryDeps copy this generator, so neither has to
  // handle an empty one.
  if (!deps_.query.new_id) deps_.query.new_id = [] { return NewID(); };
}

// Fills the id only when it is blank, and whitespace counts as blank: "  " is looked up, "req-1"
// is kept. A failed or blank lookup leaves the task as it was.
void FailedVideoRecovery::HydrateProviderRequestID(model::Task& task) const {
  if (!Trim(task.provider_request_id).empty()) return;
  auto id = repository::LatestProviderRequestIDForTask(deps_.repo, task.id);
  if (id && !Trim(*id).empty()) task.provider_request_id = std::move(*id);
}

Result<model::Task> FailedVideoRecovery::Read(std::string_view user_id,
                                              std::string_view task_id) const {
  ZX_ASSIGN_OR_RETURN(model::Task task, repository::TaskForUser(deps_.repo, user_id, task_id));
  if (task.provider_request_id.empty()) {
    if (auto id = repository::LatestProviderRequestIDForTask(deps_.repo, task.id)) {
      task.provider_request_id = std::move(*id);
    }
  }
  // Without a presenter the stored row is the answer. A presenter that gives no view is an error
  // here, which ClientCopy turns back into the task it was given.
  if (!deps_.present) return task;
  std::optional<model::Task> view = deps_.present->Task(task);
  if (!view) return Fail(ServiceUnavailable());
  return std::move(*view);
}

model::Task FailedVideoRecovery::ClientCopy(const model::Task& task) const {
  auto shown = Read(task.user_id, task.id);
  return shown ? std::move(*shown) : task;
}

FailedVideoRecoveryDeps FailedVideoRecovery::RecoveryDeps() const {
  FailedVideoRecoveryDeps d;
  d.repo = deps_.repo;
  d.new_id = deps_.query.new_id;
  d.hydrate_provider_request_id = [this](model::Task& t) { HydrateProviderRequestID(t); };
  d.managed_recovery_query = [this](const Context& c, const model::Task& t) -> Result<bool> {
    // Without this port a task counts as not managed, while a port that fails returns its error
    // and not a false.
    if (!deps_.query.managed_recovery_query) return false;
    ZX_ASSIGN_OR_RETURN(ManagedRecoveryQuery q, deps_.query.managed_recovery_query(c, t));
    return q.managed;
  };
  d.query = [this](const Context& c, model::Task& t, std::string_view user) -> Result<bool> {
    // QueryTask takes the task by value, so what the query changes in its copy does not reach `t`.
    // Only the recovered flag goes back; the new state has to be read from the store.
    ZX_ASSIGN_OR_RETURN(ProviderTaskQueryResult r, QueryTask(c, t, user));
    return r.recovered;
  };
  d.unanswered_create = deps_.query.unanswered_create;
  return d;
}

Result<ProviderTaskQueryResult> FailedVideoRecovery::Query(const Context& ctx,
                                                           std::string_view user_id_in,
                                                           std::string_view task_id) const {
  const std::string user_id = Trim(user_id_in);
  ZX_ASSIGN_OR_RETURN(model::Task found,
                      repository::TaskForUser(deps_.repo, user_id, Trim(task_id)));
  return QueryTask(ctx, std::move(found), user_id);
}

Result<ProviderTaskQueryResult> FailedVideoRecovery::QueryTask(const Context& ctx, model::Task task,
                                                               std::string_view user_id) const {
  // The ports are copied for each call, so the overrides below never touch the shared `deps_`
  // while another thread is using it.
  FailedVideoQueryDeps d = deps_.query;
  d.repo = deps_.repo;
  d.hydrate_provider_request_id = [this](model::Task& t) { HydrateProviderRequestID(t); };
  d.attach_task_delivery = [this](const model::Task& t) { return ClientCopy(t); };
  if (!d.attach_restored_task) {
    d.attach_restored_task = [this](const model::Task& t) {
      // Delivery works on the row as stored now, not on the task passed in, and is skipped when
      // that row cannot be read. A failed delivery leaves at most a warn row: the task is already
      // restored, so its client copy is still answered.
      auto row = repository::Task(deps_.repo, t.id);
      if (row && deps_.deliver) {
        if (Status delivered = deps_.deliver(*row); !delivered && deps_.query.log) {
          deps_.query.log(t.user_id, t.id, model::kTaskLogWarn, "任务恢复成功但结果交付失败",
                          delivered.error().Text());
        }
      }
      return ClientCopy(t);
    };
  }
  return QueryFailedVideoTaskWithDeps(ctx, std::move(task), user_id, d);
}

Status FailedVideoRecovery::RecoverTask(const Context& ctx, const model::Task& task) const {
  return RecoverFailedVideo(ctx, RecoveryDeps(), task);
}

Result<model::Task> FailedVideoRecovery::RecoverForUser(const Context& ctx,
                                                        std::string_view user_id_in,
                                                        std::string_view task_id) const {
  const std::string user_id = Trim(user_id_in);
  ZX_ASSIGN_OR_RETURN(model::Task found,
                      repository::TaskForUser(deps_.repo, user_id, Trim(task_id)));
  // Success is checked before the recovery outcome, so a succeeded task is never sent on to the
  // provider query.
  if (found.status == model::kTaskStatusSucceeded) {
    // Delivered again for the user; a delivery that fails now is retried by
    // the slow recovery job and does not change the answer.
    if (deps_.deliver) (void)deps_.deliver(found);
    return repository::TaskForUser(deps_.repo, user_id, found.id);
  }
  // A blank outcome counts as still open. A concluded task whose media settlement is pending also
  // goes on to RecoverTask; it is answered as it is only when nothing is left to settle.
  const bool concluded = !Trim(found.recovery_outcome.value_or("")).empty();
  if (concluded && !found.MediaSettlementPending()) return found;
  if (Status st = RecoverTask(ctx, found); !st) {
    // The user asked now: an answer of 200 would tell them the provider was
    // asked when it was not, or when the answer could not be used.
    if (st.error().Is(repository::kErrTaskProviderRecoveryRunning)) {
      return Fail(ProviderQueryAlreadyRunning());
    }
    return Fail(std::move(st).error());
  }
  // RecoverTask takes the task as const and returns only a status, so the result has to be read
  // back from the store.
  return repository::TaskForUser(deps_.repo, user_id, found.id);
}

Result<model::Task> FailedVideoRecovery::RecoverTool(const Context& ctx,
                                                     const ManagedToolKind& kind,
                                                     std::string_view user_id,
                                                     std::string_view task_id) const {
  ManagedToolRecoveryDeps d;
  d.repo = deps_.repo;
  d.new_id = deps_.query.new_id;
  d.deliver = deps_.deliver;
  d.read = [this](std::string_view user, std::string_view id) { return Read(user, id); };
  d.client_copy = [this](const model::Task& t) { return ClientCopy(t); };
  FailedVideoRecoveryDeps recovery = RecoveryDeps();
  d.hydrate_provider_request_id = recovery.hydrate_provider_request_id;
  d.managed_recovery_query = recovery.managed_recovery_query;
  d.unanswered_create = recovery.unanswered_create;
  // Goes through the virtual Query, so an override answers here as well. The callback in
  // RecoveryDeps calls QueryTask directly and passes such an override by.
  d.query = [this](const Context& c, std::string_view user, std::string_view id) {
    return Query(c, user, id);
  };
  return RecoverManagedToolTaskForUser(ctx, d, kind, user_id, task_id);
}

void FailedVideoRecovery::StartPass(const Context& ctx) {
  StartVideoRecoveryPass(
      ctx, pass_active_,
      [this](std::function<void()> body) {
        // False tells the pass starter that the body did not run. Otherwise the body runs to its
        // end on the calling thread before true is returned.
        if (deps_.draining && deps_.draining()) return false;
        body();
        return true;
      },
      deps_.draining, [this](const Context& c, int limit) { return RecoverPage(c, limit); },
      [this](std::string_view user, std::string_view task, std::string_view level,
             std::string_view message, std::string_view payload) {
        if (deps_.query.log) deps_.query.log(user, task, level, message, payload);
      });
}

// The cursor has no lock of its own; pages started by StartPass are kept from overlapping by
// `pass_active_`.
Status FailedVideoRecovery::RecoverPage(const Context& ctx, int limit) {
  return RecoverFailedVideos(
      ctx, deps_.repo, pass_after_id_, deps_.draining,
      [this](const Context& c, const model::Task& t) { return RecoverTask(c, t); }, limit);
}

}  // namespace zolvex::task
