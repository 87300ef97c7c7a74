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

namespace zolvex::canvas {
class Service;
}
namespace zolvex::taskdelivery {
class Deliverer;
}

namespace zolvex::taskbinding {

inline constexpr char kOpZadavuTaskBind[] = "zadavu.task.bind";
inline constexpr char kOpConversationMessageAttach[] = "conversation.message.attach";

// One bind or attach as it runs through the operations registry.
struct BindOperation {
  std::string operation;  // kOpZadavuTaskBind or kOpConversationMessageAttach
  // "attach-node:..." or "attach-message:..."; empty: the output's key.
  std::string operation_id;
  std::string user_id;
  std::string caller = "manual";
  std::string zadavu_id;        // canvas binds
  std::string conversation_id;  // message attaches
  std::string task_id;
  std::string node_id;
  std::string message_id;
  int64_t output_index = 0;
};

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
    // Runs one bind or attach through the operations registry; the
    // operation's error unchanged.
    std::function<Status(const BindOperation&)> run;
    // The reason and details of a refusal `run` answered; no reason for
    // an internal failure.
    task::BindRefusalReader refusal;
    // The error of `run` as the binding refusal callers read: the status
    // of the operation's code, its reason and message, the details.
    std::function<Error(const Error&)> as_binding_refusal;
    // Registers a workflow step's output with its step.
    std::function<Status(const model::Task&)> register_task_output;
    // Binds the character turnaround results a project still owes.
    std::function<bool(std::string_view user_id, std::string_view project_id)>
        reconcile_character_turnarounds;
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
