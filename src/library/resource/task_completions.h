// TaskCompletions is the one save of a task's success: a run's result, a
// recovered video's and a recovered image's are each prepared, saved within
// the storage quota under the workspace's storage lock, and once saved the
// delivery pass is woken, so the result is delivered at once rather than at
// its next tick.
//
// Built once by the workspace over what it is handed; every port is called
// on the saving thread. Safe from any thread at once: saves serialise on
// the storage lock.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "library/resource/remote_import.h"
#include "library/resource/task_quota.h"
#include "library/resource/wake_queue.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::resource {

// The save of a task's success as a claimed run calls it.
class Completions {
 public:
  virtual ~Completions() = default;
  // Saves the task's success with `raw_result` kept as its payload when
  // `keep_raw`; the caller's task takes the saved values only on success.
  virtual Status Save(model::Task& task, std::string_view result_json, std::string_view raw_result,
                      bool keep_raw) const = 0;
};

class TaskCompletions final : public Completions {
 public:
  struct Deps {
    repository::Repository repo;
    // The workspace's storage lock; must outlive this object.
    std::mutex* lock = nullptr;
    RuntimePolicyLoader policy;
    // The result as it is stored; the result as given when empty.
    std::function<Result<std::string>(const model::Task& task, std::string_view result_json)>
        prepare_result;
    // The saved input and the workflow source; the current ones when empty.
    CompletionInputFunc input;
    WorkflowSourceFunc workflow_source;
    // The real clock when null; must outlive this object.
    const Clock* clock = nullptr;
    // Signalled after each save; must outlive this object.
    WakeQueue* delivery_wakeup = nullptr;
  };

  explicit TaskCompletions(Deps deps) : deps_(std::move(deps)) {}

  Status Save(model::Task& task, std::string_view result_json, std::string_view raw_result,
              bool keep_raw) const override;

 private:
  Deps deps_;
};

}  // namespace zolvex::resource
