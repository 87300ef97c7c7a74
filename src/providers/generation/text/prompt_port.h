// The runtime's prompt port over the prompts service: compilation of an
// operation's prompt for the task's user (template, customisation and
// protected context) and the check of a templated text result, which keeps
// the value it passed beside the answer for the readers of the task.
//
// The port holds the service, which is immutable; any thread may call it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "library/prompts/service.h"
#include "providers/generation/runtime.h"

namespace zolvex::generation {

class ServicePromptPort final : public PromptPort {
 public:
  // A port with no service fails every compilation: a runtime whose
  // binding left the port unwired must say so, not send an empty prompt.
  explicit ServicePromptPort(std::shared_ptr<const prompts::Service> service)
      : service_(std::move(service)) {}

  zolvex::Result<std::string> Compile(
      std::string_view user_id, std::string_view operation,
      const std::map<std::string, std::string>& variables) const override;
  Status ValidateResult(std::string_view operation, JsonMap& result) const override;

 private:
  std::shared_ptr<const prompts::Service> service_;
};

}  // namespace zolvex::generation
