// The task service's recovery port over the workspace's recoveries of an
// existing task's result: a succeeded task's stored outputs are delivered
// again (its paused or timed out download resumed first), a failed image is
// recovered from the evidence its submission left, and a failed video,
// audio or upscale has its provider job asked again.
//
// Any thread may call it; the recoveries it is given outlive it.
#pragma once

#include <functional>
#include <memory>

#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/task/dependencies.h"
#include "tasks/task/image_recovery.h"
#include "tasks/task/video_recovery.h"

namespace zolvex::task {

struct ResultRecoveryDeps {
  repository::Repository repo;
  const FailedImageRecovery* images = nullptr;
  const FailedVideoRecovery* videos = nullptr;
  // Resumes the paused or timed out result download of a succeeded task;
  // the task as it reads afterwards.
  std::function<Result<model::Task>(const model::Task&)> resume_delivery;
  // Puts a succeeded task's outputs into the library.
  std::function<Status(const model::Task&)> deliver;
};

std::shared_ptr<const Recovery> NewResultRecovery(ResultRecoveryDeps deps);

}  // namespace zolvex::task
