// The write-back of failed and cancelled canvas media tasks into the nodes
// that wait for them, so the page shows the failure in the node that asked.
// Each run takes one page of the tasks whose failure is still owed to their
// canvas (rows kept by triggers, model::ZadavuFailureOwed: a task is owed
// from its failure until it is written back, and again whenever it or its
// dispatch evidence changes), groups them by user and canvas, writes each
// canvas once and then drops the rows it wrote. Nothing owed reads nothing:
// an idle workspace with a long failed history costs one indexed look, and
// a restart no longer writes every failure of the history once more. What
// a killed program had not yet written is still owed at its next start.
//
// Threading contract: Run may be called from any thread; runs are
// serialised by the scan's own mutex, held for the whole run.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::task {

struct ZadavuFailureDeps {
  std::optional<repository::Repository> repo;
  // The task's outcome as clients see it.
  std::function<Result<model::TaskOutcome>(const model::Task&)> outcome;
  // The canvas's current revision; nullopt when the canvas is gone.
  std::function<Result<std::optional<int64_t>>(std::string_view user_id,
                                               std::string_view zadavu_id)>
      revision;
  // Writes the failures of the tasks into the canvas; the revision after.
  std::function<Result<int64_t>(std::string_view user_id, std::string_view zadavu_id,
                                const std::vector<model::Task>& tasks,
                                const std::vector<model::TaskOutcome>& outcomes)>
      record;
};

class ZadavuFailureScan {
 public:
  // One page (64 when page_size < 1). Errors of single tasks or canvases
  // do not stop the page; the last one comes back.
  Status Run(const ZadavuFailureDeps& deps, int page_size);

 private:
  std::mutex mu_;
  std::string after_id_;  // guarded by mu_
};

}  // namespace zolvex::task
