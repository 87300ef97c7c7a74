// The built-in default template text of each catalogue operation.
// Pure functions, safe from any thread.
#pragma once

#include <string_view>

namespace zolvex::prompts {

// The default text of an operation of the catalogue; empty for any other.
std::string_view DefaultPromptContent(std::string_view operation);

}  // namespace zolvex::prompts
