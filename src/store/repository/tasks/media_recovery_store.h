// What the recovery of failed image and video tasks needs from the database:
// the selections of failed tasks worth another look at the provider, the
// evidence that an image request went out, the guarded writes that end one
// recovery pass, the writes of provider job ids and of the managed service's
// settlement states, the reset of the recovery backoff, and the start-up
// step that pauses depth captures a restart interrupted.
//
// Threading contract. Free functions over a Repository; each is one or a
// few statements on its handle with no transaction of its own. Safe from any
// thread as the Repository is.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "store/model/catalogue_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/core/store_errors.h"

namespace zolvex::repository {

inline constexpr std::string_view kDepthCapturePausedStage = "已暂停，等待手动继续";
inline constexpr std::string_view kDepthCapturePausedError =
    "应用已重新启动，深度捕捉已暂停。请确认组件已安装，再点击重试继续。";

struct ImageSubmissionEvidence {
  std::string attempt_id;
  std::string task_id;
  std::string user_id;
  bool response_accepted = false;
};

struct ImageRecoveryEvidence {
  // The latest route attempt; only id, task_id, route_run, channel_id,
  // dispatch_state and started_at are filled.
  std::optional<model::RouteAttempt> attempt;
  // The submission of that attempt.
  std::optional<ImageSubmissionEvidence> submission;
  // An image create call of the task's user is logged.
  bool has_receipt = false;
  // When that attempt kept a create for the managed service's older
  // endpoints, if it did.
  std::optional<TimePoint> kept_create_at;
};

// Whether the evidence tables can be read at all.
bool EvidenceReadable(const Repository& repo);
// Evidence by task id; tasks without any have no entry. One query; an
// empty list makes none.
zolvex::Result<std::map<std::string, struct ImageRecoveryEvidence>> ImageRecoveryEvidence(
    const Repository& repo, const std::vector<std::string>& task_ids);

// Failed image tasks, by id after after_id, that still have something to
// recover, are due and may have reached the provider.
zolvex::Result<std::vector<model::Task>> FailedImagesForRecovery(const Repository& repo,
                                                                 std::string_view after_id,
                                                                 int limit);
// The same for video-like tasks.
zolvex::Result<std::vector<model::Task>> FailedVideosForRecovery(const Repository& repo,
                                                                 std::string_view after_id,
                                                                 int limit);

// Ends a recovery pass under the task's lease and route run; otherwise
// kErrTaskStateChanged and nothing is written.
Status FinishFailedImageRecovery(const Repository& repo, model::Task task,
                                 const std::optional<std::string>& outcome,
                                 const std::optional<TimePoint>& next_poll_at);
Status FinishFailedVideoRecovery(const Repository& repo, model::Task task,
                                 const std::optional<std::string>& outcome,
                                 const std::optional<TimePoint>& next_poll_at);
// The same, writing also the task's stage and error, which then say what
// became of its request.
Status FinishFailedVideoRecoveryWithWords(const Repository& repo, model::Task task,
                                          const std::optional<std::string>& outcome,
                                          const std::optional<TimePoint>& next_poll_at,
                                          std::string_view stage, std::string_view error);

// Blank input does nothing; a missing task is no error.
Status UpdateTaskImageJobID(const Repository& repo, std::string_view task_id,
                            std::string_view job_id);
Status UpdateTaskNoltImageSettlement(const Repository& repo, std::string_view task_id,
                                     const std::optional<std::string>& billing_state,
                                     const std::optional<std::string>& reconcile_deadline);
Status UpdateTaskNoltVideoSettlement(const Repository& repo, std::string_view task_id,
                                     const std::optional<std::string>& usage_state,
                                     const std::optional<std::string>& reconcile_deadline);
// Lets the next recovery pass look at the user's failed task at once.
Status ResetTaskRecoveryBackoff(const Repository& repo, std::string_view user_id,
                                std::string_view task_id);
// Every queued or running depth capture becomes failed with the pause texts.
// A start-up that was already called off (the context repo carries) writes
// nothing.
Status PauseDepthCapturesAfterRestart(const Repository& repo);

}  // namespace zolvex::repository
