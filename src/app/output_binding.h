// The two workspace operations that place a finished task's output where
// it was asked for: "zadavu.task.bind" (a canvas node) and
// "conversation.message.attach" (a conversation message). The operation id
// is the output's attach key, so a repeated run names the same effect.
// The application runs them itself today; the workspace operations
// registry implements the same interface once it exists.
//
// Threading contract: Run may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/error.h"
#include "model/task_records.h"

namespace zolvex::app {

inline constexpr char kOpZadavuTaskBind[] = "zadavu.task.bind";
inline constexpr char kOpConversationMessageAttach[] = "conversation.message.attach";

struct TaskBindOperationRequest {
  std::string operation;     // kOpZadavuTaskBind or kOpConversationMessageAttach
  std::string operation_id;  // "attach-node:..." or "attach-message:..."
  std::string user_id;
  std::string caller = "manual";
  std::string zadavu_id;        // canvas binds
  std::string conversation_id;  // message attaches
  std::string task_id;
  std::string node_id;
  std::string message_id;
  int64_t output_index = 0;
};

class TaskBindOperations {
 public:
  virtual ~TaskBindOperations() = default;
  virtual Status Run(const TaskBindOperationRequest& request) const = 0;
};

}  // namespace zolvex::app
