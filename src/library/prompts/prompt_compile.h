// Template texts against their operation: the placeholder check (a
// template may name only its operation's declared placeholders) and the
// substitution of the caller's variables.
//
// Pure functions, safe from any thread (the placeholder expression is
// compiled once, on first use).
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/app_error.h"
#include "base/kernel/error.h"
#include "library/prompts/prompt_template.h"
#include "library/prompts/protected_context.h"

namespace zolvex::prompts {

// A 400 "invalid_argument" AppError with the message.
Error InvalidArgument(std::string message);

// Fails with invalid argument "模板包含不支持的变量：" and the undeclared
// placeholders of the text, sorted by bytes, without repeats, joined by "、".
Status ValidatePromptPlaceholders(std::string_view text,
                                  const PromptOperationDefinition& definition);

// The check above, then each declared placeholder in order replaced by its
// trimmed variable (missing: empty) in the text produced so far; the result
// trimmed.
Result<std::string> RenderPromptTemplate(std::string_view text, const PromptVariables& variables,
                                         const PromptOperationDefinition& definition);

}  // namespace zolvex::prompts
