/*
 * Decides whether a failed video task is asked for again, left waiting with a next poll time, or
 * concluded. `StartVideoRecoveryPass` lets one pass run at a time, `RecoverFailedVideos` walks a
 * page of tasks behind a cursor, and `RecoverFailedVideo` handles a single task. Outcomes and poll
 * times are written inside `WithFailedVideoRecoveryLease`, which claims the task and rereads its
 * row first. Most writers drop the status of that write and update the caller's copy themselves,
 * so the copy can be ahead of the store.
 */
#include "tasks/task/failed_video_recovery.h"

#include <utility>

#include "base/kernel/app_error.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "providers/failure/stored.h"
#include "providers/failure/text_util.h"
#include "store/model/catalogue_records.h"
#include "store/repository/catalogue/logical_model_store.h"
#include "store/repository/tasks/media_recovery_store.h"
#include "store/repository/tasks/task_completion.h"
#include "store/repository/tasks/task_progress.h"
#include "tasks/task/failed_video_conclusions.h"

namespace zolvex::task {
namespace {

// Still open to recovery: no conclusion yet, or the managed service has
// not settled the job's charge, which a later query still collects.
bool VideoRecoveryOpen(const model::Task& task) {
  return !task.recovery_outcome || task.recovery_outcome->empty() || task.MediaSettlementPending();
}

// An empty outcome becomes null, the form that marks a task as open; `VideoRecoveryOpen` reads
// both the same way.
std::optional<std::string> VideoOutcomeValue(std::string_view outcome) {
  if (outcome.empty()) return std::nullopt;
  return std::string(outcome);
}

// The type itself is the context key. As it is local to this file, other code can set the mark
// only through `WithResendConfirmed`.
struct ResendConfirmedMark {};

}  // namespace

Context WithResendConfirmed(const Context& ctx) { return ctx.WithValue(ResendConfirmedMark{}); }

bool IsResendConfirmed(const Context& ctx) { return ctx.Value<ResendConfirmedMark>() != nullptr; }

Error UnansweredCreateResendOffer() {
  AppError a = NewAppError(400, kMsgUnansweredCreateOffer);
  a.reason = "resend_confirmation_required";
  return a;
}

// Tells whether a stored error is one of the texts about a kept create. The text is trimmed and
// loses its closing marks first; the constants are compared as they stand, and a text that merely
// contains one does not match.
bool IsKeptCreateWords(std::string_view text) {
  const std::string t = failure::StripClosingMarks(TrimSpace(text));
  if (failure::IsUnansweredCreateMessage(t)) return true;
  for (std::string_view own : {kMsgUnansweredCreateExpired, kMsgCreateResent, kMsgResendKeyHeld,
                               kMsgResendRefusedNoResult, kMsgResendRefused}) {
    if (t == own) return true;
  }
  return false;
}

// Repeats the task's own concluding words when it has them. Words that still offer the resend are
// replaced: a task whose error is `kMsgResendRefused` gets that text back, while one with the
// unanswered-create message or an unrelated error gets `kMsgUnansweredCreateConcluded`.
Error ConcludedResendRefusal(const model::Task& task) {
  const std::string said = Trim(task.error);
  AppError a = NewAppError(400, IsKeptCreateWords(said) && !failure::IsUnansweredCreateMessage(said)
                                    ? said
                                    : std::string(kMsgUnansweredCreateConcluded));
  a.reason = "resend_concluded";
  return a.ToError();
}

// Writes the outcome directly instead of through `RecordFailedVideoRecoveryOutcome`, which could
// turn it into another wait. If the lease is held elsewhere the row stays as it was, and a later
// recovery that finds it still open comes here again.
void ConcludeExpiredUnansweredCreate(const repository::Repository& repo,
                                     const RecoveryIDSource& new_id, model::Task& task,
                                     std::string_view user_id) {
  // Unlike a job the service may still settle, nothing can find this one
  // any more: the service's own window does not keep it open. The stored
  // words stop offering the resend.
  const std::string outcome(model::kRecoveryOutcomeUnrecoverable);
  (void)WithFailedVideoRecoveryLease(repo, new_id, task, user_id, [&](model::Task& row) {
    return repository::FinishFailedVideoRecoveryWithWords(repo, row, outcome, std::nullopt,
                                                          row.stage, kMsgUnansweredCreateExpired);
  });
  task.recovery_outcome = outcome;
  task.error = kMsgUnansweredCreateExpired;
}

// Young tasks are asked more often: at 4 minutes the wait is 15 seconds, from exactly 10 minutes
// 30 seconds, from exactly one hour 120 seconds. A task without a reference time waits 30 seconds.
Duration VideoRecoveryPollBackoff(TimePoint now, const model::Task& task) {
  const std::optional<TimePoint> ref = VideoTaskReferenceTime(task);
  if (!ref) return std::chrono::seconds(30);
  const Duration age = now - *ref;
  if (age < std::chrono::minutes(10)) return std::chrono::seconds(15);
  if (age < std::chrono::hours(1)) return std::chrono::seconds(30);
  return std::chrono::seconds(120);
}

// Runs `step` on a freshly read row while this call owns the recovery lease. A failed claim or
// read is returned as an error. Ok does not prove that `step` ran: a blank id, a lost lease, or a
// task no longer failed or open also ends in Ok.
Status WithFailedVideoRecoveryLease(const repository::Repository& repo,
                                    const RecoveryIDSource& new_id, const model::Task& task,
                                    std::string_view user_id,
                                    const std::function<Status(model::Task&)>& step) {
  if (Trim(task.id).empty()) return Ok();
  const std::string owner =
      std::string(repository::kManualRecoveryOwnerPrefix) + (new_id ? new_id() : NewID());
  ZX_RETURN_IF_ERROR(repository::ClaimFailedTaskProviderRecovery(repo, task.id, user_id, owner,
                                                                 kVideoRecoveryLease));
  // Gives the lease back on every way out after the claim, once `step` has returned. It holds
  // references, so `task.id` and `owner` must stay unchanged until then.
  struct Release {
    const repository::Repository& repo;
    const std::string& id;
    const std::string& owner;
    ~Release() { (void)repository::ReleaseTaskProviderRecovery(repo, id, owner); }
  } release{repo, task.id, owner};
  auto fresh = repository::Task(repo, task.id);
  if (!fresh) return Fail(std::move(fresh).error());
  // Between the caller's read and the claim another recovery may have restored or concluded the
  // task; writing then would overwrite its result.
  if (fresh->lease_owner != owner || fresh->status != model::kTaskStatusFailed ||
      !VideoRecoveryOpen(*fresh)) {
    return Ok();
  }
  // An id known only to the caller's copy, for instance one just hydrated, is carried into the
  // row. An id already stored is never replaced.
  if (!Trim(task.provider_request_id).empty() && Trim(fresh->provider_request_id).empty()) {
    fresh->provider_request_id = task.provider_request_id;
  }
  return step(*fresh);
}

void DeferManagedVideoQuery(const repository::Repository& repo, const RecoveryIDSource& new_id,
                            model::Task& task, std::string_view user_id) {
  // Computed once, so the row and the caller's copy get the same time.
  const TimePoint next = repo.Now() + VideoRecoveryPollBackoff(repo.Now(), task);
  (void)WithFailedVideoRecoveryLease(repo, new_id, task, user_id, [&](model::Task& row) {
    return repository::FinishFailedVideoRecovery(repo, row, std::nullopt, next);
  });
  task.next_poll_at = next;
}

void RecordFailedVideoRecoveryOutcome(const repository::Repository& repo,
                                      const RecoveryIDSource& new_id, model::Task& task,
                                      std::string_view user_id, std::string_view outcome) {
  // While this holds, the given outcome is not recorded at all; only a new poll time is written
  // and the task stays open.
  if (ZolvexOwnsVideoConclusion(repo.Now(), task)) {
    DeferManagedVideoQuery(repo, new_id, task, user_id);
    return;
  }
  (void)WithFailedVideoRecoveryLease(repo, new_id, task, user_id, [&](model::Task& row) {
    return repository::FinishFailedVideoRecovery(repo, row, VideoOutcomeValue(outcome),
                                                 std::nullopt);
  });
  task.recovery_outcome = VideoOutcomeValue(outcome);
}

// Concludes a task that has no job id. "No result" needs proof that no job was made: the latest
// attempt must belong to the current run and be marked not sent or rejected. With the task at run
// 2 and the latest attempt from run 1, or with a failed lookup, the outcome stays unrecoverable.
void RecordMissingVideoReceiptOutcome(const repository::Repository& repo,
                                      const RecoveryIDSource& new_id, model::Task& task,
                                      std::string_view user_id) {
  std::string_view outcome = model::kRecoveryOutcomeUnrecoverable;
  auto attempt = repository::LatestRouteAttempt(repo, task.id);
  if (attempt && attempt->route_run == task.route_run &&
      (attempt->dispatch_state == model::kDispatchNotSent ||
       attempt->dispatch_state == model::kDispatchRejectedNoJob)) {
    outcome = model::kRecoveryOutcomeNoResult;
  }
  RecordFailedVideoRecoveryOutcome(repo, new_id, task, user_id, outcome);
}

Context ProviderTaskRecoveryContext(const Context& ctx) {
  // The caller's cancellation is dropped before the limit is set, so the query outlives a caller
  // that leaves but still ends in time.
  return ctx.WithoutCancel().WithTimeout(kProviderRecoveryQueryLimit);
}

Status RecoverFailedVideo(const Context& ctx, const FailedVideoRecoveryDeps& deps,
                          const model::Task& task) {
  if (!deps.repo) return Fail("failed video recovery has no repository");
  const repository::Repository& repo = *deps.repo;
  // The task passed in may come from a page read earlier, so its current row decides.
  ZX_ASSIGN_OR_RETURN(model::Task t, repository::TaskForUser(repo, task.user_id, task.id));
  if (t.status != model::kTaskStatusFailed || !VideoRecoveryOpen(t)) return Ok();
  // Must come before the empty-id check below; otherwise a task whose id can still be found would
  // be concluded as having none.
  if (deps.hydrate_provider_request_id) deps.hydrate_provider_request_id(t);
  if (Trim(t.provider_request_id).empty()) {
    bool managed = false;
    if (deps.managed_recovery_query) {
      ZX_ASSIGN_OR_RETURN(managed, deps.managed_recovery_query(ctx, t));
    }
    std::optional<TimePoint> unanswered;
    // Looked up only when no managed submission can be queried, as that road comes first.
    if (!managed && deps.unanswered_create) {
      ZX_ASSIGN_OR_RETURN(unanswered, deps.unanswered_create(ctx, t));
    }
    if (unanswered) {
      // Nothing here sends the create again: only the user's confirmed
      // request goes on to the query, which resends it.
      if (repo.Now() >= *unanswered + model::kManagedLegacyCreateResendWindow) {
        ConcludeExpiredUnansweredCreate(repo, deps.new_id, t, t.user_id);
        return Ok();
      }
      // An unconfirmed pass only moves the poll time on, so the offer stays open for the user.
      if (!IsResendConfirmed(ctx)) {
        DeferManagedVideoQuery(repo, deps.new_id, t, t.user_id);
        return Ok();
      }
    } else if (!managed) {
      RecordMissingVideoReceiptOutcome(repo, deps.new_id, t, t.user_id);
      return Ok();
    }
  }
  // Also reached without a job id, by a managed submission or a confirmed resend, so age ends
  // those too.
  if (VideoTaskPastRetentionWindow(repo.Now(), t)) {
    RecordFailedVideoRecoveryOutcome(repo, deps.new_id, t, t.user_id,
                                     model::kRecoveryOutcomeUnrecoverable);
    return Ok();
  }
  Result<bool> restored = deps.query ? deps.query(ctx, t, t.user_id)
                                     : Result<bool>(Fail("failed video recovery has no query"));
  if (restored && *restored) return Ok();
  // Still running, or the query failed: ask again after the backoff.
  ZX_ASSIGN_OR_RETURN(model::Task again, repository::TaskForUser(repo, t.user_id, t.id));
  // The query may have concluded the task itself; such a row gets no new poll time.
  if (again.status == model::kTaskStatusFailed && VideoRecoveryOpen(again)) {
    const TimePoint next = repo.Now() + VideoRecoveryPollBackoff(repo.Now(), again);
    (void)WithFailedVideoRecoveryLease(
        repo, deps.new_id, again, again.user_id, [&](model::Task& row) {
          // Keeps the row's own outcome: a task can be open with an outcome already set while its
          // charge is unsettled, and passing null here would erase it.
          return repository::FinishFailedVideoRecovery(repo, row, row.recovery_outcome, next);
        });
  }
  // Returned only after the poll time is written, so a failing query also waits for its backoff.
  if (!restored) return Fail(std::move(restored).error());
  return Ok();
}

Status RecoverFailedVideos(const Context& ctx, const repository::Repository& repo,
                           std::string& cursor, const std::function<bool()>& draining,
                           const std::function<Status(const Context&, const model::Task&)>& one,
                           int limit) {
  if (limit < 1) limit = kVideoRecoveryPassLimit;
  ZX_ASSIGN_OR_RETURN(std::vector<model::Task> page,
                      repository::FailedVideosForRecovery(repo, cursor, limit));
  // An empty page behind a cursor means the end was reached, so the walk restarts once from the
  // beginning within the same call.
  if (page.empty() && !cursor.empty()) {
    cursor.clear();
    ZX_ASSIGN_OR_RETURN(page, repository::FailedVideosForRecovery(repo, cursor, limit));
  }
  std::optional<Error> kept;
  for (const model::Task& t : page) {
    if (ctx.Done()) return ctx.Err();
    if (draining && draining()) return ctx.Err();
    // Moved before the task is handled, so one that fails cannot hold up those after it in the
    // next pass.
    cursor = t.id;
    Status st = one(ctx, t);
    // A lease held by another recovery is no failure. Other errors do not stop the page; the last
    // one is returned at the end.
    if (!st && !st.error().Is(repository::kErrTaskProviderRecoveryRunning)) kept = st.error();
  }
  // A short page is the last one: with a limit of 20 and 7 rows, the next pass starts from the
  // beginning.
  if (static_cast<int>(page.size()) < limit) cursor.clear();
  if (kept) return Fail(*kept);
  return Ok();
}

void StartVideoRecoveryPass(
    const Context& ctx, std::atomic<bool>& active,
    const std::function<bool(std::function<void()>)>& run, const std::function<bool()>& draining,
    const std::function<Status(const Context&, int limit)>& pass,
    const std::function<void(std::string_view user, std::string_view task, std::string_view level,
                             std::string_view message, std::string_view payload)>& log) {
  bool expected = false;
  // Only the caller that turns the flag from false to true goes on; others return without queuing
  // anything.
  if (!active.compare_exchange_strong(expected, true)) return;
  std::atomic<bool>* flag = &active;
  // The body may run after this function has returned, so it copies the callbacks and the context.
  // The flag is held by pointer and must outlive the body.
  auto body = [ctx, flag, draining, pass, log] {
    struct Clear {
      std::atomic<bool>* flag;
      ~Clear() { flag->store(false); }
    } clear{flag};
    if (ctx.Done() || (draining && draining())) return;
    const Context bounded = ctx.WithTimeout(kVideoRecoveryPassLimitTime);
    Status st = pass(bounded, kVideoRecoveryPassLimit);
    // Only that the pass failed is written; its error may name a provider.
    if (!st && log) log("", "", model::kTaskLogWarn, kMsgVideoRecoveryPaused, "");
    bounded.Cancel();
  };
  // If nothing accepts the body, its `Clear` never runs and the flag must be reset here. `run` may
  // therefore answer false only when the body will not run, or two passes could overlap.
  if (!run || !run(std::move(body))) active.store(false);
}

}  // namespace zolvex::task
