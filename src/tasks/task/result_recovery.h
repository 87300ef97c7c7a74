// ResultRecovery gets the result of an existing task without generating it
// again, on the user's request (POST /tasks/:id/recover): a succeeded
// task's stored outputs are delivered again (its paused or timed out
// download resumed first), a failed image is recovered from the evidence
// its submission left, and a failed video, audio or upscale has its
// provider job asked again. It owns the two recoveries of failed tasks it
// reaches, so that the task service's admission needs none of them.
//
// Built once by the workspace after the recoveries it is given, which
// outlive it. Any thread may call it. The four steps are virtual so that
// a test can answer in their place.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/task/dependencies.h"
#include "tasks/task/image_recovery.h"
#include "tasks/task/task_store.h"
#include "tasks/task/video_recovery.h"

namespace zolvex::task {

class ResultRecovery {
 public:
  struct Deps {
    repository::Repository repo;
    // The task rows as the task service reads them, whether the worker
    // drains, and the client view of a row: without any of them a
    // recovery answers "任务服务不可用".
    std::shared_ptr<const Store> store;
    std::shared_ptr<const RuntimePort> runtime;
    std::shared_ptr<const Presenter> present;
    const FailedImageRecovery* images = nullptr;
    const FailedVideoRecovery* videos = nullptr;
    // Resumes the paused or timed out result download of a succeeded task;
    // the task as it reads afterwards.
    std::function<Result<model::Task>(const model::Task&)> resume_delivery;
    // Puts a succeeded task's outputs into the library.
    std::function<Status(const model::Task&)> deliver;
  };

  explicit ResultRecovery(Deps deps);
  virtual ~ResultRecovery() = default;
  ResultRecovery(const ResultRecovery&) = delete;
  ResultRecovery& operator=(const ResultRecovery&) = delete;

  // Gets the result of the user's failed task (images and videos through
  // their recovery) or delivers a succeeded one again; a queued or running
  // task is answered as it is. The answer is the client view. 503 while
  // the worker drains; a recovery whose download the network cut is 502
  // and worth trying again.
  Result<model::Task> RecoverTask(const Context& ctx, std::string_view user_id,
                                  std::string_view task_id) const;

  // The recovery of failed video, upscale, erase and managed audio tasks
  // this one reaches; none without a repository.
  const FailedVideoRecovery* Videos() const { return deps_.videos; }

  // ---- The steps; each answers the task as it reads afterwards.
  // Clears the failed task's poll back-off, so its recovery runs now.
  virtual Status ResetBackoff(std::string_view user_id, std::string_view task_id) const;
  // A failed canvas image: the accepted submission asked again.
  virtual Result<model::Task> RecoverImage(const Context& ctx, std::string_view user_id,
                                           std::string_view task_id) const;
  // A failed video, audio or upscale: the provider's job queried again.
  virtual Result<model::Task> RecoverVideoOrUpscale(const Context& ctx, std::string_view user_id,
                                                    std::string_view task_id) const;
  // A succeeded task: its stored outputs delivered again, a paused
  // download resumed first.
  virtual Result<model::Task> ResumeDelivery(const Context& ctx, std::string_view user_id,
                                             std::string_view task_id) const;

 private:
  Deps deps_;
};

}  // namespace zolvex::task
