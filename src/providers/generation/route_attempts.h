// The task execution's side of route attempts: the attempt a task runs on
// before each provider submission, and the end state of that attempt once
// the call has returned. The route selector in modelcatalog owns the rules
// that decide on dispatch states; this layer turns the typed submission
// errors into the record those rules read.
//
// Called on the task's own execution (one caller per task under its lease).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "providers/modelcatalog/routing/route_catalog.h"
#include "providers/modelcatalog/routing/route_failover.h"
#include "store/model/catalogue_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::generation {

// A new attempt of a task that names no logical model, stored through the
// route store. Every attempt is stored before any of its requests can
// leave, so a task claimed before that kept no attempt (its claim was cut
// short) has sent nothing and simply gets one. A task that knows its
// provider job gets an "accepted" attempt carrying that id.
zolvex::Result<model::RouteAttempt> CreateDirectTaskAttempt(const modelcatalog::RouteStore& store,
                                                            const Clock& clock,
                                                            const model::Task& task);

inline constexpr std::string_view kMsgManagedSendInfoUnavailable =
    "原任务发送信息暂不可用，尚未确认结果";
inline constexpr std::string_view kMsgManagedSubmittedUnconfirmed = "原任务已提交，尚未确认结果";

// An attempt, or none (nothing to run on, or no further attempt).
using MaybeAttempt = zolvex::Result<std::optional<model::RouteAttempt>>;

// What the task execution supplies around the route selector.
struct TaskRouteAttemptHooks {
  // Passed through to the route selector when a task changes route.
  modelcatalog::TaskInputCodec codec;
  // True when the stored image submission went out through the managed
  // media protocol (it is followed by its envelope reference, not by a
  // provider request id). Missing: never.
  std::function<bool(const model::ImageSubmission&, const model::Task&)> managed_submission;
  // Replays a rejected or throttled image request on the same route.
  // Missing: no replay.
  std::function<MaybeAttempt(model::Task&, const model::RouteAttempt&, const Error&)>
      retry_rejected_image;
  // The credential reference of the task's image recovery configuration,
  // when it has one. Missing: none.
  std::function<std::optional<std::string>(const model::Task&)> image_recovery_credential;
};

// The attempt the task runs on now: the last one resumed or reused, or a
// new one (direct, on the recorded route, or on the next route). A managed
// route is always resumed, never switched. No task: no attempt. The task's
// provider request id may be filled in from the attempt (and stored).
MaybeAttempt BeginTaskRouteAttempt(const repository::Repository& repo,
                                   const modelcatalog::Router& router,
                                   const modelcatalog::RouteStore& store,
                                   const TaskRouteAttemptHooks& hooks, model::Task* task);

// The attempt to try after `failed` ended with err: a throttled image
// request replayed on its route (attempt numbers below 3), or, for a
// routed task whose failure proved the provider holds no job, the next
// route. No attempt and no error: the failure stands.
MaybeAttempt NextRouteAttemptAfterFailure(const repository::Repository& repo,
                                          const modelcatalog::Router& router,
                                          const modelcatalog::RouteStore& store,
                                          const TaskRouteAttemptHooks& hooks, model::Task* task,
                                          const model::RouteAttempt* failed, const Error* err);

// Stores the end state of the attempt after the provider call (err null on
// success). For an image task, a definite input rejection also counts as a
// refusal without a job. A failed save is only logged by the route selector.
void FinishTaskRouteAttempt(const repository::Repository* repo,
                            const modelcatalog::RouteStore& store, const Clock& clock,
                            model::RouteAttempt* attempt, const model::Task* task, const Error* err,
                            std::string_view failure_message);

}  // namespace zolvex::generation
