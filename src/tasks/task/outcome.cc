#include "tasks/task/outcome.h"

#include <array>
#include <optional>

#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "store/repository/tasks/media_recovery_store.h"
#include "tasks/task/canonical_output.h"

namespace zolvex::task {
namespace {

constexpr std::array<std::string_view, 16> kInputRejectionCodes = {
    "content_policy_violation", "content_moderation",       "moderation_input",
    "moderation_reference",     "moderation_output",        "sensitive_words_detected",
    "invalid_params",           "context_too_long",         "input_inaccessible",
    "input_too_large",          "invalid_video_parameters", "invalid_reference_image",
    "invalid_reference_video",  "invalid_reference_audio",  "vod_image_invalid_params",
    "vod_image_invalid_media",
};

// The prefix form of
// ^(?:input|output)(?:text|image|video|audio|media)(?:sensitivecontentdetected|riskdetection|
// copyrightrestricted|sensitivecontent) on a lower-cased code; the pattern is
// anchored only at its start, so each group is a prefix test.
bool MatchesRiskCodePattern(std::string_view code) {
  auto take = [&code](std::initializer_list<std::string_view> options) {
    for (std::string_view o : options) {
      if (code.starts_with(o)) {
        code.remove_prefix(o.size());
        return true;
      }
    }
    return false;
  };
  return take({"input", "output"}) && take({"text", "image", "video", "audio", "media"}) &&
         take({"sensitivecontent", "riskdetection", "copyrightrestricted"});
}

model::TaskOutcome MakeOutcome(std::string_view phase, std::string_view regenerate,
                               std::string_view reason) {
  return model::TaskOutcome{.phase = std::string(phase),
                            .regenerate = std::string(regenerate),
                            .reason = std::string(reason)};
}

bool RecoveryIs(const model::Task& task, std::string_view outcome) {
  return task.recovery_outcome && *task.recovery_outcome == outcome;
}

std::string ProviderCodeOf(const model::Task& task) {
  return task.failure_diagnostics ? task.failure_diagnostics->provider_code : std::string();
}

bool DispatchAcceptedOrUnknown(const OutcomeFacts& facts) {
  return facts.dispatch_state == "accepted" || facts.dispatch_state == "submission_unknown";
}

// The hint of a plain failure: a local job sent nothing; a provider job id
// or an accepted image reply means a job may exist upstream.
std::string_view PlainFailureHint(const model::Task& task, const OutcomeFacts& facts) {
  if (task.type == model::kTaskTypeDepthCapture) return kRegenerateAllowed;
  if (facts.image_response_accepted || !task.provider_request_id.empty()) {
    return kRegenerateConfirm;
  }
  if (DispatchAcceptedOrUnknown(facts)) return kRegenerateConfirm;
  if (facts.dispatch_state == "not_sent" || facts.dispatch_state == "rejected_no_job") {
    return kRegenerateAllowed;
  }
  return facts.request_not_sent ? kRegenerateAllowed : kRegenerateConfirm;
}

std::string_view RefundedReason(const model::Task& task) {
  if (IsInputRejectedCode(ProviderCodeOf(task))) return kReasonInputRejected;
  if (RecoveryIs(task, model::kRecoveryOutcomeNoResult)) return kReasonNoResult;
  if (RecoveryIs(task, model::kRecoveryOutcomeUnrecoverable)) return kReasonResultUnrecoverable;
  return kReasonTaskFailed;
}

// The managed service's settlement decides first: a charged job whose
// result may still come blocks a new one, a refunded one allows it.
std::optional<model::TaskOutcome> SettlementOutcome(const model::Task& task) {
  const std::string usage = ToLowerAscii(Trim(task.ProviderUsageState()));
  const std::string billing = ToLowerAscii(Trim(task.ProviderBillingState()));
  const bool terminal = RecoveryIs(task, model::kRecoveryOutcomeNoResult) ||
                        RecoveryIs(task, model::kRecoveryOutcomeUnrecoverable);
  const bool cancelled = task.status == model::kTaskStatusCancelled;
  const bool pending = task.MediaSettlementPending();
  if (usage == "failed" && !pending) {
    return MakeOutcome(kPhaseFailed, kRegenerateAllowed, RefundedReason(task));
  }
  const bool completed = usage == "completed";
  if (completed || (billing == "settled" && usage != "failed")) {
    if (terminal || cancelled) {
      return MakeOutcome(kPhaseFailed, kRegenerateConfirm, kReasonChargedResultUnrecoverable);
    }
    return MakeOutcome(kPhaseRetrievable, kRegenerateBlocked,
                       completed ? kReasonProviderResultPending : kReasonImageRecoveryPending);
  }
  if (pending) {
    model::TaskOutcome out =
        MakeOutcome(kPhaseFailed, kRegenerateBlocked, kReasonSettlementPending);
    out.reconcile_deadline = Trim(task.ProviderReconcileDeadline());
    return out;
  }
  if (billing == "refunded")
    return MakeOutcome(kPhaseFailed, kRegenerateAllowed, RefundedReason(task));
  return std::nullopt;
}

// The stage says the request was never submitted, and nothing of its
// dispatch says otherwise. The route bookkeeping records a request that
// could not connect, resolve or finish its handshake as "rejected_no_job"
// (no job exists, another route may be tried) or leaves it "not_sent",
// depending on the road it took; either way no byte of it left, so only a
// dispatch that may have reached the provider, an accepted reply or a
// provider job id overrule the stage.
bool NeverSent(const model::Task& task, const OutcomeFacts& facts) {
  return facts.request_not_sent && !facts.image_response_accepted &&
         Trim(task.provider_request_id).empty() && !DispatchAcceptedOrUnknown(facts);
}

bool HasUnconfirmedImageSubmission(const model::Task& task, const OutcomeFacts& facts) {
  if (task.type != model::kTaskTypeCanvasImage || task.IsUpscale()) return false;
  if (facts.has_image_receipt && facts.dispatch_state != "rejected_no_job" &&
      facts.dispatch_state != "not_sent") {
    return true;
  }
  return facts.image_response_accepted || DispatchAcceptedOrUnknown(facts) ||
         task.stage == model::kTaskStageSubmissionUnknown;
}

bool HasUnconfirmedProviderSubmission(const model::Task& task, const OutcomeFacts& facts) {
  if (!task.provider_request_id.empty()) return true;
  const bool video_like = task.type == model::kTaskTypeCanvasVideo ||
                          task.type == model::kTaskTypeCanvasAudio ||
                          task.type.starts_with("video_") || task.IsUpscale();
  return video_like &&
         (DispatchAcceptedOrUnknown(facts) || task.stage == model::kTaskStageSubmissionUnknown);
}

}  // namespace

bool IsInputRejectedCode(std::string_view code) {
  const std::string trimmed = Trim(code);
  if (trimmed.empty()) return false;
  if (trimmed.starts_with("SAFETY.INPUT.")) return true;
  const std::string lower = ToLowerAscii(trimmed);
  for (std::string_view known : kInputRejectionCodes) {
    if (lower == known) return true;
  }
  return MatchesRiskCodePattern(lower);
}

model::TaskOutcome ComputeOutcome(const model::Task& task, std::string_view result_state,
                                  const OutcomeFacts& facts) {
  if (model::IsActiveTaskStatus(task.status)) {
    return MakeOutcome(kPhaseRunning, kRegenerateBlocked, kReasonTaskRunning);
  }
  if (task.status == model::kTaskStatusSucceeded) {
    if (result_state == kResultReady) {
      return MakeOutcome(kPhaseReady, kRegenerateAllowed, kReasonResultReady);
    }
    if (result_state == kResultFailedPermanent) {
      return MakeOutcome(kPhaseFailed, kRegenerateConfirm, kReasonResultUnrecoverable);
    }
    if (result_state == kResultPendingMaterialization) {
      return MakeOutcome(kPhaseFetching, kRegenerateBlocked, kReasonResultFetching);
    }
    return MakeOutcome(kPhaseRetrievable, kRegenerateBlocked, kReasonDeliveryPending);
  }

  const std::string_view hint = PlainFailureHint(task, facts);
  if (facts.unreadable) {
    return MakeOutcome(kPhaseRetrievable, kRegenerateBlocked, kReasonEvidenceUnavailable);
  }
  if (std::optional<model::TaskOutcome> settled = SettlementOutcome(task)) return *settled;
  if (IsInputRejectedCode(ProviderCodeOf(task))) {
    return MakeOutcome(kPhaseFailed, kRegenerateConfirm, kReasonInputRejected);
  }
  if (RecoveryIs(task, model::kRecoveryOutcomeNoResult)) {
    // An image that never left ends with nothing to find, yet the provider
    // lost nothing: it fails as any request not sent does.
    return MakeOutcome(kPhaseFailed, hint,
                       NeverSent(task, facts) ? kReasonTaskFailed : kReasonNoResult);
  }
  if (RecoveryIs(task, model::kRecoveryOutcomeUnrecoverable)) {
    return MakeOutcome(kPhaseFailed, kRegenerateConfirm, kReasonResultUnrecoverable);
  }
  const bool image = HasUnconfirmedImageSubmission(task, facts);
  if (image || HasUnconfirmedProviderSubmission(task, facts)) {
    if (task.status == model::kTaskStatusCancelled) {
      return MakeOutcome(kPhaseFailed, kRegenerateConfirm, kReasonCancelledResultUnconfirmed);
    }
    const bool unanswered = !image && task.status == model::kTaskStatusFailed &&
                            Trim(task.provider_request_id).empty() &&
                            facts.dispatch_state == model::kDispatchSubmissionUnknown;
    // Past its window the unanswered create is concluded as the recovery
    // pass will conclude it, also before that pass has come by: the user
    // is never left waiting for a result nothing can bring.
    if (unanswered && facts.resend_window_over) {
      return MakeOutcome(kPhaseFailed, kRegenerateConfirm, kReasonResultUnrecoverable);
    }
    model::TaskOutcome out =
        MakeOutcome(kPhaseRetrievable, kRegenerateBlocked,
                    image ? kReasonImageRecoveryPending : kReasonProviderResultPending);
    // A create the older endpoints never answered comes back only when the
    // user sends it again: the outcome says until when that is offered.
    if (unanswered && facts.resend_until) {
      out.resend_until = FormatRfc3339Seconds(*facts.resend_until);
    }
    return out;
  }
  return MakeOutcome(kPhaseFailed, hint, kReasonTaskFailed);
}

std::vector<OutcomeFacts> OutcomeFactsInOrder(const repository::Repository& repo,
                                              const std::vector<model::Task>& tasks,
                                              std::string_view not_submitted_stage) {
  std::vector<std::string> ended;
  for (const model::Task& t : tasks) {
    if (model::IsActiveTaskStatus(t.status) || t.status == model::kTaskStatusSucceeded) continue;
    ended.push_back(t.id);
  }
  std::map<std::string, struct repository::ImageRecoveryEvidence> evidence;
  bool unreadable = false;
  if (!ended.empty()) {
    auto read = repository::ImageRecoveryEvidence(repo, ended);
    if (read) {
      evidence = std::move(*read);
    } else {
      unreadable = true;
    }
  }

  const TimePoint now = ended.empty() ? TimePoint{} : repo.Now();
  std::vector<OutcomeFacts> out;
  out.reserve(tasks.size());
  for (const model::Task& t : tasks) {
    OutcomeFacts& facts = out.emplace_back();
    facts.unreadable = unreadable;
    facts.request_not_sent = t.stage == not_submitted_stage;
    if (auto found = evidence.find(t.id); found != evidence.end()) {
      const struct repository::ImageRecoveryEvidence& e = found->second;
      facts.has_image_receipt = e.has_receipt;
      if (e.attempt && e.attempt->route_run == t.route_run) {
        facts.dispatch_state = e.attempt->dispatch_state;
        facts.image_response_accepted =
            e.submission && e.submission->user_id == t.user_id && e.submission->response_accepted;
        if (e.kept_create_at) {
          const TimePoint until = *e.kept_create_at + model::kManagedLegacyCreateResendWindow;
          if (now < until) {
            facts.resend_until = until;
          } else {
            facts.resend_window_over = true;
          }
        }
      }
    }
  }
  return out;
}

std::map<std::string, OutcomeFacts> OutcomeFactsForTasks(const repository::Repository& repo,
                                                         const std::vector<model::Task>& tasks,
                                                         std::string_view not_submitted_stage) {
  std::vector<OutcomeFacts> facts = OutcomeFactsInOrder(repo, tasks, not_submitted_stage);
  std::map<std::string, OutcomeFacts> out;
  for (size_t i = 0; i < tasks.size(); ++i) out[tasks[i].id] = std::move(facts[i]);
  return out;
}

}  // namespace zolvex::task
