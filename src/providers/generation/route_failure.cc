/*
 * Reads a failed submission's error and works out what it proves about a job upstream.
 * RouteFailureInfo is the collector: it takes status, retry time and slot code from the error,
 * then asks ManagedFailureInfo and the narrower checks, with later steps adding to or replacing
 * what earlier ones set. The image checks rule out errors that leave the outcome open before they
 * accept a refusal, since a wrong yes could pay for a second job.
 */
#include "providers/generation/route_failure.h"

#include <boost/json.hpp>

#include "base/kernel/context.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/platform/service.h"
#include "providers/failure/classify.h"
#include "providers/failure/errors.h"

namespace zolvex::generation {
namespace {

const failure::HTTPError* HTTPOf(const Error& err) { return err.As<failure::HTTPError>(); }

const json::object* ErrorObject(const json::object& body) {
  const json::value* e = JsonFind(body, "error");
  return e && e->is_object() ? &e->as_object() : nullptr;
}

// Missing, null and the empty string name no job; any other value does, even a number, so 17
// counts as much as "job-7".
bool ValueNamesJob(const json::value* v) {
  if (!v || v->is_null()) return false;
  return !(v->is_string() && v->as_string().empty());
}

}  // namespace

ManagedFailure ManagedFailureInfo(const Error& err) {
  ManagedFailure out;
  if (const auto* http = err.As<failure::MediaHTTPError>()) {
    out.status_code = http->status_code;
    out.explicit_rejection = failure::IsDefiniteMediaRejection(err);
  }
  if (const auto* task = err.As<failure::MediaTaskError>()) {
    // These two codes leave the job's fate open, so neither flag is set for them. A rejection that
    // carries a task id falls to the terminal branch, because a job existed.
    if (task->code != "media_result_unknown" && task->code != "media_delivery_pending") {
      if (task->code == "media_submission_rejected" && Trim(task->task_id).empty()) {
        out.explicit_rejection = true;
        out.terminal = false;
      } else {
        out.terminal = true;
      }
    }
  }
  return out;
}

bool DefiniteImageThrottle(const Error& err) {
  if (err.As<failure::ImageRecoveryError>()) return false;
  const auto* http = HTTPOf(err);
  if (!http || http->status_code != 429) return false;
  // The status alone does not settle it: the body must classify as throttled too.
  return failure::ClassifyHTTP(429, "", http->body).category == "throttled";
}

bool DefiniteMidjourneyCountRejection(const Error& err) {
  const auto* http = HTTPOf(err);
  if (!http || http->status_code < 400) return false;
  auto body = ParseJsonObject(http->body);
  if (!body) return false;
  const json::object* e = ErrorObject(*body);
  if (!e) return false;
  // One id in any of these places outweighs the matching message, since a job may then exist.
  for (const std::string& id :
       {JsonString(*body, "task_id").value_or(""), JsonString(*body, "id").value_or(""),
        JsonString(*e, "task_id").value_or("")}) {
    if (!id.empty()) return false;
  }
  return JsonString(*e, "code").value_or("") == "invalid_request" &&
         ToLowerAscii(Trim(JsonString(*e, "message").value_or("")))
             .starts_with("midjourney generates four images per request; n must be 4 or omitted");
}

bool DefiniteVODImageParameterFailure(const Error& err) {
  if (err.As<failure::ImageRecoveryError>() || err.As<failure::SubmissionUnknownError>()) {
    return false;
  }
  const auto* http = HTTPOf(err);
  if (!http || http->status_code != 400) return false;
  auto body = ParseJsonObject(http->body);
  if (!body) return false;
  const json::object* e = ErrorObject(*body);
  std::string code = e ? JsonString(*e, "code").value_or("") : "";
  return code == "vod_image_invalid_params" || code == "vod_image_invalid_media";
}

bool ImageRejectionHasJob(const json::object& object, int depth) {
  if (depth > 8) return true;
  for (std::string_view key : {"id", "task_id", "taskId"}) {
    if (ValueNamesJob(JsonFind(object, key))) return true;
  }
  for (std::string_view key : {"data", "error", "output"}) {
    const json::value* v = JsonFind(object, key);
    if (!v) continue;
    if (v->is_object() && ImageRejectionHasJob(v->as_object(), depth + 1)) return true;
    // An array that holds anything counts as a job without a look inside, so {"data":[{}]} is
    // enough.
    if (v->is_array() && !v->as_array().empty()) return true;
  }
  return false;
}

bool DefiniteImagePayloadRejection(std::string_view text, const failure::Failure& classified) {
  if (classified.uncertain || !Trim(classified.task_id).empty() ||
      text.find("upstream_task_id:") != std::string_view::npos) {
    return false;
  }
  // Text that is not a JSON object skips the id search and is judged by its category alone.
  if (auto parsed = ParseJsonObject(text); parsed && ImageRejectionHasJob(*parsed, 0)) {
    return false;
  }
  static constexpr std::string_view kCategories[] = {"invalid_params",     "input_too_large",
                                                     "context_too_long",   "moderation_input",
                                                     "input_inaccessible", "moderation_reference"};
  for (std::string_view c : kCategories) {
    if (classified.category == c) return true;
  }
  return false;
}

bool DefiniteImageInputRejection(const Error& err) {
  if (err.As<failure::ImageRecoveryError>() || err.As<failure::SubmissionUnknownError>() ||
      err.As<failure::StatePendingError>()) {
    return false;
  }
  if (const auto* http = HTTPOf(err)) {
    // A replayed reply repeats the answer to an earlier send, so it does not count as a fresh
    // refusal.
    if (http->idempotency_replayed) return false;
    if (http->status_code != 400 && http->status_code != 422) return false;
    return DefiniteImagePayloadRejection(
        http->body, failure::ClassifyHTTP(http->status_code, http->status, http->body));
  }
  if (const auto* payload = err.As<failure::PayloadError>();
      payload && !Trim(payload->Raw()).empty()) {
    return DefiniteImagePayloadRejection(payload->Raw(), failure::ClassifyError(err));
  }
  return false;
}

FailureInfo RouteFailureInfo(const Error* err) {
  FailureInfo info;
  // The unknown outcome is tested before all else, so a 400 wrapped inside it never reaches the
  // fields.
  if (!err || err->As<failure::SubmissionUnknownError>()) return info;
  info.image_recovery = err->As<failure::ImageRecoveryError>() != nullptr;
  info.slot_code = platform::ChannelSlotFailureDetails(*err).code;
  if (const auto* http = HTTPOf(*err)) {
    info.status_code = http->status_code;
    info.retry_after = http->retry_after;
  }
  ManagedFailure managed = ManagedFailureInfo(*err);
  // A MediaTaskError alone leaves the managed status at 0, which must not wipe out the HTTP status
  // read above.
  if (managed.status_code > 0) info.status_code = managed.status_code;
  info.explicit_rejection = managed.explicit_rejection;
  info.terminal_provider_failure = managed.terminal;
  info.image_throttle = DefiniteImageThrottle(*err);
  if (!info.explicit_rejection) {
    info.explicit_rejection = DefiniteMidjourneyCountRejection(*err) ||
                              err->As<failure::SubmissionRejectedError>() != nullptr;
  }
  // The same 400 can mean two things: with upstream_task_id: in its body a job was made and
  // failed, so the failure is terminal; without it, the request counts as refused. Either way the
  // terminal flag set above is replaced.
  if (DefiniteVODImageParameterFailure(*err)) {
    const auto* http = HTTPOf(*err);
    bool has_job = http && http->body.find("upstream_task_id:") != std::string::npos;
    info.terminal_provider_failure = has_job;
    if (!has_job) info.explicit_rejection = true;
  }
  info.preparation_failed = err->As<failure::RequestPreparationError>() != nullptr;
  // An expired deadline counts as cancelled too.
  info.canceled = err->Is(kErrCanceled) || err->Is(kErrDeadlineExceeded);
  return info;
}

}  // namespace zolvex::generation
