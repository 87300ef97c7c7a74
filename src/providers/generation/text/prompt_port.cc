/*
 * Adapts the prompts service to the runtime's port: compiling hands back just the content of the
 * compiled prompt, and checking a reply writes into the result object the caller passed in.
 */
#include "providers/generation/text/prompt_port.h"

#include <boost/json.hpp>
#include <optional>
#include <utility>

#include "library/prompts/result_validation.h"

namespace zolvex::generation {

zolvex::Result<std::string> ServicePromptPort::Compile(
    std::string_view user_id, std::string_view operation,
    const std::map<std::string, std::string>& variables) const {
  if (service_ == nullptr) return Fail("编译用户提示词失败：提示词端口未接入");
  ZX_ASSIGN_OR_RETURN(prompts::CompiledPrompt compiled,
                      service_->CompilePrompt(user_id, operation, variables));
  return std::move(compiled.content);
}

Status ServicePromptPort::ValidateResult(std::string_view operation, JsonMap& result) const {
  ZX_ASSIGN_OR_RETURN(std::optional<boost::json::value> checked,
                      prompts::CheckPromptTemplateResult(operation, result.get()));
  // No value from the check is still a success; the result then stays as it was.
  if (checked) result.Mutable()[prompts::kCheckedJsonKey] = std::move(*checked);
  return Ok();
}

}  // namespace zolvex::generation
