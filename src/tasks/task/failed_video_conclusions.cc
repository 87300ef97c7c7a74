/*
 * Concludes from a status text, an optional error and the task's age whether a failed video job is
 * worth another query. Classification runs as a chain in which the first matching rule wins, so
 * the order of the tests is part of the result. Managed jobs leave the chain early while the
 * service still owns the conclusion; the remaining jobs go on to the error and age tests.
 * Ownership and retention both measure age from the same reference time.
 */
#include "tasks/task/failed_video_conclusions.h"

#include <array>

#include "base/kernel/context.h"
#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed.h"
#include "system/outbound/errors.h"

namespace zolvex::task {
namespace {

// Texts of query failures after which asking again cannot help: the
// task's request cannot be queried safely, or the provider answered for
// another job.
constexpr std::array<std::string_view, 6> kUnrecoverableQueryTexts = {
    "该任务的请求协议不支持安全查询上游状态",
    "上游返回的任务 ID 与原视频任务不一致",
    "超分回执与原任务不一致",
    "去字幕回执与原任务不一致",
    "任务输入解析失败",
    "该任务没有可恢复的上游任务 ID"};

constexpr std::array<std::string_view, 6> kTerminalStatuses = {"error",   "failed",   "expired",
                                                               "failure", "canceled", "cancelled"};

bool ManagedVideoTask(const model::Task& task) {
  return generation::IsManagedTaskInput(task.input_json);
}

// Presence counts, not content: a state holding an empty string is still a settlement field.
bool HasVideoSettlementField(const model::Task& task) {
  return task.nolt_usage_state || task.nolt_billing_state || task.nolt_reconcile_deadline;
}

bool TerminalVideoStatus(std::string_view status) {
  const std::string s = ToLowerAscii(Trim(status));
  for (std::string_view t : kTerminalStatuses) {
    if (s == t) return true;
  }
  return false;
}

bool VideoQueryHTTPStatusIn(const Error& err, std::initializer_list<int> statuses) {
  // Zero stands for an error without an HTTP status and matches none of the codes asked for here.
  int status = 0;
  if (const auto* http = err.As<failure::HTTPError>()) {
    status = http->status_code;
  } else if (const auto* media = err.As<failure::MediaHTTPError>()) {
    status = media->status_code;
  }
  for (int s : statuses) {
    if (status == s) return true;
  }
  return false;
}

// A managed job the service never reported on, whose query it refused as
// invalid: it never existed there.
bool UnreportedManagedInvalidQuery(std::string_view status, const std::optional<Error>& err,
                                   const model::Task& task) {
  if (!err || !ManagedVideoTask(task) || HasVideoSettlementField(task)) return false;
  // A status such as "running" shows that the service knows the job, so the refusal cannot mean it
  // never existed.
  if (!Trim(status).empty() && !TerminalVideoStatus(status)) return false;
  return VideoQueryHTTPStatusIn(*err, {400, 422});
}

bool UnrecoverableVideoQueryError(const std::optional<Error>& err) {
  if (!err) return false;
  if (const auto* http = err->As<failure::HTTPError>();
      http && (http->status_code == 401 || http->status_code == 403)) {
    return true;
  }
  const std::string text = err->Text();
  for (std::string_view t : kUnrecoverableQueryTexts) {
    // A substring search, because the known text may follow a prefix added by a wrapping error.
    if (text.find(t) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<TimePoint> VideoTaskReferenceTime(const model::Task& task) {
  // A time at the epoch counts as unset, here and for the creation time.
  if (task.started_at && task.started_at->time_since_epoch().count() != 0) return task.started_at;
  if (task.created_at.time_since_epoch().count() != 0) return task.created_at;
  return std::nullopt;
}

bool ZolvexOwnsVideoConclusion(TimePoint now, const model::Task& task) {
  if (!ManagedVideoTask(task)) return false;
  if (HasVideoSettlementField(task)) return true;
  const std::optional<TimePoint> ref = VideoTaskReferenceTime(task);
  // An unknown age keeps the job owned. At exactly 7 days ownership ends.
  return !ref || now - *ref < kManagedVideoConclusionWindow;
}

bool VideoTaskPastRetentionWindow(TimePoint now, const model::Task& task) {
  // For a managed job this is the exact opposite of ownership, so one with a settlement field does
  // not age out.
  if (ManagedVideoTask(task)) return !ZolvexOwnsVideoConclusion(now, task);
  const std::optional<TimePoint> ref = VideoTaskReferenceTime(task);
  return ref && now - *ref >= kVideoResultRetention;
}

std::string ClassifyFailedVideoQueryOutcome(std::string_view provider_status,
                                            const std::optional<Error>& err, TimePoint now,
                                            const model::Task& task) {
  const std::string no_result(model::kRecoveryOutcomeNoResult);
  const std::string unrecoverable(model::kRecoveryOutcomeUnrecoverable);
  if (err) {
    // Tested before ownership, so a rejected submission is concluded even for a job the service
    // has billed.
    if (const auto* media = err->As<failure::MediaTaskError>();
        media && media->code == "media_submission_rejected") {
      return no_result;
    }
  }
  if (UnreportedManagedInvalidQuery(provider_status, err, task)) return no_result;
  if (ZolvexOwnsVideoConclusion(now, task)) {
    // A reconcile deadline alone makes the job owned but does not let a terminal status conclude
    // it; a usage or billing state is needed.
    const bool settled_seen = task.nolt_usage_state || task.nolt_billing_state;
    return TerminalVideoStatus(provider_status) && settled_seen ? no_result : std::string();
  }
  // A query that could not reach the provider says nothing about the job.
  if (err && (err->As<outbound::DNSResolutionError>() != nullptr || err->Is(kErrCanceled) ||
              err->Is(kErrDeadlineExceeded))) {
    // Returning ahead of the age test keeps a 72-hour-old task open when the name lookup fails.
    return {};
  }
  if (TerminalVideoStatus(provider_status) ||
      (err && err->As<failure::PayloadError>() != nullptr)) {
    return no_result;
  }
  if (UnrecoverableVideoQueryError(err)) return unrecoverable;
  // An ordinary job that got HTTP 500 stays open at 1 hour and ends here at 25. A managed job that
  // gets this far has lost its owner and ends here too.
  if (VideoTaskPastRetentionWindow(now, task)) return unrecoverable;
  return {};
}

}  // namespace zolvex::task
