// The user's recovery of a failed upscale or smart erase task from the job
// the managed service already ran for it: the job is asked again and the
// task restored with its result, or the user is told why it cannot be.
// Nothing is generated again here.
//
// A free function over ports the caller fills; it keeps no state and is
// safe from any thread the ports are safe from.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/task/failed_video_query.h"
#include "tasks/task/failed_video_recovery.h"

namespace zolvex::task {

// Which tool's tasks a recovery takes, and the word its messages use.
struct ManagedToolKind {
  std::string label;  // "超分" or "视频处理"
  std::function<bool(const model::Task&)> matches;
};
ManagedToolKind UpscaleToolKind();
ManagedToolKind SubtitleEraseToolKind();

struct ManagedToolRecoveryDeps {
  std::optional<repository::Repository> repo;
  RecoveryIDSource new_id;
  // Delivers a succeeded task's outputs into the library again.
  std::function<Status(const model::Task&)> deliver;
  // The task service's read of the task for its user.
  std::function<Result<model::Task>(std::string_view user_id, std::string_view task_id)> read;
  // The task as a client is shown it.
  std::function<model::Task(const model::Task&)> client_copy;
  std::function<void(model::Task&)> hydrate_provider_request_id;
  // Whether the current run has a managed submission that can be asked
  // about.
  std::function<Result<bool>(const Context&, const model::Task&)> managed_recovery_query;
  // A create the older endpoints never answered; missing: none.
  UnansweredCreateFn unanswered_create;
  // The provider query of a failed task for its user.
  std::function<Result<ProviderTaskQueryResult>(const Context&, std::string_view user_id,
                                                std::string_view task_id)>
      query;
};

// Refusals are 400 "invalid_argument" AppErrors naming the tool: a task of
// another kind, a cancelled task, a job still running, a task without a
// provider receipt (concluded first). A create the older endpoints never
// answered is sent again only on the user's confirmation (IsResendConfirmed),
// within its window; without it the answer is the offer
// (UnansweredCreateResendOffer). Errors of the ports come back as they are.
Result<model::Task> RecoverManagedToolTaskForUser(const Context& ctx,
                                                  const ManagedToolRecoveryDeps& deps,
                                                  const ManagedToolKind& kind,
                                                  std::string_view user_id,
                                                  std::string_view task_id);

}  // namespace zolvex::task
