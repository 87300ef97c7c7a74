/*
 * Decides whether a task may go out to a provider again, and keeps the attempt state this decision
 * rests on. An attempt starts as "not_sent", becomes "submission_unknown" when the send is
 * claimed, and is settled by FinishRouteAttempt from the run error, the provider's job id and the
 * stored image submission. On the next execution DecideExistingAttempt turns the last attempt's
 * state into one action. The claim has to be stored before the provider is called: a process
 * stopping in between would otherwise leave a row that looks unsent, and the request would go out
 * twice.
 */
#include "providers/modelcatalog/routing/route_attempt.h"

#include <fmt/format.h>

#include "base/kernel/logger.h"
#include "base/kernel/text.h"
#include "store/repository/tasks/image_submission_store.h"

namespace zolvex::modelcatalog {

namespace {

bool IsImageAttemptTask(const model::Task& task) {
  return task.type == model::kTaskTypeCanvasImage;
}

// Copies the attempt, so the decision does not depend on the caller's rows staying alive. Null
// leaves it empty, as for kDirect and kNewOnRoute.
ExistingAttemptDecision Decided(AttemptAction action, const model::RouteAttempt* attempt) {
  ExistingAttemptDecision d;
  d.action = action;
  if (attempt) d.attempt = *attempt;
  return d;
}

ExistingAttemptDecision Stopped(AttemptAction action, const model::RouteAttempt& attempt,
                                Error err) {
  ExistingAttemptDecision d = Decided(action, &attempt);
  d.error = std::move(err);
  return d;
}

// Polling is possible when either side knows the provider's job id; the
// task adopts the attempt's id when it has none of its own.
std::optional<ExistingAttemptDecision> ResumeIfJobKnown(const model::Task& task,
                                                        const model::RouteAttempt& attempt,
                                                        bool mark_accepted) {
  // With both ids empty there is nothing to poll, and nullopt leaves it to the caller to pick the
  // stop that fits.
  if (attempt.provider_request_id.empty() && task.provider_request_id.empty()) return std::nullopt;
  ExistingAttemptDecision d = Decided(AttemptAction::kResume, &attempt);
  // The task's own id wins: an attempt with "job-1" is adopted by a task without an id, while a
  // task already holding "job-2" keeps it.
  d.adopt_provider_request_id = task.provider_request_id.empty();
  d.mark_accepted = mark_accepted;
  return d;
}

// Returns nullopt for a state it does not know; DecideExistingAttempt then goes on as if the run
// had no attempts.
std::optional<ExistingAttemptDecision> DecideByDispatchState(const model::Task& task,
                                                             const model::RouteAttempt& last) {
  const bool image = IsImageAttemptTask(task);
  const std::string& state = last.dispatch_state;
  if (state == model::kDispatchAccepted) {
    if (auto resumed = ResumeIfJobKnown(task, last, false)) return resumed;
    return Stopped(AttemptAction::kStopUncertain, last,
                   NewDispatchUncertainError(std::string(kMsgAcceptedWithoutJob)));
  }
  // Nothing left under this attempt, so the same row and number can carry the send.
  if (state == model::kDispatchNotSent) return Decided(AttemptAction::kReuse, &last);
  if (state == model::kDispatchRejectedNoJob) {
    // With a limit of 3, throttled attempts 1 and 2 are replayed; attempt 3 falls through to the
    // stop below.
    if (image && last.failure_code == kFailureImageThrottled &&
        last.attempt_number < kImageThrottleAttemptLimit) {
      return Decided(AttemptAction::kRetryThrottledImage, &last);
    }
    if (image) {
      return Stopped(AttemptAction::kStopRejected, last,
                     Error::New(std::string(kMsgImageRejected)));
    }
    // Without a logical model there is no set of routes to choose another one from, so a direct
    // task stops here.
    if (!task.logical_model_id.empty()) return Decided(AttemptAction::kSwitchRoute, &last);
    return Stopped(AttemptAction::kStopRejected, last,
                   Error::New(std::string(kMsgRequestRejected)));
  }
  if (state == model::kDispatchSubmissionUnknown) {
    // A known job id proves that the submission arrived, so the row is also to be corrected to
    // "accepted".
    if (auto resumed = ResumeIfJobKnown(task, last, true)) return resumed;
    return Stopped(AttemptAction::kStopUncertain, last,
                   NewDispatchUncertainError(std::string(kMsgSubmissionUnknown)));
  }
  return std::nullopt;
}

}  // namespace

Error NewDispatchUncertainError(std::string message, bool result_unrecoverable) {
  // Copied first because the order in which arguments are evaluated is unspecified: reading
  // message for the text beside the move could yield an emptied string.
  std::string text = message;
  return Error::WithDetail(DispatchUncertainError{std::move(message), result_unrecoverable},
                           std::move(text));
}

bool IsDispatchUncertain(const Error& err) { return err.As<DispatchUncertainError>() != nullptr; }

bool IsUnrecoverableDispatch(const Error& err) {
  const auto* uncertain = err.As<DispatchUncertainError>();
  return uncertain != nullptr && uncertain->result_unrecoverable;
}

// The image checks come before the state rules, which know nothing of a stored submission and
// would stop such an image as uncertain. A failed lookup skips both checks, so the attempt's state
// decides alone and "submission_unknown" without a job id still stops.
ExistingAttemptDecision DecideExistingAttempt(const model::Task* task,
                                              std::span<const model::RouteAttempt> attempts,
                                              const ImageSubmissionView& image) {
  if (!task) return {};
  if (!attempts.empty()) {
    const model::RouteAttempt& last = attempts.back();
    // A stored image submission knows better than the attempt row whether
    // the request was sent; its own replay logic continues from there.
    if (IsImageAttemptTask(*task) &&
        (last.dispatch_state == model::kDispatchSubmissionUnknown ||
         last.dispatch_state == model::kDispatchAccepted) &&
        !image.error && image.found) {
      return Decided(AttemptAction::kReuse, &last);
    }
    // An image written without an answer and never frozen for replay: no
    // later request can get its result, and a new one may be paid again.
    if (IsImageAttemptTask(*task) && last.dispatch_state == model::kDispatchSubmissionUnknown &&
        !image.error && !image.found && !ResumeIfJobKnown(*task, last, true)) {
      return Stopped(AttemptAction::kStopUncertain, last,
                     NewDispatchUncertainError(std::string(kMsgImageSentNotReplayable), true));
    }
    if (auto decided = DecideByDispatchState(*task, last)) return *decided;
  }
  // Reached with no attempts or with a state that has no rule.
  return Decided(
      task->logical_model_id.empty() ? AttemptAction::kDirect : AttemptAction::kNewOnRoute,
      nullptr);
}

zolvex::Result<model::RouteAttempt> Router::CreateRouteAttempt(const RouteStore& store,
                                                               const model::Task& task,
                                                               const RoutedModel& routed,
                                                               int attempt_number) const {
  auto id = store.NextPrefixedID("ATTEMPT");
  if (!id) return std::unexpected(id.error());
  // Looked up by channel and id together, so a model that is no longer in the routed channel fails
  // here, before any row is written.
  auto channel_model =
      store.ChannelModelByID(routed.channel_model.channel_id, routed.channel_model.id);
  if (!channel_model) return std::unexpected(channel_model.error());

  model::RouteAttempt attempt;
  attempt.id = std::move(*id);
  attempt.task_id = task.id;
  attempt.route_run = task.route_run;
  attempt.attempt_number = attempt_number;
  attempt.logical_model_id = routed.logical_model.id;
  attempt.logical_model_revision_id = routed.revision.id;
  attempt.route_id = routed.route.id;
  attempt.channel_model_id = channel_model->id;
  attempt.channel_id = channel_model->channel_id;
  attempt.status = model::kRouteAttemptSelected;
  // MarkRouteAttemptDispatching claims attempts in this state only.
  attempt.dispatch_state = model::kDispatchNotSent;
  attempt.started_at = clock_.Now();
  if (auto created = store.CreateRouteAttempt(attempt); !created) {
    return std::unexpected(created.error());
  }
  return attempt;
}

Status MarkRouteAttemptDispatching(const RouteStore& store, model::RouteAttempt* attempt) {
  // Null, or an attempt already past "not_sent", succeeds without touching the store, so success
  // alone does not mean that this call made the claim.
  if (!attempt || attempt->dispatch_state != model::kDispatchNotSent) return {};
  // Whatever went wrong, this caller cannot know that it alone holds the
  // send, so the store's reason is not what the run should report.
  if (!store.MarkRouteAttemptDispatching(attempt->id)) {
    return std::unexpected(NewDispatchUncertainError(std::string(kMsgDispatchGuardLost)));
  }
  // The caller's copy changes only after the store agreed. FinishRouteAttempt reads it later to
  // tell whether anything was sent.
  attempt->status = model::kRouteAttemptDispatching;
  attempt->dispatch_state = model::kDispatchSubmissionUnknown;
  return {};
}

void FinishRouteAttempt(const RouteStore& store, model::RouteAttempt* attempt,
                        const model::Task* task, const Error* run_error,
                        std::string_view failure_message, const Clock& clock,
                        const FailureInfo& failure, const ImageSubmissionView& image) {
  if (!attempt) return;
  attempt->completed_at = clock.Now();
  // Taken over before the dispatch state is chosen, because the choice below tests this id.
  if (task) attempt->provider_request_id = task->provider_request_id;
  const bool image_task = task && IsImageAttemptTask(*task);

  if (!run_error) {
    attempt->status = model::kRouteAttemptSucceeded;
    attempt->dispatch_state = model::kDispatchAccepted;
  } else {
    attempt->status = model::kRouteAttemptFailed;
    attempt->failure_message = TruncateRunes(failure_message, kAttemptFailureMessageLimit);
    attempt->failure_code = image_task && failure.image_throttle
                                ? std::string(kFailureImageThrottled)
                                : RouteFailureCode(failure);
    // The send claim marks an attempt just before its first job-creating
    // request leaves; one still "not_sent" here sent nothing that could
    // have started a job, whatever the failure says.
    const bool never_sent = attempt->dispatch_state == model::kDispatchNotSent;
    // The order settles conflicts: a job id outweighs a rejection. A 429 with "job-1" ends as
    // "accepted", a 429 without an id as "rejected_no_job", and a 500 without an id as
    // "submission_unknown" once the send was claimed. An unclaimed attempt stays "not_sent" and
    // can be reused.
    if (!attempt->provider_request_id.empty() || failure.terminal_provider_failure) {
      attempt->dispatch_state = model::kDispatchAccepted;
    } else if (SafeRouteRejection(failure)) {
      attempt->dispatch_state = model::kDispatchRejectedNoJob;
    } else if (!never_sent) {
      attempt->dispatch_state = model::kDispatchSubmissionUnknown;
    }
    // The stored submission overrides the choice above. If it cannot be read, even a 429 no longer
    // proves that nothing was accepted; one found but not accepted changes nothing.
    if (image_task) {
      if (image.error) {
        attempt->dispatch_state = model::kDispatchSubmissionUnknown;
      } else if (image.found && image.accepted) {
        attempt->dispatch_state = model::kDispatchAccepted;
      }
    }
  }
  // If this fails after a claim, the stored row still says "submission_unknown", so the next run
  // does not take it for unsent.
  if (auto saved = store.SaveRouteAttempt(*attempt); !saved) {
    ProcessLogger("routing").Warn(
        fmt::format("route attempt terminal state save failed attempt_id={} task_id={}: {}",
                    attempt->id, attempt->task_id, saved.error().Text()));
  }
}

// Judges the live failure, while DecideByDispatchState judges the stored failure code; both use
// the same limit, so a restart gets the same answer.
bool ShouldRetryImageThrottle(const model::Task& task, const model::RouteAttempt& attempt,
                              const FailureInfo& failure) {
  return IsImageAttemptTask(task) && attempt.attempt_number < kImageThrottleAttemptLimit &&
         failure.image_throttle;
}

// Ask after FinishRouteAttempt: until then a claimed attempt reads "submission_unknown" and the
// answer is false.
bool ShouldSwitchRouteAfterFailure(const model::Task& task, const model::RouteAttempt* attempt,
                                   const FailureInfo& failure) {
  return !task.logical_model_id.empty() && attempt &&
         attempt->dispatch_state == model::kDispatchRejectedNoJob && !IsImageAttemptTask(task) &&
         !failure.canceled;
}

ImageSubmissionView ImageSubmissionViewFromRepo(const repository::Repository* repo,
                                                const model::RouteAttempt* attempt,
                                                const model::Task* task) {
  if (!repo || !attempt || !task) return {};
  auto submission = repository::ImageSubmission(*repo, attempt->id, task->id, task->user_id);
  if (submission) return {.found = true, .accepted = submission->response_accepted, .error = {}};
  // Not found must stay apart from a failed lookup: for an unknown image without a job id,
  // DecideExistingAttempt takes a plain miss as a lost result, but an error only as uncertainty.
  if (submission.error().Is(repository::kErrNotFound)) return {};
  return {.found = false, .accepted = false, .error = submission.error()};
}

}  // namespace zolvex::modelcatalog
