// Route attempts: every submission of a task to a provider is first written
// down as an attempt row that says where it goes and how far it got. The row
// is what keeps a task from being sent twice: before the request leaves, the
// attempt moves under a database guard from "not_sent" to
// "submission_unknown", and only a failure that proves the provider holds
// no job lets the task move on to another route.
//
// The generation executor asks DecideExistingAttempt before a run, creates
// or reuses an attempt, has it marked as dispatching right before the
// provider call, finishes it afterwards and then asks whether to retry the
// image on the same route or to switch route.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "providers/modelcatalog/routing/route_catalog.h"
#include "providers/modelcatalog/routing/route_selection.h"
#include "store/model/catalogue_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::modelcatalog {

// The refusal to send again because an earlier submission may have reached
// the provider. The task execution records such a run as uncertain rather
// than failed.
struct DispatchUncertainError {
  std::string message;
  // Nothing can ask for the result again: the request was sent where it
  // cannot be replayed, so the result is lost whatever the provider made.
  bool result_unrecoverable = false;
};

Error NewDispatchUncertainError(std::string message, bool result_unrecoverable = false);
// True when err is, or wraps, a DispatchUncertainError.
bool IsDispatchUncertain(const Error& err);
// True when that error says the result cannot be asked for again.
bool IsUnrecoverableDispatch(const Error& err);

inline constexpr std::string_view kMsgDispatchGuardLost =
    "提交状态未能独占确认，为避免重复创建上游任务已停止自动重发";
inline constexpr std::string_view kMsgSubmissionUnknown =
    "上一次提交结果不明确，为避免重复创建上游任务已停止自动重发";
// An image sent to an endpoint that cannot replay it (plain HTTP, or one
// that never announced replay by key) and left without an answer.
inline constexpr std::string_view kMsgImageSentNotReplayable =
    "图片请求已发给服务商，但这个渠道不能按原请求再次取回结果（如明文 HTTP "
    "渠道）；服务商可能已计费，请到该模型服务商的控制台查看这次请求";
inline constexpr std::string_view kMsgAcceptedWithoutJob = "上游已接受请求，但没有可恢复的任务 ID";
inline constexpr std::string_view kMsgImageRejected = "上游已拒绝本次图片请求，请查看失败原因";
inline constexpr std::string_view kMsgRequestRejected = "上游已拒绝本次请求，请检查渠道配置后再试";

// The failure code of a throttled image request.
inline constexpr std::string_view kFailureImageThrottled = "image_throttled";
// An image request throttled on attempts below this number may be replayed
// on the same route.
inline constexpr int kImageThrottleAttemptLimit = 3;
// Longer failure messages are cut to this many code points and "...".
inline constexpr int kAttemptFailureMessageLimit = 1000;

enum class AttemptAction {
  kNone,                 // no task was given
  kReuse,                // run the task on the last attempt unchanged
  kResume,               // the provider holds the job: poll it
  kStopUncertain,        // the submission may have arrived and cannot be followed
  kRetryThrottledImage,  // replay the throttled image request on the same route
  kStopRejected,         // rejected, and nothing to fall back to
  kSwitchRoute,          // rejected: try another route of the logical model
  kDirect,               // no logical model: a direct attempt
  kNewOnRoute,           // a new attempt on the task's recorded route
};

struct ExistingAttemptDecision {
  AttemptAction action = AttemptAction::kNone;
  std::optional<model::RouteAttempt> attempt;
  // Copy the attempt's provider request id into the task.
  bool adopt_provider_request_id = false;
  // Set the attempt's dispatch state to "accepted" and save it.
  bool mark_accepted = false;
  std::optional<Error> error;
};

// What the stored image submission of an attempt says.
struct ImageSubmissionView {
  bool found = false;
  bool accepted = false;  // the provider's response was accepted
  std::optional<Error> error;
};

// Decides from the last attempt of the run (attempts in ascending number)
// what the next execution of the task does.
ExistingAttemptDecision DecideExistingAttempt(const model::Task* task,
                                              std::span<const model::RouteAttempt> attempts,
                                              const ImageSubmissionView& image);

// Moves a "not_sent" attempt to "dispatching" / "submission_unknown" under
// the store's guard; anything else is left alone. Any store failure becomes
// a DispatchUncertainError, so the provider is never called unless this
// caller's update changed the row.
Status MarkRouteAttemptDispatching(const RouteStore& store, model::RouteAttempt* attempt);

// Records the outcome of the provider call (run_error null on success) and
// saves it. A failed save is only logged: the task's own terminal state is
// written by the caller independently.
void FinishRouteAttempt(const RouteStore& store, model::RouteAttempt* attempt,
                        const model::Task* task, const Error* run_error,
                        std::string_view failure_message, const Clock& clock,
                        const FailureInfo& failure, const ImageSubmissionView& image);

bool ShouldRetryImageThrottle(const model::Task& task, const model::RouteAttempt& attempt,
                              const FailureInfo& failure);
bool ShouldSwitchRouteAfterFailure(const model::Task& task, const model::RouteAttempt* attempt,
                                   const FailureInfo& failure);

// The attempt's stored image submission; not found is not an error. Any
// input missing: nothing found.
ImageSubmissionView ImageSubmissionViewFromRepo(const repository::Repository* repo,
                                                const model::RouteAttempt* attempt,
                                                const model::Task* task);

}  // namespace zolvex::modelcatalog
