// OutputBinder places the delivered outputs of a succeeded task where they
// were asked for: each canvas node through the operation "zadavu.task.bind"
// and each conversation message through "conversation.message.attach",
// run through the workspace's operations registry as its own caller under
// the output's attach key, so the write and its journal row commit
// together and a pass repeated after a crash is answered from the journal
// instead of binding twice. A refusal is remembered on the task so it is
// not tried in vain. The delivery binds a task right after delivering it;
// the recovery loop's slow pass binds what is still owed, page by page,
// and writes failed and cancelled canvas tasks into the nodes that wait
// for them. The images of a multi-image Seedream task get a node each.
//
// Built once by the workspace. BindTask, Run and PrepareSeedreamOutputNodes
// may be called from any thread at once; the two recovery passes serialise
// on their own cursors.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/task/zadavu_bind_pass.h"
#include "tasks/task/zadavu_failure_scan.h"
#include "tasks/taskbinding/binder_ports.h"

namespace zolvex::canvas {
class Service;
}
namespace zolvex::taskdelivery {
class Deliverer;
}

namespace zolvex::taskbinding {

class OutputBinder {
 public:
  struct Deps {
    repository::Repository repo;
    // The workspace's one deliverer: what each task delivered, and the
    // delivery of a task whose outputs are not stored yet.
    const taskdelivery::Deliverer* deliverer = nullptr;
    // The canvas store: revisions, the canvases a task writes into, the
    // failure write-back and the Seedream output nodes.
    const canvas::Service* canvas = nullptr;
    // The operations registry every bind and attach runs through; none,
    // Run answers NotBuilt. Outlives the binder.
    const BindOperations* operations = nullptr;
    // The projects a bound output is owed to; none, nothing is registered
    // or reconciled. Outlives the binder.
    const ProjectOutputs* outcomes = nullptr;
  };

  explicit OutputBinder(Deps deps);
  OutputBinder(const OutputBinder&) = delete;
  OutputBinder& operator=(const OutputBinder&) = delete;

  // Places each delivered output of a succeeded task into the node or
  // message it was made for, recording each target's effect and the task's
  // "task_bind_settled" summary. Reads the task afresh first.
  Status BindTask(std::string_view task_id) const;
  // Runs one bind or attach for its user, journalled under its attach key
  // (the operation's, or the output's when empty); the refusal as the
  // binding refusal.
  Status Run(const BindOperation& op) const;
  // Gives every delivered image of a multi-image Seedream task after the
  // first a canvas node of its own beside the node the task was asked
  // from, in index order; an output whose resource is not ready, not the
  // user's, not an image, or whose asset no longer shows it is skipped.
  Status PrepareSeedreamOutputNodes(const model::Task& task) const;

  // One page of succeeded tasks whose binding is still owed (64 when
  // page_size <= 0), each bound again.
  Status RecoverPending(int page_size);
  // One page of failed and cancelled canvas media tasks (64 when
  // page_size <= 0), their failures written into the nodes that wait for
  // them when anything changed since the last write.
  Status RecoverPendingFailures(int page_size);

 private:
  Deps deps_;
  // The page cursor of the pending bind recovery.
  std::mutex cursor_mu_;
  std::string after_id_;  // guarded by cursor_mu_
  task::ZadavuFailureScan failures_;
};

}  // namespace zolvex::taskbinding
