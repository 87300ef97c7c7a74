// The failure decisions of image tasks: which failures may be sent again
// under the same key, which end a task for good, which park it until its
// image can be fetched, and which retries could pay for an image twice.
#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/platform/service.h"
#include "providers/failure/errors.h"
#include "providers/failure/task_diagnostics.h"
#include "providers/generation/route_failure.h"
#include "store/repository/catalogue/logical_model_store.h"
#include "store/repository/core/id_sequence.h"
#include "store/repository/tasks/image_submission_store.h"
#include "store/repository/tasks/task_progress.h"
#include "system/outbound/network_condition.h"
#include "system/outbound/transport.h"
#include "tasks/mediaattempt/service.h"
#include "tasks/mediaattempt/submission_key.h"

namespace zolvex::mediaattempt {
namespace {

namespace json = boost::json;

// Provider codes of an answer to a repeated key: the first three say the
// result is gone or the key was used otherwise, the rest that the first
// dispatch is still being worked on.
struct ReplayCode {
  // Value of error.code in the provider's JSON body, compared exactly.
  std::string_view code;
  // True lets the same request go out again under its key; false stops the resends whatever the
  // HTTP status says.
  bool resend;
};
// The table is consulted before the status, so a 409 with image_submission_pending is resent while
// a 503 with image_result_expired is not.
constexpr ReplayCode kReplayCodes[] = {
    {"idempotency_conflict", false},    {"image_result_expired", false},
    {"image_result_unknown", false},    {"image_result_unavailable", true},
    {"image_submission_pending", true}, {"image_submission_unavailable", true},
};

// Reads error.code from a body that must be a JSON object. A body that does not parse, an error
// that is no object and a code that is no string all give an empty string, which matches no entry
// of the table and leaves the decision to the status.
std::string ProviderErrorCode(std::string_view body) {
  auto parsed = ParseJsonObject(body);
  if (!parsed) return {};
  const json::value* e = parsed->if_contains("error");
  if (e == nullptr || !e->is_object()) return {};
  const json::value* code = e->get_object().if_contains("code");
  return code != nullptr && code->is_string() ? std::string(code->get_string()) : std::string();
}

}  // namespace

// Looks through wrapping, so a recovery error that gained context on its way up is still
// recognised.
bool IsImageRecoveryError(const Error& err) {
  return err.As<failure::ImageRecoveryError>() != nullptr;
}

// Decides by the first rule that matches, so the order of the checks is part of the result. True
// means that the same key may be sent again, not that a new request may be made.
bool RetrySameImageSubmission(const Error& err) {
  // These refusals must come before the network checks. A preparation error can wrap an EOF, and
  // the EOF test further down would otherwise turn it into a resend.
  if (generation::DefiniteMidjourneyCountRejection(err) ||
      err.As<failure::RequestPreparationError>() || err.Is(kErrCanceled)) {
    return false;
  }
  // An open circuit or a failed channel slot allows a resend without looking at any provider
  // answer.
  if (err.As<failure::CircuitOpenError>() ||
      !platform::ChannelSlotFailureDetails(err).code.empty()) {
    return true;
  }
  if (const auto* http = err.As<failure::HTTPError>()) {
    // A known code outranks both the replay flag and the status below.
    const std::string code = ProviderErrorCode(http->body);
    for (const ReplayCode& c : kReplayCodes) {
      if (code == c.code) return c.resend;
    }
    // A replayed answer is the one already tied to this key, so asking again is pointless: a plain
    // 500 is resent, a replayed 500 is not.
    if (http->idempotency_replayed) return false;
    // Of the remaining statuses, 408 and 5xx leave the outcome open. A 400 or 429 is an answer,
    // and returns false here.
    return http->status_code >= 500 || http->status_code == 408;
  }
  // The connection broke without a full answer, so the provider may hold the image; repeating the
  // key asks for that same submission.
  if (err.As<outbound::NetworkCondition>() || err.Is(outbound::kErrEOF) ||
      err.Is(outbound::kErrUnexpectedEOF)) {
    return true;
  }
  // Errors that match no rule are not resent.
  return false;
}

// Tells whether the failure settles the task for good. ShouldDeferImageRecovery uses it as a veto
// before it reads any row.
bool ImageTaskEnded(const Error& err) {
  if (const auto* media = err.As<failure::MediaTaskError>()) {
    // Two codes keep the task open; any other code of a media task error, even an unfamiliar one,
    // ends it.
    return media->code != "media_result_unknown" && media->code != "media_delivery_pending";
  }
  // The request did not go out, so there is no image at the provider to wait for.
  if (err.As<failure::RequestPreparationError>() || err.As<failure::RequestNotSentError>()) {
    return true;
  }
  return failure::IsDefiniteMediaRejection(err);
}

// Gives the pause before a parked task is looked at again. Accepted submissions wait 60 seconds,
// doubled for each send after the first: 2 sends give 120, 3 give 240, 4 give 480, and 5 would
// give 960 but are capped at 900.
Duration ImageDeferralDelay(bool accepted, int send_count) {
  if (!accepted) return std::chrono::seconds(15);
  // The lower clamp makes 0 sends count like 1, and the upper one keeps the shift small however
  // large the count grows.
  const int doublings = std::min(std::max(send_count - 1, 0), 4);
  return std::min<Duration>(std::chrono::seconds(60) * (1 << doublings), std::chrono::minutes(15));
}

// Answers from stored state as well as from the error: the latest attempt and its submission row
// must both be readable, otherwise the task is not parked.
bool Service::ShouldDeferImageRecovery(const Error& err, bool succeeded,
                                       const model::Task& task) const {
  // These vetoes hold even when succeeded is true, so a cancelled task is not parked although its
  // image was made.
  if (task.type != model::kTaskTypeCanvasImage || err.Is(kErrCanceled) || ImageTaskEnded(err)) {
    return false;
  }
  const repository::Repository& repo = options_.repo;
  auto attempt = repository::LatestRouteAttempt(repo, task.id);
  if (!attempt) return false;
  auto row = repository::ImageSubmission(repo, attempt->id, task.id, task.user_id);
  if (!row) return false;
  // A managed submission is parked without regard to the replay window or the send count. If the
  // request cannot be read or the check fails, the ordinary rules below decide.
  if (auto wire = ImageSubmissionWire(*row);
      wire && ManagedSubmission(task, *wire).value_or(false)) {
    return true;
  }
  // An ordinary row can be parked only while it still holds its request and the window is open.
  // The window is closed from the exact moment created_at + kReplayWindow.
  if (!HoldsFrozenRequest(row->request_cipher) ||
      clock().Now() >= row->created_at + kReplayWindow) {
    return false;
  }
  // The provider took the request, so an image may exist. A result that was made but could not be
  // saved arrives here with succeeded set, and a definite throttle only delays the fetch.
  if (row->response_accepted) {
    return succeeded || err.Is(kErrDeadlineExceeded) || RetrySameImageSubmission(err) ||
           generation::DefiniteImageThrottle(err);
  }
  // Without acceptance, three things must hold together: dispatches left, a recovery error, and a
  // deadline as its cause. A plain 503 fails the second.
  return row->send_count < kMaxUnacceptedDispatches && IsImageRecoveryError(err) &&
         err.Is(kErrDeadlineExceeded);
}

// Parks a running task by giving it a stage and a next poll time. The lease owner of the passed
// task is handed to the store, which refuses with kErrTaskStateChanged when another worker holds
// the lease.
Status Service::DeferImageRecovery(const model::Task& task) const {
  const repository::Repository& repo = options_.repo;
  ZX_ASSIGN_OR_RETURN(model::RouteAttempt attempt, repository::LatestRouteAttempt(repo, task.id));
  ZX_ASSIGN_OR_RETURN(model::ImageSubmission row,
                      repository::ImageSubmission(repo, attempt.id, task.id, task.user_id));
  const std::string_view stage =
      row.response_accepted ? kStageImageSaveRetry : kStageRecoveringImage;
  std::optional<model::TaskFailureDiagnostics> diagnostics = task.failure_diagnostics;
  // The copy is marked pending because the outcome is still open, and is sanitized again after
  // that change.
  if (diagnostics) {
    diagnostics->execution_result = std::string(model::kExecutionResultPending);
    diagnostics = failure::SanitizeTaskDiagnostics(diagnostics);
  }
  const Duration delay = ImageDeferralDelay(row.response_accepted, row.send_count);
  // Tested after sanitizing, since that step reassigns the optional. Without diagnostics the store
  // is called without that argument.
  if (!diagnostics) {
    return repository::DeferRunningTaskForProviderPoll(repo, task.id, task.lease_owner, stage,
                                                       delay);
  }
  return repository::DeferRunningTaskForProviderPoll(
      repo, task.id, task.lease_owner, stage, delay,
      std::span<const std::optional<model::TaskFailureDiagnostics>>(&diagnostics, 1));
}

// Guards a retry that would create a new request. Read errors are returned as they are, so a
// failing database is not taken for permission.
Status Service::ValidateImageTaskRetry(const model::Task& task) const {
  if (task.type != model::kTaskTypeCanvasImage) return Ok();
  const repository::Repository& repo = options_.repo;
  auto attempt = repository::LatestRouteAttempt(repo, task.id);
  if (!attempt) {
    // No attempt means that nothing was dispatched, and so nothing can be paid for twice.
    if (attempt.error().Is(repository::kErrNotFound)) return Ok();
    return Fail(attempt.error());
  }
  auto row = repository::ImageSubmission(repo, attempt->id, task.id, task.user_id);
  bool allowed = false;
  if (!row) {
    if (!row.error().Is(repository::kErrNotFound)) return Fail(row.error());
    // Without a submission row the dispatch state is the sole evidence. Accepted and unknown both
    // mean that an image may exist; a state such as not_sent allows the retry.
    allowed = attempt->dispatch_state != model::kDispatchAccepted &&
              attempt->dispatch_state != model::kDispatchSubmissionUnknown;
  } else {
    // With a row the rule is stricter: the provider must have refused without creating a job, and
    // no accepted response may be recorded. A state of not_sent is refused here.
    allowed = attempt->dispatch_state == model::kDispatchRejectedNoJob && !row->response_accepted;
  }
  if (allowed) return Ok();
  return Fail(NewAppError(400, std::string(kErrImageRetryRefused.Text())));
}

}  // namespace zolvex::mediaattempt

namespace zolvex::mediaattempt {

// Takes config.credentialRef from the decrypted input. A failed decryption, a missing or mistyped
// member and a blank value all give nullopt.
std::optional<std::string> Service::ImageRecoveryCredential(const model::Task& task) const {
  auto plain = options_.secrets.DecryptInputJSON(task.input_json);
  if (!plain || Trim(*plain).empty()) return std::nullopt;
  auto input = ParseJsonObject(*plain);
  if (!input) return std::nullopt;
  const boost::json::value* config = input->if_contains("config");
  if (config == nullptr || !config->is_object()) return std::nullopt;
  const boost::json::value* ref = config->get_object().if_contains("credentialRef");
  if (ref == nullptr || !ref->is_string()) return std::nullopt;
  std::string trimmed = Trim(ref->get_string());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Looks at the task input first, then at the query copy, then at the frozen request, and stops at
// the first source that decides.
bool Service::IsManagedImageSubmission(const model::ImageSubmission& submission,
                                       const model::Task& task) const {
  if (generation::IsManagedTaskInput(task.input_json)) return true;
  if (!Trim(submission.query_cipher).empty()) {
    // A query copy that cannot be read still marks the managed service's
    // row: it must never be taken for an ordinary image request.
    auto plain = options_.secrets.Decrypt(submission.query_cipher);
    // A failed decryption is folded into the decoding result, so the return below treats both
    // failures alike.
    auto wire =
        plain ? DecodeWireRequest(*plain) : zolvex::Result<WireRequest>(Fail(plain.error()));
    return !wire || ManagedSubmission(task, *wire).value_or(false);
  }
  // Without a query copy an unreadable request counts as not managed, the opposite of the branch
  // above.
  auto wire = ImageSubmissionWire(submission);
  return wire && ManagedSubmission(task, *wire).value_or(false);
}

// Builds the provider configuration in layers: stored input, last attempt, frozen request, then
// the connection resolver. The first three fill empty members; the resolver's answer replaces the
// whole configuration.
Service::RecoveryConfig Service::ResolveImageRecoveryConfig(const model::Task& task) const {
  generation::Config config;
  if (auto plain = options_.secrets.DecryptInputJSON(task.input_json);
      plain && !Trim(*plain).empty()) {
    if (auto input = generation::ParseInput(*plain)) config = std::move(input->config);
  }
  const repository::Repository& repo = options_.repo;
  // What the task's last attempt was sent with fills what the stored input
  // leaves open; nothing read here can fail the resolution.
  if (auto attempt = repository::LatestRouteAttempt(repo, task.id)) {
    // The attempt's channel outranks the one in the frozen request.
    if (config.channel_id.empty()) config.channel_id = attempt->channel_id;
    auto row = repository::ImageSubmission(repo, attempt->id, task.id, task.user_id);
    auto wire = row ? ImageSubmissionWire(*row) : zolvex::Result<WireRequest>(Fail(row.error()));
    if (wire) {
      if (config.channel_id.empty()) config.channel_id = wire->channel_id;
      if (config.base_url.empty()) {
        const size_t at = wire->url.find("/v1/");
        if (at != std::string::npos && at > 0) config.base_url = wire->url.substr(0, at + 3);
      }
      if (config.api_key.empty()) {
        const std::string auth = Trim(wire->Headers().Get("Authorization"));
        // The scheme is compared without case. A match proves at least seven characters, so the
        // second substr stays in range.
        if (ToLowerAscii(auth.substr(0, 7)) == "bearer ") config.api_key = Trim(auth.substr(7));
      }
    }
  }
  if (options_.connections) {
    // If the resolver fails, the configuration gathered so far is kept.
    if (auto resolved = options_.connections->ResolveProviderConfig(config)) {
      config = std::move(*resolved);
    }
  }
  // Computed after the resolver has run and before config is moved into the result.
  const bool has_base = !Trim(config.base_url).empty();
  return {has_base, std::move(config)};
}

// Has three outcomes: nullopt when the refusal does not qualify, an error when a needed step
// fails, or the stored new attempt. It sends nothing itself.
zolvex::Result<std::optional<model::RouteAttempt>> Service::RetryRejectedImageAttempt(
    const model::Task& task, const model::RouteAttempt& rejected, const Error& err) const {
  if (RecoveryConfig resolved = ResolveImageRecoveryConfig(task);
      resolved.has_base_url && Trim(resolved.config.credential_ref) == kManagedChannelID) {
    return std::nullopt;
  }
  // The stored state and the error must agree that the provider refused for throttling and created
  // no job.
  if (rejected.dispatch_state != model::kDispatchRejectedNoJob ||
      !generation::DefiniteImageThrottle(err)) {
    return std::nullopt;
  }
  const repository::Repository& repo = options_.repo;
  auto row = repository::ImageSubmission(repo, rejected.id, task.id, task.user_id);
  // An unreadable row also means no retry, because acceptance cannot be ruled out.
  if (!row || row->response_accepted) return std::nullopt;
  // The id is needed first because the new key is derived from it.
  ZX_ASSIGN_OR_RETURN(std::string id, repository::NextPrefixedID(repo, "ATTEMPT"));
  ZX_ASSIGN_OR_RETURN(WireRequest wire, ImageSubmissionWire(*row));
  // A failed check is returned as an error here, not read as unmanaged, so a submission of unclear
  // ownership is not sent again.
  ZX_ASSIGN_OR_RETURN(bool managed, ManagedSubmission(task, wire));
  if (managed) return std::nullopt;

  model::RouteAttempt next;
  next.id = id;
  next.task_id = task.id;
  // The run stays the same and the number moves on, so attempt 1 is followed by attempt 2 of one
  // run.
  next.route_run = task.route_run;
  next.attempt_number = rejected.attempt_number + 1;
  next.channel_model_id = task.channel_model_id;
  next.status = "selected";
  next.dispatch_state = std::string(model::kDispatchNotSent);
  next.started_at = clock().Now();
  // The route is copied from the refused attempt, not chosen anew.
  next.logical_model_id = rejected.logical_model_id;
  next.logical_model_revision_id = rejected.logical_model_revision_id;
  next.route_id = rejected.route_id;
  next.channel_id = rejected.channel_id;

  // Only the key changes: the provider sees the same request as a new
  // submission, which it may take now that the throttle has passed.
  const std::string key = SubmissionKey(task.id, next.id);
  // Replacing the whole value list leaves one key; appending would send the old key as well.
  for (auto& [name, values] : wire.header) {
    if (name == "Idempotency-Key") values = {key};
  }
  ZX_ASSIGN_OR_RETURN(std::string cipher, SealWireRequest(options_.secrets, wire));
  model::ImageSubmission fresh;
  fresh.attempt_id = next.id;
  fresh.task_id = task.id;
  fresh.user_id = task.user_id;
  fresh.request_cipher = std::move(cipher);
  // The new row opens a replay window of its own instead of inheriting what is left of the old
  // one.
  fresh.created_at = clock().Now();
  // Attempt and row are handed over together, and the attempt is returned once both are stored.
  ZX_RETURN_IF_ERROR(repository::CreateImageRetry(repo, next, fresh));
  return next;
}

}  // namespace zolvex::mediaattempt
