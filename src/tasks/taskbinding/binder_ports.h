// What the output binder reaches outside the task road, as two interfaces
// the packages that own them implement: the operations registry, through
// which every bind and attach runs journalled (ops::TaskBindOperations),
// and the projects a bound output is owed to (project::TaskOutcomes).
//
// Implementations are called from any thread at once.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/error.h"
#include "store/model/task_records.h"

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

class BindOperations {
 public:
  virtual ~BindOperations() = default;
  // Runs one bind or attach; the operation's error unchanged.
  virtual Status RunBind(const BindOperation& op) const = 0;
  // The reason and details of a refusal RunBind answered; no reason for an
  // internal failure.
  virtual std::pair<std::string, boost::json::object> BindRefusalOf(const Error& err) const = 0;
  // The error of RunBind as the binding refusal callers read: the status
  // of the operation's code, its reason and message, the details.
  virtual Error AsBindingRefusal(const Error& err) const = 0;
};

class ProjectOutputs {
 public:
  virtual ~ProjectOutputs() = default;
  // Registers a workflow step's output with its step.
  virtual Status RegisterTaskOutput(const model::Task& task) const = 0;
  // Binds the character turnaround results a project still owes; true when
  // any was bound.
  virtual bool ReconcileCharacterTurnarounds(std::string_view user_id,
                                             std::string_view project_id) const = 0;
};

}  // namespace zolvex::taskbinding
