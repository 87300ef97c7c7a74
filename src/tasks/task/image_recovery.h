// FailedImageRecovery answers the user's request for the result of a
// failed image task: the task is looked at again through the image
// attempts' own single-image recovery (the one their automatic pass runs),
// under the same recovery lease, so the user's request and the pass never
// complete one task twice. A restored task is delivered at once; the user
// hears why one that stays failed has no result, instead of an answer that
// looks like a recovery.
//
// Built once by the workspace; safe from any thread as its ports are.
#pragma once

#include <functional>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::task {

class FailedImageRecovery {
 public:
  struct Deps {
    repository::Repository repo;
    // Puts a succeeded task's outputs into the library again.
    std::function<Status(const model::Task&)> deliver;
    // Whether a concluded task's managed submission must still be asked
    // about (its settlement is not known yet).
    std::function<bool(const model::Task&)> needs_recheck;
    // The image attempts' recovery of one failed task, under its recovery
    // lease.
    std::function<Status(const Context&, const model::Task&)> recover;
  };

  explicit FailedImageRecovery(Deps deps);

  // A succeeded image is delivered again; an open failed one is recovered
  // now and delivered when restored. One that stays failed answers why
  // (400), one that another recovery holds answers 409, and a recovery that
  // failed its error.
  Result<model::Task> RecoverForUser(const Context& ctx, std::string_view user_id,
                                     std::string_view task_id) const;

 private:
  Deps deps_;
};

}  // namespace zolvex::task
