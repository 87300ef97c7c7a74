/*
 * Decides which attempt a task runs on before a submission, after a failure, and how that attempt
 * is closed. BeginTaskRouteAttempt reads the stored attempts of the current run: managed work is
 * resumed where it went, and the rest follows the action chosen by DecideExistingAttempt.
 * NextRouteAttemptAfterFailure may then replay an image request or move a routed task on, while
 * FinishTaskRouteAttempt passes the outcome to the route selector. The common thread is to avoid a
 * second job while an earlier request may still have created one, so dispatch states and provider
 * ids are read before anything new is started.
 */
#include "providers/generation/route_attempts.h"

#include <span>
#include <string>
#include <vector>

#include "providers/failure/errors.h"
#include "providers/generation/managed.h"
#include "providers/generation/route_failure.h"
#include "providers/modelcatalog/routing/route_attempt.h"
#include "providers/modelcatalog/routing/route_selection.h"
#include "store/repository/tasks/image_submission_store.h"

namespace zolvex::generation {
namespace {

// The route selector keeps its own copy of the failure record; the fields
// are the same one for one.
modelcatalog::FailureInfo ToSelectorFailure(const FailureInfo& info) {
  // A field added to FailureInfo has to be copied here as well, or the selector decides with that
  // field's default.
  modelcatalog::FailureInfo out;
  out.status_code = info.status_code;
  out.retry_after = std::chrono::duration_cast<Duration>(info.retry_after);
  out.slot_code = info.slot_code;
  out.image_throttle = info.image_throttle;
  out.image_recovery = info.image_recovery;
  out.preparation_failed = info.preparation_failed;
  out.explicit_rejection = info.explicit_rejection;
  out.terminal_provider_failure = info.terminal_provider_failure;
  out.canceled = info.canceled;
  return out;
}

// The channel id that marks an attempt sent through the managed service.
constexpr std::string_view kManagedChannelID = "zolvex";
// Image requests are replayed on their route below this attempt number.
constexpr int kImageReplayAttemptLimit = 3;

bool IsImageTask(const model::Task& task) { return task.type == model::kTaskTypeCanvasImage; }

// What the task makes, in the words its failure shows.
std::string ResultSubject(const model::Task& task) {
  // The upscale test comes first because an upscale can also carry the image task type, and would
  // otherwise be worded as a plain image.
  if (task.IsUpscale()) return "超分";
  if (IsImageTask(task)) return "图片";
  if (task.type == model::kTaskTypeCanvasVideo) return "视频";
  if (task.type == model::kTaskTypeCanvasAudio) return "音频";
  return "任务";
}

// Copies the attempt's provider request id to a task that lacks one and
// stores it, so polling follows the job the attempt created.
Status AdoptProviderRequestID(const modelcatalog::RouteStore& store, model::Task& task,
                              const model::RouteAttempt& attempt) {
  // An id the task already has is never overwritten. The poll stage and next poll time are stored
  // unchanged beside the adopted id.
  if (!task.provider_request_id.empty() || attempt.provider_request_id.empty()) return {};
  task.provider_request_id = attempt.provider_request_id;
  return store.UpdateTaskProviderState(task.id, task.provider_request_id, task.poll_stage,
                                       task.next_poll_at);
}

// A managed route is never moved: whatever was sent is followed up where it
// went, and a submission that cannot be followed stops the run.
MaybeAttempt ResumeManagedAttempt(const repository::Repository& repo,
                                  const modelcatalog::RouteStore& store,
                                  const TaskRouteAttemptHooks& hooks, model::Task& task,
                                  const model::RouteAttempt& last) {
  // An image upscale goes to the tools' endpoints, not the image road.
  const bool image = IsImageTask(task) && !task.IsUpscale();
  // Anything but "not sent" counts as sent, including a rejected or unknown dispatch, so those
  // attempts also go through the checks below.
  const bool sent = last.dispatch_state != model::kDispatchNotSent;
  bool managed_submission = false;
  if (sent) {
    // For an image the stored submission is what recovery works from, so a sent image without one
    // ends in a recovery error. For other kinds a failed lookup only means the managed media
    // protocol cannot be confirmed, and the older create is tried next.
    auto submission = repository::ImageSubmission(repo, last.id, task.id, task.user_id);
    if (image && !submission) {
      return std::unexpected(
          failure::NewImageRecoveryError(Error::New(std::string(kMsgManagedSendInfoUnavailable))));
    }
    managed_submission = !image && submission && hooks.managed_submission &&
                         hooks.managed_submission(*submission, task);
    // A create of the older endpoints that left and brought no job id back
    // is never sent again on its own: those endpoints cannot be asked about
    // a job by its key, and a service that ignored the key would make and
    // charge a second job. The task stays submitted and unconfirmed; only
    // the user's resend sends the kept create again.
    if (!image && !managed_submission) {
      auto kept = repository::ManagedLegacyCreate(repo, last.id, task.id);
      // "Not found" is the ordinary case of an attempt with no kept create. Any other error is
      // returned, since treating it as absent could hide a create that did leave.
      if (!kept && !kept.error().Is(repository::kErrNotFound)) {
        return std::unexpected(kept.error());
      }
      // Both ids have to be empty: an id on either the attempt or the task is enough to follow the
      // job.
      if (kept && last.provider_request_id.empty() && task.provider_request_id.empty()) {
        return std::unexpected(failure::NewUnansweredCreateError(ResultSubject(task)));
      }
      // A kept create whose job id came back is followed by that id.
      managed_submission = kept.has_value();
    }
  }
  // A sent attempt with neither a job id nor a managed submission cannot be polled. Images are let
  // through when accepted or unknown, as their submission was found above; a rejected image, or a
  // video without an id, stops with the unconfirmed message.
  if (sent && last.provider_request_id.empty() && !managed_submission) {
    const bool image_open = image && (last.dispatch_state == model::kDispatchAccepted ||
                                      last.dispatch_state == model::kDispatchSubmissionUnknown);
    if (!image_open) {
      return std::unexpected(failure::NewRecoveryError(
          Error::New(std::string(kMsgManagedSubmittedUnconfirmed)), ResultSubject(task)));
    }
  }
  // Reached by unsent attempts too, for which the id is normally empty and nothing is stored. The
  // attempt is returned only once an adopted id has been saved.
  if (auto adopted = AdoptProviderRequestID(store, task, last); !adopted) {
    return std::unexpected(adopted.error());
  }
  return last;
}

// Lifts a plain attempt result into the optional form, so a success from here always holds an
// attempt and "none" remains a separate answer.
MaybeAttempt FromAttempt(zolvex::Result<model::RouteAttempt> attempt) {
  if (!attempt) return std::unexpected(attempt.error());
  return std::optional<model::RouteAttempt>(std::move(*attempt));
}

MaybeAttempt SwitchRoute(const modelcatalog::Router& router, const modelcatalog::RouteStore& store,
                         const TaskRouteAttemptHooks& hooks, model::Task& task,
                         std::span<const model::RouteAttempt> attempts) {
  return FromAttempt(router.SwitchTaskToNextRoute(store, hooks.codec, task, attempts));
}

MaybeAttempt NewAttemptOnRecordedRoute(const modelcatalog::Router& router,
                                       const modelcatalog::RouteStore& store,
                                       const TaskRouteAttemptHooks& hooks, model::Task& task,
                                       std::span<const model::RouteAttempt> attempts) {
  auto routed = router.RoutedModelForTaskSelection(store, task);
  // When the recorded selection no longer resolves to a model, the task moves to another route
  // instead of failing here.
  if (!routed) return SwitchRoute(router, store, hooks, task, attempts);
  // Numbers continue from the stored count: with two attempts in the run, the new one is number 3.
  return FromAttempt(
      router.CreateRouteAttempt(store, task, *routed, static_cast<int>(attempts.size()) + 1));
}

}  // namespace

// Builds the attempt in memory and returns it only after the store has accepted it, so a caller
// never submits on an attempt that was not recorded.
zolvex::Result<model::RouteAttempt> CreateDirectTaskAttempt(const modelcatalog::RouteStore& store,
                                                            const Clock& clock,
                                                            const model::Task& task) {
  auto id = store.NextPrefixedID("ATTEMPT");
  if (!id) return std::unexpected(id.error());
  model::RouteAttempt attempt;
  attempt.id = std::move(*id);
  attempt.task_id = task.id;
  attempt.route_run = task.route_run;
  attempt.attempt_number = 1;
  attempt.channel_model_id = task.channel_model_id;
  attempt.status = model::kRouteAttemptSelected;
  attempt.dispatch_state = model::kDispatchNotSent;
  attempt.started_at = clock.Now();
  // A task that already holds a provider id starts as accepted, which makes later steps follow
  // that job instead of submitting again.
  if (!task.provider_request_id.empty()) {
    attempt.provider_request_id = task.provider_request_id;
    attempt.dispatch_state = model::kDispatchAccepted;
  }
  if (auto created = store.CreateRouteAttempt(attempt); !created) {
    return std::unexpected(created.error());
  }
  return attempt;
}

MaybeAttempt BeginTaskRouteAttempt(const repository::Repository& repo,
                                   const modelcatalog::Router& router,
                                   const modelcatalog::RouteStore& store,
                                   const TaskRouteAttemptHooks& hooks, model::Task* task) {
  if (!task) return std::nullopt;
  // Only attempts of the task's current run are read, so an attempt left by an earlier run does
  // not influence the decision.
  auto attempts = store.RouteAttempts(task->id, task->route_run);
  if (!attempts) return std::unexpected(attempts.error());
  modelcatalog::ImageSubmissionView view;
  if (!attempts->empty()) {
    const model::RouteAttempt& last = attempts->back();
    // This check must stay ahead of DecideExistingAttempt, whose actions include switching routes.
    // Either sign is enough: the task's input or the channel recorded on the last attempt.
    if (IsManagedTaskInput(task->input_json) || last.channel_id == kManagedChannelID) {
      return ResumeManagedAttempt(repo, store, hooks, *task, last);
    }
    // The submission is looked up only for images whose request may have created a job. In other
    // cases the view keeps its defaults.
    if (IsImageTask(*task) && (last.dispatch_state == model::kDispatchSubmissionUnknown ||
                               last.dispatch_state == model::kDispatchAccepted)) {
      view = modelcatalog::ImageSubmissionViewFromRepo(&repo, &last, task);
    }
  }

  auto decision = modelcatalog::DecideExistingAttempt(task, *attempts, view);
  using modelcatalog::AttemptAction;
  switch (decision.action) {
    case AttemptAction::kReuse:
      return decision.attempt;
    case AttemptAction::kResume: {
      if (!decision.attempt) return std::nullopt;
      model::RouteAttempt attempt = *decision.attempt;
      // The provider id is stored on the task before the attempt changes state, so an attempt is
      // not marked accepted when saving the id failed.
      if (auto adopted = AdoptProviderRequestID(store, *task, attempt); !adopted) {
        return std::unexpected(adopted.error());
      }
      // Resuming settles an unknown submission as accepted. It is saved before the attempt is
      // returned, so a restart reads the same state.
      if (attempt.dispatch_state == model::kDispatchSubmissionUnknown) {
        attempt.dispatch_state = model::kDispatchAccepted;
        if (auto saved = store.SaveRouteAttempt(attempt); !saved) {
          return std::unexpected(saved.error());
        }
      }
      return attempt;
    }
    case AttemptAction::kStopUncertain:
    case AttemptAction::kStopRejected:
      // A stop without an error is passed on as "no attempt", which callers have to tell apart
      // from a failure.
      if (decision.error) return std::unexpected(*decision.error);
      return std::nullopt;
    case AttemptAction::kRetryThrottledImage: {
      // The rejection happened in an earlier execution and no live error is at hand, so a 429 is
      // built to give the replay hook the same kind of error it gets right after a failed call.
      failure::HTTPError rate_limited;
      rate_limited.status_code = 429;
      rate_limited.body = R"({"error":{"code":"rate_limit_exceeded"}})";
      const Error throttled = failure::NewHTTPError(std::move(rate_limited));
      if (hooks.retry_rejected_image && decision.attempt) {
        auto retried = hooks.retry_rejected_image(*task, *decision.attempt, throttled);
        // An error or a new attempt from the hook is final. Only an empty answer, or a missing
        // hook, falls through to the rejected-image error.
        if (!retried || *retried) return retried;
      }
      return std::unexpected(Error::New(std::string(modelcatalog::kMsgImageRejected)));
    }
    case AttemptAction::kSwitchRoute:
      return SwitchRoute(router, store, hooks, *task, *attempts);
    case AttemptAction::kDirect:
      return FromAttempt(CreateDirectTaskAttempt(store, router.clock(), *task));
    case AttemptAction::kNewOnRoute:
      return NewAttemptOnRecordedRoute(router, store, hooks, *task, *attempts);
    case AttemptAction::kNone:
      break;
  }
  // Reached when the selector named no action: a task with a logical model gets a routed attempt,
  // any other a direct one.
  if (!task->logical_model_id.empty()) {
    return NewAttemptOnRecordedRoute(router, store, hooks, *task, *attempts);
  }
  return FromAttempt(CreateDirectTaskAttempt(store, router.clock(), *task));
}

MaybeAttempt NextRouteAttemptAfterFailure(const repository::Repository& repo,
                                          const modelcatalog::Router& router,
                                          const modelcatalog::RouteStore& store,
                                          const TaskRouteAttemptHooks& hooks, model::Task* task,
                                          const model::RouteAttempt* failed, const Error* err) {
  if (!task) return std::nullopt;
  // Managed work stays where it was sent.
  if (hooks.image_recovery_credential) {
    // A missing hook or an absent credential does not count as managed, and the checks go on.
    auto credential = hooks.image_recovery_credential(*task);
    if (credential && *credential == kManagedChannelID) return std::nullopt;
  }
  const FailureInfo info = RouteFailureInfo(err);
  // Images end inside this branch, so a failed image request is replayed on its own route or not
  // at all and never reaches the route switch below. With the limit at 3, a throttled attempt 1 or
  // 2 can be replayed, while attempt 3 lets the failure stand.
  if (IsImageTask(*task)) {
    if (!failed || !err || failed->attempt_number >= kImageReplayAttemptLimit ||
        !info.image_throttle || !hooks.retry_rejected_image) {
      return std::nullopt;
    }
    // The replay needs the stored submission; without it the original failure is kept.
    if (!repository::ImageSubmission(repo, failed->id, task->id, task->user_id)) {
      return std::nullopt;
    }
    return hooks.retry_rejected_image(*task, *failed, *err);
  }
  // Switching requires a dispatch state that says the provider holds no job. An unknown or
  // accepted dispatch stays put, because a second route could then produce the same result twice;
  // a canceled task is not moved either.
  if (task->logical_model_id.empty() || !failed ||
      failed->dispatch_state != model::kDispatchRejectedNoJob || info.canceled) {
    return std::nullopt;
  }
  // The block is recorded before the switch, so the next route is chosen with this failure already
  // noted. The attempts are then read afresh from the store rather than taken from the caller.
  router.BlockLogicalRouteForFailure(*failed, ToSelectorFailure(info));
  auto attempts = store.RouteAttempts(task->id, task->route_run);
  if (!attempts) return std::unexpected(attempts.error());
  return SwitchRoute(router, store, hooks, *task, *attempts);
}

void FinishTaskRouteAttempt(const repository::Repository* repo,
                            const modelcatalog::RouteStore& store, const Clock& clock,
                            model::RouteAttempt* attempt, const model::Task* task, const Error* err,
                            std::string_view failure_message) {
  FailureInfo info = RouteFailureInfo(err);
  modelcatalog::ImageSubmissionView view;
  if (task && task->type == model::kTaskTypeCanvasImage) {
    view = modelcatalog::ImageSubmissionViewFromRepo(repo, attempt, task);
    // The flag has to be set before the conversion below, since the selector sees only the
    // converted copy. It can turn a refusal on but never clears one that RouteFailureInfo already
    // found.
    if (err && DefiniteImageInputRejection(*err)) info.explicit_rejection = true;
  }
  modelcatalog::FinishRouteAttempt(store, attempt, task, err, failure_message, clock,
                                   ToSelectorFailure(info), view);
}

}  // namespace zolvex::generation
