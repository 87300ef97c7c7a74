// The two workspace operations that place a finished task's output where
// it was asked for: "zadavu.task.bind" (a canvas node) and
// "conversation.message.attach" (a conversation message). The delivery runs
// them through the application's operations registry as the workspace's own
// caller, under the output's attach key as operation id, so the write and
// its journal row commit together and a repeated run names the same effect
// and is answered from the journal instead of binding twice.
//
// Threading contract: the service's functions that run them may be called
// from any thread.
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

}  // namespace zolvex::app
