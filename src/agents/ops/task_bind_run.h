// The delivery's binds and attaches as operations of the registry: one
// "zadavu.task.bind" or "conversation.message.attach" run as its request's
// caller (the workspace's own, "manual") under the output's attach key, and
// the reading of what its refusals carry.
//
// Stateless; safe from any thread the registry is safe from.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <utility>

#include "agents/ops/registry.h"
#include "base/kernel/error.h"
#include "tasks/taskbinding/binder_ports.h"

namespace zolvex::ops {

// Runs the bind or attach with its parameters, its operation id the
// request's or, when empty, the output's attach key; the operation's error
// unchanged.
Result<OpResult> RunTaskBindOperation(const Registry& registry,
                                      const taskbinding::BindOperation& op);

// The reason of a bind refusal (the operation error's, which keeps the
// binding's own) and the binding refusal's details, where the canvas
// revision of a lifted-later refusal travels. An internal failure
// (storage, a missing table) is no refusal and has no reason.
std::pair<std::string, boost::json::object> TaskBindRefusalOf(const zolvex::Error& err);

// The operation's refusal as the binding refusal its callers read: the
// status of its code, its reason and message, the binding's details.
zolvex::Error AsBindingRefusal(const zolvex::Error& err);

// The registry as the output binder runs its binds through it: the three
// functions above over one registry, which outlives it.
class TaskBindOperations final : public taskbinding::BindOperations {
 public:
  explicit TaskBindOperations(const Registry& registry) : registry_(registry) {}
  Status RunBind(const taskbinding::BindOperation& op) const override;
  std::pair<std::string, boost::json::object> BindRefusalOf(
      const zolvex::Error& err) const override {
    return TaskBindRefusalOf(err);
  }
  zolvex::Error AsBindingRefusal(const zolvex::Error& err) const override {
    return ops::AsBindingRefusal(err);
  }

 private:
  const Registry& registry_;
};

}  // namespace zolvex::ops
