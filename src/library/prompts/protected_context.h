// The protected part of a compiled prompt: the material a prompt operation
// works on, the values its templates may not mention and its output
// contract, built from the caller's variables. Compilation appends it to
// whatever the operator's template or the user's customisation says, so
// neither can drop or change it.
//
// Pure functions, safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace zolvex::prompts {

using PromptVariables = std::map<std::string, std::string>;

// The protected context of the operation (matched exactly); empty for an
// operation that has none. Missing variables read as empty text; values go
// in as they are.
std::string ProtectedPromptContext(std::string_view operation, const PromptVariables& variables);

}  // namespace zolvex::prompts
