// The outcome every client view of a task carries: in which phase the task
// is, whether a new generation may start without asking, and why. It is
// computed on each read from the task row, the result state of its outputs
// and a few facts about its last provider dispatch; it is never stored.
//
// A failed task whose provider job may still produce a result, or may have
// been charged, shows as "retrievable" or asks for confirmation; a new
// generation is allowed outright only when the evidence says nothing was
// sent, the provider refused without a job, the charge was refunded, or the
// task was a local job. Retry and the views read these same tables.
//
// ComputeOutcome is pure. OutcomeFactsForTasks reads the dispatch evidence
// of a whole page in a fixed number of statements and keeps no state; it
// runs on the caller's thread, as the repository allows.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::task {

// Phases.
inline constexpr std::string_view kPhaseRunning = "running";
inline constexpr std::string_view kPhaseReady = "ready";
inline constexpr std::string_view kPhaseFetching = "fetching";
inline constexpr std::string_view kPhaseRetrievable = "retrievable";
inline constexpr std::string_view kPhaseFailed = "failed";

// Regenerate hints.
inline constexpr std::string_view kRegenerateAllowed = "allowed";
inline constexpr std::string_view kRegenerateConfirm = "confirm";
inline constexpr std::string_view kRegenerateBlocked = "blocked";

// Reasons.
inline constexpr std::string_view kReasonTaskRunning = "task_running";
inline constexpr std::string_view kReasonResultReady = "result_ready";
inline constexpr std::string_view kReasonResultFetching = "result_fetching";
inline constexpr std::string_view kReasonDeliveryPending = "delivery_pending";
inline constexpr std::string_view kReasonResultUnrecoverable = "result_unrecoverable";
inline constexpr std::string_view kReasonEvidenceUnavailable = "evidence_unavailable";
inline constexpr std::string_view kReasonSettlementPending = "settlement_pending";
inline constexpr std::string_view kReasonChargedResultUnrecoverable =
    "charged_result_unrecoverable";
inline constexpr std::string_view kReasonProviderResultPending = "provider_result_pending";
inline constexpr std::string_view kReasonImageRecoveryPending = "image_recovery_pending";
inline constexpr std::string_view kReasonInputRejected = "input_rejected";
inline constexpr std::string_view kReasonNoResult = "no_result";
inline constexpr std::string_view kReasonCancelledResultUnconfirmed =
    "cancelled_result_unconfirmed";
inline constexpr std::string_view kReasonTaskFailed = "task_failed";

// What is known about the last provider dispatch of an ended task.
struct OutcomeFacts {
  // The evidence could not be read.
  bool unreadable = false;
  // Of the task's latest route attempt in its current route run:
  // "accepted", "not_sent", "rejected_no_job", "submission_unknown", or "".
  std::string dispatch_state{};
  // An image create request of the task is in the provider call log.
  bool has_image_receipt = false;
  // The frozen image submission of that attempt records an accepted reply.
  bool image_response_accepted = false;
  // The task's stage says the request was never submitted.
  bool request_not_sent = false;
  // Until when the user may send again the create that attempt kept for the
  // managed service's older endpoints (23 h after it was kept); none when it
  // kept none or the time has passed.
  std::optional<TimePoint> resend_until{};
  // That attempt kept such a create and the time to send it again has
  // passed: nothing can bring its job back any more.
  bool resend_window_over = false;

  bool operator==(const OutcomeFacts&) const = default;
};

// The first matching row of the outcome tables for the task, the result
// state of its outputs and its facts.
model::TaskOutcome ComputeOutcome(const model::Task& task, std::string_view result_state,
                                  const OutcomeFacts& facts);

// A provider code that says the input itself was refused (moderation,
// invalid parameters, inaccessible or oversized references): trimmed, a
// "SAFETY.INPUT." prefix (exact case), or, lower-cased, one of the known
// codes or an "input…"/"output…" risk code.
bool IsInputRejectedCode(std::string_view code);

// The facts of every given task, keyed by id (a task listed twice keeps its
// last record). The evidence of the ended tasks among them (not queued,
// running or succeeded) is read in one batch; when that read fails, every
// task's facts are unreadable. `not_submitted_stage` is the stage text of a
// request that was never submitted; the program passes "请求尚未提交".
std::map<std::string, OutcomeFacts> OutcomeFactsForTasks(const repository::Repository& repo,
                                                         const std::vector<model::Task>& tasks,
                                                         std::string_view not_submitted_stage);
// The same facts in the order of `tasks`, one for each.
std::vector<OutcomeFacts> OutcomeFactsInOrder(const repository::Repository& repo,
                                              const std::vector<model::Task>& tasks,
                                              std::string_view not_submitted_stage);

}  // namespace zolvex::task
