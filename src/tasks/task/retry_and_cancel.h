// RetryAndCancel is the user's retry and cancel of a task. A succeeded task
// has no provider job left to stop or start again: what the user stops or
// starts there is the download of its results, so those two requests
// become a pause and a resume of its delivery (the pause is the row's
// stage, so it outlives a restart). A failed image whose provider already
// answered in full is completed from that answer, since generating it
// again would be paid a second time. Every other request is the task
// service's guarded retry and cancel.
//
// Built once by the workspace; safe from any thread as its ports are. Its
// two entries are virtual so that the route tests can answer in its place.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/task/service.h"

namespace zolvex::task {

class RetryAndCancel {
 public:
  struct Deps {
    const Service* tasks = nullptr;
    repository::Repository repo;
    // Whether the workspace's worker drains: a retry is then the task
    // service's, which refuses it during maintenance with its own text.
    std::function<bool()> draining;
    // The result downloads of a succeeded task: paused with the stage
    // given (their running downloads stopped), and resumed (409 while a
    // stopped download still unwinds); each answers the task afterwards.
    std::function<Result<model::Task>(const model::Task&, std::string_view stage)> pause_delivery;
    std::function<Result<model::Task>(const model::Task&)> resume_delivery;
    // Wakes the delivery pass, so a resumed task is fetched at once rather
    // than at the pass's next tick.
    std::function<void()> wake_delivery;
    // The completion of a failed image from the provider's full answer to
    // its accepted submission; nullopt when the task has none.
    std::function<std::optional<Result<model::Task>>(const model::Task&)> complete_accepted_image;
  };

  explicit RetryAndCancel(Deps deps);
  virtual ~RetryAndCancel() = default;
  RetryAndCancel(const RetryAndCancel&) = delete;
  RetryAndCancel& operator=(const RetryAndCancel&) = delete;

  // A succeeded task whose delivery was paused or timed out resumes its
  // result downloads and wakes the delivery pass; every other task is the
  // task service's retry.
  virtual Result<model::Task> Retry(std::string_view user_id, std::string_view task_id) const;
  // A succeeded task's delivery is paused ("delivery_paused", the status
  // left "succeeded"); every other task is the task service's cancel.
  virtual Result<model::Task> Cancel(const Context& ctx, std::string_view user_id,
                                     std::string_view task_id) const;

 private:
  // The stored row of the user's task; none when it cannot be read, which
  // leaves the answer to the task service.
  std::optional<model::Task> StoredTask(std::string_view user_id, std::string_view task_id) const;
  // The task as its client sees it.
  Result<model::Task> Presented(const model::Task& task) const;

  Deps deps_;
};

}  // namespace zolvex::task
