// The write-back of failed and cancelled canvas media tasks into the nodes
// that wait for them, so the page shows the failure in the node that asked.
// Each run reads one page of such tasks after its cursor, groups them by
// user and canvas, and writes a canvas only when, for one of its tasks, the
// outcome, the provider cancel status or the canvas revision differs from
// what the scan last wrote: a failed task is written once, again when it
// or its canvas changes, and not on every loop pass. What was written is
// remembered only for the tasks of the current cycle through the pages, so
// the memory does not grow with the workspace.
//
// Threading contract: Run may be called from any thread; runs are
// serialised by the scan's own mutex, held for the whole run.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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
  struct Check {
    model::TaskOutcome outcome;
    std::string provider_cancel_status;
    int64_t revision = 0;
    bool operator==(const Check& o) const {
      return outcome.phase == o.outcome.phase && outcome.regenerate == o.outcome.regenerate &&
             outcome.reason == o.outcome.reason &&
             outcome.reconcile_deadline == o.outcome.reconcile_deadline &&
             provider_cancel_status == o.provider_cancel_status && revision == o.revision;
    }
  };
  std::mutex mu_;
  std::string after_id_;                  // guarded by mu_
  std::map<std::string, Check> checked_;  // guarded by mu_
  std::set<std::string> cycle_;           // task ids met since the cycle began; guarded by mu_
};

}  // namespace zolvex::task
