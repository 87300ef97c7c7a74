// Whether one output of a succeeded task may be attached to a conversation
// message, and what is written there: a media output by the address of its
// stored resource with a short notice, a text output by the text saved in
// the task's result. AttachMessage reads through its ports, checks
// ownership, the conversation and message the task was started for and the
// operation identity, and hands the result to the port that writes the
// message; it never edits a conversation itself.
//
// Refusals are AppErrors as Bind's are; a port's error reaches the caller
// as it came.
//
// Threading contract: AttachMessage is a pure function over its ports;
// concurrent calls are as safe as the ports are.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "tasks/taskbinding/node_bind.h"

namespace zolvex::taskbinding {

// What AttachMessage asks the message port to write.
struct MessageAttachInput {
  std::string conversation_id;
  std::string message_id;
  std::string task_id;
  std::string effect_key;
  std::vector<std::string> result_urls;
  std::string status;
  std::string content;
};

// The message port's answer: the conversation after the write.
struct ConversationView {
  std::string id;
  int64_t revision = 0;
  bool deleted = false;
  std::string document;
};

struct MessageReceipt {
  bool applied = false;
  std::string conversation_id;
  std::string message_id;
  std::string task_id;
  int64_t output_index = 0;
  std::string effect_key;
  std::string media_type;
  std::string asset_id;
  std::string resource_id;
  std::string storage_key;
  std::string content;
  std::vector<std::string> result_urls;
  int64_t revision = 0;
};

// The reads of Bind (its node port unused) and the message write. A
// conversation that moved under the write answers a refusal
// "stale_revision", which is tried again, four calls in all.
struct MessagePorts {
  Ports reads;
  std::function<Result<ConversationView>(std::string_view user_id, const MessageAttachInput& input)>
      attach_message_result;
};

// Attaches output `output_index` of the task to the message. An empty
// effect key takes the canonical "attach-message:<task>:<message>:<index>".
Result<MessageReceipt> AttachMessage(const MessagePorts* ports, std::string_view user_id,
                                     std::string_view conversation_id, std::string_view message_id,
                                     std::string_view task_id, int64_t output_index,
                                     std::string_view effect_key);

}  // namespace zolvex::taskbinding
